// Random bytes for values that are sent in the clear and must only be unpredictable and unique (salts).
#pragma once

#include <cstdint>
#include <span>

namespace tarv::util {

// Fills out from the thread's buffer of OpenSSL random bytes, refilled 4 KiB at a time: a new stream or datagram
// costs no call into the generator (and no system call) of its own. False when the generator fails.
bool PublicRandom(std::span<uint8_t> out);

}  // namespace tarv::util
