// Loaded before tolum (LD_PRELOAD) by the process tests of threads the system refuses: after the
// first N threads are made, every thread the process asks for is refused as a system at its limit
// refuses one (EAGAIN).
//
//   TOLUM_THREAD_SEAM="refuse 0"    TOLUM_THREAD_SEAM="refuse 1"
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Seam {
  int made = -1;  // threads made before the refusals start; -1: none refused
  std::atomic<int> asked{0};
  Seam() {
    char action[8] = {};
    if (const char* wanted = std::getenv("TOLUM_THREAD_SEAM"))
      if (std::sscanf(wanted, "%7s %d", action, &made) != 2 || std::strcmp(action, "refuse") != 0) made = -1;
  }
};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  static Seam seam;
  if (seam.made >= 0 && seam.asked.fetch_add(1) >= seam.made) return EAGAIN;
  return real(thread, attr, start, arg);
}
