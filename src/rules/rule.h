// The rules a node enforces and routes by: audit rules (from the panel or the block list) and the DNS servers each
// list of names is sent to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::rules {

class Detector;  // matcher built from DetectRule::Rule; see detector.h

// One audit rule (or DNS routing rule). InitDetect before publishing the rule; Test from any thread afterwards.
struct DetectRule {
  int64_t Id = 0;
  std::string Rule;
  bool IsConfig = false;
  std::shared_ptr<Detector> detector;  // built once by InitDetect

  // Builds the matcher from the prefix of Rule; does nothing when there is one already.
  void InitDetect();
  // Whether the matcher matches host; false for a rule that was never initialised.
  bool Test(std::string_view host) const;
};

// A DNS server and the rules of the names it answers for.
struct DnsServer {
  std::string Address;
  int64_t Port = 0;
  std::shared_ptr<const std::vector<std::string>> Rules;  // shared with the DNS rule file, not copied
};

// One DnsServer per entry (port 53), in address order.
std::vector<DnsServer> MapToDnsServers(
    const std::map<std::string, std::shared_ptr<const std::vector<std::string>>>& servers);

}  // namespace tarv::rules
