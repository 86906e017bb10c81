// The client side of Shadowsocks AEAD for tests, benchmarks and fuzz seeds: seals a stream or a datagram the
// way a client does and opens what the server sends back. Plus echo targets on a loopback address other than
// 127.0.0.1 (which the servers refuse as a destination).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "server/shadowsocks/shadowsocks_user.h"

namespace tarv::test {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::string_view s);
std::string ToString(std::span<const uint8_t> b);
Bytes RandomBytes(size_t n);

// The SOCKS-style address block: an IPv4 or IPv6 literal gives type 1 or 4, anything else type 3.
Bytes AddrBlock(const std::string& host, uint16_t port);

// Seals a client stream: Salt() first, then one Chunk() per payload (length and payload, each sealed).
class SSStreamSealer {
 public:
  explicit SSStreamSealer(const server::shadowsocks::SSCredential& cred, Bytes salt = {});
  const Bytes& Salt() const { return salt_; }
  Bytes Chunk(std::span<const uint8_t> payload);
  // Seals a length field alone (to send a length that lies about the payload).
  Bytes Length(uint16_t n);
  // The whole opening of a stream: salt, then the first chunk (address ‖ data).
  Bytes Opening(const std::string& host, uint16_t port, std::string_view data);

 private:
  Bytes salt_;
  std::optional<server::shadowsocks::Aead> aead_;
  Bytes nonce_;
};

// Opens the server's stream: feed bytes as they arrive, take the payloads opened so far.
class SSStreamOpener {
 public:
  explicit SSStreamOpener(const server::shadowsocks::SSCredential& cred) : cred_(cred) {}
  // False once a tag fails to verify.
  bool Feed(std::span<const uint8_t> bytes);
  std::string TakeData();
  const std::vector<size_t>& ChunkSizes() const { return chunkSizes_; }

 private:
  const server::shadowsocks::SSCredential& cred_;
  Bytes pending_;
  std::optional<server::shadowsocks::Aead> aead_;
  Bytes nonce_;
  std::optional<size_t> length_;
  std::string data_;
  std::vector<size_t> chunkSizes_;
};

// Opens a reply datagram: the address block and data after it, or nullopt when the tag fails.
std::optional<Bytes> OpenUdpReply(const server::shadowsocks::SSCredential& cred, std::span<const uint8_t> packet);

// Blocking reads that give up after `limit`, so that a test never hangs on a silent peer. (SO_RCVTIMEO does not
// bound Asio's synchronous operations: they wait in poll() after a would-block.) A time-out gives
// net::error::timed_out.
size_t ReadSome(boost::asio::ip::tcp::socket& s, std::span<uint8_t> buf, boost::system::error_code& ec,
                std::chrono::milliseconds limit = std::chrono::seconds(5));
// Reads until buf is full, the peer closes or the limit passes; returns the count read.
size_t ReadFull(boost::asio::ip::tcp::socket& s, std::span<uint8_t> buf, boost::system::error_code& ec,
                std::chrono::milliseconds limit = std::chrono::seconds(5));
size_t ReceiveFrom(boost::asio::ip::udp::socket& s, std::span<uint8_t> buf, boost::asio::ip::udp::endpoint& from,
                   boost::system::error_code& ec, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tarv::test
