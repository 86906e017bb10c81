#include "util/helpers.h"

#include <arpa/inet.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/bytes_reader.h"
#include "util/error.h"

namespace tarv::util {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}

TEST(ParseAddr, EncodesEachHostKind) {
  Bytes name = B({3, 11});
  for (char c : std::string("example.com")) name.push_back(uint8_t(c));
  name.push_back(0x01);
  name.push_back(0xBB);
  std::string tooLong(256, 'a'), longest(255, 'a');
  tooLong.append(":1");
  longest.append(":1");
  Bytes v6 = B({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53});
  struct Case {
    std::string text;
    std::optional<Bytes> want;
  } cases[] = {
      {"example.com:443", name},
      {"1.2.3.4:80", B({1, 1, 2, 3, 4, 0, 80})},
      {"[2001:db8::1]:53", v6},
      {"[::ffff:10.0.0.1]:65535", B({1, 10, 0, 0, 1, 0xff, 0xff})},  // IPv4-mapped counts as IPv4
      {":0", B({3, 0, 0, 0})},
      {"example.com", std::nullopt},  // no port
      {"a:b:80", std::nullopt},       // too many colons
      {"[::1:80", std::nullopt},      // no closing bracket
      {"host:65536", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:", std::nullopt},
      {"host:8a", std::nullopt},
      {tooLong, std::nullopt},  // name too long for its length byte
  };
  for (auto& c : cases) EXPECT_EQ(ParseAddr(c.text), c.want) << c.text;
  auto encoded = ParseAddr(longest);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), 255u + 4);
}

TEST(InsertHead, ReusesStorageOnlyWhenItFits) {
  Bytes roomy = B({3, 4});
  roomy.reserve(16);
  const uint8_t* before = roomy.data();
  Bytes out = InsertHead(std::move(roomy), B({1, 2}));
  EXPECT_EQ(out, B({1, 2, 3, 4}));
  EXPECT_EQ(out.data(), before);

  Bytes tight = B({3, 4});
  tight.shrink_to_fit();
  Bytes out2 = InsertHead(tight, B({1, 2}));
  EXPECT_EQ(out2, B({1, 2, 3, 4}));
  EXPECT_EQ(out2.capacity(), 4u);
}

TEST(GetParentPath, Table) {
  std::pair<std::string, std::string> cases[] = {
      {"/etc/tarv/tarv.conf", "/etc/tarv/"},
      {"/etc/tarv/", "/etc/"},
      {"tarv.conf", ""},
      {"/", ""},
      {"a/b", "a/"},
      {"", ""},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(GetParentPath(in), want) << in;
}

TEST(CheckCertKeyFile, NamesTheCertificateFirst) {
  test::TempDir dir;
  std::string cert = dir / "c.crt", key = dir / "k.key";
  auto r = CheckCertKeyFile(cert, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cert File " + cert + " Not Exist!!!\n");
  std::ofstream(cert) << "x";
  EXPECT_FALSE(FileExist(key));
  EXPECT_TRUE(FileExist(cert));
  r = CheckCertKeyFile(cert, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Key File " + key + " Not Exist!!!\n");
  std::ofstream(key) << "x";
  EXPECT_TRUE(CheckCertKeyFile(cert, key));
}

TEST(IPv6Text, CanonicalForms) {
  std::pair<std::string, std::string> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},       // the longer run is compressed
      {"1:0:0:1:1:0:0:1", "1::1:1:0:0:1"},     // equal runs: the first
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},  // single zero fields stay
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible form is not special
      {"fe80::ABCD", "fe80::abcd"},
  };
  for (auto& [in, want] : cases) {
    uint8_t b[16];
    ASSERT_EQ(inet_pton(AF_INET6, in.c_str(), b), 1) << in;
    EXPECT_EQ(IPv6Text(b), want) << in;
  }
}

TEST(BytesReader, ShortReadsFailWithEmptyTextAndKeepTheIndex) {
  Bytes data = B({0x01, 0x02, 0x03, 10, 0, 0, 1});
  BytesReader r(data);
  EXPECT_EQ(*r.ReadUInt16(), 0x0102);
  EXPECT_EQ(r.LeftSize(), 5);
  auto view = r.ReadBytes(1);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->data(), data.data() + 2);  // a view, not a copy
  EXPECT_EQ(*r.ReadIPv4(), "10.0.0.1");
  auto fail = r.ReadUInt16();
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error(), Errc::kOutOfData);
  EXPECT_EQ(fail.error().message(), "");
  EXPECT_EQ(r.Index(), 7);
  EXPECT_TRUE(r.ReadLeft().empty());

  BytesReader one(std::span<const uint8_t>(data.data(), 1));
  EXPECT_FALSE(one.ReadUInt16());
  EXPECT_EQ(one.Index(), 0);
  EXPECT_EQ(*one.ReadUInt8(), 1);

  BytesReader skip(data);
  skip.Skip(9);
  EXPECT_EQ(skip.LeftSize(), -2);
  EXPECT_FALSE(skip.ReadUInt8());
  uint8_t out[1];
  EXPECT_EQ(skip.ReadIn(out), Errc::kOutOfData);
  EXPECT_TRUE(skip.ReadLeft().empty());
  EXPECT_EQ(skip.AllData().size(), data.size());

  BytesReader copy(data);
  uint8_t two[2];
  EXPECT_FALSE(copy.ReadIn(two));
  EXPECT_EQ(two[1], 2);
  EXPECT_EQ(*copy.ReadString(2), std::string("\x03\x0a", 2));
  EXPECT_EQ(copy.ReadLeft().size(), 3u);
}

TEST(ByteNumToStr, UnitsAndRounding) {
  std::pair<uint64_t, std::string> cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.00KB"},
      {1536, "1.50KB"},
      {(1ULL << 20) - 1, "1024.00KB"},
      {1ULL << 20, "1.00MB"},
      {(1ULL << 30) + (1ULL << 29), "1.50GB"},
      {1ULL << 40, "1.00TB"},
      {5ULL << 40, "5.00TB"},
  };
  for (auto& [n, want] : cases) EXPECT_EQ(ByteNumToStr(n), want) << n;
}

}  // namespace
}  // namespace tarv::util
