#include "util/config/properties.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "util/text_result.h"

namespace tarv::config {
namespace {

// An error text for any Result; needed because some value types can be built from a string too.
struct Error {
  std::string text;
  template <typename T>
  operator util::TextResult<T>() const {  // NOLINT(google-explicit-constructor)
    return util::TextResult<T>(boost::system::in_place_error, text);
  }
};

constexpr size_t kMaxExpansionDepth = 64;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One logical line: physical lines joined at their continuation backslashes.
struct LogicalLine {
  std::string text;
  int number = 0;  // first physical line, 1-based
};

bool EndsInContinuation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;  // "\\" at the end is an escaped backslash, not a continuation
}

std::vector<LogicalLine> SplitLogicalLines(std::string_view text) {
  std::vector<std::string_view> physical;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      physical.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) physical.push_back(text.substr(start));

  std::vector<LogicalLine> out;
  for (size_t i = 0; i < physical.size(); ++i) {
    std::string_view line = physical[i];
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    LogicalLine logical{std::string(line), static_cast<int>(i) + 1};
    while (EndsInContinuation(logical.text)) {
      logical.text.pop_back();
      if (++i >= physical.size()) break;  // a continuation on the last line continues with nothing
      std::string_view next = physical[i];
      while (!next.empty() && IsBlank(next.front())) next.remove_prefix(1);
      logical.text.append(next);
    }
    out.push_back(std::move(logical));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "\uXXXX" at s[pos] (pointing at the 'u'); advances pos past the digits.
std::optional<uint32_t> ReadUnicodeEscape(std::string_view s, size_t& pos) {
  uint32_t cp = 0;
  for (size_t k = 1; k <= 4; ++k) {
    int h = pos + k < s.size() ? HexValue(s[pos + k]) : -1;
    if (h < 0) return std::nullopt;
    cp = cp * 16 + static_cast<uint32_t>(h);
  }
  pos += 5;
  return cp;
}

// Decodes the escape that starts at s[pos] == '\\' into out; advances pos past it.
util::TextResult<void> DecodeEscape(std::string_view s, size_t& pos, std::string& out, int line) {
  ++pos;  // the backslash
  if (pos >= s.size()) return {};
  char c = s[pos];
  switch (c) {
    case 't':
      out += '\t';
      ++pos;
      return {};
    case 'n':
      out += '\n';
      ++pos;
      return {};
    case 'r':
      out += '\r';
      ++pos;
      return {};
    case 'f':
      out += '\f';
      ++pos;
      return {};
    case 'u':
      break;
    default:
      out += c;
      ++pos;
      return {};
  }
  auto cp = ReadUnicodeEscape(s, pos);
  if (!cp) return Error{fmt::format("invalid unicode escape in line {}", line)};
  if (*cp >= 0xD800 && *cp <= 0xDBFF) {
    // A high surrogate pairs with a following "\uDC00".."\uDFFF" into one code point.
    size_t p = pos;
    if (p + 1 < s.size() && s[p] == '\\' && s[p + 1] == 'u') {
      ++p;
      auto low = ReadUnicodeEscape(s, p);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
        pos = p;
        return {};
      }
    }
    AppendUtf8(out, 0xFFFD);
  } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
    AppendUtf8(out, 0xFFFD);
  } else {
    AppendUtf8(out, *cp);
  }
  return {};
}

util::TextResult<std::pair<std::string, std::string>> ParseLine(const LogicalLine& line) {
  std::string_view s = line.text;
  size_t pos = 0;
  std::string key;
  while (pos < s.size() && s[pos] != '=' && s[pos] != ':' && !IsBlank(s[pos])) {
    if (s[pos] == '\\') {
      auto r = DecodeEscape(s, pos, key, line.number);
      if (!r) return Error{r.error()};
    } else {
      key += s[pos++];
    }
  }
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
  if (pos < s.size() && (s[pos] == '=' || s[pos] == ':')) ++pos;
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
  std::string value;
  while (pos < s.size()) {
    if (s[pos] == '\\') {
      auto r = DecodeEscape(s, pos, value, line.number);
      if (!r) return Error{r.error()};
    } else {
      value += s[pos++];
    }
  }
  return std::pair{Lower(key), std::move(value)};
}

// Expands ${...} references. A reference names a key of the file (case-insensitive, like every key) or, when the
// file has none, an environment variable (exact name); what it stands for is expanded in turn.
class Expander {
 public:
  Expander(const std::map<std::string, std::string>& values, const EnvLookup& env) : values_(values), env_(env) {}

  // The expanded value of a key of the file, or the error text.
  util::TextResult<std::string> ExpandKey(const std::string& key) {
    std::vector<std::string> chain;
    return Resolve(key, chain);
  }

 private:
  // `chain` holds the references being expanded, outermost first; its length is the nesting depth.
  util::TextResult<std::string> Expand(const std::string& s, std::vector<std::string>& chain) {
    if (chain.size() > kMaxExpansionDepth) return Error{"expansion too deep"};
    std::string out;
    size_t pos = 0;
    for (;;) {
      size_t start = s.find("${", pos);
      if (start == std::string::npos) break;
      size_t end = s.find('}', start + 2);
      if (end == std::string::npos) return Error{"malformed expression"};
      out.append(s, pos, start - pos);
      auto ref = Resolve(s.substr(start + 2, end - start - 2), chain);
      if (!ref) return Error{ref.error()};
      out += *ref;
      pos = end + 1;
    }
    out.append(s, pos, std::string::npos);
    return util::TextResult<std::string>(boost::system::in_place_value, std::move(out));
  }

  util::TextResult<std::string> Resolve(const std::string& name, std::vector<std::string>& chain) {
    std::string lower = Lower(name);
    auto fileIt = values_.find(lower);
    std::string id = fileIt != values_.end() ? "file:" + lower : "env:" + name;
    if (std::find(chain.begin(), chain.end(), id) != chain.end()) return Error{"circular reference"};
    std::string raw;
    if (fileIt != values_.end()) {
      raw = fileIt->second;
    } else if (auto v = env_(name)) {
      raw = std::move(*v);
    }
    chain.push_back(id);
    auto r = Expand(raw, chain);
    chain.pop_back();
    return r;
  }

  const std::map<std::string, std::string>& values_;
  const EnvLookup& env_;
};

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

util::TextResult<std::map<std::string, std::string>> ParseProperties(std::string_view text, const EnvLookup& env) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte-order mark is not part of a key
  std::map<std::string, std::string> raw;
  for (const auto& line : SplitLogicalLines(text)) {
    auto kv = ParseLine(line);
    if (!kv) return Error{kv.error()};
    raw[std::move(kv->first)] = std::move(kv->second);
  }
  Expander expander(raw, env);
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : raw) {
    auto expanded = expander.ExpandKey(key);
    if (!expanded) return Error{expanded.error()};
    out.emplace(key, std::move(*expanded));
  }
  return out;
}

}  // namespace tarv::config
