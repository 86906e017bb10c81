// The Trojan header parsers and the server-to-client UDP frame header (no I/O).
#include <algorithm>
#include <cstring>

#include "server/trojan/trojan_request.h"
#include "server/trojan/trojan_user.h"
#include "util/bytes_reader.h"
#include "util/error.h"

namespace tarv::server::trojan {

namespace {

using util::network::AtypAddrPort;

// The address block at the start of `block` with `tail` fixed bytes after it. Sets status, wanted relative to
// the block's start, and the target.
struct BlockParse {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t wanted = 0;
  AtypAddrPort target;
};

BlockParse ParseBlockThenTail(std::span<const uint8_t> block, size_t tail) {
  BlockParse p;
  util::BytesReader reader(block);
  p.target = util::network::DecodeAtypAddrPort(reader);
  if (util::AddrTypeOf(p.target.ec) >= 0) {
    p.status = ParseStatus::kBad;
    return p;
  }
  if (p.target.ec) {  // out of data inside the block: up to the end of the field it stopped in
    p.wanted = size_t(p.target.count);
    return p;
  }
  // The tail as one field; the caller splits it where it has several.
  const size_t total = size_t(p.target.count) + tail;
  p.wanted = total;
  if (block.size() >= total) p.status = ParseStatus::kOk;
  return p;
}

}  // namespace

HeadVerdict JudgeTrojanHead(std::span<const uint8_t> prefix) {
  const size_t n = std::min(prefix.size(), kTrojanAuthSize);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = prefix[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return HeadVerdict::kInvalid;
  }
  return n == kTrojanAuthSize ? HeadVerdict::kComplete : HeadVerdict::kNeedMore;
}

TrojanHeaderParse ParseTrojanHeader(std::span<const uint8_t> data) {
  constexpr size_t kLead = 3;  // CRLF, command
  constexpr size_t kTail = 2;  // CRLF
  TrojanHeaderParse p;
  if (data.size() < kLead) {
    p.wanted = data.size() < 2 ? 2 : 3;  // the CRLF, then the command
    return p;
  }
  p.cmd = data[2];
  BlockParse b = ParseBlockThenTail(data.subspan(kLead), kTail);
  p.status = b.status;
  p.wanted = kLead + b.wanted;
  p.target = std::move(b.target);
  if (p.status == ParseStatus::kBad) p.ec = p.target.ec;
  if (p.status == ParseStatus::kOk) p.consumed = p.wanted;
  return p;
}

TrojanUdpFrameParse ParseTrojanUdpFrameHeader(std::span<const uint8_t> data) {
  constexpr size_t kTail = 4;  // length, CRLF
  TrojanUdpFrameParse p;
  BlockParse b = ParseBlockThenTail(data, kTail);
  p.status = b.status;
  p.wanted = b.wanted;
  if (b.status == ParseStatus::kNeedMore && !b.target.ec) {
    // The block is whole; the length and the CRLF are two fields of 2 bytes each.
    const size_t block = size_t(b.target.count);
    p.wanted = data.size() < block + 2 ? block + 2 : block + 4;
  }
  p.target = std::move(b.target);
  if (p.status == ParseStatus::kBad) p.ec = p.target.ec;
  if (p.status == ParseStatus::kOk) {
    p.consumed = p.wanted;
    const size_t at = size_t(p.target.count);
    p.length = uint16_t(data[at] << 8 | data[at + 1]);
  }
  return p;
}

size_t WriteTrojanUdpHeader(const net::ip::udp::endpoint& sender, size_t payloadLength,
                            std::span<uint8_t, kTrojanUdpHeaderMax> out) {
  size_t at = util::network::EncodeAtypAddrPort(sender, out.first<util::network::kMaxEndpointBlock>());
  out[at++] = uint8_t(payloadLength >> 8);
  out[at++] = uint8_t(payloadLength);
  out[at++] = '\r';
  out[at++] = '\n';
  return at;
}

}  // namespace tarv::server::trojan
