#include "util/inner_tls_scanner.h"

#include <algorithm>

namespace tarv::util {

namespace {

constexpr uint8_t kApplicationData = 23;
// The largest TLS record body: 2^14 bytes of data plus the most any cipher adds.
constexpr size_t kMaxRecordBody = 16384 + 2048;

}  // namespace

size_t InnerTlsScanner::Feed(std::span<const uint8_t> data) {
  size_t found = kNone;
  size_t at = 0;
  while (valid_ && at < data.size()) {
    if (bodyLeft_ > 0) {
      const size_t take = std::min(bodyLeft_, data.size() - at);
      at += take;
      bodyLeft_ -= take;
      if (bodyLeft_ == 0 && inAppData_ && !sawAppData_) {
        sawAppData_ = true;
        found = at;
      }
      continue;
    }
    header_[headerHave_++] = data[at++];
    if (headerHave_ < header_.size()) continue;
    headerHave_ = 0;
    const uint8_t type = header_[0];
    const size_t length = size_t(header_[3]) << 8 | header_[4];
    if (type < 20 || type > kApplicationData || header_[1] != 3 || length > kMaxRecordBody) {
      valid_ = false;
      break;
    }
    inAppData_ = type == kApplicationData;
    bodyLeft_ = length;
    if (length == 0 && inAppData_ && !sawAppData_) {
      sawAppData_ = true;
      found = at;
    }
  }
  return found;
}

}  // namespace tarv::util
