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

namespace {

// The enabled constraints in order, until one answers false or the factor reaches exactly 0.
template <class Ask>
bool RunChain(const std::vector<iBase*>& constraints, const double& factor, Ask ask) {
  for (iBase* obj : constraints) {
    auto* c = dynamic_cast<Constraint*>(obj);
    if (!c || !c->IsEnabledState()) continue;
    if (!ask(*c) || factor == 0.0) return false;
  }
  return true;
}

}  // namespace

bool EvaluateConstraints(void* owner, const std::vector<iBase*>& constraints, const Vec3D<double>& position,
                         double& factor, LONG thread) {
  return RunChain(constraints, factor, [&](Constraint& c) { return c.Evaluate(position, factor, owner, thread); });
}

bool EvaluateParticleConstraints(void* owner, const std::vector<iBase*>& constraints, const Vec3D<double>& position,
                                 double& factor, LONG thread, TolumParticle* particle) {
  return RunChain(constraints, factor,
                  [&](Constraint& c) { return c.EvaluateParticle(position, factor, owner, thread, particle); });
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
