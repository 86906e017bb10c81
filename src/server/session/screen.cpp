#include "server/session/screen.h"

#include "dns/dns_resolver.h"
#include "server/base_server.h"
#include "util/logger/logger.h"

namespace tarv::server::session {

namespace {

// The allowed address of a literal; none (logged) when it is refused.
std::optional<net::ip::address> Allowed(const Destinations& destinations, const net::ip::address& addr,
                                        std::string_view asked, const serveruser::BaseUser& user, Trace trace) {
  const auto* block = destinations.Refusing(addr);
  if (!block) return addr;
  LOG_DEBUG("Refused destination", asked, "at", addr.to_string(), "in refused_networks", block->text);
  if (trace) trace(ScreenStep::kRefused, user, asked, block->text);
  return std::nullopt;
}

}  // namespace

net::awaitable<std::vector<net::ip::address>> Screen(BaseServer& server, const serveruser::BaseUser& user,
                                                     const Target& target, Trace trace) {
  std::vector<net::ip::address> out;
  const Destinations& destinations = server.DestinationRules();
  boost::system::error_code ec;
  // A name that is an address ("0.0.0.0", "::1") is that address.
  const net::ip::address literal = net::ip::make_address(target.addr, ec);
  if (!ec) {
    if (trace) trace(ScreenStep::kAccessIp, user, target.addr, {});
    if (auto addr = Allowed(destinations, literal, target.addr, user, trace)) out.push_back(*addr);
    co_return out;
  }
  if (!target.isName) co_return out;  // an address type whose text is no address: nothing to dial

  if (Destinations::IsLocalName(target.addr)) {
    LOG_DEBUG("Refused destination", target.addr, "(a local name)");
    if (trace) trace(ScreenStep::kRefused, user, target.addr, "localhost");
    co_return out;
  }
  if (trace) trace(ScreenStep::kAccessDomain, user, target.addr, {});
  if (server.TestDomain(target.addr, user)) {
    if (trace) trace(ScreenStep::kBlockDomain, user, target.addr, {});
    co_return out;
  }
  auto resolver = server.Resolver();
  if (!resolver) co_return out;
  auto answers = co_await resolver->LookUpAll(target.addr);
  if (!answers) {
    if (trace) trace(ScreenStep::kLookupFailed, user, target.addr, answers.error());
    co_return out;
  }
  for (const auto& text : *answers) {
    const net::ip::address addr = net::ip::make_address(text, ec);
    if (ec) continue;
    if (auto allowed = Allowed(destinations, addr, target.addr, user, trace)) out.push_back(*allowed);
  }
  if (trace && !out.empty()) trace(ScreenStep::kLookupDone, user, target.addr, out.front().to_string());
  co_return out;
}

}  // namespace tarv::server::session
