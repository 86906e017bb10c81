#include "util/network/block_pool.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace tarv::util::network {
namespace {

// Enough to absorb the bursts of a few hundred busy relays per thread (about 4 MiB of each size); beyond it
// blocks go back to the heap.
constexpr size_t kMaxFreeBytesPerSize = size_t(4) << 20;
constexpr size_t kMaxFreePerSize = 256;

struct FreeLists {
  std::vector<std::pair<size_t, std::vector<uint8_t*>>> bySize;  // few sizes: a short vector beats a map
  ~FreeLists();
  std::vector<uint8_t*>& For(size_t size) {
    for (auto& [s, list] : bySize)
      if (s == size) return list;
    return bySize.emplace_back(size, std::vector<uint8_t*>{}).second;
  }
};

std::atomic<int64_t> g_inUse{0};

// Trivially destructible, so it may be read while the thread's other thread_locals are being torn down.
thread_local bool t_listsGone = false;
thread_local FreeLists t_lists;

FreeLists::~FreeLists() {
  t_listsGone = true;
  for (auto& [s, list] : bySize)
    for (uint8_t* p : list) delete[] p;
}

}  // namespace

Block Block::Acquire(size_t size) {
  g_inUse.fetch_add(1, std::memory_order_relaxed);
  if (!t_listsGone) {
    auto& list = t_lists.For(size);
    if (!list.empty()) {
      uint8_t* p = list.back();
      list.pop_back();
      return Block(p, size);
    }
  }
  return Block(new uint8_t[size], size);
}

void Block::Release() {
  if (!data_) return;
  g_inUse.fetch_sub(1, std::memory_order_relaxed);
  if (!t_listsGone) {
    auto& list = t_lists.For(size_);
    if (list.size() < std::min(kMaxFreePerSize, kMaxFreeBytesPerSize / size_)) {
      list.push_back(data_);
      data_ = nullptr;
      size_ = 0;
      return;
    }
  }
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

size_t PooledBlockCount() {
  if (t_listsGone) return 0;
  size_t n = 0;
  for (auto& [s, list] : t_lists.bySize) n += list.size();
  return n;
}

}  // namespace tarv::util::network

namespace tarv::util::network {
int64_t BlocksInUse() { return g_inUse.load(std::memory_order_relaxed); }
}  // namespace tarv::util::network
