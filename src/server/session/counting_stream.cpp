#include "server/session/counting_stream.h"

#include "util/network/speed_limiter.h"

namespace tarv::server::session {

using util::network::IoResult;

// The reads and writes below count inline rather than through CountUp/CountDown: a coroutine frame per chunk
// for what is almost always no wait.
constexpr auto kNoWait = std::chrono::nanoseconds::zero();

net::awaitable<void> CountingStream::CountUp(int64_t n) {
  if (auto wait = user_->AddUp(n); wait > kNoWait) co_await util::network::HoldBack(wait);
}

net::awaitable<void> CountingStream::CountDown(int64_t n) {
  if (auto wait = user_->AddDown(n); wait > kNoWait) co_await util::network::HoldBack(wait);
}

net::awaitable<IoResult> CountingStream::Read(std::span<uint8_t> buf) {
  IoResult r = co_await wire_->Read(buf);
  if (r.n > 0) {
    if (auto wait = user_->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
  }
  co_return r;
}

net::awaitable<IoResult> CountingStream::ReadFull(std::span<uint8_t> buf) {
  IoResult r = co_await wire_->ReadFull(buf);
  if (r.n > 0) {
    if (auto wait = user_->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
  }
  co_return r;
}

net::awaitable<IoResult> CountingStream::ReadBlock(util::network::Block& block, size_t blockSize) {
  IoResult r = co_await wire_->ReadBlock(block, blockSize);
  if (r.n > 0) {
    if (auto wait = user_->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
  }
  co_return r;
}

net::awaitable<IoResult> CountingStream::Write(std::span<const uint8_t> buf) {
  if (!buf.empty()) {
    if (auto wait = user_->AddDown(int64_t(buf.size())); wait > kNoWait) co_await util::network::HoldBack(wait);
  }
  co_return co_await wire_->Write(buf);
}

net::awaitable<IoResult> CountingStream::WriteFramed(std::span<const uint8_t> buf, size_t framing) {
  if (buf.size() > framing) {
    if (auto wait = user_->AddDown(int64_t(buf.size() - framing)); wait > kNoWait) co_await util::network::HoldBack(wait);
  }
  co_return co_await wire_->Write(buf);
}

}  // namespace tarv::server::session
