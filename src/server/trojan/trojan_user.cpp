#include "server/trojan/trojan_user.h"

#include <algorithm>
#include <string>
#include <utility>

#include "util/config/config.h"

namespace tarv::server::trojan {

namespace {

// The text a record's credential is made from, by panel kind: v2board's Uuid is the password itself.
const std::string& CredentialSource(const paneldata::User& record) {
  return config::IsV2board ? record.Uuid : record.Sha224Uuid;
}

}  // namespace

TrojanAuth TrojanAuthFromRecord(const paneldata::User& record) {
  TrojanAuth auth{};
  const std::string text = config::IsV2board ? paneldata::PasswordToTrojanAuthStr(record.Uuid) : record.Sha224Uuid;
  std::copy_n(text.begin(), std::min(text.size(), auth.size()), auth.begin());
  return auth;
}

TrojanUser::TrojanUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter)
    : BaseUser(record, std::move(nodeSpeedLimiter)) {}

TrojanAuth TrojanUser::Auth() const {
  std::lock_guard guard(authLock_);
  return auth_;
}

std::optional<TrojanAuth> TrojanUser::UpdatePanelUser(const paneldata::User& record) {
  std::optional<TrojanAuth> previous;
  const uint64_t source = std::hash<std::string_view>{}(CredentialSource(record));
  if (!built_ || source != sourceHash_) {
    const TrojanAuth fresh = TrojanAuthFromRecord(record);
    std::lock_guard guard(authLock_);
    previous = std::exchange(auth_, fresh);
    sourceHash_ = source;
    built_ = true;
  }
  SetPanelUser(record);
  updateSpeedLimiter();
  return previous;
}

TrojanUserPtr CreateTrojanUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter) {
  auto user = std::make_shared<TrojanUser>(record, std::move(nodeSpeedLimiter));
  user->UpdatePanelUser(record);  // sets the credential and the speed limit
  return user;
}

}  // namespace tarv::server::trojan
