// Entry point: start-up sequence, then the panel driver for the life of the process.
#include <malloc.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "certs/certs.h"
#include "dns/panel_dns.h"
#include "starter/config_check.h"
#include "starter/driver.h"
#include "starter/metrics.h"
#include "util/clock.h"
#include "util/config/config.h"
#include "util/config/side_files.h"
#include "util/flags/flags.h"
#include "util/logger/logger.h"
#include "util/config/check.h"
#include "util/memory_trim.h"
#include "util/metrics/metrics.h"
#include "util/network/conn.h"
#include "util/network/http.h"
#include "util/shutdown.h"

namespace {

namespace config = tarv::config;
namespace flags = tarv::util::flags;

// Freed memory goes back to the system promptly rather than staying in malloc's free lists:
// - fixed trim and mmap thresholds (128 KiB) turn off glibc's dynamic thresholds, which otherwise grow up to
//   32 MiB after the first large free and keep that much at the top of the heap;
// - blocks of 128 KiB and more are mmapped, so freeing them unmaps them at once;
// - at most two arenas per core, instead of eight, bound how much free memory idle arenas can hold.
void ReturnFreedMemoryToSystem() {
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, 2 * std::thread::hardware_concurrency())));
}

// Every connection holds two descriptors and every listening port one per I/O thread: the usual soft limit of
// 1024 would turn clients away long before the machine is busy. The soft limit goes up to the hard one.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void RegisterOptions(flags::FlagSet& options) {
  // One option per key with a default (listen has none); the default shown is the key's own, which an option
  // that is not given never sets anyway.
  for (const auto& key : config::KeyTable()) {
    if (key.name != "listen")
      options.String(std::string(key.name), std::string(key.defaultValue), std::string(key.meaning));
  }
  for (const auto& name : config::GetDnsNames()) options.String(name, "", name, /*hidden=*/true);
  options.Note(
      fmt::format("  -DNS_<name> string\n    \tA DNS-provider variable passed to acme.sh for cert_mode dns, "
                  "for example -DNS_CF_Key or -DNS_CF_Email ({} names known).",
                  config::GetDnsNames().size()));
  options.Bool("test",
               "Check the configuration, side files, certificate files and panel; print one finding per "
               "line and exit 0 when the node would start, 1 otherwise. Starts no server, sends no report.");
  options.Bool("v", "Show version");
  options.Bool("version", "Show version", "v");
  options.String("c", "/etc/tarv/tarv.conf", "Set config file");
  options.String("b", "/etc/tarv/blockList", "Set blockList file");
  options.String("d", "/etc/tarv/dns.yml", "Set dns config file");
}

// The start-up line and the metric for the certificate the servers will load: an expired one (or one that
// expires within a week) must not go unnoticed in the start log.
void NoteCertificateExpiry() {
  const std::string certFile = config::GetString("cert_file");
  if (certFile.empty() || (config::IsV2ray && config::GetBool("force_close_ssl"))) return;
  const auto notAfter = tarv::certs::GetCertExpiryTime(certFile);
  if (!notAfter) return;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*notAfter - std::chrono::system_clock::now());
  tarv::util::metrics::Node().certificateNotAfter.Set(
      std::chrono::duration_cast<std::chrono::seconds>(notAfter->time_since_epoch()).count());
  if (auto note = config::ExpiryNote(certFile, left.count()))
    tarv::log::Warnln(fmt::format("{} (not after {})", *note, tarv::certs::FormatExpiryTime(*notAfter)));
}

struct Driver {
  std::string_view type;
  std::string_view name;
  int (*start)();  // null while that panel's driver is not built yet; returns the exit status
};
constexpr Driver kDrivers[] = {
    {"dj", "DJStart", tarv::starter::DJStart},
    {"whmcs", "WhmcsStart", tarv::starter::WhmcsStart},
    {"v2board", "V2boardStart", tarv::starter::V2boardStart},
    {"vnetpanel", "VNetPanelStart", tarv::starter::VNetPanelStart},
    {"proxypanel", "ProxyPanelStart", tarv::starter::ProxyPanelStart},
    {"sspanel-uim", "SSPanelStart", tarv::starter::SSPanelStart},
};

// Runs the panel driver for `type` on this thread until it gives up or is stopped; the exit status.
int RunDriver(const std::string& type) {
  for (const auto& driver : kDrivers) {
    if (driver.type != type) continue;
    if (driver.start) return driver.start();
    tarv::log::Println("panel driver not available yet:", driver.name);
    return tarv::util::kExitRefusedConfig;
  }
  tarv::log::Errorln("Unknown type:", type);
  return tarv::util::kExitRefusedConfig;
}

}  // namespace

int main(int argc, char** argv) {
  // journald (or a file) reads each line's level from its "<N>" prefix; a person at a terminal reads colours.
  tarv::log::UseJournalFormat(!isatty(STDERR_FILENO));
  ReturnFreedMemoryToSystem();
  RaiseOpenFileLimit();
  // Before any thread starts, so that every thread inherits the blocked stop signals.
  tarv::util::HandleStopSignals();

  // 1. Command line.
  flags::FlagSet options(argc > 0 ? argv[0] : "tarv");
  RegisterOptions(options);
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  switch (options.Parse(args)) {
    case flags::ParseStatus::kOk:
      break;
    case flags::ParseStatus::kHelp:
      std::cerr << options.Usage() << std::flush;
      return 0;
    case flags::ParseStatus::kError:
      std::cerr << options.Error() << '\n' << options.Usage() << std::flush;
      return tarv::util::kExitBadCommandLine;
  }
  config::GivenOptions = options.Given();

  // 2. Version.
  if (options.GetBool("v")) {
    std::cout << config::kVersion << '\n' << std::flush;
    return 0;
  }

  // 3. Banner.
  tarv::log::Printf("tarv v{}", config::kVersion);

  // 4. File paths.
  const std::string configOption = options.GetString("c");
  config::ConfigFilePath = config::ResolveFilePath(configOption);
  config::BlockListPath = config::ResolveFilePath(options.GetString("b"));
  config::DnsConfigPath = config::ResolveFilePath(options.GetString("d"));

  // The panel's host names are resolved through public DNS servers, not the system's resolver; the resolver is
  // built before the configuration is read, so the file cannot change its servers.
  tarv::dns::InitPanelResolver();
  tarv::util::network::SetHostResolver(tarv::dns::LookUpPanelHost);

  // 5. Configuration.
  if (auto loaded = config::LoadConfig(); !loaded) {
    tarv::log::Errorln(fmt::format("Load config file {} failed: {}", configOption, loaded.error()));
    if (options.GetBool("test")) {
      std::cout << fmt::format("error: configuration file {}: {}\n", configOption, loaded.error())
                << "configuration check failed: the node would not start\n"
                << std::flush;
      return 1;
    }
    return tarv::util::kExitRefusedConfig;
  }
  tarv::log::Println("Read config file:", configOption);
  tarv::starter::ApplyTimeouts();

  // 6. Side files; neither stops start-up.
  config::LoadBlockList();
  config::LoadDnsConfig();

  // 7. Docker flag.
  tarv::log::Println("Is Docker:", config::IsDocker);

  // 8. Levelled logger.
  tarv::log::InitLogger();

  // A configuration check ends here: no certificate is obtained, no server started, no report sent.
  if (options.GetBool("test")) tarv::util::ExitNow(tarv::starter::RunConfigCheck(std::cout));
  // What -test reports as an error refuses the start here, before the certificate step asks the panel anything.
  if (const int status = tarv::starter::RefuseOrWarn(); status != tarv::util::kExitClean) return status;

  // Metrics, when asked for: before anything is counted, and a refused address stops the start here.
  if (const int status = tarv::starter::StartMetrics(); status != tarv::util::kExitClean) return status;

  // 9. Certificate: configured, obtained or checked.
  bool certMayPass = false;
  if (auto cert = tarv::certs::StartApplyCert(&certMayPass); !cert) {
    tarv::log::Errorln("apply cert failed:", cert.error());
    if (auto refusal = tarv::starter::PanelRefusal({cert.error()})) {
      tarv::log::Errorln(*refusal);
      return tarv::util::kExitRefusedConfig;
    }
    return certMayPass ? tarv::util::kExitMayPass : tarv::util::kExitRefusedConfig;
  }
  NoteCertificateExpiry();

  // 10. Clock synchronisation: once now, then hourly.
  tarv::util::StartSyncTime(tarv::util::SyncTimeLoggingWanted());
  // Memory a burst of connections freed goes back to the system once they are gone.
  tarv::util::StartMemoryTrimmer();

  // 11. Panel driver. Other threads (clock sync) still run: end without running destructors under them.
  tarv::util::ExitNow(RunDriver(config::GetString("type")));
}
