/*
 * Checks how the text of a detection rule becomes a matcher and which hosts that matcher accepts.
 * Rule() fills in a rule and calls InitDetect, which chooses the matcher by prefix or, for bare
 * text, by the active panel and IsConfig; Test then puts a host to it. The geosite tests first
 * write a protobuf file and name it in TARV_GEOSITE_PATH, because the list is read while the rule
 * is built. Panel flags are global, so the fixture resets them around each test. Several tests
 * capture stderr to prove that a fault is logged once and not on every lookup.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "geosite.pb.h"
#include "panel/paneldata/paneldata.h"
#include "rules/detector.h"
#include "util/config/config.h"

namespace tarv::rules {
namespace {

namespace fs = std::filesystem;

DetectRule Rule(const std::string& text, bool isConfig = false) {
  DetectRule r;
  r.Rule = text;
  r.IsConfig = isConfig;
  // Must come last, because the matcher is chosen from the text and the flag set above and is not
  // chosen again later.
  r.InitDetect();
  return r;
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

class DetectRuleTest : public ::testing::Test {
 protected:
  void SetUp() override { config::ResetForTest(); }
  void TearDown() override { config::ResetForTest(); }
};

// "domain:" accepts the name itself or anything that ends in a dot plus the name, so
// "badexample.com" fails although it ends in the same letters. An empty rule matches nothing, not
// even an empty host, whereas "keyword:" with nothing after it matches every host.
TEST_F(DetectRuleTest, PrefixedRules) {
  struct Case {
    std::string rule;
    std::string host;
    bool match;
  };
  const Case cases[] = {
      {"domain:example.com", "example.com", true},
      {"domain:example.com", "a.example.com", true},
      {"domain:example.com", "badexample.com", false},
      {"domain:example.com", "example.com.cn", false},
      {"domain:example.com", "Example.com", false},   // byte-wise, no case folding
      {"domain:example.com", "example.com.", false},  // a trailing dot is not removed
      {"full:example.com", "example.com", true},
      {"full:example.com", "a.example.com", false},
      {"full:example.com", "example.co", false},
      {"keyword:torrent", "tracker.torrent.example", true},
      {"keyword:torrent", "tracker.example", false},
      {"keyword:", "anything", true},  // an empty text is in every host
      {"regexp:(^|\\.)ads\\.", "ads.example.com", true},
      {"regexp:(^|\\.)ads\\.", "a.ads.example.com", true},
      {"regexp:(^|\\.)ads\\.", "uploads.example.com", false},
      {"regexp:", "anything", true},
      {"full:", "", true},  // a prefix with nothing after it still counts
      {"full:", "a", false},
      {"Full:example.com", "Full:example.com", true},  // prefixes are case-sensitive: a bare substring here
      {"", "", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rule(c.rule).Test(c.host), c.match) << c.rule << " on " << c.host;
  }
}

// Text without a prefix is a regular expression for two of the panels and a plain substring for
// the others. An entry from the configuration is a substring even on a panel that otherwise uses
// expressions. Both kinds search anywhere in the host, which is why "a.c" finds "xa.cx" either
// way.
TEST_F(DetectRuleTest, BarePatternDependsOnPanelAndSource) {
  struct Case {
    const char* panel;
    bool* flag;
    bool isConfig;
    bool regex;  // "a.c" matches "abc" only as a regular expression
  };
  const Case cases[] = {
      {"sspanel", &config::IsSSPanel, false, true},
      {"vnetpanel", &config::IsVNetPanel, false, true},
      {"v2board", &config::IsV2board, false, false},
      {"proxypanel", &config::IsProxyPanel, false, false},
      {"sspanel block list", &config::IsSSPanel, true, false},
  };
  for (const auto& c : cases) {
    // Clears the flag of the previous case; otherwise two panels would be active at once.
    config::ResetForTest();
    *c.flag = true;
    EXPECT_TRUE(Rule("shop", c.isConfig).Test("a.shop.example")) << c.panel;
    EXPECT_EQ(Rule("a.c", c.isConfig).Test("abc"), c.regex) << c.panel;
    EXPECT_TRUE(Rule("a.c", c.isConfig).Test("xa.cx")) << c.panel;
  }
}

// The capture starts after the rule is built and still sees the message, so the expression is
// compiled on the first Test. The failure is remembered, and later calls return false without
// compiling again.
TEST_F(DetectRuleTest, InvalidRegexLogsOnceAndNeverMatches) {
  DetectRule bad = Rule("regexp:(");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(bad.Test("("));
  EXPECT_FALSE(bad.Test("anything"));
  DetectRule copy = bad;  // copies share the detector, so they do not compile again either
  EXPECT_FALSE(copy.Test("x"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "regex ( compile error: missing ): ("), 1u) << log;
}

// Eight threads use the same two rules, so the first compilation is contested. Each of the 1600
// calls on the good rule must hit, the bad rule must add nothing, and its error must be logged
// once.
TEST_F(DetectRuleTest, RegexCompiledOnceUnderConcurrentFirstUse) {
  DetectRule good = Rule("regexp:^x+y$");
  DetectRule bad = Rule("regexp:[z");
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        hits += good.Test("xxxy");
        hits += bad.Test("[z");
      }
    });
  }
  // All threads must end before the log is read and before the rules they hold by reference go out
  // of scope.
  for (auto& t : threads) t.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hits.load(), 8 * 200);
  EXPECT_EQ(Count(log, "compile error"), 1u) << log;
}

// The first pattern nests three repeats and would stand for 100 * 100 * 100 = 1,000,000 letters.
// The hosts of 5000 letters would keep a backtracking engine busy practically for ever. Only the
// first pattern may log an error, which proves that the others did compile.
TEST_F(DetectRuleTest, HostileRegexesFailOrRunLinear) {
  ::testing::internal::CaptureStderr();
  // Too large for the compiler's memory budget: fails to compile, never matches.
  EXPECT_FALSE(Rule("regexp:((a{100}){100}){100}").Test(std::string(1000, 'a')));
  // Exponential for a backtracking engine; RE2 answers in linear time.
  EXPECT_FALSE(Rule("regexp:^(a+)+$").Test(std::string(5000, 'a') + "!"));
  EXPECT_FALSE(Rule("regexp:(a|aa)*b").Test(std::string(5000, 'a')));
  // Bytes that are not UTF-8 in the host.
  EXPECT_TRUE(Rule("regexp:x").Test(std::string("\xff\xfex", 3)));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "compile error"), 1u) << log;
}

// Once a rule has a detector, a further InitDetect leaves it in place, so changing the text
// afterwards has no effect. A different pattern needs a new DetectRule.
TEST_F(DetectRuleTest, InitDetectTwiceKeepsTheFirstMatcher) {
  DetectRule r = Rule("full:a");
  auto first = r.detector;
  r.Rule = "full:b";
  r.InitDetect();
  EXPECT_EQ(r.detector, first);
  EXPECT_TRUE(r.Test("a"));
}

// "keyword:" would match every host once initialised, so the false result can only come from the
// missing InitDetect.
TEST_F(DetectRuleTest, UninitialisedRuleNeverMatches) {
  DetectRule r;
  r.Rule = "keyword:";
  EXPECT_FALSE(r.Test("anything"));
}

// ---- geosite ------------------------------------------------------------------------------------

class GeoSiteTest : public DetectRuleTest {
 protected:
  void SetUp() override {
    DetectRuleTest::SetUp();
    // The process id keeps test processes that run at the same time apart. Only the directory is
    // created here; the test for a missing file relies on there being no file yet.
    dir_ = fs::temp_directory_path() / ("tarv_geosite_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "geosite.dat").string();
    ::setenv("TARV_GEOSITE_PATH", path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARV_GEOSITE_PATH");
    fs::remove_all(dir_);
    DetectRuleTest::TearDown();
  }

  // The type is a plain int so that a number outside the enum, such as 7, can be written into the
  // file.
  static void AddDomain(protos::GeoSite* site, int type, const std::string& value) {
    auto* d = site->add_domain();
    d->set_type(static_cast<protos::Domain::Type>(type));
    d->set_value(value);
  }

  void WriteFixture() {
    protos::GeoSiteList list;
    auto* other = list.add_entry();
    other->set_country_code("US");
    AddDomain(other, protos::Domain::Full, "cn-only.example");
    auto* cn = list.add_entry();
    cn->set_country_code("CN");
    AddDomain(cn, protos::Domain::Plain, "video");
    AddDomain(cn, protos::Domain::RootDomain, "example.cn");
    AddDomain(cn, protos::Domain::Full, "exact.example");
    AddDomain(cn, protos::Domain::Regex, "^img[0-9]+\\.");
    AddDomain(cn, protos::Domain::Regex, "z*");  // its leftmost match is empty: matches nothing
    AddDomain(cn, protos::Domain::Regex, "(");   // does not compile: logged and skipped
    AddDomain(cn, 7, "seven.example");           // unknown type: logged and skipped
    AddDomain(cn, protos::Domain::RootDomain, "second.example");
    // An attribute on the "video" entry must not keep it from matching; the table expects
    // "a.video.example" to match.
    auto* attr = cn->mutable_domain(0)->add_attribute();
    attr->set_key("ads");
    attr->set_bool_value(true);
    auto* dup = list.add_entry();  // only the first list of a name is read
    dup->set_country_code("CN");
    AddDomain(dup, protos::Domain::Full, "shadowed.example");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a rule reads it.
    std::ofstream(path_, std::ios::binary) << list.SerializeAsString();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(GeoSiteTest, MatchesEveryDomainTypeOfTheNamedList) {
  WriteFixture();
  ::testing::internal::CaptureStderr();
  DetectRule rule = Rule("geosite:cn");  // the name is upper-cased
  // The capture covers only the building of the rule, so both faults are reported while the list
  // is loaded and not during lookups.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "Unknown domain type: 7"), 1u) << log;
  EXPECT_EQ(Count(log, "regex error: ("), 1u) << log;

  struct Case {
    const char* host;
    bool match;
  };
  // "second.example" stands after the two unusable entries in the list, so its match shows that
  // they are skipped and do not end the loading.
  const Case cases[] = {
      {"a.video.example", true},
      {"example.cn", true},
      {"www.example.cn", true},
      {"badexample.cn", false},
      {"exact.example", true},
      {"a.exact.example", false},
      {"img12.example", true},
      {"img.example", false},
      {"zzz", true},  // "z*" finds "zzz" at 0
      {"abc", false},
      {"seven.example", false},
      {"b.second.example", true},
      {"cn-only.example", false},
      {"shadowed.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rule.Test(c.host), c.match) << c.host;
}

TEST_F(GeoSiteTest, UnknownListMatchesNothing) {
  WriteFixture();
  GeoSiteMatcher m = CreateGeoSiteMatcher("jp");
  EXPECT_EQ(m.MatcherCount(), 0u);
  EXPECT_FALSE(m.Match("a.video.example"));
}

// Whether the file is absent or unreadable, the rule is still built and answers false. Two lookups
// follow the missing file but one line is logged, so it is not opened again. In the first corrupt
// text the length says 255 bytes while a single byte follows.
TEST_F(GeoSiteTest, MissingOrCorruptFileLogsOncePerRuleAndMatchesNothing) {
  ::testing::internal::CaptureStderr();
  DetectRule missing = Rule("geosite:cn");
  EXPECT_FALSE(missing.Test("a.video.example"));
  EXPECT_FALSE(missing.Test("example.cn"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "read geosite.dat failed: open " + path_ + ": No such file or directory"), 1u) << log;

  // A length prefix that runs past the end of the file, then plain garbage.
  for (std::string bytes : {std::string("\x0a\xff\x01\x0a", 4), std::string(1000, '\xff')}) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    ::testing::internal::CaptureStderr();
    DetectRule corrupt = Rule("geosite:cn");
    EXPECT_FALSE(corrupt.Test("a.video.example"));
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "decode geosite.dat failed:"), 1u) << log;
  }
}

TEST_F(GeoSiteTest, DefaultPathIsFixed) {
  ::unsetenv("TARV_GEOSITE_PATH");
  // Compares the path only; no file has to exist there.
  EXPECT_EQ(GeoSitePath(), "/usr/local/tarv/bin/geosite.dat");
}

}  // namespace
}  // namespace tarv::rules
