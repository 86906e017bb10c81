// The VMess (and VLESS) user: BaseUser accounting plus the user's UUID and, for the legacy VMess authentication,
// its chain of alter IDs. Position 0 of the IDs is the UUID itself, positions 1..N the alter IDs in chain order.
//
// Thread safety: everything of BaseUser as documented there. The ID list is an immutable snapshot replaced whole
// by the synchronisation loop (UpdatePanelUser); connections and the hash-generation task read it meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "server/serveruser/base_user.h"
#include "server/vmess/vmess_crypto.h"

namespace tarv::server::vmess {

namespace paneldata = tarv::panel::paneldata;
namespace network = tarv::util::network;

// One 16-byte identity and its command key. The key is computed when the ID is made, so it is never computed
// twice nor raced over, and an ID is immutable afterwards.
class UserId {
 public:
  explicit UserId(const Bytes16& id);
  const Bytes16& Id() const { return id_; }
  // MD5 of the ID followed by the protocol's fixed command-key UUID text.
  const Bytes16& GetCmdKey() const { return cmdKey_; }

 private:
  Bytes16 id_;
  Bytes16 cmdKey_;
};

// Parses a UUID in its usual text forms: 8-4-4-4-12 hex digits, the same in braces, with a "urn:uuid:" prefix,
// or 32 hex digits without hyphens.
std::optional<UserId> createUserId(std::string_view text);
// The alter ID that follows `previous` in the chain.
UserId nextId(const UserId& previous);

using UserIdList = std::shared_ptr<const std::vector<UserId>>;

class VMessUser : public serveruser::BaseUser {
 public:
  // Use CreateVMessUser; public only for make_shared.
  VMessUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter);

  // Never null; empty when the user has no valid UUID or no ID count.
  UserIdList UserIds() const { return userIds_.load(std::memory_order_acquire); }
  // The command key of the first ID, none for a user without IDs.
  std::optional<Bytes16> GetCmdKey() const;

  // Takes the new record and its speed limit; rebuilds the IDs (and returns true) when none were built yet or
  // the UUID text changed. The ID count comes from the panel kind (the node's or the user's AlterId).
  bool UpdatePanelUser(const paneldata::User& record, const paneldata::Node* node);
  // Rebuilds the IDs: the UUID and `count` alter IDs; none for a negative count or an invalid UUID (logged).
  void initAlterId(std::string_view uuid, int64_t count);

  // The key of the user's AEAD authentication IDs, kept here by a server with AEAD on (none otherwise, or without
  // a valid UUID). Synchronisation loop only.
  const std::optional<Bytes16>& AeadAuthKey() const { return aeadAuthKey_; }
  void SetAeadAuthKey(std::optional<Bytes16> key) { aeadAuthKey_ = key; }

 private:
  std::atomic<UserIdList> userIds_;
  // The UUID text the IDs were built from, as a hash (the record is not kept). Synchronisation loop only.
  uint64_t uuidHash_ = 0;
  bool built_ = false;
  std::optional<Bytes16> aeadAuthKey_;
};

using VMessUserPtr = std::shared_ptr<VMessUser>;

// init with the record and the node's limiter (may be null), then UpdatePanelUser and the speed limit.
VMessUserPtr CreateVMessUser(const paneldata::User& record, const paneldata::Node* node,
                             network::SpeedLimiterPtr nodeSpeedLimiter);

}  // namespace tarv::server::vmess
