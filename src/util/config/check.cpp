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
#include "util/helpers.h"
#include "util/network/ip_block.h"
#include "util/metrics/listen_address.h"

namespace tarv::config {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

constexpr size_t kUnknownKeysShown = 20;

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
// Ports: in range as well (the fallback ports may be 0, for none).
const std::set<std::string, std::less<>> kPorts = {"db_port", "trojan_remote_port", "v2ray_fallback_port",
                                                   "whmcs_port"};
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

std::string Get(const Values& v, std::string_view key) { return ValueOf(v, key); }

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

// The default of a key as an example of its form ("" when it has none).
std::string DefaultOf(std::string_view key) {
  for (const auto& [k, d] : Defaults()) {
    if (k == key) return d;
  }
  return {};
}

// "012" is octal: a leading 0 followed by more digits and no base letter.
bool LooksOctal(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s.size() >= 2 && s[0] == '0' && std::isdigit(static_cast<unsigned char>(s[1]));
}

// A value that does not read as its key's type refuses the start: read as 0 (or off) it would mean something the
// operator did not write ("60s" would make a one-second loop).
void TypeFindings(const Values& values, std::vector<Finding>& out) {
  auto notWhole = [&](const std::string& key, const std::string& text) {
    std::string eg = DefaultOf(key);
    if (eg.empty() || eg == "0") eg = "1";
    out.push_back({true, fmt::format("{} = \"{}\" is not a whole number: write digits only, for example {}{}", key,
                                     text, eg, LooksOctal(text) ? " (a leading 0 makes it octal)" : "")});
  };
  auto octal = [&](const std::string& key, const std::string& text) {
    if (LooksOctal(text))
      out.push_back({false, fmt::format("{} = \"{}\" has a leading 0 and is read as an octal number: {}", key, text,
                                        ParseInt(text))});
  };
  for (const auto& key : kInts) {
    const std::string text = Get(values, key);
    if (text.empty()) continue;
    if (ParseInt(text) == 0 && !IsZeroInt(text)) {
      notWhole(key, text);
      continue;
    }
    octal(key, text);
  }
  for (const auto& key : kPorts) {
    const std::string text = Get(values, key);
    if (text.empty() || (ParseInt(text) == 0 && !IsZeroInt(text))) continue;  // told above
    const int64_t port = ParseInt(text);
    const int64_t lowest = key == "db_port" ? 1 : 0;
    if (port < lowest || port > 65535)
      out.push_back({true, fmt::format("{} = \"{}\" is out of range: a port is {} to 65535", key, text, lowest)});
  }
  for (const auto& key : kPositiveSeconds) {
    const std::string text = Get(values, key);
    if (text.empty()) continue;
    if (ParseInt(text) == 0 && !IsZeroInt(text)) {
      notWhole(key, text);
    } else if (ParseInt(text) <= 0) {
      out.push_back({false, fmt::format("{} = \"{}\" is not a positive number of seconds: the default {} is used", key,
                                        text, DefaultOf(key))});
    } else {
      octal(key, text);
    }
  }
  for (const auto& key : kFloats) {
    const std::string text = Get(values, key);
    if (!text.empty() && ParseFloat(text) == 0 && !IsZeroFloat(text)) {
      out.push_back(
          {true, fmt::format("{} = \"{}\" is not a number: write a decimal number, for example 1.5", key, text)});
    }
  }
  for (const auto& key : kSwitches) {
    const std::string text = Get(values, key);
    if (text == "true" || text == "false" || text.empty()) continue;
    out.push_back({true, fmt::format("{} = \"{}\" is not a switch: write true or false", key, text)});
  }
}

void KindFindings(const Values& values, std::vector<Finding>& out) {
  for (const auto& kind : kKinds) {
    const std::string v = Get(values, kind.key);
    if (std::find(kind.values.begin(), kind.values.end(), v) != kind.values.end()) continue;
    const size_t before = out.size();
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
    if (out.size() > before && (kind.key == std::string_view("type") || kind.key == std::string_view("server_type")))
      out.back().startLine = fmt::format("Unknown {}: {}", kind.key, v);
  }
}

}  // namespace

std::optional<std::string> ExpiryNote(const std::string& certPath, int64_t secondsLeft) {
  if (secondsLeft <= 0) return fmt::format("cert_file {} has expired: clients refuse it until it is renewed", certPath);
  if (secondsLeft < kExpirySoonSeconds)
    return fmt::format("cert_file {} expires in {} days ({} hours)", certPath, secondsLeft / 86400, secondsLeft / 3600);
  return std::nullopt;
}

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

std::vector<Finding> ConfigFindings() { return ConfigFindings(Snapshot()); }

std::vector<Finding> ConfigFindings(const Values& v) {
  std::vector<Finding> out;
  std::vector<std::string> known;
  for (const auto& key : KeyTable()) known.emplace_back(key.name);
  std::set<std::string, std::less<>> knownSet(known.begin(), known.end());
  std::vector<std::string> dnsNames;
  for (const auto& name : GetDnsNames()) dnsNames.push_back(Lower(name));
  const std::set<std::string, std::less<>> dnsSet(dnsNames.begin(), dnsNames.end());

  size_t unknown = 0;
  for (const auto& [key, value] : v) {
    if (knownSet.contains(key) || dnsSet.contains(key) || kOptionNames.contains(key)) continue;
    // A file of junk must not flood the log: the first ones tell what is wrong, a count tells how much.
    if (++unknown > kUnknownKeysShown) continue;
    const bool dns = key.starts_with("dns_");
    const std::string nearest = Nearest(key, dns ? dnsNames : known);
    std::string text = dns ? fmt::format("{} is not a DNS-provider variable: ignored", key)
                           : fmt::format("unknown key {}: ignored", key);
    if (!nearest.empty()) text += fmt::format("; did you mean {}?", nearest);
    out.push_back({false, std::move(text)});
  }
  if (unknown > kUnknownKeysShown) {
    out.push_back(
        {false, fmt::format("{} more unknown keys ignored ({} in all)", unknown - kUnknownKeysShown, unknown)});
  }

  TypeFindings(v, out);
  KindFindings(v, out);

  // The panels without a database mode refuse api = db themselves (the drivers, and -test, say so).
  const std::string type = Get(v, "type");
  const bool hasDatabaseMode = type == "sspanel-uim" || type == "v2board" || type == "whmcs";
  if (Get(v, "api") == "db" && hasDatabaseMode) {
    for (const char* key : {"db_host", "db_name"}) {
      if (Get(v, key).empty())
        out.push_back({true, fmt::format("{} is empty: the panel database cannot be reached", key)});
    }
  } else if (Get(v, "api") != "db" && type != "whmcs") {
    if (const std::string url = Get(v, "webapi_url"); url.empty()) {
      out.push_back({true, "webapi_url is empty: the panel cannot be reached"});
    } else if (!Lower(url).starts_with("http://") && !Lower(url).starts_with("https://")) {
      out.push_back({true, "webapi_url has no scheme: write http://… or https://…"});
    }
    if (Get(v, "webapi_mukey").empty()) {
      out.push_back({true, "webapi_mukey is empty: the panel will refuse this node"});
    }
  }
  // WHMCS and DJ do not know nodes by id.
  if (Get(v, "type") != "whmcs" && Get(v, "type") != "dj" && ParseInt(Get(v, "node_id")) <= 0 &&
      (ParseInt(Get(v, "node_id")) != 0 || IsZeroInt(Get(v, "node_id")))) {
    out.push_back({true, fmt::format("node_id = \"{}\": set this node's id in the panel", Get(v, "node_id"))});
  }
  // Not an address would bind every address: the operator asked for one.
  if (const std::string listen = Get(v, "listen"); !listen.empty()) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(listen, ec);
    if (ec) out.push_back({true, fmt::format("listen = \"{}\" is not an IP address", listen)});
  }
  if (const std::string metrics = Get(v, "metrics_listen"); !metrics.empty()) {
    if (auto at = util::metrics::ParseListenAddress(metrics, Get(v, "metrics_allow_remote") == "true"); !at) {
      out.push_back({true, at.error()});
    }
  }
  for (const std::string_view key : {"refused_networks", "allowed_networks"}) {
    if (auto parsed = util::network::IpBlockList::Parse(Get(v, key)); !parsed)
      out.push_back({true, std::string(key) + ": " + parsed.error()});
  }
  const std::string intervalText = Get(v, "check_interval");
  const int64_t interval = ParseInt(intervalText);
  if (interval < 10 && (interval != 0 || IsZeroInt(intervalText))) {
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

std::vector<Finding> CertFindings() { return CertFindings(Snapshot()); }

std::vector<Finding> CertFindings(const Values& v) {
  std::vector<Finding> out;
  const std::string certPath = Get(v, "cert_file");
  const std::string keyPath = Get(v, "key_file");
  const bool tlsOff = Get(v, "server_type") == "v2ray" && Get(v, "force_close_ssl") == "true";
  if (certPath.empty() && keyPath.empty()) {
    // Other panel kinds may hand out a certificate of their own.
    if (Get(v, "type") == "sspanel-uim" && Get(v, "server_type") == "trojan" && Get(v, "cert_domain").empty()) {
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
    // A failing pass phrase callback: the node never asks for one, so a protected key cannot serve.
    key.reset(PEM_read_PrivateKey(
        f.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr));
    if (!key && util::IsPassphraseProtected(keyPath)) {
      out.push_back({true, fmt::format("key_file {} is protected by a pass phrase: the node cannot ask for it; "
                                       "store the key without one",
                                       keyPath)});
    } else if (!key) {
      out.push_back({true, fmt::format("key_file {}: no unencrypted PEM private key in it", keyPath)});
    }
  }
  if (cert && key && X509_check_private_key(cert.get(), key.get()) != 1) {
    out.push_back({true, fmt::format("key_file {} does not belong to the certificate in {}", keyPath, certPath)});
  }
  if (cert) {
    const time_t now = std::time(nullptr);
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())) == 1) {
      if (auto note = ExpiryNote(certPath, int64_t(days) * 86400 + seconds)) out.push_back({false, *note});
    }
    if (X509_cmp_time(X509_get0_notBefore(cert.get()), const_cast<time_t*>(&now)) > 0) {
      out.push_back({true, fmt::format("cert_file {} is not valid yet", certPath)});
    }
  }
  return out;
}

}  // namespace tarv::config
