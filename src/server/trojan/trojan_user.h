// The Trojan server's user: BaseUser accounting plus the 56-byte credential every Trojan connection starts with
// (the lower-case hex SHA-224 of the user's password).
//
// Thread safety: everything of BaseUser as documented there. The credential is read and replaced under its own
// lock; only the synchronisation loop replaces it (UpdatePanelUser).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "server/serveruser/base_user.h"

namespace tarv::server::trojan {

namespace paneldata = tarv::panel::paneldata;
namespace network = tarv::util::network;

// A credential as it arrives on the wire: exactly 56 bytes, no terminator.
inline constexpr size_t kTrojanAuthSize = 56;
using TrojanAuth = std::array<char, kTrojanAuthSize>;

inline std::string_view AuthView(const TrojanAuth& auth) { return {auth.data(), auth.size()}; }

// The credential a record carries. v2board panels send the password itself (Uuid), so the digest is computed
// here; every other panel sends the finished digest (Sha224Uuid), copied into the 56 bytes — a shorter text
// leaves zero bytes at the end, a longer one is cut.
TrojanAuth TrojanAuthFromRecord(const paneldata::User& record);

class TrojanUser : public serveruser::BaseUser {
 public:
  // Use CreateTrojanUser; public only for make_shared.
  TrojanUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter);

  TrojanAuth Auth() const;

  // Takes the new record and its speed limit. Returns the previous credential when the credential had to be
  // rebuilt (the first update, or the password source changed), none otherwise; the caller moves the user
  // in its authentication table. Counters, limiter and alive IPs are kept.
  std::optional<TrojanAuth> UpdatePanelUser(const paneldata::User& record);

 private:
  mutable std::mutex authLock_;
  TrojanAuth auth_{};
  // The text the credential was made from, as a hash: the record is not kept, and a sync of many unchanged users
  // then neither copies nor hashes a password (v2board's credential is its SHA-224). Synchronisation loop only.
  uint64_t sourceHash_ = 0;
  bool built_ = false;
};

using TrojanUserPtr = std::shared_ptr<TrojanUser>;

// init with the record and the node's limiter (may be null), then UpdatePanelUser(record) and the speed limit.
TrojanUserPtr CreateTrojanUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter);

}  // namespace tarv::server::trojan
