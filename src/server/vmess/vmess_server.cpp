#include "server/vmess/vmess_server.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <unordered_set>

#include <boost/endian/conversion.hpp>

#include "util/buffer.h"
#include "util/clock.h"
#include "util/config/config.h"
#include "util/logger/logger.h"
#include "util/metrics/metrics.h"
#include "util/network/drain.h"
#include "util/network/io_pool.h"
#include "util/network/listener.h"
#include "util/network/tls.h"
#include "util/network/ws_server.h"
#include "util/ws_buffer.h"

namespace tarv::server {

ServerPtr CreateVMessServer(NodePtr node) {
  auto server = std::make_shared<vmess::VMessServer>();
  server->Init(std::move(node));
  return server;
}

}  // namespace tarv::server

namespace tarv::server::vmess {

namespace {

constexpr auto kGenEvery = std::chrono::seconds(10);
constexpr std::string_view kPanic = "handle vmess panic:";
constexpr std::string_view kEnd = "Handle Connection end";

std::vector<int> DecimalBytes(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace

// ---- AeadReplaySet ----

size_t AeadReplaySet::Hash::operator()(const Bytes16& k) const noexcept {
  size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

bool AeadReplaySet::Add(const Bytes16& id, int64_t until) {
  std::lock_guard lock(mu_);
  return ids_.emplace(id, until).second;
}

bool AeadReplaySet::Contains(const Bytes16& id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

void AeadReplaySet::Expire(int64_t now) {
  std::lock_guard lock(mu_);
  std::erase_if(ids_, [now](const auto& kv) { return kv.second < now; });
}

void AeadReplaySet::Clear() {
  std::lock_guard lock(mu_);
  ids_.clear();
}

size_t AeadReplaySet::Size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

// ---- VMessServer ----

VMessServer::VMessServer() : vmessAEADDecrypterMap_(std::make_shared<const AeadKeys>()) {}
VMessServer::VMessServer(util::network::IoPool& pool)
    : BaseServer(pool), vmessAEADDecrypterMap_(std::make_shared<const AeadKeys>()) {}
VMessServer::~VMessServer() {
  if (genThread_.joinable()) {
    genThread_.request_stop();
    genThread_.join();
  }
}

void VMessServer::Init(NodePtr node) {
  const bool aeadWanted = config::GetBool("vmess_aead");
  isVMessAEAD_ = aeadWanted && node && node->AlterId == 0;
  UpdateNode(std::move(node));
  window_ = config::GetBool("v2ray_reduce_memory") ? 30 : 70;
  log::Println("create vmess server");
  if (aeadWanted) log::Println("VMess AEAD Enabled");
}

StartResult VMessServer::StartServer() {
  const auto node = GetPanelNode();
  if (!node) return StartResult(boost::system::in_place_error, "no node");
  std::shared_ptr<const util::network::TlsContext> tls;
  if (node->IsTls) {
    auto loaded = util::network::LoadServerTls();
    if (!loaded) return StartResult(boost::system::in_place_error, loaded.error(), true);
    tls = std::move(*loaded);
  }
  const std::string_view security = tls ? "TLS" : "";
  auto listening = listenOnNode(node->Port, std::move(tls));
  if (!listening) return listening;
  serveNodeStreams(weak_from_this(), *node, util::network::WsUpgradeOptions::VMess(),
                   {.name = "VMess", .security = security, .panicLine = kPanic, .endLine = kEnd});
  std::lock_guard lock(genLock_);
  genThread_ = std::jthread([this](std::stop_token stop) { genAuthLoop(stop); });
  return {};
}

void VMessServer::StopServer() {
  log::Println("close VMess server");
  {
    std::lock_guard lock(genLock_);
    if (genThread_.joinable()) {
      genThread_.request_stop();
      genThread_.join();
    }
  }
  stopListener("close VMess server error:");
  vmessAuthMap_.Clear();
  vmessAEADDecrypterMap_.store(std::make_shared<const AeadKeys>(), std::memory_order_release);
  aeadKeysTouched_.clear();
  aeadKeysChanged_ = true;
  vmessAEADAuthedMap_.Clear();
  aeadIpHints_.Clear();
  legacyReplays_.Clear();
  stopBase();  // stops every user's limiter task, so the users go only after it
  idUserMap_.Clear();
}

void VMessServer::UpdateUsers(const UserList& users) {
  if (!users) {
    log::Println("update users failed");
    return;
  }
  const auto node = GetPanelNode();
  if (config::GetString("type") == "v2board" && config::GetBool("vmess_aead") && !IsVMessAEAD()) {
    const bool anyZero = std::any_of(users->begin(), users->end(), [](const auto& u) { return u.AlterId == 0; });
    if (anyZero) {
      isVMessAEAD_ = true;
      // Users already served get their keys now, or their AEAD clients could not log in until a UUID change.
      idUserMap_.Range(
          [this](int64_t, const serveruser::BaseUserPtr& u) { buildAeadKey(static_cast<VMessUser&>(*u)); });
    }
  }
  const bool aead = IsVMessAEAD();
  std::vector<int64_t> present;
  present.reserve(users->size());
  for (const auto& record : *users) {
    if (auto existing = idUserMap_.Load(record.Id)) {
      auto user = std::static_pointer_cast<VMessUser>(*existing);
      if (user->UpdatePanelUser(record, node.get()) && aead) buildAeadKey(*user);
    } else {
      auto user = CreateVMessUser(record, node.get(), GetNodeSpeedLimiter());
      idUserMap_.Store(record.Id, user);
      if (aead) buildAeadKey(*user);
    }
    present.push_back(record.Id);
  }
  removeUsersNotIn(std::move(present), [this](const serveruser::BaseUserPtr& removed) {
    if (!static_cast<const VMessUser&>(*removed).AeadAuthKey()) return;
    aeadKeysChanged_ = true;
    aeadKeysTouched_.push_back(removed->Id());
  });
  publishAeadKeys();
  log::Println(fmt::format("current user num: {}", users->size()));
}

void VMessServer::buildAeadKey(VMessUser& user) {
  auto cmdKey = user.GetCmdKey();
  aeadKeysChanged_ = true;
  aeadKeysTouched_.push_back(user.Id());
  user.SetAeadAuthKey(cmdKey ? std::optional(AuthIdKey(*cmdKey)) : std::nullopt);
}

// Only after a change: the snapshot of a large node is a few megabytes to build. It is the last one merged with
// the users touched since, so the user table is not walked (a sync changes few of them).
void VMessServer::publishAeadKeys() {
  if (!aeadKeysChanged_) return;
  std::sort(aeadKeysTouched_.begin(), aeadKeysTouched_.end());
  aeadKeysTouched_.erase(std::unique(aeadKeysTouched_.begin(), aeadKeysTouched_.end()), aeadKeysTouched_.end());
  const auto previous = vmessAEADDecrypterMap_.load(std::memory_order_acquire);
  auto snapshot = std::make_shared<AeadKeys>();
  snapshot->reserve(previous->size() + aeadKeysTouched_.size());
  auto kept = previous->begin();
  for (int64_t id : aeadKeysTouched_) {
    for (; kept != previous->end() && kept->userId < id; ++kept) snapshot->push_back(*kept);
    if (kept != previous->end() && kept->userId == id) ++kept;
    // A touched user still present takes its current key; a removed one (or one without IDs) drops out.
    if (auto user = idUserMap_.Load(id)) {
      if (const auto& key = static_cast<const VMessUser&>(**user).AeadAuthKey()) snapshot->emplace_back(id, *key);
    }
  }
  for (; kept != previous->end(); ++kept) snapshot->push_back(*kept);
  vmessAEADDecrypterMap_.store(std::move(snapshot), std::memory_order_release);
  aeadKeysTouched_.clear();
  aeadKeysChanged_ = false;
}

// ---- legacy hash generation ----

std::vector<VMessAuthMap::Key> VMessServer::legacyKeys() {
  std::vector<VMessAuthMap::Key> keys;
  idUserMap_.Range([&keys](int64_t id, const serveruser::BaseUserPtr& u) {
    for (const auto& userId : *static_cast<const VMessUser&>(*u).UserIds()) keys.push_back({id, userId.Id()});
  });
  return keys;
}

void VMessServer::GenerateAuthRange(uint32_t first, uint32_t last) {
  if (first > last) return;
  vmessAuthMap_.Advance(legacyKeys(), 0, first, last);
}

// One round every 10 seconds: the seconds that entered the window since the last round are generated (on two
// threads) and those that left it dropped, in a new table swapped in whole; a clock that stepped is followed. A
// thread of its own, so that generating hundreds of thousands of hashes never stalls a connection's context. The
// table is kept with AEAD on too: a legacy client of a user's main ID is still served then.
void VMessServer::genAuthLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    const uint32_t now = util::UnixNow();
    vmessAuthMap_.Slide(legacyKeys(), now, window_, 2);
    vmessAEADAuthedMap_.Expire(int64_t(now));
    legacyReplays_.Expire(int64_t(now));
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, kGenEvery, [] { return false; });
  }
}

// ---- authentication ----

std::optional<VMessAuthInfo> VMessServer::AeadAuth(std::span<const uint8_t, 16> authId, int64_t now,
                                                   std::string_view ip) {
  LOG_DEBUG("Start VMessAEAD Auth");
  Bytes16 id;
  std::copy(authId.begin(), authId.end(), id.begin());
  if (vmessAEADAuthedMap_.Contains(id)) return std::nullopt;
  std::optional<VMessAuthInfo> result;
  const auto keys = vmessAEADDecrypterMap_.load(std::memory_order_acquire);
  // The snapshot is ascending by user id: the IP's last user is found by a binary search and tried first.
  const AeadKeys::value_type* hinted = nullptr;
  if (auto hint = ip.empty() ? std::nullopt : aeadIpHints_.Get(ip)) {
    auto it = std::lower_bound(keys->begin(), keys->end(), *hint,
                               [](const AeadKey& entry, int64_t v) { return entry.userId < v; });
    if (it != keys->end() && it->userId == *hint) hinted = &*it;
  }
  auto attempt = [&](const AeadKeys::value_type& entry, const Bytes16& plain) {
    const auto t = CheckAuthId(plain, now);
    if (!t) return false;
    auto user = idUserMap_.Load(entry.userId);
    // An ID stays refused while its time is inside the accepted window (at least 120 s after it was seen).
    if (user && vmessAEADAuthedMap_.Add(id, std::max(*t, now) + kAuthIdWindow + 1)) {
      result = VMessAuthInfo{std::static_pointer_cast<VMessUser>(*user), uint32_t(*t), true, id};
      if (!ip.empty() && &entry != hinted) aeadIpHints_.Set(ip, entry.userId);
    }
    return true;
  };
  if (!hinted || !attempt(*hinted, hinted->Decrypt(authId))) {
    // A block of keys at a time: their decryptions run interleaved.
    constexpr size_t kBatch = 32;
    std::array<Bytes16, kBatch> plain;
    const std::span<const AeadKey> all(*keys);
    bool done = false;
    for (size_t i = 0; i < all.size() && !done; i += kBatch) {
      const auto batch = all.subspan(i, std::min(kBatch, all.size() - i));
      DecryptAuthIds(batch, authId, std::span(plain).first(batch.size()));
      for (size_t j = 0; j < batch.size() && !done; ++j) done = &batch[j] != hinted && attempt(batch[j], plain[j]);
    }
  }
  LOG_DEBUG(result ? "VMess AEAD Auth success" : "VMess AEAD Auth failed");
  return result;
}

net::awaitable<VMessServer::AuthResult> VMessServer::auth(util::Buffer& buffer) {
  auto first = co_await ReadFirstBytes(buffer, kAuthSize, &JudgeVMessHead);
  if (first.verdict != HeadVerdict::kComplete)
    co_return AuthResult{std::nullopt, std::move(first.bytes), false, first.ec};
  Bytes16 head;
  std::copy(first.bytes.begin(), first.bytes.end(), head.begin());
  if (IsVMessAEAD()) {
    const bool seen = vmessAEADAuthedMap_.Contains(head);
    const std::string ip = buffer.RemoteAddr().address().to_string();
    if (auto info = AeadAuth(head, int64_t(util::UnixNow()), ip)) co_return AuthResult{std::move(info), {}, false};
    if (seen) co_return AuthResult{.replayed = true};  // a recorded flight: not even the fallback hears of it
  }
  LOG_DEBUG("Start VMess+MD5 Auth");
  if (auto entry = vmessAuthMap_.Get(head)) {
    auto user = idUserMap_.Load(entry->userId);
    if (!user) co_return AuthResult{std::nullopt, {}, true};
    LOG_DEBUG("VMess+MD5 Authed");
    co_return AuthResult{
        VMessAuthInfo{std::static_pointer_cast<VMessUser>(*user), entry->time, false, head}, {}, false};
  }
  LOG_DEBUG("VMess+MD5 Auth failed:", DecimalBytes(head));
  co_return AuthResult{std::nullopt, std::vector<uint8_t>(head.begin(), head.end()), false};
}

// ---- connections ----

net::awaitable<void> VMessServer::serveClient(std::shared_ptr<util::Buffer> client) {
  const std::string ip = client->RemoteAddr().address().to_string();
  LOG_DEBUG("Start handle client:", ip, "connection");
  if (IsBlockedIp(ip)) {
    LOG_DEBUG("Block client ip", ip);
    co_return;
  }

  AuthResult authed = co_await auth(*client);
  if (!authed.info) {
    util::metrics::Node().authFailures.Add();
    if (authed.removedUser || authed.replayed) {
      util::network::DrainClient(*client);
      co_return;
    }
    co_await refuseClient(client, std::move(authed.head), authed.ec);
    co_return;
  }
  const VMessUserPtr user = authed.info->VMessUser;
  auto stream = std::make_shared<session::CountingStream>(client, user, kAuthSize);
  auto admission = session::Admit(*this, user, *client, co_await net::this_coro::executor);
  if (!admission) co_return;

  auto request = co_await ParseVMessRequest(*client, *authed.info);  // the header is not counted
  if (!request) {
    LOG_DEBUG("Parse VMess request failed:", request.error());
    // Its bytes went to the header already, so there is nothing whole to hand on: drained.
    util::network::DrainClient(*client, request.error() == net::error::timed_out
                                            ? util::network::DrainStart::kSinceAccept
                                            : util::network::DrainStart::kNow);
    co_return;
  }
  // A legacy request is its hash's second and a random key and IV: the same three again are a recorded flight.
  if (!authed.info->IsVMessAEAD && !legacyReplays_.Add(authed.info->EAUID, request->Header.key, request->Header.iv,
                                                       int64_t(authed.info->Time) + window_ + kGenEvery.count() + 1)) {
    LOG_DEBUG("VMess+MD5 Auth failed:", DecimalBytes(authed.info->EAUID));
    util::network::DrainClient(*client);
    co_return;
  }
  client->EndAuthDeadline();  // a whole request under a user's key: the client is authenticated
  auto handover = request->HandOver(std::move(admission), std::move(stream));
  if (handover) co_await session::Run(shared_from_this(), std::move(*handover));
}

}  // namespace tarv::server::vmess
