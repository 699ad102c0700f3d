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

bool EvaluateConstraints(void* owner, const std::vector<iBase*>& constraints, const Vec3D<double>& position,
                         double& factor, LONG thread) {
  for (iBase* obj : constraints) {
    auto* c = dynamic_cast<Constraint*>(obj);
    if (!c || !c->IsEnabledState()) continue;
    if (!c->Evaluate(position, factor, owner, thread) || factor == 0.0) return false;
  }
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
