#include "util/config/side_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/config/config.h"

namespace tarv::config {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class SideFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // This is an array and not a pointer to the literal, as mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/tarv-side-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ResetSideFilesForTest();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ResetSideFilesForTest();
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a loader opens the file. Binary mode keeps CR LF exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  template <typename F>
  static std::string CaptureStderr(F&& f) {
    // GoogleTest allows one stderr capture at a time, so f must not start another.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }

  std::string LoadBlockListFrom(const std::string& content) {
    BlockListPath = Write("blockList", content);
    return CaptureStderr(LoadBlockList);
  }
  std::string LoadDnsConfigFrom(const std::string& content) {
    DnsConfigPath = Write("dns.yml", content);
    return CaptureStderr(LoadDnsConfig);
  }

  std::string dir_;
};

TEST_F(SideFilesTest, MissingBlockListLogsTheSystemErrorAndLeavesNoRules) {
  BlockListPath = dir_ + "/blockList";
  const std::string log = CaptureStderr(LoadBlockList);
  EXPECT_THAT(log, HasSubstr("Load block list file failed: open " + BlockListPath + ": No such file or directory"));
  EXPECT_THAT(BlockListRules(), IsEmpty());
}

TEST_F(SideFilesTest, BlockListLinesCommentsAndLineEnds) {
  // A line is cut at "#" and then trimmed, and what is left empty is no rule: " a#b" gives "a",
  // and "   #x" gives nothing.
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> rules;
  } cases[] = {
      {"LF",
       "keyword:bittorrent\n\n# comment\ndomain:example.com # ads\n",
       {"keyword:bittorrent", "domain:example.com"}},
      {"CR LF",
       "keyword:bittorrent\r\n\r\n# comment\r\ndomain:example.com # ads\r\n",
       {"keyword:bittorrent", "domain:example.com"}},
      {"no end on the last line, blanks around",
       "  full:a.com\t\n\t  # indented comment\n   regexp:^b  ",
       {"full:a.com", "regexp:^b"}},
      {"only a comment after blanks, and an empty rule before #", "   #x\n#\n a#b\n", {"a"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = LoadBlockListFrom(c.content);
    EXPECT_EQ(BlockListRules(), c.rules);
    // The number logged counts the rules kept, not the lines: the four lines of the LF case give
    // 2.
    EXPECT_THAT(log, HasSubstr("Load blockList success, rule num: " + std::to_string(c.rules.size()) + "\n"));
  }
}

// A reload replaces the rules with a file it could read, and keeps them when it could not.
TEST_F(SideFilesTest, LoadingAgainReplacesTheRulesOnlyWithAReadableFile) {
  LoadBlockListFrom("a\nb\n");
  LoadBlockListFrom("c\n");
  EXPECT_THAT(BlockListRules(), ElementsAre("c"));
  std::filesystem::create_directory(dir_ + "/a-directory");
  for (const std::string name : {"gone", "a-directory"}) {
    SCOPED_TRACE(name);
    BlockListPath = dir_ + "/" + name;
    const std::string log = CaptureStderr(LoadBlockList);
    EXPECT_THAT(log, HasSubstr("Load block list file failed: "));
    EXPECT_THAT(log, HasSubstr("; the 1 rules in force are kept\n"));
    EXPECT_THAT(BlockListRules(), ElementsAre("c"));
  }
  LoadBlockListFrom("");
  EXPECT_THAT(BlockListRules(), IsEmpty());
}

TEST_F(SideFilesTest, OverlongLinesAreCutIntoPieces) {
  // The string a is exactly as long as the largest piece, so whatever follows it in the same line
  // starts a new piece.
  const std::string a(4096, 'a');
  const std::string b(100, 'b');
  // 4096 + 100 bytes: two rules. A piece that ends up blank after the cut is no rule.
  LoadBlockListFrom(a + b + "\nkeyword:x\n" + std::string(4096, 'c') + "   \n");
  EXPECT_THAT(BlockListRules(), ElementsAre(a, b, "keyword:x", std::string(4096, 'c')));
  // A "#" in the second piece only cuts that piece.
  EXPECT_THAT(ParseBlockList(a + "# tail\n"), ElementsAre(a));
  // Here the first piece ends right after the "x", so "# y" forms a second piece that is empty
  // once cut.
  EXPECT_THAT(ParseBlockList(std::string(4095, 'a') + "x# y"), ElementsAre(std::string(4095, 'a') + "x"));
}

TEST_F(SideFilesTest, DnsRuleFileKeysAndValues) {
  // A key that is no IP address is logged and skipped while the other servers still load, hence 2
  // of 3. The IPv6 address is quoted for YAML because of its colons.
  const std::string log = LoadDnsConfigFrom(
      "8.8.8.8:\n  - domain:example.org\n  - geosite:cn\n"
      "dns.example.org:\n  - full:a.com\n"
      "\"2001:4860:4860::8888\": [keyword:x]\n");
  EXPECT_THAT(log, HasSubstr("dns ip dns.example.org is invalid\n"));
  EXPECT_THAT(log, HasSubstr("Load dns config file success: 2\n"));
  const auto rules = DnsRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_THAT(*rules.at("8.8.8.8"), ElementsAre("domain:example.org", "geosite:cn"));
  EXPECT_THAT(*rules.at("2001:4860:4860::8888"), ElementsAre("keyword:x"));
}

TEST_F(SideFilesTest, DnsRuleFileFailuresTakeNothing) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"a single string instead of a sequence", "8.8.8.8:\n  - domain:a.org\n9.9.9.9: domain:example.org\n"},
      {"a mapping inside the sequence", "8.8.8.8:\n  - {a: b}\n"},
      {"top level is a sequence", "- 8.8.8.8\n"},
      {"not YAML", "8.8.8.8: [a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets per test, not per case, so this makes sure that the empty result belongs
    // to the present case.
    ResetSideFilesForTest();
    const std::string log = LoadDnsConfigFrom(c.content);
    EXPECT_THAT(log, HasSubstr("Load dns config failed:"));
    EXPECT_THAT(log, Not(HasSubstr("success")));
    EXPECT_THAT(DnsRules(), IsEmpty());
  }
}

TEST_F(SideFilesTest, EmptyOrMissingDnsRuleFile) {
  // An empty file is a valid file with no servers and logs success; a missing one, at the end of
  // this test, is a failure.
  EXPECT_THAT(LoadDnsConfigFrom(""), HasSubstr("Load dns config file success: 0\n"));
  EXPECT_THAT(DnsRules(), IsEmpty());
  // A server with no rules listed is kept, with none.
  EXPECT_THAT(LoadDnsConfigFrom("1.1.1.1:\n"), HasSubstr("Load dns config file success: 1\n"));
  EXPECT_THAT(*DnsRules().at("1.1.1.1"), IsEmpty());

  DnsConfigPath = dir_ + "/missing.yml";
  EXPECT_THAT(CaptureStderr(LoadDnsConfig),
              HasSubstr("Load dns config failed: open " + DnsConfigPath + ": No such file or directory"));
}

TEST_F(SideFilesTest, LaterDuplicateKeyWins) {
  // The second list replaces the first instead of being joined to it, and the server counts once.
  EXPECT_THAT(LoadDnsConfigFrom("8.8.8.8: [a]\n8.8.8.8: [b]\n"), HasSubstr("Load dns config file success: 1\n"));
  EXPECT_THAT(*DnsRules().at("8.8.8.8"), ElementsAre("b"));
}

}  // namespace
}  // namespace tarv::config
