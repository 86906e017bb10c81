#include "starter/config_check.h"

#include <algorithm>

#include <fmt/format.h>

#include "panel/dj/dj.h"
#include "panel/panel.h"
#include "starter/driver.h"
#include "util/config/check.h"
#include "util/config/config.h"
#include "util/logger/logger.h"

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
    findings.push_back({true, fmt::format("type {}: no panel driver for it in this build", type)});
  } else if (refusal) {
    findings.push_back({true, *refusal});
  } else if (type == "dj" && !configFatal) {
    // The DJ panel hands out node, users and rules in one document; no node id is involved.
    if (auto got = panel::dj::GetNode(); !got) {
      findings.push_back({true, fmt::format("panel: no node configuration from it: {}", got.error())});
    } else {
      out << "ok: the panel answers with the node's configuration\n";
    }
  } else if ((type == "whmcs" || (type == "v2board" && config::GetString("server_type") == "ss")) && !configFatal) {
    // These nodes are not asked for their node record (it comes from the whmcs_* keys, or a V2board Shadowsocks
    // node has none): only the users tell whether the panel answers.
    const std::string where = config::IsDbApi ? "panel database" : "panel";
    if (auto users = panel::GetUsers(); !users) {
      findings.push_back({true, fmt::format("{}: no users from it: {}", where, users.error())});
    } else {
      out << fmt::format("ok: the {} answers\n", where);
    }
  } else if (!configFatal) {
    const std::string where = config::IsDbApi ? "panel database" : "panel";
    if (auto node = panel::GetNode(); !node) {
      findings.push_back(
          {true, fmt::format("{}: no node {} from it: {}", where, config::GetInt("node_id"), node.error())});
    } else {
      out << fmt::format("ok: the {} answers for node {}\n", where, config::GetInt("node_id"));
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

void LogConfigFindings() {
  for (const auto& f : config::ConfigFindings()) log::Println("config warning:", f.text);
}

}  // namespace tarv::starter
