#include "run_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <climits>
#include <sstream>
#include <string_view>

#define XXH_INLINE_ALL
#include <xxhash.h>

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

LLONG RunRecord::FrameOf(const std::string& path) const {
  const auto it = owner_.find(path);
  return it == owner_.end() ? kNoFrame : it->second;
}

const std::vector<RecordedFile>& RunRecord::FilesOf(LLONG frame) const {
  static const std::vector<RecordedFile> kNone;
  const auto it = files_.find(frame);
  return it == files_.end() ? kNone : it->second;
}

std::vector<std::string> RunRecord::Files() const {
  std::vector<std::string> out;
  out.reserve(owner_.size());
  for (const auto& [frame, files] : files_)
    for (const RecordedFile& f : files) out.push_back(f.path);
  for (const std::string& p : unframed_)
    if (const auto it = owner_.find(p); it != owner_.end() && it->second == kNoFrame) out.push_back(p);
  return out;
}

void RunRecord::Forget(const std::string& path) {
  const auto it = owner_.find(path);
  if (it == owner_.end()) return;
  // An unframed path leaves its list lazily: Text and Files skip what owner_ no longer holds.
  if (it->second != kNoFrame) {
    auto& list = files_[it->second];
    list.erase(std::remove_if(list.begin(), list.end(), [&](const RecordedFile& f) { return f.path == path; }),
               list.end());
  }
  owner_.erase(it);
}

void RunRecord::Complete(LLONG frame, std::vector<RecordedFile> files) {
  for (const RecordedFile& f : FilesOf(frame)) owner_.erase(f.path);
  files_.erase(frame);
  std::vector<RecordedFile> kept;
  for (RecordedFile& f : files) {
    if (FrameOf(f.path) == frame) continue;  // listed twice in `files`
    Forget(f.path);
    owner_[f.path] = frame;
    kept.push_back(std::move(f));
  }
  files_[frame] = std::move(kept);
  frames.insert(frame);
}

void RunRecord::Mark(LLONG frame, std::vector<std::string> notHeld) {
  if (notHeld.empty()) {
    whole.insert(frame);
    lacks_.erase(frame);
  } else {
    whole.erase(frame);
    lacks_[frame] = std::move(notHeld);
  }
}

const std::vector<std::string>& RunRecord::LacksOf(LLONG frame) const {
  static const std::vector<std::string> kNone;
  const auto it = lacks_.find(frame);
  return it == lacks_.end() ? kNone : it->second;
}

void RunRecord::LeaveOut(LLONG frame, const std::set<std::string>& keep) {
  frames.erase(frame);
  whole.erase(frame);
  lacks_.erase(frame);
  const auto it = files_.find(frame);
  if (it == files_.end()) return;
  std::vector<RecordedFile> kept;
  for (RecordedFile& f : it->second) {
    if (keep.count(f.path)) kept.push_back(std::move(f));
    else owner_.erase(f.path);
  }
  it->second = std::move(kept);
}

bool RunRecord::List(LLONG frame, RecordedFile file) {
  if (!owner_.emplace(file.path, frame).second) return false;
  files_[frame].push_back(std::move(file));
  return true;
}

void RunRecord::ListPending(LLONG frame, const std::string& path) {
  if (owner_.count(path)) return;
  RecordedFile f;
  f.path = path;
  f.pending = true;
  List(frame, std::move(f));
}

bool RunRecord::AddUnframed(const std::string& path) {
  if (!owner_.emplace(path, kNoFrame).second) return false;
  unframed_.push_back(path);
  return true;
}

namespace {

std::string Ranges(const std::set<LLONG>& frames) {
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

}  // namespace

std::string RunRecord::FrameRanges() const { return Ranges(frames); }

std::string RunRecord::Text() const {
  std::set<LLONG> wholeFrames;
  for (const LLONG f : whole)
    if (frames.count(f)) wholeFrames.insert(f);
  std::string text = "tolum run record\nformat 3\nscene " + scene + "\nscene hash " + hash + "\nversion " + version +
                     "\nframes " + FrameRanges() + "\nwhole" + (wholeFrames.empty() ? "" : " " + Ranges(wholeFrames)) + "\n";
  for (const auto& [frame, names] : lacks_)
    if (frames.count(frame))
      for (const std::string& n : names) text += "lacks " + std::to_string(frame) + " " + n + "\n";
  for (const auto& [frame, files] : files_)
    for (const RecordedFile& f : files)
      text += f.pending ? "pending " + std::to_string(frame) + " " + f.path + "\n"
                        : (f.output ? "output " : "file ") + std::to_string(frame) + " " + std::to_string(f.size) +
                              " " + f.hash + " " + f.path + "\n";
  for (const std::string& p : unframed_)
    if (const auto it = owner_.find(p); it != owner_.end() && it->second == kNoFrame) text += "written " + p + "\n";
  return text;
}

bool FileDigest(const fs::path& file, RecordedFile& digest, std::string& why) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ENOENT ? "is missing" : errno == ELOOP ? "is a symbolic link" : hostimpl::SystemReason();
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) why = hostimpl::SystemReason();
  else if (!S_ISREG(st.st_mode)) ok = false, why = S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file";
  XXH3_state_t* state = ok ? XXH3_createState() : nullptr;
  if (ok && (!state || XXH3_64bits_reset(state) != XXH_OK)) ok = false, why = "out of memory";
  std::uintmax_t size = 0;
  if (ok) {
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) ok = false, why = hostimpl::SystemReason();
      if (n <= 0) break;
      XXH3_64bits_update(state, buffer.data(), std::size_t(n));
      size += std::uintmax_t(n);
    }
  }
  if (ok) {
    char text[32];
    std::snprintf(text, sizeof text, "xxh3:%016llx", static_cast<unsigned long long>(XXH3_64bits_digest(state)));
    digest.size = size;
    digest.hash = text;
  }
  if (state) XXH3_freeState(state);
  ::close(fd);
  return ok;
}

std::string RecordPathFault(const std::string& path) {
  if (path.empty()) return "is empty";
  if (path[0] == '/') return "is absolute";
  if (std::any_of(path.begin(), path.end(), [](char c) { return std::uint8_t(c) < 0x20 || c == 0x7f; }))
    return "holds a control character";
  std::size_t parts = 0;
  for (std::size_t at = 0; at <= path.size(); ++parts) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + at, end - at);
    if (part.empty() || part == ".") return "is not in one spelling (an empty or \".\" part)";
    if (part == "..") return "reaches out through \"..\"";
    at = end + 1;
  }
  if (parts == 1 && (path == kRunRecordName || path == "run.lock" || path == "log.txt"))
    return "is the run's own record, lock or log";
  return {};
}

namespace {

bool StartsWith(std::string_view s, std::string_view prefix, std::string_view& rest) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  rest = s.substr(prefix.size());
  return true;
}

// Frames are 32-bit in a scene.
bool FrameNumber(std::string_view digits, LLONG& out) {
  if (digits.empty() || digits.size() > 12) return false;
  size_t used = 0;
  try {
    out = std::stoll(std::string(digits), &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == digits.size() && out >= INT32_MIN && out <= INT32_MAX;
}

// The record holds no more of them than kMaxRecordedFrames. FALSE with `why` for anything else.
bool ParseFrames(std::string_view text, std::set<LLONG>& frames, std::string& why) {
  std::istringstream in{std::string(text)};
  for (std::string part; in >> part;) {
    const size_t dots = part.find("..");
    LLONG a = 0, b = 0;
    const std::string_view whole(part);
    if (!FrameNumber(whole.substr(0, dots), a) ||
        (dots != std::string::npos && !FrameNumber(whole.substr(dots + 2), b))) {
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

// "F SIZE xxh3:HEX PATH" of a file line. FALSE for anything else.
bool ParseFile(std::string_view text, LLONG& frame, RecordedFile& file) {
  const auto word = [&](std::string_view& w) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return false;
    w = text.substr(0, space);
    text.remove_prefix(space + 1);
    return true;
  };
  std::string_view f, size, hash;
  if (!word(f) || !word(size) || !word(hash) || !FrameNumber(f, frame)) return false;
  if (size.empty() || size.size() > 18 ||
      !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (hash.size() != 21 || hash.substr(0, 5) != "xxh3:" ||
      !std::all_of(hash.begin() + 5, hash.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return false;
  file.size = std::stoull(std::string(size));
  file.hash = std::string(hash);
  file.path = std::string(text);
  return true;
}

}  // namespace

RecordRead ReadRunRecord(const fs::path& folder, RunRecord& record, std::string& why,
                         const std::function<bool()>& stop) {
  record = RunRecord();
  const fs::path file = folder / kRunRecordName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return RecordRead::None;
  std::string bytes;
  if (!ReadRegularFile(file, kMaxRunRecordBytes, bytes, why)) {
    why = file.string() + " " + why;
    return RecordRead::Damaged;
  }
  bool head = false, older = true, files = false;
  std::string fault;
  std::map<LLONG, std::vector<std::string>> lacked;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < bytes.size() && fault.empty();) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + at, end - at);
    at = end + 1;
    if (stop && ++lines % 4096 == 0 && stop()) return RecordRead::Stopped;
    std::string_view rest;
    std::string path, bad;
    bool listed = true;
    if (line == "tolum run record") {
      head = true;
    } else if (StartsWith(line, "format ", rest)) {
      if (rest != "2" && rest != "3")
        fault = "its format \"" + std::string(rest.substr(0, 20)) + "\" is not one this tolum reads";
      older = false;
      record.marked = rest == "3";
    } else if (StartsWith(line, "scene hash ", rest)) {
      record.hash = rest;
    } else if (StartsWith(line, "scene ", rest)) {
      record.scene = rest;
    } else if (StartsWith(line, "version ", rest)) {
      record.version = rest;
    } else if (StartsWith(line, "frames", rest)) {
      if (!ParseFrames(rest, record.frames, fault)) break;
    } else if (StartsWith(line, "whole", rest)) {
      if (!ParseFrames(rest, record.whole, fault)) break;
    } else if (StartsWith(line, "lacks ", rest)) {
      const std::size_t space = rest.find(' ');
      LLONG frame = 0;
      if (space == std::string_view::npos || space + 1 == rest.size() || !FrameNumber(rest.substr(0, space), frame) ||
          std::any_of(rest.begin(), rest.end(), [](char c) { return std::uint8_t(c) < 0x20 || c == 0x7f; })) {
        fault = "a lacks line \"" + std::string(line.substr(0, 60)) + "\" is not one tolum writes";
        break;
      }
      lacked[frame].emplace_back(rest.substr(space + 1));
    } else if (StartsWith(line, "file ", rest) || StartsWith(line, "output ", rest)) {
      LLONG frame = 0;
      RecordedFile f;
      f.output = line[0] == 'o';
      if (!ParseFile(rest, frame, f)) {
        fault = "a file line \"" + std::string(line.substr(0, 60)) + "\" is not one tolum writes";
        break;
      }
      files = true;
      path = f.path;
      bad = RecordPathFault(path);
      if (bad.empty()) listed = record.List(frame, std::move(f));
    } else if (StartsWith(line, "pending ", rest)) {
      // A file landed in a frame in progress; one listed already stays as listed (its hash then
      // tells whether its frame still plays).
      const std::size_t space = rest.find(' ');
      LLONG frame = 0;
      if (space == std::string_view::npos || !FrameNumber(rest.substr(0, space), frame)) {
        fault = "a pending line \"" + std::string(line.substr(0, 60)) + "\" is not one tolum writes";
        break;
      }
      files = true;
      path = rest.substr(space + 1);
      bad = RecordPathFault(path);
      if (bad.empty()) record.ListPending(frame, path);
    } else if (StartsWith(line, "written ", rest)) {
      path = rest;
      bad = RecordPathFault(path);
      if (bad.empty()) listed = record.AddUnframed(path);
    } else if (!line.empty()) {
      fault = "a line \"" + std::string(line.substr(0, 40)) + "\" is not one tolum writes";
    }
    if (!bad.empty()) fault = "the file \"" + path.substr(0, 80) + "\" " + bad;
    else if (!listed) fault = "it names \"" + path.substr(0, 80) + "\" twice";
  }
  if (fault.empty() && older && files) fault = "file lines need the format line";
  if (fault.empty() && (!record.marked || older) && (!record.whole.empty() || !lacked.empty()))
    fault = "whole and lacks lines need format 3";
  // A frame marked whole that also lacks something is not whole.
  for (auto& [frame, names] : lacked) record.Mark(frame, std::move(names));
  if (older) record.marked = false;
  if (!head || !fault.empty() || record.hash.empty() || record.version.empty()) {
    why = file.string() + " is not a run record tolum can read" + (fault.empty() ? "" : ": " + fault);
    record = RunRecord();
    return RecordRead::Damaged;
  }
  return older ? RecordRead::Older : RecordRead::Read;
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

bool WriteFileAtomically(const fs::path& file, const std::string& bytes, std::string& why, const LandingCheck& landing) {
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
  if (landing && !landing(file, why)) {
    ::unlink(temp.c_str());
    g_tempSet = 0;
    return false;
  }
  if (!RenameOnto(temp, file)) return fail(false);
  return true;
}

bool AppendSynced(const fs::path& file, const std::string& line, std::string& why) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  for (std::size_t done = 0; ok && done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) ok = false;
    else done += std::size_t(n);
  }
  ok = ok && ::fdatasync(fd) == 0;
  if (!ok) {
    why = hostimpl::SystemReason();
    // Half a line would make the whole record unreadable.
    if (fd >= 0 && ::ftruncate(fd, st.st_size) != 0) why += "; the record may end in half a line";
  }
  if (fd >= 0) ::close(fd);
  return ok;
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

fs::path FolderPaths::Inside(const std::string& rel) {
  std::size_t at = 0;
  for (std::size_t slash; (slash = rel.find('/', at)) != std::string::npos; at = slash + 1) {
    const std::string folder = rel.substr(0, slash);
    if (folders_.count(folder)) continue;
    // Only a real folder is kept: one missing now may be made by the run later.
    struct stat st {};
    if (::lstat((base_ / folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    folders_.insert(folder);
  }
  return base_ / rel;
}

std::size_t DeleteRecordedFiles(const fs::path& folder, const RunRecord& record, std::vector<std::string>& failures) {
  std::error_code ec;
  FolderPaths paths(folder);
  std::size_t deleted = 0;
  std::set<fs::path, std::greater<>> emptied;  // deepest first
  for (const std::string& rel : record.Files()) {
    const fs::path path = paths.Inside(rel);
    const fs::file_status st = fs::symlink_status(path, ec);
    if (path.empty() || !fs::exists(st) || fs::is_directory(st)) continue;
    if (fs::remove(path, ec)) {
      ++deleted;
      for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) emptied.insert(folder / p);
    } else {
      failures.push_back(path.string() + ": " + ec.message());
    }
  }
  for (const fs::path& p : emptied) fs::remove(p, ec);  // only when empty
  return deleted;
}

}  // namespace tolum
