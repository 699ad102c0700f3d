/*
 * Carries out file queries, deletion, moves, copies, folder listing and whole-file reading on
 * std::filesystem, and reports failures through return values. The plug-in folder, the record of
 * executed files and the planned faults are shared state behind one mutex. Several operations ask
 * FileFaultHits before they change the disk, so a fault planned with FailFileCall makes them fail
 * without doing their work.
 */
#include "host/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "host/cache_files.h"
#include "host/memory.h"
#include "host/output_files.h"
#include "pending_output.h"

namespace fs = std::filesystem;

namespace {

// Guards the statics returned by the accessors below; callers hold it for as long as they use
// those references.
std::mutex& StateMutex() {
  static std::mutex m;
  return m;
}
Filename& PluginPath() {
  static Filename p;
  return p;
}
std::vector<std::string>& Executed() {
  static std::vector<std::string> v;
  return v;
}

struct FileFault {
  std::string call;
  // An empty path matches every path.
  fs::path path;
  // Failures still to come: a positive count runs down to 0, 0 is spent, and a negative one never
  // runs out.
  int times;
};
std::vector<FileFault>& Faults() {
  static std::vector<FileFault> v;
  return v;
}

// Links are not followed, so a dangling link exists here, while GeFExist follows it and answers
// FALSE.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void MakeWritable(const fs::path& p) {
  std::error_code ec;
  bool dir = fs::is_directory(fs::symlink_status(p, ec));
  // Emptying a folder takes search and write rights, so it gets all owner rights; a file gets just
  // the write right. Other bits stay: a folder with mode 0555 becomes 0755, a file with 0444
  // becomes 0644.
  fs::permissions(p, dir ? fs::perms::owner_all : fs::perms::owner_write, fs::perm_options::add, ec);
}

// Makes every entry below p writable so that a forced recursive delete can empty protected folders.
void MakeTreeWritable(const fs::path& p) {
  // The top folder comes first, since the iterator could not list it without read rights. In the
  // loop too, each folder is opened up before the iterator steps into it.
  MakeWritable(p);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(p, ec))) return;
  for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A mode change through a link would land on its target, which may lie outside p.
    if (!it->is_symlink()) MakeWritable(it->path());
  }
}

}  // namespace

Bool GeFExist(const Filename& name, Bool isdir) {
  if (!name.Content()) return FALSE;
  std::error_code ec;
  auto st = fs::status(name.Path(), ec);
  if (ec) return FALSE;
  if (isdir) return fs::is_directory(st);
  // A folder gives FALSE here, so a path is either a file or a folder to callers, never both.
  return fs::exists(st) && !fs::is_directory(st) && hostimpl::MayRead(name.Path());
}

Bool GeFileHoldsFrame(const Filename& file) { return file.Content() && hostimpl::MayHoldFrame(file.Path()); }

Bool GeFKill(const Filename& name, LONG flags) {
  const fs::path& p = name.Path();
  if (!name.Content() || !Exists(p) || hostimpl::FileFaultHits("GeFKill", p)) return FALSE;
  std::error_code ec;
  bool dir = fs::is_directory(fs::symlink_status(p, ec));
  // A folder needs GE_FKILL_DIRECTORY, even with GE_FKILL_RECURSIVE set. A link to a folder is not
  // a folder here, and just the link is removed.
  if (dir && !(flags & GE_FKILL_DIRECTORY)) return FALSE;
  bool recursive = dir && (flags & GE_FKILL_RECURSIVE);
  if (flags & GE_FKILL_FORCE) {
    if (recursive) MakeTreeWritable(p); else MakeWritable(p);
  }
  if (recursive) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);  // fails on a folder that is not empty
  }
  // A host that keeps an account of its files looks again at what may have left them (a folder
  // removed in part too).
  hostimpl::NoteFileRemoved(p);
  return !ec && !Exists(p);
}

Bool GeFCreateDir(const Filename& name) {
  if (!name.Content() || hostimpl::FileFaultHits("GeFCreateDir", name.Path())) return FALSE;
  std::error_code ec;
  fs::create_directories(name.Path(), ec);
  // The disk decides the result: a folder that was there already counts as success, a file in its
  // place does not.
  return fs::is_directory(name.Path(), ec);
}

Bool GeFMove(const Filename& source, const Filename& dest) {
  // A rename can replace an existing file without notice, so an existing destination is refused
  // first.
  if (!source.Content() || !dest.Content() || !Exists(source.Path()) || Exists(dest.Path())) return FALSE;
  if (hostimpl::FileFaultHits("GeFMove", source.Path())) return FALSE;
  std::error_code ec;
  fs::rename(source.Path(), dest.Path(), ec);
  if (!ec) return TRUE;
  // Across devices: copy, then remove the source.
  if (ec != std::errc::cross_device_link) return FALSE;
  ec.clear();
  fs::copy(source.Path(), dest.Path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignore;
    // The destination did not exist before, so this clears away what the broken copy left.
    fs::remove_all(dest.Path(), ignore);
    return FALSE;
  }
  fs::remove_all(source.Path(), ec);
  return !ec;
}

Bool GeFRename(const Filename& source, const Filename& dest) {
  if (hostimpl::FileFaultHits("GeFRename", source.Path())) return FALSE;
  if (dest.Path().has_parent_path()) return GeFMove(source, dest);
  // A bare name stays in the source's folder: /a/b.txt renamed to c.txt becomes /a/c.txt.
  return GeFMove(source, Filename(source.Path().parent_path() / dest.Path()));
}

Bool GeFCopyFile(const Filename& source, const Filename& dest, LONG flags) {
  if (!GeFExist(source) || !dest.Content() || GeFExist(dest, TRUE)) return FALSE;
  if (hostimpl::FileFaultHits("GeFCopyFile", source.Path())) return FALSE;
  if (!(flags & GE_FCOPY_OVERWRITE) && Exists(dest.Path())) return FALSE;
  // Only a complete copy replaces the file.
  hostimpl::PendingOutput out;
  if (out.Begin(dest.Path()) < 0) return FALSE;
  out.CopyFrom(source.Path());
  return out.Finish(!out.Failed());
}

Bool GeSearchFile(const Filename& file, Filename* result) {
  if (result) *result = Filename();
  return FALSE;
}

Bool GeExecuteFile(const Filename& path) {
  {
    std::lock_guard lock(StateMutex());
    // Nothing is started. The path is recorded before the check, so a missing file is listed too.
    Executed().push_back(path.GetString().Std());
  }
  return path.Content() && Exists(path.Path());
}

Filename GeGetPluginPath() {
  std::lock_guard lock(StateMutex());
  return PluginPath();
}

Filename GeGetStartupWritePath() {
  const char* env = std::getenv("HOST_HOME");
  fs::path p;
  // An empty HOST_HOME counts as unset.
  if (env && *env) {
    p = env;
  } else {
    std::error_code ec;
    p = fs::temp_directory_path(ec);
    if (ec) p = "/tmp";
    p /= "tolum_host_home";
  }
  std::error_code ec;
  fs::create_directories(p, ec);
  return Filename(p);
}

Filename GeGetC4DPath(LONG kind) { return kind == C4D_PATH_STARTUPWRITE ? GeGetStartupWritePath() : Filename(); }

BrowseFiles* BrowseFiles::Alloc() { return gNew(BrowseFiles); }

void BrowseFiles::Free(BrowseFiles*& bf) { gDelete(bf); }

void BrowseFiles::Init(const Filename& dir, Bool calcsize) {
  entries_.clear();
  next_ = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir.Path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    bool is_dir = it->is_directory(e2);
    if (!is_dir && !hostimpl::MayRead(it->path())) continue;
    LLONG size = 0;
    if (calcsize && !is_dir) {
      // The size stays 0 when it cannot be read, as it does for folders and without calcsize.
      auto s = it->file_size(e2);
      if (!e2) size = LLONG(s);
    }
    entries_.push_back({it->path().filename().string(), is_dir, size});
  }
  // Directory order depends on the file system; sorting by name gives a repeatable listing.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

Bool BrowseFiles::GetNext() {
  // next_ is the current entry's index plus one, and 0 before the first call. With two entries it
  // goes 1, 2, then 3 and stays there, where GetFilename, IsDir and GetSize return their empty
  // values.
  if (next_ >= entries_.size()) {
    next_ = entries_.size() + 1;
    return FALSE;
  }
  ++next_;
  return TRUE;
}

Filename BrowseFiles::GetFilename() const {
  return (next_ >= 1 && next_ <= entries_.size()) ? Filename(entries_[next_ - 1].name.c_str()) : Filename();
}

Bool BrowseFiles::IsDir() const { return next_ >= 1 && next_ <= entries_.size() && entries_[next_ - 1].dir; }

LLONG BrowseFiles::GetSize() const { return (next_ >= 1 && next_ <= entries_.size()) ? entries_[next_ - 1].size : 0; }

namespace hostimpl {

void SetPluginPath(const Filename& folder) {
  std::lock_guard lock(StateMutex());
  PluginPath() = folder;
}

std::vector<std::string> ExecutedFiles() {
  std::lock_guard lock(StateMutex());
  return Executed();
}

void ClearExecutedFiles() {
  std::lock_guard lock(StateMutex());
  Executed().clear();
}


void FailFileCall(const std::string& call, const fs::path& path, int times) {
  std::lock_guard lock(StateMutex());
  // Both sides of the comparison are normalised as text, so /a/./b matches /a/b; links are not
  // resolved.
  Faults().push_back({call, path.lexically_normal(), times});
}

void ClearFileFaults() {
  std::lock_guard lock(StateMutex());
  Faults().clear();
}

bool FileFaultHits(const char* call, const fs::path& path) {
  std::lock_guard lock(StateMutex());
  if (Faults().empty()) return false;
  const fs::path normal = path.lexically_normal();
  for (FileFault& f : Faults()) {
    // The first match in order of planning is used, and no other is counted down. With times 2,
    // two matching calls fail and the third looks further down the list.
    if (f.times == 0 || f.call != call || (!f.path.empty() && f.path != normal)) continue;
    if (f.times > 0) --f.times;
    return true;
  }
  return false;
}

std::string SystemReason() { return std::strerror(errno); }

// On failure bytes is empty and why holds the reason; on success why is left alone.
bool ReadWholeFile(const fs::path& file, std::string& bytes, std::string& why) {
  bytes.clear();
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found) {
    why = "does not exist";
    return false;
  }
  if (st.type() == fs::file_type::directory) {
    why = "is a folder, not a file";
    return false;
  }
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) {
    why = "cannot be read: " + SystemReason();
    return false;
  }
  // Straight into the string: a caller may run on a small stack.
  constexpr std::size_t kStep = std::size_t(1) << 16;
  bool refused = false;
  try {
    // The starting 1 just lets the loop begin. Each pass grows the string by 65536 bytes and trims
    // it to what arrived: a file of 70000 bytes gives 65536, 4464 and then 0, which ends the loop.
    for (std::size_t n = 1; n > 0;) {
      const std::size_t at = bytes.size();
      bytes.resize(at + kStep);
      n = std::fread(bytes.data() + at, 1, kStep, f);
      bytes.resize(at + n);
    }
  } catch (const std::bad_alloc&) {
    refused = true;
  }
  const bool failed = !refused && std::ferror(f) != 0;
  // Taken before fclose, which may change errno.
  const std::string reason = failed ? SystemReason() : std::string();
  std::fclose(f);
  if (refused || failed) {
    bytes.clear();
    // clear alone would keep the memory, which counts most when it has just run out.
    bytes.shrink_to_fit();
    why = refused ? "cannot be read: memory ran out" : "cannot be read: " + reason;
    return false;
  }
  return true;
}

}  // namespace hostimpl
