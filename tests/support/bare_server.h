// A BaseServer with no protocol of its own, for tests of what every kind shares (the base operations, the
// session and its screening).
#pragma once

#include "server/base_server.h"

namespace tarv::test {

class BareServer : public server::BaseServer {
 public:
  using BaseServer::BaseServer;
  server::StartResult StartServer() override { return {}; }
  void StopServer() override { stopBase(); }
  void UpdateUsers(const server::UserList&) override {}
};

}  // namespace tarv::test
