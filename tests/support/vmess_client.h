// A VMess client for tests, built on the codec: the AEAD request envelope and client chunks, and the reading of
// the server's response, as bytes. With a plain TCP socket it drives a VMess node byte by byte, so tests can
// send what no real client would (a bad checksum, an unknown security type, a replayed ID, a long chunk).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/vmess/vmess_header.h"
#include "server/vmess/vmess_stream.h"

namespace tarv::test {

struct VMessHello {
  std::string uuid;
  uint8_t sec = tarv::server::vmess::kSecAes128Gcm;
  uint8_t opt = tarv::server::vmess::kOptChunkStream | tarv::server::vmess::kOptChunkMasking |
                tarv::server::vmess::kOptGlobalPadding;
  uint8_t cmd = tarv::server::vmess::kCmdTcp;
  std::string ip;  // IPv4 literal
  uint16_t port = 0;
  int64_t time = 0;  // 0: now
  bool badChecksum = false;
};

class VMessTestSession {
 public:
  explicit VMessTestSession(const VMessHello& hello);
  // The authentication ID and the sealed header.
  const std::string& Hello() const { return hello_; }
  const tarv::server::vmess::Bytes16& AuthId() const { return authId_; }
  // One client chunk (an empty payload: the end chunk).
  std::string Chunk(const std::string& payload);
  // Feeds bytes from the server; returns the payloads of the whole chunks received so far (after the 38-byte
  // response header), or nullopt when the header or a chunk does not open.
  std::optional<std::string> Feed(const std::string& bytes);
  bool Ended() const { return ended_; }

 private:
  tarv::server::vmess::RequestHeader header_;
  tarv::server::vmess::Bytes16 authId_{};
  std::string hello_;
  std::unique_ptr<tarv::server::vmess::ChunkSealer> sealer_;
  std::unique_ptr<tarv::server::vmess::ChunkOpener> opener_;
  std::string pending_;
  std::optional<tarv::server::vmess::ChunkOpener::Size> size_;
  bool headerSeen_ = false;
  bool ended_ = false;
};

}  // namespace tarv::test
