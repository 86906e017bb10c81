#include "server/first_bytes.h"

#include <algorithm>

#include "util/buffer.h"

namespace tarv::server {

using util::network::Clock;

net::awaitable<FirstBytes> ReadFirstBytes(util::Buffer& client, size_t size, HeadJudge judge) {
  FirstBytes out;
  out.bytes.resize(size);
  util::network::Conn* conn = nullptr;
  if (auto c = client.GetConn(); c && (*c)->IsTls()) conn = *c;
  const auto authUntil = conn ? conn->AuthDeadline() : Clock::time_point::max();
  size_t got = 0;
  bool patient = false;
  while (got < size) {
    auto r = co_await client.Read(std::span(out.bytes).subspan(got));
    got += r.n;
    out.verdict = judge(std::span(out.bytes.data(), got));
    if (out.verdict == HeadVerdict::kInvalid) break;
    if (r.ec) {
      out.ec = r.ec;
      break;
    }
    if (conn && !patient && got < size) {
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
