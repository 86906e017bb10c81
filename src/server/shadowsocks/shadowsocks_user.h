// The Shadowsocks user: a BaseUser plus the port it is served on, its AEAD cipher and password, and the keys
// derived from them (a pre-shared key from the password, a subkey per salt).
//
// Thread safety: port, cipher, password and the pre-shared key form one immutable credential, replaced whole by
// UpdatePanelUser (control thread) while connection and packet tasks read it from any thread. A task that needs
// several of them (salt size and decrypter of the same key) takes Credential() once and asks it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/serveruser/base_user.h"
#include "server/shadowsocks/ss_cipher.h"

namespace tarv::server::shadowsocks {

namespace paneldata = tarv::panel::paneldata;
namespace network = tarv::util::network;

// Port, cipher and password of one moment, with the keys derived from them.
class SSCredential {
 public:
  // `params` null: the cipher is not in the table (possible only after an update), the credential has no AEAD.
  SSCredential(int64_t port, std::string cipher, std::string password, const CipherParams* params);
  // The same cipher and password on another port: shares the pre-shared key (derived once for both).
  SSCredential(const SSCredential& keys, int64_t port);

  int64_t Port() const { return port_; }
  const std::string& Cipher() const { return cipher_; }
  const std::string& Password() const { return password_; }
  const CipherParams* Params() const { return params_; }

  // kdf(password, key length), derived on first use, at most once per credential.
  std::span<const uint8_t> GetPsk() const;
  // The pre-shared key's length, at least 16.
  size_t SaltSize() const;
  size_t NonceSize() const { return params_ ? params_->nonceSize : 0; }
  // hkdfSHA1(psk, salt, "ss-subkey"), as long as the pre-shared key.
  std::vector<uint8_t> GetKey(std::span<const uint8_t> salt) const;
  // The same into out (at least kSSMaxSaltSize bytes); returns the key's length.
  size_t DeriveKey(std::span<const uint8_t> salt, std::span<uint8_t> out) const;
  // Trial decryption: opens `sealed` with the subkey of `salt` and a zero nonce into out, without keeping an AEAD.
  // False when the tag does not verify or the cipher is unsupported.
  bool TrialOpen(std::span<const uint8_t> salt, std::span<const uint8_t> sealed, uint8_t* out) const;
  // The same with the salt's key derivation prepared (once per stream for all its candidates).
  bool TrialOpen(const SaltKdf& salt, std::span<const uint8_t> sealed, uint8_t* out) const;
  // The AEAD keyed with GetKey(salt); nullopt when the cipher is unsupported. Both build the same object; the
  // names say how the caller uses it.
  std::optional<Aead> GetDecrypter(std::span<const uint8_t> salt) const { return makeAead(salt); }
  std::optional<Aead> GetEncrypter(std::span<const uint8_t> salt) const { return makeAead(salt); }

 private:
  // In place: a port of many users keeps one per distinct password.
  struct LazyPsk {
    std::once_flag once;
    uint8_t size = 0;
    std::array<uint8_t, kSSMaxSaltSize> key{};
  };
  std::optional<Aead> makeAead(std::span<const uint8_t> salt) const;

  int64_t port_;
  std::string cipher_;
  std::string password_;
  const CipherParams* params_;
  std::shared_ptr<LazyPsk> psk_;
};

using SSCredentialPtr = std::shared_ptr<const SSCredential>;

class ShadowsocksUser : public serveruser::BaseUser {
 public:
  // Use CreateShadowsocksUser; public for make_shared.
  ShadowsocksUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter);

  struct UpdateResult {
    bool changed = false;
    int64_t prevPort = 0;
    std::string prevCipher;
    std::string prevPassword;
  };
  // Takes the record: port, cipher (empties the pre-shared key when it differs), password (likewise), panel
  // record and speed limit. changed: the cipher, the password or the port differed. Control thread only.
  UpdateResult UpdatePanelUser(const paneldata::User& record);

  // The credential in force (never null after creation).
  SSCredentialPtr Credential() const { return credential_.load(std::memory_order_acquire); }

  int64_t Port() const { return Credential()->Port(); }
  std::string Cipher() const { return Credential()->Cipher(); }
  std::string Password() const { return Credential()->Password(); }
  std::vector<uint8_t> GetPsk() const;
  size_t SaltSize() const { return Credential()->SaltSize(); }
  size_t NonceSize() const { return Credential()->NonceSize(); }
  std::vector<uint8_t> GetKey(std::span<const uint8_t> salt) const { return Credential()->GetKey(salt); }
  std::optional<Aead> GetDecrypter(std::span<const uint8_t> salt) const { return Credential()->GetDecrypter(salt); }
  std::optional<Aead> GetEncrypter(std::span<const uint8_t> salt) const { return Credential()->GetEncrypter(salt); }

 private:
  std::atomic<SSCredentialPtr> credential_;
};

using ShadowsocksUserPtr = std::shared_ptr<ShadowsocksUser>;

// A new user from the record, or null (after logging "ss cipher not support: <cipher>") when the record's cipher
// is not in the table.
ShadowsocksUserPtr CreateShadowsocksUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter);

}  // namespace tarv::server::shadowsocks
