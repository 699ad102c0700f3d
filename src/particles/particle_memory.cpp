#include "particles/particle_memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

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
struct SizeClass {
  std::mutex lock;
  std::vector<void*> free;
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
    if (n) {
      std::memcpy(out, k.free.data() + (k.free.size() - n), n * sizeof(void*));
      k.free.resize(k.free.size() - n);
    }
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
      k.free.insert(k.free.end(), blocks, blocks + n);
    } catch (const std::bad_alloc&) {
      // The list of free blocks could not grow: these stay unused rather than lost to a crash.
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

ThreadCache& Cache() {
  thread_local ThreadCache cache;
  return cache;
}

}  // namespace

void* AllocateParticleBlock(std::size_t bytes) noexcept {
  if (bytes > kLargestPooledBlock) {
    if (!Reserve(bytes)) return nullptr;
    void* block = GeAlloc(bytes);
    if (!block) Release(bytes);
    return block;
  }
  return Cache().Allocate(ClassOf(bytes));
}

void FreeParticleBlock(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  if (bytes > kLargestPooledBlock) {
    GeFree(block);
    Release(bytes);
    return;
  }
  Cache().Free(ClassOf(bytes), block);
}

void* AllocateParticleRecord(std::size_t bytes) noexcept {
  ThreadCache& cache = Cache();
  if (!cache.TakeRecordCharge()) return nullptr;
  void* block = AllocateParticleBlock(bytes);
  if (!block) cache.GiveRecordCharge();
  return block;
}

std::size_t AllocateParticleRecords(std::size_t bytes, std::size_t n, void** out) noexcept {
  std::size_t got = 0;
  if (bytes <= kLargestPooledBlock && n > 0) got = Cache().AllocateRecords(ClassOf(bytes), n, out);
  for (; got < n; ++got)
    if (!(out[got] = AllocateParticleRecord(bytes))) break;
  return got;
}

void FreeParticleRecord(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  FreeParticleBlock(block, bytes);
  Cache().GiveRecordCharge();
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
