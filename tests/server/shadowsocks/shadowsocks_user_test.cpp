#include "server/shadowsocks/shadowsocks_user.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tarv::server::shadowsocks {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

paneldata::User Record(int64_t id, int64_t port, std::string cipher, std::string password, double speed = 0) {
  paneldata::User u;
  u.Id = id;
  u.Port = port;
  u.Cipher = std::move(cipher);
  u.Password = std::move(password);
  u.SpeedLimit = speed;
  return u;
}

TEST(SSKdf, MatchesEvpBytesToKeyWithMd5) {
  const auto md5abc = Hex("900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(kdf("abc", 16), md5abc);
  std::vector<uint8_t> second = md5abc;
  second.insert(second.end(), {'a', 'b', 'c'});
  std::vector<uint8_t> block(16);
  unsigned int len = 0;
  EVP_Digest(second.data(), second.size(), block.data(), &len, EVP_md5(), nullptr);
  std::vector<uint8_t> want = md5abc;
  want.insert(want.end(), block.begin(), block.end());
  EXPECT_EQ(kdf("abc", 32), want);
  EXPECT_EQ(kdf("abc", 24), std::vector<uint8_t>(want.begin(), want.begin() + 24));
}

TEST(SSKdf, HkdfSha1Rfc5869Case4) {
  std::vector<uint8_t> ikm(11, 0x0b);
  const auto salt = Hex("000102030405060708090a0b0c");
  const auto info = Hex("f0f1f2f3f4f5f6f7f8f9");
  std::vector<uint8_t> out(42);
  hkdfSHA1(ikm, salt, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()), out);
  EXPECT_EQ(out, Hex("085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"));
}

// Expected values from an independent AEAD implementation (pyca/cryptography): password "secret", salt 00 01 02 ...,
// "hello" sealed with nonce 0, then "world!" with nonce 1 on the same object.
struct Vector {
  const char* cipher;
  size_t saltSize;
  const char* psk;
  const char* subkey;
  const char* hello;
  const char* world;
};
const Vector kVectors[] = {
    {"aes-128-gcm", 16, "5ebe2294ecd0e0f08eab7690d2a6ee69", "fd63388ff0e5d89dcd47a01e32f33783",
     "0d3dc80bf444c140c41ad07a2d97b9018751651c7b", "7bac9b15e7c65d98514d09ab233e1a7d3628029885dc"},
    {"aes-192-gcm", 24, "5ebe2294ecd0e0f08eab7690d2a6ee6926ae5cc854e36b6b",
     "a232064604637648f241e6fea4c5c2b0534823242095c7cf", "08a70f2d058a1e58e2119d158df4bdef96dd2c6ecb",
     "35045199e8943edc34e7c8ee21139c373e675062a4c4"},
    {"aes-256-gcm", 32, "5ebe2294ecd0e0f08eab7690d2a6ee6926ae5cc854e36b6bdfca366848dea6bb",
     "556c9aa6723717689c29669ee6bcc4033a3ce613f858fd90f4b3350e2ee00edc", "f16f734786cb7932e15ea2cff2428e8dd07f945bba",
     "3ef395ee379c5dc9df00b83f8f6e091dd4dd1b255bf1"},
    {"chacha20-ietf-poly1305", 32, "5ebe2294ecd0e0f08eab7690d2a6ee6926ae5cc854e36b6bdfca366848dea6bb",
     "556c9aa6723717689c29669ee6bcc4033a3ce613f858fd90f4b3350e2ee00edc", "15f06b81d8d717ff8e77b38bc865480d6be88cd7c0",
     "e280c0e29bd69ff3d5accef7285d1178de521d9f7ca7"},
};

TEST(SSCipher, KnownAnswersAndContextReuse) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.cipher);
    auto user = CreateShadowsocksUser(Record(1, 8388, v.cipher, "secret"), nullptr);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->SaltSize(), v.saltSize);
    EXPECT_EQ(user->NonceSize(), 12u);
    EXPECT_EQ(user->GetPsk(), Hex(v.psk));
    std::vector<uint8_t> salt(v.saltSize);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = uint8_t(i);
    EXPECT_EQ(user->GetKey(salt), Hex(v.subkey));

    auto enc = user->GetEncrypter(salt);
    ASSERT_TRUE(enc);
    std::vector<uint8_t> nonce(12, 0);
    std::vector<uint8_t> out(5 + kSSTagSize);
    ASSERT_TRUE(enc->Seal(nonce, Bytes("hello"), out.data()));
    EXPECT_EQ(out, Hex(v.hello));
    Increment(nonce);
    // In place: the plaintext sits at the start of a buffer with room for the tag.
    std::vector<uint8_t> inPlace = Bytes("world!");
    inPlace.resize(6 + kSSTagSize);
    ASSERT_TRUE(enc->Seal(nonce, std::span(inPlace.data(), 6), inPlace.data()));
    EXPECT_EQ(inPlace, Hex(v.world));

    // A decrypter that first meets a forged tag still opens the genuine chunks afterwards.
    auto dec = user->GetDecrypter(salt);
    ASSERT_TRUE(dec);
    std::vector<uint8_t> zero(12, 0);
    auto forged = Hex(v.hello);
    forged.back() ^= 1;
    std::vector<uint8_t> plain(5);
    EXPECT_FALSE(dec->Open(zero, forged, plain.data()));
    ASSERT_TRUE(dec->Open(zero, Hex(v.hello), plain.data()));
    EXPECT_EQ(plain, Bytes("hello"));
    auto sealedWorld = Hex(v.world);
    ASSERT_TRUE(dec->Open(nonce, sealedWorld, sealedWorld.data()));
    EXPECT_EQ(std::vector<uint8_t>(sealedWorld.begin(), sealedWorld.begin() + 6), Bytes("world!"));
    // Trial decryption on the thread's kept context, re-keyed for every cipher of the table in turn.
    std::vector<uint8_t> trial(5);
    EXPECT_FALSE(user->Credential()->TrialOpen(salt, forged, trial.data()));
    ASSERT_TRUE(user->Credential()->TrialOpen(salt, Hex(v.hello), trial.data()));
    EXPECT_EQ(trial, Bytes("hello"));
    std::vector<uint8_t> otherSalt(v.saltSize, 0xee);
    EXPECT_FALSE(user->Credential()->TrialOpen(otherSalt, Hex(v.hello), trial.data()));
    // Too short to hold a tag, and a wrong nonce size.
    EXPECT_FALSE(dec->Open(zero, std::span(forged.data(), 15), plain.data()));
    EXPECT_FALSE(dec->Open(std::span(zero.data(), 8), Hex(v.hello), plain.data()));

    // Ended contexts go back to the thread's pool and are re-keyed when taken again: a context that last held
    // another key (and failed a tag with it) seals exactly as a new one.
    enc.reset();
    dec.reset();
    {
      auto other = user->GetDecrypter(otherSalt);
      ASSERT_TRUE(other);
      EXPECT_FALSE(other->Open(zero, Hex(v.hello), plain.data()));
    }
    auto again = user->GetEncrypter(salt);
    ASSERT_TRUE(again);
    std::vector<uint8_t> resealed(5 + kSSTagSize);
    ASSERT_TRUE(again->Seal(zero, Bytes("hello"), resealed.data()));
    EXPECT_EQ(resealed, Hex(v.hello));
  }
}

TEST(SSCipher, IncrementIsLittleEndian) {
  std::vector<uint8_t> n{0xff, 0xff, 0x00};
  Increment(n);
  EXPECT_EQ(n, (std::vector<uint8_t>{0x00, 0x00, 0x01}));
  std::vector<uint8_t> m{0x05, 0x00};
  Increment(m);
  EXPECT_EQ(m, (std::vector<uint8_t>{0x06, 0x00}));
  std::vector<uint8_t> all{0xff, 0xff};
  Increment(all);
  EXPECT_EQ(all, (std::vector<uint8_t>{0x00, 0x00}));
}

TEST(ShadowsocksUser, UnsupportedCipherIsRefusedWithLogLine) {
  for (const char* cipher : {"rc4-md5", "aes-256-cfb", ""}) {
    ::testing::internal::CaptureStderr();
    auto user = CreateShadowsocksUser(Record(2, 8388, cipher, "pw"), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(user, nullptr);
    EXPECT_NE(err.find(std::string("ss cipher not support: ") + cipher + "\n"), std::string::npos) << err;
  }
}

TEST(ShadowsocksUser, UpdateReportsChangesAndPreviousValues) {
  auto user = CreateShadowsocksUser(Record(3, 1000, "aes-256-gcm", "old", 2), nullptr);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->GetSpeedLimiter()->GetLimit(), 262144);
  const auto oldPsk = user->GetPsk();
  const auto* pskBefore = user->Credential()->GetPsk().data();

  // Nothing changed: not reported, but the record and speed limit are taken.
  auto r = user->UpdatePanelUser(Record(3, 1000, "aes-256-gcm", "old", 1));
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(user->GetSpeedLimiter()->GetLimit(), 131072);
  EXPECT_EQ(user->SpeedLimit(), 1);

  // Port only: reported with the previous port; the pre-shared key is kept (not derived again).
  r = user->UpdatePanelUser(Record(3, 2000, "aes-256-gcm", "old", 1));
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.prevPort, 1000);
  EXPECT_EQ(r.prevCipher, "aes-256-gcm");
  EXPECT_EQ(r.prevPassword, "old");
  EXPECT_EQ(user->Port(), 2000);
  EXPECT_EQ(user->Credential()->GetPsk().data(), pskBefore);

  // Password: the key of the new password.
  r = user->UpdatePanelUser(Record(3, 2000, "aes-256-gcm", "new", 1));
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.prevPassword, "old");
  EXPECT_EQ(user->GetPsk(), kdf("new", 32));
  EXPECT_NE(user->GetPsk(), oldPsk);

  // Cipher: key length and salt size follow it.
  r = user->UpdatePanelUser(Record(3, 2000, "aes-128-gcm", "new", 1));
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.prevCipher, "aes-256-gcm");
  EXPECT_EQ(user->GetPsk(), kdf("new", 16));
  EXPECT_EQ(user->SaltSize(), 16u);

  // An unsupported cipher after an update: no AEAD, so the user matches nothing.
  r = user->UpdatePanelUser(Record(3, 2000, "rc4-md5", "new", 1));
  EXPECT_TRUE(r.changed);
  std::vector<uint8_t> salt(16, 7);
  EXPECT_FALSE(user->GetDecrypter(salt));
  EXPECT_FALSE(user->GetEncrypter(salt));
}

TEST(ShadowsocksUser, ReadersSeeWholeCredentials) {
  auto user = CreateShadowsocksUser(Record(4, 1, "aes-128-gcm", "a"), nullptr);
  ASSERT_TRUE(user);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto c = user->Credential();
      // Each (port, cipher, password) triple below is written as one; a mix would be a torn read.
      const bool a = c->Port() == 1 && c->Cipher() == "aes-128-gcm" && c->Password() == "a" && c->GetPsk().size() == 16;
      const bool b = c->Port() == 2 && c->Cipher() == "aes-256-gcm" && c->Password() == "b" && c->GetPsk().size() == 32;
      if (!a && !b) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    user->UpdatePanelUser(i % 2 ? Record(4, 1, "aes-128-gcm", "a") : Record(4, 2, "aes-256-gcm", "b"));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tarv::server::shadowsocks
