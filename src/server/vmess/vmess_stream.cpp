#include "server/vmess/vmess_stream.h"

#include <algorithm>

#include "server/vmess/vmess_error.h"
#include "server/vmess/vmess_header.h"
#include "util/random.h"

namespace tarv::server::vmess {

namespace {

std::unique_ptr<AeadCipher> MakeAead(const StreamParams& p, bool encrypt) {
  if (p.sec == kSecAes128Gcm) return std::make_unique<AeadCipher>(AeadKind::kAes128Gcm, p.key, encrypt);
  if (p.sec == kSecChacha20Poly1305) {
    return std::make_unique<AeadCipher>(AeadKind::kChacha20Poly1305, Chacha20Key(p.key), encrypt);
  }
  return nullptr;
}

std::optional<Shake128> MakeShake(const StreamParams& p) {
  if (!p.optM) return std::nullopt;
  return Shake128(p.iv);
}

}  // namespace

ChunkNonce::ChunkNonce(const Bytes16& iv) { std::copy_n(iv.begin(), 12, nonce_.begin()); }

std::array<uint8_t, 12> ChunkNonce::Next() {
  nonce_[0] = uint8_t(count_ >> 8);
  nonce_[1] = uint8_t(count_);
  ++count_;
  return nonce_;
}

std::array<uint8_t, 32> Chacha20Key(const Bytes16& key) {
  std::array<uint8_t, 32> out;
  const Bytes16 first = Md5(key);
  const Bytes16 second = Md5(first);
  std::copy(first.begin(), first.end(), out.begin());
  std::copy(second.begin(), second.end(), out.begin() + 16);
  return out;
}

ChunkCodec::ChunkCodec(const StreamParams& params, bool encrypt)
    : sec_(params.sec),
      padding_(params.optM && params.optPadding),
      shake_(MakeShake(params)),
      nonce_(params.iv),
      aead_(MakeAead(params, encrypt)) {}

ChunkCodec::Draw ChunkCodec::draw() {
  Draw d;
  if (shake_) {
    if (padding_) d.padding = uint16_t(shake_->NextUint16() % 64);
    d.mask = shake_->NextUint16();
  }
  return d;
}

ChunkOpener::Size ChunkOpener::DecodeSize(std::span<const uint8_t, kChunkLengthSize> field) {
  const Draw d = draw();
  Size s;
  s.length = (size_t(field[0]) << 8 | field[1]) ^ d.mask;
  s.padding = d.padding;
  if (aead_) {
    s.end = s.length == s.padding + AeadCipher::kTagSize;
  } else if (sec_ == kSecNone) {
    // An empty payload; with padding (which no client asks for with type 5) the padding still follows.
    s.end = s.length == s.padding;
  }
  return s;
}

boost::system::result<size_t> ChunkOpener::Open(std::span<uint8_t> body, size_t padding) {
  if (padding > body.size()) return make_error_code(VMessErrc::kChunkTooLong);
  std::span<uint8_t> sealed = body.first(body.size() - padding);
  if (sec_ == kSecNone) return sealed.size();
  if (!aead_) return make_error_code(VMessErrc::kInvalidSec);
  const auto nonce = nonce_.Next();
  if (!aead_->Open(nonce, sealed)) return make_error_code(VMessErrc::kAuthFailed);
  return sealed.size() - AeadCipher::kTagSize;
}

boost::system::result<size_t> ChunkSealer::Seal(std::span<uint8_t> block, size_t offset, size_t n) {
  if (!aead_ && sec_ != kSecNone) return make_error_code(VMessErrc::kInvalidSec);
  const size_t overhead = aead_ ? AeadCipher::kTagSize : 0;
  const auto [padding, mask] = next();
  const size_t length = n + overhead + padding;
  if (offset < kChunkLengthSize || offset + length > block.size() || length > 0xffff) {
    return make_error_code(VMessErrc::kChunkTooLong);
  }
  if (aead_) {
    const auto nonce = nonce_.Next();
    if (!aead_->Seal(nonce, block.subspan(offset, n))) return make_error_code(VMessErrc::kAuthFailed);
  }
  if (padding > 0) util::PublicRandom(block.subspan(offset + n + overhead, padding));
  const uint16_t field = uint16_t(length) ^ mask;
  block[offset - 2] = uint8_t(field >> 8);
  block[offset - 1] = uint8_t(field);
  return kChunkLengthSize + length;
}

ChunkSealer::Draw ChunkSealer::next() {
  if (aheadCount_ == 0) return draw();
  const Draw d = ahead_[0];
  std::copy_n(ahead_.begin() + 1, --aheadCount_, ahead_.begin());
  return d;
}

size_t ChunkSealer::Slots(std::span<uint8_t> block, size_t offset, size_t payload,
                          std::span<std::span<uint8_t>> slots) {
  const size_t overhead = aead_ ? AeadCipher::kTagSize : 0;
  size_t count = 0;
  for (size_t at = offset; count < std::min(slots.size(), kMaxSlots); ++count) {
    if (at + payload + kChunkMaxTail > block.size()) break;
    if (count == aheadCount_) ahead_[aheadCount_++] = draw();
    slots[count] = block.subspan(at, payload);
    at += payload + overhead + ahead_[count].padding + kChunkLengthSize;
  }
  return count;
}

boost::system::result<size_t> ChunkSealer::SealSlots(std::span<uint8_t> block, size_t offset, size_t payload,
                                                     size_t n) {
  size_t at = offset;
  for (size_t left = n; left > 0;) {
    const size_t k = std::min(left, payload);
    auto sealed = Seal(block, at, k);
    if (!sealed) return sealed.error();
    at += *sealed;  // the next chunk's payload: behind this chunk and the next length field
    left -= k;
  }
  return at - offset;
}

}  // namespace tarv::server::vmess
