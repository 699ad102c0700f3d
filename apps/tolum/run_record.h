// What an output folder of `tolum run` was made from and what its runs wrote there: <folder>/run.txt,
// rewritten whole (under a temporary name, then renamed) after every frame, so that a later run
// knows whether the frames it finds belong to its scene and which files an --overwrite may delete.
//
//   tolum run record
//   scene /home/me/scenes/plume.json
//   scene hash fnv1a64:0123456789abcdef
//   version 0.1.0
//   frames 0..7 9
//   written tolum_grid_c4d00000.cache
//   written grids/0000.txt
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "host/types.h"

namespace tolum {

// The version a run records; runs of another version do not play its frames unasked.
const char* ProgramVersion();

// "fnv1a64:" and 16 hex digits over the bytes.
std::string ContentHash(const std::string& bytes);

struct RunRecord {
  std::string scene;    // the scene file as the run was given it, made absolute
  std::string hash;     // ContentHash of its bytes
  std::string version;  // ProgramVersion() of the run
  std::set<LLONG> frames;              // frames completed, their files all written
  std::vector<std::string> written;    // files written, relative to the folder, each once, in order
  std::set<std::string> writtenIndex;  // the same, for look-ups

  // The files of `paths` inside `folder`, relative to it, added once each; files elsewhere stay out.
  void AddWritten(const std::filesystem::path& folder, const std::vector<std::string>& paths);
  // "0..7 9" of the frames completed.
  std::string FrameRanges() const;
  std::string Text() const;
};

constexpr const char* kRunRecordName = "run.txt";

// What a record may say: larger files, more frames and frame numbers outside a frame's 32 bits are
// refused as damage rather than taken in.
constexpr std::uintmax_t kMaxRunRecordBytes = 64u << 20;
constexpr std::size_t kMaxRecordedFrames = 1000000;

enum class RecordRead { None, Read, Damaged };
// The record of `folder`: None when there is none, Damaged (with `why`) when it cannot be read, is
// not a regular file, is beyond the bounds above or is not a record; then `record` holds what
// could be read.
RecordRead ReadRunRecord(const std::filesystem::path& folder, RunRecord& record, std::string& why);

// The whole of a regular file of at most `limit` bytes, opened without following a final link and
// without waiting on a pipe or device. FALSE with `why` in plain words.
bool ReadRegularFile(const std::filesystem::path& file, std::uintmax_t limit, std::string& bytes, std::string& why);

// A file of the output folder opened for writing, empty: a new file renamed onto the name, never
// one written through a final link or through a second name (hard link) of a file elsewhere; only
// when the name is free or a regular file. -1 with `why` in plain words.
int OpenOutputFile(const std::filesystem::path& file, std::string& why);

// One run per output folder: <folder>/run.lock, held with flock for the run and naming its process.
// A lock file that is a second name of a file elsewhere is replaced, never written.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  enum class Result { Taken, TakenOver, Busy, Failed };
  // Busy with `other` the process that holds it; TakenOver with `other` the process, gone, whose
  // lock file was left; Failed with `why`.
  Result Take(const std::filesystem::path& folder, long& other, std::string& why);
  // Lets go and removes the file.
  void Release();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};
// Async-signal-safe: removes the lock file of this process (a second Ctrl-C ends it at once).
void RemoveOwnLockFile() noexcept;

// `bytes` into `file` under a temporary name beside it, flushed to disk and renamed onto the name
// once complete; a file already there stays as it was when the write fails. FALSE with `why`,
// the system's reason.
bool WriteFileAtomically(const std::filesystem::path& file, const std::string& bytes, std::string& why);
// Async-signal-safe: removes the temporary file of a WriteFileAtomically in progress.
void RemoveOwnFileInProgress() noexcept;

// Deletes the files the record lists as written, only those inside `folder` (no absolute paths,
// none reaching out through ".." or a link), then the folders they leave empty. The count deleted;
// `failures` gets a line per file that could not be deleted.
// The files the record lists as written that lie inside `folder` (no absolute paths, none reaching
// out through ".." or a link), the run's own run.txt, run.lock and log.txt and folders left out, as
// paths in the folder's real place.
std::vector<std::filesystem::path> RecordedFilesInside(const std::filesystem::path& folder, const RunRecord& record);

std::size_t DeleteRecordedFiles(const std::filesystem::path& folder, const RunRecord& record,
                                std::vector<std::string>& failures);

}  // namespace tolum
