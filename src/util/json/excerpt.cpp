#include "util/json/excerpt.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tarv::util::json {

namespace {

constexpr size_t kMaxKey = 32;

// A run of these this long, outside quotes, is taken for a key or password (a reply that is not JSON, or
// whose quotes are off).
constexpr size_t kMaxToken = 15;

char Shown(unsigned char c) { return c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.'; }

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("+/_.-", c) != nullptr);
}

}  // namespace

std::string SafeExcerpt(std::string_view text, size_t max) {
  std::string out;
  size_t i = 0;
  while (i < text.size() && out.size() < max) {
    if (text[i] != '"' && IsTokenChar(text[i])) {
      size_t end = i;
      bool digits = true;
      for (; end < text.size() && IsTokenChar(text[end]); ++end) {
        if (!std::isdigit(static_cast<unsigned char>(text[end]))) digits = false;
      }
      if (end - i > kMaxToken && !digits) {
        out += "***";
      } else {
        out.append(text.substr(i, end - i));
      }
      i = end;
      continue;
    }
    if (text[i] != '"') {
      out += Shown(static_cast<unsigned char>(text[i++]));
      continue;
    }
    // A quoted text: find its end (an unterminated one runs to the end of the input).
    size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    const bool closed = end < text.size();
    size_t after = closed ? end + 1 : text.size();
    size_t look = after;
    while (look < text.size() &&
           (text[look] == ' ' || text[look] == '\t' || text[look] == '\r' || text[look] == '\n')) {
      ++look;
    }
    const bool isKey = closed && look < text.size() && text[look] == ':';
    if (isKey && end - i - 1 <= kMaxKey) {
      out += '"';
      for (size_t k = i + 1; k < end; ++k) out += Shown(static_cast<unsigned char>(text[k]));
      out += '"';
    } else {
      out += "\"***\"";
    }
    i = std::min(after, text.size());
  }
  // One long run may have gone past max.
  const bool cut = i < text.size() || out.size() > max;
  if (out.size() > max) out.resize(max);
  if (cut) out += "...";
  return out;
}

}  // namespace tarv::util::json
