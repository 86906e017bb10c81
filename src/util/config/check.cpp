#include "util/config/check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "util/config/config.h"
#include "util/metrics/listen_address.h"

namespace tarv::config {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Store entries that are command-line options rather than keys.
const std::set<std::string, std::less<>> kOptionNames = {"b", "c", "d", "test", "v", "version"};

const std::set<std::string, std::less<>> kInts = {"db_port",
                                                  "node_id",
                                                  "user_conn_limit",
                                                  "check_interval",
                                                  "trojan_remote_port",
                                                  "dns_cache_time",
                                                  "v2ray_fallback_port",
                                                  "whmcs_port",
                                                  "whmcs_alter_id",
                                                  "shutdown_timeout",
                                                  "probe_idle_min",
                                                  "probe_idle_max",
                                                  "probe_drain_max"};
// Time-outs where anything but a positive number of seconds keeps the default rather than reading as 0.
const std::set<std::string, std::less<>> kPositiveSeconds = {"auth_timeout", "panel_timeout"};
const std::set<std::string, std::less<>> kFloats = {"node_speed_limit", "user_speed_limit", "whmcs_rate"};
const std::set<std::string, std::less<>> kSwitches = {"force_close_ssl",
                                                      "forbidden_bit_torrent",
                                                      "v2ray_reduce_memory",
                                                      "vless",
                                                      "vmess_aead",
                                                      "proxy_protocol",
                                                      "xtls",
                                                      "auto_update",
                                                      "whmcs_tls",
                                                      "metrics_allow_remote"};

struct Kind {
  const char* key;
  std::vector<std::string> values;
  bool fatal;  // an unknown value stops the node
};
const Kind kKinds[] = {
    {"type", {"sspanel-uim", "v2board", "vnetpanel", "proxypanel", "whmcs", "dj"}, true},
    {"server_type", {"v2ray", "trojan", "ss"}, true},
    {"api", {"webapi", "db"}, true},
    {"cert_mode", {"http", "dns"}, false},
    {"log_level", {"debug", "info", "warn", "error"}, false},
    {"whmcs_net", {"tcp", "ws"}, false},
};

// ParseInt and ParseFloat give 0 for text they cannot read; these tell a written zero from that.
bool IsZeroInt(const std::string& v) {
  static const std::regex zero(R"([+-]?0(?:[xXoObB]_?0[0_]*|[0_]*))");
  return std::regex_match(v, zero);
}
bool IsZeroFloat(const std::string& v) {
  static const std::regex zero(R"([+-]?(?:[0_]*\.?[0_]+|[0_]+\.)(?:[eE][+-]?[0-9_]+)?)");
  return std::regex_match(v, zero);
}

std::string Nearest(const std::string& key, const std::vector<std::string>& known) {
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const auto& k : known) {
    const size_t d = EditDistance(key, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  return bestDistance <= std::max<size_t>(2, key.size() / 3) ? best : std::string();
}

void TypeFindings(std::vector<Finding>& out) {
  for (const auto& key : kInts) {
    const std::string v = GetString(key);
    if (!v.empty() && ParseInt(v) == 0 && !IsZeroInt(v)) {
      out.push_back({false, fmt::format("{} = \"{}\" is not an integer: it reads as 0", key, v)});
    }
  }
  for (const auto& key : kPositiveSeconds) {
    const std::string v = GetString(key);
    if (!v.empty() && ParseInt(v) <= 0) {
      const auto& defaults = Defaults();
      auto d = std::find_if(defaults.begin(), defaults.end(), [&](const auto& kv) { return kv.first == key; });
      out.push_back({false, fmt::format("{} = \"{}\" is not a positive number of seconds: the default {} is used", key,
                                        v, d == defaults.end() ? std::string() : d->second)});
    }
  }
  for (const auto& key : kFloats) {
    const std::string v = GetString(key);
    if (!v.empty() && ParseFloat(v) == 0 && !IsZeroFloat(v)) {
      out.push_back({false, fmt::format("{} = \"{}\" is not a number: it reads as 0", key, v)});
    }
  }
  for (const auto& key : kSwitches) {
    const std::string v = GetString(key);
    if (v == "true" || v == "false" || v.empty()) continue;
    out.push_back({false, fmt::format("{} = \"{}\" is off: a switch is on only for the exact text true", key, v)});
  }
}

void KindFindings(std::vector<Finding>& out) {
  for (const auto& kind : kKinds) {
    const std::string v = GetString(kind.key);
    if (std::find(kind.values.begin(), kind.values.end(), v) != kind.values.end()) continue;
    std::string sameButCase;
    for (const auto& known : kind.values) {
      if (Lower(v) == known) sameButCase = known;
    }
    if (!sameButCase.empty()) {
      out.push_back(
          {kind.fatal, fmt::format("{} = \"{}\" is not known: values are case-sensitive; did you mean \"{}\"?",
                                   kind.key, v, sameButCase)});
    } else {
      std::string list;
      for (const auto& known : kind.values) list += (list.empty() ? "" : ", ") + known;
      out.push_back({kind.fatal, fmt::format("{} = \"{}\" is not known (one of: {})", kind.key, v, list)});
    }
  }
}

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::vector<Finding> ConfigFindings() {
  std::vector<Finding> out;
  std::vector<std::string> known;
  for (const auto& key : KeyTable()) known.emplace_back(key.name);
  std::set<std::string, std::less<>> knownSet(known.begin(), known.end());
  std::vector<std::string> dnsNames;
  for (const auto& name : GetDnsNames()) dnsNames.push_back(Lower(name));
  const std::set<std::string, std::less<>> dnsSet(dnsNames.begin(), dnsNames.end());

  for (const auto& key : Keys()) {
    if (knownSet.contains(key) || dnsSet.contains(key) || kOptionNames.contains(key)) continue;
    const bool dns = key.starts_with("dns_");
    const std::string nearest = Nearest(key, dns ? dnsNames : known);
    std::string text = dns ? fmt::format("{} is not a DNS-provider variable: ignored", key)
                           : fmt::format("unknown key {}: ignored", key);
    if (!nearest.empty()) text += fmt::format("; did you mean {}?", nearest);
    out.push_back({false, std::move(text)});
  }

  TypeFindings(out);
  KindFindings(out);

  if (GetString("api") == "db") {
    for (const char* key : {"db_host", "db_name"}) {
      if (GetString(key).empty())
        out.push_back({true, fmt::format("{} is empty: the panel database cannot be reached", key)});
    }
  } else if (GetString("type") != "whmcs") {
    if (GetString("webapi_url").empty()) {
      out.push_back({true, "webapi_url is empty: the panel cannot be reached"});
    }
    if (GetString("webapi_mukey").empty()) {
      out.push_back({true, "webapi_mukey is empty: the panel will refuse this node"});
    }
  }
  // WHMCS and DJ do not know nodes by id.
  if (GetString("type") != "whmcs" && GetString("type") != "dj" && ParseInt(GetString("node_id")) <= 0) {
    out.push_back({true, fmt::format("node_id = \"{}\": set this node's id in the panel", GetString("node_id"))});
  }
  if (const std::string metrics = GetString("metrics_listen"); !metrics.empty()) {
    if (auto at = util::metrics::ParseListenAddress(metrics, GetBool("metrics_allow_remote")); !at) {
      out.push_back({true, at.error()});
    }
  }
  const int64_t interval = GetInt("check_interval");
  if (interval < 10) {
    out.push_back({false, fmt::format("check_interval = {}: below 10 seconds the panel is asked very often{}", interval,
                                      interval < 1 ? " (below 1 the node pauses 1 second)" : "")});
  }
  return out;
}

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<FILE, FileCloser> Open(const std::string& key, const std::string& path, std::vector<Finding>& out) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
  if (!f) out.push_back({true, fmt::format("{} {}: {}", key, path, std::strerror(errno))});
  return f;
}

}  // namespace

std::vector<Finding> CertFindings() {
  std::vector<Finding> out;
  const std::string certPath = GetString("cert_file");
  const std::string keyPath = GetString("key_file");
  const bool tlsOff = GetString("server_type") == "v2ray" && GetString("force_close_ssl") == "true";
  if (certPath.empty() && keyPath.empty()) {
    // Other panel kinds may hand out a certificate of their own.
    if (GetString("type") == "sspanel-uim" && GetString("server_type") == "trojan" &&
        GetString("cert_domain").empty()) {
      out.push_back({true, "cert_file and key_file are empty and no cert_domain is set: a trojan server needs TLS"});
    }
    return out;
  }
  if (tlsOff) return out;
  if (certPath.empty() || keyPath.empty()) {
    out.push_back({true, fmt::format("{} is empty: cert_file and key_file go together",
                                     certPath.empty() ? "cert_file" : "key_file")});
    return out;
  }
  std::unique_ptr<X509, X509Free> cert;
  if (auto f = Open("cert_file", certPath, out)) {
    cert.reset(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!cert) out.push_back({true, fmt::format("cert_file {}: no PEM certificate in it", certPath)});
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  if (auto f = Open("key_file", keyPath, out)) {
    // An empty pass phrase callback: an encrypted key cannot be used by the node either.
    key.reset(PEM_read_PrivateKey(
        f.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (!key) out.push_back({true, fmt::format("key_file {}: no unencrypted PEM private key in it", keyPath)});
  }
  if (cert && key && X509_check_private_key(cert.get(), key.get()) != 1) {
    out.push_back({true, fmt::format("key_file {} does not belong to the certificate in {}", keyPath, certPath)});
  }
  if (cert) {
    const time_t now = std::time(nullptr);
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())) == 1) {
      if (days < 0 || (days == 0 && seconds <= 0)) {
        out.push_back({true, fmt::format("cert_file {} has expired", certPath)});
      } else if (days < 14) {
        out.push_back({false, fmt::format("cert_file {} expires in {} days", certPath, days)});
      }
    }
    if (X509_cmp_time(X509_get0_notBefore(cert.get()), const_cast<time_t*>(&now)) > 0) {
      out.push_back({true, fmt::format("cert_file {} is not valid yet", certPath)});
    }
  }
  return out;
}

}  // namespace tarv::config
