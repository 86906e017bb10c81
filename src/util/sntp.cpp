/*
 * Asks a time server for the time over UDP and derives the local clock's error from the answer.
 * QueryNtp resolves the host, sends one encoded packet, waits for a datagram and passes it to
 * ParseNtpReply, which matches it to the request and computes offset and round trip.
 * ValidateNtpResponse is a separate step that the caller runs on the result before trusting it to
 * set a clock. Times are handled as Unix nanoseconds, and the conversion functions translate them
 * from and to the wire's fixed-point forms.
 */
#include "util/sntp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "util/text_result.h"

namespace tarv::util {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::nanoseconds;

constexpr int64_t kNtpEpochOffset = 2208988800;  // seconds from 1900-01-01 to 1970-01-01
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Network byte order, assembled byte by byte, so neither the host's endianness nor the pointer's
// alignment matters.
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t Get64(const uint8_t* p) { return (uint64_t{Get32(p)} << 32) | Get32(p + 4); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v >> 32));
  Put32(p + 4, static_cast<uint32_t>(v));
}

int64_t NowUnixNanos() { return std::chrono::duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Reads the id from its highest byte down, so 0x52415445 gives "RATE". A single byte outside 32 to
// 126 empties the whole result.
std::string KissCode(uint32_t id) {
  std::string code;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char ch = static_cast<char>((id >> shift) & 0xff);
    if (ch < 32 || ch > 126) {
      return "";
    }
    code += ch;
  }
  return code;
}

struct Resolved {
  int error = 0;              // getaddrinfo's code
  std::vector<uint8_t> addr;  // sockaddr bytes of the first address
  int family = 0;
};

// getaddrinfo cannot be cancelled; it runs on a thread of its own so the deadline holds even when the
// system resolver hangs (the thread finishes on its own later).
std::optional<Resolved> ResolveWithin(const std::string& host, uint16_t port, Clock::time_point deadline) {
  // Shared with the thread, which may still be running after this function has timed out and
  // returned; for the same reason host and port are captured by value.
  auto promise = std::make_shared<std::promise<Resolved>>();
  auto future = promise->get_future();
  std::thread([promise, host, port] {
    Resolved out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    out.error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (out.error == 0 && list != nullptr) {
      const auto* p = reinterpret_cast<const uint8_t*>(list->ai_addr);
      // Copied out because freeaddrinfo releases the list before the result is used.
      out.addr.assign(p, p + list->ai_addrlen);
      out.family = list->ai_family;
    }
    if (list != nullptr) {
      ::freeaddrinfo(list);
    }
    promise->set_value(std::move(out));
  }).detach();
  if (future.wait_until(deadline) != std::future_status::ready) {
    return std::nullopt;
  }
  return future.get();
}

// Closes the socket on every early return of QueryNtp. Copying is disabled because two owners
// would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::array<uint8_t, kNtpPacketSize> NtpPacket::Encode() const {
  std::array<uint8_t, kNtpPacketSize> b{};
  // The masks keep an oversized field from spilling into its neighbours. The defaults 0, 4 and 3
  // pack to 0x23.
  b[0] = static_cast<uint8_t>(((Leap & 3) << 6) | ((Version & 7) << 3) | (Mode & 7));
  b[1] = Stratum;
  b[2] = static_cast<uint8_t>(Poll);
  b[3] = static_cast<uint8_t>(Precision);
  Put32(&b[4], RootDelay);
  Put32(&b[8], RootDispersion);
  Put32(&b[12], ReferenceId);
  Put64(&b[16], ReferenceTime);
  Put64(&b[24], OriginTime);
  Put64(&b[32], ReceiveTime);
  Put64(&b[40], TransmitTime);
  return b;
}

NtpPacket NtpPacket::Decode(const std::array<uint8_t, kNtpPacketSize>& b) {
  NtpPacket p;
  p.Leap = b[0] >> 6;
  p.Version = (b[0] >> 3) & 7;
  p.Mode = b[0] & 7;
  p.Stratum = b[1];
  p.Poll = static_cast<int8_t>(b[2]);
  p.Precision = static_cast<int8_t>(b[3]);
  p.RootDelay = Get32(&b[4]);
  p.RootDispersion = Get32(&b[8]);
  p.ReferenceId = Get32(&b[12]);
  p.ReferenceTime = Get64(&b[16]);
  p.OriginTime = Get64(&b[24]);
  p.ReceiveTime = Get64(&b[32]);
  p.TransmitTime = Get64(&b[40]);
  return p;
}

int64_t NtpToUnixNanos(uint64_t ntp) {
  const int64_t secs = static_cast<int64_t>(ntp >> 32);
  const uint64_t frac = ntp & 0xffffffffu;
  // The top bit selects the era: 2208988800 has it set and maps to Unix second 0, while second 0
  // with a non-zero fraction falls in the next era and maps to 2085978496.
  const int64_t era = (ntp == 0 || (secs & 0x80000000) != 0) ? 0 : 1;
  const int64_t unixSecs = secs + (era << 32) - kNtpEpochOffset;
  // The fraction is below 2^32, so the product stays under 2^62 and can't overflow. A fraction of
  // 0x80000000 gives 500,000,000 ns.
  const auto fracNanos = static_cast<int64_t>((frac * kNanosPerSecond) >> 32);
  return unixSecs * kNanosPerSecond + fracNanos;
}

uint64_t UnixNanosToNtp(int64_t unixNanos) {
  int64_t secs = unixNanos / kNanosPerSecond;
  int64_t rem = unixNanos % kNanosPerSecond;
  // Division truncates toward zero, but the fraction must count forward from the second: -1 ns
  // becomes second -1 plus 999,999,999 ns.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  const auto ntpSecs = static_cast<uint32_t>(secs + kNtpEpochOffset);  // mod 2^32: the era is implied
  // rem is below 2^30, so the shift fits in 64 bits. The division rounds down: 1 ns becomes 4
  // units, which NtpToUnixNanos turns back into 0 ns.
  const uint64_t frac = (static_cast<uint64_t>(rem) << 32) / kNanosPerSecond;
  return (uint64_t{ntpSecs} << 32) | frac;
}

nanoseconds NtpShortToDuration(uint32_t v) {
  // 0x00018000 splits into 1 and 0x8000, which is 1.5 s.
  const int64_t secs = v >> 16;
  const int64_t frac = v & 0xffff;
  return nanoseconds(secs * kNanosPerSecond + ((frac * kNanosPerSecond) >> 16));
}

util::TextResult<NtpResponse> ParseNtpReply(const NtpPacket& reply, uint64_t requestTransmit, int64_t t1, int64_t t4) {
  if (reply.Mode != 4) {
    return std::string("invalid mode in response");
  }
  if (reply.TransmitTime == 0) {
    return std::string("invalid transmit time in response");
  }
  // The server echoes the request's transmit field here, so a late answer to another request fails
  // the comparison.
  if (reply.OriginTime != requestTransmit) {
    return std::string("server response mismatch");
  }
  const int64_t t2 = NtpToUnixNanos(reply.ReceiveTime);
  const int64_t t3 = NtpToUnixNanos(reply.TransmitTime);
  if (t3 < t2) {
    return std::string("server clock ticked backwards");
  }
  if (t4 < t1) {
    return std::string("client clock ticked backwards");
  }
  NtpResponse r;
  r.Time = t3;
  r.ReferenceTime = NtpToUnixNanos(reply.ReferenceTime);
  // Halves taken separately: each difference fits comfortably, their sum might not for absurd replies.
  r.ClockOffset = nanoseconds((t2 - t1) / 2 + (t3 - t4) / 2);
  // Subtracts the server's holding time from the total wait. With t1=100, t2=160, t3=170 and
  // t4=130 the offset is 30+20=50 and the round trip is 30-10=20.
  r.RTT = nanoseconds((t4 - t1) - (t3 - t2));
  r.Stratum = reply.Stratum;
  r.Leap = reply.Leap;
  r.ReferenceId = reply.ReferenceId;
  r.KissCode = reply.Stratum == 0 ? KissCode(reply.ReferenceId) : "";
  r.RootDelay = NtpShortToDuration(reply.RootDelay);
  r.RootDispersion = NtpShortToDuration(reply.RootDispersion);
  return r;
}

util::TextResult<NtpResponse> QueryNtp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  // One deadline covers the lookup and the wait for the answer, so a slow resolver leaves less
  // time for the server.
  const auto deadline = Clock::now() + timeout;
  const std::string target = fmt::format("{}:{}", host, port);
  auto resolved = ResolveWithin(host, port, deadline);
  if (!resolved) {
    return fmt::format("lookup {}: i/o timeout", host);
  }
  if (resolved->error != 0) {
    return fmt::format("lookup {}: {}", host, ::gai_strerror(resolved->error));
  }
  if (resolved->addr.empty()) {
    return fmt::format("lookup {}: no such host", host);
  }

  Fd fd(::socket(resolved->family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return fmt::format("dial udp {}: {}", target, std::strerror(errno));
  }
  const auto* addr = reinterpret_cast<const sockaddr*>(resolved->addr.data());
  // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel delivers only
  // datagrams from that address and port.
  if (::connect(fd.get(), addr, static_cast<socklen_t>(resolved->addr.size())) != 0) {
    return fmt::format("dial udp {}: {}", target, std::strerror(errno));
  }

  NtpPacket request;
  std::random_device rd;
  // A random value in place of the local time; only the echo matters, since t1 is kept locally for
  // the arithmetic.
  request.TransmitTime = (uint64_t{rd()} << 32) | rd();
  const auto bytes = request.Encode();
  const int64_t t1 = NowUnixNanos();
  if (::send(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return fmt::format("write udp {}: {}", target, std::strerror(errno));
  }

  std::array<uint8_t, 512> buf{};
  ssize_t n = -1;
  for (;;) {
    // Recomputed on each pass, so interrupted waits don't extend the total. A remainder under 1 ms
    // truncates to 0 and counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return fmt::format("read udp {}: i/o timeout", target);
    }
    pollfd pfd{fd.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return fmt::format("read udp {}: {}", target, std::strerror(errno));
    }
    if (ready == 0) {
      continue;  // the loop's deadline check ends it
    }
    n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  // Taken before the size check and decoding, so that their cost doesn't enter the round trip.
  const int64_t t4 = NowUnixNanos();
  if (n < 0) {
    return fmt::format("read udp {}: {}", target, std::strerror(errno));
  }
  // Longer datagrams are accepted, but only their first 48 bytes are decoded.
  if (static_cast<size_t>(n) < kNtpPacketSize) {
    return std::string("invalid response size");
  }
  std::array<uint8_t, kNtpPacketSize> head{};
  std::copy_n(buf.begin(), kNtpPacketSize, head.begin());
  return ParseNtpReply(NtpPacket::Decode(head), request.TransmitTime, t1, t4);
}

std::optional<std::string> ValidateNtpResponse(const NtpResponse& r) {
  constexpr int64_t kMaxPollInterval = int64_t{131072} * kNanosPerSecond;  // 2^17 s: a server this stale is unfit
  constexpr nanoseconds kMaxDispersion = std::chrono::seconds(16);
  // Comes first because ParseNtpReply fills KissCode only for stratum 0.
  if (r.Stratum == 0) {
    return fmt::format("kiss of death received: {}", r.KissCode);
  }
  if (r.Stratum > 15) {
    return std::string("invalid stratum in response");
  }
  if (r.Leap == 3) {
    return std::string("invalid leap second");
  }
  // An unset reference time of 0 maps to 1900 and so fails here for a present-day server time. A
  // reference later than Time gives a negative difference, passes, and is caught by the last
  // check.
  if (r.Time - r.ReferenceTime > kMaxPollInterval) {
    return std::string("server clock not fresh");
  }
  // Half the root delay counts toward the limit: a delay of 4 s with a dispersion of 15 s makes 17
  // s and is refused.
  if (r.RootDelay / 2 + r.RootDispersion > kMaxDispersion) {
    return std::string("invalid dispersion");
  }
  if (r.Time < r.ReferenceTime) {
    return std::string("invalid time reported");
  }
  return std::nullopt;
}

}  // namespace tarv::util
