// SHAKE128 as a stream: absorb once, then squeeze any number of bytes a few at a time. The VMess chunk length
// mask and padding draw 2 bytes per chunk from it for the life of a connection, which OpenSSL 3.0 cannot do (its
// XOF output is one-shot), hence this small Keccak-f[1600] sponge.
//
// Thread safety: none; each direction of a connection owns its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarv::server::vmess {

class Shake128 {
 public:
  // Absorbs `input` and pads it: from here on only squeezing.
  explicit Shake128(std::span<const uint8_t> input);

  void Squeeze(std::span<uint8_t> out);
  // The next 2 output bytes as a big-endian number.
  uint16_t NextUint16();

 private:
  static constexpr size_t kRate = 168;
  void Permute();
  uint8_t ByteAt(size_t i) const { return uint8_t(state_[i / 8] >> (8 * (i % 8))); }

  std::array<uint64_t, 25> state_{};
  size_t pos_ = 0;  // next output byte within the rate
};

}  // namespace tarv::server::vmess
