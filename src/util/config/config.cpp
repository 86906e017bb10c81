#include "util/config/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tarv::config {

std::string ConfigFilePath = "/etc/tarv/tarv.conf";
std::string BlockListPath = "/etc/tarv/blockList";
std::string DnsConfigPath = "/etc/tarv/dns.yml";
std::map<std::string, std::string> GivenOptions;

const std::vector<std::pair<std::string, std::string>>& Defaults() {
  static const std::vector<std::pair<std::string, std::string>> defaults = {
      {"type", "sspanel-uim"},     {"server_type", "v2ray"},     {"api", "webapi"},
      {"webapi_url", ""},          {"webapi_mukey", ""},         {"db_host", ""},
      {"db_port", "3306"},         {"db_name", ""},              {"db_user", "root"},
      {"db_password", ""},         {"node_id", "0"},             {"node_speed_limit", "0"},
      {"user_conn_limit", "0"},    {"user_speed_limit", "0"},    {"cert_file", ""},
      {"key_file", ""},            {"check_interval", "100"},    {"trojan_remote_addr", ""},
      {"trojan_remote_port", "0"}, {"cert_mode", "http"},        {"cert_domain", ""},
      {"cert_key_length", ""},     {"dns_provider", ""},         {"force_close_ssl", "false"},
      {"forbidden_bit_torrent", "false"}, {"default_dns", "8.8.8.8,1.1.1.1"}, {"dns_cache_time", "10"},
      {"v2ray_reduce_memory", "false"}, {"vless", "false"},     {"vless_flow", ""},
      {"vmess_aead", "false"},     {"v2ray_fallback_addr", ""},  {"v2ray_fallback_port", "0"},
      {"tls_alpn", "http/1.1"},    {"proxy_protocol", "false"},  {"xtls", "false"},
      {"auto_update", "false"},    {"whmcs_port", "80"},         {"whmcs_net", "tcp"},
      {"whmcs_tls", "false"},      {"whmcs_alter_id", "2"},      {"whmcs_ws_path", "/"},
      {"whmcs_rate", "1"},         {"log_level", "info"},
  };
  return defaults;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Store {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> values;
  Store() { Reset(); }
  void Reset() {
    values.clear();
    for (const auto& [k, v] : Defaults()) values[k] = v;
  }
};

Store& TheStore() {
  static Store store;
  return store;
}

}  // namespace

std::string GetString(std::string_view key) {
  auto& s = TheStore();
  std::shared_lock lock(s.mu);
  auto it = s.values.find(Lower(key));
  return it == s.values.end() ? std::string() : it->second;
}

bool Has(std::string_view key) {
  auto& s = TheStore();
  std::shared_lock lock(s.mu);
  return s.values.contains(Lower(key));
}

void Set(std::string_view key, std::string value) {
  auto& s = TheStore();
  std::unique_lock lock(s.mu);
  s.values[Lower(key)] = std::move(value);
}

std::vector<std::string> Keys() {
  auto& s = TheStore();
  std::shared_lock lock(s.mu);
  std::vector<std::string> keys;
  keys.reserve(s.values.size());
  for (const auto& [k, v] : s.values) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

int64_t GetInt(std::string_view key) { return ParseInt(GetString(key)); }
double GetFloat(std::string_view key) { return ParseFloat(GetString(key)); }
bool GetBool(std::string_view key) { return GetString(key) == "true"; }

int64_t ParseInt(std::string_view text) {
  // Go's integer literal syntax: sign, then decimal, 0x, 0o / leading 0, 0b; single underscores between digits.
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  int base = 10;
  bool prefixed = false;
  if (t.size() >= 2 && t[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(t[1])));
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
  }
  if (prefixed) t.remove_prefix(2);
  else if (base == 8) t.remove_prefix(1);  // leading "0" of an octal literal
  // Underscores: only single ones between digits (a prefix counts as a digit for "0x_1f").
  std::string digits;
  bool lastUnderscore = !prefixed && base != 8;  // an underscore may not come first unless after a prefix
  if (base == 8 && !prefixed) lastUnderscore = false;
  for (char c : t) {
    if (c == '_') {
      if (lastUnderscore) return 0;
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    digits += c;
  }
  if (lastUnderscore) return 0;
  if (digits.empty()) return (base == 8 && !prefixed) ? 0 : 0;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  if (negative) {
    if (value > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
    return static_cast<int64_t>(0 - value);
  }
  if (value > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(value);
}

double ParseFloat(std::string_view text) {
  if (text.empty()) return 0;
  double value = 0;
  std::string_view t = text;
  if (t[0] == '+') t.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || ptr != t.data() + t.size()) return 0;
  return value;
}

void ResetForTest() {
  TheStore().Reset();
  IsSSPanel = IsV2board = IsVNetPanel = IsProxyPanel = IsWhmcs = IsDj = false;
  IsV2ray = IsTrojan = IsSS = IsWebApi = IsDbApi = IsProxyProtocol = IsDocker = false;
  VlessFlow.clear();
  GivenOptions.clear();
}

std::string GetAPIUrl() {
  std::string url = GetString("webapi_url");
  if (url.empty() || url.back() != '/') {
    url += '/';
    Set("webapi_url", url);
  }
  return url;
}

namespace {
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(',', start);
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}
}  // namespace

std::vector<std::string> GetTlsAlpn() {
  std::string v = GetString("tls_alpn");
  if (v.empty()) return {};
  return SplitComma(Trim(v));
}

std::vector<std::string> GetDefaultDNS() {
  std::string v = GetString("default_dns");
  if (v.empty()) return {"8.8.8.8:53", "1.1.1.1:53"};
  std::vector<std::string> out;
  for (auto& p : SplitComma(Trim(v)))
    if (!p.empty()) out.push_back(p + ":53");
  return out;
}

std::string GetFallbackAddr() { return IsTrojan ? GetString("trojan_remote_addr") : GetString("v2ray_fallback_addr"); }
int64_t GetFallbackPort() { return IsTrojan ? GetInt("trojan_remote_port") : GetInt("v2ray_fallback_port"); }

void SetCert(const std::string& certPath, const std::string& keyPath) {
  Set("cert_file", certPath);
  Set("key_file", keyPath);
}

}  // namespace tarv::config
