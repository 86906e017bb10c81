// Placeholder until the Shadowsocks server is built into the program; deleted when it lands.
#include "server/server.h"
#include "util/logger/logger.h"

namespace tarv::server {

ServerPtr CreateShadowSocksServer(NodePtr) {
  log::Println("Shadowsocks server is not available yet");
  return nullptr;
}

}  // namespace tarv::server
