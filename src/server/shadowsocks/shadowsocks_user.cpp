#include "server/shadowsocks/shadowsocks_user.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/logger/logger.h"

namespace tarv::server::shadowsocks {

SSCredential::SSCredential(int64_t port, std::string cipher, std::string password, const CipherParams* params)
    : port_(port),
      cipher_(std::move(cipher)),
      password_(std::move(password)),
      params_(params),
      psk_(std::make_shared<LazyPsk>()) {}

SSCredential::SSCredential(const SSCredential& keys, int64_t port)
    : port_(port), cipher_(keys.cipher_), password_(keys.password_), params_(keys.params_), psk_(keys.psk_) {}

std::span<const uint8_t> SSCredential::GetPsk() const {
  std::call_once(psk_->once, [this] {
    const std::vector<uint8_t> key = kdf(password_, params_ ? params_->keySize : 0);
    psk_->size = uint8_t(std::min(key.size(), psk_->key.size()));
    std::copy_n(key.begin(), psk_->size, psk_->key.begin());
  });
  return {psk_->key.data(), psk_->size};
}

size_t SSCredential::SaltSize() const {
  const size_t n = GetPsk().size();
  return n < 17 ? 16 : n;
}

std::vector<uint8_t> SSCredential::GetKey(std::span<const uint8_t> salt) const {
  const auto psk = GetPsk();
  std::vector<uint8_t> key(psk.size());
  hkdfSHA1(psk, salt, "ss-subkey", key);
  return key;
}

size_t SSCredential::DeriveKey(std::span<const uint8_t> salt, std::span<uint8_t> out) const {
  const auto psk = GetPsk();
  hkdfSHA1(psk, salt, "ss-subkey", out.first(psk.size()));
  return psk.size();
}

bool SSCredential::TrialOpen(std::span<const uint8_t> salt, std::span<const uint8_t> sealed, uint8_t* out) const {
  return TrialOpen(SaltKdf(salt), sealed, out);
}

bool SSCredential::TrialOpen(const SaltKdf& salt, std::span<const uint8_t> sealed, uint8_t* out) const {
  if (!params_) return false;
  std::array<uint8_t, kSSMaxSaltSize> key;
  const auto psk = GetPsk();
  const size_t n = psk.size();
  salt.Derive(psk, std::span(key.data(), n));
  const std::array<uint8_t, kSSMaxNonceSize> zero{};
  return shadowsocks::TrialOpen(*params_, std::span(key.data(), n), std::span(zero.data(), params_->nonceSize), sealed,
                                out);
}

std::optional<Aead> SSCredential::makeAead(std::span<const uint8_t> salt) const {
  if (!params_) return std::nullopt;
  std::array<uint8_t, kSSMaxSaltSize> key;
  const size_t n = DeriveKey(salt, key);
  return Aead::Create(*params_, std::span(key.data(), n));
}

ShadowsocksUser::ShadowsocksUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter)
    : BaseUser(record, std::move(nodeSpeedLimiter)),
      credential_(std::make_shared<const SSCredential>(0, std::string(), std::string(), nullptr)) {}

ShadowsocksUser::UpdateResult ShadowsocksUser::UpdatePanelUser(const paneldata::User& record) {
  // One writer (the control thread): readers take the credential whole, so no lock is needed here.
  const SSCredentialPtr old = Credential();
  UpdateResult result{false, old->Port(), old->Cipher(), old->Password()};

  const bool keysChanged = record.Cipher != old->Cipher() || record.Password != old->Password();
  result.changed = keysChanged || record.Port != old->Port();
  if (keysChanged) {
    credential_.store(
        std::make_shared<const SSCredential>(record.Port, record.Cipher, record.Password, FindSSCipher(record.Cipher)),
        std::memory_order_release);
  } else if (record.Port != old->Port()) {
    credential_.store(std::make_shared<const SSCredential>(*old, record.Port), std::memory_order_release);
  }

  SetPanelUser(record);
  updateSpeedLimiter();
  return result;
}

std::vector<uint8_t> ShadowsocksUser::GetPsk() const {
  const auto psk = Credential()->GetPsk();
  return {psk.begin(), psk.end()};
}

ShadowsocksUserPtr CreateShadowsocksUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter) {
  if (!FindSSCipher(record.Cipher)) {
    log::Println("ss cipher not support:", record.Cipher);
    return nullptr;
  }
  auto user = std::make_shared<ShadowsocksUser>(record, std::move(nodeSpeedLimiter));
  user->UpdatePanelUser(record);
  return user;
}

}  // namespace tarv::server::shadowsocks
