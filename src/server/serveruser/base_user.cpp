#include "server/serveruser/base_user.h"

#include <memory>
#include <utility>

#include "server/serveruser/user_totals.h"
#include "util/logger/logger.h"

namespace tarv::server::serveruser {

BaseUser::BaseUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter)
    : id_(record.Id), nodeSpeedLimiter_(std::move(nodeSpeedLimiter)) {
  detail::AttachUser(*this);
}

BaseUser::~BaseUser() {
  detail::DetachUser(*this);
  delete connected_.load(std::memory_order_acquire);
}

BaseUser::Connected::Connected(int64_t limit) : limiter(network::CreateSpeedLimiter(limit)) {}

BaseUser::Connected& BaseUser::connected() {
  if (Connected* c = connected_.load(std::memory_order_acquire)) return *c;
  auto fresh = std::make_unique<Connected>(limitBytes_.load(std::memory_order_relaxed));
  Connected* expected = nullptr;
  if (!connected_.compare_exchange_strong(expected, fresh.get())) return *expected;
  // A rate set between reading limitBytes_ and publishing is applied here (both sides sequentially consistent:
  // updateSpeedLimiter either sees the limiter or its rate is read here), so the limiter ends with the latest one.
  fresh->limiter->SetLimit(limitBytes_.load());
  return *fresh.release();
}

void BaseUser::StopLimiterTask() {
  if (Connected* c = connected_.load(std::memory_order_acquire)) c->limiter->StopTask();
}

void BaseUser::ClearTraffic() noexcept {
  up_.store(0, std::memory_order_relaxed);
  down_.store(0, std::memory_order_relaxed);
}

bool BaseUser::AddAliveIp(std::string_view ip) {
  const int64_t connLimit = ConnLimit();
  Connected& c = connected();
  std::lock_guard guard(c.mapLock);
  if (auto it = c.aliveIpMap.find(ip); it != c.aliveIpMap.end()) {
    ++it->second;
    return true;
  }
  if (connLimit >= 1 && static_cast<int64_t>(c.aliveIpMap.size()) >= connLimit) return false;
  c.aliveIpMap.emplace(std::string(ip), 1);
  c.aliveIpLength.store(static_cast<int64_t>(c.aliveIpMap.size()), std::memory_order_relaxed);
  return true;
}

void BaseUser::DelAliveIp(std::string_view ip) {
  Connected* c = connected_.load(std::memory_order_acquire);
  if (!c) return;
  std::lock_guard guard(c->mapLock);
  auto it = c->aliveIpMap.find(ip);
  if (it == c->aliveIpMap.end()) return;
  if (it->second > 1) {
    --it->second;
    return;
  }
  c->aliveIpMap.erase(it);
  c->aliveIpLength.store(static_cast<int64_t>(c->aliveIpMap.size()), std::memory_order_relaxed);
}

std::optional<paneldata::AliveIpData> BaseUser::GetAliveIpData() const {
  // A stale answer here only moves an IP to the next report.
  if (AliveIpLength() < 1) return std::nullopt;
  Connected* c = connected_.load(std::memory_order_acquire);
  paneldata::AliveIpData data;
  data.UserId = id_;
  std::lock_guard guard(c->mapLock);
  data.Ips.reserve(c->aliveIpMap.size());
  for (const auto& [ip, count] : c->aliveIpMap) data.Ips.push_back(ip);
  if (data.Ips.empty()) return std::nullopt;
  return data;
}

int64_t BaseUser::GetCount(std::string_view ip) const {
  Connected* c = connected_.load(std::memory_order_acquire);
  if (!c) return 0;
  std::lock_guard guard(c->mapLock);
  auto it = c->aliveIpMap.find(ip);
  return it == c->aliveIpMap.end() ? 0 : it->second;
}

void BaseUser::updateSpeedLimiter() {
  const int64_t limit = paneldata::MbpsToBytesPerSecond(SpeedLimit());
  limitBytes_.store(limit);
  if (Connected* c = connected_.load()) c->limiter->SetLimit(limit);
}

ConnectionCaps& Caps() {
  static ConnectionCaps caps;
  return caps;
}

bool BaseUser::RefusalLogDue() noexcept {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t due = nextRefusalLog_.load(std::memory_order_relaxed);
  if (now < due) return false;
  const int64_t next = now + std::chrono::steady_clock::duration(std::chrono::minutes(1)).count();
  return nextRefusalLog_.compare_exchange_strong(due, next, std::memory_order_relaxed);
}

ConnectionSlot ConnectionSlot::Take(const BaseUserPtr& user) {
  ConnectionSlot slot;
  if (!user) return slot;
  const int64_t cap = Caps().perUser.load(std::memory_order_relaxed);
  const int64_t now = user->connections_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (cap > 0 && now > cap) {
    user->connections_.fetch_sub(1, std::memory_order_relaxed);
    if (user->RefusalLogDue())
      log::Printf("user {} reached user_max_connections ({}): new connections refused", user->Id(), cap);
    return slot;
  }
  slot.user_ = user;
  return slot;
}

void ConnectionSlot::Release() noexcept {
  if (!user_) return;
  user_->connections_.fetch_sub(1, std::memory_order_relaxed);
  user_.reset();
}

Admission::Admission(Admission&& other) noexcept
    : user_(std::exchange(other.user_, nullptr)), ip_(std::move(other.ip_)), slot_(std::move(other.slot_)) {}

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    Release();
    user_ = std::exchange(other.user_, nullptr);
    ip_ = std::move(other.ip_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void Admission::Release() noexcept {
  if (!user_) return;
  user_->GetSpeedLimiter()->DelConn();
  user_->DelAliveIp(ip_);
  user_.reset();
  slot_.Release();
}

Admission Admit(BaseUserPtr user, std::string ip, const network::net::any_io_executor& ex) {
  Admission admission;
  ConnectionSlot slot = ConnectionSlot::Take(user);
  if (!slot || !user->AddAliveIp(ip)) return admission;
  admission.slot_ = std::move(slot);
  user->GetSpeedLimiter()->AddConn(ex);
  admission.user_ = std::move(user);
  admission.ip_ = std::move(ip);
  return admission;
}

}  // namespace tarv::server::serveruser
