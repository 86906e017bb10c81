#include "server/vmess/shake128.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/hex.h"

namespace tarv::server::vmess {
namespace {

using test::Hex;

std::vector<uint8_t> OneShot(std::span<const uint8_t> in, size_t n) {
  std::vector<uint8_t> out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  EVP_DigestFinalXOF(ctx, out.data(), n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The FIPS 202 example values for SHAKE128.
TEST(Shake128, KnownAnswers) {
  struct Case {
    std::string in;
    const char* first32;
  };
  for (const Case& c : {Case{"", "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
                        Case{"abc", "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"}}) {
    Shake128 s({reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()});
    std::vector<uint8_t> out(32);
    s.Squeeze(out);
    EXPECT_EQ(Hex(out), c.first32) << '"' << c.in << '"';
  }
}

// Squeezed 2 bytes at a time across several permutations, the stream equals OpenSSL's one-shot output, for
// inputs around the rate (168 bytes) where the padding lands in different places.
TEST(Shake128, StreamMatchesOneShotOutput) {
  for (size_t len : {0u, 1u, 16u, 166u, 167u, 168u, 169u, 400u}) {
    std::vector<uint8_t> in(len);
    for (size_t i = 0; i < len; ++i) in[i] = uint8_t(i * 7 + 3);
    const auto want = OneShot(in, 1000);
    Shake128 s(in);
    std::vector<uint8_t> got;
    for (int i = 0; i < 500; ++i) {
      const uint16_t v = s.NextUint16();
      got.push_back(uint8_t(v >> 8));
      got.push_back(uint8_t(v));
    }
    EXPECT_EQ(Hex(got), Hex(want)) << len;
  }
}

}  // namespace
}  // namespace tarv::server::vmess
