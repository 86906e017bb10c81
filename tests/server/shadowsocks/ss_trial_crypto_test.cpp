#include "server/shadowsocks/ss_trial_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "server/shadowsocks/ss_cipher.h"

namespace tarv::server::shadowsocks {
namespace {

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), int(n));
  return b;
}

// The trial's own AES-GCM opens exactly what OpenSSL seals, for both key sizes and every length around the block
// boundaries, and refuses any changed bit.
TEST(FastGcmOpen, AgreesWithOpenSsl) {
  for (const char* name : {"aes-128-gcm", "aes-256-gcm"}) {
    const auto* params = FindSSCipher(name);
    for (size_t len : {0, 1, 2, 15, 16, 17, 31, 32, 33, 100, 1500}) {
      const auto key = Random(params->keySize);
      const auto nonce = len % 2 ? Random(12) : std::vector<uint8_t>(12, 0);
      const auto plain = Random(len);
      auto aead = Aead::Create(*params, key);
      ASSERT_TRUE(aead);
      std::vector<uint8_t> sealed(len + 16);
      ASSERT_TRUE(aead->Seal(nonce, plain, sealed.data()));
      std::vector<uint8_t> out(len + 1);
      auto opened = FastGcmOpen(key, std::span<const uint8_t, 12>(nonce.data(), 12), sealed, out.data());
      if (!opened) GTEST_SKIP() << "no AES and carry-less multiply instructions here";
      EXPECT_TRUE(*opened) << name << " " << len;
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(len)), plain) << name << " " << len;
      for (size_t bit : {size_t(0), sealed.size() * 8 - 1, (len + 3) * 8}) {
        auto forged = sealed;
        forged[bit / 8] ^= uint8_t(1 << (bit % 8));
        EXPECT_FALSE(*FastGcmOpen(key, std::span<const uint8_t, 12>(nonce.data(), 12), forged, out.data()))
            << name << " " << len << " bit " << bit;
      }
      // Through the trial entry point too (which may take either way).
      EXPECT_TRUE(TrialOpen(*params, key, nonce, sealed, out.data()));
    }
  }
}

// The subkeys built on the salt's prepared pads match RFC 5869's HKDF computed the long way with OpenSSL's HMAC.
TEST(SaltKdf, MatchesHkdfComputedWithOpenSsl) {
  for (size_t saltSize : {16, 24, 32}) {
    const auto salt = Random(saltSize);
    const auto secret = Random(saltSize);
    // RFC 5869 with OpenSSL's HMAC: PRK = HMAC(salt, secret), T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i).
    uint8_t prk[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), salt.data(), int(salt.size()), secret.data(), secret.size(), prk, &n);
    std::vector<uint8_t> want;
    std::vector<uint8_t> t;
    for (uint8_t i = 1; want.size() < saltSize; ++i) {
      std::vector<uint8_t> msg = t;
      msg.insert(msg.end(), {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y', i});
      uint8_t out[20];
      HMAC(EVP_sha1(), prk, 20, msg.data(), msg.size(), out, &n);
      t.assign(out, out + 20);
      want.insert(want.end(), out, out + 20);
    }
    want.resize(saltSize);
    std::vector<uint8_t> got(saltSize);
    SaltKdf(salt).Derive(secret, got);
    EXPECT_EQ(got, want) << saltSize;
    std::vector<uint8_t> direct(saltSize);
    hkdfSHA1(secret, salt, "ss-subkey", direct);
    EXPECT_EQ(direct, want) << saltSize;
  }
}

}  // namespace
}  // namespace tarv::server::shadowsocks
