#include "particles/particle_memory.h"

#include <array>
#include <atomic>
#include <mutex>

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

struct FreeBlock {
  FreeBlock* next;
};

std::size_t ClassOf(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGrain; }
std::size_t ClassSize(std::size_t c) { return (c + 1) * kGrain; }

// A free block's link is read and written with the block briefly open to the address checker.
FreeBlock* NextOf(FreeBlock* b, std::size_t size) {
  PTL_UNPOISON(b, sizeof(FreeBlock));
  FreeBlock* next = b->next;
  PTL_POISON(b, size);
  return next;
}

void Link(FreeBlock* b, FreeBlock* next, std::size_t size) {
  PTL_UNPOISON(b, sizeof(FreeBlock));
  b->next = next;
  PTL_POISON(b, size);
}

struct SizeClass {
  std::mutex lock;
  FreeBlock* free = nullptr;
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

  // Up to kBatch blocks of class c chained into `out`; the count taken (0 when memory ran out).
  std::size_t Take(std::size_t c, FreeBlock*& out) {
    SizeClass& k = classes_[c];
    const std::size_t size = ClassSize(c);
    std::lock_guard hold(k.lock);
    std::size_t n = 0;
    while (n < kBatch && k.free) {
      FreeBlock* b = k.free;
      k.free = NextOf(b, size);
      Link(b, out, size);
      out = b;
      ++n;
    }
    while (n < kBatch) {
      if (std::size_t(k.bumpEnd - k.bump) < size && !NewSlab(k)) break;
      auto* b = reinterpret_cast<FreeBlock*>(k.bump);
      k.bump += size;
      Link(b, out, size);
      out = b;
      ++n;
    }
    return n;
  }

  // Gives back a chain of blocks of class c that ends at `last`.
  void Give(std::size_t c, FreeBlock* first, FreeBlock* last) {
    SizeClass& k = classes_[c];
    std::lock_guard hold(k.lock);
    Link(last, k.free, ClassSize(c));
    k.free = first;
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
    for (std::size_t c = 0; c < kClasses; ++c) Flush(c, count_[c]);
  }

  void* Allocate(std::size_t c) {
    const std::size_t size = ClassSize(c);
    if (!head_[c]) {
      count_[c] = Pool::Get().Take(c, head_[c]);
      if (!head_[c]) return nullptr;
    }
    FreeBlock* b = head_[c];
    head_[c] = NextOf(b, size);
    --count_[c];
    PTL_UNPOISON(b, size);
    return b;
  }

  void Free(std::size_t c, void* block) {
    auto* b = static_cast<FreeBlock*>(block);
    Link(b, head_[c], ClassSize(c));
    head_[c] = b;
    if (++count_[c] > kCacheLimit) Flush(c, kBatch);
  }

 private:
  // Hands the first n cached blocks of class c back to the pool.
  void Flush(std::size_t c, std::size_t n) {
    if (n == 0 || !head_[c]) return;
    const std::size_t size = ClassSize(c);
    FreeBlock* first = head_[c];
    FreeBlock* last = first;
    for (std::size_t i = 1; i < n; ++i) last = NextOf(last, size);
    head_[c] = NextOf(last, size);
    count_[c] -= n;
    Pool::Get().Give(c, first, last);
  }

  std::array<FreeBlock*, kClasses> head_{};
  std::array<std::size_t, kClasses> count_{};
};

ThreadCache& Cache() {
  thread_local ThreadCache cache;
  return cache;
}

}  // namespace

void* AllocateParticleBlock(std::size_t bytes) noexcept {
  if (bytes > kLargestPooledBlock) return GeAlloc(bytes);
  return Cache().Allocate(ClassOf(bytes));
}

void FreeParticleBlock(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  if (bytes > kLargestPooledBlock) {
    GeFree(block);
    return;
  }
  Cache().Free(ClassOf(bytes), block);
}

std::size_t ParticleBlockFootprint(std::size_t bytes) noexcept {
  return bytes > kLargestPooledBlock ? bytes : ClassSize(ClassOf(bytes));
}

std::size_t ParticlePoolSlabBytes() noexcept { return Pool::Get().SlabBytes(); }

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
