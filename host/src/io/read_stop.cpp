#include "read_stop.h"

#include "host/hyperfile.h"
#include "host/threads.h"

namespace hostimpl {

namespace {

// As often as the scene loader looks: each look takes a lock-free load, a value far less.
constexpr LONG kStopEvery = 4096;

// The innermost scope: a plain pointer, so that no thread registers a destructor for it (which
// could be refused and abort the process).
thread_local ReadStopScope* t_innermost = nullptr;

}  // namespace

ReadStopScope::ReadStopScope(HyperFile* hf, BaseThread* stop) : hf_(hf), stop_(stop), outer_(t_innermost) {
  t_innermost = this;
}

ReadStopScope::~ReadStopScope() { t_innermost = outer_; }

bool ReadStep(HyperFile* hf) {
  for (ReadStopScope* it = t_innermost; it; it = it->outer_) {
    ReadStopScope& s = *it;
    if (s.hf_ != hf) continue;
    if (s.stopped_) return true;
    if (!s.stop_ || ++s.steps_ < kStopEvery) return false;
    s.steps_ = 0;
    if (!s.stop_->TestBreak()) return false;
    s.stopped_ = true;
    hf->SetError(FILEERROR_READ);
    return true;
  }
  return false;
}

}  // namespace hostimpl
