// A reader over bytes already in memory (a decrypted header): the same reads a Buffer offers, without I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/system/result.hpp>

namespace tarv::util {

// Reads advance an index over data that the reader views, never copies: the caller keeps the bytes alive.
// When fewer bytes remain than a read needs, it reads nothing, leaves the index where it was and fails with
// Errc::kOutOfData, whose text is empty. After Skip beyond the end LeftSize is negative and every checked
// read fails. Owned by one task.
class BytesReader {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}

  int64_t LeftSize() const { return int64_t(data_.size()) - index_; }
  int64_t Index() const { return index_; }

  boost::system::result<uint8_t> ReadUInt8();
  boost::system::result<uint16_t> ReadUInt16();                         // big-endian
  boost::system::result<std::string> ReadIPv4();                        // dotted decimal
  boost::system::result<std::string> ReadIPv6();                        // canonical text (see IPv6Text)
  boost::system::result<std::span<const uint8_t>> ReadBytes(size_t n);  // a view into data
  boost::system::result<std::string> ReadString(size_t n);              // a copy
  boost::system::error_code ReadIn(std::span<uint8_t> out);             // copies size of out bytes
  std::span<const uint8_t> ReadLeft();                                  // the rest (empty when none); index to end
  void Skip(int64_t n) { index_ += n; }                                 // unchecked
  std::span<const uint8_t> AllData() const { return data_; }

 private:
  // The next n bytes, or nullptr (index unchanged) when they are not all there.
  const uint8_t* Take(size_t n);

  std::span<const uint8_t> data_;
  int64_t index_ = 0;
};

}  // namespace tarv::util
