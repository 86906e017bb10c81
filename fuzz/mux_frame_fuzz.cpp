// libFuzzer target for the Mux frame header parser. Each input is read as a stream of frames the way the session
// reads it: every header is parsed at every prefix length, then its data is skipped, until the input runs out or
// a frame is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/mux/mux_frame.h"

using namespace tarv::server::mux;

namespace {

// The invariants the session relies on: it reads exactly up to `wanted`, never past the header; a header once
// whole stays whole with the same length; a refusal names its error.
size_t CheckHeader(std::span<const uint8_t> data) {
  size_t okAt = 0;
  for (size_t k = 0; k <= data.size() && k <= kMuxMaxHeader; ++k) {
    const MuxFrameParse p = ParseMuxFrameHeader(data.first(k));
    switch (p.status) {
      case MuxParseStatus::kNeedMore:
        if (okAt || p.wanted <= k || p.wanted > kMuxMaxHeader) std::abort();
        break;
      case MuxParseStatus::kOk:
        if (p.consumed > k || p.consumed < 6 || p.consumed > kMuxMaxHeader) std::abort();
        if (okAt && p.consumed != okAt) std::abort();
        if (p.request.cmd < kMuxNew || p.request.cmd > kMuxKeepAlive) std::abort();
        if (!p.request.optD && p.request.dataLength != 0) std::abort();
        okAt = p.consumed;
        break;
      case MuxParseStatus::kBad:
        if (okAt || !p.ec) std::abort();
        return 0;
    }
  }
  return okAt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    const size_t header = CheckHeader(in);
    if (header == 0) break;
    const MuxFrameParse p = ParseMuxFrameHeader(in);
    if (p.request.dataLength > kMuxMaxData) break;  // the session ends there
    const size_t frame = header + p.request.dataLength;
    if (frame > in.size()) break;
    in = in.subspan(frame);
  }
  return 0;
}
