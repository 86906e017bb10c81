#include "server/base_server.h"

#include <algorithm>
#include <utility>

#include "dns/dns_resolver.h"
#include "util/buffer.h"
#include "util/config/config.h"
#include "util/config/side_files.h"
#include "util/fault.h"
#include "util/logger/logger.h"
#include "util/network/io_pool.h"
#include "util/network/listener.h"
#include "util/network/tls.h"
#include "util/network/ws_server.h"
#include "util/ws_buffer.h"

namespace tarv::server {

namespace {

std::shared_ptr<const std::vector<rules::DetectRule>> LoadConfigDetectRules() {
  auto rules = std::make_shared<std::vector<rules::DetectRule>>();
  for (auto& text : config::BlockListRules()) {
    rules::DetectRule rule;
    rule.Rule = std::move(text);
    rule.IsConfig = true;
    rule.InitDetect();
    rules->push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

// ---- DetectHits ----

void DetectHits::Record(int64_t ruleId, int64_t userId) {
  std::lock_guard lock(mu_);
  hits_[ruleId].insert(userId);
}

std::vector<paneldata::DetectData> DetectHits::Take() {
  std::unordered_map<int64_t, std::unordered_set<int64_t>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(hits_);
  }
  std::vector<paneldata::DetectData> out;
  for (const auto& [ruleId, users] : taken) {
    for (int64_t userId : users) out.push_back({.UserId = userId, .DetectId = ruleId});
  }
  return out;
}

// ---- BaseServer ----

BaseServer::BaseServer() : BaseServer(util::network::IoPool::Global()) {}

BaseServer::BaseServer(util::network::IoPool& pool)
    : pool_(&pool),
      speedLimiter_(network::CreateSpeedLimiter(0)),
      detectRules_(std::make_shared<const std::vector<rules::DetectRule>>()),
      configDetectRules_(LoadConfigDetectRules()),
      destinations_(session::Destinations::FromConfig()) {
  fallbackAddr_ = config::GetFallbackAddr();
  fallbackPort_ = config::GetFallbackPort();
}

BaseServer::~BaseServer() {
  // A server dropped without StopServer still ends its background tasks.
  if (resolver_) resolver_->StopTask();
  speedLimiter_->StopTask();
}

net::any_io_executor BaseServer::BackgroundExecutor() const { return pool_->Next().get_executor(); }

bool BaseServer::UpdateNode(NodePtr node) {
  if (!node) {
    log::Println("update node failed");
    return false;
  }
  auto fresh = std::make_shared<paneldata::Node>(*node);
  if (config::IsV2ray && config::GetBool("force_close_ssl")) fresh->IsTls = false;
  if (fresh->Path.empty() || fresh->Path.front() != '/') fresh->Path = "/" + fresh->Path;

  if (auto current = GetPanelNode()) {
    if (current->OriginServer == fresh->OriginServer) {
      // Same node: only its rate may have changed.
      auto kept = std::make_shared<paneldata::Node>(*current);
      kept->SpeedLimit = fresh->SpeedLimit;
      panelNode_.store(std::move(kept), std::memory_order_release);
      updateSpeedLimiter();
      return false;
    }
  } else if (!resolver_) {
    std::vector<rules::DnsServer> servers = fresh->DnsServers;
    for (auto& s : rules::MapToDnsServers(config::DnsRules())) servers.push_back(std::move(s));
    resolver_ = dns::CreateDNSResolver(servers, config::GetDefaultDNS(), BackgroundExecutor());
  }
  panelNode_.store(std::move(fresh), std::memory_order_release);
  updateSpeedLimiter();
  return true;
}

void BaseServer::updateSpeedLimiter() {
  auto node = GetPanelNode();
  const double mbps = node ? node->SpeedLimit : 0;
  if (mbps <= 0) {
    speedLimiter_->SetLimit(0);
    speedLimiter_->StopTask();
    return;
  }
  speedLimiter_->SetLimit(paneldata::MbpsToBytesPerSecond(mbps));
  speedLimiter_->StartTask(BackgroundExecutor());
}

void BaseServer::UpdateDetectRules(const RuleList& rules) {
  if (!rules) {
    log::Println("update detect rules failed");
    return;
  }
  auto current = DetectRules();
  auto fresh = std::make_shared<std::vector<rules::DetectRule>>(*rules);
  const bool samePositions = fresh->size() == current->size();
  for (size_t i = 0; i < fresh->size(); ++i) {
    auto& rule = (*fresh)[i];
    if (samePositions && rule.Rule == (*current)[i].Rule) {
      rule = (*current)[i];  // unchanged text: the rule in force stays, id included
    } else {
      rule.InitDetect();
    }
  }
  detectRules_.store(std::move(fresh), std::memory_order_release);
}

void BaseServer::ReloadBlockList() { configDetectRules_.store(LoadConfigDetectRules(), std::memory_order_release); }

void BaseServer::UpdateBlockIP(const IpList& ips) {
  if (!ips) return;
  blockIpSet_.Assign(*ips);
}

// The report walks visit the table in place (atomics and each user's own lock only): a copy of 100 000 entries
// per report would cost more than the walk.
std::vector<paneldata::TrafficData> BaseServer::GetTrafficDatas() {
  std::vector<paneldata::TrafficData> out;
  idUserMap_.Visit([&](int64_t, const serveruser::BaseUserPtr& user) {
    if (!user) {
      log::Println("can not convert base user on GetTrafficDatas");
      return;
    }
    if (!user->HasTraffic()) return;
    out.push_back({.UserId = user->Id(), .U = user->TakeUp(), .D = user->TakeDown()});
  });
  return out;
}

std::vector<paneldata::AliveIpData> BaseServer::GetAliveIPDatas() {
  std::vector<paneldata::AliveIpData> out;
  idUserMap_.Visit([&](int64_t, const serveruser::BaseUserPtr& user) {
    if (!user) {
      log::Println("can not convert base user on GetAliveIPDatas");
      return;
    }
    if (auto data = user->GetAliveIpData()) out.push_back(std::move(*data));
  });
  return out;
}

std::vector<paneldata::DetectData> BaseServer::GetDetectDatas() { return detectMap_.Take(); }

bool BaseServer::TestDomain(std::string_view domain, const serveruser::BaseUser& user) {
  const auto rules = DetectRules();
  for (const auto& rule : *rules) {
    if (rule.Test(domain)) {
      detectMap_.Record(rule.Id, user.Id());
      return true;
    }
  }
  for (const auto& rule : *ConfigDetectRules()) {
    if (rule.Test(domain)) return true;
  }
  return false;
}

net::awaitable<void> BaseServer::runClient(std::shared_ptr<ClientHandler> self, std::shared_ptr<util::Buffer> client,
                                           std::string_view panicLine, std::string_view endLine) {
  if (self) {
    try {
      co_await self->serveClient(client);
    } catch (...) {
      log::Println(panicLine, util::FaultText(std::current_exception()));
    }
    if (!endLine.empty()) LOG_DEBUG(endLine);
  }
  co_await client->Close();
}

std::string BaseServer::FallbackTarget() const {
  if (fallbackAddr_.empty() || fallbackPort_ < 1) return {};
  if (fallbackAddr_.find(':') != std::string::npos) return fmt::format("[{}]:{}", fallbackAddr_, fallbackPort_);
  return fmt::format("{}:{}", fallbackAddr_, fallbackPort_);
}

boost::system::result<std::shared_ptr<util::network::Listener>, StartError> BaseServer::openListener(
    util::network::ListenConfig listen) {
  const std::string where = util::network::ListenAddrText(listen);
  auto listener = util::network::Listener::Open(*pool_, std::move(listen));
  if (listener) return std::move(*listener);
  // A port below 1024 without the capability does not come right by waiting; a busy one may.
  const bool refused = listener.error() == boost::system::errc::permission_denied;
  return StartError(fmt::format("listen tcp {}: {}", where, listener.error().message()), refused);
}

StartResult BaseServer::listenOnNode(int64_t port, std::shared_ptr<const util::network::TlsContext> tls) {
  if (port < 0 || port > 65535) return StartResult(boost::system::in_place_error, fmt::format("invalid port {}", port));
  util::network::ListenConfig listen{
      .listen = config::GetString("listen"),
      .port = uint16_t(port),
      .proxyProtocol = config::GetBool("proxy_protocol"),
      .tls = std::move(tls),
      .authDeadline = true,
  };
  auto listener = openListener(std::move(listen));
  if (!listener) return listener.error();
  listener_ = std::move(*listener);
  return {};
}

void BaseServer::serveNodeStreams(std::weak_ptr<ClientHandler> self, const paneldata::Node& node,
                                  const util::network::WsUpgradeOptions& ws, const StreamServing& how) {
  const bool overWs = node.StreamType == "ws";
  log::Printf("{} {}{}{} start at {}\n", how.name, overWs ? "WS" : "TCP", how.security.empty() ? "" : "+", how.security,
              listener_->LocalAddrText());
  if (overWs) {
    auto router = std::make_shared<util::network::HttpRouter>();
    router->Handle(node.Path.empty() ? "/" : node.Path, ws,
                   [self, panic = how.panicLine, end = how.endLine](std::shared_ptr<util::WSBuffer> client) {
                     return runClient(self.lock(), std::move(client), panic, end);
                   });
    listener_->Start(util::network::ServeHttp(std::move(router)));
    return;
  }
  listener_->Start([self, panic = how.panicLine, end = how.endLine,
                    wrap = how.wrap ? how.wrap : &util::CreateTCPBuffer](std::shared_ptr<util::network::Conn> conn) {
    return runClient(self.lock(), wrap(std::move(conn)), panic, end);
  });
}

void BaseServer::stopListener(std::string_view errorLine) {
  if (!listener_) return;
  if (auto ec = listener_->Stop()) log::Println(errorLine, ec);
}

std::optional<net::ip::tcp::endpoint> BaseServer::LocalAddr() const {
  if (!listener_) return std::nullopt;
  return listener_->LocalAddr();
}

void BaseServer::stopBase() {
  idUserMap_.Range([](int64_t, const serveruser::BaseUserPtr& user) {
    if (user) user->StopLimiterTask();
  });
  if (resolver_) resolver_->StopTask();
  speedLimiter_->StopTask();
}

void BaseServer::removeUsersNotIn(std::vector<int64_t> present,
                                  const std::function<void(const serveruser::BaseUserPtr&)>& onRemoved) {
  if (!std::is_sorted(present.begin(), present.end())) std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  if (idUserMap_.Size() <= present.size()) return;
  std::vector<std::pair<int64_t, serveruser::BaseUserPtr>> gone;
  idUserMap_.Visit([&](int64_t id, const serveruser::BaseUserPtr& user) {
    if (!std::binary_search(present.begin(), present.end(), id)) gone.emplace_back(id, user);
  });
  for (auto& [id, user] : gone) {
    if (!idUserMap_.CompareAndDelete(id, user)) continue;
    if (user) user->StopLimiterTask();
    if (onRemoved) onRemoved(user);
  }
}

}  // namespace tarv::server
