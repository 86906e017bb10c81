#include "util/inner_tls_scanner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarv::util {
namespace {

std::string Record(uint8_t type, size_t length, uint8_t major = 3) {
  return std::string{char(type), char(major), 3, char(length >> 8), char(length & 0xff)} + std::string(length, 'x');
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The switch point is found wherever the stream is split, once, and only after an application-data record.
TEST(InnerTlsScanner, FindsTheEndOfTheFirstApplicationRecordAcrossAnySplit) {
  const std::string stream = Record(22, 40) + Record(20, 1) + Record(23, 30) + Record(23, 10);
  const size_t end = 45 + 6 + 35;
  for (size_t split = 0; split <= stream.size(); ++split) {
    InnerTlsScanner s;
    const size_t a = s.Feed(Bytes(stream.substr(0, split)));
    const size_t b = s.Feed(Bytes(stream.substr(split)));
    const size_t found = a != InnerTlsScanner::kNone ? a : (b == InnerTlsScanner::kNone ? b : split + b);
    EXPECT_EQ(found, end) << split;
    EXPECT_TRUE(a == InnerTlsScanner::kNone || b == InnerTlsScanner::kNone) << "reported twice at " << split;
    EXPECT_TRUE(s.Valid());
  }
}

TEST(InnerTlsScanner, BytesThatAreNotRecordsNeverSwitch) {
  const std::vector<std::string> cases = {
      "GET / HTTP/1.1\r\n\r\n",                                 // type 'G'
      Record(19, 4) + Record(23, 4),                            // type below 20
      Record(24, 4) + Record(23, 4),                            // type above 23
      Record(23, 4, 2),                                         // major version 2
      Record(22, 0).substr(0, 3) + "\xff\xff" + Record(23, 1),  // length above the largest record
  };
  for (const auto& c : cases) {
    InnerTlsScanner s;
    EXPECT_EQ(s.Feed(Bytes(c)), InnerTlsScanner::kNone) << c;
    EXPECT_FALSE(s.Valid());
    EXPECT_FALSE(s.SawApplicationData());
  }
}

}  // namespace
}  // namespace tarv::util
