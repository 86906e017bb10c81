// The one screening step every destination passes before it is dialled or sent to: the local names, the
// audit rules and the block list for names, the node's resolver, and the refused networks on every address a
// destination stands for (a literal itself, a name each of its answers), so that no spelling of an address and
// no DNS answer reaches what a literal cannot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "server/serveruser/base_user.h"

namespace tarv::server {
class BaseServer;
}

namespace tarv::server::session {

namespace net = boost::asio;

enum class Network : uint8_t { kTcp, kUdp };

// A destination as a protocol decoded it.
struct Target {
  bool isName = false;  // a domain name; otherwise an IP literal
  std::string addr;
  uint16_t port = 0;
  Network network = Network::kTcp;
};

// What the step met, for a protocol that logs it at debug level (VMess). `detail`: the look-up's error, the
// address chosen, or the refusing block.
enum class ScreenStep { kAccessIp, kAccessDomain, kBlockDomain, kLookupFailed, kLookupDone, kRefused };
using Trace = void (*)(ScreenStep step, const serveruser::BaseUser& user, std::string_view addr,
                       std::string_view detail);

// The addresses the target may be reached at, in the resolver's order; empty when it is refused or a name does
// not resolve. A refusal is logged at debug level with what refused it. A name with several answers keeps only
// the allowed ones.
net::awaitable<std::vector<net::ip::address>> Screen(BaseServer& server, const serveruser::BaseUser& user,
                                                     const Target& target, Trace trace = nullptr);

}  // namespace tarv::server::session
