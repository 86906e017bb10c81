/*
 * Checks ParseProperties, which turns properties text into a map with lower-cased keys and
 * replaces ${name} references. A name is looked up among the keys of the text first and then
 * through the function passed in; here that is FakeEnv, so the results do not depend on the
 * machine's environment. The tests run tables of cases and compare the whole resulting map, which
 * makes a surplus key fail as well. Broken text must give an error and no map.
 */
#include "util/config/properties.h"

#include <gtest/gtest.h>

namespace tarv::config {
namespace {

using Map = std::map<std::string, std::string>;

// HOME and home differ in value to show that environment names are matched exactly. CHAIN and LOOP
// hold references themselves, for nested and endless expansion.
std::optional<std::string> FakeEnv(const std::string& name) {
  static const Map env = {{"HOME", "/root"}, {"home", "lower"}, {"CHAIN", "${HOME}/x"}, {"LOOP", "${LOOP}"}};
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

struct Case {
  const char* name;
  std::string text;
  Map want;
};

TEST(Properties, Syntax) {
  // A backslash at the line end joins the next line without its leading blanks, while blanks
  // before the backslash stay: "one \" and "    two" give "one two". Two backslashes are one
  // escaped backslash, so the line ends there. D83D with DE00 forms one character of four UTF-8
  // bytes; D83D alone becomes U+FFFD, the bytes EF BF BD. The byte-order mark is a literal of its
  // own because "\xBFa" would be read as one longer hex escape.
  const Case cases[] = {
      {"equals", "a=1", {{"a", "1"}}},
      {"colon", "a:1", {{"a", "1"}}},
      {"blank separator", "a 1", {{"a", "1"}}},
      {"tab separator", "a\t1", {{"a", "1"}}},
      {"blanks around key and separator", "  a  =  1", {{"a", "1"}}},
      {"blanks then colon", "a \t: 1", {{"a", "1"}}},
      {"value keeps inner and trailing blanks", "a = x y  ", {{"a", "x y  "}}},
      {"second separator is part of the value", "a = = b", {{"a", "= b"}}},
      {"key only", "a", {{"a", ""}}},
      {"key and separator only", "a=", {{"a", ""}}},
      {"comments and blank lines", "# c\n  ! c2\n\n   \na=1\n", {{"a", "1"}}},
      {"hash inside a value is kept", "node_id = 12 # node in HK", {{"node_id", "12 # node in HK"}}},
      {"keys are lower-cased", "Node_ID=3", {{"node_id", "3"}}},
      {"later line wins, any case", "a=1\nA=2", {{"a", "2"}}},
      {"CRLF and CR line ends", "a=1\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"continuation", "a = one \\\n    two\nb=3", {{"a", "one two"}, {"b", "3"}}},
      {"continuation over several lines", "a=x\\\n y\\\n\tz", {{"a", "xyz"}}},
      {"continuation line that looks like a comment", "a=x\\\n  # y", {{"a", "x# y"}}},
      {"continuation at end of file", "a=x\\", {{"a", "x"}}},
      {"escaped backslash is no continuation", "a=x\\\\\nb=y", {{"a", "x\\"}, {"b", "y"}}},
      {"comment lines do not continue", "# c \\\na=1", {{"a", "1"}}},
      {"control escapes", "a=\\t\\n\\r\\f", {{"a", "\t\n\r\f"}}},
      {"other escapes stand for the character", "a=\\q\\=\\:\\#\\\\", {{"a", "q=:#\\"}}},
      {"escaped separators in a key", "a\\=b\\:c\\ d=1", {{"a=b:c d", "1"}}},
      {"unicode escape", "a=\\u00e9\\u4e2D", {{"a", "\xC3\xA9\xE4\xB8\xAD"}}},
      {"surrogate pair", "a=\\uD83D\\uDE00", {{"a", "\xF0\x9F\x98\x80"}}},
      {"lone surrogate", "a=\\uD83Dx", {{"a", "\xEF\xBF\xBDx"}}},
      {"UTF-8 passes through", "name=caf\xC3\xA9", {{"name", "caf\xC3\xA9"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a=1",
       {{"a", "1"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseProperties(c.text, FakeEnv);
    // The assertion must come first, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Properties, Expansion) {
  // References see the finished set of keys, so a key may be defined further down, and of two
  // definitions the last counts. The file is searched without regard to case: with "home=f",
  // ${HOME} gives "f" and not "/root". The escape in "\${b}" is gone before expansion, so the
  // reference is still replaced.
  const Case cases[] = {
      {"file key", "host=h\nurl=${host}:80", {{"host", "h"}, {"url", "h:80"}}},
      {"key defined later", "url=${host}\nhost=h", {{"host", "h"}, {"url", "h"}}},
      {"later definition wins", "url=${host}\nhost=a\nhost=b", {{"host", "b"}, {"url", "b"}}},
      {"reference is case-insensitive in the file", "Host=h\nurl=${HOST}", {{"host", "h"}, {"url", "h"}}},
      {"environment when the file has none", "a=${HOME}", {{"a", "/root"}}},
      {"environment names are exact", "a=${home}", {{"a", "lower"}}},
      {"file wins over environment", "home=f\na=${HOME}", {{"a", "f"}, {"home", "f"}}},
      {"unset variable is empty", "a=[${NOPE}]", {{"a", "[]"}}},
      {"recursive", "a=${b}\nb=${c}!\nc=x", {{"a", "x!"}, {"b", "x!"}, {"c", "x"}}},
      {"environment values expand too", "a=${CHAIN}", {{"a", "/root/x"}}},
      {"several references", "a=${b}${b}-${c}\nb=1\nc=2", {{"a", "11-2"}, {"b", "1"}, {"c", "2"}}},
      {"lone dollar and brace", "a=$x}{", {{"a", "$x}{"}}},
      {"escaped reference still expands", "b=1\na=\\${b}", {{"a", "1"}, {"b", "1"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseProperties(c.text, FakeEnv);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

std::string Chain(int keys) {
  // k0=${k1}, k1=${k2}, ... and the last key holds "end".
  std::string text;
  // Chain(3) gives k0=${k1}, k1=${k2} and k2=end, so the number of keys includes the one that
  // holds the text.
  for (int i = 0; i + 1 < keys; ++i) text += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";
  return text + "k" + std::to_string(keys - 1) + "=end\n";
}

TEST(Properties, ErrorsFailTheWholeText) {
  // One bad value fails everything, even if other keys such as ok=1 are fine. A cycle is found
  // also when expansion starts outside it, as with x, which leads into a, b, c and back to a. A
  // unicode escape needs four hex digits, and its error names the line, counted from 1.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"self reference", "a=${a}", "circular reference"},
      {"two-key cycle", "ok=1\na=${b}\nb=${a}", "circular reference"},
      {"cycle reached through a clean key", "x=${a}\na=${b}\nb=${c}\nc=${a}", "circular reference"},
      {"cycle through the environment", "a=${LOOP}", "circular reference"},
      {"no closing brace", "a=${b", "malformed expression"},
      {"no closing brace after a good one", "b=1\na=${b}${b", "malformed expression"},
      {"malformed value referenced", "a=${b}\nb=${", "malformed expression"},
      {"chain of 65 keys", Chain(65), "expansion too deep"},
      {"bad unicode escape", "a=1\nb=\\u12g4", "invalid unicode escape in line 2"},
      {"short unicode escape", "b=\\u12", "invalid unicode escape in line 1"},
  };
  for (const auto& c : cases) {
    auto got = ParseProperties(c.text, FakeEnv);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST(Properties, DepthLimitIsSixtyFourKeys) {
  // The keys run from k0 to k63. Expanding k0 passes through all 64, which is the deepest chain
  // accepted.
  auto ok = ParseProperties(Chain(64), FakeEnv);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->at("k0"), "end");
  // Entered one key further up, the same chain is one level too deep.
  auto deep = ParseProperties("z=${k0}\n" + Chain(64), FakeEnv);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "expansion too deep");
}

}  // namespace
}  // namespace tarv::config
