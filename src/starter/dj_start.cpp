// DJ driver: one request brings node, users and rules; traffic is the only report; a status task runs beside
// the loop from the moment the server runs.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "panel/dj/dj.h"
#include "starter/dj_status.h"
#include "starter/driver.h"
#include "util/logger/logger.h"
#include "util/shutdown.h"
#include "util/sysinfo/machine.h"
#include "util/sysinfo/sysinfo.h"

namespace tarv::starter {

namespace si = util::sysinfo;
using panel::dj::Status;

Status getDjStatus(const std::optional<Status>& previous, std::chrono::milliseconds cpuSample) {
  Status s;
  s.T = std::chrono::steady_clock::now();
  if (auto cpu = si::CpuPercent(cpuSample))
    s.CPUPercent = *cpu;
  else
    log::Println("get cpu percent failed:", cpu.error());
  if (auto up = si::Uptime())
    s.UpTime = *up;
  else
    log::Println("get uptime failed:", up.error());
  if (auto mem = si::VirtualMemory()) {
    s.MemUsed = mem->used;
    s.MemTotal = mem->total;
  } else {
    log::Println("get virtual memory failed:", mem.error());
  }
  if (auto swap = si::SwapMemory()) {
    s.SwapUsed = swap->used;
    s.SwapTotal = swap->total;
  } else {
    log::Println("get swap memory failed:", swap.error());
  }
  if (auto disk = si::DiskUsageOf("/")) {
    s.DiskUsed = disk->used;
    s.DiskTotal = disk->total;
  } else {
    log::Println("get dist usage failed:", disk.error());
  }
  if (auto load = si::LoadAvg()) {
    s.Load1 = (*load)[0];
    s.Load5 = (*load)[1];
    s.Load15 = (*load)[2];
  } else {
    log::Println("get load avg failed:", load.error());
  }
  if (auto io = si::NetIOCounters(); !io) {
    log::Println("get io counters failed:", io.error());
  } else if (io->interfaces == 0) {
    log::Println("can not find io counters");
  } else {
    s.NetSent = io->sent;
    s.NetRecv = io->recv;
    if (previous) {
      const double seconds = std::chrono::duration<double>(s.T - previous->T).count();
      // Counters that went backwards (a device removed) give no rate rather than a huge one.
      if (seconds > 0 && s.NetSent >= previous->NetSent) s.NetUp = uint64_t((s.NetSent - previous->NetSent) / seconds);
      if (seconds > 0 && s.NetRecv >= previous->NetRecv) {
        s.NetDown = uint64_t((s.NetRecv - previous->NetRecv) / seconds);
      }
    }
  }
  auto tcp = si::TcpSocketCount();
  auto udp = si::UdpSocketCount();
  if (tcp && udp) {
    s.TcpCount = *tcp;
    s.UdpCount = *udp;
  } else {
    log::Println("get connections failed:", tcp ? udp.error() : tcp.error());
  }
  return s;
}

std::chrono::milliseconds DjStatusPause(const DjStatusPacing& pacing, int failuresInARow) {
  auto pause = pacing.cycle;
  for (int i = 0; i < failuresInARow && pause < pacing.longest; ++i) pause *= 2;
  return std::min(pause, pacing.longest);
}

void RunDjStatusTask(std::stop_token stop, DjStatusPacing pacing) {
  std::optional<Status> previous;
  int failures = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    const auto started = std::chrono::steady_clock::now();
    Status s = getDjStatus(previous, pacing.cpuSample);
    previous = s;
    if (stop.stop_requested()) break;
    failures = panel::dj::SubmitInfo(s) ? 0 : failures + 1;
    // The processor sample normally fills the cycle; when it fails at once, or reports fail, this pause keeps
    // the task from spinning.
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, started + DjStatusPause(pacing, failures), [] { return false; });
  }
}

PanelOps DJOps() {
  PanelOps ops;
  ops.failureHeadline = "Get node info failed";
  ops.getAll = []() -> util::TextResult<NodeBundle> {
    auto got = panel::dj::GetNode();
    if (!got) return util::TextResult<NodeBundle>(boost::system::in_place_error, got.error());
    return NodeBundle{std::move(got->node), std::move(got->users), std::move(got->rules)};
  };
  ops.report = [](const Collected& c) { return panel::dj::Submit(c.traffic); };
  ops.onStarted = [] { std::thread([] { RunDjStatusTask(util::ShutdownToken()); }).detach(); };
  return ops;
}

int DJStart() { return RunDriver(DJOps()); }

}  // namespace tarv::starter
