#include "server/shadowsocks/shadowsocks_server.h"

#include <malloc.h>

#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "dns/dns_resolver.h"
#include "server/session/session.h"
#include "server/shadowsocks/shadowsocks_request.h"
#include "server/shadowsocks/shadowsocks_udp.h"
#include "util/buffer.h"
#include "util/bytes_reader.h"
#include "util/config/config.h"
#include "util/fault.h"
#include "util/helpers.h"
#include "util/logger/logger.h"
#include "util/metrics/metrics.h"
#include "util/network/addr.h"
#include "util/network/block_pool.h"
#include "util/network/conn.h"
#include "util/network/drain.h"
#include "util/network/io_pool.h"
#include "util/network/listener.h"

namespace tarv::server::shadowsocks {

using boost::system::error_code;
using udp = net::ip::udp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr char kClosed[] = "ss server is closed";

// The client's IP as text, IPv4-mapped addresses in dotted form.
std::string HostText(const net::ip::address& addr) {
  // Dotted form without the C library's sprintf: this runs for every connection and datagram.
  if (addr.is_v4()) return util::IPv4Text(addr.to_v4().to_bytes());
  // A dual-stack socket reports an IPv4 client as ::ffff:a.b.c.d. Reducing that to a.b.c.d gives
  // one client the same text for block checks, the user cache and admission whichever form it
  // arrives in.
  if (addr.to_v6().is_v4_mapped()) {
    return util::IPv4Text(net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_bytes());
  }
  return addr.to_string();
}

// "ip:port", an IPv6 address in brackets: the association key of a client address.
std::string EndpointText(const udp::endpoint& ep) { return util::JoinHostPort(HostText(ep.address()), ep.port()); }

// Closes a UDP socket on its own thread (its pending receive then fails and its loop ends).
void CloseUdpLater(const UdpSocketPtr& socket) {
  // Asio sockets must not be used from two threads at once, so the close is posted to the executor
  // that runs the receive. The captured pointer keeps the socket alive until the handler has run.
  net::post(socket->get_executor(), [socket] {
    error_code ignored;
    socket->close(ignored);
  });
}

}  // namespace

// The value is read when an association starts and again when its timer fires, so a change reaches
// a running association only after the deadline already armed.
std::atomic<std::chrono::milliseconds>& UdpAssociationIdle() {
  static std::atomic<std::chrono::milliseconds> idle{std::chrono::seconds(240)};
  return idle;
}

// ---- PortManager ----------------------------------------------------------------------------------------------

ManagerResult PortManager::addUser(const ShadowsocksUserPtr& user) { return applyPort(user->Port(), {user}, {}); }

ManagerResult PortManager::removeUser(int64_t port, int64_t id) { return applyPort(port, {}, {id}); }

ManagerResult PortManager::updateUser(const ShadowsocksUserPtr& user, int64_t previousPort) {
  if (previousPort != user->Port()) {
    if (auto r = applyPort(previousPort, {}, {user->Id()}); !r) return r;
  }
  // Same port too: a port that could not be opened before is tried again, the user has no port until then.
  return applyPort(user->Port(), {user}, {});
}

ManagerResult PortManager::applyPort(int64_t port, std::vector<ShadowsocksUserPtr> put, std::vector<int64_t> drop) {
  if (server_.isClosed()) return ManagerResult(boost::system::in_place_error, kClosed);
  std::unique_lock lock(lock_);
  return applyLocked(port, std::move(put), std::move(drop));
}

ManagerResult PortManager::applyLocked(int64_t port, std::vector<ShadowsocksUserPtr> put, std::vector<int64_t> drop) {
  if (auto it = ports_.find(port); it != ports_.end()) {
    if (it->second.users->Apply(std::move(put), std::move(drop)) > 0) return {};
    closePort(it->second);
    ports_.erase(it);
    log::Println("close ss port", port);
    return {};
  }
  if (put.empty()) return {};
  // Port 0 would bind an ephemeral port nobody could be told about.
  if (port < 1 || port > 65535) {
    return ManagerResult(boost::system::in_place_error, fmt::format("invalid port {}", port));
  }
  util::network::ListenConfig config;
  config.listen = config::GetString("listen");
  config.port = uint16_t(port);
  config.authDeadline = true;
  auto listener = util::network::Listener::Open(server_.Pool(), config);
  if (!listener) return ManagerResult(boost::system::in_place_error, listener.error().message());
  auto socket = util::network::OpenUdpSocket(server_.Pool().Next().get_executor(), uint16_t(port));
  if (!socket) {
    (*listener)->Stop();
    return ManagerResult(boost::system::in_place_error, socket.error().message());
  }
  PortState state;
  state.users = std::make_shared<SSUserTable>();
  state.users->Apply(std::move(put), {});
  state.listener = *listener;
  state.udp = *socket;
  startPort(state);
  ports_.emplace(port, std::move(state));
  log::Println("start ss port:", port);
  return {};
}

// Has no closed check, since StopServer calls it after setting closed_. An error on one port does
// not stop the others from being closed.
ManagerResult PortManager::close() {
  std::unique_lock lock(lock_);
  error_code last;
  for (auto& [port, state] : ports_) {
    if (auto ec = closePort(state)) last = ec;
  }
  ports_.clear();
  if (last) return ManagerResult(boost::system::in_place_error, last.message());
  return {};
}

// The result covers the TCP listener alone: the UDP close happens later on the socket's thread and
// its error is dropped.
error_code PortManager::closePort(PortState& state) {
  error_code ec = state.listener ? state.listener->Stop() : error_code{};
  if (state.udp) CloseUdpLater(state.udp);
  return ec;
}

std::map<int64_t, int64_t> PortManager::PortUserCount() const {
  std::shared_lock lock(lock_);
  std::map<int64_t, int64_t> out;
  for (const auto& [port, state] : ports_) out[port] = int64_t(state.users->Size());
  return out;
}

// Null when the port is not open. The shared pointer keeps the table valid even if the port closes
// right after the lock is released.
SSUserTablePtr PortManager::Table(int64_t port) const {
  std::shared_lock lock(lock_);
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second.users;
}

// The server owns the listener and the listener owns this callback, so a strong pointer here would
// form a cycle and the server would not be destroyed. weak_from_this needs a server already held
// by a shared_ptr, as CreateShadowsocksServer arranges.
void PortManager::startPort(const PortState& state) {
  std::weak_ptr<ShadowsocksServer> weak = server_.weak_from_this();
  auto table = state.users;
  // Not a coroutine itself: the connection's frame is handleConn's alone.
  state.listener->Start([weak, table](std::shared_ptr<util::network::Conn> conn) {
    return ShadowsocksServer::handleConn(weak.lock(), std::move(conn), table);
  });
  net::co_spawn(state.udp->get_executor(), ShadowsocksServer::udpLoop(weak, state.udp, table),
                [](std::exception_ptr e) {
                  if (e) log::Println("handle ss udp panic err:", util::FaultText(e));
                });
}

// ---- ShadowsocksServer ------------------------------------------------------------------------------------------

ShadowsocksServer::ShadowsocksServer(util::network::IoPool& pool)
    : BaseServer(pool),
      manager_(*this),
      natMap_(std::make_shared<NatMap>()),
      ipUserCache_(std::make_shared<IpUserCache>()) {
  ipUserCache_->startTask(BackgroundExecutor());
}

// Covers a server dropped without StopServer. After a regular stop this is a second call to Stop.
ShadowsocksServer::~ShadowsocksServer() { ipUserCache_->Stop(); }

// The node is applied before the server is handed out, so UpdateUsers, which reads the node's
// speed limiter, comes after it.
ServerPtr CreateShadowsocksServer(NodePtr node, util::network::IoPool& pool) {
  auto server = std::make_shared<ShadowsocksServer>(pool);
  server->UpdateNode(std::move(node));
  log::Println("create shadowsocks server");
  return server;
}

StartResult ShadowsocksServer::StartServer() {
  log::Println("start shadowsocks server");
  started_ = true;
  // A port held by another process at the start fails the start, as a taken port does for the other kinds: a
  // node serving none of that port's users must not look up.
  if (!openFailure_.empty()) return StartResult(boost::system::in_place_error, openFailure_);
  return {};
}

// closed_ is set first so that later add, remove and update calls are refused while the ports are
// being closed. The release store pairs with the acquire load in isClosed.
void ShadowsocksServer::StopServer() {
  log::Println("close shadowsocks server");
  closed_.store(true, std::memory_order_release);
  ipUserCache_->Stop();
  stopBase();
  if (auto r = manager_.close(); !r) log::Println("close ss server manager error:", r.error());
  // Asks glibc to return freed heap memory to the system, which it may otherwise keep for reuse.
  malloc_trim(0);
}

void ShadowsocksServer::UpdateUsers(const UserList& users) {
  if (!users) {
    log::Println("update users failed");
    return;
  }
  // The difference per port, applied to each port's table in one step at the end.
  struct PortChange {
    std::vector<ShadowsocksUserPtr> put;
    std::vector<int64_t> drop;
    int64_t firstNew = 0;  // a new user's id, for the log line of a port that cannot be opened
  };
  std::map<int64_t, PortChange> changes;
  std::vector<ShadowsocksUserPtr> affected;
  std::vector<int64_t> present;
  present.reserve(users->size());
  for (const auto& record : *users) {
    if (auto existing = idUserMap_.Load(record.Id); existing && *existing) {
      auto user = std::static_pointer_cast<ShadowsocksUser>(*existing);
      auto change = user->UpdatePanelUser(record);
      if (change.changed) {
        affected.push_back(user);
        if (change.prevPort != user->Port()) changes[change.prevPort].drop.push_back(user->Id());
        changes[user->Port()].put.push_back(user);
      }
    } else {
      auto user = CreateShadowsocksUser(record, GetNodeSpeedLimiter());
      if (!user) continue;
      idUserMap_.Store(record.Id, user);
      auto& change = changes[user->Port()];
      if (change.firstNew == 0) change.firstNew = record.Id;
      change.put.push_back(std::move(user));
    }
    present.push_back(record.Id);
  }
  removeUsersNotIn(std::move(present), [&](const serveruser::BaseUserPtr& base) {
    auto user = std::static_pointer_cast<ShadowsocksUser>(base);
    affected.push_back(user);
    changes[user->Port()].drop.push_back(user->Id());
  });
  // Ports losing users first: a port that closes frees its number before another opens.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& [port, change] : changes) {
      if (change.put.empty() != (pass == 0)) continue;
      const size_t users = change.put.size();
      const int64_t first = change.firstNew;
      if (auto r = manager_.applyPort(port, std::move(change.put), std::move(change.drop)); !r) {
        // One line per port, however many of its users wait for it; they stay without a port until they change.
        const auto text = fmt::format("{} (port {}, {} users without a port)", r.error(), port, users);
        if (change.firstNew) {
          log::Println("add ss user", first, "error:", text);
        } else {
          log::Println("update ss user error:", text);
        }
        if (!started_ && openFailure_.empty()) openFailure_ = fmt::format("ss port {}: {}", port, r.error());
      }
    }
  }
  ipUserCache_->RemoveUsers(affected);
  log::Printf("current user num: {}", users->size());
}

net::awaitable<void> ShadowsocksServer::handleConn(std::shared_ptr<ShadowsocksServer> self,
                                                   std::shared_ptr<util::network::Conn> conn, SSUserTablePtr table) {
  if (!self) co_return;
  auto buffer = util::CreateTCPBuffer(conn);
  try {
    auto& server = *self;
    const std::string ip = HostText(conn->RemoteAddr().address());
    auto parsed = co_await ParseShadowsocksRequest(*server.ipUserCache_, ip, buffer, *table);
    if (!parsed) {
      util::metrics::Node().authFailures.Add();
      // A wrong key, a replayed salt or too few bytes: drained, so that neither the count sent nor the time
      // tells a prober anything.
      const bool outOfTime = parsed.error() == net::error::timed_out;
      util::network::Drain(std::move(conn),
                           outOfTime ? util::network::DrainStart::kSinceAccept : util::network::DrainStart::kNow);
      co_return;
    }
    if (!server.IsBlockedIp(ip)) {
      conn->EndAuthDeadline();  // the first chunk opened: the client holds a user's key
      auto& req = *parsed;
      auto ex = co_await net::this_coro::executor;
      // The session's admission and screening; the relay and its counting stay this protocol's own (callbacks,
      // no coroutine frame per idle connection).
      auto admission = session::Admit(server, req->SSUser, ip, ex);
      std::vector<net::ip::address> addrs;
      if (admission) {
        // A named target: g++ 12 destroys a braced temporary inside co_await twice.
        const session::Target target{.isName = req->AddrType == 3, .addr = req->Addr, .port = req->Port};
        addrs = co_await session::Screen(server, *req->SSUser, target);
      }
      if (!addrs.empty()) {
        req->Addresses = std::move(addrs);  // each tried in turn, as for the other protocols
        req->Keep(std::move(admission));
        const error_code ec = co_await req->StartHandle(true);
        if (!ec) co_return;  // the relay owns the connection (and the admission) until it ends
      }
    }
  } catch (...) {
    log::Println("handle shadowsocks panic:", util::FaultText(std::current_exception()));
  }
  co_await buffer->Close();
}

// A datagram of an association waiting for its destination's look-up, or behind one.
struct PendingDatagram {
  session::Target dest;
  std::optional<std::vector<net::ip::address>> addrs;  // screened already: a literal queued behind a name
  std::vector<uint8_t> data;
  ShadowsocksUserPtr user;
  serveruser::Admission admission;  // alive while the datagram is handled
};

// A port's associations with datagrams waiting for a look-up, by client address; used on the port's thread only.
// A look-up takes as long as the DNS server does: the port's loop goes on meanwhile, and each association's
// datagrams still go out in the order they came. Bounded: past the limits a datagram is dropped, as a full
// queue on the path would drop it.
struct ShadowsocksServer::UdpLanes {
  static constexpr size_t kLaneDatagrams = 64;
  static constexpr size_t kPortBytes = size_t(1) << 20;
  std::unordered_map<std::string, std::deque<PendingDatagram>> byClient;
  size_t bytes = 0;  // data held in all lanes
};

net::awaitable<void> ShadowsocksServer::udpLoop(std::weak_ptr<ShadowsocksServer> weak, UdpSocketPtr socket,
                                                SSUserTablePtr table) {
  // One receive buffer and one for the opened payload, reused for every datagram of the port.
  std::vector<uint8_t> packet(kSSUdpBufferSize);
  std::vector<uint8_t> plain(kSSUdpBufferSize);
  auto lanes = std::make_shared<UdpLanes>();
  udp::endpoint client;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(net::buffer(packet), client, kTuple);
    if (ec) break;
    auto server = weak.lock();
    if (!server) break;
    co_await server->handleUDP(socket, client, std::span(packet.data(), n), *table, plain, lanes);
  }
  error_code ignored;
  socket->close(ignored);
}

namespace {

// Ends an association 240 seconds after the last reply it received, by closing its socket. The timer is armed
// once per idle period, not once per datagram: re-arming it for every reply would cost a timer update (a system
// call) per datagram.
struct IdleWatch : std::enable_shared_from_this<IdleWatch> {
  // The timer takes its executor from the socket member, so socket has to stay declared before
  // timer.
  IdleWatch(UdpSocketPtr s) : socket(std::move(s)), timer(socket->get_executor()) {}
  UdpSocketPtr socket;
  net::steady_timer timer;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool ended = false;

  void Arm(std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const error_code& ec) { self->OnTimer(ec); });
  }
  // Example with a 240-second limit: the last reply comes 100 seconds after the start. The timer
  // fires at 240, finds 140 seconds of silence and re-arms for 340, where it closes the socket if
  // nothing more arrived. The ended check catches a handler that was already queued when End
  // cancelled the timer.
  void OnTimer(const error_code& ec) {
    if (ec || ended) return;
    const auto limit = UdpAssociationIdle().load();
    if (std::chrono::steady_clock::now() - last >= limit) {
      error_code ignored;
      socket->close(ignored);
      return;
    }
    Arm(last + limit);
  }
  void End() {
    ended = true;
    timer.cancel();
  }
};

// One association's replies: whatever any destination sends to its socket goes back to the client, sealed
// with the user's key and prefixed with the destination's address, through the port's socket.
net::awaitable<void> ReplyRelay(UdpSocketPtr remote, UdpSocketPtr portSocket, udp::endpoint client,
                                ShadowsocksUserPtr user) {
  auto watch = std::make_shared<IdleWatch>(remote);
  watch->Arm(watch->last + UdpAssociationIdle().load());
  // Ends the watch on every exit, exceptions included. Otherwise the pending timer would keep the
  // watch and its socket reference until the deadline.
  struct EndWatch {
    std::shared_ptr<IdleWatch> w;
    ~EndWatch() { w->End(); }
  } endWatch{watch};
  error_code ec;
  // Readiness can be spurious; in non-blocking mode receive_from then returns would_block instead
  // of stalling the I/O thread.
  remote->non_blocking(true, ec);
  for (;;) {
    // Wait without a block; the idle watch closes the socket when no reply came for 240 seconds.
    auto [wec] = co_await remote->async_wait(udp::socket::wait_read, kTuple);
    if (wec) co_return;

    // Taken only once data is waiting, so idle associations hold no block.
    auto block = util::network::Block::Acquire(kSSUdpBufferSize);
    udp::endpoint source;
    // The data lands behind kSSReplyDataOffset bytes of headroom, where SealUdpReply puts the salt
    // and address without moving the data.
    const size_t n = remote->receive_from(
        net::buffer(block.data() + kSSReplyDataOffset, block.size() - kSSReplyDataOffset), source, 0, ec);
    if (ec == net::error::would_block) continue;
    if (ec) co_return;
    // Only traffic from destinations extends the association; datagrams from the client do not
    // touch this time.
    watch->last = std::chrono::steady_clock::now();
    const auto cred = user->Credential();
    auto reply = SealUdpReply(*cred, block.span(), n, source);
    if (reply.empty()) continue;  // too large for the buffer: dropped, the association stays
    // Download is salt, address and data; the tag is not counted.
    user->AddDownNoLimit(int64_t(reply.size() - kSSTagSize));
    auto [sec, sent] = co_await portSocket->async_send_to(net::buffer(reply.data(), reply.size()), client, kTuple);
    if (sec) co_return;
  }
}

}  // namespace

boost::system::result<UdpSocketPtr> ShadowsocksServer::createRemoteUdp(const UdpSocketPtr& socket,
                                                                       const udp::endpoint& client,
                                                                       const std::string& key,
                                                                       const ShadowsocksUserPtr& user) {
  auto remote = util::network::OpenUdpSocket(socket->get_executor(), 0);
  if (!remote) return remote.error();
  // Registered before the relay is spawned, so the entry exists by the time the completion handler
  // removes it.
  natMap_->Set(key, *remote);
  auto natMap = natMap_;
  // The handler captures the NAT map, not the server, so an association can finish its cleanup
  // after the server is gone.
  net::co_spawn(socket->get_executor(), ReplyRelay(*remote, socket, client, user),
                [natMap, key, remote = *remote](std::exception_ptr e) {
                  if (e) log::Println("ss udp panic err:", util::FaultText(e));
                  error_code ignored;
                  remote->close(ignored);
                  natMap->DelIf(key, remote);
                });
  return *remote;
}

net::awaitable<void> ShadowsocksServer::handleUDP(const UdpSocketPtr& socket, const udp::endpoint& client,
                                                  std::span<const uint8_t> packet, const SSUserTable& table,
                                                  std::span<uint8_t> out, const std::shared_ptr<UdpLanes>& lanes) {
  try {
    const std::string ip = HostText(client.address());
    if (IsBlockedIp(ip)) co_return;
    auto unpacked = unpackUdp(*ipUserCache_, ip, packet, table, out);
    if (!unpacked) co_return;
    auto& user = unpacked->user;
    user->AddUpNoLimit(int64_t(packet.size()));
    // Alive only while this datagram is handled.
    auto admission = session::Admit(*this, user, ip, socket->get_executor());
    if (!admission) co_return;

    util::BytesReader reader(unpacked->payload);
    auto target = util::network::DecodeAtypAddrPort(reader);
    if (target.ec) co_return;
    session::Target dest{
        .isName = target.atyp == 3, .addr = target.addr, .port = target.port, .network = session::Network::kUdp};
    auto addrs = session::ScreenAtOnce(*this, *user, dest);
    const auto data = reader.ReadLeft();
    std::string key = EndpointText(client);
    auto lane = lanes->byClient.find(key);
    if (addrs && lane == lanes->byClient.end()) {
      if (!addrs->empty()) co_await sendUdp(socket, client, key, user, addrs->front(), target.port, data);
      co_return;
    }
    // A name to look up, or datagrams of the association waiting already: behind them, off the loop.
    if (lanes->bytes + data.size() > UdpLanes::kPortBytes) co_return;
    if (lane != lanes->byClient.end() && lane->second.size() >= UdpLanes::kLaneDatagrams) co_return;
    const bool fresh = lane == lanes->byClient.end();
    if (fresh) lane = lanes->byClient.try_emplace(key).first;
    lane->second.push_back({.dest = std::move(dest),
                            .addrs = std::move(addrs),
                            .data = std::vector<uint8_t>(data.begin(), data.end()),
                            .user = user,
                            .admission = std::move(admission)});
    lanes->bytes += data.size();
    if (fresh) {
      net::co_spawn(socket->get_executor(), drainLane(shared_from_this(), socket, client, std::move(key), lanes),
                    [](std::exception_ptr e) {
                      if (e) log::Println("handle ss udp panic err:", util::FaultText(e));
                    });
    }
  } catch (...) {
    log::Println("handle ss udp panic err:", util::FaultText(std::current_exception()));
  }
}

net::awaitable<void> ShadowsocksServer::drainLane(std::shared_ptr<ShadowsocksServer> self, UdpSocketPtr socket,
                                                  udp::endpoint client, std::string key,
                                                  std::shared_ptr<UdpLanes> lanes) {
  // The lane stays in the map while a look-up runs, so that later datagrams queue behind it.
  struct Leave {
    UdpLanes& lanes;
    const std::string& key;
    ~Leave() {
      if (auto it = lanes.byClient.find(key); it != lanes.byClient.end()) {
        for (const auto& d : it->second) lanes.bytes -= d.data.size();
        lanes.byClient.erase(it);
      }
    }
  } leave{*lanes, key};
  for (;;) {
    auto& lane = lanes->byClient.at(key);
    if (lane.empty()) co_return;
    auto& d = lane.front();  // stays in place while others are queued behind it
    if (!d.addrs) d.addrs = co_await session::ScreenLookUp(*self, *d.user, d.dest);
    if (!d.addrs->empty() && socket->is_open() && !self->isClosed())
      co_await self->sendUdp(socket, client, key, d.user, d.addrs->front(), d.dest.port, d.data);
    auto& after = lanes->byClient.at(key);
    lanes->bytes -= after.front().data.size();
    after.pop_front();
  }
}

net::awaitable<void> ShadowsocksServer::sendUdp(const UdpSocketPtr& socket, const udp::endpoint& client,
                                                const std::string& key, const ShadowsocksUserPtr& user,
                                                const net::ip::address& address, uint16_t port,
                                                std::span<const uint8_t> data) {
  auto remote = natMap_->Get(key);
  if (!remote) {
    auto created = createRemoteUdp(socket, client, key, user);
    if (!created) co_return;
    remote = *created;
  }
  // A dual-stack association socket reaches IPv4 destinations through their mapped form.
  auto to = util::network::MappedFor(*remote, address);
  if (!to) co_return;
  co_await remote->async_send_to(net::buffer(data.data(), data.size()), udp::endpoint(*to, port),
                                 kTuple);  // a failed send is ignored
}

}  // namespace tarv::server::shadowsocks

namespace tarv::server {

ServerPtr CreateShadowsocksServer(NodePtr node) {
  return shadowsocks::CreateShadowsocksServer(std::move(node), util::network::IoPool::Global());
}

}  // namespace tarv::server
