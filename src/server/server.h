// What the panel driver sees of a proxy server, and how a server of the configured kind is made.
//
// Calling order the driver keeps: CreateServer, then UpdateUsers, UpdateDetectRules, UpdateBlockIP, StartServer.
// Every interval: GetTrafficDatas, GetAliveIPDatas, GetDetectDatas; after a successful fetch UpdateNode with the
// fresh node; when that returns true StopServer and a new server is created and fed as at the start, otherwise
// UpdateUsers, UpdateDetectRules and UpdateBlockIP with the fresh lists.
//
// Thread safety: the operations are called from the driver's thread, one at a time, while the server's
// connections run on the data plane; each kind keeps them short and never waits on the network in them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "panel/paneldata/paneldata.h"
#include "util/text_result.h"

namespace tarv::server {

namespace paneldata = tarv::panel::paneldata;

// The node record a server runs with: an immutable snapshot, replaced whole.
using NodePtr = std::shared_ptr<const paneldata::Node>;
// Lists handed to a server are absent (nullopt) when their fetch failed: the server then keeps what is in force.
// An empty list means the panel has none.
using UserList = std::optional<std::vector<paneldata::User>>;
using RuleList = std::optional<std::vector<rules::DetectRule>>;
using IpList = std::optional<std::vector<std::string>>;
// Why a server did not start: the text the driver logs, and whether the configuration must change before a
// new start can work (a missing certificate file) rather than a retry may (a port still held by another
// process). The exit status tells a service manager which of the two it was.
struct StartError : std::string {
  StartError() = default;
  StartError(const char* text) : std::string(text) {}
  explicit StartError(std::string_view text) : std::string(text) {}
  StartError(std::string text, bool refused = false) : std::string(std::move(text)), refused(refused) {}
  bool refused = false;
};
// Empty on success.
using StartResult = boost::system::result<void, StartError>;

class Server {
 public:
  virtual ~Server() = default;

  // The users with at least one connected IP at this moment; nothing is cleared.
  virtual std::vector<paneldata::AliveIpData> GetAliveIPDatas() = 0;
  // The audit-rule hits since the last call, each once; they are cleared.
  virtual std::vector<paneldata::DetectData> GetDetectDatas() = 0;
  // Each user's traffic since the last call (users without traffic left out); the counters are taken and reset.
  virtual std::vector<paneldata::TrafficData> GetTrafficDatas() = 0;
  virtual StartResult StartServer() = 0;
  virtual void StopServer() = 0;
  virtual void UpdateBlockIP(const IpList& ips) = 0;
  virtual void UpdateDetectRules(const RuleList& rules) = 0;
  // True when the node differs from the one in force (its OriginServer), so the server must be rebuilt.
  virtual bool UpdateNode(NodePtr node) = 0;
  virtual void UpdateUsers(const UserList& users) = 0;
  // The users in force, by id: the records the updates left (what a server rebuilt without a fresh users list is
  // fed). Nullopt from a kind that keeps none.
  virtual UserList Users() const { return std::nullopt; }
  // The local block list was read again (a reload): its rules replace those in force for the next destinations.
  virtual void ReloadBlockList() {}
};

using ServerPtr = std::shared_ptr<Server>;

// Makes a server of a kind for a node; null when it cannot.
using ServerFactory = std::function<ServerPtr(NodePtr)>;

// The server of the kind named by `server_type` ("v2ray" with `vless` "true": VLESS, else VMess; "trojan"; "ss").
// Anything else logs "Unknown server_type on 'CreateServer':<value>" and gives null.
ServerPtr CreateServer(NodePtr node);

// The kinds' create operations: each builds its server (BaseServer's constructor, then UpdateNode(node)) and
// logs its own line. Each is defined in its kind's own file; a kind not built into this program yet has a
// placeholder file (src/server/<kind>_server_pending.cpp) that logs "<kind> server is not available yet" and gives
// null. A kind that lands deletes its placeholder file.
ServerPtr CreateTrojanServer(NodePtr node);
ServerPtr CreateShadowsocksServer(NodePtr node);
ServerPtr CreateVMessServer(NodePtr node);
ServerPtr CreateVLESSServer(NodePtr node);

}  // namespace tarv::server
