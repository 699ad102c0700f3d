// What the host wrote and read on anyone's behalf, for the command-line host's summary and exit code.
//
// Every file the host writes (HyperFile and BaseFile in write mode, OBJ files, BaseBitmap::Save) is
// written under a temporary name in the same folder (".<name>.tmp-<pid>-<n>"), flushed, fsync'd and
// renamed onto the final name only when complete. A write that fails or is abandoned (freed without
// Close, an error while writing) removes its temporary file, leaves any old file under the final name
// untouched, and is recorded as a failure with the path and the system's reason.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/types.h"

namespace hostimpl {

struct OutputFailure {
  std::string path;    // the final name the write was meant for
  std::string reason;  // the system's words (strerror)
};

struct FileActivity {
  std::vector<std::string> written;     // files completed and renamed into place, in order
  LLONG bytesWritten = 0;               // their sizes
  std::vector<std::string> read;        // files read through HyperFile/BaseFile and closed with no error
  std::vector<OutputFailure> failures;  // writes that could not be done or completed
  std::vector<std::string> removed;     // files and folders GeFKill deleted (or began to), in order
};

// A name beside `file` no other write of this process takes, ".<name>.tmp-<pid>-<n>" (the name cut
// to leave room for the suffix within the system's limit): the file is written whole there, then
// renamed onto its name.
std::filesystem::path TemporaryNameBeside(const std::filesystem::path& file);

// A host that keeps an account of its files is asked, on the writing thread, just before each
// complete file lands on its name, so that none lands unaccounted. FALSE with `why` refuses the
// landing: the temporary file goes and the write fails with that reason. It is asked inside the
// output change of the rename (below): a halt comes before both or after both. Set while no write
// is under way; an empty one asks nothing.
using LandingCheck = std::function<bool(const std::filesystem::path& file, std::string& why)>;
void SetLandingCheck(LandingCheck check);

// What happened since the last call; thread-safe; clears what it returns.
FileActivity TakeFileActivity();

// A host that keeps an account of a run's files says which of them a frame may see: a file the
// gate refuses is not there for the plug-in (GeFExist, BaseFile and HyperFile opened for reading,
// the files BrowseFiles lists), as if not written yet. Asked on reading threads; set while no
// file is read; an empty one refuses nothing.
using ReadGate = std::function<bool(const std::filesystem::path& file)>;
void SetReadGate(ReadGate gate);
bool MayRead(const std::filesystem::path& file);

// The same host answers GeFileHoldsFrame: whether `file` may hold the frame in progress's state
// (a file of the run's own, written in that frame or played as written). Empty: every file may.
using HoldingCheck = std::function<bool(const std::filesystem::path& file)>;
void SetHoldingCheck(HoldingCheck check);

// Async-signal-safe: unlinks the temporary files of writes still in progress (for a second Ctrl-C).
void RemoveFilesInProgress() noexcept;

// A change to a final name (a rename onto it, its removal) passes this gate, so that a signal
// handler putting files back under those names is not raced by another thread. After
// HaltOutputChanges a change that would begin waits for the process's end instead. Changes nest.
void BeginOutputChange() noexcept;
void EndOutputChange() noexcept;
// Async-signal-safe: no change begins from now on; waits a moment for those under way (the thread
// the handler interrupted may hold one that will never end).
void HaltOutputChanges() noexcept;

}  // namespace hostimpl
