// ParseTrojanRequest and what a request hands the session.
#include "server/trojan/trojan_request.h"

#include <array>
#include <utility>

#include "util/logger/logger.h"

namespace tarv::server::trojan {

namespace {

using util::network::IoResult;

// Header bytes of the longest request: CRLF, command, a 255-byte domain block, CRLF.
constexpr size_t kMaxRequestHeader = 3 + 1 + 1 + 255 + 2 + 2;

}  // namespace

net::awaitable<boost::system::result<TrojanRequest>> ParseTrojanRequest(session::CountingStream& stream) {
  std::array<uint8_t, kMaxRequestHeader> head;
  size_t have = 0;
  for (;;) {
    TrojanHeaderParse p = ParseTrojanHeader({head.data(), have});
    if (p.status == ParseStatus::kOk) {
      TrojanRequest req;
      req.Cmd = p.cmd;
      req.Target = {.isName = p.target.atyp == 3,
                    .addr = std::move(p.target.addr),
                    .port = p.target.port,
                    .network = p.cmd == kTrojanCmdUdpAssociate ? session::Network::kUdp : session::Network::kTcp};
      co_return req;
    }
    if (p.status == ParseStatus::kBad) co_return p.ec;
    IoResult r = co_await stream.ReadField({head.data() + have, p.wanted - have});
    if (r.ec) co_return r.ec;
    have += r.n;
  }
}

std::optional<session::Handover> TrojanRequest::HandOver(serveruser::Admission admission,
                                                         session::CountingStreamPtr client) const {
  session::Handover handover{.admission = std::move(admission), .client = std::move(client)};
  switch (Cmd) {
    case kTrojanCmdConnect:
      handover.target = Target;
      return handover;
    case kTrojanCmdUdpAssociate:
      handover.relay = RelayUdpAssociate;
      return handover;
    default:
      log::Println("cmd wrong:", int(Cmd));
      return std::nullopt;
  }
}

}  // namespace tarv::server::trojan
