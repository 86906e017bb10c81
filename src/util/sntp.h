// One SNTP (RFC 4330) exchange over UDP and the checks that decide whether its answer can set our clock.
// Blocking; control plane only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/system/result.hpp>

#include "util/text_result.h"

namespace tarv::util {

inline constexpr size_t kNtpPacketSize = 48;

// The fixed 48-byte NTP header. Timestamps are raw 32.32 fixed-point seconds since 1900 (era-relative).
struct NtpPacket {
  uint8_t Leap = 0;     // 2 bits; 3 = clock unsynchronised
  uint8_t Version = 4;  // 3 bits
  uint8_t Mode = 3;     // 3 bits; 3 = client, 4 = server
  uint8_t Stratum = 0;
  int8_t Poll = 0;
  int8_t Precision = 0;
  uint32_t RootDelay = 0;       // 16.16 fixed-point seconds
  uint32_t RootDispersion = 0;  // 16.16 fixed-point seconds
  uint32_t ReferenceId = 0;
  uint64_t ReferenceTime = 0;
  uint64_t OriginTime = 0;
  uint64_t ReceiveTime = 0;
  uint64_t TransmitTime = 0;

  std::array<uint8_t, kNtpPacketSize> Encode() const;
  static NtpPacket Decode(const std::array<uint8_t, kNtpPacketSize>& bytes);
};

// NTP timestamps <-> nanoseconds since the Unix epoch. A timestamp with the top bit clear is taken to be in the
// era that starts in 2036 (RFC 4330 section 3), except 0, which means "unknown" and maps to 1900.
int64_t NtpToUnixNanos(uint64_t ntp);
uint64_t UnixNanosToNtp(int64_t unixNanos);
// 16.16 fixed-point seconds as a duration.
std::chrono::nanoseconds NtpShortToDuration(uint32_t v);

// What one accepted exchange tells us.
struct NtpResponse {
  int64_t Time = 0;                         // server's transmit time (T3), Unix nanoseconds
  int64_t ReferenceTime = 0;                // Unix nanoseconds
  std::chrono::nanoseconds ClockOffset{0};  // true time minus local time
  std::chrono::nanoseconds RTT{0};
  uint8_t Stratum = 0;
  uint8_t Leap = 0;
  uint32_t ReferenceId = 0;
  std::string KissCode;  // the reference id as four printable ASCII characters, else empty
  std::chrono::nanoseconds RootDelay{0};
  std::chrono::nanoseconds RootDispersion{0};
};

// Resolves host with the system resolver and makes one exchange with host:port, all within timeout.
// The answer is accepted only when it is a server-mode reply to this request (origin = our random transmit
// timestamp) whose transmit time is set and not before its receive time, and our clock did not run backwards.
util::TextResult<NtpResponse> QueryNtp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

// Turns a reply to a request into a response; the acceptance checks of QueryNtp. T1/T4: local send/arrival.
util::TextResult<NtpResponse> ParseNtpReply(const NtpPacket& reply, uint64_t requestTransmit, int64_t t1UnixNanos,
                                            int64_t t4UnixNanos);

// Whether the answer is fit to set the clock; the error text when it is not.
std::optional<std::string> ValidateNtpResponse(const NtpResponse& r);

}  // namespace tarv::util
