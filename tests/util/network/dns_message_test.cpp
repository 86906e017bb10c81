/*
 * Checks DNS query building and answer parsing against messages laid out byte by byte. Header and
 * Cat assemble the messages, and CnameAnswer supplies a well-formed one that is read whole, by
 * single names and cut at each length. The remaining messages break one rule each, and offsets in
 * them count from the start of the 12-byte header, so a changed part moves the targets of the
 * compression pointers behind it.
 */
#include "util/network/dns_message.h"

#include <gtest/gtest.h>

namespace tarv::util::network::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the 12-byte header in network byte order. The question and answer counts fill just their
// low bytes, so they have to stay below 256; the other two counts are zero.
Bytes Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          0,
          static_cast<uint8_t>(qd),
          0,
          static_cast<uint8_t>(an),
          0,
          0,
          0,
          0};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// www.example.org. IN A?  →  www.example.org. CNAME cdn.example.net.; cdn.example.net. A 10.1.2.3
Bytes CnameAnswer() {
  // 0x8180 marks a response with recursion desired and available and code 0. The pair 0xc0, 12 is
  // a pointer to offset 12, where the question's name starts.
  return Cat({
      Header(0x1234, 0x8180, 1, 2),
      {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 1, 0, 1},  // question at 12
      {0xc0, 12, 0,   5,   0,   1,   0,   0,   0,   60, 0,   17,  3,   'c', 'd',
       'n',  7,  'e', 'x', 'a', 'm', 'p', 'l', 'e', 3,  'n', 'e', 't', 0},
      // the CNAME target starts at 12 + 21 + 12 = 45; the A record's owner points at it
      {0xc0, 45, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3},
  });
}

// 0x0100 asks for recursion. The name ends in the zero-length root label whether or not the text
// has a final dot, so both spellings give the same bytes.
TEST(DnsMessage, QueryForAFullyQualifiedName) {
  Bytes q;
  std::string error;
  ASSERT_TRUE(BuildQuery(0xabcd, "a.example.org", &q, &error));
  const Bytes expected = Cat(
      {Header(0xabcd, 0x0100, 1, 0), {1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 1, 0, 1}});
  EXPECT_EQ(q, expected);
  Bytes dotted;
  ASSERT_TRUE(BuildQuery(0xabcd, "a.example.org.", &dotted, &error));
  EXPECT_EQ(dotted, expected);
}

std::string Label(size_t n) { return std::string(n, 'x'); }

TEST(DnsMessage, UnwritableNamesAreRefused) {
  Bytes q;
  std::string error;
  std::string longName;
  for (int i = 0; i < 64; ++i) longName += "abc.";  // 256 bytes on the wire
  // An empty label in the middle, an empty one at the start, a label of 64 bytes, and a name over
  // the 255-byte limit.
  for (const std::string& name : {std::string("a..b"), std::string(".a"), Label(64).append(".com"), longName}) {
    EXPECT_FALSE(BuildQuery(1, name, &q, &error)) << name;
    EXPECT_FALSE(error.empty());
  }
  // 63 is the longest label: the top two bits of a length byte mark a pointer, which leaves six
  // for the length.
  EXPECT_TRUE(BuildQuery(1, Label(63).append(".com"), &q, &error));
}

TEST(DnsMessage, CnameChainGivesTheFirstARecord) {
  const Bytes m = CnameAnswer();
  Answer a;
  std::string error;
  ASSERT_TRUE(ParseAnswer(m, &a, &error)) << error;
  EXPECT_EQ(a.id, 0x1234);
  EXPECT_TRUE(a.response);
  EXPECT_EQ(a.rcode, 0);
  ASSERT_TRUE(a.firstA);
  EXPECT_EQ(*a.firstA, (std::array<uint8_t, 4>{10, 1, 2, 3}));

  size_t at = 45;
  std::string name;
  ASSERT_TRUE(ReadName(m, &at, &name, &error));
  EXPECT_EQ(name, "cdn.example.net.");
  at = 12 + 21;
  name.clear();
  ASSERT_TRUE(ReadName(m, &at, &name, &error));  // the CNAME record's owner: a pointer to the question
  EXPECT_EQ(name, "www.example.org.");
  // Reading stops after the 2-byte pointer, at 35, and not where the name it leads to ends; the
  // record's type follows there.
  EXPECT_EQ(at, 12u + 21 + 2);
}

// The last record ends with the message, so each shorter prefix lacks something the header
// promised.
TEST(DnsMessage, EveryTruncationFails) {
  const Bytes m = CnameAnswer();
  for (size_t n = 0; n < m.size(); ++n) {
    Answer a;
    std::string error;
    EXPECT_FALSE(ParseAnswer(std::span(m.data(), n), &a, &error)) << "prefix of " << n;
  }
}

TEST(DnsMessage, MalformedNamesAndRecords) {
  // The name "a" with type and class, 7 bytes in all, so the first record after it starts at 12 +
  // 7 = 19. The looping pointers below rely on that offset.
  const Bytes question = {1, 'a', 0, 0, 1, 0, 1};
  struct Case {
    const char* what;
    Bytes message;
  };
  const Case cases[] = {
      {"pointer to itself",
       Cat({Header(1, 0x8180, 1, 1), question, {0xc0, 19, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}})},
      {"two pointers to each other",
       Cat({Header(1, 0x8180, 1, 1), question, {0xc0, 21, 0xc0, 19, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}})},
      {"forward pointer", Cat({Header(1, 0x8180, 1, 1), {0xc0, 14, 1, 'a', 0, 0, 1, 0, 1}})},
      {"pointer past the end", Cat({Header(1, 0x8180, 1, 0), {0xff, 0xff, 0, 1, 0, 1}})},
      {"reserved label type", Cat({Header(1, 0x8180, 1, 0), {0x40, 0, 0, 1, 0, 1}})},
      {"A record of 3 bytes",
       Cat({Header(1, 0x8180, 1, 1), question, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3}})},
      {"record data past the end",
       Cat({Header(1, 0x8180, 1, 1), question, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4}})},
      {"CNAME data longer than its name",
       Cat({Header(1, 0x8180, 1, 1), question, {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 0, 0, 3, 0, 9, 9}})},
      {"more answers than present",
       Cat({Header(1, 0x8180, 1, 2), question, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}})},
  };
  for (const auto& c : cases) {
    Answer a;
    std::string error;
    EXPECT_FALSE(ParseAnswer(c.message, &a, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// The labels start at 12, 77, 143 and 209, each pointing back to the one before. There is no loop
// and no forward pointer, so the total length is what has to stop the read.
TEST(DnsMessage, NameLongerThan255BytesThroughPointersFails) {
  // Four 63-byte labels chained backwards by pointers: 4 * 64 + 1 > 255.
  Bytes m = Header(1, 0x8180, 0, 0);
  size_t previous = 0;
  for (int i = 0; i < 4; ++i) {
    size_t start = m.size();
    m.push_back(63);
    m.insert(m.end(), 63, 'x');
    if (i == 0) {
      m.push_back(0);
    } else {
      // A pointer is two set top bits and a 14-bit offset; the shift binds tighter than the or, so
      // 77 becomes 0xc0, 77.
      m.push_back(static_cast<uint8_t>(0xc0 | previous >> 8));
      m.push_back(static_cast<uint8_t>(previous));
    }
    previous = start;
  }
  size_t at = previous;
  std::string error;
  // No text is asked for here, and the length limit has to hold all the same.
  EXPECT_FALSE(ReadName(m, &at, nullptr, &error));
}

TEST(DnsMessage, ResponseCodeMnemonics) {
  // Codes without a mnemonic, here 12 and 15, fall back to RCODE and the number.
  const std::pair<int, const char*> cases[] = {{0, "NOERROR"},  {1, "FORMERR"}, {2, "SERVFAIL"}, {3, "NXDOMAIN"},
                                               {4, "NOTIMP"},   {5, "REFUSED"}, {9, "NOTAUTH"},  {10, "NOTZONE"},
                                               {12, "RCODE12"}, {15, "RCODE15"}};
  for (auto [code, text] : cases) EXPECT_EQ(RcodeToString(code), text);
  Answer a;
  std::string error;
  // A bare header with all counts zero is a complete message, and the low four bits of 0x8183 give
  // the code 3.
  ASSERT_TRUE(ParseAnswer(Header(7, 0x8183, 0, 0), &a, &error));
  EXPECT_EQ(a.rcode, 3);
}

}  // namespace
}  // namespace tarv::util::network::dns
