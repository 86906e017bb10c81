#include "server/shadowsocks/ss_user_table.h"

#include <algorithm>

namespace tarv::server::shadowsocks {

namespace {

bool IdLess(const ShadowsocksUserPtr& a, const ShadowsocksUserPtr& b) { return a->Id() < b->Id(); }

SSUserTable::TrialKey KeyOf(const ShadowsocksUser& user) {
  SSUserTable::TrialKey k;
  k.cred = user.Credential();
  k.params = k.cred->Params();
  if (k.params) {
    const auto psk = k.cred->GetPsk();
    k.pskSize = uint8_t(std::min(psk.size(), k.psk.size()));
    std::copy_n(psk.begin(), k.pskSize, k.psk.begin());
  }
  return k;
}

}  // namespace

const ShadowsocksUserPtr* SSUserTable::Snapshot::Find(int64_t id) const {
  auto it = std::lower_bound(users.begin(), users.end(), id,
                             [](const ShadowsocksUserPtr& u, int64_t v) { return u->Id() < v; });
  return it != users.end() && (*it)->Id() == id ? &*it : nullptr;
}

size_t SSUserTable::Apply(std::vector<ShadowsocksUserPtr> put, std::vector<int64_t> drop) {
  // The last of several entries of one id wins, as a run of Store calls would have it.
  std::stable_sort(put.begin(), put.end(), IdLess);
  put.erase(put.begin(),
            std::unique(put.rbegin(), put.rend(), [](const auto& a, const auto& b) { return a->Id() == b->Id(); })
                .base());
  std::sort(drop.begin(), drop.end());

  std::lock_guard guard(writeLock_);
  SnapshotPtr current = Load();
  if (put.empty() && drop.empty()) return current->users.size();
  auto next = std::make_shared<Snapshot>();
  next->users.reserve(current->users.size() + put.size());
  next->keys.reserve(current->users.size() + put.size());
  // One merge of three ascending sequences: the current users, the ones stored, the ids dropped.
  auto cur = current->users.begin();
  auto add = put.begin();
  auto gone = drop.begin();
  auto dropped = [&](int64_t id) {
    while (gone != drop.end() && *gone < id) ++gone;
    return gone != drop.end() && *gone == id;
  };
  while (cur != current->users.end() || add != put.end()) {
    if (add == put.end() || (cur != current->users.end() && (*cur)->Id() < (*add)->Id())) {
      if (!dropped((*cur)->Id())) {
        next->users.push_back(*cur);
        next->keys.push_back(current->keys[size_t(cur - current->users.begin())]);
      }
      ++cur;
      continue;
    }
    if (cur != current->users.end() && (*cur)->Id() == (*add)->Id()) ++cur;
    next->keys.push_back(KeyOf(**add));
    next->users.push_back(std::move(*add));
    ++add;
  }
  const size_t n = next->users.size();
  snapshot_.store(std::move(next), std::memory_order_release);
  // Only this list and readers can hold a replaced snapshot, and no reader can take one any more: a count of one
  // is final.
  retired_.push_back(std::move(current));
  std::erase_if(retired_, [](const SnapshotPtr& s) { return s.use_count() == 1; });
  return n;
}

bool SSUserTable::Store(const ShadowsocksUserPtr& user) {
  const bool isNew = !Load()->Find(user->Id());
  Apply({user}, {});
  return isNew;
}

bool SSUserTable::Delete(int64_t id) {
  if (!Load()->Find(id)) return false;
  Apply({}, {id});
  return true;
}

}  // namespace tarv::server::shadowsocks
