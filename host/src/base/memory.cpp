#include "host/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Every block is preceded by this header; live blocks form one list so leaks can be reported.
struct alignas(std::max_align_t) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  std::size_t size;
  const char* file;
  int line;
};

std::mutex& ListMutex() {
  static std::mutex m;
  return m;
}
BlockHeader* g_head = nullptr;
BlockHeader* g_tail = nullptr;
std::size_t g_count = 0;
std::size_t g_bytes = 0;

std::atomic<LLONG> g_memoryBudget{0};

LLONG DefaultMemoryBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
  // Without an answer from the system: 4 GB.
  LLONG budget = pages <= 0 || pageSize <= 0 ? LLONG(4) << 30 : LLONG(pages) / 2 * LLONG(pageSize);
  // Under a cap on the address space, half of it: the rest holds what the budget does not count
  // (code, thread stacks, the allocator's reserves, passes' scratch), so that a grid past the
  // budget is refused with its line instead of failing in the system's hands.
  rlimit cap{};
  if (getrlimit(RLIMIT_AS, &cap) == 0 && cap.rlim_cur != RLIM_INFINITY)
    budget = std::min<LLONG>(budget, LLONG(std::min<rlim_t>(cap.rlim_cur, rlim_t(LLONG(1) << 62)) / 2));
  return std::max<LLONG>(budget, 1);
}

}  // namespace

LLONG GeGetMemoryBudget() {
  const LLONG set = g_memoryBudget.load(std::memory_order_relaxed);
  if (set > 0) return set;
  static const LLONG fallback = DefaultMemoryBudget();
  return fallback;
}

namespace {
std::atomic<LLONG> g_budgetInUse{0};
}  // namespace

// The account holds a run to a budget its host set (tolum run --memory-limit). Without one it only
// counts: the default budget is a guess at the machine, and a run that fitted before must still fit.
Bool GeReserveMemoryBudget(LLONG bytes) {
  if (bytes <= 0) return TRUE;
  if (g_memoryBudget.load(std::memory_order_relaxed) <= 0) {
    g_budgetInUse.fetch_add(bytes, std::memory_order_relaxed);
    return TRUE;
  }
  const LLONG budget = GeGetMemoryBudget();
  LLONG held = g_budgetInUse.load(std::memory_order_relaxed);
  do {
    if (bytes > budget - held) return FALSE;
  } while (!g_budgetInUse.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return TRUE;
}

void GeReleaseMemoryBudget(LLONG bytes) {
  if (bytes > 0) g_budgetInUse.fetch_sub(bytes, std::memory_order_relaxed);
}

LLONG GeMemoryBudgetInUse() { return g_budgetInUse.load(std::memory_order_relaxed); }

void* GeAllocImpl(std::size_t size, const char* file, int line) {
  if (size > (std::size_t(1) << 46)) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
  if (!h) return nullptr;
  h->size = size;
  h->file = file;
  h->line = line;
  std::lock_guard lock(ListMutex());
  h->prev = g_tail;
  if (g_tail) g_tail->next = h; else g_head = h;
  g_tail = h;
  ++g_count;
  g_bytes += size;
  return h + 1;
}

void GeFreeImpl(void* block) {
  if (!block) return;
  auto* h = static_cast<BlockHeader*>(block) - 1;
  {
    std::lock_guard lock(ListMutex());
    if (h->prev) h->prev->next = h->next; else g_head = h->next;
    if (h->next) h->next->prev = h->prev; else g_tail = h->prev;
    --g_count;
    g_bytes -= h->size;
  }
  std::free(h);
}

namespace hostimpl {

void SetMemoryBudget(LLONG bytes) { g_memoryBudget.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed); }

std::vector<AllocRecord> LiveAllocations() {
  std::lock_guard lock(ListMutex());
  std::vector<AllocRecord> out;
  out.reserve(g_count);
  for (BlockHeader* h = g_head; h; h = h->next) out.push_back({h->size, h->file ? h->file : "?", h->line});
  return out;
}

std::size_t LiveAllocationCount() {
  std::lock_guard lock(ListMutex());
  return g_count;
}

std::size_t LiveAllocationBytes() {
  std::lock_guard lock(ListMutex());
  return g_bytes;
}

std::size_t ReportLeaks(std::vector<std::string>& lines) {
  auto live = LiveAllocations();
  for (const auto& r : live) lines.push_back(std::to_string(r.size) + " bytes at " + r.file + ":" + std::to_string(r.line));
  return live.size();
}

}  // namespace hostimpl
