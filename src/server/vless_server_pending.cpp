// Placeholder until the VLESS server is built into the program; deleted when it lands.
#include "server/server.h"
#include "util/logger/logger.h"

namespace tarv::server {

ServerPtr CreateVLESSServer(NodePtr) {
  log::Println("VLESS server is not available yet");
  return nullptr;
}

}  // namespace tarv::server
