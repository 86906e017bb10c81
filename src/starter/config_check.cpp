#include "starter/config_check.h"

#include <algorithm>

#include <fmt/format.h>

#include "panel/dj/dj.h"
#include "panel/panel.h"
#include "starter/driver.h"
#include "util/config/check.h"
#include "util/config/config.h"
#include "util/logger/logger.h"
#include "util/shutdown.h"

namespace tarv::starter {

int RunConfigCheck(std::ostream& out) {
  std::vector<config::Finding> findings = config::ConfigFindings();
  // Without a usable panel address, kind or node id asking the panel tells nothing new.
  const bool configFatal = std::any_of(findings.begin(), findings.end(), [](const auto& f) { return f.fatal; });
  for (auto& f : config::CertFindings()) findings.push_back(std::move(f));

  // The panel is asked only when the configuration can reach it; the node fetch reads and writes nothing else.
  const std::string type = config::GetString("type");
  const bool nodeApi = type == "vnetpanel" || type == "proxypanel";
  std::optional<std::string> refusal = nodeApi ? NodeApiRefusal(type) : std::nullopt;
  if (type != "sspanel-uim" && type != "v2board" && type != "whmcs" && !nodeApi && type != "dj") {
    if (!configFatal) findings.push_back({true, fmt::format("type {}: no panel driver for it in this build", type)});
  } else if (refusal) {
    findings.push_back({true, *refusal});
  } else if (type == "dj" && !configFatal) {
    // The DJ panel hands out node, users and rules in one document; no node id is involved.
    if (auto got = panel::dj::GetNode(); !got) {
      findings.push_back({true, fmt::format("panel: no node configuration from it: {}", got.error())});
      if (auto refusal = PanelRefusal({got.error()})) findings.push_back({true, *refusal});
    } else {
      out << "ok: the panel answers with the node's configuration\n";
    }
  } else if ((type == "whmcs" || (type == "v2board" && config::GetString("server_type") == "ss")) && !configFatal) {
    // These nodes are not asked for their node record (it comes from the whmcs_* keys, or a V2board Shadowsocks
    // node has none): only the users tell whether the panel answers.
    const std::string where = config::IsDbApi ? "panel database" : "panel";
    if (auto users = panel::GetUsers(); !users) {
      findings.push_back({true, fmt::format("{}: no users from it: {}", where, users.error())});
      if (auto refusal = PanelRefusal({users.error()})) findings.push_back({true, *refusal});
    } else {
      out << fmt::format("ok: the {} answers\n", where);
    }
  } else if (!configFatal) {
    const std::string where = config::IsDbApi ? "panel database" : "panel";
    if (auto node = panel::GetNode(); !node) {
      findings.push_back(
          {true, fmt::format("{}: no node {} from it: {}", where, config::GetInt("node_id"), node.error())});
      if (auto refusal = PanelRefusal({node.error()})) findings.push_back({true, *refusal});
    } else {
      out << fmt::format("ok: the {} answers for node {}\n", where, config::GetInt("node_id"));
      if (auto missing = CertificateStepRefusal((*node)->IsTls)) findings.push_back({true, *missing});
    }
  }

  bool fatal = false;
  for (const auto& f : findings) {
    out << (f.fatal ? "error: " : "warning: ") << f.text << '\n';
    fatal = fatal || f.fatal;
  }
  out << (fatal ? "configuration check failed: the node would not start\n"
                : "configuration check passed: the node would start\n");
  out.flush();
  return fatal ? 1 : 0;
}

std::optional<std::string> CertificateStepRefusal(bool nodeUsesTls) {
  if (!nodeUsesTls || (config::IsV2ray && config::GetBool("force_close_ssl"))) return std::nullopt;
  if (!config::GetString("cert_file").empty() && !config::GetString("key_file").empty()) return std::nullopt;
  // The settings the certificate step refuses before it runs acme.sh.
  if (config::GetString("cert_domain").empty())
    return std::string("the node uses TLS and has no certificate: set cert_file and key_file, or cert_domain");
  const std::string mode = config::GetString("cert_mode");
  if (mode == "dns" && config::GetString("dns_provider").empty())
    return std::string("cert_mode dns needs dns_provider");
  if (mode != "dns" && mode != "http")
    return fmt::format("cert_mode = \"{}\" is not known (one of: http, dns)", mode);
  return std::nullopt;
}

int RefuseOrWarn() {
  std::vector<config::Finding> findings = config::ConfigFindings();
  for (auto& f : config::CertFindings()) findings.push_back(std::move(f));
  bool refused = false;
  for (const auto& f : findings) {
    if (!f.fatal) log::Warnln("config warning:", f.text);
  }
  // After the warnings; an unknown kind last, as every other key is read in its light.
  std::stable_partition(findings.begin(), findings.end(), [](const auto& f) { return f.startLine.empty(); });
  for (const auto& f : findings) {
    if (!f.fatal) continue;
    log::Errorln(f.startLine.empty() ? f.text : f.startLine);
    refused = true;
  }
  return refused ? util::kExitRefusedConfig : util::kExitClean;
}

}  // namespace tarv::starter
