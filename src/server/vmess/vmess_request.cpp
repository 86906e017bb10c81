// ParseVMessRequest: the request header in its legacy or AEAD envelope.
#include "server/vmess/vmess_request.h"

#include <array>
#include <vector>

#include "server/vmess/vmess_error.h"
#include "util/buffer.h"

namespace tarv::server::vmess {

namespace {

using util::network::IoResult;

net::awaitable<boost::system::result<RequestHeader>> readAeadHeader(util::Buffer& buffer, const Bytes16& cmdKey,
                                                                    const Bytes16& authId) {
  std::array<uint8_t, kAeadSealedLengthSize> sealedLength;
  IoResult r = co_await buffer.ReadFull(sealedLength);
  if (r.ec) co_return r.ec;
  std::array<uint8_t, kConnectionNonceSize> nonce;
  r = co_await buffer.ReadFull(nonce);
  if (r.ec) co_return r.ec;
  auto length = OpenAeadHeaderLength(cmdKey, authId, sealedLength, nonce);
  if (!length) co_return length.error();
  std::vector<uint8_t> sealed(size_t(*length) + AeadCipher::kTagSize);
  r = co_await buffer.ReadFull(sealed);
  if (r.ec) co_return r.ec;
  auto header = OpenAeadHeader(cmdKey, authId, nonce, sealed);
  if (!header) co_return header.error();
  co_return ParseRequestHeader(*header);
}

net::awaitable<boost::system::result<RequestHeader>> readLegacyHeader(util::Buffer& buffer, const Bytes16& cmdKey,
                                                                      const Bytes16& iv) {
  Aes128Cfb cfb(cmdKey, iv, false);
  std::vector<uint8_t> header(kLegacyHeadSize);
  IoResult r = co_await buffer.ReadFull(header);
  if (r.ec) co_return r.ec;
  cfb.Update(header);
  // Version and options are checked before anything more is read.
  auto rest = LegacyHeaderRemaining(std::span<const uint8_t, kLegacyHeadSize>(header.data(), kLegacyHeadSize));
  if (!rest) co_return rest.error();
  header.resize(kLegacyHeadSize + *rest);
  std::span<uint8_t> tail = std::span(header).subspan(kLegacyHeadSize);
  r = co_await buffer.ReadFull(tail);
  if (r.ec) co_return r.ec;
  cfb.Update(tail);
  co_return ParseRequestHeader(header);
}

}  // namespace

net::awaitable<boost::system::result<VMessRequest>> ParseVMessRequest(util::Buffer& buffer, const VMessAuthInfo& auth) {
  const auto cmdKey = auth.GetCmdKey();
  if (!cmdKey) co_return make_error_code(VMessErrc::kAuthFailed);
  // (g++ 12 mishandles co_await inside a conditional expression: one await per statement.)
  boost::system::result<RequestHeader> header = make_error_code(VMessErrc::kAuthFailed);
  if (auth.IsVMessAEAD) {
    header = co_await readAeadHeader(buffer, *cmdKey, auth.EAUID);
  } else {
    header = co_await readLegacyHeader(buffer, *cmdKey, auth.GetIV());
  }
  if (!header) co_return header.error();
  VMessRequest req;
  req.Header = std::move(*header);
  req.vmessUser = auth.VMessUser;
  req.isVMessAEAD = auth.IsVMessAEAD;
  co_return req;
}

}  // namespace tarv::server::vmess
