#include "util/config/side_files.h"

#include <arpa/inet.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <boost/system/result.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "util/config/config.h"
#include "util/logger/logger.h"
#include "util/text_result.h"

namespace tarv::config {

namespace {

std::mutex sideMutex;
std::vector<std::string> blockListRules;
DnsRuleMap dnsRules;

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

util::TextResult<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return util::TextResult<std::string>(boost::system::in_place_error,
                                         "open " + path + ": " + std::generic_category().message(errno));
  // A directory opens as a stream that reads nothing: it is no file, not an empty one.
  if (std::error_code dirEc; std::filesystem::is_directory(path, dirEc))
    return util::TextResult<std::string>(boost::system::in_place_error,
                                         "read " + path + ": " + std::generic_category().message(EISDIR));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad())
    return util::TextResult<std::string>(boost::system::in_place_error,
                                         "read " + path + ": " + std::generic_category().message(errno));
  return util::TextResult<std::string>(boost::system::in_place_value, content.str());
}

bool IsIpAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The rule of one line piece, or empty when the piece holds none.
std::string_view RuleOfLine(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == '#') return {};
  return Trim(line.substr(0, line.find('#')));
}

}  // namespace

std::vector<std::string> ParseBlockList(std::string_view text) {
  std::vector<std::string> rules;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An over-long line is taken as several lines of at most one piece each.
    do {
      const std::string_view piece = line.substr(0, kBlockListLinePiece);
      line.remove_prefix(piece.size());
      if (auto rule = RuleOfLine(piece); !rule.empty()) rules.emplace_back(rule);
    } while (!line.empty());
  }
  return rules;
}

void LoadBlockList() {
  // Read before anything is replaced: a file that went missing or unreadable on a reload must not drop the
  // rules in force.
  auto content = ReadWholeFile(BlockListPath);
  if (!content) {
    size_t kept = 0;
    {
      std::lock_guard lock(sideMutex);
      kept = blockListRules.size();
    }
    if (kept == 0)
      log::Println("Load block list file failed:", content.error());
    else
      log::Println("Load block list file failed:",
                   content.error() + fmt::format("; the {} rules in force are kept", kept));
    return;
  }
  auto rules = ParseBlockList(*content);
  const size_t count = rules.size();
  {
    std::lock_guard lock(sideMutex);
    blockListRules = std::move(rules);
  }
  log::Println("Load blockList success, rule num:", count);
}

void LoadDnsConfig() {
  auto content = ReadWholeFile(DnsConfigPath);
  if (!content) {
    log::Println("Load dns config failed:", content.error());
    return;
  }
  // Decode everything before taking anything: one bad value fails the whole file.
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  try {
    const YAML::Node root = YAML::Load(*content);
    if (!root.IsNull()) {
      if (!root.IsMap()) {
        throw YAML::TypedBadConversion<std::map<std::string, std::vector<std::string>>>(root.Mark());
      }
      for (const auto& entry : root) {
        std::vector<std::string> domains;
        const YAML::Node& value = entry.second;
        if (!value.IsNull()) {
          if (!value.IsSequence()) throw YAML::TypedBadConversion<std::vector<std::string>>(value.Mark());
          for (const auto& item : value) {
            if (!item.IsScalar()) throw YAML::TypedBadConversion<std::string>(item.Mark());
            domains.push_back(item.Scalar());
          }
        }
        entries.emplace_back(entry.first.as<std::string>(), std::move(domains));
      }
    }
  } catch (const YAML::Exception& e) {
    log::Println("Load dns config failed:", e.what());
    return;
  }

  // A good file replaces the rules whole (a reload drops the servers it no longer names).
  DnsRuleMap fresh;
  for (auto& [ip, domains] : entries) {
    if (!IsIpAddress(ip)) {
      log::Println("dns ip", ip, "is invalid");
      continue;
    }
    fresh[ip] = std::make_shared<const std::vector<std::string>>(std::move(domains));
  }
  const size_t count = fresh.size();
  {
    std::lock_guard lock(sideMutex);
    dnsRules = std::move(fresh);
  }
  log::Println("Load dns config file success:", count);
}

std::vector<std::string> BlockListRules() {
  std::lock_guard lock(sideMutex);
  return blockListRules;
}

DnsRuleMap DnsRules() {
  std::lock_guard lock(sideMutex);
  return dnsRules;
}

void RestoreSideFiles(std::vector<std::string> blockList, DnsRuleMap rules) {
  std::lock_guard lock(sideMutex);
  blockListRules = std::move(blockList);
  dnsRules = std::move(rules);
}

void ResetSideFilesForTest() {
  std::lock_guard lock(sideMutex);
  blockListRules.clear();
  dnsRules.clear();
}

}  // namespace tarv::config
