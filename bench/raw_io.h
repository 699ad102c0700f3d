// The raw-I/O peer of the file benchmarks: whole buffers through write()/read(), and files flushed
// before they are timed as a reader meets them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace benchsupport {

inline void WriteAll(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w <= 0) return;
    c += w;
    n -= std::size_t(w);
  }
}

inline void ReadAll(int fd, void* p, std::size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, c, n);
    if (r <= 0) return;
    c += r;
    n -= std::size_t(r);
  }
}

// A file as a reader meets it: written earlier and flushed, like the peer's file. The first reads
// right after a large write of the file take about twice as long, with plain read() as much as with
// the code measured: timing them would measure the write, not the reader.
inline void Settle(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

// The peer's two timed steps: a file replaced by the bytes, and read back whole into `buffer`.
inline void WriteFileRaw(const std::filesystem::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  WriteAll(fd, bytes.data(), bytes.size());
  ::close(fd);
}

inline void ReadFileRaw(const std::filesystem::path& p, std::string& buffer) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  ReadAll(fd, buffer.data(), buffer.size());
  ::close(fd);
}

// The table of a cache's frame write and read (BM_CacheWrite, BM_CacheRead) beside the raw peer
// (BM_RawWrite, BM_RawRead), from the medians in nanoseconds, and the share of the load that
// `allocation` (a benchmark making and freeing what a load makes) takes, and the write's encoding
// alone (BM_CacheEncode).
inline void PrintCacheTable(std::map<std::string, double>& m, double megabytes, const char* allocation) {
  auto rate = [&](const char* b) { return megabytes / (m[b] / 1e9); };
  std::printf("%-10s %10s %10s %10s %10s %8s\n", "", "cache ms", "MB/s", "raw ms", "MB/s", "ratio");
  const struct {
    const char* name;
    const char* ours;
    const char* peer;
  } rows[] = {{"write", "BM_CacheWrite", "BM_RawWrite"}, {"read", "BM_CacheRead", "BM_RawRead"}};
  for (const auto& r : rows)
    std::printf("%-10s %10.1f %10.0f %10.1f %10.0f %7.2fx\n", r.name, m[r.ours] / 1e6, rate(r.ours), m[r.peer] / 1e6,
                rate(r.peer), m[r.ours] / m[r.peer]);
  std::printf("allocation share of the load: %.0f%% (%.1f ms of %.1f ms)\n", 100.0 * m[allocation] / m["BM_CacheRead"],
              m[allocation] / 1e6, m["BM_CacheRead"] / 1e6);
  std::printf("encoding alone (into /dev/null): %.1f ms\n", m["BM_CacheEncode"] / 1e6);
}

}  // namespace benchsupport
