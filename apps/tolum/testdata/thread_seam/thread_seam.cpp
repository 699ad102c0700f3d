// Loaded before tolum (LD_PRELOAD) by the process tests of threads the system refuses: after the
// first N threads are made, every thread the process asks for is refused as a system at its limit
// refuses one (EAGAIN) ("refuse"); with "stop", the first refused thread of the standard library's
// (std::thread: a file's writer, not a host thread) also asks the process to stop by SIGTERM, as a
// user's Ctrl-C would, while the caller goes on with that thread's work.
//
//   TOLUM_THREAD_SEAM="refuse 0"    TOLUM_THREAD_SEAM="stop 0"
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Seam {
  char action[8] = {};
  int made = -1;  // threads made before the refusals start; -1: none refused
  std::atomic<int> asked{0};
  std::atomic<bool> stopped{false};
  Seam() {
    if (const char* wanted = std::getenv("TOLUM_THREAD_SEAM"))
      if (std::sscanf(wanted, "%7s %d", action, &made) != 2) made = -1;
  }
};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  static Seam seam;
  if (seam.made >= 0 && seam.asked.fetch_add(1) >= seam.made) {
    Dl_info where{};
    const bool standard = ::dladdr(reinterpret_cast<void*>(start), &where) != 0 && where.dli_fname &&
                          std::strstr(where.dli_fname, "libstdc++") != nullptr;
    if (std::strcmp(seam.action, "stop") == 0 && standard && !seam.stopped.exchange(true)) ::kill(::getpid(), SIGTERM);
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}
