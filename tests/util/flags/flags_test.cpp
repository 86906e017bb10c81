/*
 * Checks FlagSet, the command-line parser. Options are declared first with String or Bool, then
 * Parse reads the arguments up to the first one that is no option; after that Given holds the
 * options that were passed, Args the remaining arguments, and GetString and GetBool the values
 * including defaults. Most tests take their options from MakeSet and build a new set for each
 * case, so nothing parsed in one case shows in the next.
 */
#include "util/flags/flags.h"

#include <gtest/gtest.h>

namespace tarv::util::flags {
namespace {

using Args = std::vector<std::string>;
using Given = std::map<std::string, std::string>;

// The last argument makes "version" another name for the switch "v", so both read the same value.
FlagSet MakeSet() {
  FlagSet set("tarv");
  set.String("node_id", "", "node_id");
  set.String("DNS_CF_Key", "", "DNS_CF_Key");
  set.Bool("v", "Show version");
  set.Bool("version", "Show version", "v");
  set.String("c", "/etc/tarv/tarv.conf", "Set config file");
  return set;
}

TEST(FlagSet, Parsing) {
  // The given map lists what was passed, without defaults, so it is empty for no arguments
  // although "c" has a default. A string option takes the next argument even if that begins with a
  // dash, as with "-1"; a switch takes a value only after "=", so "x" in "-v x" ends the options.
  // Spellings such as "T" are stored as "true", under the name that was typed.
  const struct {
    const char* name;
    Args args;
    Given given;
    Args rest;
  } cases[] = {
      {"nothing", {}, {}, {}},
      {"value as next argument", {"-node_id", "9"}, {{"node_id", "9"}}, {}},
      {"value after =", {"-node_id=9"}, {{"node_id", "9"}}, {}},
      {"double dash", {"--node_id", "9", "--c=/x"}, {{"c", "/x"}, {"node_id", "9"}}, {}},
      {"empty value after =", {"-node_id="}, {{"node_id", ""}}, {}},
      {"value may begin with a dash", {"-node_id", "-1"}, {{"node_id", "-1"}}, {}},
      {"value may hold =", {"-c=a=b"}, {{"c", "a=b"}}, {}},
      {"switch takes no value", {"-v", "x"}, {{"v", "true"}}, {"x"}},
      {"switch with explicit value", {"-v=false"}, {{"v", "false"}}, {}},
      {"switch with other true spelling", {"--version=T"}, {{"version", "true"}}, {}},
      {"last one wins", {"-node_id", "1", "-node_id", "2"}, {{"node_id", "2"}}, {}},
      {"stops at the first non-option", {"-v", "file", "-node_id", "3"}, {{"v", "true"}}, {"file", "-node_id", "3"}},
      {"a lone dash is a non-option", {"-", "-v"}, {}, {"-", "-v"}},
      {"-- ends the options", {"-v", "--", "-node_id", "3"}, {{"v", "true"}}, {"-node_id", "3"}},
      {"names are case-sensitive", {"-DNS_CF_Key", "k"}, {{"DNS_CF_Key", "k"}}, {}},
  };
  for (const auto& c : cases) {
    FlagSet set = MakeSet();
    ASSERT_EQ(set.Parse(c.args), ParseStatus::kOk) << c.name << ": " << set.Error();
    EXPECT_EQ(set.Given(), c.given) << c.name;
    EXPECT_EQ(set.Args(), c.rest) << c.name;
  }
}

TEST(FlagSet, ValuesAndDefaults) {
  FlagSet set = MakeSet();
  ASSERT_EQ(set.Parse(Args{"-version"}), ParseStatus::kOk);
  EXPECT_TRUE(set.GetBool("v"));  // -v and -version are one switch
  EXPECT_TRUE(set.GetBool("version"));
  EXPECT_EQ(set.GetString("c"), "/etc/tarv/tarv.conf");
  EXPECT_EQ(set.GetString("node_id"), "");
  // An undeclared name reads as an empty string and not as an error, so a misspelt name goes
  // unnoticed.
  EXPECT_EQ(set.GetString("nosuch"), "");
}

TEST(FlagSet, HelpAndErrors) {
  // Parsing ends at the first -h, so the unknown option behind it is not reported and the error
  // stays empty. Names are matched with their case, which makes -dns_cf_key unknown. One or two
  // dashes are accepted, and a name must follow: "---v" and "-=x" are syntax errors.
  const struct {
    Args args;
    ParseStatus status;
    std::string error;
  } cases[] = {
      {{"-h"}, ParseStatus::kHelp, ""},
      {{"--help"}, ParseStatus::kHelp, ""},
      {{"-v", "-h", "-nosuch"}, ParseStatus::kHelp, ""},
      {{"-nosuch"}, ParseStatus::kError, "flag provided but not defined: -nosuch"},
      {{"-dns_cf_key", "k"}, ParseStatus::kError, "flag provided but not defined: -dns_cf_key"},
      {{"-listen", "1.2.3.4"}, ParseStatus::kError, "flag provided but not defined: -listen"},
      {{"-node_id"}, ParseStatus::kError, "flag needs an argument: -node_id"},
      {{"-v=maybe"}, ParseStatus::kError, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, ParseStatus::kError, "bad flag syntax: ---v"},
      {{"-=x"}, ParseStatus::kError, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    FlagSet set = MakeSet();
    EXPECT_EQ(set.Parse(c.args), c.status) << c.args[0];
    EXPECT_EQ(set.Error(), c.error) << c.args[0];
  }
}

TEST(FlagSet, UsageListsEveryOptionSorted) {
  // Sorting goes by character code, so "DNS_CF_Key" comes before "c". A default is shown only if
  // it is not empty, and a switch with a one-letter name has its text on the same line.
  EXPECT_EQ(MakeSet().Usage(),
            "Usage of tarv:\n"
            "  -DNS_CF_Key string\n    \tDNS_CF_Key\n"
            "  -c string\n    \tSet config file (default \"/etc/tarv/tarv.conf\")\n"
            "  -node_id string\n    \tnode_id\n"
            "  -v\tShow version\n"
            "  -version\n    \tShow version\n");
}

TEST(FlagSet, HiddenOptionsWorkButAreToldByTheirNoteOnly) {
  FlagSet set("tarv");
  set.String("DNS_CF_Key", "", "DNS_CF_Key", /*hidden=*/true);
  set.String("c", "/etc/tarv/tarv.conf", "Set config file");
  // The note is printed as it stands, after the listed options, so it has to bring its own
  // indentation; Usage adds the final line end.
  set.Note("  -DNS_<name> string\n    \tacme.sh DNS-provider variables");
  EXPECT_EQ(set.Usage(),
            "Usage of tarv:\n"
            "  -c string\n    \tSet config file (default \"/etc/tarv/tarv.conf\")\n"
            "  -DNS_<name> string\n    \tacme.sh DNS-provider variables\n");
  const std::vector<std::string> args = {"-DNS_CF_Key", "k"};
  ASSERT_EQ(set.Parse(args), ParseStatus::kOk);
  EXPECT_EQ(set.GetString("DNS_CF_Key"), "k");
}

}  // namespace
}  // namespace tarv::util::flags
