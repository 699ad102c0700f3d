// A stop asked for while a long stream is read: the readers of one stream look at the thread's
// break test every few thousand values, so that a large document's load ends within moments of it.
#pragma once

#include "host/types.h"

class BaseThread;
class HyperFile;

namespace hostimpl {

// Binds `stop` to reads of `hf` on the calling thread while it lives (scopes nest). Once the stop
// is seen the stream fails as a read error does, and every read after it fails.
class ReadStopScope {
 public:
  ReadStopScope(HyperFile* hf, BaseThread* stop);
  ~ReadStopScope();
  ReadStopScope(const ReadStopScope&) = delete;
  ReadStopScope& operator=(const ReadStopScope&) = delete;

  // Whether the stop was seen while the scope lived.
  bool Stopped() const { return stopped_; }

 private:
  friend bool ReadStep(HyperFile* hf);
  HyperFile* hf_;
  BaseThread* stop_;
  ReadStopScope* outer_;  // the scope this one nests in, on this thread
  LONG steps_ = 0;
  bool stopped_ = false;
};

// One value of `hf` read: TRUE once the stop bound to it was asked for (the stream then fails).
// Without a bound stop, always FALSE.
bool ReadStep(HyperFile* hf);

}  // namespace hostimpl
