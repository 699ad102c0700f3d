// @brief The published node class of plug-in constraints: another plug-in derives its constraint
// node's data from it, registers the node with a description that builds on the plug-in constraint
// base (INCLUDE tl_constraint_plugin, id 1300139), and every simulation node that lists the node
// in its constraints asks it for a factor at each point it changes:
//
//   class HalfConstraint : public QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLConstraintNodeData {
//     Bool ConstraintUsesParticles() override { return FALSE; }
//     void ConstraintPrepare(void* owner) override {}
//     void ConstraintFinish() override {}
//     Bool ConstraintEvaluate(const Vector& p, Real& value, void* owner, LONG thread) override {
//       value *= 0.5;
//       return FALSE;  // TRUE also runs the constraint's common remap and intensity over `value`
//     }
//     Bool ConstraintEvaluateParticle(const Vector& p, Real& value, void* owner, LONG thread,
//                                     QUARN_GLOBAL::QUARN_TOLUM::TolumParticle* particle) override {
//       return ConstraintEvaluate(p, value, owner, thread);
//     }
//   };
//
// The binary contract is the order of the virtual operations: the five below follow
// `TLNodeData::ReleaseLinks` directly, in this order; never insert one above them. `value` is the
// running value of the owner's chain, not a fresh 1.0: multiply the factor into it (or write a new
// value); exactly 0 ends the chain. `owner` and `particle` are opaque to the node.
//
// Threads: `ConstraintEvaluate` and `ConstraintEvaluateParticle` run on every evaluation thread of
// the owner at once, each with its thread index; keep per-thread state by that index and size it
// in `ConstraintPrepare`. The other operations run on the scene thread only.
//
// The system finds this class in the node through the run-time type information (the plug-in's
// own copy of it is not exported): build the plug-in with RTTI and keep the class name unchanged.
#pragma once

#include "nodebase/tl_node_data.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
class TolumParticle;
}

namespace QUARN_GLOBAL::QUARN_TOLUM::QUARN_API {

class TLConstraintNodeData : public TLNodeData {
 public:
  // The scene takes up only nodes that are instances of the scene root type (1300000); an
  // override answers TRUE for it as well.
  Bool IsInstanceOf(const GeListNode*, LONG type) const override { return type == 1300000; }

  // TRUE when the node means nothing without the particle record; such constraints are then left
  // to the per-particle chains.
  virtual Bool ConstraintUsesParticles() = 0;
  // Per-step set-up by each owner that lists the node, before its evaluations.
  virtual void ConstraintPrepare(void* owner) = 0;
  // Per-step clean-up by each owner, after its evaluations.
  virtual void ConstraintFinish() = 0;
  // The factor at the world position multiplied into `value`; TRUE asks for the common remap and
  // intensity on top.
  virtual Bool ConstraintEvaluate(const Vector& position, Real& value, void* owner, LONG thread) = 0;
  // The same for one particle at `position`.
  virtual Bool ConstraintEvaluateParticle(const Vector& position, Real& value, void* owner, LONG thread,
                                          QUARN_GLOBAL::QUARN_TOLUM::TolumParticle* particle) = 0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::QUARN_API
