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

#include "server/shadowsocks/bloom_ring.h"
#include "server/shadowsocks/ss_error.h"
#include "util/bytes_reader.h"
#include "util/fault.h"
#include "util/logger/logger.h"
#include "util/network/addr.h"
#include "util/network/dial.h"
#include "util/network/block_pool.h"
#include "util/network/listener.h"
#include "util/random.h"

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

struct Candidate {
  ShadowsocksUserPtr user;
  UserWrapperPtr cached;  // set for a user found through the IP's cache
};

}  // namespace

net::awaitable<result<ShadowsocksRequestPtr>> ParseShadowsocksRequest(IpUserCache& cache, std::string ip,
                                                                      util::BufferPtr client,
                                                                      const SSUserTable& portUsers) {
  const auto port = portUsers.Load();
  const auto cachedMap = cache.GetUserMap(ip);
  std::vector<Candidate> candidates;
  if (cachedMap) {
    for (auto& e : cachedMap->Snapshot()) candidates.push_back({e->SSUser, e});
  }
  const size_t cachedCount = candidates.size();
  for (const auto& u : port->users) {
    const bool isCached = std::any_of(candidates.begin(), candidates.begin() + cachedCount,
                                      [&](const Candidate& c) { return c.user->Id() == u->Id(); });
    if (!isCached) candidates.push_back({u, nullptr});
  }

  // The client's first bytes, read only as far as the candidate in hand needs and never twice.
  std::array<uint8_t, kHeadSize> head;
  size_t have = 0;
  std::array<bool, kSSMaxSaltSize + 1> saltChecked{};
  error_code lastError = SSErrc::kNoUser;

  const Candidate* found = nullptr;
  SSCredentialPtr cred;
  uint8_t length[2];
  for (const auto& c : candidates) {
    auto cr = c.user->Credential();
    if (!cr->Params()) continue;  // no AEAD: matches nothing
    const size_t s = cr->SaltSize();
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
    if (!cr->TrialOpen(salt, std::span<const uint8_t>(head.data() + s, kSSLengthSize), length)) {
      lastError = SSErrc::kDecrypt;
      continue;
    }
    found = &c;
    cred = std::move(cr);
    break;
  }
  if (!found) co_return lastError;

  const size_t s = cred->SaltSize();
  AddSalt(std::span<const uint8_t>(head.data(), s));
  if (found->cached) {
    found->cached->Refresh(CacheNow());
  } else {
    cache.AddUser(ip, found->user);
  }
  // A user matched through the cache may since have left this port (or the server): only the port's own users
  // are served on it.
  auto user = port->Get(found->user->Id());
  if (!user) co_return error_code(SSErrc::kUserGone);
  if (auto wait = user->AddUp(int64_t(have)); wait > kNoWait) co_await util::network::HoldBack(wait);

  auto req = std::make_shared<ShadowsocksRequest>();
  req->SSUser = user;
  req->credential_ = cred;
  req->params_ = cred->Params();
  req->clientBuffer_ = client;
  if (auto conn = client->GetConn()) req->clientConn_ = *conn;
  cred->DeriveKey(std::span<const uint8_t>(head.data(), s), req->decryptKey_);
  if (!req->ensureDecrypter()) co_return error_code(SSErrc::kDecrypt);
  const size_t nonceSize = cred->NonceSize();
  auto nonce = std::span(req->decrypterNonce_.data(), nonceSize);
  Increment(nonce);

  // The first payload: whatever of it came with the head, then the rest.
  const size_t p = size_t(length[0]) << 8 | length[1];
  auto& payload = req->firstPayload_;
  payload.resize(p + kSSTagSize);
  const size_t already = have - (s + kSSLengthSize);  // at most 16, never more than p + 16
  std::memcpy(payload.data(), head.data() + s + kSSLengthSize, already);
  if (already < payload.size()) {
    auto r = co_await client->ReadFull(std::span(payload.data() + already, payload.size() - already));
    if (auto wait = user->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
    if (r.ec) co_return r.ec;
  }
  if (!req->decrypter_->Open(nonce, payload, payload.data())) co_return error_code(SSErrc::kDecrypt);
  Increment(nonce);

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

ShadowsocksRequest::~ShadowsocksRequest() {
  OPENSSL_cleanse(decryptKey_.data(), decryptKey_.size());
  OPENSSL_cleanse(encryptKey_.data(), encryptKey_.size());
}

bool ShadowsocksRequest::ensureDecrypter() {
  if (!decrypter_) decrypter_ = Aead::Create(*params_, std::span(decryptKey_.data(), params_->keySize));
  return decrypter_.has_value();
}

bool ShadowsocksRequest::ensureEncrypter() {
  if (!encrypter_) encrypter_ = Aead::Create(*params_, std::span(encryptKey_.data(), params_->keySize));
  return encrypter_.has_value();
}

net::awaitable<result<size_t>> ShadowsocksRequest::Read(std::span<uint8_t> block) {
  std::array<uint8_t, kSSLengthSize> sealedLength;
  auto r = co_await clientBuffer_->ReadFull(sealedLength);
  if (auto wait = SSUser->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
  if (r.ec) co_return r.ec;
  if (!ensureDecrypter()) co_return error_code(SSErrc::kDecrypt);
  auto nonce = std::span(decrypterNonce_.data(), params_->nonceSize);
  uint8_t length[2];
  if (!decrypter_->Open(nonce, sealedLength, length)) co_return error_code(SSErrc::kDecrypt);
  Increment(nonce);

  const size_t sealed = (size_t(length[0]) << 8 | length[1]) + kSSTagSize;
  if (sealed > block.size()) co_return error_code(SSErrc::kChunkTooLarge);
  r = co_await clientBuffer_->ReadFull(block.first(sealed));
  if (auto wait = SSUser->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
  if (r.ec) co_return r.ec;
  if (!decrypter_->Open(nonce, block.first(sealed), block.data())) co_return error_code(SSErrc::kDecrypt);
  Increment(nonce);
  co_return sealed - kSSTagSize;
}

error_code ShadowsocksRequest::initEncrypter(std::span<uint8_t> salt) {
  if (!util::PublicRandom(salt)) return make_error_code(boost::system::errc::io_error);
  credential_->DeriveKey(salt, encryptKey_);
  encrypterNonce_.fill(0);
  encrypter_.reset();
  if (!ensureEncrypter()) return SSErrc::kDecrypt;
  return {};
}

result<uint8_t*> ShadowsocksRequest::sealAt(uint8_t* payload, size_t n) {
  if (n > kSSMaxPayload) return error_code(SSErrc::kChunkTooLarge);
  uint8_t* lengthAt = payload - kSSLengthSize;
  uint8_t* start = lengthAt;
  if (!saltSent_) {
    const size_t s = credential_->SaltSize();
    start = lengthAt - s;
    if (auto ec = initEncrypter(std::span(start, s))) return ec;
    saltSent_ = true;
  } else if (!ensureEncrypter()) {
    return error_code(SSErrc::kDecrypt);
  }
  auto nonce = std::span(encrypterNonce_.data(), params_->nonceSize);
  const uint8_t length[2] = {uint8_t(n >> 8), uint8_t(n)};
  if (!encrypter_->Seal(nonce, length, lengthAt)) return error_code(SSErrc::kDecrypt);
  Increment(nonce);
  if (!encrypter_->Seal(nonce, std::span<const uint8_t>(payload, n), payload)) return error_code(SSErrc::kDecrypt);
  Increment(nonce);
  return start;
}

result<std::span<const uint8_t>> ShadowsocksRequest::sealChunk(std::span<uint8_t> block, size_t n) {
  if (n > kSSMaxPayload || block.size() < kSSWriteHeadroom + n + kSSTagSize) return error_code(SSErrc::kChunkTooLarge);
  uint8_t* payload = block.data() + kSSWriteHeadroom;
  auto start = sealAt(payload, n);
  if (!start) return start.error();
  return std::span<const uint8_t>(*start, payload + n + kSSTagSize);
}

net::awaitable<error_code> ShadowsocksRequest::Write(std::span<uint8_t> block, size_t n) {
  auto sealed = sealChunk(block, n);
  if (!sealed) co_return sealed.error();
  if (auto wait = SSUser->AddDown(int64_t(kSSLengthSize + n + kSSTagSize)); wait > kNoWait) {
    co_await util::network::HoldBack(wait);
  }
  auto w = co_await clientBuffer_->Write(*sealed);
  co_return w.ec;
}

// ---- the callback-driven relay ----

void ShadowsocksRequest::upStep() {
  auto& d = up_;
  auto& client = *clientConn_;
  auto& target = *remoteConn_;
  int writes = 0;
  while (!d.ended) {
    if (d.writing) {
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
      d.writing = false;
      if (d.begin == d.end) d.block.Release();  // all of it used: an idle stream keeps no block
      if (++writes == kYieldEvery) return yieldThen(&ShadowsocksRequest::upStep);
      continue;
    }
    const size_t need = d.sealed ? d.sealed : kSSLengthSize;
    if (d.end - d.begin < need) {
      if (d.npending > 0) {  // send what is open before reading on (the payloads live in the block)
        d.writing = true;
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
      auto r = client.TryRead(d.block.span().subspan(d.end));
      if (r.ec == net::error::would_block) {
        if (d.begin == d.end) {
          // Nothing in hand: wait for the client without a block or a cipher context.
          d.block.Release();
          decrypter_.reset();
        }
        return waitFor(client, false, &ShadowsocksRequest::upStep);
      }
      if (r.ec) return endDirection(d);
      d.end += r.n;
      continue;
    }

    if (!d.counted) {
      d.counted = true;
      if (auto wait = SSUser->AddUp(int64_t(need)); wait > kNoWait) {
        return holdFor(d, wait, &ShadowsocksRequest::upStep);
      }
    }
    d.counted = false;
    if (!ensureDecrypter()) return endDirection(d);
    auto nonce = std::span(decrypterNonce_.data(), params_->nonceSize);
    uint8_t* at = d.block.data() + d.begin;
    if (!d.sealed) {
      uint8_t length[2];
      if (!decrypter_->Open(nonce, std::span<const uint8_t>(at, kSSLengthSize), length)) return endDirection(d);
      Increment(nonce);
      d.begin += kSSLengthSize;
      d.sealed = (size_t(length[0]) << 8 | length[1]) + kSSTagSize;
      if (d.sealed > kSSBlockSize) return endDirection(d);  // larger than the block: ends the stream
      continue;
    }
    if (!decrypter_->Open(nonce, std::span<const uint8_t>(at, d.sealed), at)) return endDirection(d);
    Increment(nonce);
    if (d.sealed > kSSTagSize) d.pending[d.npending++] = net::const_buffer(at, d.sealed - kSSTagSize);
    d.begin += d.sealed;
    d.sealed = 0;
    if (d.npending == d.pending.size()) d.writing = true;
  }
}

void ShadowsocksRequest::downStep() {
  auto& d = down_;
  auto& client = *clientConn_;
  auto& target = *remoteConn_;
  int writes = 0;
  while (!d.ended) {
    if (d.writing) {
      renew(client, true);
      auto w = client.TryWrite(std::span<const uint8_t>(d.block.data() + d.wBegin, d.wEnd - d.wBegin));
      if (w.ec == net::error::would_block) return waitFor(client, true, &ShadowsocksRequest::downStep);
      if (w.ec) return endDirection(d);
      d.wBegin += w.n;
      if (d.wBegin < d.wEnd) continue;
      d.writing = false;
      d.block.Release();
      if (++writes == kYieldEvery) return yieldThen(&ShadowsocksRequest::downStep);
      continue;
    }
    // Read what the target has into the payload slots of a pooled block, each behind room for its length (and
    // the first behind room for the salt too).
    renew(target, false);
    d.block = Block::Acquire(kSSDownBlockSize);
    std::array<net::mutable_buffer, kSSDownChunks> slots;
    for (size_t i = 0; i < kSSDownChunks; ++i) {
      slots[i] = net::buffer(d.block.data() + kSSWriteHeadroom + i * kSSDownSlot, kSSMaxPayload);
    }
    auto r = target.TryReadv(slots);
    if (r.ec == net::error::would_block) {
      d.block.Release();
      encrypter_.reset();  // idle: no cipher context while waiting
      return waitFor(target, false, &ShadowsocksRequest::downStep);
    }
    if (r.ec) return endDirection(d);
    // Every slot but the last one used is full, so the sealed chunks are contiguous.
    size_t left = r.n;
    int64_t sealedBytes = 0;
    for (size_t i = 0; left > 0; ++i) {
      const size_t n = std::min(left, kSSMaxPayload);
      uint8_t* payload = d.block.data() + kSSWriteHeadroom + i * kSSDownSlot;
      auto start = sealAt(payload, n);
      if (!start) return endDirection(d);
      if (i == 0) d.wBegin = size_t(*start - d.block.data());
      d.wEnd = size_t(payload - d.block.data()) + n + kSSTagSize;
      sealedBytes += int64_t(kSSLengthSize + n + kSSTagSize);
      left -= n;
    }
    d.writing = true;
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
  if (d.ended) return;
  d.ended = true;
  if (&d == &up_) {
    // Client bytes are counted a piece at a time as they are opened; what arrived of a piece never completed
    // (a stream cut short) is upload all the same.
    const size_t have = d.end - d.begin;
    const size_t counted = d.counted ? (d.sealed ? d.sealed : kSSLengthSize) : 0;
    if (have > counted) SSUser->AddUpNoLimit(int64_t(have - counted));  // the stream is over: no hold-back
  }
  d.writing = false;
  d.block.Release();
  closeBoth();
  if (!up_.ended || !down_.ended) return;
  decrypter_.reset();
  encrypter_.reset();
  if (auto done = std::exchange(onDone_, nullptr)) done();
}

void ShadowsocksRequest::startRelay(std::function<void()> onDone) {
  onDone_ = std::move(onDone);
  auto tcp = std::dynamic_pointer_cast<util::TCPBuffer>(clientBuffer_);
  clientDeadlines_ = !tcp || !tcp->KeepAlive();
  remoteDeadlines_ = !std::static_pointer_cast<util::TCPBuffer>(remoteBuffer_)->KeepAlive();
  // The target has only just been sent the first data: wait for its answer rather than try a read that would
  // block (the wait completes at once if it has spoken first).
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
  auto dial = co_await util::network::DialTCP(Addr, Port);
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
