#include "starter/metrics.h"

#include <memory>

#include "server/serveruser/user_totals.h"
#include "util/config/config.h"
#include "util/helpers.h"
#include "util/logger/logger.h"
#include "util/metrics/exposition.h"
#include "util/metrics/http_endpoint.h"
#include "util/metrics/listen_address.h"
#include "util/metrics/metrics.h"
#include "util/metrics/process.h"
#include "util/shutdown.h"

namespace tarv::starter {

namespace metrics = util::metrics;
using Type = metrics::TextWriter::Type;

namespace {

// The first flag that is set wins, and the vless key is read for V2Ray only: with IsV2ray set and
// vless false the label is vmess. The views point at literals, so they never dangle.
std::string_view Protocol() {
  if (config::IsTrojan) return "trojan";
  if (config::IsSS) return "shadowsocks";
  if (config::IsV2ray) return config::GetBool("vless") ? "vless" : "vmess";
  return "unknown";
}

void WriteNode(metrics::TextWriter& w) {
  const auto& n = metrics::Node();
  const std::string panel = config::GetString("type");
  const std::string serverType = config::GetString("server_type");
  w.Family("tarv_info", Type::kGauge, "What the node runs: its version, panel kind, server kind and protocol.");
  w.Sample("tarv_info",
           {{"version", config::kVersion}, {"panel", panel}, {"server_type", serverType}, {"protocol", Protocol()}},
           int64_t{1});
  const struct {
    const char* name;
    const char* help;
    const metrics::Counter& counter;
  } counters[] = {
      {"tarv_connections_accepted_total", "Client connections accepted.", n.connectionsAccepted},
      {"tarv_auth_failures_total",
       "Client connections that ended without authenticating (unknown credential, or closed or timed out first).",
       n.authFailures},
      {"tarv_fallback_handoffs_total", "Unauthenticated connections handed to the fallback target.", n.fallbacks},
      {"tarv_panel_fetch_failures_total", "Panel fetches (node, users, audit rules, blocked IPs) that failed.",
       n.panelFetchFailures},
      {"tarv_panel_report_failures_total", "Panel reports that did not arrive.", n.panelReportFailures},
      {"tarv_dns_cache_hits_total", "Host names (destinations, the panel's) answered from the resolver's cache.",
       n.dnsCacheHits},
      {"tarv_dns_cache_misses_total", "Host names the resolver had to ask a DNS server for.", n.dnsCacheMisses},
  };
  w.Family("tarv_connections_open", Type::kGauge, "Client connections open now.");
  w.Sample("tarv_connections_open", n.connectionsOpen.Get());
  for (const auto& c : counters) {
    w.Family(c.name, Type::kCounter, c.help);
    w.Sample(c.name, c.counter.Get());
  }
  // What an alert on a node that has stopped talking to its panel compares with time().
  w.Family("tarv_last_successful_sync_timestamp_seconds", Type::kGauge,
           "Unix time of the last fetch from the panel that brought everything (0: none yet).");
  w.Sample("tarv_last_successful_sync_timestamp_seconds", n.lastSyncUnix.Get());
  w.Family("tarv_last_successful_report_timestamp_seconds", Type::kGauge,
           "Unix time of the last report the panel took (0: none yet).");
  w.Sample("tarv_last_successful_report_timestamp_seconds", n.lastReportUnix.Get());
  if (const int64_t notAfter = n.certificateNotAfter.Get(); notAfter != 0) {
    w.Family("tarv_certificate_expiry_timestamp_seconds", Type::kGauge,
             "Unix time at which the certificate the node serves expires.");
    w.Sample("tarv_certificate_expiry_timestamp_seconds", notAfter);
  }
}

// One snapshot feeds all three families, so they list the same users in the same order. Each
// family gets its own loop because the text format wants a family's samples together: users 7 and
// 9 give two upload samples, then two download samples, then two online-IP samples.
void WriteUsers(metrics::TextWriter& w) {
  const auto users = server::serveruser::SnapshotUserTotals();
  std::vector<std::string> ids;
  ids.reserve(users.size());
  for (const auto& u : users) ids.push_back(std::to_string(u.id));
  // Users are labelled by their panel id only: never a password, UUID or e-mail address.
  w.Family("tarv_user_upload_bytes_total", Type::kCounter, "Bytes received from the user's clients.");
  for (size_t i = 0; i < users.size(); ++i)
    w.Sample("tarv_user_upload_bytes_total", {{"user_id", ids[i]}}, users[i].up);
  w.Family("tarv_user_download_bytes_total", Type::kCounter, "Bytes sent to the user's clients.");
  for (size_t i = 0; i < users.size(); ++i) {
    w.Sample("tarv_user_download_bytes_total", {{"user_id", ids[i]}}, users[i].down);
  }
  w.Family("tarv_user_online_ips", Type::kGauge, "Distinct client IPs with open connections of the user.");
  for (size_t i = 0; i < users.size(); ++i) w.Sample("tarv_user_online_ips", {{"user_id", ids[i]}}, users[i].aliveIps);
}

}  // namespace

std::string MetricsText() {
  metrics::TextWriter w;
  metrics::WriteProcessMetrics(w);
  WriteNode(w);
  WriteUsers(w);
  return w.Take();
}

int StartMetrics() {
  const std::string text = config::GetString("metrics_listen");
  if (text.empty()) return util::kExitClean;
  // A text that does not parse will not parse at the next start either, hence the
  // refused-configuration status.
  auto at = metrics::ParseListenAddress(text, config::GetBool("metrics_allow_remote"));
  if (!at) {
    log::Println("metrics endpoint not started:", at.error());
    return util::kExitRefusedConfig;
  }
  auto endpoint = metrics::HttpEndpoint::Open(*at, MetricsText);
  if (!endpoint) {
    log::Printf("metrics endpoint not started: listen tcp {}: {}", text, endpoint.error().message());
    // A port below 1024 without the capability does not come right by waiting; a busy one may.
    return endpoint.error() == boost::system::errc::permission_denied ? util::kExitRefusedConfig : util::kExitMayPass;
  }
  // Taken before the move below, which leaves *endpoint null; the log then names the endpoint's
  // own address, not the configured text.
  const auto local = (*endpoint)->LocalAddr();
  log::Printf("metrics at http://{}/metrics", util::JoinHostPort(local.address().to_string(), local.port()));
  // Serves for the life of the process, which ends without running destructors.
  static std::unique_ptr<metrics::HttpEndpoint> running;
  running = std::move(*endpoint);
  return util::kExitClean;
}

}  // namespace tarv::starter
