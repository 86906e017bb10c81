#include "server/shadowsocks/shadowsocks_request.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include "server/session/session.h"
#include "server/shadowsocks/bloom_ring.h"
#include "server/shadowsocks/ss_candidates.h"
#include "server/shadowsocks/ss_error.h"
#include "util/bytes_reader.h"
#include "util/fault.h"
#include "util/logger/logger.h"
#include "util/network/addr.h"
#include "util/network/block_pool.h"
#include "util/network/dial.h"
#include "util/network/listener.h"

namespace tarv::server::shadowsocks {

using boost::system::error_code;
using boost::system::result;
using util::network::Block;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::chrono::nanoseconds kNoWait{0};
// Chunks a relay direction writes in one go before it lets the other tasks of its thread run.
constexpr int kYieldEvery = 16;
// The most read before the user is known: the largest salt and a sealed length.
constexpr size_t kHeadSize = kSSMaxSaltSize + kSSLengthSize;
static_assert(kHeadSize == 50);

}  // namespace

net::awaitable<result<ShadowsocksRequestPtr>> ParseShadowsocksRequest(IpUserCache& cache, std::string ip,
                                                                      util::BufferPtr client,
                                                                      const SSUserTable& portUsers) {
  // Reset once the user is known: the first payload may take long to come, and the walk holds the port's users.
  std::optional<CandidateWalk> walk(std::in_place, cache, ip, portUsers.Load());
  CandidateBatches batches(*walk);
  SaltKdfs kdfs;

  // The client's first bytes, read only as far as the candidates in hand need and never twice.
  std::array<uint8_t, kHeadSize> head;
  size_t have = 0;
  std::array<bool, kSSMaxSaltSize + 1> saltChecked{};
  error_code lastError = SSErrc::kNoUser;

  CandidateWalk::Candidate found;
  SSCredentialPtr cred;
  uint8_t length[2];
  // The subkey the matching trial derived: the opener goes on with it rather than derive it again.
  std::array<uint8_t, kSSMaxSaltSize> subkey;
  struct Wipe {
    std::array<uint8_t, kSSMaxSaltSize>& key;
    ~Wipe() { OPENSSL_cleanse(key.data(), key.size()); }
  } wipe{subkey};
  for (auto group = batches.Next(); !group.empty(); group = batches.Next()) {
    const size_t s = group[0].key->SaltSize();
    const size_t need = s + kSSLengthSize;
    if (have < need) {
      auto r = co_await client->ReadFull(std::span(head.data() + have, need - have));
      have += r.n;
      if (r.ec) co_return r.ec;
    }
    const auto salt = std::span<const uint8_t>(head.data(), s);
    if (!saltChecked[s]) {
      if (TestSalt(salt)) co_return error_code(SSErrc::kSaltRepeated);
      saltChecked[s] = true;
    }
    std::array<TrialCandidate, SaltKdf::kMaxBatch> trial;
    for (size_t i = 0; i < group.size(); ++i) trial[i] = {group[i].key->params, group[i].key->Psk()};
    const int hit = TrialOpenFirst(std::span(trial.data(), group.size()), kdfs.For(salt),
                                   std::span<const uint8_t>(head.data() + s, kSSLengthSize), length, subkey);
    if (hit < 0) {
      lastError = SSErrc::kDecrypt;
      continue;
    }
    found = group[size_t(hit)];
    cred = found.key->cred;
    break;
  }
  if (!found.user) co_return lastError;

  const size_t s = cred->SaltSize();
  AddSalt(std::span<const uint8_t>(head.data(), s));
  if (found.cached) {
    found.cached->Refresh(CacheNow());
  } else {
    cache.AddUser(ip, *found.user);
  }
  // Only the port's own users are tried, and the walk holds the port's snapshot: the user is the port's.
  const ShadowsocksUserPtr user = *found.user;
  walk.reset();
  if (auto wait = user->AddUp(int64_t(have)); wait > kNoWait) co_await util::network::HoldBack(wait);

  auto req = std::make_shared<ShadowsocksRequest>(cred);
  req->SSUser = user;
  req->clientBuffer_ = client;
  if (auto conn = client->GetConn()) req->clientConn_ = *conn;
  // The salt and the first length were opened by the trial decryption, with the subkey it leaves.
  auto& opener = req->opener_;
  opener.SaltOpened(std::span<const uint8_t>(subkey.data(), cred->Params()->keySize));
  opener.LengthOpened(size_t(length[0]) << 8 | length[1]);

  // The first payload: whatever of it came with the head, then the rest.
  auto& payload = req->firstPayload_;
  payload.resize(opener.Need());
  const size_t already = have - (s + kSSLengthSize);  // at most 16, never more than P + 16
  std::memcpy(payload.data(), head.data() + s + kSSLengthSize, already);
  if (already < payload.size()) {
    auto r = co_await client->ReadFull(std::span(payload.data() + already, payload.size() - already));
    if (auto wait = user->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
    if (r.ec) co_return r.ec;
  }
  auto opened = opener.Open(payload);
  if (!opened) co_return opened.error();
  const size_t p = opened->payload.size();

  util::BytesReader reader(std::span<const uint8_t>(payload.data(), p));
  auto addr = util::network::DecodeAtypAddrPort(reader);
  if (addr.ec) co_return addr.ec;
  req->AddrType = addr.atyp;
  req->Addr = std::move(addr.addr);
  req->Port = addr.port;
  req->firstDataOffset_ = size_t(reader.Index());
  req->firstDataSize_ = p - req->firstDataOffset_;
  co_return req;
}

// ---- the callback-driven relay ----

void ShadowsocksRequest::upStep() {
  using Phase = Direction::Phase;
  auto& d = up_;
  auto& client = *clientConn_;
  auto& target = *remoteConn_;
  int writes = 0;
  while (d.phase != Phase::kEnded) {
    if (d.phase == Phase::kWrite) {
      // The opened payloads of everything read so far leave in one write.
      renew(target, true);
      auto w = target.TryWritev(std::span<const net::const_buffer>(d.pending.data(), d.npending));
      if (w.ec == net::error::would_block) return waitFor(target, true, &ShadowsocksRequest::upStep);
      if (w.ec) return endDirection(d);
      size_t n = w.n;
      size_t first = 0;
      while (first < d.npending && n >= d.pending[first].size()) {
        n -= d.pending[first].size();
        ++first;
      }
      if (first < d.npending) {
        d.pending[first] += n;
        std::move(d.pending.begin() + first, d.pending.begin() + d.npending, d.pending.begin());
        d.npending -= first;
        continue;
      }
      d.npending = 0;
      d.phase = Phase::kRead;
      if (d.begin == d.end) d.block.Release();  // all of it used: an idle stream keeps no block
      if (++writes == kYieldEvery) return yieldThen(&ShadowsocksRequest::upStep);
      continue;
    }
    const size_t need = opener_.Need();
    if (d.end - d.begin < need) {
      if (d.npending > 0) {  // send what is open before reading on (the payloads live in the block)
        d.phase = Phase::kWrite;
        continue;
      }
      if (!d.block) {
        d.block = Block::Acquire(kSSUpBlockSize);
        d.begin = d.end = 0;
      } else if (d.block.size() - d.begin < need || d.begin == d.end) {
        std::memmove(d.block.data(), d.block.data() + d.begin, d.end - d.begin);
        d.end -= d.begin;
        d.begin = 0;
      }
      renew(client, false);
      const auto room = d.block.span().subspan(d.end);
      util::network::IoResult r{0, net::error::would_block};
      if (!std::exchange(d.drained, false)) r = client.TryRead(room);
      if (r.ec == net::error::would_block) {
        if (d.begin == d.end) {
          // Nothing in hand: wait for the client without a block or a cipher context.
          d.block.Release();
          opener_.Release();
        }
        return waitFor(client, false, &ShadowsocksRequest::upStep);
      }
      if (r.ec) return endDirection(d);
      d.end += r.n;
      continue;
    }

    // Each piece is counted (and held back) once it is whole, before it is opened.
    if (d.counted == 0) {
      d.counted = need;
      if (auto wait = SSUser->AddUp(int64_t(need)); wait > kNoWait) {
        return holdFor(d, wait, &ShadowsocksRequest::upStep);
      }
    }
    auto opened = opener_.Open(d.block.span().subspan(d.begin, d.end - d.begin));
    if (!opened) return endDirection(d);  // a forged chunk, or one larger than the block: ends the stream
    d.begin += opened->used;
    d.counted = 0;
    if (!opened->payload.empty()) {
      d.pending[d.npending++] = net::const_buffer(opened->payload.data(), opened->payload.size());
      if (d.npending == d.pending.size()) d.phase = Phase::kWrite;
    }
  }
}

void ShadowsocksRequest::downStep() {
  using Phase = Direction::Phase;
  auto& d = down_;
  auto& client = *clientConn_;
  auto& target = *remoteConn_;
  int writes = 0;
  while (d.phase != Phase::kEnded) {
    if (d.phase == Phase::kWrite) {
      renew(client, true);
      auto w = client.TryWrite(std::span<const uint8_t>(d.block.data() + d.wBegin, d.wEnd - d.wBegin));
      if (w.ec == net::error::would_block) return waitFor(client, true, &ShadowsocksRequest::downStep);
      if (w.ec) return endDirection(d);
      d.wBegin += w.n;
      if (d.wBegin < d.wEnd) continue;
      d.phase = Phase::kRead;
      d.block.Release();
      if (++writes == kYieldEvery) return yieldThen(&ShadowsocksRequest::downStep);
      continue;
    }
    // Read what the target has into the payload slots of a pooled block, each behind room for its length (and
    // the first behind room for the salt too).
    renew(target, false);
    if (std::exchange(d.drained, false)) {
      sealer_.Release();
      return waitFor(target, false, &ShadowsocksRequest::downStep);
    }
    d.block = Block::Acquire(kSSDownBlockSize);
    std::array<net::mutable_buffer, kSSDownChunks> slots;
    for (size_t i = 0; i < kSSDownChunks; ++i) {
      slots[i] = net::buffer(d.block.data() + kSSWriteHeadroom + i * kSSDownSlot, kSSMaxPayload);
    }
    auto r = target.TryReadv(slots);
    if (r.ec == net::error::would_block) {
      d.block.Release();
      sealer_.Release();  // idle: no cipher context while waiting
      return waitFor(target, false, &ShadowsocksRequest::downStep);
    }
    if (r.ec) return endDirection(d);
    d.drained = !std::exchange(d.readOnce, true) && r.n < kSSDownChunks * kSSMaxPayload;
    // Every slot but the last one used is full, so the sealed chunks are contiguous.
    size_t left = r.n;
    int64_t sealedBytes = 0;
    for (size_t i = 0; left > 0; ++i) {
      const size_t n = std::min(left, kSSMaxPayload);
      const size_t at = kSSWriteHeadroom + i * kSSDownSlot;
      auto sealed = sealer_.Seal(d.block.span(), at, n);
      if (!sealed) return endDirection(d);
      if (i == 0) d.wBegin = size_t(sealed->data() - d.block.data());
      d.wEnd = at + n + kSSTagSize;
      sealedBytes += int64_t(kSSLengthSize + n + kSSTagSize);
      left -= n;
    }
    d.phase = Phase::kWrite;
    if (auto wait = SSUser->AddDown(sealedBytes); wait > kNoWait) {
      return holdFor(d, wait, &ShadowsocksRequest::downStep);
    }
  }
}

void ShadowsocksRequest::runStep(void (ShadowsocksRequest::*step)()) {
  try {
    (this->*step)();
  } catch (...) {
    log::Println("ss handle tcp panic err:", util::FaultText(std::current_exception()));
    endDirection(step == &ShadowsocksRequest::upStep ? up_ : down_);
  }
}

void ShadowsocksRequest::waitFor(util::network::Conn& conn, bool write, void (ShadowsocksRequest::*step)()) {
  conn.AsyncWaitReady(write, [self = shared_from_this(), step](const error_code& ec) {
    if (ec) return self->endDirection(step == &ShadowsocksRequest::upStep ? self->up_ : self->down_);
    self->runStep(step);
  });
}

void ShadowsocksRequest::holdFor(Direction& d, std::chrono::nanoseconds wait, void (ShadowsocksRequest::*step)()) {
  if (!d.hold) d.hold.emplace(clientConn_->get_executor());
  d.hold->expires_after(std::min(wait, util::network::kMaxHoldBack));
  d.hold->async_wait([self = shared_from_this(), step](const error_code& ec) {
    // Cancelled: the relay is ending (both connections are closed).
    if (ec) return self->endDirection(step == &ShadowsocksRequest::upStep ? self->up_ : self->down_);
    self->runStep(step);
  });
}

void ShadowsocksRequest::yieldThen(void (ShadowsocksRequest::*step)()) {
  net::post(clientConn_->get_executor(), [self = shared_from_this(), step] { self->runStep(step); });
}

void ShadowsocksRequest::renew(util::network::Conn& conn, bool write) const {
  if (!(&conn == clientConn_ ? clientDeadlines_ : remoteDeadlines_)) return;
  const auto at = std::chrono::steady_clock::now() + util::network::Timeouts().io.load();
  if (write) {
    conn.SetWriteDeadline(at);
  } else {
    conn.SetReadDeadline(at);
  }
}

// Whichever direction ends first ends the other: closing both connections fails the other's pending wait.
void ShadowsocksRequest::endDirection(Direction& d) {
  using Phase = Direction::Phase;
  if (d.phase == Phase::kEnded) return;
  d.phase = Phase::kEnded;
  if (&d == &up_) {
    // Client bytes are counted a piece at a time as they are opened; what arrived of a piece never completed
    // (a stream cut short) is upload all the same.
    const size_t have = d.end - d.begin;
    if (have > d.counted) SSUser->AddUpNoLimit(int64_t(have - d.counted));  // the stream is over: no hold-back
  }
  d.block.Release();
  closeBoth();
  if (up_.phase != Phase::kEnded || down_.phase != Phase::kEnded) return;
  opener_.Release();
  sealer_.Release();
  if (auto done = std::exchange(onDone_, nullptr)) done();
}

void ShadowsocksRequest::startRelay(std::function<void()> onDone) {
  onDone_ = std::move(onDone);
  auto tcp = std::dynamic_pointer_cast<util::TCPBuffer>(clientBuffer_);
  clientDeadlines_ = !tcp || !tcp->KeepAlive();
  remoteDeadlines_ = !std::static_pointer_cast<util::TCPBuffer>(remoteBuffer_)->KeepAlive();
  // The target has only just been sent the first data: wait for its answer rather than try a read that would
  // block (the wait completes at once if it has spoken first). The client has sent its request and most often
  // waits for the answer too.
  up_.drained = true;
  waitFor(*remoteConn_, false, &ShadowsocksRequest::downStep);
  runStep(&ShadowsocksRequest::upStep);
}

void ShadowsocksRequest::closeBoth() {
  if (clientConn_) clientConn_->Close();
  if (remoteConn_) remoteConn_->Close();
  if (up_.hold) up_.hold->cancel();
  if (down_.hold) down_.hold->cancel();
}

net::awaitable<error_code> ShadowsocksRequest::StartHandle(bool detached) {
  if (!clientConn_) co_return make_error_code(boost::system::errc::not_supported);  // the relay needs a socket
  boost::system::result<std::shared_ptr<util::network::Conn>> dial = error_code{};
  if (Addresses.empty())
    dial = co_await util::network::DialTCP(Addr, Port);
  else
    dial = co_await session::DialFirst(Addresses, Port);
  if (!dial) co_return dial.error();
  remoteConn_ = std::move(*dial);
  remoteBuffer_ = util::CreateTCPBuffer(remoteConn_);

  if (firstDataSize_ > 0) co_await remoteBuffer_->Write(FirstData());
  firstPayload_ = {};
  firstDataSize_ = 0;

  if (detached) {
    startRelay(nullptr);
    co_return error_code{};
  }
  net::steady_timer done(co_await net::this_coro::executor, std::chrono::steady_clock::time_point::max());
  bool finished = false;
  startRelay([&done, &finished] {
    finished = true;
    done.cancel();
  });
  if (!finished) co_await done.async_wait(kTuple);
  co_return error_code{};
}

}  // namespace tarv::server::shadowsocks
