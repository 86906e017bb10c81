#include "server/vmess/vmess_header.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <boost/endian/conversion.hpp>

#include "server/vmess/vmess_error.h"
#include "util/bytes_reader.h"
#include "util/error.h"

namespace tarv::server::vmess {

namespace {

constexpr std::string_view kAuthIdLabel = "AES Auth ID Encryption";
constexpr std::string_view kLengthKeyLabel = "VMess Header AEAD Key_Length";
constexpr std::string_view kLengthNonceLabel = "VMess Header AEAD Nonce_Length";
constexpr std::string_view kHeaderKeyLabel = "VMess Header AEAD Key";
constexpr std::string_view kHeaderNonceLabel = "VMess Header AEAD Nonce";

uint32_t LoadBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Fixed fields of a header cut short read as zero, so that such a header fails one of the checks.
uint8_t ByteAt(std::span<const uint8_t> h, size_t i) { return i < h.size() ? h[i] : 0; }

std::array<uint8_t, 12> Nonce12(const Bytes32& derived) {
  std::array<uint8_t, 12> n;
  std::copy_n(derived.begin(), 12, n.begin());
  return n;
}

}  // namespace

HeadVerdict JudgeVMessHead(std::span<const uint8_t> prefix) {
  return prefix.size() >= kAuthSize ? HeadVerdict::kComplete : HeadVerdict::kNeedMore;
}

boost::system::result<RequestHeader> ParseRequestHeader(std::span<const uint8_t> header) {
  RequestHeader h;
  h.ver = ByteAt(header, 0);
  if (h.ver != 1) return MakeVMessError(VMessErrc::kVersionWrong, h.ver);
  for (size_t i = 0; i < 16; ++i) {
    h.iv[i] = ByteAt(header, 1 + i);
    h.key[i] = ByteAt(header, 17 + i);
  }
  h.v = ByteAt(header, 33);
  h.opt = ByteAt(header, 34);
  if (!h.optS()) return make_error_code(VMessErrc::kOptsNotSupported);
  const uint8_t ps = ByteAt(header, 35);
  h.padding = ps >> 4;
  h.sec = ps & 0x0f;
  h.cmd = ByteAt(header, 37);
  if (h.cmd != kCmdMux) {
    h.port = uint16_t(ByteAt(header, 38) << 8 | ByteAt(header, 39));
    h.addrType = ByteAt(header, 40);
    util::BytesReader r(header.size() > 41 ? header.subspan(41) : std::span<const uint8_t>{});
    switch (h.addrType) {
      case 1: {
        auto ip = r.ReadIPv4();
        if (!ip) return ip.error();
        h.addr = std::move(*ip);
        break;
      }
      case 2: {
        auto n = r.ReadUInt8();
        if (!n) return n.error();
        auto name = r.ReadString(*n);
        if (!name) return name.error();
        h.addr = std::move(*name);
        break;
      }
      case 3: {
        auto ip = r.ReadIPv6();
        if (!ip) return ip.error();
        h.addr = std::move(*ip);
        break;
      }
      default:
        return util::MakeAddrTypeError(h.addrType);
    }
  }
  if (header.size() < 4) return make_error_code(VMessErrc::kFnvSumWrong);
  const size_t body = header.size() - 4;
  if (Fnv1a32(header.first(body)) != LoadBe32(header.data() + body)) {
    return make_error_code(VMessErrc::kFnvSumWrong);
  }
  return h;
}

Bytes16 LegacyHeaderIv(uint32_t time) {
  std::array<uint8_t, 32> in;
  const uint64_t be = boost::endian::native_to_big(uint64_t(time));
  for (int i = 0; i < 4; ++i) std::memcpy(in.data() + 8 * i, &be, 8);
  return Md5(in);
}

boost::system::result<size_t> LegacyHeaderRemaining(std::span<const uint8_t, kLegacyHeadSize> head) {
  if (head[0] != 1) return MakeVMessError(VMessErrc::kVersionWrong, head[0]);
  if (!(head[34] & kOptChunkStream)) return make_error_code(VMessErrc::kOptsNotSupported);
  const size_t padding = head[35] >> 4;
  if (head[37] == kCmdMux) return padding;
  switch (head[40]) {
    case 1:
      return 3 + padding + 4;
    case 2:
      return size_t(head[41]) + padding + 4;
    case 3:
      return 15 + padding + 4;
    default:
      return util::MakeAddrTypeError(head[40]);
  }
}

Bytes16 AuthIdKey(const Bytes16& cmdKey) { return Kdf16(cmdKey, {AsBytes(kAuthIdLabel)}); }

std::optional<int64_t> CheckAuthId(const Bytes16& plain, int64_t now) {
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | plain[i];
  const int64_t time = int64_t(t);
  // Compared in wide arithmetic so that a far-off (or negative) time cannot wrap into the window.
  if (time > now + kAuthIdWindow || time < now - kAuthIdWindow) return std::nullopt;
  if (uint32_t(crc32(0, plain.data(), 12)) != LoadBe32(plain.data() + 12)) return std::nullopt;
  return time;
}

boost::system::result<uint16_t> OpenAeadHeaderLength(const Bytes16& cmdKey, std::span<const uint8_t, 16> authId,
                                                     std::span<const uint8_t, kAeadSealedLengthSize> sealed,
                                                     std::span<const uint8_t, kConnectionNonceSize> nonce) {
  const Bytes16 key = Kdf16(cmdKey, {AsBytes(kLengthKeyLabel), authId, nonce});
  const auto iv = Nonce12(Kdf(cmdKey, {AsBytes(kLengthNonceLabel), authId, nonce}));
  std::array<uint8_t, 2> plain;
  if (auto ec = GcmOpen(key, iv, sealed, authId, plain)) return ec;
  return uint16_t(plain[0] << 8 | plain[1]);
}

boost::system::result<std::vector<uint8_t>> OpenAeadHeader(const Bytes16& cmdKey, std::span<const uint8_t, 16> authId,
                                                           std::span<const uint8_t, kConnectionNonceSize> nonce,
                                                           std::span<const uint8_t> sealed) {
  if (sealed.size() < AeadCipher::kTagSize) return make_error_code(VMessErrc::kAuthFailed);
  const Bytes16 key = Kdf16(cmdKey, {AsBytes(kHeaderKeyLabel), authId, nonce});
  const auto iv = Nonce12(Kdf(cmdKey, {AsBytes(kHeaderNonceLabel), authId, nonce}));
  std::vector<uint8_t> plain(sealed.size() - AeadCipher::kTagSize);
  if (auto ec = GcmOpen(key, iv, sealed, authId, plain)) return ec;
  return plain;
}

Bytes16 MakeAuthId(const Bytes16& cmdKey, int64_t time, uint32_t random) {
  Bytes16 plain;
  const uint64_t t = uint64_t(time);
  for (int i = 0; i < 8; ++i) plain[i] = uint8_t(t >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) plain[8 + i] = uint8_t(random >> (24 - 8 * i));
  const uint32_t sum = uint32_t(crc32(0, plain.data(), 12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = uint8_t(sum >> (24 - 8 * i));
  return AesBlock(AuthIdKey(cmdKey)).Encrypt(plain);
}

std::vector<uint8_t> SealAeadHeader(const Bytes16& cmdKey, const Bytes16& authId,
                                    std::span<const uint8_t, kConnectionNonceSize> nonce,
                                    std::span<const uint8_t> header) {
  std::vector<uint8_t> out(kAeadSealedLengthSize + kConnectionNonceSize + header.size() + AeadCipher::kTagSize);
  const std::array<uint8_t, 2> length = {uint8_t(header.size() >> 8), uint8_t(header.size())};
  GcmSeal(Kdf16(cmdKey, {AsBytes(kLengthKeyLabel), authId, nonce}),
          Nonce12(Kdf(cmdKey, {AsBytes(kLengthNonceLabel), authId, nonce})), length, authId,
          std::span(out).first(kAeadSealedLengthSize));
  std::copy(nonce.begin(), nonce.end(), out.begin() + kAeadSealedLengthSize);
  GcmSeal(Kdf16(cmdKey, {AsBytes(kHeaderKeyLabel), authId, nonce}),
          Nonce12(Kdf(cmdKey, {AsBytes(kHeaderNonceLabel), authId, nonce})), header, authId,
          std::span(out).subspan(kAeadSealedLengthSize + kConnectionNonceSize));
  return out;
}

std::vector<uint8_t> EncodeRequestHeader(const RequestHeader& h) {
  std::vector<uint8_t> out;
  out.push_back(h.ver);
  out.insert(out.end(), h.iv.begin(), h.iv.end());
  out.insert(out.end(), h.key.begin(), h.key.end());
  out.push_back(h.v);
  out.push_back(h.opt);
  out.push_back(uint8_t(h.padding << 4 | (h.sec & 0x0f)));
  out.push_back(0);
  out.push_back(h.cmd);
  if (h.cmd != kCmdMux) {
    out.push_back(uint8_t(h.port >> 8));
    out.push_back(uint8_t(h.port));
    out.push_back(h.addrType);
    boost::system::error_code ec;
    if (h.addrType == 1 || h.addrType == 3) {
      const auto addr = boost::asio::ip::make_address(h.addr, ec);
      if (addr.is_v4()) {
        const auto b = addr.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
      } else {
        const auto b = addr.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
      }
    } else {
      out.push_back(uint8_t(h.addr.size()));
      out.insert(out.end(), h.addr.begin(), h.addr.end());
    }
  }
  out.insert(out.end(), h.padding, 0);
  const uint32_t sum = Fnv1a32(out);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(sum >> (24 - 8 * i)));
  return out;
}

ResponseKeys MakeResponseKeys(bool aead, const Bytes16& requestKey, const Bytes16& requestIv) {
  ResponseKeys keys;
  if (aead) {
    const Bytes32 k = Sha256(requestKey);
    const Bytes32 iv = Sha256(requestIv);
    std::copy_n(k.begin(), 16, keys.key.begin());
    std::copy_n(iv.begin(), 16, keys.iv.begin());
  } else {
    keys.key = Md5(requestKey);
    keys.iv = Md5(requestIv);
  }
  return keys;
}

size_t WriteResponseHeader(bool aead, const ResponseKeys& keys, uint8_t v,
                           std::span<uint8_t, kAeadResponseHeaderSize> out) {
  const std::array<uint8_t, 4> plain = {v, 0, 0, 0};
  if (!aead) {
    std::copy(plain.begin(), plain.end(), out.begin());
    Aes128Cfb(keys.key, keys.iv, true).Update(out.first(4));
    return kLegacyResponseHeaderSize;
  }
  const std::array<uint8_t, 2> length = {0, 4};
  GcmSeal(Kdf16(keys.key, {AsBytes("AEAD Resp Header Len Key")}),
          Nonce12(Kdf(keys.iv, {AsBytes("AEAD Resp Header Len IV")})), length, {}, out.first(18));
  GcmSeal(Kdf16(keys.key, {AsBytes("AEAD Resp Header Key")}), Nonce12(Kdf(keys.iv, {AsBytes("AEAD Resp Header IV")})),
          plain, {}, out.subspan(18));
  return kAeadResponseHeaderSize;
}

}  // namespace tarv::server::vmess
