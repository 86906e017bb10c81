#include "server/first_bytes.h"

#include <algorithm>

#include "util/buffer.h"
#include "util/network/conn.h"

namespace tarv::server {

using util::network::Clock;

namespace {

// What the connection holds now (at least a byte), straight from the Conn: the buffer's own Read may already
// prepare the relay (an XTLS buffer then gives up reading TLS records exactly, which a flow still needs).
net::awaitable<util::network::IoResult> ReadSome(util::Buffer& client, util::network::Conn* conn,
                                                 std::span<uint8_t> buf) {
  if (!conn) co_return co_await client.Read(buf);
  for (;;) {
    auto r = conn->TryRead(buf);
    if (r.ec != net::error::would_block) co_return r;
    const auto ec = co_await conn->WaitReady();
    if (ec) co_return util::network::IoResult{0, ec};
  }
}

}  // namespace

net::awaitable<FirstBytes> ReadFirstBytes(util::Buffer& client, size_t size, HeadJudge judge) {
  FirstBytes out;
  out.bytes.resize(size);
  util::network::Conn* conn = nullptr;
  if (auto c = client.GetConn()) conn = *c;
  const bool tls = conn && conn->IsTls();
  const auto authUntil = tls ? conn->AuthDeadline() : Clock::time_point::max();
  size_t got = 0;
  bool patient = false;
  while (got < size) {
    auto r = co_await ReadSome(client, conn, std::span(out.bytes).subspan(got));
    got += r.n;
    out.verdict = judge(std::span(out.bytes.data(), got));
    if (out.verdict == HeadVerdict::kInvalid) break;
    if (r.ec) {
      out.ec = r.ec;
      break;
    }
    if (tls && !patient && got < size) {
      patient = true;
      conn->SetAuthDeadline(std::min(authUntil, Clock::now() + kHeadPatience));
    }
  }
  if (patient) conn->SetAuthDeadline(authUntil);
  out.bytes.resize(got);
  if (got == size && out.verdict == HeadVerdict::kNeedMore) out.verdict = HeadVerdict::kComplete;
  co_return out;
}

}  // namespace tarv::server
