// The host allocator: zero-filled blocks that record size, file and line, with a leak report.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/types.h"

// nullptr when the block cannot be had; never throws.
void* GeAllocImpl(std::size_t size, const char* file, int line);
void GeFreeImpl(void* block);

#define GeAlloc(size) GeAllocImpl((size), __FILE__, __LINE__)
#define GeFree(ptr) \
  do {              \
    GeFreeImpl(ptr); \
    (ptr) = nullptr; \
  } while (0)

// The memory budget, in bytes, that a plug-in holds data sized from outside (grids placed from
// scene values, files or particle bounds) against: one such request larger than it is refused
// before any memory is touched, rather than left to the allocator, which may hand out address
// space the machine cannot back. By default half of the machine's physical memory, or half of the
// process's address-space limit (RLIMIT_AS) when that is less; a host sets another (tolum: run
// --memory-limit). Always positive.
LLONG GeGetMemoryBudget();

// One account per process against that budget: what a run holds in grids and particle stores
// together, so that many requests each within the budget cannot reach far over it between them.
// A holder reserves before it allocates and releases what it reserved when it frees. FALSE, with
// nothing reserved, when the bytes do not fit in what is left. Safe from any thread.
Bool GeReserveMemoryBudget(LLONG bytes);
void GeReleaseMemoryBudget(LLONG bytes);
// Bytes reserved now.
LLONG GeMemoryBudgetInUse();

namespace hostimpl {

struct AllocRecord {
  std::size_t size;
  std::string file;
  int line;
};

// Blocks still held, oldest first.
std::vector<AllocRecord> LiveAllocations();
std::size_t LiveAllocationCount();
// Bytes of the blocks still held, as asked for, without the allocator's own headers.
std::size_t LiveAllocationBytes();
// Sets the budget GeGetMemoryBudget answers; 0 or less restores the default.
void SetMemoryBudget(LLONG bytes);
// One line per leaked block ("<size> bytes at <file>:<line>"); answers the number of blocks.
std::size_t ReportLeaks(std::vector<std::string>& lines);

template <class T, class... Args>
T* NewZeroed(const char* file, int line, Args&&... args) {
  void* mem = GeAllocImpl(sizeof(T), file, line);
  if (!mem) return nullptr;
  try {
    return ::new (mem) T(std::forward<Args>(args)...);
  } catch (...) {
    GeFreeImpl(mem);
    throw;
  }
}

template <class T>
void DeleteZeroed(T* p) {
  if (!p) return;
  p->~T();
  GeFreeImpl(const_cast<std::remove_cv_t<T>*>(p));
}

}  // namespace hostimpl

// Objects on zero-filled host memory: members a constructor leaves alone read as zero.
#define gNew(T, ...) hostimpl::NewZeroed<T>(__FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define gDelete(ptr)                 \
  do {                               \
    hostimpl::DeleteZeroed(ptr);     \
    (ptr) = nullptr;                 \
  } while (0)
