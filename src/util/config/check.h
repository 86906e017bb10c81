// Findings about a loaded configuration: what `tarv -test` prints and a normal start logs as warnings.
//
// A finding names keys and known values but never the value of a key it does not know or of a secret
// (webapi_mukey, db_password, DNS-provider variables): an unknown key may be a misspelt password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/config/config.h"

namespace tarv::config {

struct Finding {
  Finding(bool fatal, std::string text, std::string startLine = {})
      : fatal(fatal), text(std::move(text)), startLine(std::move(startLine)) {}
  bool fatal = false;  // the node would not start (or could not reach its panel) this way
  std::string text;
  // What a real start logs for it, when that differs from the text (the historic "Unknown type: <value>").
  std::string startLine;
};

// Unknown keys (with the nearest known one), values that do not read as their type, kind values that differ
// from a known one only in case or match none, a missing panel address or key, check_interval below 10, a
// metrics_listen address that does not parse or is refused, a refused_networks or allowed_networks block
// that does not parse.
// Reads the store after LoadConfig.
std::vector<Finding> ConfigFindings();
std::vector<Finding> ConfigFindings(const Values& values);

// The certificate and key files of cert_file / key_file: present, readable, a PEM certificate and key that
// belong together, not protected by a pass phrase, valid already (expired or expiring within 7 days: a warning,
// the start logs the same). A server kind that always needs TLS
// (trojan) without files or a domain to obtain them for is fatal.
std::vector<Finding> CertFindings();
std::vector<Finding> CertFindings(const Values& values);

// The line for a certificate that has expired or expires within a week (what -test warns and a start logs), or
// nullopt while it has longer.
inline constexpr int64_t kExpirySoonSeconds = 7 * 86400;
std::optional<std::string> ExpiryNote(const std::string& certPath, int64_t secondsLeft);

// Levenshtein distance, for the nearest known key.
size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace tarv::config
