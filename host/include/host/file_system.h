// File-system services and the constants shared by the host's file classes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/string_types.h"
#include "host/types.h"

// Open modes of HyperFile and BaseFile.
constexpr LONG FILEOPEN_READ = 1;
constexpr LONG FILEOPEN_WRITE = 2;       // creates or replaces the file
constexpr LONG FILEOPEN_READWRITE = 3;   // BaseFile only; keeps the content, creates a missing file

// Error-dialog modes: accepted and ignored, nothing is interactive.
constexpr LONG FILEDIALOG_NONE = 0;
constexpr LONG FILEDIALOG_ANY = 1;
constexpr LONG FILEDIALOG_IGNOREOPEN = 2;

// Errors reported by GetError of the file classes.
constexpr LONG FILEERROR_NONE = 0;
constexpr LONG FILEERROR_OPEN = -1;
constexpr LONG FILEERROR_CLOSE = -2;
constexpr LONG FILEERROR_READ = -3;
constexpr LONG FILEERROR_WRITE = -4;
constexpr LONG FILEERROR_SEEK = -5;
constexpr LONG FILEERROR_INVALID = -6;       // not open, wrong mode or a bad argument
constexpr LONG FILEERROR_OUTOFMEMORY = -7;
constexpr LONG FILEERROR_WRONG_VALUE = -100; // a value of another kind, or another file identifier
constexpr LONG FILEERROR_FILE_END = -101;    // read past the end
constexpr LONG FILEERROR_CORRUPT = -102;     // unknown value kind or a length the file cannot hold

// GeFKill flags.
constexpr LONG GE_FKILL_DIRECTORY = 1;  // folders may be deleted (empty ones unless recursive)
constexpr LONG GE_FKILL_RECURSIVE = 2;  // folders go with their content
constexpr LONG GE_FKILL_FORCE = 4;      // write-protected entries are made writable first

// GeFCopyFile flags.
constexpr LONG GE_FCOPY_OVERWRITE = 1;

// GeGetC4DPath kinds.
constexpr LONG C4D_PATH_STARTUPWRITE = 8;

// isdir false: a file (not a folder) exists; isdir true: a folder exists.
Bool GeFExist(const Filename& name, Bool isdir = FALSE);
// Deletes a file, or a folder as the flags allow; false when nothing was there or it could not go.
Bool GeFKill(const Filename& name, LONG flags = 0);
// Creates the folder with every missing parent; true when the folder exists afterwards.
Bool GeFCreateDir(const Filename& name);
// Moves a file or folder; an existing destination is never replaced.
Bool GeFMove(const Filename& source, const Filename& dest);
// Renames within the folder of source when dest is a bare name, else acts as GeFMove.
Bool GeFRename(const Filename& source, const Filename& dest);
// Copies one file; an existing destination is replaced only with GE_FCOPY_OVERWRITE.
Bool GeFCopyFile(const Filename& source, const Filename& dest, LONG flags = 0);
// The host's file-location lookup: there is none, so it always answers false and leaves result empty.
Bool GeSearchFile(const Filename& file, Filename* result);
// Opens a file or folder with the system's program: only recorded (hostimpl::ExecutedFiles).
// Answers whether the path exists.
Bool GeExecuteFile(const Filename& path);

// The folder of the plug-in library being served (set by the loader).
Filename GeGetPluginPath();
// The writable start-up folder, which is also the user folder: $HOST_HOME, or a folder under the
// system's temporary folder. Created when missing.
Filename GeGetStartupWritePath();
// Kind 8 is the writable start-up folder; other kinds give an empty name.
Filename GeGetC4DPath(LONG kind);

// One level of a folder, names in ascending byte order so walks are repeatable.
class BrowseFiles {
 public:
  static BrowseFiles* Alloc();
  static void Free(BrowseFiles*& bf);

  // Lists dir; with calcsize the file sizes are read too. A missing folder lists nothing.
  void Init(const Filename& dir, Bool calcsize);
  // Moves to the next entry; false after the last.
  Bool GetNext();
  // The entry's name (no folder).
  Filename GetFilename() const;
  Bool IsDir() const;
  // Bytes of a file when Init asked for sizes, else 0.
  LLONG GetSize() const;

 private:
  struct Entry {
    std::string name;
    bool dir;
    LLONG size;
  };
  std::vector<Entry> entries_;
  std::size_t next_ = 0;  // index of the current entry + 1
};

namespace hostimpl {

void SetPluginPath(const Filename& folder);
// The whole file. FALSE with `why` in plain words: "does not exist", "is a folder", "cannot be
// read: <the system's reason>".
bool ReadWholeFile(const std::filesystem::path& file, std::string& bytes, std::string& why);
// The system's reason for the last failed call (errno), e.g. "Permission denied".
std::string SystemReason();
// Fault injection for tests (CI runs as root, so permissions cannot make a write fail): the next
// `times` calls (-1: every call) of `call` on `path` fail as if the system had refused them. Calls:
// "GeFKill", "GeFMove", "GeFRename", "GeFCreateDir", "GeFCopyFile", "BaseFile::Open",
// "ZipArchive::OpenForWriting", "ZipArchive::AddFile" (the file added), "ZipArchive::AddFolder" (the
// entry name), "ZipArchive::Close" and "ZipArchive::Extract" (the archive). An empty path matches
// every path.
void FailFileCall(const std::string& call, const std::filesystem::path& path = {}, int times = -1);
void ClearFileFaults();
// True when an injected fault matches, counting one use; the host's file calls ask it first.
bool FileFaultHits(const char* call, const std::filesystem::path& path);
// Paths handed to GeExecuteFile, oldest first.
std::vector<std::string> ExecutedFiles();
void ClearExecutedFiles();

}  // namespace hostimpl
