// Fixed-size byte blocks recycled per thread. Relays take a block only once data is there and give it back
// after writing it, so an idle connection pins no block and a busy one allocates nothing per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tarv::util::network {

// One block, owned until Release() or destruction returns it to the free list of the thread doing so.
// Thread safety: a Block is owned by one task; the free lists are per thread, so no locking.
class Block {
 public:
  Block() = default;
  Block(Block&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      Release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { Release(); }

  // A block of exactly `size` bytes (contents undefined), recycled when this thread has one of that size.
  static Block Acquire(size_t size);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<uint8_t> span() const { return {data_, size_}; }
  explicit operator bool() const { return data_ != nullptr; }
  void Release();

 private:
  Block(uint8_t* d, size_t n) : data_(d), size_(n) {}
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Blocks of this thread's free lists (tests and benchmarks).
size_t PooledBlockCount();
// Blocks held by their users right now, all threads together (tests: an idle relay holds none).
int64_t BlocksInUse();

}  // namespace tarv::util::network
