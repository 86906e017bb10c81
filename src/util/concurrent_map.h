// Small concurrent containers for the state the control plane and the connections share: a map and a set guarded
// by a reader/writer lock. Lookups take the shared lock; writers the exclusive one. No callback ever runs under the
// lock (Range works on a copy), so a callback may call back into the container — except Visit's, which runs under
// the shared lock for walks too large to copy.
//
// String keys accept std::string_view lookups without building a std::string.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarv::util {

// A key of exactly N bytes held in place: a credential of fixed length costs no allocation of its own beside the
// map's node (a std::string over 15 bytes does). Compares with and is found by a std::string_view.
template <size_t N>
struct FixedKey {
  std::array<char, N> bytes{};
  FixedKey() = default;
  // The first N bytes of `s`, zero bytes after a shorter one.
  explicit FixedKey(std::string_view s) { std::copy_n(s.begin(), std::min(s.size(), N), bytes.begin()); }
  std::string_view view() const noexcept { return {bytes.data(), N}; }
  friend bool operator==(const FixedKey&, const FixedKey&) = default;
  friend bool operator==(const FixedKey& a, std::string_view b) noexcept { return a.view() == b; }
};

// std::hash, made transparent for std::string and FixedKey so that string_view lookups work.
template <typename K>
struct KeyHash : std::hash<K> {};
template <>
struct KeyHash<std::string> {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <size_t N>
struct KeyHash<FixedKey<N>> {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  size_t operator()(const FixedKey<N>& k) const noexcept { return (*this)(k.view()); }
};

template <typename K, typename V>
class ConcurrentMap {
 public:
  // The value under key, or nullopt.
  template <typename Q>
  std::optional<V> Load(const Q& key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  template <typename Q>
  bool Contains(const Q& key) const {
    std::shared_lock lock(mu_);
    return map_.find(key) != map_.end();
  }
  // Stores value under key, replacing what was there.
  void Store(K key, V value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  // The value in the map under key: the existing one (false), or `value` just stored (true).
  std::pair<V, bool> LoadOrStore(K key, V value) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = map_.try_emplace(std::move(key), std::move(value));
    return {it->second, inserted};
  }
  // Removes the entry and returns its value, or nullopt when there was none.
  template <typename Q>
  std::optional<V> LoadAndDelete(const Q& key) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }
  // Removes the entry only while it still holds `expected` (so a newer value stored meanwhile survives).
  template <typename Q>
  bool CompareAndDelete(const Q& key, const V& expected) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || !(it->second == expected)) return false;
    map_.erase(it);
    return true;
  }
  template <typename Q>
  void Delete(const Q& key) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) map_.erase(it);
  }
  // Calls fn(key, value) for each entry of a copy taken at the call; fn returning false stops the walk.
  template <typename Fn>
  void Range(Fn&& fn) const {
    for (auto& [k, v] : Snapshot()) {
      if constexpr (std::is_convertible_v<std::invoke_result_t<Fn&, const K&, const V&>, bool>) {
        if (!fn(k, v)) return;
      } else {
        fn(k, v);
      }
    }
  }
  // Calls fn(key, value) for each entry in place, under the shared lock: lookups go on meanwhile, writers wait. For
  // walks of large maps that a copy would cost more than; fn must be short and must not call into this map.
  template <typename Fn>
  void Visit(Fn&& fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [k, v] : map_) fn(k, v);
  }
  std::vector<std::pair<K, V>> Snapshot() const {
    std::shared_lock lock(mu_);
    return {map_.begin(), map_.end()};
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }
  void Clear() {
    std::unique_lock lock(mu_);
    map_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, KeyHash<K>, std::equal_to<>> map_;
};

template <typename K>
class ConcurrentSet {
 public:
  template <typename Q>
  bool Contains(const Q& key) const {
    std::shared_lock lock(mu_);
    return set_.find(key) != set_.end();
  }
  // True when the key was not there yet.
  bool Add(K key) {
    std::unique_lock lock(mu_);
    return set_.insert(std::move(key)).second;
  }
  template <typename Q>
  void Remove(const Q& key) {
    std::unique_lock lock(mu_);
    auto it = set_.find(key);
    if (it != set_.end()) set_.erase(it);
  }
  // Makes the set hold exactly `keys`, in one step: a key present before and after is never missing meanwhile.
  void Assign(const std::vector<K>& keys) {
    std::unordered_set<K, KeyHash<K>, std::equal_to<>> fresh(keys.begin(), keys.end());
    std::unique_lock lock(mu_);
    set_.swap(fresh);
  }
  std::vector<K> Snapshot() const {
    std::shared_lock lock(mu_);
    return {set_.begin(), set_.end()};
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return set_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<K, KeyHash<K>, std::equal_to<>> set_;
};

}  // namespace tarv::util
