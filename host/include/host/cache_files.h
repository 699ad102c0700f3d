// What a host that runs frames into a folder of its own and goes on from them asks of a document's
// caches, and what it tells them.
//
// Before it runs a frame, which file each cache would write in it, so that it can refuse a frame in
// which two caches would write one file (each would replace the other's): it sends MSG_CACHEFILES
// (data: CacheFiles*) to every object of the document; a cache answers with the file its
// parameters name for that frame, or with nothing when it would write none. A plug-in may ignore
// the message.
//
//   CacheFiles files(frame);
//   op->Message(MSG_CACHEFILES, &files);
//   for (const std::string& path : files.written) ...
//
// Which files may hold a frame's state (GeFileHoldsFrame), so that a run goes on only from frames
// its own files hold.
#pragma once

#include <string>
#include <vector>

#include "host/string_types.h"
#include "host/types.h"

// The host's own message id (no plug-in sends it).
constexpr LONG MSG_CACHEFILES = 1999002;

struct CacheFiles {
  explicit CacheFiles(LONG documentFrame) : frame(documentFrame) {}
  LONG frame;                        // the document's frame
  std::vector<std::string> written;  // the files, as the cache would open them
};

// Which of its parameters a node writes from the files it finds (a cache's statistics of its
// folder) rather than from what sets it: a host that proves a document against a recording leaves
// them out, since one frame finds more files in a folder that holds more of the run. Sent with
// data: std::vector<LONG>*, to which a node adds the ids; a plug-in may ignore the message.
constexpr LONG MSG_FILESTATISTICS = 1999003;

// Whether a cache's file of the frame in progress may hold that frame's state, so that a run may go
// on from the frame: a host that keeps an account of a run's files answers TRUE only for a file the
// run wrote in that frame or plays as it wrote it (not a file given to play, not one outside the
// run's folder); any other host answers TRUE.
Bool GeFileHoldsFrame(const Filename& file);
