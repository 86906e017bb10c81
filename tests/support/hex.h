// Bytes as lower-case hexadecimal text, for comparing digests and keys with published values.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarv::test {

inline std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

}  // namespace tarv::test
