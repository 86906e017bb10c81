// The key list the program knows is the one the operator reads: tarv.conf.example and the README's key tables
// hold exactly its keys, defaults, groups and meanings.
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/config/config.h"

namespace tarv::config {
namespace {

// A file that cannot be opened comes back as an empty string, not as an error, so a caller has to
// notice the missing text by itself.
std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(TARV_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Listed {
  std::string name, defaultValue, group, meaning;
  bool operator==(const Listed&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << l.group << " | " << l.name << " = " << l.defaultValue << " | " << l.meaning;
}

std::vector<Listed> FromTable() {
  std::vector<Listed> out;
  for (const auto& k : KeyTable()) {
    out.push_back({std::string(k.name), std::string(k.defaultValue), std::string(k.group), std::string(k.meaning)});
  }
  return out;
}

TEST(KeyTable, HoldsEveryStoreKeyOnceAndOnlyListenWithoutDefault) {
  std::set<std::string> names;
  for (const auto& k : KeyTable()) EXPECT_TRUE(names.insert(std::string(k.name)).second) << k.name;
  for (const auto& [key, value] : Defaults()) EXPECT_TRUE(names.contains(key)) << key;
  // Every key of Defaults() was just found in names, so a size one larger means that exactly one
  // table key has no default.
  EXPECT_EQ(names.size(), Defaults().size() + 1);
  EXPECT_TRUE(names.contains("listen"));
  ResetForTest();
  for (const auto& key : Keys()) EXPECT_TRUE(names.contains(key)) << key;
}

// Each key in the example is a commented "#key = default" line after a "# meaning" line, under "## group".
TEST(KeyTable, ExampleConfigurationListsExactlyTheKnownKeys) {
  const std::string text = ReadSource("tarv.conf.example");
  ASSERT_FALSE(text.empty());
  std::istringstream lines(text);
  std::string line, previous, group;
  std::vector<Listed> listed;
  // The value part is optional: "#key =" leaves m[2] empty, which is how a key without a default
  // is written, while "#key = 5" gives "5".
  static const std::regex setting(R"(^#([a-z0-9_]+) =(?: (.*))?$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.starts_with("## ")) {
      group = line.substr(3);
    } else if (std::regex_match(line, m, setting)) {
      // The meaning is taken from the line directly above, so even a blank line between the two
      // fails the test.
      ASSERT_TRUE(previous.starts_with("# ")) << line;
      listed.push_back({m[1], m[2], group, previous.substr(2)});
    }
    previous = line;
  }
  // ElementsAreArray compares position by position, so the example must also follow the order of
  // KeyTable().
  EXPECT_THAT(listed, ::testing::ElementsAreArray(FromTable()));
}

TEST(KeyTable, ReadmeTablesListEveryKeyWithDefaultUnderItsGroup) {
  const std::string text = ReadSource("README.md");
  std::istringstream lines(text);
  std::string line, group;
  std::vector<Listed> listed;
  // A default cell of *(none)* matches without filling group 2, so it compares as an empty
  // default.
  static const std::regex row(R"(^\| `([a-z0-9_]+)` \| (?:`([^`]*)`|\*\(none\)\*)? \| (.*) \|$)");
  static const std::regex heading(R"(^\*\*(.+)\*\*$)");
  // Rows count from "## Configuration" up to the next "## " heading; a "### " line does not end
  // the section, as its third character is no blank.
  bool inKeys = false;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line == "## Configuration")
      inKeys = true;
    else if (line.starts_with("## "))
      inKeys = false;
    if (!inKeys) continue;
    if (std::regex_match(line, m, heading))
      group = m[1];
    else if (std::regex_match(line, m, row))
      listed.push_back({m[1], m[2], group, m[3]});
  }
  EXPECT_THAT(listed, ::testing::ElementsAreArray(FromTable()));
}

}  // namespace
}  // namespace tarv::config
