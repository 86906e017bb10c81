#include "util/config/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace tarv::config {

std::string ConfigFilePath = "/etc/tarv/tarv.conf";
std::string BlockListPath = "/etc/tarv/blockList";
std::string DnsConfigPath = "/etc/tarv/dns.yml";
std::map<std::string, std::string> GivenOptions;

const std::vector<std::pair<std::string, std::string>>& Defaults() {
  static const std::vector<std::pair<std::string, std::string>> defaults = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& key : KeyTable()) {
      if (key.name != "listen") out.emplace_back(key.name, key.defaultValue);
    }
    return out;
  }();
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
  // The paths SetCert stored: they win over every source, a reloaded file included.
  std::optional<std::pair<std::string, std::string>> certPaths;
  Store() { Reset(); }
  void Reset() {
    values.clear();
    certPaths.reset();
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

Values Snapshot() {
  auto& s = TheStore();
  std::shared_lock lock(s.mu);
  return Values(s.values.begin(), s.values.end());
}

void detail::ReplaceStore(Values values) {
  auto& s = TheStore();
  std::unique_lock lock(s.mu);
  s.values.clear();
  for (auto& [k, v] : values) s.values.emplace(Lower(k), std::move(v));
  if (s.certPaths) {
    s.values["cert_file"] = s.certPaths->first;
    s.values["key_file"] = s.certPaths->second;
  }
}

std::string ValueOf(const Values& values, std::string_view key) {
  auto it = values.find(Lower(key));
  return it == values.end() ? std::string() : it->second;
}

int64_t GetInt(std::string_view key) { return ParseInt(GetString(key)); }
double GetFloat(std::string_view key) { return ParseFloat(GetString(key)); }
bool GetBool(std::string_view key) { return GetString(key) == "true"; }

namespace {

char LowerAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Underscores may only separate digits, or a base prefix from a digit ("0x_1f", "1_000"; not "_1", "1__0", "1_").
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

int64_t ParseInt(std::string_view text) {
  // Integer literal syntax: sign, then decimal, "0x", "0o" or a leading "0" (octal), "0b"; out of range gives 0.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  unsigned base = 10;
  if (s[0] == '0') {
    // "0x" alone is not a prefix: it reads as octal "x" and fails.
    char p = s.size() >= 3 ? LowerAscii(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t value = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      digit = static_cast<unsigned>(LowerAscii(c) - 'a' + 10);
    } else {
      return 0;
    }
    if (digit >= base) return 0;
    if (value > (UINT64_MAX - digit) / base) return 0;
    value = value * base + digit;
  }
  if (underscores && !UnderscoresOk(text)) return 0;
  if (negative) {
    if (value > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
    return static_cast<int64_t>(0 - value);
  }
  if (value > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(value);
}

double ParseFloat(std::string_view text) {
  // Decimal only: sign, digits with an optional point (at least one digit), optional exponent.
  std::string_view s = text;
  std::string digits;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') digits += '-';
    ++i;
  }
  bool sawDigits = false, sawDot = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !sawDot) {
      sawDot = true;
      digits += c;
    } else if (c >= '0' && c <= '9') {
      sawDigits = true;
      digits += c;
    } else {
      break;
    }
  }
  if (!sawDigits) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    digits += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) digits += s[i++];
    bool expDigits = false;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else if (s[i] >= '0' && s[i] <= '9') {
        expDigits = true;
        digits += s[i];
      } else {
        break;
      }
    }
    if (!expDigits) return 0;
  }
  if (i != s.size()) return 0;
  if (underscores && !UnderscoresOk(text)) return 0;
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return value;
}

namespace {

// Length of the white-space code point that starts (or, backwards, ends) at the given place; 0 when none.
size_t SpaceAt(std::string_view s, size_t pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.substr(pos).starts_with(seq); };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") || is("\xE2\x81\x9F") ||
      is("\xE3\x80\x80"))
    return 3;
  if (s.size() - pos >= 3 && c == 0xE2 && static_cast<unsigned char>(s[pos + 1]) == 0x80 &&
      static_cast<unsigned char>(s[pos + 2]) >= 0x80 && static_cast<unsigned char>(s[pos + 2]) <= 0x8A)
    return 3;  // U+2000..U+200A
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    size_t n = SpaceAt(text, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = text.size();
  while (e > b) {
    size_t n = 0;
    for (size_t len : {1u, 2u, 3u}) {
      if (e - b >= len && SpaceAt(text, e - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    e -= n;
  }
  return std::string(text.substr(b, e - b));
}

void ResetForTest() {
  TheStore().Reset();
  ConfigFilePath = "/etc/tarv/tarv.conf";
  BlockListPath = "/etc/tarv/blockList";
  DnsConfigPath = "/etc/tarv/dns.yml";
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
  return SplitComma(TrimSpace(v));
}

std::vector<std::string> GetDefaultDNS() {
  std::string v = GetString("default_dns");
  if (v.empty()) return {"8.8.8.8:53", "1.1.1.1:53"};
  std::vector<std::string> out;
  for (auto& p : SplitComma(TrimSpace(v)))
    if (!p.empty()) out.push_back(p + ":53");
  return out;
}

std::string GetFallbackAddr() { return IsTrojan ? GetString("trojan_remote_addr") : GetString("v2ray_fallback_addr"); }
int64_t GetFallbackPort() { return IsTrojan ? GetInt("trojan_remote_port") : GetInt("v2ray_fallback_port"); }

void SetCert(const std::string& certPath, const std::string& keyPath) {
  auto& s = TheStore();
  std::unique_lock lock(s.mu);
  s.certPaths.emplace(certPath, keyPath);
  s.values["cert_file"] = certPath;
  s.values["key_file"] = keyPath;
}

}  // namespace tarv::config
