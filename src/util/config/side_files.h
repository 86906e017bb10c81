// The two optional side files read at start-up (and again on a reload), right after the configuration: the local block
// list (audit rules of the administrator's own) and the DNS rule file (domains routed to chosen DNS servers). A missing
// or broken file costs one log line and leaves its list as it was (empty at start-up).
//
// Block list (BlockListPath): one rule per line (LF or CR LF), blanks at both ends ignored, empty lines and lines
// starting with "#" skipped, "#" elsewhere starts a comment; lines longer than 4096 bytes are cut into 4096-byte
// pieces, each a line of its own.
//
// DNS rule file (DnsConfigPath): a YAML mapping from a DNS server's IP address to a sequence of domain rules,
//   9.9.9.9:
//     - domain:example.org
//     - geosite:cn
// Keys that are no IP address are logged ("dns ip <key> is invalid") and skipped; a value that is not a sequence
// of strings fails the whole file.
//
// Thread safety: the loaders run during start-up and on a reload, on the driver's thread; the accessors may be
// called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::config {

// The longest piece of a block-list line taken as one line.
inline constexpr size_t kBlockListLinePiece = 4096;

// Reads BlockListPath into the block-list rules, replacing them whole; a file that cannot be read leaves the
// rules as they were (empty at start-up). Logs "Load block list file failed: <error>" (with the number of rules
// kept, if any) or "Load blockList success, rule num: <n>".
void LoadBlockList();
// Reads DnsConfigPath into the DNS rules, replacing them whole; a file that cannot be read or decoded leaves the
// rules as they were (empty at start-up). Logs "Load dns config failed: <error>" or
// "Load dns config file success: <number of servers>".
void LoadDnsConfig();

// The rules of a block-list text, in order.
std::vector<std::string> ParseBlockList(std::string_view text);

// The block-list rules, in file order.
std::vector<std::string> BlockListRules();
// The DNS rules: server IP -> its domain rules (shared, never changed after loading).
using DnsRuleMap = std::map<std::string, std::shared_ptr<const std::vector<std::string>>>;
DnsRuleMap DnsRules();
// Puts both lists back as a reload found them (a reload whose server could not start takes itself back).
void RestoreSideFiles(std::vector<std::string> blockList, DnsRuleMap dnsRules);

// Empties both lists (tests).
void ResetSideFilesForTest();

}  // namespace tarv::config
