#include "rules/rule.h"

namespace tarv::rules {

std::vector<DnsServer> MapToDnsServers(
    const std::map<std::string, std::shared_ptr<const std::vector<std::string>>>& servers) {
  std::vector<DnsServer> out;
  out.reserve(servers.size());
  for (const auto& [address, rules] : servers) out.push_back(DnsServer{address, 53, rules});
  return out;
}

}  // namespace tarv::rules
