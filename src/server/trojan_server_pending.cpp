// Placeholder until the Trojan server is built into the program; deleted when it lands.
#include "server/server.h"
#include "util/logger/logger.h"

namespace tarv::server {

ServerPtr CreateTrojanServer(NodePtr) {
  log::Println("Trojan server is not available yet");
  return nullptr;
}

}  // namespace tarv::server
