// Findings about a loaded configuration: what `tarv -test` prints and a normal start logs as warnings.
//
// A finding names keys and known values but never the value of a key it does not know or of a secret
// (webapi_mukey, db_password, DNS-provider variables): an unknown key may be a misspelt password.
#pragma once

#include <string>
#include <vector>

namespace tarv::config {

struct Finding {
  bool fatal = false;  // the node would not start (or could not reach its panel) this way
  std::string text;
};

// Unknown keys (with the nearest known one), values that do not read as their type, kind values that differ
// from a known one only in case or match none, a missing panel address or key, check_interval below 10, a
// metrics_listen address that does not parse or is refused, a refused_networks or allowed_networks block
// that does not parse.
// Reads the store after LoadConfig.
std::vector<Finding> ConfigFindings();

// The certificate and key files of cert_file / key_file: present, readable, a PEM certificate and key that
// belong together, and not expired (a warning within 14 days of expiry). A server kind that always needs TLS
// (trojan) without files or a domain to obtain them for is fatal.
std::vector<Finding> CertFindings();

// Levenshtein distance, for the nearest known key.
size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace tarv::config
