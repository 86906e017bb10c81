// LoadConfig: file, then environment, then command-line options over the defaults; clean-up; derived flags.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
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

// The parent of "/a/b/c" and of "/a/b/c/" is "/a/b/"; a path without "/" has none.
std::string ParentDir(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

util::TextResult<void> CreateEmptyFile(const std::string& path) {
  if (std::string parent = ParentDir(path); !parent.empty()) {
    std::error_code ignored;  // a failure shows up when the file itself cannot be created
    std::filesystem::create_directories(parent, ignored);
    // create_directories uses 0777 reduced by the umask, as wanted.
  }
  // Owner-only: the file is meant to hold the panel key and the database password.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string err = fmt::format("open {}: {}", path, ErrnoText(errno));
    log::Println("creating file ", path, " err:", err);
    return err;
  }
  ::close(fd);
  return {};
}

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

void ApplyEnvironment(const std::set<std::string>& known) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    std::string_view value = entry.substr(eq + 1);
    if (name.size() >= 4 && name.starts_with("DNS_")) {
      if (!value.empty()) Set(name, std::string(value));
    } else if (known.contains(std::string(name))) {
      // Exact match only: node_id overrides, NODE_ID does not. An empty value still overrides.
      Set(name, std::string(value));
    }
  }
}

// Cuts a value at its first "#" and trims it, so "3 # my node" becomes "3".
void CleanUp() {
  for (const auto& key : Keys()) {
    std::string v = GetString(key);
    if (v.empty()) continue;
    if (size_t hash = v.find('#'); hash != std::string::npos) v.resize(hash);
    Set(key, TrimSpace(v));
  }
}

void ComputeFlags() {
  const std::string type = GetString("type");
  IsSSPanel = type == "sspanel-uim";
  IsV2board = type == "v2board";
  IsVNetPanel = type == "vnetpanel";
  IsProxyPanel = type == "proxypanel";
  IsWhmcs = type == "whmcs";
  IsDj = type == "dj";
  const std::string server = GetString("server_type");
  IsV2ray = server == "v2ray";
  IsTrojan = server == "trojan";
  IsSS = server == "ss";
  const std::string api = GetString("api");
  IsWebApi = api == "webapi";
  IsDbApi = api == "db";
  IsProxyProtocol = GetString("proxy_protocol") == "true";
  const char* docker = std::getenv("IS_DOCKER");
  IsDocker = docker && std::string_view(docker) == "true";
  VlessFlow = GetString("vless_flow");
}

}  // namespace

std::string ResolveFilePath(std::string_view option) {
  if (option.starts_with('/')) return std::string(option);
  return "/etc/tarv/" + std::string(option);
}

util::TextResult<void> LoadConfig() {
  const std::string path = ConfigFilePath;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    auto created = CreateEmptyFile(path);
    if (!created) return created.error();
  }
  std::string text;
  if (auto read = ReadWholeFile(path, text); !read) return read.error();
  auto file = ParseProperties(text);
  if (!file) return file.error();

  // Only now that the whole file is good does anything reach the store.
  for (const auto& [key, value] : *file) Set(key, value);
  const std::vector<std::string> keys = Keys();
  ApplyEnvironment(std::set<std::string>(keys.begin(), keys.end()));
  for (const auto& [name, value] : GivenOptions) Set(name, value);
  CleanUp();
  ComputeFlags();
  return {};
}

}  // namespace tarv::config
