/*
 * Implements the checked reads over one index: all but ReadLeft get their bytes from Take, which
 * tests the remaining size and advances the index, and turn its nullptr into an error.
 */
#include "util/bytes_reader.h"

#include <cstring>

#include "util/error.h"
#include "util/helpers.h"

namespace tarv::util {

const uint8_t* BytesReader::Take(size_t n) {
  // The cast keeps the comparison signed. With 10 bytes and the index skipped to 12, -2 < 1 holds
  // and the read fails; as an unsigned number -2 would be huge and pass.
  if (LeftSize() < int64_t(n)) return nullptr;
  const uint8_t* p = data_.data() + index_;
  index_ += int64_t(n);
  return p;
}

boost::system::result<uint8_t> BytesReader::ReadUInt8() {
  const uint8_t* p = Take(1);
  if (!p) return Errc::kOutOfData;
  return p[0];
}

boost::system::result<uint16_t> BytesReader::ReadUInt16() {
  const uint8_t* p = Take(2);
  if (!p) return Errc::kOutOfData;
  // The first byte is the high one: 0x01 0xBB gives 256 + 187 = 443.
  return uint16_t(p[0] << 8 | p[1]);
}

boost::system::result<std::string> BytesReader::ReadIPv4() {
  const uint8_t* p = Take(4);
  if (!p) return Errc::kOutOfData;
  return IPv4Text(std::span<const uint8_t, 4>(p, 4));
}

boost::system::result<std::string> BytesReader::ReadIPv6() {
  const uint8_t* p = Take(16);
  if (!p) return Errc::kOutOfData;
  return IPv6Text(std::span<const uint8_t, 16>(p, 16));
}

boost::system::result<std::span<const uint8_t>> BytesReader::ReadBytes(size_t n) {
  const uint8_t* p = Take(n);
  if (!p) return Errc::kOutOfData;
  return std::span<const uint8_t>(p, n);
}

boost::system::result<std::string> BytesReader::ReadString(size_t n) {
  const uint8_t* p = Take(n);
  if (!p) return Errc::kOutOfData;
  return std::string(reinterpret_cast<const char*>(p), n);
}

boost::system::error_code BytesReader::ReadIn(std::span<uint8_t> out) {
  const uint8_t* p = Take(out.size());
  if (!p) return Errc::kOutOfData;
  // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
  if (!out.empty()) std::memcpy(out.data(), p, out.size());
  return {};
}

std::span<const uint8_t> BytesReader::ReadLeft() {
  // Also covers an index skipped past the end, where subspan would be undefined; the index then
  // stays where it is.
  if (LeftSize() <= 0) return {};
  auto rest = data_.subspan(size_t(index_));
  index_ = int64_t(data_.size());
  return rest;
}

}  // namespace tarv::util
