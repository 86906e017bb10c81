#include "util/clock.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "util/config/config.h"
#include "util/logger/logger.h"
#include "util/sntp.h"

namespace tarv::util {
namespace {

// One 64-bit value, read by UnixNow from any thread.
std::atomic<int64_t> g_offsetNanos{0};
std::atomic<bool> g_logResults{false};

// Writes v / 10^prec as "int.frac" with trailing zeros of the fraction (and a bare point) dropped.
std::string FormatFrac(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) {
      frac.insert(frac.begin(), static_cast<char>('0' + digit));
    }
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
  return out;
}

}  // namespace

const std::vector<NtpServer>& DefaultNtpServers() {
  static const std::vector<NtpServer> servers = [] {
    // Tests run the real binary on a closed network: TARV_NTP_SERVERS ("host:port,host:port") points the exchange
    // at a fake server on loopback instead of the public hosts.
    if (const char* env = std::getenv("TARV_NTP_SERVERS"); env && *env) {
      std::vector<NtpServer> list;
      std::string_view rest(env);
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        auto colon = item.rfind(':');
        NtpServer server{std::string(item.substr(0, colon)), 123};
        if (colon != std::string_view::npos) {
          int port = 0;
          std::from_chars(item.data() + colon + 1, item.data() + item.size(), port);
          if (port > 0 && port < 65536) server.Port = static_cast<uint16_t>(port);
        }
        if (!server.Host.empty()) list.push_back(std::move(server));
      }
      return list;
    }
    return std::vector<NtpServer>{
        {"time.cloudflare.com", 123}, {"time.google.com", 123},  {"time.apple.com", 123},
        {"pool.ntp.org", 123},        {"time.windows.com", 123},
    };
  }();
  return servers;
}

void SyncTime(const std::vector<NtpServer>& servers, std::chrono::milliseconds timeout) {
  const bool logResults = g_logResults.load();
  std::optional<NtpResponse> answer;
  std::string lastError = "no NTP server configured";
  for (const auto& server : servers) {
    auto r = QueryNtp(server.Host, server.Port, timeout);
    if (r) {
      answer = *r;
      break;
    }
    lastError = r.error();
  }
  if (!answer) {
    if (logResults) {
      log::Println("sync time failed:", lastError);
    }
    return;
  }
  if (auto invalid = ValidateNtpResponse(*answer)) {
    if (logResults) {
      log::Println("sync time validate failed:", *invalid);
    }
    return;
  }
  g_offsetNanos.store(answer->ClockOffset.count());
  if (logResults) {
    log::Println("time offset:", FormatDuration(answer->ClockOffset));
  }
}

void StartSyncTime(bool logResults, std::vector<NtpServer> servers, std::chrono::milliseconds timeout) {
  g_logResults.store(logResults);
  SyncTime(servers, timeout);
  // Runs for the life of the process; there is nothing to stop it for.
  std::thread([servers = std::move(servers), timeout] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
      SyncTime(servers, timeout);
    }
  }).detach();
}

bool SyncTimeLoggingWanted() { return config::GetString("server_type") == "v2ray" && !config::GetBool("vless"); }

void StartSyncTime(bool logResults) { StartSyncTime(logResults, DefaultNtpServers(), kNtpTimeout); }

uint32_t UnixNow() {
  const auto now = std::chrono::system_clock::now() + std::chrono::nanoseconds(g_offsetNanos.load());
  return static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
}

std::string GetFormatDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

std::chrono::nanoseconds ClockOffset() { return std::chrono::nanoseconds(g_offsetNanos.load()); }

void SetClockOffsetForTest(std::chrono::nanoseconds offset) { g_offsetNanos.store(offset.count()); }

void SetSyncLoggingForTest(bool logResults) { g_logResults.store(logResults); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool negative = n < 0;
  // Two's-complement negation in unsigned arithmetic also covers the smallest value.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) {
      return "0s";
    }
    if (u < 1'000) {
      out = FormatFrac(u, 0) + "ns";
    } else if (u < 1'000'000) {
      out = FormatFrac(u, 3) + "\u00b5s";
    } else {
      out = FormatFrac(u, 6) + "ms";
    }
  } else {
    const uint64_t fracPart = u % 1'000'000'000;
    uint64_t secs = u / 1'000'000'000;
    std::string seconds = FormatFrac(fracPart + (secs % 60) * 1'000'000'000, 9) + "s";
    secs /= 60;  // minutes
    if (secs > 0) {
      const uint64_t hours = secs / 60;
      seconds = std::to_string(secs % 60) + "m" + seconds;
      if (hours > 0) {
        seconds = std::to_string(hours) + "h" + seconds;
      }
    }
    out = std::move(seconds);
  }
  return negative ? "-" + out : out;
}

}  // namespace tarv::util
