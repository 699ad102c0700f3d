// @brief Instant operators: settings objects (category 11, data kind 0x200) that act on single
// particles at the moment a particle operator finds them colliding. The operator that moves the
// particles drives them once per step:
//
//   for (iInstantOperator* op : operators) op->UpdateFactor(this);       // before the workers
//   for (iInstantOperator* op : operators) op->PrepareChunks(this, n);    // a caller with n chunks
//   ... on a worker, at a contact:
//   if (op->IsEnabledState()) op->Apply(0, contact, context, threadIndex);
//   for (iInstantOperator* op : operators) op->NotifyTargets();          // after the workers
//
// Apply runs on every worker at once; an operator keeps whatever it gathers per chunk of the
// caller's particles (the context's), or per thread index without chunks. It may move the
// contact's `surface` (where the caller then puts the particle) and `before`.
#pragma once

#include <cstdint>

#include "core/engine_base.h"
#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleFactory;
class ParticleGroup;
class TolumParticle;

// One particle contact as the collision queries report it, with where the particle was before and
// after the substep that hit.
struct ParticleCollision {
  bool hit = false;
  Vec3D<double> surface;  // where the particle is put
  Vec3D<double> normal;   // unit, into free space
  double distance = 0.0;
  double dt = 0.0;        // the caller's step for this particle
  Vec3D<double> before;
  Vec3D<double> after;
};

// The particle an instant operator is applied to, and where it lives.
struct InstantOperatorContext {
  ParticleGroup* group = nullptr;
  ParticleFactory* factory = nullptr;
  TolumParticle* particle = nullptr;
  iBase* caller = nullptr;
  // The caller's chunk of particles (cut from the particle count alone), or -1 without chunks: an
  // operator that draws random numbers or stages what it makes keeps them per chunk when there is
  // one, so its results do not depend on which worker took the chunk.
  std::int32_t chunk = -1;
};

class iInstantOperator : public iBase {
 public:
  iInstantOperator() = default;
  iInstantOperator(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}

  int GetCategory() const override { return kCategorySettings; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitInstantOperator; }

  // Before a step's workers start; `owner` is the operator that will apply it.
  virtual void UpdateFactor(iBase* owner) = 0;
  // After UpdateFactor, before the workers start, from a caller that applies its contacts by chunk:
  // the number of chunks of this step.
  virtual void PrepareChunks(iBase* owner, std::int32_t chunks) {}
  // After every worker has finished: hands the step's results on.
  virtual void NotifyTargets() = 0;
  // At a contact, on worker `thread`; the context names the particle.
  virtual void Apply(LONG mode, ParticleCollision& contact, InstantOperatorContext& context, LONG thread) = 0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
