// A file being written under a temporary name beside its final one (see host/output_files.h).
//
//   hostimpl::PendingOutput out;
//   if (out.Begin(path) < 0) return false;           // failure recorded, errno kept
//   if (!WriteAll(out.Fd(), ...)) out.NoteError(errno);
//   return out.Finish(true);                          // fsync, close, rename; or remove and record
#pragma once

#include <filesystem>
#include <string>

#include "host/types.h"

namespace hostimpl {

class PendingOutput {
 public:
  PendingOutput() = default;
  ~PendingOutput() { Abandon(); }
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Creates the temporary file, open for reading and writing; with keep_content it starts with the
  // bytes of the file now under the final name. A special file (a device, a pipe) is opened as it
  // is, since nothing can be renamed onto it. -1 with errno set and the failure recorded.
  int Begin(const std::filesystem::path& final, bool keep_content = false);
  bool Active() const { return active_; }
  int Fd() const { return fd_; }
  const std::filesystem::path& FinalPath() const { return final_; }

  // The first system error met while writing: the reason given when the write does not complete.
  void NoteError(int err) {
    if (err_ == 0) err_ = err != 0 ? err : 5 /* EIO */;
  }
  bool Failed() const { return err_ != 0; }
  // Written in place (a device, a pipe): there is nothing to sync or rename.
  bool Special() const { return special_; }
  // The descriptor was handed to a stream that has synced and closed it.
  void DescriptorClosed() { fd_ = -1; }

  // The bytes and permissions of another file, as a copy of it.
  bool CopyFrom(const std::filesystem::path& source);
  // ok (the writer met no error): flushed to the disk, closed and renamed onto the final name.
  // Else, or when any step fails, the temporary file goes and the failure is recorded. False with
  // errno set to the reason when the file did not land.
  bool Finish(bool ok);
  // The write is given up: the temporary file goes and the failure is recorded. Nothing when no
  // write is pending.
  void Abandon();

 private:
  void Fail(const std::string& reason);

  std::filesystem::path final_;
  std::string temp_;  // absolute
  std::string dest_;  // where it lands: the final name, or the file a link there names
  int fd_ = -1;
  int err_ = 0;
  int slot_ = -1;
  bool active_ = false;
  bool special_ = false;
};

// The answer of the holding check (true without one).
bool MayHoldFrame(const std::filesystem::path& file);
// Activity records for the streams that read files.
void NoteFileRead(const std::filesystem::path& file);
// A file or folder deleted on a plug-in's behalf.
void NoteFileRemoved(const std::filesystem::path& file);
// A failure with a reason of the caller's words (a library's message).
void NoteOutputFailure(const std::filesystem::path& file, const std::string& reason);

}  // namespace hostimpl
