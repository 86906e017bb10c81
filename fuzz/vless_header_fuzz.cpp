// libFuzzer target for the VLESS header parser (addons block included) and the inner-record scanner of the XTLS
// buffer. The header is parsed at every prefix length, the way the reading coroutine feeds the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/vless/vless_header.h"
#include "util/inner_tls_scanner.h"

using namespace tarv::server::vless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // The coroutine reads exactly up to `wanted`, never past the header; a header once whole stays whole.
  size_t okAt = 0;
  for (size_t k = 0; k <= in.size(); ++k) {
    auto p = ParseVLESSHeader(in.first(k));
    if (p.status == ParseStatus::kNeedMore) {
      if (okAt || p.wanted <= k || p.wanted > kMaxHeader) std::abort();
    } else if (p.status == ParseStatus::kOk) {
      if (p.consumed > k || p.consumed > kMaxHeader || (okAt && p.consumed != okAt)) std::abort();
      okAt = p.consumed;
    } else {
      if (okAt || !p.ec) std::abort();
      break;
    }
  }
  // The scanner reports the switch point once, inside what it was fed.
  tarv::util::InnerTlsScanner scanner;
  const size_t half = in.size() / 2;
  const size_t a = scanner.Feed(in.first(half));
  const size_t b = scanner.Feed(in.subspan(half));
  if (a != scanner.kNone && (a > half || b != scanner.kNone)) std::abort();
  if (b != scanner.kNone && b > in.size() - half) std::abort();
  return 0;
}
