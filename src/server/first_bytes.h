// The first bytes of a client's request, read so that a visitor who is not a client is told apart as early as
// its bytes allow: a protocol's codec judges each prefix (no I/O), and the reading stops the moment the prefix
// cannot begin a valid request. Inside TLS a prefix that still could but is short gets a short patience for the
// rest (a browser's request is not kept waiting for bytes it will never send); then the caller hands it on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarv::util {
class Buffer;
}

namespace tarv::server {

namespace net = boost::asio;

enum class HeadVerdict {
  kNeedMore,  // could still begin a valid request
  kComplete,  // as many bytes as were asked for, none ruled out
  kInvalid,   // cannot begin a valid request
};

using HeadJudge = HeadVerdict (*)(std::span<const uint8_t> prefix);

// How long a short first read inside TLS waits for the rest of the bytes asked for.
inline constexpr auto kHeadPatience = std::chrono::seconds(1);

struct FirstBytes {
  std::vector<uint8_t> bytes;  // everything read, in order (at most the size asked for)
  HeadVerdict verdict = HeadVerdict::kNeedMore;
  // The read's error when it stopped short: eof, or timed_out (the client's time to authenticate, or inside
  // TLS the patience, ran out).
  boost::system::error_code ec;
};

// Reads up to `size` bytes and judges each prefix with `judge`. Never reads past `size`, so the protocol code
// reads on from the same place. Outside TLS (and over WebSocket) no patience applies: the read waits as long as
// the client's time to authenticate allows.
net::awaitable<FirstBytes> ReadFirstBytes(util::Buffer& client, size_t size, HeadJudge judge);

}  // namespace tarv::server
