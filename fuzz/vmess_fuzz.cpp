// libFuzzer target for the VMess codec (built by scripts/fuzz, not by CMake): both request header envelopes and
// the chunk opener, driven the way the connection coroutine drives them. The first byte picks the part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "server/vmess/vmess_header.h"
#include "server/vmess/vmess_stream.h"

using namespace tarv::server::vmess;

namespace {

// The server reads client chunks into a block of this size (vmess_request.h).
constexpr size_t kClientBlock = 17000;
const Bytes16 kCmdKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Legacy: the 42 bytes decide how many more are read, then the whole header is parsed.
void Legacy(std::span<const uint8_t> in) {
  if (in.size() < kLegacyHeadSize) return;
  std::vector<uint8_t> header(in.begin(), in.begin() + kLegacyHeadSize);
  auto rest = LegacyHeaderRemaining(std::span<const uint8_t, kLegacyHeadSize>(header.data(), kLegacyHeadSize));
  if (!rest) return;
  if (*rest > 255 + 15 + 15 + 4) std::abort();  // the largest a header can announce
  if (in.size() < kLegacyHeadSize + *rest) return;
  header.assign(in.begin(), in.begin() + long(kLegacyHeadSize + *rest));
  auto parsed = ParseRequestHeader(header);
  if (parsed && parsed->ver != 1) std::abort();
}

// AEAD: arbitrary bytes never open; a header sealed here must open to itself and parse as the plain one does.
void Aead(std::span<const uint8_t> in) {
  if (in.size() >= kAuthSize + kAeadSealedLengthSize + kConnectionNonceSize) {
    Bytes16 id;
    std::copy_n(in.begin(), 16, id.begin());
    if (OpenAeadHeaderLength(kCmdKey, id, in.subspan(16).first<kAeadSealedLengthSize>(),
                             in.subspan(16 + kAeadSealedLengthSize).first<kConnectionNonceSize>())) {
      std::abort();
    }
    (void)CheckAuthId(id, 1700000000);
  }
  if (in.size() > 0xffff) return;
  const Bytes16 authId = MakeAuthId(kCmdKey, 1700000000, 5);
  const std::array<uint8_t, kConnectionNonceSize> nonce = {9, 8, 7, 6, 5, 4, 3, 2};
  const auto sealed = SealAeadHeader(kCmdKey, authId, nonce, in);
  const std::span<const uint8_t> s(sealed);
  auto length = OpenAeadHeaderLength(kCmdKey, authId, s.first<kAeadSealedLengthSize>(), nonce);
  if (!length || *length != in.size()) std::abort();
  auto opened = OpenAeadHeader(kCmdKey, authId, nonce, s.subspan(kAeadSealedLengthSize + kConnectionNonceSize));
  if (!opened || !std::equal(opened->begin(), opened->end(), in.begin(), in.end())) std::abort();
  auto a = ParseRequestHeader(*opened);
  auto b = ParseRequestHeader(in);
  if (bool(a) != bool(b)) std::abort();
}

// The chunk opener over a client stream, with the reader's limits; then sealed chunks of the same bytes must
// open to themselves.
void Chunks(std::span<const uint8_t> in) {
  if (in.size() < 1) return;
  StreamParams p{uint8_t(in[0] & 7), kCmdKey, kCmdKey, bool(in[0] & 0x10), bool(in[0] & 0x20)};
  in = in.subspan(1);
  ChunkOpener opener(p);
  std::span<const uint8_t> rest = in;
  std::vector<uint8_t> block(kClientBlock);
  while (rest.size() >= 2) {
    auto size = opener.DecodeSize(rest.first<2>());
    rest = rest.subspan(2);
    if (size.end) break;
    if (size.length > kClientBlock || size.length < size.padding || size.length > rest.size()) break;
    std::copy_n(rest.begin(), size.length, block.begin());
    auto n = opener.Open(std::span(block).first(size.length), size.padding);
    if (!n) break;
    if (*n > size.length) std::abort();
    rest = rest.subspan(size.length);
  }
  if (p.sec != kSecAes128Gcm && p.sec != kSecChacha20Poly1305 && p.sec != kSecNone) return;
  ChunkSealer sealer(p);
  ChunkOpener back(p);
  for (size_t at = 0; at < in.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, in.size() - at);
    std::vector<uint8_t> chunk(2 + n + kChunkMaxTail);
    std::copy_n(in.begin() + long(at), n, chunk.begin() + 2);
    auto len = sealer.Seal(chunk, 2, n);
    if (!len) std::abort();
    auto size = back.DecodeSize(std::span<const uint8_t, 2>(chunk.data(), 2));
    if (size.end != (n == 0) || size.length + 2 != *len) std::abort();
    auto opened = back.Open(std::span(chunk).subspan(2, size.length), size.padding);
    if (!opened || *opened != n || !std::equal(chunk.begin() + 2, chunk.begin() + 2 + long(n), in.begin() + long(at))) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)ParseRequestHeader(in);
      break;
    case 1:
      Legacy(in);
      break;
    case 2:
      Aead(in);
      break;
    case 3:
      Chunks(in);
      break;
  }
  return 0;
}
