// The real binary's start-up: command line, version, configuration sources, start-up log lines, exit statuses.
#include <sys/stat.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace tarv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs tarv with a predictable environment: none of the variables these tests set are inherited. A VMess node
// with force_close_ssl needs no certificate, which keeps certificate issuance out of these start-ups.
test::RunResult RunTarv(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  // emplace leaves an existing entry alone, so a caller that passes its own force_close_ssl keeps
  // it.
  env.emplace("force_close_ssl", "true");
  test::ProcessOptions options{.path = TARV_BINARY, .args = std::move(args), .env = std::move(env)};
  // Variable names are case-sensitive, hence both spellings of type. A test can still set these
  // through env, as TypePrecedence does with type and IsDockerFollowsTheEnvironment with
  // IS_DOCKER.
  options.unsetEnv = {"type", "TYPE", "IS_DOCKER", "node_id"};
  auto r = test::Run(options, std::chrono::seconds(20));
  // Does not stop at a time-out, so the caller still gets the result and its own checks add
  // detail.
  EXPECT_FALSE(r.timedOut) << r.err;
  return r;
}

// The messages of the standard logger's lines; fails the test for a line without the level and date prefix
// (standard error is a pipe here, not a terminal: each line begins with its syslog level).
std::vector<std::string> Messages(const std::string& err) {
  static const std::regex line(R"(^<[2-7]>(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$)");
  std::vector<std::string> out;
  for (const auto& l : test::Lines(err)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, line)) << "not a log line: " << l;
    if (m.empty()) continue;
    EXPECT_LE(std::stoi(m[2]), 12) << l;
    EXPECT_LE(std::stoi(m[4]), 23) << l;
    out.push_back(m[7]);
  }
  return out;
}

// True when `want` appear in `messages` in this order (other lines may stand between them).
bool InOrder(const std::vector<std::string>& messages, const std::vector<std::string>& want) {
  // Each search starts just after the last match. With messages a, x, b, wanting a, b succeeds,
  // while b, a fails because nothing follows b. A line wanted twice must appear twice, and an
  // empty list is found in anything.
  auto it = messages.begin();
  for (const auto& w : want) {
    it = std::find(it, messages.end(), w);
    if (it == messages.end()) return false;
    ++it;
  }
  return true;
}

// Any failure of stat counts as absent, not only a missing file.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(Startup, VersionPrintsOnlyTheVersion) {
  test::TempDir dir;
  for (const char* option : {"-version", "-v", "--version", "-v=true"}) {
    // Other start-ups create a missing configuration file along with its parents, so if "missing"
    // is still absent afterwards, the program ended before it got to the configuration.
    auto r = RunTarv({option, "-c", dir / "missing/tarv.conf"});
    EXPECT_EQ(r.status.code, 0) << option;
    EXPECT_EQ(r.out, "2.0.6\n") << option;
    EXPECT_EQ(r.err, "") << option;
    EXPECT_FALSE(Exists(dir / "missing")) << option;  // the configuration is never touched
  }
}

TEST(Startup, HelpPrintsUsageAndExitsZero) {
  for (const char* option : {"-h", "-help", "--help"}) {
    auto r = RunTarv({option});
    EXPECT_EQ(r.status.code, 0) << option;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Usage of "));
    for (const char* entry :
         {"\n  -node_id string\n    \tThis node's id in the panel. (default \"0\")\n",
          "\n  -check_interval string\n    \tSeconds between two synchronisations",
          "\n  -DNS_<name> string\n    \tA DNS-provider variable passed to acme.sh",
          "\n  -test\n    \tCheck the configuration", "Set config file (default \"/etc/tarv/tarv.conf\")",
          "\n  -v\tShow version\n", "Set blockList file (default \"/etc/tarv/blockList\")",
          "Set dns config file (default \"/etc/tarv/dns.yml\")"})
      EXPECT_THAT(r.err, HasSubstr(entry)) << option;
    EXPECT_THAT(r.err, Not(HasSubstr("-listen")));             // listen has no default, so no option
    EXPECT_THAT(r.err, Not(HasSubstr("-DNS_CF_Key string")));  // told once, by the -DNS_<name> line
    EXPECT_LT(test::Lines(r.err).size(), 130u);                // the DNS-provider names stay out of it
  }
}

TEST(Startup, BadCommandLineExitsTwo) {
  // Each row gives the arguments and the first line expected on standard error. Option names are
  // case-sensitive, so -dns_cf_key is unknown, and a valid option ahead of a faulty one does not
  // save the command line.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-listen", "127.0.0.1"}, "flag provided but not defined: -listen"},
      {{"-dns_cf_key", "x"}, "flag provided but not defined: -dns_cf_key"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-type=foo", "-node_id"}, "flag needs an argument: -node_id"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
  };
  for (const auto& c : cases) {
    auto r = RunTarv(c.args);
    EXPECT_EQ(r.status.code, 2) << c.args[0];
    // The error must be the very first output, with no log line before it, and the usage text must
    // follow directly.
    EXPECT_THAT(r.err, StartsWith(c.error + "\nUsage of ")) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
}

// A refused configuration exits 78: a service manager must not restart it as it is.
TEST(Startup, UnknownTypeIsLoggedAndRefused) {
  test::TempDir dir;
  const std::string conf = dir.Write("x.conf", "");
  auto r = RunTarv({"-c", conf, "-type", "foo"});
  EXPECT_EQ(r.status.code, 78);
  EXPECT_EQ(r.out, "");
  auto messages = Messages(r.err);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "tarv v2.0.6");
  EXPECT_EQ(messages.back(), "Unknown type: foo");
  EXPECT_TRUE(InOrder(messages, {"tarv v2.0.6", "Read config file: " + conf, "Is Docker: false", "Unknown type: foo"}))
      << r.err;
}

// A -c naming a file that is not there is refused as it is, and nothing is created in its place.
TEST(Startup, MissingFileIsRefusedAndNotCreated) {
  test::TempDir dir;
  const std::string conf = dir / "a/b/tarv.conf";
  auto r = RunTarv({"-c", conf, "-b", dir / "blockList", "-d", dir / "dns.yml"});
  EXPECT_EQ(r.status.code, 78);
  EXPECT_EQ(Messages(r.err).back(), "Load config file " + conf + " failed: open " + conf + ": No such file or directory");
  EXPECT_FALSE(Exists(dir / "a"));
}

// default < file < environment < option, seen through `type`, the key start-up itself reports.
TEST(Startup, TypePrecedence) {
  const struct {
    const char* name;
    const char* file;  // nullptr: no line in the file
    std::map<std::string, std::string> env;
    std::vector<std::string> options;
    std::string want;  // the unknown type reported; empty: the default (sspanel-uim)
  } cases[] = {
      {"default", nullptr, {}, {}, ""},
      {"file", "type = fromfile # comment", {}, {}, "fromfile"},
      {"environment over file", "type=fromfile", {{"type", "fromenv"}}, {}, "fromenv"},
      {"environment without file line", nullptr, {{"type", "fromenv"}}, {}, "fromenv"},
      {"upper-case variable ignored", "type=fromfile", {{"TYPE", "fromenv"}}, {}, "fromfile"},
      {"option over environment and file", "type=fromfile", {{"type", "fromenv"}}, {"-type", "fromopt"}, "fromopt"},
      {"option forms", nullptr, {}, {"--type=fromopt"}, "fromopt"},
      {"last option wins", nullptr, {}, {"-type", "a", "-type=b"}, "b"},
      {"parsing stops at a non-option", nullptr, {}, {"-type", "a", "extra", "-type", "b"}, "a"},
      {"case matters", "type=SSPanel-UIM", {}, {}, "SSPanel-UIM"},
      {"expansion from the environment", "type=${PANEL_KIND}-x", {{"PANEL_KIND", "kind"}}, {}, "kind-x"},
      {"option cleaned too", nullptr, {}, {"-type", " spaced # note"}, "spaced"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string conf = dir.Write("tarv.conf", c.file ? std::string(c.file) + "\n" : "");
    std::vector<std::string> args = {"-c", conf};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = RunTarv(args, c.env);
    // The default kind is refused for its empty webapi_url; the others are unknown.
    EXPECT_EQ(r.status.code, 78) << c.name;
    auto messages = Messages(r.err);
    if (c.want.empty()) {
      EXPECT_THAT(messages, Not(::testing::Contains(StartsWith("Unknown type:")))) << c.name;
      EXPECT_THAT(messages, ::testing::Contains("webapi_url is empty: the panel cannot be reached")) << c.name;
    } else {
      EXPECT_THAT(messages, ::testing::Contains("Unknown type: " + c.want)) << c.name << "\n" << r.err;
    }
  }
}

TEST(Startup, LoadFailureIsOneLineAndRefused) {
  test::TempDir dir;
  const std::string plain = dir.Write("plain", "x");
  const struct {
    const char* name;
    std::string conf;
    std::string error;
  } cases[] = {
      {"malformed expression", dir.Write("m.conf", "a=${b\n"), "malformed expression"},
      {"circular reference", dir.Write("c.conf", "a=${b}\nb=${a}\n"), "circular reference"},
      {"a directory", dir.path(), "read " + dir.path() + ": Is a directory"},
      {"under a file", plain + "/x.conf", "open " + plain + "/x.conf: Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = RunTarv({"-c", c.conf, "-type", "foo"});
    EXPECT_EQ(r.status.code, 78) << c.name;
    auto messages = Messages(r.err);
    ASSERT_FALSE(messages.empty()) << c.name;
    EXPECT_EQ(messages.front(), "tarv v2.0.6");
    EXPECT_EQ(messages.back(), "Load config file " + c.conf + " failed: " + c.error) << c.name;
    EXPECT_THAT(messages, Not(::testing::Contains(StartsWith("Read config file:")))) << c.name;
    EXPECT_THAT(messages, Not(::testing::Contains(StartsWith("Unknown type:")))) << c.name;
  }
}

TEST(Startup, IsDockerFollowsTheEnvironment) {
  test::TempDir dir;
  // The unknown type ends the run soon after the Docker line is logged, with no panel needed.
  const std::string conf = dir.Write("tarv.conf", "type=none\n");
  // Only the exact lower-case word true counts; another spelling or an empty value gives false.
  const struct {
    const char* value;
    const char* want;
  } cases[] = {{"true", "Is Docker: true"}, {"True", "Is Docker: false"}, {"", "Is Docker: false"}};
  for (const auto& c : cases) {
    auto r = RunTarv({"-c", conf}, {{"IS_DOCKER", c.value}});
    EXPECT_THAT(Messages(r.err), ::testing::Contains(c.want)) << c.value;
  }
}

TEST(Startup, ProcessHelperReadsALongRunningChildAsItGoes) {
  // The helper that later end-to-end tests lean on: stream reading, time-outs and kill by pid.
  auto p = test::Process::Start({.path = "sh", .args = {"-c", "echo ready >&2; echo out; sleep 30"}});
  // Each stream is awaited on its own, while the child is still in its 30-second sleep.
  EXPECT_TRUE(p->WaitForStderr("ready", std::chrono::seconds(5)));
  EXPECT_TRUE(p->WaitForStdout("out", std::chrono::seconds(5)));
  // The text never comes, so this shows that a wait gives up at its limit and reports false, even
  // though the child lives on.
  EXPECT_FALSE(p->WaitForStderr("never", std::chrono::milliseconds(50)));
  // An empty result means the child is still running; this also makes sure that the kill below
  // hits a live process.
  EXPECT_FALSE(p->Wait(std::chrono::milliseconds(50)).has_value());
  auto status = p->Kill();
  EXPECT_EQ(status.signal, SIGKILL);

  // Without the inherited environment, X is the only variable passed, and its value shows up in
  // the output. The exit status 3 must come through unchanged.
  auto r = test::Run({.path = "sh", .args = {"-c", "echo $X; exit 3"}, .env = {{"X", "y"}}, .inheritEnv = false});
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.out, "y\n");
  // The child would sleep 30 seconds, far beyond the 100 milliseconds allowed, so only the
  // time-out can end this run early.
  auto slow = test::Run({.path = "sleep", .args = {"30"}}, std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.timedOut);
  // A program that cannot be started is reported by an exception in the caller, not as the exit
  // status of a child.
  EXPECT_THROW(test::Process::Start({.path = "/nonexistent/program"}), std::runtime_error);
}

}  // namespace
}  // namespace tarv
