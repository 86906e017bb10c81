#include "server/server.h"
#include "util/config/config.h"
#include "util/logger/logger.h"

namespace tarv::server {

ServerPtr CreateServer(NodePtr node) {
  const std::string kind = config::GetString("server_type");
  if (kind == "v2ray") {
    if (config::GetBool("vless")) return CreateVLESSServer(std::move(node));
    return CreateVMessServer(std::move(node));
  }
  if (kind == "trojan") return CreateTrojanServer(std::move(node));
  if (kind == "ss") return CreateShadowsocksServer(std::move(node));
  log::Println("Unknown server_type on 'CreateServer':" + kind);
  return nullptr;
}

}  // namespace tarv::server
