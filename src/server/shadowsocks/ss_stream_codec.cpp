#include "server/shadowsocks/ss_stream_codec.h"

#include <algorithm>
#include <cstring>

#include <boost/system/errc.hpp>
#include <openssl/crypto.h>

#include "server/shadowsocks/shadowsocks_user.h"
#include "server/shadowsocks/ss_error.h"
#include "util/random.h"

namespace tarv::server::shadowsocks {

using boost::system::error_code;
using boost::system::result;

// ---- SSStreamAead -------------------------------------------------------------------------------------------

SSStreamAead::~SSStreamAead() { OPENSSL_cleanse(key_.data(), key_.size()); }

void SSStreamAead::Start(const SSCredential& cred, std::span<const uint8_t> salt) {
  params_ = cred.Params();
  cred.DeriveKey(salt, key_);
  nonce_.fill(0);
  aead_.reset();
}

void SSStreamAead::StartWithSubkey(const SSCredential& cred, std::span<const uint8_t> subkey) {
  params_ = cred.Params();
  std::memcpy(key_.data(), subkey.data(), std::min(subkey.size(), key_.size()));
  nonce_.fill(0);
  aead_.reset();
}

bool SSStreamAead::ensure() {
  if (!aead_ && params_) aead_ = Aead::Create(*params_, std::span(key_.data(), params_->keySize));
  return aead_.has_value();
}

bool SSStreamAead::Open(std::span<const uint8_t> sealed, uint8_t* out) { return apply(&Aead::Open, sealed, out); }

bool SSStreamAead::Seal(std::span<const uint8_t> plain, uint8_t* out) { return apply(&Aead::Seal, plain, out); }

bool SSStreamAead::apply(Op op, std::span<const uint8_t> in, uint8_t* out) {
  if (!ensure()) return false;
  const auto nonce = std::span(nonce_.data(), params_->nonceSize);
  if (!((*aead_).*op)(nonce, in, out)) return false;
  Increment(nonce);
  return true;
}

// ---- SSChunkOpener ------------------------------------------------------------------------------------------

void SSChunkOpener::SaltOpened(std::span<const uint8_t> subkey) {
  if (state_ != State::kSalt) return;
  aead_.StartWithSubkey(*cred_, subkey);
  state_ = State::kLength;
}

size_t SSChunkOpener::Need() const {
  switch (state_) {
    case State::kSalt:
      return cred_->SaltSize();
    case State::kPayload:
      return sealedPayload_;
    default:
      return kSSLengthSize;
  }
}

result<SSChunkOpener::Opened> SSChunkOpener::Open(std::span<uint8_t> in) {
  switch (state_) {
    case State::kBadTag:
      return error_code(SSErrc::kDecrypt);
    case State::kTooLarge:
      return error_code(SSErrc::kChunkTooLarge);
    default:
      break;
  }
  const size_t need = Need();
  if (in.size() < need) return Opened{};
  const auto piece = in.first(need);

  if (state_ == State::kSalt) {
    aead_.Start(*cred_, piece);
    state_ = State::kLength;
    return Opened{need};
  }
  if (state_ == State::kLength) {
    uint8_t length[2];
    if (!aead_.Open(piece, length)) {
      state_ = State::kBadTag;
      return error_code(SSErrc::kDecrypt);
    }
    const size_t sealed = (size_t(length[0]) << 8 | length[1]) + kSSTagSize;
    if (sealed > kSSBlockSize) {
      state_ = State::kTooLarge;
      return error_code(SSErrc::kChunkTooLarge);
    }
    sealedPayload_ = uint32_t(sealed);
    state_ = State::kPayload;
    return Opened{need};
  }
  if (!aead_.Open(piece, piece.data())) {
    state_ = State::kBadTag;
    return error_code(SSErrc::kDecrypt);
  }
  state_ = State::kLength;
  return Opened{need, piece.first(need - kSSTagSize)};
}

void SSChunkOpener::LengthOpened(size_t payload) {
  if (state_ != State::kLength) return;
  aead_.Skip();
  sealedPayload_ = uint32_t(payload + kSSTagSize);
  state_ = State::kPayload;
}

// ---- SSChunkSealer ------------------------------------------------------------------------------------------

size_t SSChunkSealer::Headroom() const { return kSSLengthSize + (state_ == State::kNoSalt ? cred_->SaltSize() : 0); }

result<std::span<const uint8_t>> SSChunkSealer::Seal(std::span<uint8_t> buf, size_t at, size_t n) {
  const size_t head = Headroom();
  if (n > kSSMaxPayload || at < head || at > buf.size() || buf.size() - at < n + kSSTagSize) {
    return error_code(SSErrc::kChunkTooLarge);
  }
  uint8_t* const payload = buf.data() + at;
  uint8_t* const start = payload - head;
  if (state_ == State::kNoSalt) {
    const auto salt = std::span(start, head - kSSLengthSize);
    if (!util::PublicRandom(salt)) return make_error_code(boost::system::errc::io_error);
    aead_.Start(*cred_, salt);
    state_ = State::kSealing;
  }
  const uint8_t length[2] = {uint8_t(n >> 8), uint8_t(n)};
  if (!aead_.Seal(length, payload - kSSLengthSize) || !aead_.Seal(std::span<const uint8_t>(payload, n), payload)) {
    return error_code(SSErrc::kDecrypt);
  }
  return std::span<const uint8_t>(start, payload + n + kSSTagSize);
}

}  // namespace tarv::server::shadowsocks
