// The Shadowsocks AEAD stream without I/O: SSChunkOpener takes the client's bytes apart (salt, then sealed length
// and sealed payload, again and again), SSChunkSealer puts the server's reply together (its salt once, then
// sealed chunks). Both work in place on the caller's bytes, so the relay opens and seals inside its pooled blocks
// and the tests and the fuzz target drive the very same code. The wire format is drawn in shadowsocks_request.h.
//
// Thread safety: an opener or sealer belongs to one stream and is used from that stream's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/system/result.hpp>

#include "server/shadowsocks/ss_cipher.h"

namespace tarv::server::shadowsocks {

class SSCredential;

// A sealed length in front of a payload.
inline constexpr size_t kSSLengthSize = 2 + kSSTagSize;
// Largest payload the server seals into one chunk.
inline constexpr size_t kSSMaxPayload = 0x3FFF;
// Relay blocks of both directions; the opener refuses a sealed payload (P + 16) larger than one.
inline constexpr size_t kSSBlockSize = 17000;

// One direction's key and nonce, and its AEAD context while the direction has data in hand. The context can be
// given back while the direction waits for its peer (an AES-GCM or ChaCha20-Poly1305 context is over a kilobyte)
// and is made again from the kept key when data arrives; the nonce lives outside it.
class SSStreamAead {
 public:
  SSStreamAead() = default;
  SSStreamAead(const SSStreamAead&) = delete;
  SSStreamAead& operator=(const SSStreamAead&) = delete;
  ~SSStreamAead();

  // Keys the direction with the subkey of `salt` and a zero nonce.
  void Start(const SSCredential& cred, std::span<const uint8_t> salt);
  // The same with the subkey already derived (cred's key size).
  void StartWithSubkey(const SSCredential& cred, std::span<const uint8_t> subkey);
  // Opens or seals (see Aead) with the current nonce, then increments it. False when the tag does not verify
  // or OpenSSL refuses.
  bool Open(std::span<const uint8_t> sealed, uint8_t* out);
  bool Seal(std::span<const uint8_t> plain, uint8_t* out);
  // Moves the nonce on past a piece opened elsewhere with the same key.
  void Skip() { Increment(std::span(nonce_.data(), params_ ? params_->nonceSize : 0)); }
  // Gives the context back; the next Open or Seal makes it again.
  void Release() { aead_.reset(); }

 private:
  using Op = bool (Aead::*)(std::span<const uint8_t>, std::span<const uint8_t>, uint8_t*);
  bool ensure();
  // Runs the open or seal with the current nonce and moves the nonce on after a success.
  bool apply(Op op, std::span<const uint8_t> in, uint8_t* out);

  const CipherParams* params_ = nullptr;
  std::array<uint8_t, kSSMaxSaltSize> key_{};
  std::array<uint8_t, kSSMaxNonceSize> nonce_{};
  std::optional<Aead> aead_;
};

// Client to server. Feed it the bytes in hand, from the start of the next piece: each call takes at most one
// piece (the salt, a sealed length or a sealed payload) and opens it in place.
class SSChunkOpener {
 public:
  enum class State : uint8_t {
    kSalt,      // the salt comes next
    kLength,    // a sealed length comes next
    kPayload,   // the sealed payload it announced comes next
    kBadTag,    // a tag did not verify: the stream is broken for good
    kTooLarge,  // a length announced more than kSSBlockSize sealed bytes: likewise
  };
  struct Opened {
    size_t used = 0;               // bytes of the input taken; 0: the next piece is not whole yet
    std::span<uint8_t> payload{};  // the opened payload (in place, at the input's start) after a sealed payload
  };

  // `cred` must outlive the opener.
  explicit SSChunkOpener(const SSCredential& cred) : cred_(&cred) {}

  // Opens the piece at the start of `in` when all of it is there. Errors (and every call after one):
  // SSErrc::kDecrypt for a tag that does not verify, SSErrc::kChunkTooLarge for an oversized length.
  boost::system::result<Opened> Open(std::span<uint8_t> in);
  // In kLength, after the salt: the first length was opened by trial decryption (with the same key and nonce),
  // announcing `payload` bytes. Its sealed payload comes next, whatever its size: only later chunks are held to
  // kSSBlockSize.
  void LengthOpened(size_t payload);
  // In kSalt: the salt was taken elsewhere (trial decryption), which derived its `subkey` already.
  void SaltOpened(std::span<const uint8_t> subkey);
  // The bytes the next piece takes: the salt size, kSSLengthSize, or the sealed payload's P + 16.
  size_t Need() const;
  State state() const { return state_; }
  // Gives the AEAD context back while the stream waits (see SSStreamAead).
  void Release() { aead_.Release(); }

 private:
  const SSCredential* cred_;
  SSStreamAead aead_;
  uint32_t sealedPayload_ = 0;  // P + 16 while in kPayload
  State state_ = State::kSalt;
};

// Server to client. Seals each payload in place inside the caller's buffer, with room in front of it for the
// sealed length (and, in front of the first chunk, for the salt) and 16 bytes behind it for the tag, so that
// salt, length and payload leave in one write.
class SSChunkSealer {
 public:
  enum class State : uint8_t {
    kNoSalt,   // nothing sealed yet: the salt is drawn with the first chunk
    kSealing,  // the salt went out with the first chunk
  };

  // `cred` must outlive the sealer.
  explicit SSChunkSealer(const SSCredential& cred) : cred_(&cred) {}

  // The room the next chunk needs in front of its payload.
  size_t Headroom() const;
  // Seals the payload buf[at, at + n) (n <= kSSMaxPayload) in place: the sealed length goes into the Headroom()
  // bytes in front of it (after the salt, on the first chunk) and the tag into the 16 behind it. Returns the
  // bytes to send. Errors: SSErrc::kChunkTooLarge when n or the room does not fit, an I/O error when no random
  // salt could be drawn, SSErrc::kDecrypt when OpenSSL refuses.
  boost::system::result<std::span<const uint8_t>> Seal(std::span<uint8_t> buf, size_t at, size_t n);
  State state() const { return state_; }
  void Release() { aead_.Release(); }

 private:
  const SSCredential* cred_;
  SSStreamAead aead_;
  State state_ = State::kNoSalt;
};

}  // namespace tarv::server::shadowsocks
