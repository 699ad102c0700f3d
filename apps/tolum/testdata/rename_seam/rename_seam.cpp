// Loaded before tolum (LD_PRELOAD) by the process tests that cut a run at one exact point, with no
// timing: a rename onto a file of the name TOLUM_RENAME_SEAM gives, the Nth time, ends the process
// by SIGKILL right after it lands ("kill"), asks it to stop by SIGTERM right after it lands, as a
// user's Ctrl-C would ("stop"), stops it twice, as a user's double Ctrl-C, right before the rename
// ("before2") or right after it lands ("after2"), ends it by SIGKILL right before the rename, its
// file whole under the temporary name ("prekill"), or fails with "No space left on device" ("fail").
// "closekill" ends it by SIGKILL as the Nth temporary file of that name is closed, written whole:
// before the run may learn of it at the rename.
//
//   TOLUM_RENAME_SEAM="kill tolum_grid_c4d00002.cache 1"    TOLUM_RENAME_SEAM="fail run.txt 3"
//   TOLUM_RENAME_SEAM="stop tolum_grid_c4d00005.cache 1"    TOLUM_RENAME_SEAM="before2 0001.txt 1"
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Seam {
  char action[16] = {};
  char name[256] = {};
  int nth = 0;
  std::atomic<int> seen{0};
  Seam() {
    if (const char* wanted = std::getenv("TOLUM_RENAME_SEAM"))
      if (std::sscanf(wanted, "%15s %255s %d", action, name, &nth) != 3) nth = 0;
  }
  bool Meets(const char* to) const {
    const char* base = std::strrchr(to, '/');
    return nth > 0 && std::strcmp(base ? base + 1 : to, name) == 0;
  }
};

}  // namespace

Seam& TheSeam() {
  static Seam seam;
  return seam;
}

extern "C" int close(int fd) {
  using Close = int (*)(int);
  static const Close real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
  Seam& seam = TheSeam();
  bool kill = false;
  if (seam.nth > 0 && std::strcmp(seam.action, "closekill") == 0) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      const char* base = std::strrchr(path, '/');
      base = base ? base + 1 : path;
      const std::size_t length = std::strlen(seam.name);
      kill = base[0] == '.' && std::strncmp(base + 1, seam.name, length) == 0 &&
             std::strncmp(base + 1 + length, ".tmp-", 5) == 0 && ++seam.seen == seam.nth;
    }
  }
  const int result = real(fd);
  if (kill) std::raise(SIGKILL);
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  Seam& seam = TheSeam();
  const bool meets = seam.Meets(to);
  if (meets && std::strcmp(seam.action, "fail") == 0 && ++seam.seen == seam.nth) {
    errno = ENOSPC;
    return -1;
  }
  const auto stopTwice = [] {
    std::raise(SIGTERM);
    std::raise(SIGTERM);
  };
  if (meets && std::strcmp(seam.action, "before2") == 0 && ++seam.seen == seam.nth) stopTwice();
  if (meets && std::strcmp(seam.action, "prekill") == 0 && ++seam.seen == seam.nth) std::raise(SIGKILL);
  const int result = real(from, to);
  const bool kill = std::strcmp(seam.action, "kill") == 0, stop = std::strcmp(seam.action, "stop") == 0;
  const bool after2 = std::strcmp(seam.action, "after2") == 0;
  if (meets && result == 0 && (kill || stop || after2) && ++seam.seen == seam.nth) {
    if (after2) stopTwice();
    else std::raise(kill ? SIGKILL : SIGTERM);
  }
  return result;
}
