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

union Slot {
  Slot* next;
  alignas(State) std::byte bytes[sizeof(State)];
};

// Entries given back wait on the free list of the thread that gave them back, so taking and giving back need no
// lock; only carving fresh entries from the shared slab does, a batch at a time. The lists of a thread that ends
// are lost, a few entries at most.
thread_local Slot* t_free = nullptr;

constexpr size_t kSlabBytes = 256 * 1024;
constexpr size_t kPerSlab = kSlabBytes / sizeof(Slot);
constexpr size_t kBatch = 32;
std::mutex g_slabMutex;
Slot* g_slab = nullptr;
size_t g_used = kPerSlab;

void* TakeSlot() {
  if (!t_free) {
    std::lock_guard lock(g_slabMutex);
    for (size_t i = 0; i < kBatch; ++i) {
      if (g_used == kPerSlab) {
        void* slab = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (slab == MAP_FAILED) break;
        g_slab = static_cast<Slot*>(slab);
        g_used = 0;
      }
      Slot* s = &g_slab[g_used++];
      s->next = t_free;
      t_free = s;
    }
    if (!t_free) throw std::bad_alloc();
  }
  Slot* s = t_free;
  t_free = s->next;
  return s;
}

void GiveSlot(void* p) {
  Slot* s = static_cast<Slot*>(p);
  s->next = t_free;
  t_free = s;
}

}  // namespace

template <>
State* object_pool_access::create<State, bool>(bool locking) {
  void* p = TakeSlot();
  try {
    return new (p) State(locking);
  } catch (...) {
    GiveSlot(p);
    throw;
  }
}

template <>
void object_pool_access::destroy<State>(State* o) {
  o->~State();
  GiveSlot(o);
}

}  // namespace boost::asio::detail

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
