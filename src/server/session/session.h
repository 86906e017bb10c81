// The session: everything that follows a protocol's own authentication and decoding, the same for every protocol.
// A protocol admits the client, decodes its request through the counting stream and hands over the target and
// the stream in one call:
//
//   auto admission = session::Admit(*this, user, *client);   // blocked client IPs, IP limit, connection count
//   if (!admission) co_return;
//   auto stream = std::make_shared<session::CountingStream>(client, user, kTrojanAuthSize);  // credential read
//   auto request = co_await ParseTrojanRequest(*stream);      // the protocol's codec, counted as it reads
//   co_await session::Run(shared_from_this(), {.admission = std::move(admission), .target = request->target, .client =
//   stream});
//
// Run screens the target (screen.h), dials it (TCP) or opens the socket for it (UDP) and relays: bytes both ways
// by default, the BitTorrent handshake refused; or the protocol's own relay for framing that cannot be a byte
// stream (datagrams, VMess chunks, Mux frames), which screens each datagram's destination and each Mux
// sub-connection's target through the same Session. The admission is released and the target closed when it
// returns; the caller closes the client. A relay direction that outlives Run (it ends once the caller closes
// the client) holds the Session through shared_from_this(), and the Session holds the server.
//
// Shadowsocks relays through its own callbacks and counts there (a coroutine frame per idle connection would cost
// more than its 7 KiB); it uses Admit and Screen all the same.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "server/serveruser/base_user.h"
#include "server/session/counting_stream.h"
#include "server/session/screen.h"
#include "util/buffer.h"
#include "util/network/udp_socket.h"

namespace tarv::server {
class BaseServer;
}

namespace tarv::server::session {

// The client's admission: refused (empty) for a blocked client IP or when the user's IP limit is full; otherwise
// the client IP is alive and counted on the user's limiter until the admission goes.
serveruser::Admission Admit(const BaseServer& server, serveruser::BaseUserPtr user, util::Buffer& client,
                            const net::any_io_executor& ex);
// The same for a client known by its IP text (Shadowsocks, whose datagrams have no stream).
serveruser::Admission Admit(const BaseServer& server, serveruser::BaseUserPtr user, std::string ip,
                            const net::any_io_executor& ex);

// True for the BitTorrent handshake: the byte 19 followed by "BitTorrent protocol" (20 bytes at least).
bool IsBitTorrentHandshake(std::span<const uint8_t> chunk);

// Block of each direction of a byte relay. 32 KiB rather than 8 KiB: a read from the target then fills two TLS
// records, a third of the system calls per byte on the way to the client.
inline constexpr size_t kRelayBlock = 32768;
// Block of the client-to-target direction: as large as the TLS read-ahead, so that what one receive from a
// streaming client brought (at least Conn::kBulkLowat bytes) goes on to the target in one write.
inline constexpr size_t kUploadBlock = 65536;

// A target once screened and reached: a TCP connection, or a UDP socket and where to send (in the socket's
// address form).
struct Reached {
  std::shared_ptr<util::TCPBuffer> tcp;
  util::network::UdpSocketPtr udp;
  net::ip::udp::endpoint to;
  // Closes the connection or the socket.
  net::awaitable<void> Close();
};

class Session;
using Relay = std::function<net::awaitable<void>(Session&)>;

struct Handover {
  serveruser::Admission admission;
  // None: the target comes later (a Mux request, a UDP association whose datagrams each name theirs).
  std::optional<Target> target;
  CountingStreamPtr client;
  // The protocol's framing over `client` that a byte relay passes the payload through; null: `client` itself.
  util::BufferPtr framed;
  // The protocol's own relay; null: bytes both ways between the framed stream and a TCP target.
  Relay relay;
  // VMess's debug lines for every screening of the session.
  Trace trace = nullptr;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<BaseServer> server, Handover handover) : server_(std::move(server)), h_(std::move(handover)) {
    if (!h_.framed) h_.framed = h_.client;
  }

  const serveruser::BaseUserPtr& User() const { return h_.client->User(); }
  CountingStream& Client() { return *h_.client; }
  const CountingStreamPtr& ClientPtr() const { return h_.client; }
  const util::BufferPtr& Framed() const { return h_.framed; }
  BaseServer& Server() const { return *server_; }
  // The handed-over target as reached (empty without one).
  Reached& Target() { return reached_; }

  // Screens `target` and reaches it: a TCP connection to the first allowed address that answers, or a fresh
  // UDP socket with its first allowed address. The error is errc::permission_denied for a refused target (or a
  // name that does not resolve), else the last dial's or the socket's. Mux sub-connections open theirs here.
  net::awaitable<boost::system::result<Reached>> Reach(const session::Target& target);
  // A datagram's destination for `socket`; none drops the datagram.
  net::awaitable<std::optional<net::ip::udp::endpoint>> Datagram(const session::Target& target,
                                                                 const net::ip::udp::socket& socket);
  // The client-to-target direction of a byte relay: the framed stream's payload to the TCP target, the first
  // chunk refused when it is a BitTorrent handshake.
  net::awaitable<void> CopyUp() const;

  // Run's body.
  static net::awaitable<void> Serve(std::shared_ptr<Session> self);

 private:
  const std::shared_ptr<BaseServer> server_;
  Handover h_;
  Reached reached_;
};

// A TCP connection to the first of `addrs` that answers, tried in turn (as Reach does for every protocol); the
// last dial's error when none does.
net::awaitable<boost::system::result<std::shared_ptr<util::network::Conn>>> DialFirst(
    const std::vector<net::ip::address>& addrs, uint16_t port);

// The entry point: screens and reaches the target, relays, releases the admission and closes the target.
net::awaitable<void> Run(std::shared_ptr<BaseServer> server, Handover handover);

}  // namespace tarv::server::session
