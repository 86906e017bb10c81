// The node's corrected clock: the offset to public NTP servers, measured at start-up and every hour, applied to
// every timestamp that leaves the node. The host clock itself is never changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::util {

struct NtpServer {
  std::string Host;
  uint16_t Port = 123;
};

// The public servers asked, in this order.
const std::vector<NtpServer>& DefaultNtpServers();

// Deadline of one exchange with one server, name resolution included.
inline constexpr std::chrono::seconds kNtpTimeout{5};

// Stores the logging switch, synchronises once on the calling thread, then starts a thread that synchronises
// every hour for the life of the process. The results are logged only when logResults is true.
void StartSyncTime(bool logResults);
// The start-up switch: results are logged exactly for a VMess server (server_type "v2ray" without vless).
bool SyncTimeLoggingWanted();

// The same against other servers (tests point it at a fake server on loopback).
void StartSyncTime(bool logResults, std::vector<NtpServer> servers, std::chrono::milliseconds timeout = kNtpTimeout);

// One synchronisation: the first server that answers decides; a failed one keeps the previous offset.
void SyncTime(const std::vector<NtpServer>& servers, std::chrono::milliseconds timeout = kNtpTimeout);

// Current time plus the offset, in whole Unix seconds truncated to 32 bits. Safe from any thread.
uint32_t UnixNow();

// Host local time without the offset, "2024-03-05 14:07:09".
std::string GetFormatDateTime();

// True time minus local time, 0 until the first successful synchronisation.
std::chrono::nanoseconds ClockOffset();
void SetClockOffsetForTest(std::chrono::nanoseconds offset);
void SetSyncLoggingForTest(bool logResults);

// A duration the way Go prints one: "1h2m3s", "-2.5s", "1.234567ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tarv::util
