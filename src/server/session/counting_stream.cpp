#include "server/session/counting_stream.h"

#include "util/network/speed_limiter.h"

namespace tarv::server::session {

using util::network::IoResult;

net::awaitable<void> CountingStream::CountUp(int64_t n) {
  if (auto wait = user_->AddUp(n); wait > std::chrono::nanoseconds::zero()) co_await util::network::HoldBack(wait);
}

net::awaitable<void> CountingStream::CountDown(int64_t n) {
  if (auto wait = user_->AddDown(n); wait > std::chrono::nanoseconds::zero()) co_await util::network::HoldBack(wait);
}

net::awaitable<IoResult> CountingStream::Read(std::span<uint8_t> buf) {
  IoResult r = co_await wire_->Read(buf);
  if (r.n > 0) co_await CountUp(int64_t(r.n));
  co_return r;
}

net::awaitable<IoResult> CountingStream::ReadFull(std::span<uint8_t> buf) {
  IoResult r = co_await wire_->ReadFull(buf);
  if (r.n > 0) co_await CountUp(int64_t(r.n));
  co_return r;
}

net::awaitable<IoResult> CountingStream::ReadBlock(util::network::Block& block, size_t blockSize) {
  IoResult r = co_await wire_->ReadBlock(block, blockSize);
  if (r.n > 0) co_await CountUp(int64_t(r.n));
  co_return r;
}

net::awaitable<IoResult> CountingStream::Write(std::span<const uint8_t> buf) {
  if (!buf.empty()) co_await CountDown(int64_t(buf.size()));
  co_return co_await wire_->Write(buf);
}

net::awaitable<IoResult> CountingStream::WriteFramed(std::span<const uint8_t> buf, size_t framing) {
  if (buf.size() > framing) co_await CountDown(int64_t(buf.size() - framing));
  co_return co_await wire_->Write(buf);
}

}  // namespace tarv::server::session
