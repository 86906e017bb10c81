// libFuzzer target for the VMess chunk opener over a client stream, with every security and option selector,
// and for the sealer and opener agreeing on the same bytes, chunk by chunk and as the download relay seals them
// (scattered reads into slots, mixed with chunks sealed alone). The first byte picks the stream parameters.
#include <algorithm>
#include <array>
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

// The download relay's sealing: each control byte offers 1 to 4 slots and says how much the read into them
// brings and how long a chunk sealed alone after it is. The chunks must open, in order, to the bytes sent.
void SlotRoundTrip(const StreamParams& p, std::span<const uint8_t> in) {
  constexpr size_t kPayload = 1000, kOffset = 40;
  ChunkSealer sealer(p);
  std::vector<uint8_t> wire, sent, block(65536);
  std::array<std::span<uint8_t>, ChunkSealer::kMaxSlots> slots;
  auto append = [&wire](std::span<const uint8_t> chunk) { wire.insert(wire.end(), chunk.begin(), chunk.end()); };
  for (size_t at = 0; at < in.size();) {
    const uint8_t c = in[at++];
    const size_t count = sealer.Slots(block, kOffset, kPayload, std::span(slots).first(1 + c % ChunkSealer::kMaxSlots));
    const size_t n = std::min({in.size() - at, count * kPayload, size_t(c) * 16 + 1});
    if (n == 0) break;  // a read that brings nothing seals nothing
    for (size_t i = 0, left = n; left > 0; ++i) {
      const size_t k = std::min(left, kPayload);
      std::copy_n(in.begin() + long(at + n - left), k, slots[i].begin());
      left -= k;
    }
    sent.insert(sent.end(), in.begin() + long(at), in.begin() + long(at + n));
    at += n;
    auto total = sealer.SealSlots(block, kOffset, kPayload, n);
    if (!total) std::abort();
    append(std::span(block).subspan(kOffset - 2, *total));
    const size_t alone = std::min(in.size() - at, size_t(c >> 5));
    if (alone == 0) continue;
    std::vector<uint8_t> chunk(2 + alone + kChunkMaxTail);
    std::copy_n(in.begin() + long(at), alone, chunk.begin() + 2);
    sent.insert(sent.end(), in.begin() + long(at), in.begin() + long(at + alone));
    at += alone;
    auto len = sealer.Seal(chunk, 2, alone);
    if (!len) std::abort();
    append(std::span(chunk).first(*len));
  }
  ChunkOpener back(p);
  std::vector<uint8_t> got;
  for (size_t at = 0; at < wire.size();) {
    if (at + 2 > wire.size()) std::abort();
    auto size = back.DecodeSize(std::span<const uint8_t, 2>(wire.data() + at, 2));
    if (size.end || at + 2 + size.length > wire.size()) std::abort();
    auto opened = back.Open(std::span(wire).subspan(at + 2, size.length), size.padding);
    if (!opened || *opened == 0 || *opened > kPayload) std::abort();
    got.insert(got.end(), wire.begin() + long(at + 2), wire.begin() + long(at + 2 + *opened));
    at += 2 + size.length;
  }
  if (got != sent) std::abort();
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
  SlotRoundTrip(p, in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Chunks(std::span<const uint8_t>(data, size));
  return 0;
}
