#include "util/json/excerpt.h"

#include <gtest/gtest.h>

namespace tarv::util::json {
namespace {

TEST(SafeExcerpt, MasksEveryTextButKeysAndKeepsTheShape) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"id":1,"passwd":"p1","u":10})", R"({"id":1,"passwd":"***","u":10})"},
      {R"({ "key" : "v" , "list":["a","b"]})", R"({ "key" : "***" , "list":["***","***"]})"},
      {R"({"esc":"a\"b:c","n":2})", R"({"esc":"***","n":2})"},            // an escaped quote stays inside
      {R"({"cut":"abcdef)", R"({"cut":"***")"},                           // unterminated text
      {R"({"a-very-long-key-name-of-more-than-32":1})", R"({"***":1})"},  // a long key is masked too
      {"<h1>Bad Gateway</h1>", "<h1>Bad Gateway</h1>"},
      {"token=0a1b2c3d4e5f60718293 id=1234567890123456789", "token=*** id=1234567890123456789"},
      {std::string("a\0b\x01\xff", 5), "a.b.."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeExcerpt(c.in), c.want) << c.in;
}

TEST(SafeExcerpt, StaysShort) {
  const std::string body = R"({"data":[)" + std::string(5000, '1') + "]}";
  const std::string got = SafeExcerpt(body, 40);
  EXPECT_LE(got.size(), 40u + 3u);
  EXPECT_TRUE(got.ends_with("...")) << got;
  EXPECT_EQ(SafeExcerpt("short", 40), "short");
}

}  // namespace
}  // namespace tarv::util::json
