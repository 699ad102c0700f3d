#include "read_stop.h"

#include <vector>

#include "host/hyperfile.h"
#include "host/threads.h"

namespace hostimpl {

namespace {

// As often as the scene loader looks: each look takes a lock-free load, a value far less.
constexpr LONG kStopEvery = 4096;

thread_local std::vector<ReadStopScope*> t_scopes;

}  // namespace

ReadStopScope::ReadStopScope(HyperFile* hf, BaseThread* stop) : hf_(hf), stop_(stop) { t_scopes.push_back(this); }

ReadStopScope::~ReadStopScope() { t_scopes.pop_back(); }

bool ReadStep(HyperFile* hf) {
  for (auto it = t_scopes.rbegin(); it != t_scopes.rend(); ++it) {
    ReadStopScope& s = **it;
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
