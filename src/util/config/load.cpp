// LoadConfig: file, then environment, then command-line options over the defaults; clean-up; derived flags.
#include <cctype>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "util/config/config.h"
#include "util/config/properties.h"
#include "util/logger/logger.h"
#include "util/text_result.h"

extern char** environ;

namespace tarv::config {
namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

util::TextResult<void> ReadWholeFile(const std::string& path, std::string& data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fmt::format("open {}: {}", path, ErrnoText(errno));
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fmt::format("read {}: {}", path, ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void ApplyEnvironment(Values& values) {
  std::set<std::string> known;
  for (const auto& [key, value] : values) known.insert(key);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    std::string_view value = entry.substr(eq + 1);
    if (name.size() >= 4 && name.starts_with("DNS_")) {
      if (!value.empty()) values[Lower(name)] = std::string(value);
    } else if (known.contains(std::string(name))) {
      // Exact match only: node_id overrides, NODE_ID does not. An empty value still overrides.
      values[std::string(name)] = std::string(value);
    }
  }
}

// Cuts a value at its first "#" and trims it, so "3 # my node" becomes "3".
void CleanUp(Values& values) {
  for (auto& [key, v] : values) {
    if (v.empty()) continue;
    if (size_t hash = v.find('#'); hash != std::string::npos) v.resize(hash);
    v = TrimSpace(v);
  }
}

// Written only where they change: a reload recomputes them while connections read them, and it refuses a change
// of the kinds, so for them it writes nothing. VlessFlow is read on the driver's thread only.
void ComputeFlags() {
  auto set = [](bool& flag, bool value) {
    if (flag != value) flag = value;
  };
  const std::string type = GetString("type");
  set(IsSSPanel, type == "sspanel-uim");
  set(IsV2board, type == "v2board");
  set(IsVNetPanel, type == "vnetpanel");
  set(IsProxyPanel, type == "proxypanel");
  set(IsWhmcs, type == "whmcs");
  set(IsDj, type == "dj");
  const std::string server = GetString("server_type");
  set(IsV2ray, server == "v2ray");
  set(IsTrojan, server == "trojan");
  set(IsSS, server == "ss");
  const std::string api = GetString("api");
  set(IsWebApi, api == "webapi");
  set(IsDbApi, api == "db");
  set(IsProxyProtocol, GetString("proxy_protocol") == "true");
  const char* docker = std::getenv("IS_DOCKER");
  set(IsDocker, docker && std::string_view(docker) == "true");
  if (const std::string flow = GetString("vless_flow"); flow != VlessFlow) VlessFlow = flow;
}

}  // namespace

std::string ResolveFilePath(std::string_view option) {
  if (option.starts_with('/')) return std::string(option);
  return "/etc/tarv/" + std::string(option);
}

util::TextResult<Values> ReadConfigValues() {
  // A missing file is not made up: an empty one would start a node that reaches no panel, again and again.
  std::string text;
  if (auto read = ReadWholeFile(ConfigFilePath, text); !read) return read.error();
  auto file = ParseProperties(text);
  if (!file) return file.error();

  Values values;
  for (const auto& [k, v] : Defaults()) values[k] = v;
  for (const auto& [key, value] : *file) values[Lower(key)] = value;
  ApplyEnvironment(values);
  for (const auto& [name, value] : GivenOptions) values[Lower(name)] = value;
  CleanUp(values);
  return values;
}

namespace {
std::mutex loadedMu;
Values loaded;
}  // namespace

Values LoadedValues() {
  std::lock_guard lock(loadedMu);
  return loaded;
}

void InstallValues(Values values) {
  {
    std::lock_guard lock(loadedMu);
    loaded = values;
  }
  detail::ReplaceStore(std::move(values));
  ComputeFlags();
}

util::TextResult<void> LoadConfig() {
  auto values = ReadConfigValues();
  if (!values) return values.error();
  // Only now that the whole file is good does anything reach the store.
  InstallValues(std::move(*values));
  return {};
}

}  // namespace tarv::config
