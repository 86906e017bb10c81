// libFuzzer target for the SSPanel node's `server` string, in the grammar of each server type. The first byte
// picks the type; the rest is the string as the node reply carries it.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "panel/sspanel/sspanel_convert.h"
#include "util/config/config.h"

using namespace tarv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kTypes[] = {"v2ray", "trojan", "ss", "vmess"};
  config::Set("server_type", kTypes[data[0] % 4]);
  const std::string server(fuzz::AsText(data + 1, size - 1));

  panel::sspanel::NodeResult reply;
  reply.Ret = 1;
  reply.Data.Server = server;
  reply.Data.NodeSpeedlimit = -1;
  if (auto node = panel::sspanel::createNodeBySSPanel(reply)) {
    if (!*node || (*node)->SpeedLimit < 0) std::abort();
  }
  panel::paneldata::Node node;
  (void)panel::sspanel::parseSSPanelV2rayServer(node, server);
  (void)panel::sspanel::parseSSPanelTrojanServer(node, server);
  panel::sspanel::parseV2rayPath(node, server);
  return 0;
}
