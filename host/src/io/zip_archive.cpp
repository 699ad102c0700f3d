/*
 * Writes zip archives through minizip and extracts them. A writer is opened, given files and
 * folders, then closed; a failed addition is remembered and makes Close report failure. Extraction
 * walks the archive twice: the first pass checks names, kinds, target paths and inflated data
 * without writing, the second creates the folders and files. The limits on entries and inflated
 * bytes are shared by the whole process.
 */
#include "host/zip_archive.h"

#include "host/file_system.h"

#include <sys/stat.h>
#include <unzip.h>
#include <zip.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultMaxEntries = 100000;
// 4 GiB. The cast comes before the shift because 4 << 30 does not fit a 32-bit int.
constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t(4) << 30;
// Atomic, because a limit may be set while another thread extracts.
std::atomic<std::uint64_t> g_maxEntries{kDefaultMaxEntries};
std::atomic<std::uint64_t> g_maxBytes{kDefaultMaxBytes};

constexpr uLong kMadeByUnix = 3;
// Version made by, as written: host system in the high byte, format version 2.0 in the low one.
constexpr uLong kVersionMadeByUnix = (kMadeByUnix << 8) | 20;
constexpr ULONG kZipFlagEncrypted = 1;

// What the first extraction pass learned of an entry; the second pass works from this list.
struct Entry {
  std::string name;
  bool folder = false;
};

// Lexical check of one entry name; the resolved-path check comes later.
const char* BadName(const std::string& name) {
  // The result is a phrase for the refusal message, or null for an acceptable name. The writer
  // applies the same rules as the extractor.
  if (name.empty()) return "an empty name";
  if (name.find('\\') != std::string::npos) return "a backslash";
  if (name.front() == '/') return "an absolute name";
  if (name.size() >= 2 && name[1] == ':') return "a drive prefix";
  for (unsigned char c : name)
    if (c < 0x20) return "a control character";
  // Looks at each part between slashes: "a/../b" is refused, "a..b" passes. A trailing slash gives
  // an empty last part, which is allowed.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return "a \"..\" component";
    start = end + 1;
  }
  return nullptr;
}

// Gives a phrase for a refused kind, else null. The upper half of the external attributes is read
// as a Unix mode only when the entry says it was made by Unix; a mode without type bits passes.
const char* BadKind(const unz_file_info64& info) {
  if ((info.flag & kZipFlagEncrypted) != 0) return "an encrypted entry";
  if ((info.version >> 8) != kMadeByUnix) return nullptr;
  const auto mode = static_cast<mode_t>(info.external_fa >> 16);
  switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFDIR:
      return nullptr;
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "a device or special entry";
  }
}

// Compares the paths as text, so both must be resolved beforehand. Below /out, /out/a/b gives
// "a/b" and stays; /etc gives "../etc" and does not.
bool StaysBelow(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

// Closes the archive on each of Extract's early returns.
struct Unzip {
  unzFile f = nullptr;
  explicit Unzip(const fs::path& p) : f(unzOpen64(p.c_str())) {}
  ~Unzip() {
    if (f) unzClose(f);
  }
};

// Reads one entry's bytes; `sink` (may be null) takes them. Counts into `total`; false on a
// breach of the byte limit, a read error or a checksum mismatch.
bool InflateEntry(unzFile f, std::uint64_t& total, std::ofstream* sink, std::string& why) {
  // Works on the entry the caller has moved to with the unzGoTo functions.
  if (unzOpenCurrentFile(f) != UNZ_OK) {
    why = "an entry cannot be opened";
    return false;
  }
  std::vector<char> buffer(1 << 16);
  const std::uint64_t cap = g_maxBytes.load();
  int got = 0;
  bool ok = true;
  while ((got = unzReadCurrentFile(f, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
    // Counts bytes really produced, not the size the header declares, and checks them before they
    // are written. With a cap of 100000 and full chunks, 65536 passes and 131072 is refused.
    total += static_cast<std::uint64_t>(got);
    if (total > cap) {
      why = "more than " + std::to_string(cap) + " inflated bytes";
      ok = false;
      break;
    }
    if (sink && !sink->write(buffer.data(), got)) {
      why = "a file cannot be written";
      ok = false;
      break;
    }
  }
  if (ok && got < 0) {
    why = "a damaged entry";
    ok = false;
  }
  // Done after a failure too, so that the entry does not stay open. minizip reports a checksum
  // mismatch here, once the entry has been read to its end.
  const int closed = unzCloseCurrentFile(f);
  if (ok && closed != UNZ_OK) {
    why = closed == UNZ_CRCERROR ? "an entry whose checksum does not match" : "a damaged entry";
    ok = false;
  }
  return ok;
}

// Returns false so that a caller can set the reason and leave in one statement; `why` may be null.
bool Refuse(String* why, const std::string& reason) {
  if (why) *why = String(reason);
  return false;
}

}  // namespace

ZipDateTime ZipDateTime::Now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  ZipDateTime d;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  d.year = local.tm_year + 1900;
  d.month = local.tm_mon + 1;
  d.day = local.tm_mday;
  d.hour = local.tm_hour;
  d.minute = local.tm_min;
  d.second = local.tm_sec;
  return d;
}

ZipArchive* ZipArchive::Alloc() { return new ZipArchive(); }

// Also clears the caller's pointer; a null one is accepted.
void ZipArchive::Free(ZipArchive*& zip) {
  delete zip;
  zip = nullptr;
}

ZipArchive::~ZipArchive() {
  // Reached with an open archive when Close was not called; the result of closing is then lost.
  if (zip_) zipClose(static_cast<zipFile>(zip_), nullptr);
}

Bool ZipArchive::OpenForWriting(const Filename& file) {
  // An archive already open stays open and untouched when a second open is refused.
  if (zip_ || hostimpl::FileFaultHits("ZipArchive::OpenForWriting", file.Path())) return false;
  path_ = file.Path().string();
  zip_ = zipOpen64(file.Path().c_str(), APPEND_STATUS_CREATE);
  // Failures of an earlier archive do not count against this one.
  failed_ = false;
  return zip_ != nullptr;
}

Bool ZipArchive::Close() {
  if (!zip_) return true;
  // zipClose writes the central directory, without which the file is not a complete archive.
  const int closed = zipClose(static_cast<zipFile>(zip_), nullptr);
  // Cleared whatever the result, so the destructor does not close the handle again.
  zip_ = nullptr;
  return closed == ZIP_OK && !failed_ && !hostimpl::FileFaultHits("ZipArchive::Close", path_);
}

namespace {

zip_fileinfo InfoAt(const ZipDateTime& t, uLong externalMode) {
  zip_fileinfo info{};
  // tmz_date wants the full year but months from 0, so the month loses the one that Now added.
  info.tmz_date.tm_year = static_cast<uInt>(t.year);
  info.tmz_date.tm_mon = static_cast<uInt>(t.month - 1);
  info.tmz_date.tm_mday = static_cast<uInt>(t.day);
  info.tmz_date.tm_hour = static_cast<uInt>(t.hour);
  info.tmz_date.tm_min = static_cast<uInt>(t.minute);
  info.tmz_date.tm_sec = static_cast<uInt>(t.second);
  // The mode goes into the upper 16 bits, where BadKind reads it: octal 100644 becomes 0x81A40000.
  info.external_fa = externalMode << 16;
  return info;
}

}  // namespace

Bool ZipArchive::AddFile(const Filename& file, const String& name, ULONG attributes) {
  if (!zip_) return false;
  std::ifstream in(file.Path(), std::ios::binary);
  std::error_code ec;
  // The size serves only to choose Zip64 below: from 0xffffffff bytes on, 32-bit size fields no
  // longer suffice.
  const auto size = fs::file_size(file.Path(), ec);
  if (!in || ec || BadName(name.Std()) != nullptr || hostimpl::FileFaultHits("ZipArchive::AddFile", file.Path())) {
    failed_ = true;
    return false;
  }
  // Nonzero attributes are taken as the whole Unix mode, file type bits included.
  const uLong mode = attributes != 0 ? attributes : (S_IFREG | 0644);
  const zip_fileinfo info = InfoAt(ZipDateTime::Now(), mode);
  auto* z = static_cast<zipFile>(zip_);
  // Made by Unix, so the mode in the external attributes means what it says.
  if (zipOpenNewFileInZip4_64(z, name.Std().c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                              kVersionMadeByUnix, 0, size >= 0xffffffffu ? 1 : 0) != ZIP_OK) {
    failed_ = true;
    return false;
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  while (ok && in) {
    // The last read falls short and ends the loop, but gcount still tells what it got: 70000 bytes
    // arrive as 65536 and 4464.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<unsigned>(in.gcount());
    if (got > 0) ok = zipWriteInFileInZip(z, buffer.data(), got) == ZIP_OK;
  }
  // Tests bad, not fail, because reaching the end of the file sets the fail bit as well.
  ok = ok && !in.bad();
  // The close stands left of && so that it runs even after a failed write.
  ok = zipCloseFileInZip(z) == ZIP_OK && ok;
  if (!ok) failed_ = true;
  return ok;
}

Bool ZipArchive::AddFolder(const String& name, const ZipDateTime& time) {
  if (!zip_) return false;
  std::string entry = name.Std();
  if (BadName(entry) != nullptr || hostimpl::FileFaultHits("ZipArchive::AddFolder", entry)) {
    failed_ = true;
    return false;
  }
  // The trailing slash is what marks a folder entry, and Extract goes by it. BadName has refused
  // the empty name, so back() is valid.
  if (entry.back() != '/') entry += '/';
  const zip_fileinfo info = InfoAt(time, S_IFDIR | 0755);
  auto* z = static_cast<zipFile>(zip_);
  const bool ok = zipOpenNewFileInZip4_64(z, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0,
                                          -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeByUnix, 0,
                                          0) == ZIP_OK &&
                  zipCloseFileInZip(z) == ZIP_OK;
  if (!ok) failed_ = true;
  return ok;
}

Bool ZipArchive::Extract(const Filename& archive, const Filename& folder, LONG flags, String* why) {
  if (hostimpl::FileFaultHits("ZipArchive::Extract", archive.Path())) return Refuse(why, "the archive cannot be read");
  std::error_code ec;
  const bool createFolder = !fs::is_directory(folder.Path(), ec);
  if (createFolder && (flags & ZIP_EXTRACT_CREATE_FOLDERS) == 0) return Refuse(why, "the target folder does not exist");
  // Resolves links in the part of the path that exists, so it also works for a folder still to be
  // created.
  const fs::path root = fs::weakly_canonical(folder.Path(), ec);
  if (ec) return Refuse(why, "the target folder cannot be resolved");
  Unzip zip(archive.Path());
  if (!zip.f) return Refuse(why, "not a readable zip archive");

  // First pass: every name, kind and byte, nothing written.
  std::vector<Entry> entries;
  // Runs over all entries, so the byte limit covers the archive as a whole in this pass.
  std::uint64_t inflated = 0;
  const std::uint64_t maxEntries = g_maxEntries.load();
  std::string reason;
  for (int step = unzGoToFirstFile(zip.f); step != UNZ_END_OF_LIST_OF_FILE; step = unzGoToNextFile(zip.f)) {
    if (step != UNZ_OK) return Refuse(why, "a damaged archive directory");
    if (entries.size() >= maxEntries) return Refuse(why, "more than " + std::to_string(maxEntries) + " entries");
    unz_file_info64 info{};
    char name[4096];
    if (unzGetCurrentFileInfo64(zip.f, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        info.size_filename >= sizeof name)
      return Refuse(why, "an entry name that cannot be read");
    Entry e;
    e.name.assign(name, info.size_filename);
    // A C string would end at the zero byte, so the checks and the file calls could see different
    // names.
    if (e.name.find('\0') != std::string::npos) return Refuse(why, "an entry name with a zero byte");
    if (const char* bad = BadName(e.name)) return Refuse(why, std::string("an entry with ") + bad + ": " + e.name);
    if (const char* bad = BadKind(info)) return Refuse(why, std::string(bad) + ": " + e.name);
    e.folder = e.name.back() == '/';
    // Links already on the disk are followed here: if "a" links out of the folder, "a/x" resolves
    // outside it and is refused.
    const fs::path resolved = fs::weakly_canonical(root / fs::path(e.name).relative_path(), ec);
    if (ec || !StaysBelow(root, resolved)) return Refuse(why, "an entry that leaves the target folder: " + e.name);
    // Inflated without a sink, so damage or too much data shows up before anything is written.
    if (!e.folder && !InflateEntry(zip.f, inflated, nullptr, reason)) return Refuse(why, reason + ": " + e.name);
    entries.push_back(std::move(e));
  }

  // Second pass: the same entries, in the same order, into the folder.
  if (createFolder && !fs::create_directories(root, ec) && !fs::is_directory(root))
    return Refuse(why, "the target folder cannot be created");
  // Keeps step with the archive walk, so entries[index] describes the entry minizip stands on.
  std::size_t index = 0;
  for (int step = unzGoToFirstFile(zip.f); step == UNZ_OK && index < entries.size();
       step = unzGoToNextFile(zip.f), ++index) {
    const Entry& e = entries[index];
    const fs::path target = root / fs::path(e.name).relative_path();
    if (e.folder) {
      fs::create_directories(target, ec);
      if (!fs::is_directory(target)) return Refuse(why, "a folder cannot be created: " + e.name);
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    // A link placed there since the first pass is not followed.
    if (fs::is_symlink(fs::symlink_status(target, ec))) return Refuse(why, "a symbolic link in the way: " + e.name);
    // A file already under that name is overwritten.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return Refuse(why, "a file cannot be written: " + e.name);
    // Starts at zero for each entry, so here the limit applies per file.
    std::uint64_t again = 0;
    if (!InflateEntry(zip.f, again, &out, reason)) return Refuse(why, reason + ": " + e.name);
    // Closing flushes the buffer, so a late write error shows only in the check after it.
    out.close();
    if (!out) return Refuse(why, "a file cannot be written: " + e.name);
  }
  // The walk ended before every listed entry was met again. What was already written stays in the
  // folder.
  if (index != entries.size()) return Refuse(why, "the archive changed while it was extracted");
  return true;
}

namespace hostimpl {

// A running extraction keeps the entry limit it read at its start but takes a new byte limit at
// its next entry.
void SetZipExtractLimits(std::uint64_t maxEntries, std::uint64_t maxInflatedBytes) {
  g_maxEntries = maxEntries;
  g_maxBytes = maxInflatedBytes;
}

void ResetZipExtractLimits() { SetZipExtractLimits(kDefaultMaxEntries, kDefaultMaxBytes); }

}  // namespace hostimpl
