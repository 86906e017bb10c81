// AES-GCM opening for trial decryption, on the processor's AES and carry-less multiply instructions: every
// candidate user costs an opening of a few blocks under a fresh key, and at that size OpenSSL's per-key set-up
// (provider dispatch, parameter look-ups, GHASH tables for bulk data) cost four times the work itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarv::server::shadowsocks {

// Opens `sealed` (ciphertext ‖ 16-byte tag) with AES-128-GCM or AES-256-GCM (key of 16 or 32 bytes), a 12-byte
// nonce and no associated data, into out (sealed.size() - 16 bytes). nullopt when this processor or key length
// is not served here (the caller opens it another way); otherwise whether the tag verified (out holds the
// plaintext only then).
std::optional<bool> FastGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t, 12> nonce,
                                std::span<const uint8_t> sealed, uint8_t* out);

}  // namespace tarv::server::shadowsocks
