#include "run_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <climits>
#include <sstream>

#include "host/file_system.h"
#include "host/output_files.h"

#ifndef TOLUM_VERSION
#define TOLUM_VERSION "unknown"
#endif

namespace tolum {

namespace fs = std::filesystem;

const char* ProgramVersion() { return TOLUM_VERSION; }

std::string ContentHash(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : bytes) h = (h ^ std::uint8_t(c)) * 1099511628211ull;
  char text[32];
  std::snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(h));
  return text;
}

void RunRecord::AddWritten(const fs::path& folder, const std::vector<std::string>& paths) {
  std::error_code ec;
  const fs::path base = fs::absolute(folder, ec).lexically_normal();
  for (const std::string& p : paths) {
    const fs::path rel = fs::absolute(p, ec).lexically_normal().lexically_relative(base);
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") continue;
    const std::string name = rel.generic_string();
    if (writtenIndex.insert(name).second) written.push_back(name);
  }
}

std::string RunRecord::FrameRanges() const {
  std::string out;
  for (auto it = frames.begin(); it != frames.end();) {
    const LLONG first = *it;
    LLONG last = first;
    while (++it != frames.end() && *it == last + 1) ++last;
    if (!out.empty()) out += ' ';
    out += std::to_string(first);
    if (last != first) out += ".." + std::to_string(last);
  }
  return out;
}

std::string RunRecord::Text() const {
  std::string text = "tolum run record\nscene " + scene + "\nscene hash " + hash + "\nversion " + version +
                     "\nframes " + FrameRanges() + "\n";
  for (const std::string& w : written) text += "written " + w + "\n";
  return text;
}

namespace {

bool StartsWith(const std::string& s, const char* prefix, std::string& rest) {
  const size_t n = std::strlen(prefix);
  if (s.compare(0, n, prefix) != 0) return false;
  rest = s.substr(n);
  return true;
}

// Frames are 32-bit in a scene; the record holds no more of them than kMaxRecordedFrames. FALSE
// with `why` for anything else.
bool ParseFrames(const std::string& text, std::set<LLONG>& frames, std::string& why) {
  std::istringstream in(text);
  const auto frame = [&](const std::string& digits, LLONG& out) {
    size_t used = 0;
    try {
      out = std::stoll(digits, &used);
    } catch (const std::exception&) {
      return false;
    }
    return used == digits.size() && out >= INT32_MIN && out <= INT32_MAX;
  };
  for (std::string part; in >> part;) {
    const size_t dots = part.find("..");
    LLONG a = 0, b = 0;
    if (!frame(part.substr(0, dots), a) || (dots != std::string::npos && !frame(part.substr(dots + 2), b))) {
      why = "the frames \"" + part.substr(0, 40) + "\" are no frame numbers of a scene";
      return false;
    }
    if (dots == std::string::npos) b = a;
    if (b < a) {
      why = "the frames \"" + part.substr(0, 40) + "\" run backwards";
      return false;
    }
    if (b - a >= LLONG(kMaxRecordedFrames - frames.size())) {
      why = "it lists more than " + std::to_string(kMaxRecordedFrames) + " frames";
      return false;
    }
    for (LLONG f = a; f <= b; ++f) frames.insert(f);
  }
  return true;
}

}  // namespace

RecordRead ReadRunRecord(const fs::path& folder, RunRecord& record, std::string& why) {
  const fs::path file = folder / kRunRecordName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return RecordRead::None;
  std::string bytes;
  if (!ReadRegularFile(file, kMaxRunRecordBytes, bytes, why)) {
    why = file.string() + " " + why;
    return RecordRead::Damaged;
  }
  std::istringstream in(bytes);
  std::string line, rest, frames;
  bool head = false;
  bool ok = true;
  while (std::getline(in, line)) {
    if (line == "tolum run record") head = true;
    else if (StartsWith(line, "scene hash ", rest)) record.hash = rest;
    else if (StartsWith(line, "scene ", rest)) record.scene = rest;
    else if (StartsWith(line, "version ", rest)) record.version = rest;
    else if (StartsWith(line, "frames", rest)) {
      if (ok && !ParseFrames(rest, record.frames, frames)) ok = false;
    } else if (StartsWith(line, "written ", rest)) {
      if (record.writtenIndex.insert(rest).second) record.written.push_back(rest);
    } else if (!line.empty()) ok = false;
  }
  if (head && ok && !record.hash.empty() && !record.version.empty()) return RecordRead::Read;
  why = file.string() + " is not a run record tolum can read" + (frames.empty() ? "" : ": " + frames);
  return RecordRead::Damaged;
}

bool ReadRegularFile(const fs::path& file, std::uintmax_t limit, std::string& bytes, std::string& why) {
  bytes.clear();
  // No final link, and a pipe or device opens without waiting for a writer; neither is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ELOOP ? "is a symbolic link, not a file" : "cannot be read: " + hostimpl::SystemReason();
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) why = "cannot be read: " + hostimpl::SystemReason();
  else if (!S_ISREG(st.st_mode)) ok = false, why = S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file";
  else if (std::uintmax_t(st.st_size) > limit) ok = false, why = "is larger than " + std::to_string(limit) + " bytes";
  if (ok) {
    bytes.resize(std::size_t(st.st_size));
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) ok = false, why = "cannot be read: " + hostimpl::SystemReason();
      if (n <= 0) break;
      done += std::size_t(n);
    }
    bytes.resize(done);  // a file that shrank while read gives what it still held
  }
  ::close(fd);
  if (!ok) bytes.clear();
  return ok;
}

namespace {

char g_lockPath[4096];
std::atomic<int> g_lockSet{0};

}  // namespace

void RemoveOwnLockFile() noexcept {
  if (g_lockSet.load()) ::unlink(g_lockPath);
}

namespace {

// A new lock file, locked, renamed onto `path`; -1 with `why`.
int ReplaceLockFile(const fs::path& path, std::string& why) {
  const std::string temp = path.string() + ".new-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    why = path.string() + ": " + hostimpl::SystemReason();
    if (fd >= 0) {
      ::unlink(temp.c_str());
      ::close(fd);
    }
    return -1;
  }
  return fd;
}

}  // namespace

FolderLock::~FolderLock() { Release(); }

FolderLock::Result FolderLock::Take(const fs::path& folder, long& other, std::string& why) {
  Release();
  other = 0;
  path_ = folder / "run.lock";
  if (path_.string().size() >= sizeof g_lockPath) {
    why = path_.string() + ": " + std::strerror(ENAMETOOLONG);
    return Result::Failed;
  }
  // The lock is the file's flock, which the system lets go when its process ends however it ends;
  // the process id in it is only for the message. A file another run removed while this one waited
  // for it is no lock: try again on the new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
      why = path_.string() + ": " + (errno == ELOOP ? std::string("is a symbolic link") : hostimpl::SystemReason());
      return Result::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = path_.string() + ": is not a regular file";
      ::close(fd);
      return Result::Failed;
    }
    char text[64] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    other = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      // The holder names itself just after it took the lock: a moment for that, no more.
      for (int wait = 0; e == EWOULDBLOCK && other <= 0 && wait < 200; ++wait) {
        const timespec pause{0, 5000000};
        ::nanosleep(&pause, nullptr);
        const ssize_t r = ::pread(fd, text, sizeof text - 1, 0);
        text[r > 0 ? r : 0] = '\0';
        other = r > 0 ? std::strtol(text, nullptr, 10) : 0;
      }
      ::close(fd);
      if (e == EWOULDBLOCK) return Result::Busy;
      why = path_.string() + ": " + std::strerror(e);
      return Result::Failed;
    }
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
      ::close(fd);
      continue;
    }
    // Read again under the lock: the holder may have written it since.
    const ssize_t m = ::pread(fd, text, sizeof text - 1, 0);
    text[m > 0 ? m : 0] = '\0';
    other = m > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (now.st_nlink > 1) {
      // A second name of a file elsewhere (a hard link), which no run made: a lock file of its own,
      // locked before it takes the name, replaces it. Runs that wait on the old one then find
      // the name moved and try the new one.
      other = 0;
      const int own = ReplaceLockFile(path_, why);
      ::close(fd);
      if (own < 0) return Result::Failed;
      fd = own;
    }
    const std::string mine = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, mine.data(), mine.size(), 0) != ssize_t(mine.size())) {
      why = path_.string() + ": " + hostimpl::SystemReason();
      ::close(fd);
      return Result::Failed;
    }
    fd_ = fd;
    std::memcpy(g_lockPath, path_.c_str(), path_.string().size() + 1);
    g_lockSet = 1;
    return other > 0 ? Result::TakenOver : Result::Taken;
  }
  why = path_.string() + ": kept changing while tolum tried to take it";
  return Result::Failed;
}

void FolderLock::Release() {
  if (fd_ < 0) return;
  g_lockSet = 0;
  ::unlink(path_.c_str());  // before the lock goes: a run waiting on this file tries the next one
  ::close(fd_);
  fd_ = -1;
}

namespace {

// The temporary file of the write in progress, for a second Ctrl-C; set only while `g_tempSet`.
char g_tempPath[4096];
std::atomic<int> g_tempSet{0};

}  // namespace

void RemoveOwnFileInProgress() noexcept {
  if (g_tempSet.load()) ::unlink(g_tempPath);
}

namespace {

// A new file beside `file` under a temporary name of this process, its path in g_tempPath for a
// second Ctrl-C; -1 with errno set.
int CreateTemporary(const fs::path& file, std::string& temp) {
  temp = hostimpl::TemporaryNameBeside(file).string();
  if (temp.size() >= sizeof g_tempPath) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
  g_tempSet = 1;  // before the file exists: a signal between its creation and this would leave it
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    g_tempSet = 0;
    errno = e;
  }
  return fd;
}

// The temporary file onto its final name: whatever the name held goes, a second name of another
// file (a hard link) included, and that file keeps its bytes.
bool RenameOnto(const std::string& temp, const fs::path& file) {
  hostimpl::BeginOutputChange();
  const bool ok = ::rename(temp.c_str(), file.c_str()) == 0;
  const int e = errno;
  hostimpl::EndOutputChange();
  if (!ok) ::unlink(temp.c_str());
  g_tempSet = 0;
  errno = e;
  return ok;
}

}  // namespace

bool WriteFileAtomically(const fs::path& file, const std::string& bytes, std::string& why) {
  std::string temp;
  auto fail = [&](bool remove) {
    why = hostimpl::SystemReason();
    if (remove) {
      ::unlink(temp.c_str());
      g_tempSet = 0;
    }
    return false;
  };
  const int fd = CreateTemporary(file, temp);
  if (fd < 0) return fail(false);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return fail(true);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return fail(true);
  }
  if (::close(fd) != 0) return fail(true);
  if (!RenameOnto(temp, file)) return fail(false);
  return true;
}

int OpenOutputFile(const fs::path& file, std::string& why) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) why = "is a symbolic link; tolum writes no file through a link";
    else if (S_ISDIR(st.st_mode)) why = "Is a directory";
    else if (!S_ISREG(st.st_mode)) why = "is not a regular file (a pipe, socket or device)";
    if (!S_ISREG(st.st_mode)) return -1;
  } else if (errno != ENOENT) {
    why = hostimpl::SystemReason();
    return -1;
  }
  // A new file renamed onto the name, never the old one emptied: that may be a second name of a
  // file elsewhere.
  std::string temp;
  const int fd = CreateTemporary(file, temp);
  if (fd < 0 || !RenameOnto(temp, file)) {
    why = hostimpl::SystemReason();
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<fs::path> RecordedFilesInside(const fs::path& folder, const RunRecord& record) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  std::vector<fs::path> out;
  for (const std::string& name : record.written) {
    const fs::path rel = fs::path(name).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || rel.filename().empty()) continue;
    // The run's own files are never among them, whatever a record says: the live lock moved or
    // deleted would let a second run in.
    if (rel.parent_path().empty() && (rel == kRunRecordName || rel == "run.lock" || rel == "log.txt")) continue;
    const fs::path path = base / rel;
    // A folder on the way may be a link out of the run's folder: what it names must lie inside.
    const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    const fs::path inside = parent.lexically_relative(base);
    if (ec || inside.empty() || *inside.begin() == "..") continue;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    out.push_back(path);
  }
  return out;
}

std::size_t DeleteRecordedFiles(const fs::path& folder, const RunRecord& record, std::vector<std::string>& failures) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  std::size_t deleted = 0;
  std::set<fs::path, std::greater<>> emptied;  // deepest first
  for (const fs::path& path : RecordedFilesInside(folder, record)) {
    if (fs::remove(path, ec)) {
      ++deleted;
      for (fs::path p = path.parent_path(); p != base && p.string().size() > base.string().size(); p = p.parent_path())
        emptied.insert(p);
    } else {
      failures.push_back(path.string() + ": " + ec.message());
    }
  }
  for (const fs::path& p : emptied) fs::remove(p, ec);  // only when empty
  return deleted;
}

}  // namespace tolum
