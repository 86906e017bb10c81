// SIGHUP: the configuration file and the side files read again while the node runs.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "server/serveruser/base_user.h"
#include "starter/driver.h"
#include "util/config/check.h"
#include "util/config/config.h"
#include "util/config/side_files.h"
#include "util/db_util/db_util.h"
#include "util/logger/logger.h"
#include "util/network/conn.h"
#include "util/network/drain.h"
#include "util/network/http.h"
#include "util/network/trusted_proxies.h"

namespace tarv::starter {
namespace {

// Keys whose change only a new start can carry out: they choose the driver, the panel's records' reading and the
// server kind, all fixed for the life of the process.
const std::set<std::string, std::less<>> kNeedRestart = {"type", "api", "server_type", "vless"};
// Keys read once at start by steps that do not run again (metrics endpoint, certificate step).
const std::set<std::string, std::less<>> kNextStart = {"metrics_listen", "metrics_allow_remote", "cert_mode",
                                                       "cert_domain",    "cert_key_length",      "dns_provider",
                                                       "acme_sh_path"};
// Keys read at the moment of use, or through the panel's records of the next refresh: no server rebuild.
const std::set<std::string, std::less<>> kLive = {"log_level",
                                                  "check_interval",
                                                  "shutdown_timeout",
                                                  "panel_timeout",
                                                  "auth_timeout",
                                                  "probe_idle_min",
                                                  "probe_idle_max",
                                                  "probe_drain_max",
                                                  "webapi_url",
                                                  "webapi_mukey",
                                                  "db_host",
                                                  "db_port",
                                                  "db_name",
                                                  "db_user",
                                                  "db_password",
                                                  "node_id",
                                                  "node_speed_limit",
                                                  "user_conn_limit",
                                                  "user_speed_limit",
                                                  "whmcs_port",
                                                  "whmcs_net",
                                                  "whmcs_tls",
                                                  "whmcs_alter_id",
                                                  "whmcs_ws_path",
                                                  "whmcs_rate",
                                                  "forbidden_bit_torrent",
                                                  "auto_update",
                                                  "b",
                                                  "c",
                                                  "d",
                                                  "test",
                                                  "panel_reply_limit"};
const std::set<std::string, std::less<>> kDatabase = {"db_host", "db_port", "db_name", "db_user", "db_password"};

// The keys whose values differ between two sets (a key missing from one counts as empty there).
std::vector<std::string> ChangedKeys(const config::Values& before, const config::Values& after) {
  std::set<std::string> keys;
  for (const auto& [k, v] : before) keys.insert(k);
  for (const auto& [k, v] : after) keys.insert(k);
  std::vector<std::string> changed;
  for (const auto& k : keys) {
    if (config::ValueOf(before, k) != config::ValueOf(after, k)) changed.push_back(k);
  }
  return changed;
}

bool SameDnsRules(const config::DnsRuleMap& a, const config::DnsRuleMap& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && *x.second == *y.second; });
}

void Refuse(const std::string& why) { log::Warnln("reload refused:", why + "; the running configuration is kept"); }

}  // namespace

std::string CertificateFilesPrint() {
  std::string print;
  for (const char* key : {"cert_file", "key_file"}) {
    const std::string path = config::GetString(key);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
      print += "-;";
      continue;
    }
    print += fmt::format("{}:{}.{}:{};", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino);
  }
  return print;
}

void ApplyTimeouts() {
  // A value that is not positive keeps the default.
  auto seconds = [](const char* key, int64_t fallback) {
    const int64_t v = config::GetInt(key);
    return std::chrono::seconds(v > 0 ? v : fallback);
  };
  util::network::Timeouts().auth = seconds("auth_timeout", 30);
  // Failed connections: one quiet time per node, drawn at start, whatever a prober sends. A reload draws again
  // only when the range or the cap changed, so the node's time stays one time.
  const int64_t idleMin = std::max<int64_t>(config::GetInt("probe_idle_min"), 0);
  const int64_t idleMax = std::max<int64_t>(config::GetInt("probe_idle_max"), 0);
  const int64_t drainMax = config::GetInt("probe_drain_max");
  static std::optional<std::tuple<int64_t, int64_t, int64_t>> drawnFor;
  if (drawnFor != std::tuple{idleMin, idleMax, drainMax}) {
    drawnFor = std::tuple{idleMin, idleMax, drainMax};
    util::network::ConfigureDrain(std::chrono::seconds(idleMin), std::chrono::seconds(idleMax),
                                  drainMax > 0 ? size_t(drainMax) : 4096);
  }
  auto limits = util::network::GetHttpLimits();
  limits.timeout = seconds("panel_timeout", 30);
  const int64_t replyLimit = config::GetInt("panel_reply_limit");
  limits.maxReplyBytes = replyLimit > 0 ? size_t(replyLimit) : size_t(256) << 20;
  util::network::SetHttpLimits(limits);
  auto& caps = server::serveruser::Caps();
  caps.perUser = std::max<int64_t>(0, config::GetInt("user_max_connections"));
  caps.muxStreams = config::GetInt("mux_max_streams") > 0 ? config::GetInt("mux_max_streams") : 128;
  // A list that does not parse is a refused configuration, stopped before this.
  if (auto trusted = util::network::IpBlockList::Parse(config::GetString("trusted_proxies")))
    util::network::SetTrustedProxies(std::move(*trusted));
}

ReloadOutcome ReloadConfiguration() {
  // As loaded, not as the store holds them now: GetAPIUrl's "/" and SetCert's paths are no change.
  const config::Values before = config::LoadedValues();
  log::Println("reload: reading", config::ConfigFilePath);
  auto candidate = config::ReadConfigValues();
  if (!candidate) {
    Refuse(fmt::format("Load config file {} failed: {}", config::ConfigFilePath, candidate.error()));
    return {};
  }
  auto findings = config::ConfigFindings(*candidate);
  for (auto& f : config::CertFindings(*candidate)) findings.push_back(std::move(f));
  bool refused = false;
  for (const auto& f : findings) {
    if (!f.fatal) continue;
    Refuse(f.text);
    refused = true;
  }
  if (refused) return {};
  const std::vector<std::string> changed = ChangedKeys(before, *candidate);
  for (const auto& key : changed) {
    if (kNeedRestart.contains(key)) {
      Refuse(fmt::format("{} changed from \"{}\" to \"{}\": restart the service to apply it", key,
                         config::ValueOf(before, key), config::ValueOf(*candidate, key)));
      return {};
    }
  }
  for (const auto& f : findings) log::Warnln("config warning:", f.text);

  const auto rulesBefore = config::BlockListRules();
  const auto dnsBefore = config::DnsRules();
  config::LoadBlockList();
  config::LoadDnsConfig();

  config::InstallValues(std::move(*candidate));
  log::InitLogger();
  ApplyTimeouts();

  ReloadOutcome outcome{.applied = true};
  outcome.restore = [before, rulesBefore, dnsBefore, changed] {
    config::InstallValues(before);
    config::RestoreSideFiles(rulesBefore, dnsBefore);
    log::InitLogger();
    ApplyTimeouts();
    if (std::any_of(changed.begin(), changed.end(), [](const std::string& k) { return kDatabase.contains(k); }))
      util::db_util::ResetPool();
  };
  std::vector<std::string> shown;
  bool database = false;
  for (const auto& key : changed) {
    // Key names only: values may be secrets.
    shown.push_back(key);
    if (kDatabase.contains(key)) database = true;
    if (kNextStart.contains(key) || key.starts_with("dns_")) {
      log::Println("reload:", key, "changed: it takes effect at the next start");
    } else if (!kLive.contains(key)) {
      outcome.rebuildServer = true;
    }
  }
  if (database) util::db_util::ResetPool();
  if (config::BlockListRules() != rulesBefore) shown.push_back("block list");
  if (!SameDnsRules(config::DnsRules(), dnsBefore)) {
    shown.push_back("DNS rules");
    outcome.rebuildServer = true;
  }
  std::string list;
  for (const auto& s : shown) list += (list.empty() ? "" : ", ") + s;
  log::Printf("reload: configuration applied; changed: {}{}", list.empty() ? "nothing" : list,
              outcome.rebuildServer ? "; the server restarts with it" : "");
  return outcome;
}

}  // namespace tarv::starter
