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

enum class RecordRead { None, Read, Damaged };
// The record of `folder`: None when there is none, Damaged (with `why`) when it cannot be read or
// is not a record; then `record` holds what could be read.
RecordRead ReadRunRecord(const std::filesystem::path& folder, RunRecord& record, std::string& why);

// `bytes` into `file` under a temporary name beside it, flushed to disk and renamed onto the name
// once complete; a file already there stays as it was when the write fails. FALSE with `why`,
// the system's reason.
bool WriteFileAtomically(const std::filesystem::path& file, const std::string& bytes, std::string& why);
// Async-signal-safe: removes the temporary file of a WriteFileAtomically in progress.
void RemoveOwnFileInProgress() noexcept;

// Deletes the files the record lists as written, only those inside `folder` (no absolute paths,
// none reaching out through ".." or a link), then the folders they leave empty. The count deleted;
// `failures` gets a line per file that could not be deleted.
std::size_t DeleteRecordedFiles(const std::filesystem::path& folder, const RunRecord& record,
                                std::vector<std::string>& failures);

}  // namespace tolum
