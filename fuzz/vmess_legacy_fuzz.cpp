// libFuzzer target for the VMess request header in its legacy form: the fixed head that tells how many bytes
// follow, then the whole header as the connection coroutine parses it; and the plain header parser on its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "server/vmess/vmess_header.h"

using namespace tarv::server::vmess;

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)ParseRequestHeader(in);
  Legacy(in);
  return 0;
}
