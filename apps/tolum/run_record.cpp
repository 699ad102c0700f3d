#include "run_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "host/file_system.h"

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

bool ParseFrames(const std::string& text, std::set<LLONG>& frames) {
  std::istringstream in(text);
  for (std::string part; in >> part;) {
    const size_t dots = part.find("..");
    try {
      size_t used = 0;
      const LLONG a = std::stoll(part.substr(0, dots), &used);
      if (used != (dots == std::string::npos ? part.size() : dots)) return false;
      LLONG b = a;
      if (dots != std::string::npos) {
        b = std::stoll(part.substr(dots + 2), &used);
        if (used != part.size() - dots - 2 || b < a || b - a > 10000000) return false;
      }
      for (LLONG f = a; f <= b; ++f) frames.insert(f);
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

}  // namespace

RecordRead ReadRunRecord(const fs::path& folder, RunRecord& record, std::string& why) {
  const fs::path file = folder / kRunRecordName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return RecordRead::None;
  std::string bytes;
  if (!hostimpl::ReadWholeFile(file, bytes, why)) {
    why = file.string() + ": " + why;
    return RecordRead::Damaged;
  }
  std::istringstream in(bytes);
  std::string line, rest;
  bool head = false;
  bool ok = true;
  while (std::getline(in, line)) {
    if (line == "tolum run record") head = true;
    else if (StartsWith(line, "scene hash ", rest)) record.hash = rest;
    else if (StartsWith(line, "scene ", rest)) record.scene = rest;
    else if (StartsWith(line, "version ", rest)) record.version = rest;
    else if (StartsWith(line, "frames", rest)) ok = ParseFrames(rest, record.frames) && ok;
    else if (StartsWith(line, "written ", rest)) {
      if (record.writtenIndex.insert(rest).second) record.written.push_back(rest);
    } else if (!line.empty()) ok = false;
  }
  if (head && ok && !record.hash.empty() && !record.version.empty()) return RecordRead::Read;
  why = file.string() + " is not a run record tolum can read";
  return RecordRead::Damaged;
}

namespace {

// The temporary file of the write in progress, for a second Ctrl-C; set only while `g_tempSet`.
char g_tempPath[4096];
std::atomic<int> g_tempSet{0};
std::atomic<unsigned> g_tempCount{0};

}  // namespace

void RemoveOwnFileInProgress() noexcept {
  if (g_tempSet.load()) ::unlink(g_tempPath);
}

bool WriteFileAtomically(const fs::path& file, const std::string& bytes, std::string& why) {
  // Appended piece by piece: g++ 12's -Wrestrict misreads the inlined concatenations.
  std::string name = ".";
  name += file.filename().string();
  name += ".tmp-";
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(g_tempCount++);
  const std::string temp = (file.parent_path() / name).string();
  auto fail = [&](bool remove) {
    why = hostimpl::SystemReason();
    if (remove) {
      ::unlink(temp.c_str());
      g_tempSet = 0;
    }
    return false;
  };
  if (temp.size() >= sizeof g_tempPath) {
    errno = ENAMETOOLONG;
    return fail(false);
  }
  std::memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
  g_tempSet = 1;  // before the file exists: a signal between its creation and this would leave it
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    g_tempSet = 0;
    errno = e;
    return fail(false);
  }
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
  if (::close(fd) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) return fail(true);
  g_tempSet = 0;
  return true;
}

std::size_t DeleteRecordedFiles(const fs::path& folder, const RunRecord& record, std::vector<std::string>& failures) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  std::size_t deleted = 0;
  std::set<fs::path, std::greater<>> emptied;  // deepest first
  for (const std::string& name : record.written) {
    const fs::path rel = fs::path(name).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || name == kRunRecordName) continue;
    const fs::path path = base / rel;
    // A folder on the way may be a link out of the run's folder: what it names must lie inside.
    const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    const fs::path inside = parent.lexically_relative(base);
    if (ec || inside.empty() || *inside.begin() == "..") continue;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_directory(st)) continue;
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
