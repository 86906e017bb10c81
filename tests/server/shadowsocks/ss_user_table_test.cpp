#include "server/shadowsocks/ss_user_table.h"

#include <gtest/gtest.h>

#include "server/shadowsocks/ip_user_cache.h"
#include "server/shadowsocks/ss_candidates.h"

namespace tarv::server::shadowsocks {
namespace {

ShadowsocksUserPtr User(int64_t id, const std::string& password, int64_t port = 8388,
                        const std::string& cipher = "aes-128-gcm") {
  paneldata::User r;
  r.Id = id;
  r.Port = port;
  r.Cipher = cipher;
  r.Password = password;
  return CreateShadowsocksUser(r, nullptr);
}

std::vector<int64_t> Ids(const SSUserTable& t) {
  std::vector<int64_t> ids;
  for (const auto& u : t.Load()->users) ids.push_back(u->Id());
  return ids;
}

TEST(SSUserTable, ApplyAddsRemovesAndReplacesManyAtOnce) {
  SSUserTable table;
  std::vector<ShadowsocksUserPtr> first;
  for (int64_t id = 5000; id >= 1; --id) first.push_back(User(id, "p" + std::to_string(id)));
  EXPECT_EQ(table.Apply(first, {}), 5000u);
  auto before = table.Load();

  // Drop every third, re-key every fifth (a new object under the same id), add 1000 new ones, all in one step;
  // an id both dropped and stored is stored, and of two entries of one id the later wins.
  std::vector<int64_t> drop;
  std::vector<ShadowsocksUserPtr> put;
  for (int64_t id = 3; id <= 5000; id += 3) drop.push_back(id);
  for (int64_t id = 5; id <= 5000; id += 5) put.push_back(User(id, "re-keyed"));
  for (int64_t id = 6001; id <= 7000; ++id) put.push_back(User(id, "new"));
  drop.push_back(999999);  // not there: ignored
  auto last = User(7000, "the later one");
  put.push_back(last);
  const size_t n = table.Apply(put, drop);

  size_t want = 0;
  for (int64_t id = 1; id <= 5000; ++id) want += (id % 3 != 0 || id % 5 == 0);
  want += 1000;
  EXPECT_EQ(n, want);
  const auto ids = Ids(table);
  EXPECT_EQ(ids.size(), want);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(table.Get(3), nullptr);
  EXPECT_EQ(table.Get(15)->Password(), "re-keyed");
  EXPECT_EQ(table.Get(4)->Password(), "p4");
  EXPECT_EQ(table.Get(7000), last);
  EXPECT_EQ(table.Get(999999), nullptr);
  // A reader holding the old snapshot still sees it whole.
  EXPECT_EQ(before->users.size(), 5000u);
  EXPECT_EQ(before->Get(3)->Password(), "p3");

  EXPECT_TRUE(table.Delete(1));
  EXPECT_FALSE(table.Delete(1));
  EXPECT_TRUE(table.Store(User(1, "back")));
  EXPECT_FALSE(table.Store(User(1, "again")));
  EXPECT_EQ(table.Get(1)->Password(), "again");
  EXPECT_EQ(table.Apply({}, Ids(table)), 0u);
}

// A snapshot that a reader holds across a change is freed by a later change, not by the reader letting go: a
// connection's thread never pays for freeing a port's whole list.
TEST(SSUserTable, ReplacedSnapshotIsFreedByTheWriter) {
  SSUserTable table;
  table.Apply({User(1, "a"), User(2, "b")}, {});
  auto held = table.Load();
  const std::weak_ptr<const SSUserTable::Snapshot> watch = held;
  table.Apply({User(3, "c")}, {});
  held.reset();
  EXPECT_FALSE(watch.expired()) << "the reader freed it";
  table.Apply({}, {3});
  EXPECT_TRUE(watch.expired());
  // Nobody reading: freed by the change that replaces it.
  const std::weak_ptr<const SSUserTable::Snapshot> idle = table.Load();
  table.Apply({User(4, "d")}, {});
  EXPECT_TRUE(idle.expired());
}

TEST(CandidateWalk, CachedUsersOfThePortFirstThenTheRestOnce) {
  SSUserTable table;
  std::vector<ShadowsocksUserPtr> users;
  for (int64_t id = 1; id <= 10; ++id) users.push_back(User(id, "p"));
  table.Apply(users, {});
  IpUserCache cache;
  cache.AddUser("10.0.0.1", users[6]);
  cache.AddUser("10.0.0.1", users[2]);
  cache.AddUser("10.0.0.1", User(42, "p", 9999));  // of another port: never a candidate here

  CandidateWalk walk(cache, "10.0.0.1", table.Load());
  std::vector<int64_t> order;
  std::vector<bool> fromCache;
  for (auto c = walk.Next(); c.user; c = walk.Next()) {
    order.push_back((*c.user)->Id());
    fromCache.push_back(c.cached != nullptr);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{7, 3, 1, 2, 4, 5, 6, 8, 9, 10}));
  EXPECT_EQ(fromCache, (std::vector<bool>{true, true, false, false, false, false, false, false, false, false}));

  CandidateWalk none(cache, "10.9.9.9", table.Load());
  size_t n = 0;
  for (auto c = none.Next(); c.user; c = none.Next()) ++n;
  EXPECT_EQ(n, 10u);
}

// Batches keep the walk's order: each cached user alone, then runs of one salt length (AES-256 and ChaCha20 share
// 32) cut at eight.
TEST(CandidateBatches, CachedAloneThenRunsOfOneSaltLength) {
  SSUserTable table;
  std::vector<ShadowsocksUserPtr> users;
  for (int64_t id = 1; id <= 20; ++id) {
    users.push_back(User(id, "p", 8388,
                         id == 5 || id == 6 ? "aes-128-gcm"
                         : id == 12         ? "chacha20-ietf-poly1305"
                                            : "aes-256-gcm"));
  }
  table.Apply(users, {});
  IpUserCache cache;
  cache.AddUser("10.0.0.1", users[8]);
  cache.AddUser("10.0.0.1", users[2]);

  CandidateWalk walk(cache, "10.0.0.1", table.Load());
  CandidateBatches batches(walk);
  std::vector<std::vector<int64_t>> groups;
  for (auto g = batches.Next(); !g.empty(); g = batches.Next()) {
    groups.emplace_back();
    for (const auto& c : g) groups.back().push_back((*c.user)->Id());
  }
  EXPECT_EQ(groups, (std::vector<std::vector<int64_t>>{
                        {9}, {3}, {1, 2, 4}, {5, 6}, {7, 8, 10, 11, 12, 13, 14, 15}, {16, 17, 18, 19, 20}}));
}

}  // namespace
}  // namespace tarv::server::shadowsocks
