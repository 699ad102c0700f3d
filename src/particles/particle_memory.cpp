#include "particles/particle_memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/per_thread.h"
#include "host/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PTL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define PTL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define PTL_POISON(p, n) ((void)(p), (void)(n))
#define PTL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr std::size_t kGrain = 8;
constexpr std::size_t kClasses = kLargestPooledBlock / kGrain;
constexpr std::size_t kSlabBytes = std::size_t(256) << 10;
// Blocks moved between a thread's cache and its class at a time, and the most a cache keeps.
constexpr std::size_t kBatch = 32;
constexpr std::size_t kCacheLimit = 2 * kBatch;

std::size_t ClassOf(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGrain; }
std::size_t ClassSize(std::size_t c) { return (c + 1) * kGrain; }

// Particle memory counts in the run's one memory account with its grids: blocks out of the pool
// (in use or in a thread's cache) and large blocks, not the slabs, which stay with the pool for
// reuse. Blocks refused by the account are counted for the scene to report.
std::atomic<std::size_t> g_refused{0};
bool Fits(std::size_t bytes) {
  return bytes <= std::size_t(std::numeric_limits<LLONG>::max()) && GeReserveMemoryBudget(LLONG(bytes));
}
bool Reserve(std::size_t bytes) {
  if (!Fits(bytes)) {
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}
void Release(std::size_t bytes) { GeReleaseMemoryBudget(LLONG(bytes)); }

// Free blocks are kept as lists of addresses, never linked through the blocks themselves: taking a
// batch then reads no block, which at ten million particles would mean a cache miss per block.
// A list lives in pages of addresses, and a page filled elsewhere (a ParticleFreeBatch) joins it
// whole: one flat array, doubling as tens of millions of particles were freed, was copied over and
// over and faulted in under the class's lock while every freeing worker waited.
constexpr std::size_t kPageSlots = 4096;
struct AddressPage {
  std::unique_ptr<void*[]> slots;
  std::size_t count = 0;
};

// A page of room, or none when memory runs out.
AddressPage NewAddressPage() noexcept { return {std::unique_ptr<void*[]>(new (std::nothrow) void*[kPageSlots]), 0}; }

class FreeList {
 public:
  std::size_t size() const { return size_; }

  // Appends n addresses; bad_alloc, with nothing appended, when no room can be had.
  void Push(void* const* blocks, std::size_t n) {
    const std::size_t room = pages_.empty() ? 0 : kPageSlots - pages_.back().count;
    std::size_t at = room > 0 ? pages_.size() - 1 : pages_.size();
    if (n > room) {
      const std::size_t more = (n - room + kPageSlots - 1) / kPageSlots;
      std::vector<AddressPage> fresh;
      fresh.reserve(more);
      pages_.reserve(pages_.size() + more);
      for (std::size_t i = 0; i < more; ++i) {
        AddressPage page = TakeSpare();
        if (!page.slots) page = NewAddressPage();
        if (!page.slots) throw std::bad_alloc();
        fresh.push_back(std::move(page));
      }
      for (AddressPage& page : fresh) pages_.push_back(std::move(page));
    }
    for (; n > 0; ++at) {
      AddressPage& page = pages_[at];
      const std::size_t take = std::min(n, kPageSlots - page.count);
      std::memcpy(page.slots.get() + page.count, blocks, take * sizeof(void*));
      page.count += take;
      blocks += take;
      size_ += take;
      n -= take;
    }
  }

  // Appends the pages as they are, in order; bad_alloc, with nothing appended, when the list of
  // pages cannot grow.
  void PushPages(std::vector<AddressPage>& pages) {
    pages_.reserve(pages_.size() + pages.size());
    for (AddressPage& page : pages) {
      if (page.count == 0) continue;
      size_ += page.count;
      pages_.push_back(std::move(page));
    }
    pages.clear();
  }

  // Moves the last n addresses, in list order, to `out`; n is at most size().
  void Pop(void** out, std::size_t n) {
    size_ -= n;
    std::size_t first = pages_.size(), before = 0;
    while (before < n) before += pages_[--first].count;
    // The first page gives its last (n - what the later ones hold) addresses.
    std::size_t skip = before - n;
    for (std::size_t at = first; at < pages_.size(); ++at) {
      AddressPage& page = pages_[at];
      const std::size_t take = page.count - skip;
      std::memcpy(out, page.slots.get() + skip, take * sizeof(void*));
      out += take;
      page.count = skip;
      skip = 0;
    }
    while (!pages_.empty() && pages_.back().count == 0) {
      if (spares_ < kSpares) spare_[spares_++] = std::move(pages_.back().slots);
      pages_.pop_back();
    }
  }

 private:
  // Emptied pages kept for the next pushes; more go back to the system.
  static constexpr std::size_t kSpares = 16;

  AddressPage TakeSpare() {
    if (spares_ == 0) return {};
    return {std::move(spare_[--spares_]), 0};
  }

  std::vector<AddressPage> pages_;  // in list order; only the last takes more addresses
  std::array<std::unique_ptr<void*[]>, kSpares> spare_;
  std::size_t spares_ = 0;
  std::size_t size_ = 0;
};

struct SizeClass {
  std::mutex lock;
  FreeList free;
  char* bump = nullptr;
  char* bumpEnd = nullptr;
};

class Pool {
 public:
  // Never destroyed: blocks may come back from other objects' destructors at exit.
  static Pool& Get() {
    static Pool* pool = new Pool;
    return *pool;
  }

  // Up to `want` blocks of class c into `out`; the count taken (fewer only when memory ran out).
  std::size_t Take(std::size_t c, void** out, std::size_t want = kBatch) {
    SizeClass& k = classes_[c];
    const std::size_t size = ClassSize(c);
    std::lock_guard hold(k.lock);
    std::size_t n = std::min(want, k.free.size());
    if (n) k.free.Pop(out, n);
    const std::size_t reused = n;
    for (; n < want; ++n) {
      if (std::size_t(k.bumpEnd - k.bump) < size && !NewSlab(k)) break;
      out[n] = k.bump;
      k.bump += size;
    }
    // Handed out from the back: fresh blocks then go in address order.
    std::reverse(out + reused, out + n);
    return n;
  }

  // Gives back n blocks of class c.
  void Give(std::size_t c, void* const* blocks, std::size_t n) {
    SizeClass& k = classes_[c];
    std::lock_guard hold(k.lock);
    try {
      k.free.Push(blocks, n);
    } catch (const std::bad_alloc&) {
      // The list of free blocks could not grow: these stay unused rather than lost to a crash.
    }
  }

  // Gives back the blocks of whole pages of class c; the list ends empty.
  void GivePages(std::size_t c, std::vector<AddressPage>& pages) {
    SizeClass& k = classes_[c];
    std::lock_guard hold(k.lock);
    try {
      k.free.PushPages(pages);
    } catch (const std::bad_alloc&) {
      pages.clear();  // as Give: unused rather than a crash
    }
  }

  std::size_t SlabBytes() const { return slabBytes_.load(std::memory_order_relaxed); }

 private:
  bool NewSlab(SizeClass& k) {
    auto* slab = static_cast<char*>(GeAlloc(kSlabBytes));
    if (!slab) return false;
    PTL_POISON(slab, kSlabBytes);
    slabBytes_.fetch_add(kSlabBytes, std::memory_order_relaxed);
    k.bump = slab;
    k.bumpEnd = slab + kSlabBytes;
    return true;
  }

  std::array<SizeClass, kClasses> classes_;
  std::atomic<std::size_t> slabBytes_{0};
};

// Each thread keeps a few free blocks per class, so that most allocations take no lock.
class ThreadCache {
 public:
  ~ThreadCache() {
    for (std::size_t c = 0; c < kClasses; ++c)
      if (count_[c]) {
        Pool::Get().Give(c, blocks_[c].data(), count_[c]);
        Release(count_[c] * ClassSize(c));
      }
    Release(charges_ * kParticlePassBytes);
  }

  // Records' pass charges are reserved a batch at a time too, so that the account is not touched
  // per particle.
  bool TakeRecordCharge() {
    if (charges_ == 0) {
      if (!Reserve(kBatch * kParticlePassBytes)) return false;
      charges_ = kBatch;
    }
    --charges_;
    return true;
  }

  void GiveRecordCharge() {
    if (++charges_ == kCacheLimit) {
      Release(kBatch * kParticlePassBytes);
      charges_ -= kBatch;
    }
  }

  // Up to n records of class c, what this cache holds first; their blocks and charges not held
  // here are reserved with one call. Stops short where the account cannot take the rest at once:
  // the caller goes on record by record, so that the limit falls where it always did.
  std::size_t AllocateRecords(std::size_t c, std::size_t n, void** out) {
    const std::size_t size = ClassSize(c);
    std::size_t& cached = count_[c];
    const std::size_t blocks = n > cached ? n - cached : 0;
    const std::size_t charges = n > charges_ ? n - charges_ : 0;
    if ((blocks || charges) && !Fits(blocks * size + charges * kParticlePassBytes)) return 0;
    charges_ -= n - charges;
    const std::size_t fromCache = n - blocks;
    // Handed out in the order Allocate would have: the cache's newest block first.
    for (std::size_t i = 0; i < fromCache; ++i) out[i] = blocks_[c][cached - 1 - i];
    cached -= fromCache;
    std::size_t got = fromCache;
    if (blocks) {
      const std::size_t taken = Pool::Get().Take(c, out + fromCache, blocks);
      std::reverse(out + fromCache, out + fromCache + taken);
      got += taken;
      if (taken < blocks) {
        Release((blocks - taken) * size + (n - got) * kParticlePassBytes);
      }
    }
    for (std::size_t i = 0; i < got; ++i) PTL_UNPOISON(out[i], size);
    return got;
  }

  void* Allocate(std::size_t c) {
    std::size_t& n = count_[c];
    if (n == 0) {
      // A batch is reserved whole; what the pool could not give goes back at once.
      if (!Reserve(kBatch * ClassSize(c))) return nullptr;
      n = Pool::Get().Take(c, blocks_[c].data());
      Release((kBatch - n) * ClassSize(c));
    }
    if (n == 0) return nullptr;
    void* b = blocks_[c][--n];
    PTL_UNPOISON(b, ClassSize(c));
    return b;
  }

  void Free(std::size_t c, void* block) {
    PTL_POISON(block, ClassSize(c));
    std::size_t& n = count_[c];
    if (n == kCacheLimit) {
      // The older half goes back, the newer half stays warm here.
      Pool::Get().Give(c, blocks_[c].data(), kBatch);
      Release(kBatch * ClassSize(c));
      std::memmove(blocks_[c].data(), blocks_[c].data() + kBatch, (kCacheLimit - kBatch) * sizeof(void*));
      n -= kBatch;
    }
    blocks_[c][n++] = block;
  }

 private:
  std::array<std::array<void*, kCacheLimit>, kClasses> blocks_{};
  std::array<std::size_t, kClasses> count_{};
  std::size_t charges_ = 0;
};

// What an open ParticleFreeBatch has gathered on this thread: pages that join the pool's lists
// whole when it closes.
struct FreeBatchLists {
  std::array<std::vector<AddressPage>, kClasses> pages;
  std::size_t records = 0;  // pass charges of freed records

  bool Add(std::size_t c, void* block) noexcept {
    std::vector<AddressPage>& list = pages[c];
    if (list.empty() || list.back().count == kPageSlots) {
      AddressPage page = NewAddressPage();
      if (!page.slots) return false;
      try {
        list.push_back(std::move(page));
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    AddressPage& page = list.back();
    page.slots[page.count++] = block;
    PTL_POISON(block, ClassSize(c));
    return true;
  }
};
// What a thread keeps: made on its first particle, never thread-local storage (per_thread.h).
struct ThreadState {
  ThreadCache cache;
  FreeBatchLists batch;
  FreeBatchLists* open = nullptr;  // &batch while a ParticleFreeBatch is open
};
PerThread<ThreadState> g_threads;

// A thread without its state (not the host's, or memory ran out making it) takes and gives blocks
// at the pool, one at a time.
ThreadCache* Cache() noexcept {
  ThreadState* state = g_threads.Get();
  return state ? &state->cache : nullptr;
}
FreeBatchLists* OpenBatch() noexcept {
  ThreadState* state = g_threads.Get();
  return state ? state->open : nullptr;
}

void* AllocateUncached(std::size_t c) noexcept {
  if (!Reserve(ClassSize(c))) return nullptr;
  void* block = nullptr;
  if (Pool::Get().Take(c, &block, 1) == 0) {
    Release(ClassSize(c));
    return nullptr;
  }
  PTL_UNPOISON(block, ClassSize(c));
  return block;
}

void FreeUncached(std::size_t c, void* block) noexcept {
  PTL_POISON(block, ClassSize(c));
  Pool::Get().Give(c, &block, 1);
  Release(ClassSize(c));
}

}  // namespace

ParticleFreeBatch::ParticleFreeBatch() noexcept {
  ThreadState* state = g_threads.Get();
  if (!state || state->open) return;  // the outer batch gathers; without state, blocks go back one by one
  state->open = &state->batch;
  opened_ = true;
}

ParticleFreeBatch::~ParticleFreeBatch() {
  if (!opened_) return;
  ThreadState& state = *g_threads.Get();
  FreeBatchLists& lists = *state.open;
  state.open = nullptr;
  std::size_t bytes = lists.records * kParticlePassBytes;
  lists.records = 0;
  for (std::size_t c = 0; c < kClasses; ++c) {
    std::vector<AddressPage>& pages = lists.pages[c];
    for (const AddressPage& page : pages) bytes += page.count * ClassSize(c);
    if (!pages.empty()) Pool::Get().GivePages(c, pages);
  }
  Release(bytes);
}

void* AllocateParticleBlock(std::size_t bytes) noexcept {
  if (bytes > kLargestPooledBlock) {
    if (!Reserve(bytes)) return nullptr;
    void* block = GeAlloc(bytes);
    if (!block) Release(bytes);
    return block;
  }
  ThreadCache* cache = Cache();
  return cache ? cache->Allocate(ClassOf(bytes)) : AllocateUncached(ClassOf(bytes));
}

void FreeParticleBlock(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  if (bytes > kLargestPooledBlock) {
    GeFree(block);
    Release(bytes);
    return;
  }
  if (FreeBatchLists* batch = OpenBatch(); batch && batch->Add(ClassOf(bytes), block)) return;
  if (ThreadCache* cache = Cache()) cache->Free(ClassOf(bytes), block);
  else FreeUncached(ClassOf(bytes), block);
}

void* AllocateParticleRecord(std::size_t bytes) noexcept {
  ThreadCache* cache = Cache();
  if (cache ? !cache->TakeRecordCharge() : !Reserve(kParticlePassBytes)) return nullptr;
  void* block = AllocateParticleBlock(bytes);
  if (!block) {
    if (cache) cache->GiveRecordCharge();
    else Release(kParticlePassBytes);
  }
  return block;
}

std::size_t AllocateParticleRecords(std::size_t bytes, std::size_t n, void** out) noexcept {
  std::size_t got = 0;
  if (ThreadCache* cache = Cache(); cache && bytes <= kLargestPooledBlock && n > 0)
    got = cache->AllocateRecords(ClassOf(bytes), n, out);
  for (; got < n; ++got)
    if (!(out[got] = AllocateParticleRecord(bytes))) break;
  return got;
}

void FreeParticleRecord(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  FreeParticleBlock(block, bytes);
  if (FreeBatchLists* batch = OpenBatch())
    ++batch->records;
  else if (ThreadCache* cache = Cache())
    cache->GiveRecordCharge();
  else
    Release(kParticlePassBytes);
}

std::size_t ParticleBlockFootprint(std::size_t bytes) noexcept {
  return bytes > kLargestPooledBlock ? bytes : ClassSize(ClassOf(bytes));
}

std::size_t ParticlePoolSlabBytes() noexcept { return Pool::Get().SlabBytes(); }

std::size_t TakeParticleBudgetRefusals() noexcept { return g_refused.exchange(0, std::memory_order_relaxed); }

std::size_t ParticleRecordCharge(std::size_t bytes) noexcept {
  return ParticleBlockFootprint(bytes) + kParticlePassBytes;
}

bool ReserveParticleRoom(std::size_t bytes) noexcept { return Reserve(bytes); }

void ReleaseParticleRoom(std::size_t bytes) noexcept { Release(bytes); }

bool ParticleBudgetRefused() noexcept { return g_refused.load(std::memory_order_relaxed) > 0; }

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
