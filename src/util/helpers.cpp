#include "util/helpers.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "util/text_result.h"

namespace tarv::util {

std::vector<uint8_t> InsertHead(std::vector<uint8_t> data, std::span<const uint8_t> head) {
  if (data.capacity() >= data.size() + head.size()) {
    data.insert(data.begin(), head.begin(), head.end());  // in place: capacity suffices
    return data;
  }
  std::vector<uint8_t> out;
  out.reserve(head.size() + data.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

namespace {

// Splits "host:port" or "[host]:port" at the last colon. A host with a colon (IPv6) must be in brackets, and no
// bracket may stand anywhere else; the port is not checked here.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != colon) return false;  // "]" must be followed by the port's colon
    host = text.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    host = text.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return false;
  }
  port = text.substr(colon + 1);
  return port.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

std::optional<uint16_t> ParsePort(std::string_view p) {
  if (p.empty() || p.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

std::optional<std::vector<uint8_t>> ParseAddr(std::string_view text) {
  std::string_view host, portText;
  if (!SplitHostPort(text, host, portText)) return std::nullopt;
  auto port = ParsePort(portText);
  if (!port) return std::nullopt;

  std::vector<uint8_t> out;
  std::string hostStr(host);
  uint8_t v4[4], v6[16];
  if (inet_pton(AF_INET, hostStr.c_str(), v4) == 1) {
    out.push_back(1);
    out.insert(out.end(), v4, v4 + 4);
  } else if (inet_pton(AF_INET6, hostStr.c_str(), v6) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, 12) == 0) {
      out.push_back(1);
      out.insert(out.end(), v6 + 12, v6 + 16);
    } else {
      out.push_back(4);
      out.insert(out.end(), v6, v6 + 16);
    }
  } else {
    if (host.size() > 255) return std::nullopt;
    out.push_back(3);
    out.push_back(uint8_t(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(uint8_t(*port >> 8));
  out.push_back(uint8_t(*port & 0xff));
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool FileExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsPassphraseProtected(const std::string& keyPath) {
  std::ifstream in(keyPath, std::ios::binary);
  std::string head(64 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return head.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         head.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

util::TextResult<void> CheckCertKeyFile(const std::string& certPath, const std::string& keyPath) {
  if (!FileExist(certPath)) return fmt::format("Cert File {} Not Exist!!!\n", certPath);
  if (!FileExist(keyPath)) return fmt::format("Key File {} Not Exist!!!\n", keyPath);
  return {};
}

std::string GetParentPath(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash + 1));
}

std::string IPv4Text(std::span<const uint8_t, 4> b) {
  // By hand: this runs for every connection, and the text always fits the string's own storage.
  char text[15];
  char* p = text;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    const unsigned v = b[i];
    if (v >= 100) *p++ = char('0' + v / 100);
    if (v >= 10) *p++ = char('0' + v / 10 % 10);
    *p++ = char('0' + v % 10);
  }
  return std::string(text, p);
}

std::string IPv6Text(std::span<const uint8_t, 16> b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) return IPv4Text(b.subspan<12, 4>());

  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  // Longest run of zero fields, at least two long; the first one wins a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  out.reserve(40);
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", w[i]);
  }
  return out;
}

std::string ByteNumToStr(uint64_t count) {
  constexpr double kK = 1024.0;
  if (count < (1ULL << 10)) return fmt::format("{}B", count);
  if (count < (1ULL << 20)) return fmt::format("{:.2f}KB", double(count) / kK);
  if (count < (1ULL << 30)) return fmt::format("{:.2f}MB", double(count) / (kK * kK));
  if (count < (1ULL << 40)) return fmt::format("{:.2f}GB", double(count) / (kK * kK * kK));
  return fmt::format("{:.2f}TB", double(count) / (kK * kK * kK * kK));
}

}  // namespace tarv::util
