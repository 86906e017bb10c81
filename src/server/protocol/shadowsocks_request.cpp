#include "server/protocol/shadowsocks_request.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include "internal/bloom_ring.h"
#include "server/protocol/ss_error.h"
#include "util/bytes_reader.h"
#include "util/fault.h"
#include "util/logger/logger.h"
#include "util/network/addr.h"
#include "util/network/block_pool.h"
#include "util/network/listener.h"

namespace tarv::server::protocol {

using boost::system::error_code;
using boost::system::result;
using serveruser::kSSTagSize;
using util::network::Block;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::chrono::nanoseconds kNoWait{0};
// The most read before the user is known: the largest salt and a sealed length.
constexpr size_t kHeadSize = serveruser::kSSMaxSaltSize + kSSLengthSize;
static_assert(kHeadSize == 50);

struct Candidate {
  ShadowsocksUserPtr user;
  UserWrapperPtr cached;  // set for a user found through the IP's cache
};

// Holds the chunk back when the user's or the node's limiter says so.
net::awaitable<void> Count(std::chrono::nanoseconds wait) {
  if (wait > std::chrono::nanoseconds::zero()) co_await util::network::HoldBack(wait);
}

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
  std::array<bool, serveruser::kSSMaxSaltSize + 1> saltChecked{};
  error_code lastError = SSErrc::kNoUser;

  const Candidate* found = nullptr;
  serveruser::SSCredentialPtr cred;
  uint8_t length[2];
  for (const auto& c : candidates) {
    auto cr = c.user->Credential();
    if (!cr->Spec()) continue;  // no AEAD: matches nothing
    const size_t s = cr->SaltSize();
    const size_t need = s + kSSLengthSize;
    if (have < need) {
      auto r = co_await client->ReadFull(std::span(head.data() + have, need - have));
      have += r.n;
      if (r.ec) co_return r.ec;
    }
    const auto salt = std::span<const uint8_t>(head.data(), s);
    if (!saltChecked[s]) {
      if (internal::TestSalt(salt)) co_return error_code(SSErrc::kSaltRepeated);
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
  std::optional<serveruser::Aead> decrypter = cred->GetDecrypter(std::span<const uint8_t>(head.data(), cred->SaltSize()));
  if (!decrypter) co_return error_code(SSErrc::kDecrypt);

  const size_t s = cred->SaltSize();
  internal::AddSalt(std::span<const uint8_t>(head.data(), s));
  if (found->cached) {
    found->cached->Refresh(CacheNow());
  } else {
    cache.AddUser(ip, found->user);
  }
  // A user matched through the cache may since have left this port (or the server): only the port's own users
  // are served on it.
  auto user = port->Get(found->user->Id());
  if (!user) co_return error_code(SSErrc::kUserGone);
  co_await Count(user->AddUp(int64_t(have)));

  auto req = std::make_shared<ShadowsocksRequest>();
  req->SSUser = user;
  req->credential_ = cred;
  req->clientBuffer_ = client;
  req->decrypter_ = std::move(decrypter);
  const size_t nonceSize = cred->NonceSize();
  auto nonce = std::span(req->decrypterNonce_.data(), nonceSize);
  serveruser::Increment(nonce);

  // The first payload: whatever of it came with the head, then the rest.
  const size_t p = size_t(length[0]) << 8 | length[1];
  auto& payload = req->firstPayload_;
  payload.resize(p + kSSTagSize);
  const size_t already = have - (s + kSSLengthSize);  // at most 16, never more than p + 16
  std::memcpy(payload.data(), head.data() + s + kSSLengthSize, already);
  if (already < payload.size()) {
    auto r = co_await client->ReadFull(std::span(payload.data() + already, payload.size() - already));
    co_await Count(user->AddUp(int64_t(r.n)));
    if (r.ec) co_return r.ec;
  }
  if (!req->decrypter_->Open(nonce, payload, payload.data())) co_return error_code(SSErrc::kDecrypt);
  serveruser::Increment(nonce);

  util::BytesReader reader(std::span<const uint8_t>(payload.data(), p));
  auto addr = util::network::ReadAtypAddrPort2(reader);
  if (addr.ec) co_return addr.ec;
  req->AddrType = addr.atyp;
  req->Addr = std::move(addr.addr);
  req->Port = addr.port;
  req->firstDataOffset_ = size_t(reader.Index());
  req->firstDataSize_ = p - req->firstDataOffset_;
  co_return req;
}

net::awaitable<result<uint16_t>> ShadowsocksRequest::readLength() {
  auto r = co_await clientBuffer_->ReadFull(lengthDataBuf_);
  if (auto wait = SSUser->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
  if (r.ec) co_return r.ec;
  auto nonce = std::span(decrypterNonce_.data(), decrypter_->NonceSize());
  uint8_t length[2];
  if (!decrypter_->Open(nonce, lengthDataBuf_, length)) co_return error_code(SSErrc::kDecrypt);
  serveruser::Increment(nonce);
  co_return uint16_t(length[0] << 8 | length[1]);
}

net::awaitable<result<size_t>> ShadowsocksRequest::readPayload(std::span<uint8_t> block, uint16_t length) {
  const size_t sealed = size_t(length) + kSSTagSize;
  if (sealed > block.size()) co_return error_code(SSErrc::kChunkTooLarge);
  auto r = co_await clientBuffer_->ReadFull(block.first(sealed));
  if (auto wait = SSUser->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
  if (r.ec) co_return r.ec;
  auto nonce = std::span(decrypterNonce_.data(), decrypter_->NonceSize());
  if (!decrypter_->Open(nonce, block.first(sealed), block.data())) co_return error_code(SSErrc::kDecrypt);
  serveruser::Increment(nonce);
  co_return size_t(length);
}

net::awaitable<result<size_t>> ShadowsocksRequest::Read(std::span<uint8_t> block) {
  auto length = co_await readLength();
  if (!length) co_return length.error();
  co_return co_await readPayload(block, *length);
}

error_code ShadowsocksRequest::initEncrypter(std::span<uint8_t> salt) {
  if (RAND_bytes(salt.data(), int(salt.size())) != 1) return make_error_code(boost::system::errc::io_error);
  encrypter_ = credential_->GetEncrypter(salt);
  if (!encrypter_) return SSErrc::kDecrypt;
  encrypterNonce_.fill(0);
  return {};
}

net::awaitable<error_code> ShadowsocksRequest::Write(std::span<uint8_t> block, size_t n) {
  if (n > kSSMaxPayload || block.size() < kSSWriteHeadroom + n + kSSTagSize) {
    co_return error_code(SSErrc::kChunkTooLarge);
  }
  uint8_t* lengthAt = block.data() + kSSWriteHeadroom - kSSLengthSize;
  uint8_t* start = lengthAt;
  if (!encrypter_) {
    const size_t s = credential_->SaltSize();
    start = lengthAt - s;
    if (auto ec = initEncrypter(std::span(start, s))) co_return ec;
  }
  auto nonce = std::span(encrypterNonce_.data(), encrypter_->NonceSize());
  const uint8_t length[2] = {uint8_t(n >> 8), uint8_t(n)};
  if (!encrypter_->Seal(nonce, length, lengthAt)) co_return error_code(SSErrc::kDecrypt);
  serveruser::Increment(nonce);
  uint8_t* data = block.data() + kSSWriteHeadroom;
  if (!encrypter_->Seal(nonce, std::span<const uint8_t>(data, n), data)) co_return error_code(SSErrc::kDecrypt);
  serveruser::Increment(nonce);
  if (auto wait = SSUser->AddDown(int64_t(kSSLengthSize + n + kSSTagSize)); wait > kNoWait) {
    co_await util::network::HoldBack(wait);
  }
  auto w = co_await clientBuffer_->Write(std::span<const uint8_t>(start, data + n + kSSTagSize));
  co_return w.ec;
}

net::awaitable<void> ShadowsocksRequest::clientToTarget() {
  for (;;) {
    // The block is taken only once a length has arrived: an idle connection pins none.
    auto length = co_await readLength();
    if (!length) co_return;
    Block block = Block::Acquire(kSSBlockSize);
    auto n = co_await readPayload(block.span(), *length);
    if (!n) co_return;
    auto w = co_await remoteBuffer_->Write(std::span<const uint8_t>(block.data(), *n));
    if (w.ec) co_return;
  }
}

net::awaitable<void> ShadowsocksRequest::targetToClient() {
  for (;;) {
    // Wait until the target has something, then read it into a pooled block behind room for salt and length.
    Block block;
    util::network::IoResult r;
    for (;;) {
      block = Block::Acquire(kSSBlockSize);
      r = remoteConn_->TryRead(block.span().subspan(kSSWriteHeadroom, kSSMaxPayload));
      if (r.ec != net::error::would_block) break;
      block.Release();
      auto ec = co_await remoteConn_->WaitReady();
      if (ec) {
        r = {0, ec};
        break;
      }
    }
    if (r.n > 0) {
      auto ec = co_await Write(block.span(), r.n);
      if (ec) co_return;
    }
    if (r.ec) co_return;
  }
}

namespace {

// The done signals of the two relay directions: the first wakes StartHandle, a later one finds nobody waiting.
struct DoneSignals {
  explicit DoneSignals(const net::any_io_executor& ex) : wake(ex, util::network::Clock::time_point::max()) {}
  net::steady_timer wake;
  int done = 0;
  void Done() {
    if (++done == 1) wake.cancel();
  }
};

void SpawnDirection(const net::any_io_executor& ex, net::awaitable<void> direction,
                    std::shared_ptr<DoneSignals> signals) {
  net::co_spawn(ex, std::move(direction), [signals](std::exception_ptr e) {
    if (e) log::Println("ss handle tcp panic err:", util::FaultText(e));
    signals->Done();
  });
}

// Runs a member coroutine with the request kept alive for as long as it runs.
net::awaitable<void> KeepAlive([[maybe_unused]] ShadowsocksRequestPtr self, net::awaitable<void> body) {
  co_await std::move(body);
}

}  // namespace

net::awaitable<error_code> ShadowsocksRequest::StartHandle() {
  auto dial = co_await util::network::DialTCP(Addr, Port);
  if (!dial) co_return dial.error();
  remoteConn_ = std::move(*dial);
  remoteBuffer_ = util::CreateTCPBuffer(remoteConn_);

  if (firstDataSize_ > 0) co_await remoteBuffer_->Write(FirstData());
  firstPayload_ = {};
  firstDataSize_ = 0;

  auto ex = co_await net::this_coro::executor;
  auto signals = std::make_shared<DoneSignals>(ex);
  auto self = shared_from_this();
  SpawnDirection(ex, KeepAlive(self, clientToTarget()), signals);
  SpawnDirection(ex, KeepAlive(self, targetToClient()), signals);
  if (signals->done == 0) co_await signals->wake.async_wait(kTuple);
  co_await remoteBuffer_->Close();
  co_return error_code{};
}

}  // namespace tarv::server::protocol
