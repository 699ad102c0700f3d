// Zip archives on disk, the host's zip archive service (library 1011188): write an archive entry
// by entry, or extract a whole archive into a folder.
//
//   ZipArchive* zip = ZipArchive::Alloc();
//   if (zip->OpenForWriting(folder + Filename("backup.zip"))) zip->AddFile(file, "res/a.str");
//   Bool complete = zip->Close();
//   ZipArchive::Free(zip);
//   String why;
//   if (!ZipArchive::Extract(archive, target, ZIP_EXTRACT_CREATE_FOLDERS, &why)) ... why ...
//
// Archives are outside input. Extract reads the whole archive (names, kinds, sizes, checksums)
// before it writes anything and refuses all of it for an absolute name, a drive prefix, a ".."
// component, a backslash, a symbolic link or device entry, an encrypted entry, more than the entry
// limit or more inflated bytes than the byte limit (counted while inflating), or a name whose
// resolved path leaves the target folder (also through a symbolic link already in it).
#pragma once

#include <cstdint>
#include <string>

#include "host/string_types.h"
#include "host/types.h"

constexpr LONG LIBRARY_ZIP_ARCHIVE = 1011188;

// Extract flags: create the target folder when it is missing (folders inside the archive are
// always reproduced below the target).
constexpr LONG ZIP_EXTRACT_CREATE_FOLDERS = 1;

struct ZipDateTime {
  LONG year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  static ZipDateTime Now();  // local time
};

class ZipArchive {
 public:
  static ZipArchive* Alloc();
  static void Free(ZipArchive*& zip);

  // Creates or replaces the file and opens it for writing. FALSE when it cannot be created or an
  // archive is open already.
  Bool OpenForWriting(const Filename& file);
  Bool IsOpen() const { return zip_ != nullptr; }
  // TRUE when every entry added since opening was written and the archive closed completely; TRUE
  // for an archive that was never opened (nothing to finish).
  Bool Close();
  // Adds the file's bytes under `name` (a relative name with "/" between folders).
  Bool AddFile(const Filename& file, const String& name, ULONG attributes = 0);
  // Adds a folder entry ("name/") with that date and time.
  Bool AddFolder(const String& name, const ZipDateTime& time);

  // FALSE with the reason in `why` (when given) for anything refused or unreadable; nothing is
  // written unless the whole archive passed its checks.
  static Bool Extract(const Filename& archive, const Filename& folder, LONG flags, String* why = nullptr);

  ~ZipArchive();

 private:
  ZipArchive() = default;
  void* zip_ = nullptr;
  std::string path_;
  Bool failed_ = false;
};

namespace hostimpl {
// Limits of Extract; tests lower them. Defaults: 100000 entries, 4 GiB inflated.
void SetZipExtractLimits(std::uint64_t maxEntries, std::uint64_t maxInflatedBytes);
void ResetZipExtractLimits();
}  // namespace hostimpl
