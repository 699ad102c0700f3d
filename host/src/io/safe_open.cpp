/*
 * Reads and writes whole files as byte strings, keeping to regular files and not following a link
 * in the last path component. Both directions open through OpenRegular, which checks what it
 * opened. A write fills a new file beside the target and renames it into place, so a failed write
 * leaves the target's bytes as they were.
 */
#include "host/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/output_files.h"

namespace {

// Opens without following a final link and without waiting on a FIFO; then only a regular file
// is kept, back in blocking mode.
int OpenRegular(const std::filesystem::path& path, int flags, std::string& why) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    why = path.string() + (err == ELOOP ? std::string(" is a symbolic link: not followed") : ": " + std::string(std::strerror(err)));
    return -1;
  }
  struct stat st;
  // Asks about the open descriptor, not the path, so the answer holds even if the name has since
  // been given to another file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path.string() + " is not a regular file";
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::string WriteTargetRefusal(const std::filesystem::path& path) {
  struct stat st;
  // A name that cannot be looked up, such as one not there yet, is no refusal; an empty string
  // means go ahead.
  if (::lstat(path.c_str(), &st) != 0) return std::string();
  if (S_ISLNK(st.st_mode)) return path.string() + " is a symbolic link: not written through";
  if (!S_ISREG(st.st_mode)) return path.string() + " is not a regular file: not written";
  return std::string();
}

bool WriteRegularFile(const std::filesystem::path& path, const std::string& bytes, std::string& why) {
  why.clear();
  const std::string refusal = WriteTargetRefusal(path);
  if (!refusal.empty()) {
    why = refusal;
    return false;
  }
  // A new file renamed onto the name: the name may be a second name (hard link) of a file
  // elsewhere, which keeps its bytes.
  const std::filesystem::path temp = hostimpl::TemporaryNameBeside(path);
  const int fd = OpenRegular(temp, O_WRONLY | O_CREAT | O_EXCL, why);
  if (fd < 0) return false;
  struct stat st;
  // The replacement takes over the old file's permissions; a new name keeps 0666 less the umask.
  if (::lstat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  bool ok = true;
  // A write may take fewer bytes than offered, so each round continues at `done`.
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += std::size_t(n);
  }
  if (!ok) why = path.string() + ": " + std::strerror(errno);
  // A close error is reported only when no earlier reason stands in `why`.
  if (::close(fd) != 0 && ok) {
    why = path.string() + ": " + std::strerror(errno);
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    why = path.string() + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool ReadRegularFile(const std::filesystem::path& path, std::size_t cap, std::string& out, std::string& why) {
  out.clear();
  why.clear();
  const int fd = OpenRegular(path, O_RDONLY, why);
  if (fd < 0) return false;
  bool ok = true;
  char buffer[8192];
  // Stops at `cap` without an error, so a longer file yields its first `cap` bytes and true. With
  // a cap of 10000 the reads ask for 8192 and then at most 1808 bytes.
  while (out.size() < cap) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = path.string() + ": " + std::strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    out.append(buffer, std::size_t(n));
  }
  ::close(fd);
  return ok;
}
