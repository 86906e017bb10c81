// libFuzzer target for the VMess request header in its AEAD form: the auth ID check and the sealed length and
// header openers, over arbitrary bytes and over headers sealed here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "server/vmess/vmess_header.h"

using namespace tarv::server::vmess;

namespace {

const Bytes16 kCmdKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// AEAD: arbitrary bytes never open; a header sealed here must open to itself and parse as the plain one does.
void Aead(std::span<const uint8_t> in) {
  if (in.size() >= kAuthSize + kAeadSealedLengthSize + kConnectionNonceSize) {
    Bytes16 id;
    std::copy_n(in.begin(), 16, id.begin());
    if (OpenAeadHeaderLength(kCmdKey, id, in.subspan(16).first<kAeadSealedLengthSize>(),
                             in.subspan(16 + kAeadSealedLengthSize).first<kConnectionNonceSize>())) {
      std::abort();
    }
    (void)CheckAuthId(id, 1700000000);
  }
  if (in.size() > 0xffff) return;
  const Bytes16 authId = MakeAuthId(kCmdKey, 1700000000, 5);
  const std::array<uint8_t, kConnectionNonceSize> nonce = {9, 8, 7, 6, 5, 4, 3, 2};
  const auto sealed = SealAeadHeader(kCmdKey, authId, nonce, in);
  const std::span<const uint8_t> s(sealed);
  auto length = OpenAeadHeaderLength(kCmdKey, authId, s.first<kAeadSealedLengthSize>(), nonce);
  if (!length || *length != in.size()) std::abort();
  auto opened = OpenAeadHeader(kCmdKey, authId, nonce, s.subspan(kAeadSealedLengthSize + kConnectionNonceSize));
  if (!opened || !std::equal(opened->begin(), opened->end(), in.begin(), in.end())) std::abort();
  auto a = ParseRequestHeader(*opened);
  auto b = ParseRequestHeader(in);
  if (bool(a) != bool(b)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Aead(std::span<const uint8_t>(data, size));
  return 0;
}
