/*
 * Serves random bytes from a per-thread pool, so no lock is needed; used only moves forward until
 * a refill, so no pool byte is handed out twice.
 */
#include "util/random.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/rand.h>

namespace tarv::util {

bool PublicRandom(std::span<uint8_t> out) {
  thread_local std::array<uint8_t, 4096> pool;
  thread_local size_t used = pool.size();
  while (!out.empty()) {
    if (used == pool.size()) {
      if (RAND_bytes(pool.data(), int(pool.size())) != 1) return false;
      used = 0;
    }
    const size_t n = std::min(out.size(), pool.size() - used);
    std::memcpy(out.data(), pool.data() + used, n);
    used += n;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace tarv::util
