// libFuzzer target for the SSPanel replies: the input is a reply body, decoded as each kind of reply the node
// asks for and, when it decodes, converted into the panel records the servers use.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "panel/sspanel/sspanel_convert.h"
#include "panel/sspanel/sspaneldata.h"
#include "util/config/config.h"

using namespace tarv;
namespace sspanel = tarv::panel::sspanel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setenv("TARV_GEOSITE_PATH", "/nonexistent/geosite.dat", 1);  // geosite: rules have a target of their own
  const auto body = fuzz::AsText(data, size);
  config::Set("server_type", size > 0 && data[0] % 2 ? "trojan" : "v2ray");
  if (auto node = sspanel::DecodeNodeResult(body)) (void)sspanel::createNodeBySSPanel(*node);
  if (auto users = sspanel::DecodeUsersResult(body)) {
    if (sspanel::createUsersBySSPanel(users->Data).size() != users->Data.size()) std::abort();
  }
  if (auto rules = sspanel::DecodeDetectRulesResult(body)) {
    for (auto& rule : sspanel::createDetectRulesBySSPanel(rules->Data)) {
      rule.InitDetect();
      (void)rule.Test("www.example.com");
    }
  }
  if (auto ips = sspanel::DecodeIpsResult(body)) (void)sspanel::createBlockIpsBySSPanel(ips->Data);
  (void)sspanel::DecodeCommonResult(body);
  return 0;
}
