// Per-user totals for the metrics endpoint, by panel user id, across the life of the process.
//
// A user's traffic counters are taken at every report, and a user object lives only as long as its server
// (a node change builds new ones) or its place in the panel's list: neither can back a counter that must only
// grow. Every BaseUser registers itself here; when one goes, its totals stay behind under its id, so the sum
// for an id keeps growing whatever objects come and go.
//
// Thread safety: any thread. One mutex, taken when a user is created or destroyed and for a snapshot; the
// counting itself never takes it.
#pragma once

#include <cstdint>
#include <vector>

namespace tarv::server::serveruser {

class BaseUser;

struct UserTotals {
  int64_t id = 0;
  uint64_t up = 0;       // bytes from the user's clients
  uint64_t down = 0;     // bytes to the user's clients
  int64_t aliveIps = 0;  // distinct client IPs with open connections now
  bool operator==(const UserTotals&) const = default;
};

// Every id served so far (a removed user stays while it has counted any byte), in id order.
std::vector<UserTotals> SnapshotUserTotals();

namespace detail {
// Called by BaseUser's constructor and destructor.
void AttachUser(const BaseUser& user);
void DetachUser(const BaseUser& user);
}  // namespace detail

}  // namespace tarv::server::serveruser
