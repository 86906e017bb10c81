#include "starter/driver.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/config/config.h"
#include "util/logger/logger.h"

namespace tarv::starter {

namespace {

// Sleeps one interval; false when the loop is to end instead.
bool Pause(const std::stop_token& stop, int64_t seconds) {
  if (stop.stop_requested()) return false;
  if (seconds > 0) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; });
  }
  return !stop.stop_requested();
}

// Hands one refresh's lists to a server, in the order servers rely on.
void Feed(server::Server& server, const PanelOps& ops, const Refreshed& data) {
  if (ops.getUsers) server.UpdateUsers(data.users);
  if (ops.getDetectRules) server.UpdateDetectRules(data.rules);
  if (ops.getBlockIps) server.UpdateBlockIP(data.blockIps);
}

server::StartResult CreateFeedStart(server::ServerPtr& server, const DriverHooks& hooks, const PanelOps& ops,
                                    const Refreshed& data) {
  server = hooks.createServer(data.node);
  if (!server) return server::StartResult(boost::system::in_place_error, "create server failed");
  Feed(*server, ops, data);
  return server->StartServer();
}

void ExitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

Refreshed Refresh(const PanelOps& ops) {
  Refreshed out;
  std::mutex errorsMu;
  auto fail = [&](std::string error) {
    std::lock_guard lock(errorsMu);
    out.errors.push_back(std::move(error));
  };
  // Each fetch writes only its own slot; the errors are shared under their lock.
  std::shared_ptr<paneldata::Node> node;
  {
    std::vector<std::jthread> fetches;
    if (ops.getNode) {
      fetches.emplace_back([&] {
        if (auto r = ops.getNode()) node = std::move(*r);
        else fail(r.error());
      });
    }
    if (ops.getUsers) {
      fetches.emplace_back([&] {
        if (auto r = ops.getUsers()) out.users = std::move(*r);
        else fail(r.error());
      });
    }
    if (ops.getDetectRules) {
      fetches.emplace_back([&] {
        if (auto r = ops.getDetectRules()) out.rules = std::move(*r);
        else fail(r.error());
      });
    }
    if (ops.getBlockIps) {
      fetches.emplace_back([&] {
        if (auto r = ops.getBlockIps()) out.blockIps = std::move(*r);
        else fail(r.error());
      });
    }
  }  // joins every fetch
  if (ops.nodeConnLimitForUsers && node && out.users) {
    for (auto& user : *out.users) user.ConnLimit = node->ConnLimit;
  }
  out.node = std::move(node);
  return out;
}

void RunDriver(const PanelOps& ops, DriverHooks hooks) {
  if (!hooks.createServer) hooks.createServer = server::CreateServer;
  if (!hooks.exitProcess) hooks.exitProcess = ExitNow;

  Refreshed data = Refresh(ops);
  if (!data.errors.empty()) {
    if (!ops.failureHeadline.empty()) log::Println(ops.failureHeadline);
    for (const auto& error : data.errors) log::Println(error);
    return;
  }
  if (ops.initialReport) ops.initialReport();

  server::ServerPtr running = hooks.createServer(data.node);
  if (!running) return;  // the factory logged why
  Feed(*running, ops, data);
  if (auto started = running->StartServer(); !started) {
    log::Printf("start server failed: {}", started.error());
    return;
  }

  while (Pause(hooks.stop, config::GetInt("check_interval"))) {
    Collected collected;
    collected.traffic = running->GetTrafficDatas();
    collected.aliveIps = running->GetAliveIPDatas();
    collected.detects = running->GetDetectDatas();
    // What a failed report carried is lost: the counters were taken above.
    if (ops.report) ops.report(collected);

    data = Refresh(ops);
    if (!data.errors.empty()) {
      for (const auto& error : data.errors) log::Printf("update error: {}", error);
      continue;  // the running server keeps what it has
    }
    if (!running->UpdateNode(data.node)) {
      Feed(*running, ops, data);
      continue;
    }
    running->StopServer();
    running.reset();
    if (auto started = CreateFeedStart(running, hooks, ops, data); !started) {
      log::Println("restart server error:", started.error());
      hooks.exitProcess(255);
      return;
    }
  }
  // Only tests end the loop; leave nothing running behind them.
  if (running) running->StopServer();
}

}  // namespace tarv::starter
