// @brief The acceleration force ("PF::Acceleration"): accelerates particles and rigid bodies along
// one direction, the host object's own (parameter 1002 in its axes, normalised) or the direction
// a linked alignment object gives at the sample's position, by strength x substep.
//
//   ParticleForce_Acceleration a(host, scene);   // built by the scene's factory for 1300055
//   a.ReadParameters(0); a.ResolveLinks(0);
//   a.Prepare(0);                                // time window, direction object, constraints
//   a.Execute(record);   // record.particle.accumulator += dt * strength * weight * direction
//   a.Finish();
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/vec3d.h"
#include "forces/force_record.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;
class iDirectionSource;

class ParticleForce_Acceleration : public iObject {
 public:
  enum : LONG {
    kParamDirectionObject = 1000,
    kParamStrength = 1001,
    kParamDirection = 1002,
    kParamBlend = 1003,
    kParamTimeWindow = 1005,
  };

  ParticleForce_Acceleration(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  ParticleForce_Acceleration(const ParticleForce_Acceleration& other) = default;

  int GetTypeId() const override { return kTypeParticleForce_Acceleration; }
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Blend 1003, the host object's global matrix, direction 1002 through its axes, strength 1001.
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void Prepare(int flags) override;
  // Particle and rigid-body records; a grid cell record gets nothing.
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const Vec3D<double>& GetDirection() const { return direction_; }
  double GetStrength() const { return strength_; }
  double GetBlend() const { return blend_; }
  // The host object's place in simulation units, as of the last Prepare.
  const Vec3D<double>& GetPosition() const { return position_; }

 private:
  std::vector<iBase*> constraints_;
  iDirectionSource* directionObject_ = nullptr;
  Duration* window_ = nullptr;
  Vec3D<double> direction_;
  double strength_ = 1.0;
  // Read and kept; it weighs nothing (its product with 0 joins the vector).
  double blend_ = 1.0;
  Matrix matrix_;
  Vec3D<double> position_;
  double windowFactor_ = 1.0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
