// Loaded before tolum (LD_PRELOAD) by the process tests that have the system refuse one exact
// allocation, with no cap on the address space and no timing: the Nth malloc of exactly
// TOLUM_ALLOC_SEAM's bytes answers null with ENOMEM, as a system out of memory would; every other
// allocation goes through.
//
//   TOLUM_ALLOC_SEAM="38400 1"
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

using Malloc = void* (*)(std::size_t);

// Read without allocating: the seam runs before anything else of the process.
struct Wanted {
  std::size_t bytes = 0;
  long nth = 0;
  Wanted() {
    const char* text = std::getenv("TOLUM_ALLOC_SEAM");
    if (!text) return;
    char* end = nullptr;
    bytes = std::strtoul(text, &end, 10);
    nth = end && *end == ' ' ? std::strtol(end + 1, nullptr, 10) : 0;
  }
};

std::atomic<long> g_seen{0};
std::atomic<Malloc> g_real{nullptr};
std::atomic<bool> g_resolving{false};
// What dlsym asks for while the real malloc is being found, should it ask: never given back.
alignas(std::max_align_t) char g_early[4096];
std::atomic<std::size_t> g_earlyUsed{0};

Malloc Real() {
  Malloc real = g_real.load();
  if (!real && !g_resolving.exchange(true)) {
    real = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "malloc"));
    g_real.store(real);
  }
  return real;
}

}  // namespace

extern "C" void* malloc(std::size_t n) {
  const Malloc real = Real();
  if (!real) {
    const std::size_t size = (n + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
    const std::size_t at = g_earlyUsed.fetch_add(size);
    return at + size <= sizeof g_early ? g_early + at : nullptr;
  }
  static const Wanted wanted;
  if (wanted.nth > 0 && n == wanted.bytes && g_seen.fetch_add(1) + 1 == wanted.nth) {
    errno = ENOMEM;
    return nullptr;
  }
  return real(n);
}
