#include "server/session/counting_stream.h"

#include <utility>

#include "util/network/speed_limiter.h"

namespace tarv::server::session {

using util::network::IoResult;

// The reads and writes below count inline rather than through CountUp/CountDown: a coroutine frame per chunk
// for what is almost always no wait.
constexpr auto kNoWait = std::chrono::nanoseconds::zero();

CountingStream::CountingStream(util::BufferPtr wire, serveruser::BaseUserPtr user, int64_t alreadyRead)
    : wire_(std::move(wire)), user_(std::move(user)) {
  if (alreadyRead > 0) owed_ = user_->AddUp(alreadyRead);
}

net::awaitable<void> CountingStream::serveOwed() {
  co_await util::network::HoldBack(std::exchange(owed_, {}));
}

net::awaitable<void> CountingStream::CountUp(int64_t n) {
  if (owed_.count() > 0) co_await serveOwed();
  if (auto wait = user_->AddUp(n); wait > kNoWait) co_await util::network::HoldBack(wait);
}

net::awaitable<void> CountingStream::CountDown(int64_t n) {
  if (owed_.count() > 0) co_await serveOwed();
  if (auto wait = user_->AddDown(n); wait > kNoWait) co_await util::network::HoldBack(wait);
}

net::awaitable<IoResult> CountingStream::Read(std::span<uint8_t> buf) {
  if (owed_.count() > 0) co_await serveOwed();
  IoResult r = co_await wire_->Read(buf);
  if (r.n > 0) {
    if (auto wait = user_->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
  }
  co_return r;
}

net::awaitable<IoResult> CountingStream::ReadFull(std::span<uint8_t> buf) {
  if (owed_.count() > 0) co_await serveOwed();
  IoResult r = co_await wire_->ReadFull(buf);
  if (r.n > 0) {
    if (auto wait = user_->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
  }
  co_return r;
}

net::awaitable<IoResult> CountingStream::ReadField(std::span<uint8_t> field) {
  if (owed_.count() > 0) co_await serveOwed();
  IoResult r = co_await wire_->ReadFull(field);
  if (!field.empty()) {
    if (auto wait = user_->AddUp(int64_t(field.size())); wait > kNoWait) co_await util::network::HoldBack(wait);
  }
  co_return r;
}

net::awaitable<IoResult> CountingStream::ReadBlock(util::network::Block& block, size_t blockSize) {
  if (owed_.count() > 0) co_await serveOwed();
  IoResult r = co_await wire_->ReadBlock(block, blockSize);
  if (r.n > 0) {
    if (auto wait = user_->AddUp(int64_t(r.n)); wait > kNoWait) co_await util::network::HoldBack(wait);
  }
  co_return r;
}

net::awaitable<IoResult> CountingStream::Write(std::span<const uint8_t> buf) {
  if (owed_.count() > 0) co_await serveOwed();
  if (!buf.empty()) {
    if (auto wait = user_->AddDown(int64_t(buf.size())); wait > kNoWait) co_await util::network::HoldBack(wait);
  }
  co_return co_await wire_->Write(buf);
}

net::awaitable<IoResult> CountingStream::WriteFramed(std::span<const uint8_t> buf, size_t framing) {
  if (owed_.count() > 0) co_await serveOwed();
  if (buf.size() > framing) {
    const int64_t counted = int64_t(buf.size() - framing);
    if (auto wait = user_->AddDown(counted); wait > kNoWait) co_await util::network::HoldBack(wait);
  }
  co_return co_await wire_->Write(buf);
}

}  // namespace tarv::server::session
