#include "constraints/constraint.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

bool Constraint::ReadParameters(int flags) {
  if (!iBase::ReadParameters(flags)) return false;
  SetState(kStateClassFlag, handle_.GetBool(kParamClassFlag, false));
  return true;
}

void PrepareConstraints(const std::vector<iBase*>& constraints, void* owner) {
  for (iBase* obj : constraints)
    if (auto* c = dynamic_cast<Constraint*>(obj)) c->Prepare(owner);
}

void FinishConstraints(const std::vector<iBase*>& constraints) {
  for (iBase* obj : constraints)
    if (auto* c = dynamic_cast<Constraint*>(obj)) c->Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
