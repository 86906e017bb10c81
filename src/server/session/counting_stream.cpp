#include "server/session/counting_stream.h"

#include <utility>

#include "util/network/speed_limiter.h"

namespace tarv::server::session {

using util::network::IoResult;

CountingStream::CountingStream(util::BufferPtr wire, serveruser::BaseUserPtr user, int64_t alreadyRead)
    : wire_(std::move(wire)), user_(std::move(user)) {
  if (alreadyRead > 0) owed_ = user_->AddUp(alreadyRead);
}

net::awaitable<void> CountingStream::serveOwed() {
  co_await util::network::HoldBack(std::exchange(owed_, {}));
}

net::awaitable<void> CountingStream::CountUp(int64_t n) {
  if (owed_.count() > 0) co_await serveOwed();
  if (auto wait = user_->AddUp(n); wait > std::chrono::nanoseconds::zero()) co_await util::network::HoldBack(wait);
}

net::awaitable<void> CountingStream::CountDown(int64_t n) {
  if (owed_.count() > 0) co_await serveOwed();
  if (auto wait = user_->AddDown(n); wait > std::chrono::nanoseconds::zero()) co_await util::network::HoldBack(wait);
}

net::awaitable<IoResult> CountingStream::Read(std::span<uint8_t> buf) {
  if (owed_.count() > 0) co_await serveOwed();
  IoResult r = co_await wire_->Read(buf);
  if (r.n > 0) co_await CountUp(int64_t(r.n));
  co_return r;
}

net::awaitable<IoResult> CountingStream::ReadFull(std::span<uint8_t> buf) {
  if (owed_.count() > 0) co_await serveOwed();
  IoResult r = co_await wire_->ReadFull(buf);
  if (r.n > 0) co_await CountUp(int64_t(r.n));
  co_return r;
}

net::awaitable<IoResult> CountingStream::ReadField(std::span<uint8_t> field) {
  if (owed_.count() > 0) co_await serveOwed();
  IoResult r = co_await wire_->ReadFull(field);
  if (!field.empty()) co_await CountUp(int64_t(field.size()));
  co_return r;
}

net::awaitable<IoResult> CountingStream::ReadBlock(util::network::Block& block, size_t blockSize) {
  if (owed_.count() > 0) co_await serveOwed();
  IoResult r = co_await wire_->ReadBlock(block, blockSize);
  if (r.n > 0) co_await CountUp(int64_t(r.n));
  co_return r;
}

net::awaitable<IoResult> CountingStream::Write(std::span<const uint8_t> buf) {
  if (owed_.count() > 0) co_await serveOwed();
  if (!buf.empty()) co_await CountDown(int64_t(buf.size()));
  co_return co_await wire_->Write(buf);
}

net::awaitable<IoResult> CountingStream::WriteFramed(std::span<const uint8_t> buf, size_t framing) {
  if (owed_.count() > 0) co_await serveOwed();
  if (buf.size() > framing) co_await CountDown(int64_t(buf.size() - framing));
  co_return co_await wire_->Write(buf);
}

}  // namespace tarv::server::session
