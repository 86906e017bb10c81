#include "starter/driver.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/config/config.h"
#include "util/logger/logger.h"
#include "util/metrics/metrics.h"
#include "util/network/http.h"
#include "util/shutdown.h"

namespace tarv::starter {

namespace {

// What ended a pause.
enum class Woken { kInterval, kReload, kStop };

// Sleeps one interval, or less when a stop or a reload is asked for. An interval below one second pauses one
// second: cycles without a pause would send the panel several hundred requests a second.
Woken Pause(const std::stop_token& stop, int64_t seconds, bool& warned) {
  if (seconds < 1) {
    if (!warned) log::Printf("check_interval {} is below 1: pausing 1 second between cycles", seconds);
    warned = true;
    seconds = 1;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (stop.stop_requested()) return Woken::kStop;
    if (util::TakeReloadRequest()) return Woken::kReload;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return Woken::kInterval;
    util::SleepUnlessWoken(stop, until - now);
  }
}

// Final reports still running when their driver went on: only one bounded by something other than its deadline
// (a database that stopped answering) can be left behind. They are joined before the process's static objects
// (the configuration, the database pool) are destroyed, as their reports still use them; an exit through
// util::ExitNow ends them with the process instead.
class LeftoverReports {
 public:
  static LeftoverReports& Get() {
    static LeftoverReports* leftovers = [] {
      auto* l = new LeftoverReports;
      std::atexit([] { Get().JoinAll(); });
      return l;
    }();
    return *leftovers;
  }
  void Add(std::thread t) {
    std::lock_guard lock(mu_);
    threads_.push_back(std::move(t));
  }

 private:
  void JoinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Sends what a stopped server counted since the last report and waits for it at most `shutdown_timeout`
// seconds, counts a refused report carried from earlier cycles included. The report runs on a thread of its own
// that owns its data, and its panel requests end by the deadline: what is not answered by then is given up.
void FinalReport(server::Server& server, const PanelOps& ops, TrafficCarry& carry) {
  if (!ops.report) return;
  const int64_t limit = std::max<int64_t>(0, config::GetInt("shutdown_timeout"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  auto collected = std::make_shared<const Collected>(CollectReports(server, carry));
  auto report = std::make_shared<const std::function<paneldata::ReportOutcome(const Collected&)>>(ops.report);
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  // Registered before the thread starts, so that the exit-time join is set up before anything can be left.
  LeftoverReports& leftovers = LeftoverReports::Get();
  std::thread thread([collected, report, done, deadline] {
    util::network::ThreadDeadline bounded(deadline);
    try {
      TrafficCarry last;
      last.Settle(collected->traffic, (*report)(*collected));
      if (!last.Empty()) log::Println("final traffic report not sent: its counts are lost");
    } catch (const std::exception& e) {
      log::Println("final report failed:", e.what());
    }
    // Cut by the deadline: its requests end at about the moment the wait below gives up (a web request even a
    // little before), so the wait alone cannot tell a report that just made it from one that was cut.
    done->set_value(bounded.Cut() || std::chrono::steady_clock::now() >= deadline);
  });
  if (finished.wait_until(deadline) == std::future_status::timeout) {
    log::Printf("final report not finished after {} s: going on without it", limit);
    // A web report ends at the deadline; a moment's grace lets it be joined rather than left.
    if (finished.wait_for(std::chrono::seconds(1)) == std::future_status::timeout) {
      leftovers.Add(std::move(thread));
      return;
    }
  } else if (finished.get()) {
    log::Printf("final report not finished after {} s: going on without it", limit);
  }
  thread.join();
}

// Hands one refresh's lists to a server, in the order servers rely on.
void Feed(server::Server& server, const PanelOps& ops, const Refreshed& data) {
  if (ops.getUsers || ops.getAll) server.UpdateUsers(data.users);
  if (ops.getDetectRules || ops.getAll) server.UpdateDetectRules(data.rules);
  if (ops.getBlockIps) server.UpdateBlockIP(data.blockIps);
}

server::StartResult CreateFeedStart(server::ServerPtr& server, const DriverHooks& hooks, const PanelOps& ops,
                                    const Refreshed& data) {
  server = hooks.createServer(data.node);
  if (!server) return server::StartResult(boost::system::in_place_error, "create server failed");
  Feed(*server, ops, data);
  return server->StartServer();
}

}  // namespace

void TrafficCarry::AddInto(std::vector<paneldata::TrafficData>& traffic) {
  for (const auto& kept : kept_) {
    auto same = std::find_if(traffic.begin(), traffic.end(), [&](const auto& t) { return t.UserId == kept.UserId; });
    if (same == traffic.end()) {
      traffic.push_back(kept);
    } else {
      same->U += kept.U;
      same->D += kept.D;
    }
  }
  kept_.clear();
}

void TrafficCarry::Keep(const std::vector<paneldata::TrafficData>& traffic) {
  std::vector<paneldata::TrafficData> merged = traffic;
  AddInto(merged);
  kept_ = std::move(merged);
}

void TrafficCarry::Settle(const std::vector<paneldata::TrafficData>& traffic, paneldata::ReportOutcome outcome) {
  if (outcome.kind == paneldata::ReportOutcome::kSent)
    util::metrics::Node().lastReportUnix.Set(util::metrics::UnixSecondsNow());
  else
    util::metrics::Node().panelReportFailures.Add();
  if (traffic.empty() || outcome.kind == paneldata::ReportOutcome::kSent) return;
  if (outcome.kind == paneldata::ReportOutcome::kNotSent) {
    kept_ = traffic;
    return;
  }
  int64_t bytes = 0;
  for (const auto& t : traffic) bytes += t.U + t.D;
  log::Printf("traffic report got no answer, not sent again lest it be counted twice: {} bytes of {} users lost", bytes,
              traffic.size());
}

Collected CollectReports(server::Server& server, TrafficCarry& carry) {
  Collected collected;
  collected.traffic = server.GetTrafficDatas();
  carry.AddInto(collected.traffic);
  collected.aliveIps = server.GetAliveIPDatas();
  collected.detects = server.GetDetectDatas();
  return collected;
}

std::optional<std::string> PanelRefusal(const std::vector<std::string>& errors) {
  for (const auto& error : errors) {
    if (error.find("HTTP status 401") != std::string::npos || error.find("HTTP status 403") != std::string::npos) {
      if (config::GetString("type") == "dj") return std::string("the panel refused webapi_mukey");
      return fmt::format("the panel refused webapi_mukey for node {}", config::GetInt("node_id"));
    }
    if (error.find("Error 1045 ") != std::string::npos)
      return fmt::format("the panel database refused db_user {}: check db_user and db_password",
                         config::GetString("db_user"));
    if (error.find("Error 1044 ") != std::string::npos)
      return fmt::format("the panel database refused db_user {} access to db_name {}", config::GetString("db_user"),
                         config::GetString("db_name"));
    if (error.find("Error 1049 ") != std::string::npos)
      return fmt::format("the panel database has no database db_name {}", config::GetString("db_name"));
  }
  return std::nullopt;
}

Refreshed Refresh(const PanelOps& ops) {
  Refreshed out;
  std::mutex errorsMu;
  auto fail = [&](std::string error) {
    util::metrics::Node().panelFetchFailures.Add();
    std::lock_guard lock(errorsMu);
    out.errors.push_back(std::move(error));
  };
  // Each fetch writes only its own slot; the errors are shared under their lock.
  std::shared_ptr<paneldata::Node> node;
  {
    std::vector<std::jthread> fetches;
    if (ops.getNode) {
      fetches.emplace_back([&] {
        if (auto r = ops.getNode())
          node = std::move(*r);
        else
          fail(r.error());
      });
    }
    if (ops.getDetectRules) {
      fetches.emplace_back([&] {
        if (auto r = ops.getDetectRules())
          out.rules = std::move(*r);
        else
          fail(r.error());
      });
    }
    if (ops.getBlockIps) {
      fetches.emplace_back([&] {
        if (auto r = ops.getBlockIps())
          out.blockIps = std::move(*r);
        else
          fail(r.error());
      });
    }
    if (ops.getAll) {
      fetches.emplace_back([&] {
        if (auto r = ops.getAll()) {
          node = std::move(r->node);
          out.users = std::move(r->users);
          out.rules = std::move(r->rules);
        } else {
          fail(r.error());
        }
      });
    }
    // The users, the large list, are fetched on this thread: allocated where the previous sync's list was freed,
    // they reuse its memory, where a new thread's allocator could keep another list's worth each time.
    if (ops.getUsers) {
      if (auto r = ops.getUsers())
        out.users = std::move(*r);
      else
        fail(r.error());
    }
  }  // joins every fetch
  if (ops.nodeConnLimitForUsers && node && out.users) {
    for (auto& user : *out.users) user.ConnLimit = node->ConnLimit;
  }
  out.node = std::move(node);
  if (out.errors.empty()) util::metrics::Node().lastSyncUnix.Set(util::metrics::UnixSecondsNow());
  return out;
}

namespace {

// Servers stopped for a rebuild whose connections still run: what those count goes out with the next reports
// until the last of them has closed, so a rebuild (node change, reload) loses no counted byte.
class Draining {
 public:
  void Add(server::ServerPtr server) { servers_.push_back(std::move(server)); }
  // Adds the stopped servers' traffic, online IPs and rule hits into `collected`; forgets a server with no IP online and
  // nothing counted, which no connection holds any more.
  void CollectInto(Collected& collected) {
    std::erase_if(servers_, [&](const server::ServerPtr& old) {
      auto traffic = old->GetTrafficDatas();
      auto alive = old->GetAliveIPDatas();
      const bool idle = traffic.empty() && alive.empty();
      for (auto& t : traffic) {
        auto same = std::find_if(collected.traffic.begin(), collected.traffic.end(),
                                 [&](const auto& c) { return c.UserId == t.UserId; });
        if (same == collected.traffic.end()) {
          collected.traffic.push_back(t);
        } else {
          same->U += t.U;
          same->D += t.D;
        }
      }
      for (auto& a : alive) collected.aliveIps.push_back(std::move(a));
      // Rule hits of its still-open connections are reported like their traffic.
      for (auto& d : old->GetDetectDatas()) collected.detects.push_back(std::move(d));
      return idle;
    });
  }

 private:
  std::vector<server::ServerPtr> servers_;
};

// The final report of `old`, with what the servers draining before it counted since the last report.
void FinalReportWithDraining(server::Server& old, const PanelOps& ops, TrafficCarry& carry, Draining& draining) {
  Collected earlier;
  draining.CollectInto(earlier);
  carry.Keep(earlier.traffic);
  FinalReport(old, ops, carry);
}

}  // namespace

int RunDriver(const PanelOps& ops, DriverHooks hooks) {
  if (!hooks.createServer) hooks.createServer = server::CreateServer;
  if (!hooks.exitProcess) hooks.exitProcess = util::ExitNow;
  const bool ownsShutdown = !hooks.stop.stop_possible();
  if (ownsShutdown) hooks.stop = util::ShutdownToken();

  Refreshed data = Refresh(ops);
  if (!data.errors.empty()) {
    if (!ops.failureHeadline.empty()) log::Println(ops.failureHeadline);
    for (const auto& error : data.errors) log::Println(error);
    if (auto refusal = PanelRefusal(data.errors)) {
      log::Errorln(*refusal);
      return util::kExitRefusedConfig;
    }
    // An unknown server kind fails the node's conversion already; no retry can mend it.
    const bool kindKnown = config::IsV2ray || config::IsTrojan || config::IsSS;
    return kindKnown ? util::kExitMayPass : util::kExitRefusedConfig;
  }
  if (ops.initialReport) ops.initialReport();

  server::ServerPtr running = hooks.createServer(data.node);
  if (!running) return util::kExitRefusedConfig;  // the factory logged why
  Feed(*running, ops, data);
  if (auto started = running->StartServer(); !started) {
    log::Errorln("start server failed:", std::string(started.error()));
    return started.error().refused ? util::kExitRefusedConfig : util::kExitMayPass;
  }
  // From here on traffic is counted: a stop request must come through the final report.
  if (ownsShutdown) util::ClaimShutdown();
  if (ops.onStarted) ops.onStarted();

  TrafficCarry carry;
  Draining draining;
  // The last refresh without errors: what the server is fed, and what a rebuild for a reload feeds. One copy
  // only: a users list of 100 000 records is some 30 MiB.
  Refreshed good = std::move(data);
  std::shared_ptr<const paneldata::Node> runningNode = good.node;  // what the running server was created for
  std::string certificates = CertificateFilesPrint();              // as the running server loaded them
  bool warned = false;
  for (;;) {
    const Woken woken = Pause(hooks.stop, config::GetInt("check_interval"), warned);
    if (woken == Woken::kStop) break;
    // What was counted goes out under the configuration it was counted under, before a reload can change the
    // node or the panel it is reported to; a refused reload still runs this cycle, so repeated signals cannot
    // hold the reports back.
    Collected collected = CollectReports(*running, carry);
    draining.CollectInto(collected);
    if (ops.report) carry.Settle(collected.traffic, ops.report(collected));
    bool rebuild = false;
    std::function<void()> restoreConfiguration;  // this cycle's reload, taken back if its server cannot start
    if (woken == Woken::kReload) {
      if (ReloadOutcome reloaded = ReloadConfiguration(); reloaded.applied) {
        running->ReloadBlockList();
        rebuild = reloaded.rebuildServer;
        restoreConfiguration = std::move(reloaded.restore);
        if (CertificateFilesPrint() != certificates) {
          log::Println("reload: the certificate files changed; the server restarts with them");
          rebuild = true;
        }
      }
    }

    if (Refreshed fresh = Refresh(ops); !fresh.errors.empty()) {
      for (const auto& error : fresh.errors) log::Printf("update error: {}", error);
      if (!rebuild) continue;  // the running server keeps what it has
    } else {
      good = std::move(fresh);
    }
    if (!running->UpdateNode(good.node) && !rebuild) {
      Feed(*running, ops, good);
      continue;
    }
    running->StopServer();
    FinalReportWithDraining(*running, ops, carry, draining);  // what the old one counted since this cycle's report
    draining.Add(std::move(running));
    certificates = CertificateFilesPrint();
    auto started = CreateFeedStart(running, hooks, ops, good);
    if (!started && restoreConfiguration) {
      // A reload must not end a working node (its new port taken, a listen address not on this host): the
      // previous configuration goes back in force and serves on, with the node it had; the next SIGHUP tries
      // the file again.
      log::Errorln(fmt::format(
          "reload: the server could not start with the new configuration ({}); the previous configuration is back "
          "in force",
          std::string(started.error())));
      restoreConfiguration();
      Refreshed previous = good;
      previous.node = runningNode;
      certificates = CertificateFilesPrint();
      started = CreateFeedStart(running, hooks, ops, previous);
      if (started) {
        log::Println("reload: the server runs again with the previous configuration");
        continue;
      }
    }
    if (!started) {
      log::Errorln("restart server error:", std::string(started.error()));
      hooks.exitProcess(util::kExitRestartFailed);
      return util::kExitRestartFailed;
    }
    runningNode = good.node;
  }
  log::Println("stopping: the server accepts no more connections; sending the last reports");
  running->StopServer();
  FinalReportWithDraining(*running, ops, carry, draining);
  return ownsShutdown ? util::ShutdownStatus() : util::kExitClean;
}

}  // namespace tarv::starter
