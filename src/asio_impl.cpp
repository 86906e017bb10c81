// The one translation unit that compiles Asio, Asio SSL and Beast (separate compilation).
#include <sys/mman.h>

#include <cstddef>
#include <mutex>
#include <new>

#include <boost/asio/detail/epoll_reactor.hpp>

// Asio keeps the reactor's per-socket state in a pool that reuses freed entries and never gives them back. Taken
// from the heap during a burst of connections, those small entries end up between the connections' other
// allocations, one on nearly every page, and once the burst is over they pin tens of MiB of otherwise free heap
// that malloc_trim cannot release. Taken from slabs of their own instead, they occupy a few contiguous pages.
namespace boost::asio::detail {
namespace {

using State = epoll_reactor::descriptor_state;

class StateSlabs {
 public:
  void* Take() {
    std::lock_guard lock(mutex_);
    if (free_) {
      Slot* s = free_;
      free_ = s->next;
      return s;
    }
    if (used_ == kPerSlab) {
      void* slab = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (slab == MAP_FAILED) throw std::bad_alloc();
      slab_ = static_cast<Slot*>(slab);
      used_ = 0;
    }
    return &slab_[used_++];
  }
  void Give(void* p) {
    std::lock_guard lock(mutex_);
    Slot* s = static_cast<Slot*>(p);
    s->next = free_;
    free_ = s;
  }

 private:
  union Slot {
    Slot* next;
    alignas(State) std::byte bytes[sizeof(State)];
  };
  static constexpr size_t kSlabBytes = 256 * 1024;
  static constexpr size_t kPerSlab = kSlabBytes / sizeof(Slot);
  std::mutex mutex_;
  Slot* slab_ = nullptr;
  size_t used_ = kPerSlab;
  Slot* free_ = nullptr;
};

StateSlabs& Slabs() {
  static StateSlabs* slabs = new StateSlabs;  // never destroyed: reactors may go after static destructors
  return *slabs;
}

}  // namespace

template <>
State* object_pool_access::create<State, bool>(bool locking) {
  void* p = Slabs().Take();
  try {
    return new (p) State(locking);
  } catch (...) {
    Slabs().Give(p);
    throw;
  }
}

template <>
void object_pool_access::destroy<State>(State* o) {
  o->~State();
  Slabs().Give(o);
}

}  // namespace boost::asio::detail

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
