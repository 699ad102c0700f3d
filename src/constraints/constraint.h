// @brief The base of every constraint: a settings object (category 11, data kind 0x100) that
// scales an amount by a factor at a position. Owners prepare their constraints before a step,
// evaluate the enabled ones in list order and finish them after:
//
//   std::vector<iBase*> constraints;
//   CollectConstraints(scene, list, constraints);
//   PrepareConstraints(constraints, this);
//   double k = 1.0;
//   for (iBase* c : constraints)
//     if (c->IsEnabledState() && !static_cast<Constraint*>(c)->Evaluate(p, k, this, thread)) break;
//   FinishConstraints(constraints);
//
// The owner is an engine node or a rigid body, hence an untyped pointer.
#pragma once

#include <vector>

#include "core/engine_base.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class TolumParticle;

class Constraint : public iBase {
 public:
  // Boolean parameter kept in the class flag of the state word.
  static constexpr LONG kParamClassFlag = 1100;

  Constraint() = default;
  Constraint(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}

  int GetTypeId() const override { return kTypeConstraint; }
  int GetCategory() const override { return kCategorySettings; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;

  // Per-step set-up before the evaluations.
  virtual void Prepare(void* owner) {}
  // Frees the per-step data after the evaluations.
  virtual void Finish() {}
  // Multiplies `factor` by the constraint's value at the world position; false ends the
  // caller's chain. The base leaves the factor alone.
  virtual bool Evaluate(const Vec3D<double>& position, double& factor, void* owner, LONG thread) { return true; }
  // The same for one particle (null for a rigid body); constraints that read particle data take it
  // from here.
  virtual bool EvaluateParticle(const Vec3D<double>& position, double& factor, void* owner, LONG thread,
                                TolumParticle* particle) {
    return Evaluate(position, factor, owner, thread);
  }
};

// Prepare (with the owner) or Finish on every constraint of a list; other objects are skipped.
void PrepareConstraints(const std::vector<iBase*>& constraints, void* owner);
void FinishConstraints(const std::vector<iBase*>& constraints);
// Evaluates the enabled constraints of a list in order at a world position: false at the first
// false answer or once the factor is exactly 0; true for an empty list or when every one passed.
bool EvaluateConstraints(void* owner, const std::vector<iBase*>& constraints, const Vec3D<double>& position,
                         double& factor, LONG thread);
// The same chain for one particle, through `Constraint::EvaluateParticle`.
bool EvaluateParticleConstraints(void* owner, const std::vector<iBase*>& constraints, const Vec3D<double>& position,
                                 double& factor, LONG thread, TolumParticle* particle);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
