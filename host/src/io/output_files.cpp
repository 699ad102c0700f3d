#include "host/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "pending_output.h"

namespace fs = std::filesystem;

namespace hostimpl {
namespace {

// Temporary files of the writes in progress, for a signal handler: a slot is claimed (0 -> 1), its
// path written, then published (2). The handler takes a published slot (2 -> 3) while it unlinks,
// so its owner never rewrites a path being read; the owner frees only a published slot (2 -> 0).
constexpr int kSlots = 256;
constexpr std::size_t kPathBytes = 4096;
struct Slot {
  std::atomic<int> state{0};
  char path[kPathBytes];
};
Slot g_slots[kSlots];

int ClaimSlot(const std::string& path) {
  if (path.size() >= kPathBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(2, std::memory_order_release);
    return i;
  }
  return -1;  // more writers than slots: that file is not removed on an interrupt
}

void ReleaseSlot(int i) {
  if (i < 0) return;
  for (;;) {
    int expected = 2;
    if (g_slots[i].state.compare_exchange_weak(expected, 0, std::memory_order_acq_rel)) return;
    // A handler on another thread is unlinking this path; it is done within a system call.
  }
}

std::atomic<unsigned long> g_counter{0};

LandingCheck& Landing() {
  static LandingCheck check;
  return check;
}

ReadGate& Gate() {
  static ReadGate gate;
  return gate;
}

HoldingCheck& Holding() {
  static HoldingCheck check;
  return check;
}

std::mutex& ActivityMutex() {
  static std::mutex m;
  return m;
}
FileActivity& Activity() {
  static FileActivity a;
  return a;
}

void NoteWritten(const fs::path& file, LLONG bytes) {
  std::lock_guard lock(ActivityMutex());
  Activity().written.push_back(file.string());
  Activity().bytesWritten += bytes;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

// The bytes of `from` at the start of `fd`, which is left at offset 0.
bool CopyInto(const fs::path& from, int fd) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t r = ::read(in, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0 || !(ok = WriteAll(fd, buffer, std::size_t(r)))) break;
  }
  const int err = errno;
  ::close(in);
  errno = err;
  return ok && ::lseek(fd, 0, SEEK_SET) == 0;
}

}  // namespace

std::filesystem::path TemporaryNameBeside(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  if (name.size() > 200) name.resize(200);
  // Appended piece by piece: g++ 12's -Wrestrict misreads the inlined concatenations.
  std::string temp = ".";
  temp += name;
  temp += ".tmp-";
  temp += std::to_string(::getpid());
  temp += '-';
  temp += std::to_string(g_counter.fetch_add(1) + 1);
  return file.parent_path() / temp;
}

void SetLandingCheck(LandingCheck check) { Landing() = std::move(check); }

void SetReadGate(ReadGate gate) { Gate() = std::move(gate); }

bool MayRead(const fs::path& file) { return !Gate() || Gate()(file); }

void SetHoldingCheck(HoldingCheck check) { Holding() = std::move(check); }

bool MayHoldFrame(const fs::path& file) { return !Holding() || Holding()(file); }

FileActivity TakeFileActivity() {
  std::lock_guard lock(ActivityMutex());
  return std::exchange(Activity(), FileActivity{});
}

void RemoveFilesInProgress() noexcept {
  for (Slot& s : g_slots) {
    int expected = 2;
    if (!s.state.compare_exchange_strong(expected, 3, std::memory_order_acquire)) continue;
    ::unlink(s.path);
    s.state.store(2, std::memory_order_release);
  }
}

namespace {

std::atomic<int> g_changesUnderWay{0};
std::atomic<int> g_changesHalted{0};

}  // namespace

void BeginOutputChange() noexcept {
  // Under way first, then the halt looked at: a handler that halts sees this one or it sees the halt.
  g_changesUnderWay.fetch_add(1);
  if (!g_changesHalted.load()) return;
  g_changesUnderWay.fetch_sub(1);
  for (;;) {
    const timespec pause{1, 0};
    ::nanosleep(&pause, nullptr);
  }
}

void EndOutputChange() noexcept { g_changesUnderWay.fetch_sub(1); }

void HaltOutputChanges() noexcept {
  g_changesHalted.store(1);
  for (int wait = 0; wait < 200 && g_changesUnderWay.load() > 0; ++wait) {
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

void NoteFileRead(const fs::path& file) {
  std::lock_guard lock(ActivityMutex());
  Activity().read.push_back(file.string());
}

void NoteFileRemoved(const fs::path& file) {
  std::lock_guard lock(ActivityMutex());
  Activity().removed.push_back(file.string());
}

void NoteOutputFailure(const fs::path& file, const std::string& reason) {
  std::lock_guard lock(ActivityMutex());
  Activity().failures.push_back({file.string(), reason});
}

int PendingOutput::Begin(const fs::path& final, bool keep_content) {
  Abandon();
  final_ = final;
  err_ = 0;
  special_ = false;
  fs::path dest = final;
  struct stat st;
  const bool exists = ::lstat(final.c_str(), &st) == 0;
  auto refuse = [&](int err, const char* reason = nullptr) {
    NoteOutputFailure(final_, reason ? reason : std::strerror(err));
    errno = err;
    return -1;
  };
  // A link planted where a file is written would carry the write wherever it points; a pipe would
  // hold the writer until someone reads.
  if (exists && S_ISLNK(st.st_mode)) return refuse(ELOOP, "is a symbolic link; no file is written through a link");
  if (exists && S_ISDIR(st.st_mode)) return refuse(EISDIR);
  if (exists && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
    return refuse(EINVAL, "is a pipe or socket, not a file");
  if (exists && !S_ISREG(st.st_mode)) {
    // A device (the null device, a full disk's stand-in) is written in place.
    fd_ = ::open(dest.c_str(), (keep_content ? O_RDWR : O_WRONLY | O_TRUNC) | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return refuse(errno);
    special_ = true;
    active_ = true;
    return fd_;
  }
  // A write-protected file is refused as it was when written in place.
  if (exists && ::access(dest.c_str(), W_OK) != 0) return refuse(errno);

  const fs::path temp = TemporaryNameBeside(dest);
  std::error_code ec;
  fs::path absolute = fs::absolute(temp, ec);
  temp_ = (ec ? temp : absolute).string();
  dest_ = dest.string();
  slot_ = ClaimSlot(temp_);
  fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    const int err = errno;
    ReleaseSlot(std::exchange(slot_, -1));
    return refuse(err);
  }
  active_ = true;
  if (exists) ::fchmod(fd_, st.st_mode & 07777);
  if (keep_content && exists && !CopyInto(dest, fd_)) {
    const int err = errno;
    NoteError(err);
    Finish(false);
    errno = err;
    return -1;
  }
  return fd_;
}

bool PendingOutput::CopyFrom(const fs::path& source) {
  struct stat st;
  if (fd_ < 0 || ::stat(source.c_str(), &st) != 0 || !CopyInto(source, fd_) || ::fchmod(fd_, st.st_mode & 07777) != 0) {
    NoteError(fd_ < 0 ? EBADF : errno);
    return false;
  }
  return true;
}

void PendingOutput::Fail(const std::string& reason) { NoteOutputFailure(final_, reason); }

bool PendingOutput::Finish(bool ok) {
  if (!active_) {
    errno = EBADF;
    return false;
  }
  active_ = false;
  if (!ok && err_ == 0) err_ = ECANCELED;
  if (fd_ >= 0) {
    if (err_ == 0 && !special_ && ::fsync(fd_) != 0) NoteError(errno);
    if (::close(fd_) != 0) NoteError(errno);
    fd_ = -1;
  }
  if (special_) {
    if (err_ == 0) return true;
    Fail(std::strerror(err_));
    errno = err_;
    return false;
  }
  struct stat st;
  LLONG bytes = 0;
  std::string refused;
  if (err_ == 0) {
    // The landing check (the owner learns of the file) and the rename are one change: a second stop
    // halts before both or after both, never between.
    BeginOutputChange();
    if (Landing() && !Landing()(final_, refused)) err_ = EIO;
    if (err_ == 0) {
      if (::stat(temp_.c_str(), &st) == 0) bytes = LLONG(st.st_size);
      if (::rename(temp_.c_str(), dest_.c_str()) != 0) NoteError(errno);
    }
    EndOutputChange();
  }
  if (err_ != 0) ::unlink(temp_.c_str());
  ReleaseSlot(std::exchange(slot_, -1));
  if (err_ == 0) {
    NoteWritten(final_, bytes);
    return true;
  }
  Fail(refused.empty() ? std::string(std::strerror(err_)) : refused);
  errno = err_;
  return false;
}

void PendingOutput::Abandon() {
  if (!active_) return;
  const int keep = errno;
  Finish(false);
  errno = keep;
}

}  // namespace hostimpl
