// libFuzzer target for the Trojan request header and UDP frame header parsers. Each input is parsed at every
// prefix length, the way the reading coroutine feeds the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/trojan/trojan_request.h"

using namespace tarv::server::trojan;

namespace {

// The invariants the reading coroutine relies on: it reads exactly up to `wanted` (the end of the field, billed
// whole when the stream ends inside it) and never past the header, and a header once whole stays whole with the
// same length.
template <typename Parse>
void CheckPrefixes(std::span<const uint8_t> data, Parse parse, size_t maxHeader) {
  size_t okAt = 0;
  for (size_t k = 0; k <= data.size(); ++k) {
    auto p = parse(data.first(k));
    switch (p.status) {
      case ParseStatus::kNeedMore:
        if (okAt || p.wanted <= k || p.wanted > maxHeader) std::abort();
        break;
      case ParseStatus::kOk:
        if (p.consumed > k || p.consumed > maxHeader) std::abort();
        if (okAt && p.consumed != okAt) std::abort();
        okAt = p.consumed;
        break;
      case ParseStatus::kBad:
        if (okAt || !p.ec) std::abort();
        return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  CheckPrefixes(in, ParseTrojanHeader, 3 + 1 + 1 + 255 + 2 + 2);
  CheckPrefixes(in, ParseTrojanUdpFrameHeader, 1 + 1 + 255 + 2 + 2 + 2);
  tarv::server::session::IsBitTorrentHandshake(in);
  return 0;
}
