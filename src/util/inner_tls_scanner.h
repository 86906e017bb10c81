// The inner TLS record stream a switched XTLS connection follows (xtls_buffer.h), without I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarv::util {

// Follows a stream of TLS records, the first byte of `Feed` being the first byte of a record header.
class InnerTlsScanner {
 public:
  static constexpr size_t kNone = size_t(-1);
  // Feeds the next bytes. Returns the offset in `data` just past the end of the first application-data record,
  // once, in the call where it ends; kNone otherwise.
  size_t Feed(std::span<const uint8_t> data);
  // False once the bytes are not TLS records (a record type other than 20 to 23, a major version other than 3,
  // or a length above 2^14 + 2048); it stays false.
  bool Valid() const { return valid_; }
  bool SawApplicationData() const { return sawAppData_; }

 private:
  std::array<uint8_t, 5> header_{};
  size_t headerHave_ = 0;
  size_t bodyLeft_ = 0;
  bool inAppData_ = false;
  bool sawAppData_ = false;
  bool valid_ = true;
};

}  // namespace tarv::util
