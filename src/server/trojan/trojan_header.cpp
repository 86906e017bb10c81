// The Trojan header parsers and the server-to-client UDP frame header (no I/O).
#include <algorithm>
#include <cstring>

#include "server/trojan/trojan_request.h"
#include "util/bytes_reader.h"
#include "util/error.h"

namespace tarv::server::trojan {

namespace {

using util::network::AtypAddrPort;

// The shortest address block (an empty domain name: type, length, port).
constexpr size_t kMinAddrBlock = 4;

// The whole address block's length as far as `block` shows it: exact once the type (and, for a domain, the
// length byte) is there, else the shortest possible block.
size_t AddrBlockLength(std::span<const uint8_t> block) {
  if (block.empty()) return kMinAddrBlock;
  switch (block[0]) {
    case 1:
      return 7;
    case 4:
      return 19;
    case 3:
      return block.size() >= 2 ? size_t(block[1]) + 4 : kMinAddrBlock;
    default:
      return kMinAddrBlock;
  }
}

// The address block at the start of `block` with `tail` fixed bytes after it. Sets status, wanted, consumed,
// counted relative to the block's start, and the target.
struct BlockParse {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t wanted = 0;
  int64_t counted = 0;
  AtypAddrPort target;
};

BlockParse ParseBlockThenTail(std::span<const uint8_t> block, size_t tail) {
  BlockParse p;
  util::BytesReader reader(block);
  p.target = util::network::DecodeAtypAddrPort(reader);
  if (util::AddrTypeOf(p.target.ec) >= 0) {
    p.status = ParseStatus::kBad;
    p.counted = p.target.count;
    return p;
  }
  if (p.target.ec) {  // out of data inside the block
    p.counted = p.target.count;
    p.wanted = AddrBlockLength(block) + tail;
    return p;
  }
  const size_t total = size_t(p.target.count) + tail;
  p.wanted = total;
  // The tail fields are counted whole once the block is complete; the caller splits them where it needs to.
  p.counted = int64_t(total);
  if (block.size() >= total) p.status = ParseStatus::kOk;
  return p;
}

}  // namespace

TrojanHeaderParse ParseTrojanHeader(std::span<const uint8_t> data) {
  constexpr size_t kLead = 3;  // CRLF, command
  constexpr size_t kTail = 2;  // CRLF
  TrojanHeaderParse p;
  if (data.size() < kLead) {
    p.counted = data.size() < 2 ? 2 : 3;
    p.wanted = kLead + kMinAddrBlock + kTail;
    return p;
  }
  p.cmd = data[2];
  BlockParse b = ParseBlockThenTail(data.subspan(kLead), kTail);
  p.status = b.status;
  p.wanted = kLead + b.wanted;
  p.counted = int64_t(kLead) + b.counted;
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
  p.counted = b.counted;
  if (b.status == ParseStatus::kNeedMore && !b.target.ec) {
    // The block is whole; the length and the CRLF are two fields of 2 bytes each.
    const size_t block = size_t(b.target.count);
    p.counted = int64_t(data.size() < block + 2 ? block + 2 : block + 4);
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
