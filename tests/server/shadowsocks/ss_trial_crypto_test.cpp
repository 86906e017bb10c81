#include "server/shadowsocks/ss_trial_crypto.h"

#include <random>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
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
  for (const char* name : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm"}) {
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

// The trial's own ChaCha20-Poly1305 verifies exactly what OpenSSL seals, at every length around the block
// boundaries of both, decrypts what it keeps and leaves longer plaintexts to OpenSSL, and refuses any changed bit.
TEST(FastChaChaPolyOpen, AgreesWithOpenSsl) {
  const auto* params = FindSSCipher("chacha20-ietf-poly1305");
  for (size_t len : {0, 1, 2, 15, 16, 17, 31, 32, 63, 64, 65, 127, 128, 200, 255, 256, 257, 1500}) {
    for (int round = 0; round < 4; ++round) {
      const auto key = Random(32);
      const auto nonce = round % 2 ? Random(12) : std::vector<uint8_t>(12, 0);
      const auto plain = Random(len);
      auto aead = Aead::Create(*params, key);
      ASSERT_TRUE(aead);
      std::vector<uint8_t> sealed(len + 16);
      ASSERT_TRUE(aead->Seal(nonce, plain, sealed.data()));
      std::vector<uint8_t> out(len + 1, 0);
      const std::span<const uint8_t, 32> k(key.data(), 32);
      const std::span<const uint8_t, 12> iv(nonce.data(), 12);
      const auto opened = FastChaChaPolyOpen(k, iv, sealed, out.data());
      if (len <= 256) {
        ASSERT_TRUE(opened && *opened) << len;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(len)), plain) << len;
      } else {
        EXPECT_FALSE(opened) << len << ": long plaintexts are OpenSSL's to decrypt";
      }
      auto forged = sealed;
      const size_t bit = size_t(round) * 997 % (forged.size() * 8);
      forged[bit / 8] ^= uint8_t(1 << (bit % 8));
      const auto refused = FastChaChaPolyOpen(k, iv, forged, out.data());
      EXPECT_TRUE(refused && !*refused) << len << " bit " << bit;
      std::fill(out.begin(), out.end(), 0);
      EXPECT_TRUE(TrialOpen(*params, key, nonce, sealed, out.data())) << len;
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(len)), plain) << len;
      EXPECT_FALSE(TrialOpen(*params, key, nonce, forged, out.data())) << len;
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

// RFC 5869's HKDF-SHA1 as OpenSSL's own KDF computes it.
std::vector<uint8_t> OpenSslHkdf(std::span<const uint8_t> secret, std::span<const uint8_t> salt, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA1";
  char info[] = "ss-subkey";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 9),
      OSSL_PARAM_construct_end(),
  };
  std::vector<uint8_t> out(n);
  const bool ok = EVP_KDF_derive(ctx, out.data(), n, params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) ADD_FAILURE() << "OpenSSL's HKDF failed";
  return out;
}

// Batches of every size, on the processor's SHA instructions where it has them, derive what OpenSSL's HKDF does
// for every salt and key length, secrets of any length a batch takes included (OpenSSL refuses empty ones).
TEST(SaltKdf, BatchesMatchOpenSslHkdf) {
  std::mt19937 rng(33);
  for (int round = 0; round < 300; ++round) {
    const size_t saltSize = std::array<size_t, 3>{16, 24, 32}[size_t(round) % 3];
    const size_t outLen = round % 7 == 0 ? 1 + size_t(rng() % 32) : saltSize;
    const size_t n = 1 + rng() % SaltKdf::kMaxBatch;
    const auto salt = Random(saltSize);
    const SaltKdf kdf(salt);
    std::vector<std::vector<uint8_t>> secrets;
    std::vector<std::span<const uint8_t>> views;
    for (size_t i = 0; i < n; ++i) {
      secrets.push_back(Random(round % 5 == 0 ? 1 + rng() % 55 : saltSize));
      views.emplace_back(secrets.back());
    }
    for (bool portable : {false, true}) {
      std::vector<std::array<uint8_t, kSSMaxSaltSize>> got(n);
      kdf.DeriveMany(views, outLen, got, portable);
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(std::vector<uint8_t>(got[i].begin(), got[i].begin() + long(outLen)),
                  OpenSslHkdf(secrets[i], salt, outLen))
            << "round " << round << " lane " << i << " of " << n << (portable ? " portable" : "");
      }
    }
    std::vector<uint8_t> one(outLen);
    kdf.Derive(secrets[0], one);
    EXPECT_EQ(one, OpenSslHkdf(secrets[0], salt, outLen)) << "round " << round;
  }
}

// A batch finds the one candidate whose key opens the sealed length, wherever it stands and whatever the others'
// ciphers, opening what OpenSSL sealed; a batch without it finds none, and a changed bit is never opened.
TEST(TrialOpenFirst, FindsTheSealingCandidateAsOpenSslSealed) {
  std::mt19937 rng(7);
  const char* names[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};
  for (int round = 0; round < 200; ++round) {
    const auto* sealer = FindSSCipher(names[round % 4]);
    const auto salt = Random(sealer->SaltSize());
    const SaltKdf kdf(salt);
    // Candidates with keys of the salt's length: one cipher of that length or the other (32: AES or ChaCha).
    const size_t n = 1 + rng() % SaltKdf::kMaxBatch;
    std::vector<std::vector<uint8_t>> psks;
    std::vector<TrialCandidate> cands;
    for (size_t i = 0; i < n; ++i) {
      psks.push_back(Random(sealer->keySize));
      const auto* params = sealer->keySize == 32 && rng() % 2 ? FindSSCipher(names[2 + rng() % 2]) : sealer;
      cands.push_back({params, {}});
    }
    for (size_t i = 0; i < n; ++i) cands[i].psk = psks[i];
    const size_t right = rng() % n;
    cands[right].params = sealer;
    const std::vector<uint8_t> plain = Random(round % 3 == 0 ? 2 : 1 + rng() % 40);
    auto aead = Aead::Create(*sealer, OpenSslHkdf(psks[right], salt, sealer->keySize));
    ASSERT_TRUE(aead);
    std::vector<uint8_t> sealed(plain.size() + 16);
    ASSERT_TRUE(aead->Seal(std::vector<uint8_t>(12, 0), plain, sealed.data()));

    std::vector<uint8_t> out(plain.size());
    ASSERT_EQ(TrialOpenFirst(cands, kdf, sealed, out.data()), int(right)) << names[round % 4] << " round " << round;
    EXPECT_EQ(out, plain);
    auto without = cands;
    without.erase(without.begin() + long(right));
    EXPECT_EQ(TrialOpenFirst(without, kdf, sealed, out.data()), -1);
    auto forged = sealed;
    forged[rng() % forged.size()] ^= uint8_t(1 << (rng() % 8));
    EXPECT_EQ(TrialOpenFirst(cands, kdf, forged, out.data()), -1);
  }
}

// A batch over odd inputs: shorter than a tag (nothing to open, nothing read past the end), an empty payload,
// and a datagram long enough that the verified candidate is decrypted by OpenSSL.
TEST(TrialOpenFirst, OddLengths) {
  const char* names[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};
  for (const char* name : names) {
    const auto* params = FindSSCipher(name);
    const auto salt = Random(params->SaltSize());
    const SaltKdf kdf(salt);
    std::vector<std::vector<uint8_t>> psks;
    std::vector<TrialCandidate> cands;
    for (size_t i = 0; i < SaltKdf::kMaxBatch; ++i) psks.push_back(Random(params->keySize));
    for (const auto& psk : psks) cands.push_back({params, psk});
    auto aead = Aead::Create(*params, OpenSslHkdf(psks.back(), salt, params->keySize));
    ASSERT_TRUE(aead);
    for (size_t len : {size_t(0), size_t(1), size_t(300), size_t(1500)}) {
      const auto plain = Random(len);
      std::vector<uint8_t> sealed(len + 16);
      ASSERT_TRUE(aead->Seal(std::vector<uint8_t>(12, 0), plain, sealed.data()));
      std::vector<uint8_t> out(len);
      EXPECT_EQ(TrialOpenFirst(cands, kdf, sealed, out.data()), int(cands.size() - 1)) << name << " " << len;
      EXPECT_EQ(out, plain) << name << " " << len;
    }
    for (size_t len = 0; len < 16; ++len) {
      // Exactly as long as the input, so that a read past it shows under AddressSanitizer.
      std::vector<uint8_t> shortInput = Random(len);
      uint8_t out[16];
      EXPECT_EQ(TrialOpenFirst(cands, kdf, shortInput, out), -1) << name << " " << len;
    }
  }
}

}  // namespace
}  // namespace tarv::server::shadowsocks
