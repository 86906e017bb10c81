#include "support/ss_client.h"

#include <poll.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>

namespace tarv::test {

namespace net = boost::asio;
using server::shadowsocks::kSSTagSize;
using tcp = net::ip::tcp;
using udp = net::ip::udp;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string ToString(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), int(n));
  return b;
}

Bytes AddrBlock(const std::string& host, uint16_t port) {
  Bytes out;
  boost::system::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    out.push_back(1);
    auto b = addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (!ec) {
    out.push_back(4);
    auto b = addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(3);
    out.push_back(uint8_t(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  return out;
}

SSStreamSealer::SSStreamSealer(const server::shadowsocks::SSCredential& cred, Bytes salt)
    : salt_(salt.empty() ? RandomBytes(cred.SaltSize()) : std::move(salt)),
      aead_(cred.GetEncrypter(salt_)),
      nonce_(cred.NonceSize(), 0) {
  if (!aead_) throw std::runtime_error("no AEAD for the credential");
}

Bytes SSStreamSealer::Length(uint16_t n) {
  const uint8_t len[2] = {uint8_t(n >> 8), uint8_t(n)};
  Bytes out(2 + kSSTagSize);
  aead_->Seal(nonce_, len, out.data());
  server::shadowsocks::Increment(nonce_);
  return out;
}

Bytes SSStreamSealer::Chunk(std::span<const uint8_t> payload) {
  Bytes out = Length(uint16_t(payload.size()));
  const size_t at = out.size();
  out.resize(at + payload.size() + kSSTagSize);
  aead_->Seal(nonce_, payload, out.data() + at);
  server::shadowsocks::Increment(nonce_);
  return out;
}

Bytes SSStreamSealer::Opening(const std::string& host, uint16_t port, std::string_view data) {
  Bytes payload = AddrBlock(host, port);
  payload.insert(payload.end(), data.begin(), data.end());
  Bytes out = salt_;
  Bytes chunk = Chunk(payload);
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

bool SSStreamOpener::Feed(std::span<const uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  for (;;) {
    if (!aead_) {
      const size_t s = cred_.SaltSize();
      if (pending_.size() < s) return true;
      aead_ = cred_.GetDecrypter(std::span(pending_.data(), s));
      nonce_.assign(cred_.NonceSize(), 0);
      pending_.erase(pending_.begin(), pending_.begin() + long(s));
    }
    if (!length_) {
      if (pending_.size() < 2 + kSSTagSize) return true;
      uint8_t len[2];
      if (!aead_->Open(nonce_, std::span(pending_.data(), 2 + kSSTagSize), len)) return false;
      server::shadowsocks::Increment(nonce_);
      length_ = size_t(len[0]) << 8 | len[1];
      pending_.erase(pending_.begin(), pending_.begin() + 2 + kSSTagSize);
    }
    const size_t sealed = *length_ + kSSTagSize;
    if (pending_.size() < sealed) return true;
    Bytes plain(*length_);
    if (!aead_->Open(nonce_, std::span(pending_.data(), sealed), plain.data())) return false;
    server::shadowsocks::Increment(nonce_);
    data_.append(plain.begin(), plain.end());
    chunkSizes_.push_back(*length_);
    pending_.erase(pending_.begin(), pending_.begin() + long(sealed));
    length_.reset();
  }
}

std::string SSStreamOpener::TakeData() { return std::exchange(data_, {}); }

std::optional<Bytes> OpenUdpReply(const server::shadowsocks::SSCredential& cred, std::span<const uint8_t> packet) {
  const size_t s = cred.SaltSize();
  if (packet.size() < s + kSSTagSize) return std::nullopt;
  auto aead = cred.GetDecrypter(packet.first(s));
  Bytes nonce(cred.NonceSize(), 0);
  Bytes plain(packet.size() - s - kSSTagSize);
  if (!aead || !aead->Open(nonce, packet.subspan(s), plain.data())) return std::nullopt;
  return plain;
}

namespace {

// Waits until fd is readable or the time is up.
bool Readable(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(left.count()));
    if (r > 0) return true;
    if (r == 0) return false;
  }
}

}  // namespace

size_t ReadSome(tcp::socket& s, std::span<uint8_t> buf, boost::system::error_code& ec,
                std::chrono::milliseconds limit) {
  if (!Readable(s.native_handle(), std::chrono::steady_clock::now() + limit)) {
    ec = net::error::timed_out;
    return 0;
  }
  return s.read_some(net::buffer(buf.data(), buf.size()), ec);
}

size_t ReadFull(tcp::socket& s, std::span<uint8_t> buf, boost::system::error_code& ec,
                std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  size_t got = 0;
  ec = {};
  while (got < buf.size()) {
    if (!Readable(s.native_handle(), until)) {
      ec = net::error::timed_out;
      break;
    }
    got += s.read_some(net::buffer(buf.data() + got, buf.size() - got), ec);
    if (ec) break;
  }
  return got;
}

size_t ReceiveFrom(udp::socket& s, std::span<uint8_t> buf, udp::endpoint& from, boost::system::error_code& ec,
                   std::chrono::milliseconds limit) {
  if (!Readable(s.native_handle(), std::chrono::steady_clock::now() + limit)) {
    ec = net::error::timed_out;
    return 0;
  }
  return s.receive_from(net::buffer(buf.data(), buf.size()), from, 0, ec);
}

}  // namespace tarv::test
