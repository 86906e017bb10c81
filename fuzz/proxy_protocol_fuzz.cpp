// libFuzzer target for the PROXY protocol header parser (versions 1 and 2). Each input is parsed at every prefix
// length, the way the connection feeds the parser while bytes arrive.
#include <cstdlib>
#include <span>

#include "util/network/proxy_protocol.h"

using namespace tarv::util::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  size_t okAt = 0;
  for (size_t k = 0; k <= in.size(); ++k) {
    const auto p = ParseProxyHeader(in.first(k));
    switch (p.status) {
      case ProxyParseStatus::kNeedMore:
        // A header once whole stays whole; a known length lies ahead.
        if (okAt || (p.wanted != 0 && p.wanted <= k)) std::abort();
        break;
      case ProxyParseStatus::kOk:
        if (p.consumed == 0 || p.consumed > k || (okAt && p.consumed != okAt)) std::abort();
        okAt = p.consumed;
        break;
      case ProxyParseStatus::kBad:
        if (okAt) std::abort();
        return 0;
    }
  }
  return 0;
}
