// Placeholder until the VMess server is built into the program; deleted when it lands.
#include "server/server.h"
#include "util/logger/logger.h"

namespace tarv::server {

ServerPtr CreateVMessServer(NodePtr) {
  log::Println("VMess server is not available yet");
  return nullptr;
}

}  // namespace tarv::server
