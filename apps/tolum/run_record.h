// What an output folder of `tolum run` was made from and what its runs wrote there: <folder>/run.txt,
// rewritten whole (under a temporary name, then renamed) after every frame. It is the run's one
// account of its files: a file is the run's own exactly when the record lists it, and a frame it
// lists complete plays only when each of its files is as the record says.
//
//   tolum run record
//   format 4
//   scene /home/me/scenes/plume.json
//   scene hash fnv1a64:0123456789abcdef
//   version 0.1.0
//   frames 0..7 9
//   whole 0..5
//   lacks 6 Gas
//   kept 0 0123456789abcdef Gas
//   kept 0 fedcba9876543210 Smoke\x0aEmitter
//   file 0 123456 xxh3:0123456789abcdef tolum_grid_c4d00000.cache
//   output 0 2045 xxh3:fedcba9876543210 grids/0000.txt
//   pending 1 tolum_grid_c4d00001.cache
//   outside 0 /home/me/caches/smoke00000.cache
//
// "file F SIZE HASH PATH": a file a cache wrote in frame F, its size and hash as written; "output"
// the same of a file the run made of the frame (statistics, pictures, geometry); "pending F PATH",
// appended and synced before a file of frame F in progress lands, a file of the run's own whose
// frame is not complete (a run killed then left it: it never plays as given). "whole" lists the
// complete frames whose caches hold all the scene carries into the next frame (or at which nothing
// carries): the only frames a run may go on from; "lacks F NAME" names what carries and no cache of
// frame F held; "kept F HASH NAME" the digest of what the object NAME keeps into the next frame, as
// frame F was simulated, so that a play of F can be proved against it ("the document": what the
// scene's actions and keys left in the document; "the drawn geometry": what its generators drew).
// "outside F PATH": a file (its absolute path) a cache of the run writes outside the folder in frame
// F, listed before the frame runs (so before its temporary file is made there): never removed or
// moved, but no frame simulated sees it before its cache writes it anew.
//
// Every name and path (the scene's, each file's, each object's) is written by EscapeName: a name
// from a scene file may hold any byte, and none may end a line or start another. The format line
// comes before every line whose reading it decides. Format 3 wrote names as they were; its lines
// are read as written then, but it kept no digests, so none of its frames is whole (nor of format
// 2, which marked none). A record without the format line comes from an older tolum: its "written
// PATH" lines are the run's files with no frame, size or hash; its frames are not taken as complete.
#pragma once

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/output_files.h"
#include "host/types.h"

namespace tolum {

// The version a run records; runs of another version do not play its frames unasked.
const char* ProgramVersion();

// "fnv1a64:" and 16 hex digits over the bytes: the scene's hash.
std::string ContentHash(const std::string& bytes);

// A name as the record writes it, and as a line shows a path: each byte below 0x20 and 0x7f as
// \xHH (lower-case digits), a backslash as \\, the empty name as \-, any other byte as it is.
std::string EscapeName(std::string_view name);
// The name EscapeName wrote as `text`; FALSE for any text it does not write (a raw control byte,
// an escape cut short or of another spelling, an empty text).
bool UnescapeName(std::string_view text, std::string& name);

// A file as a run wrote it: its path relative to the folder, its size and its hash ("xxh3:" and 16
// hex digits). An output (statistics, pictures, geometry) is the run's own but no cache plays it.
struct RecordedFile {
  std::string path;
  std::uintmax_t size = 0;
  std::string hash;
  bool output = false;
  bool pending = false;  // landed in a frame in progress: no size or hash
  bool operator==(const RecordedFile&) const = default;
};

// The size and hash of a regular file, read without following a final link. FALSE with `why` in
// plain words (missing, not a regular file, unreadable).
bool FileDigest(const std::filesystem::path& file, RecordedFile& digest, std::string& why);

constexpr LLONG kNoFrame = LLONG_MIN;

class RunRecord {
 public:
  std::string scene;    // the scene file as the run was given it, made absolute
  std::string hash;     // ContentHash of its bytes
  std::string version;  // ProgramVersion() of the run
  std::set<LLONG> frames;  // frames complete: each of their files written
  std::set<LLONG> whole;   // frames complete whose caches hold the whole state
  bool marked = true;      // it says which frames are whole (format 3 and earlier do not)

  // What one object keeps into the next frame, as a frame was simulated: its name and a digest of
  // 16 lower-case hex digits.
  struct KeptState {
    std::string name;
    std::string digest;
    bool operator==(const KeptState&) const = default;
  };

  // What `frame` holds, as it is recorded: `notHeld` names what carries and no cache held; empty
  // when its caches hold the whole state.
  void Mark(LLONG frame, std::vector<std::string> notHeld);
  // What no cache of `frame` held, as marked.
  const std::vector<std::string>& LacksOf(LLONG frame) const;
  bool IsWhole(LLONG frame) const { return whole.count(frame) > 0 && frames.count(frame) > 0; }
  // What each object kept as `frame` was simulated: `states` replaces what the frame had. It goes
  // with the frame when the frame is left out.
  void Keep(LLONG frame, std::vector<KeptState> states);
  const std::vector<KeptState>& KeptOf(LLONG frame) const;

  // Whether the record lists `path` (relative to the folder, in the record's spelling).
  bool Owns(const std::string& path) const { return owner_.count(path) > 0; }
  // The frame whose file `path` is, kNoFrame for a file of an older record.
  LLONG FrameOf(const std::string& path) const;
  // The files a run wrote in `frame`, complete or not.
  const std::vector<RecordedFile>& FilesOf(LLONG frame) const;
  // Every file listed, each once.
  std::vector<std::string> Files() const;
  std::size_t FileCount() const { return owner_.size(); }
  // `frame` complete with `files` (written in it, or played and kept); a file listed for another
  // frame moves to this one.
  void Complete(LLONG frame, std::vector<RecordedFile> files);
  // `frame` no longer complete; `keep` of its files stay listed (unchecked), the others go.
  void LeaveOut(LLONG frame, const std::set<std::string>& keep);
  // A file of `frame` as a record lists it, complete or not; FALSE when the path is listed already.
  bool List(LLONG frame, RecordedFile file);
  // `path` of `frame` in progress, unless the record lists it already (then it is the run's own).
  void ListPending(LLONG frame, const std::string& path);
  // `path` no longer listed, of whichever frame.
  void Unlist(const std::string& path) { Forget(path); }
  // A file of no frame (an older record's); FALSE when the path is listed already.
  bool AddUnframed(const std::string& path);
  // A file written outside the folder in `frame` (an absolute path in one spelling); the frame it
  // was last written in counts.
  void ListOutside(LLONG frame, const std::string& path) { outside_[path] = frame; }
  // `path` outside the folder no longer there.
  void ForgetOutside(const std::string& path) { outside_.erase(path); }
  // The frame whose file outside the folder `path` is, kNoFrame for a file no run wrote.
  LLONG OutsideFrameOf(const std::string& path) const {
    const auto it = outside_.find(path);
    return it == outside_.end() ? kNoFrame : it->second;
  }
  const std::map<std::string, LLONG>& Outside() const { return outside_; }
  // "0..7 9" of the frames complete.
  std::string FrameRanges() const;
  std::string Text() const;

 private:
  void Forget(const std::string& path);
  std::map<LLONG, std::vector<RecordedFile>> files_;
  std::map<LLONG, std::vector<std::string>> lacks_;
  std::map<LLONG, std::vector<KeptState>> kept_;
  std::vector<std::string> unframed_;
  std::unordered_map<std::string, LLONG> owner_;
  std::map<std::string, LLONG> outside_;
};

constexpr const char* kRunRecordName = "run.txt";

// What a record may say: larger files, more frames and frame numbers outside a frame's 32 bits are
// refused as damage rather than taken in.
constexpr std::uintmax_t kMaxRunRecordBytes = 64u << 20;
constexpr std::size_t kMaxRecordedFrames = 1000000;

// Whether `path` may stand in a record: relative, no empty, "." or ".." part, no control character
// (a NUL would cut it short), not the run's own record, lock or log. "" when it may, else the reason.
std::string RecordPathFault(const std::string& path);
// Whether `path` may stand in an outside line: absolute, in one spelling, no NUL.
std::string OutsidePathFault(const std::string& path);

enum class RecordRead { None, Read, Older, Damaged, Stopped, Refused };
// The record of `folder`: None when there is none; Read, or Older for a record without sizes and
// hashes; Damaged (with `why`) when it cannot be read, is not a regular file, is beyond the bounds
// above, names a path twice or one that may not stand in it, or is not a record: then `record`
// holds nothing; Stopped when `stop` said so while it was read; Refused (with `why`) when the
// process may open no more files.
RecordRead ReadRunRecord(const std::filesystem::path& folder, RunRecord& record, std::string& why,
                         const std::function<bool()>& stop = {});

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

using hostimpl::LandingCheck;

// `bytes` into `file` under a temporary name beside it, flushed to disk and renamed onto the name
// once complete (after `landing` agrees); a file already there stays as it was when the write
// fails. FALSE with `why`, the system's reason.
bool WriteFileAtomically(const std::filesystem::path& file, const std::string& bytes, std::string& why,
                         const LandingCheck& landing = {});

// Appends `line` to `file` and syncs it: the record learns of a file before the file lands. FALSE
// with `why`.
bool AppendSynced(const std::filesystem::path& file, const std::string& line, std::string& why);
// Async-signal-safe: removes the temporary file of a WriteFileAtomically in progress.
void RemoveOwnFileInProgress() noexcept;

// Paths of the record in the folder, each folder on the way looked at once: a folder that is a
// link (or no folder) stops the path there, so nothing the record names reaches out of it.
class FolderPaths {
 public:
  explicit FolderPaths(const std::filesystem::path& folder) : base_(folder) {}
  // The path of `rel` inside the folder when every folder on its way is a real one; "" otherwise.
  std::filesystem::path Inside(const std::string& rel);

 private:
  std::filesystem::path base_;
  std::unordered_set<std::string> folders_;  // real folders met
};

// Deletes the files the record lists that lie inside `folder`, then the folders they leave empty.
// The count deleted; `failures` gets a line per file that could not be deleted.
std::size_t DeleteRecordedFiles(const std::filesystem::path& folder, const RunRecord& record,
                                std::vector<std::string>& failures);

}  // namespace tolum
