// @brief The vortex force ("DF::Vortex"): spins gas and particles about the z axis of its host
// object like a rigid rotation. A sample's host-unit position, taken into the object's frame, is
// turned by 90 degrees about local z and carried back through the object's axes, so the push grows
// with the distance from the axis and vanishes on it.
//
//   Force_Vortex v(host, scene);   // built by the scene's factory for 1300115
//   v.ReadParameters(0); v.ResolveLinks(0);
//   v.Prepare(0);                  // time window, the object's matrix and its inverse, constraints
//   v.Execute(record);             // accumulator += axes(-Ly, Lx, 0) * strength * 2pi/628 * factor
//   v.Finish();
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/vec3d.h"
#include "forces/force_record.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;

class Force_Vortex : public iObject {
 public:
  enum : LONG { kParamStrength = 1000, kParamTimeWindow = 1001 };
  // Strength 1000 when the host object has none; the host object's own Init stores 1.0.
  static constexpr double kDefaultStrength = 80.0;
  // 2 pi / 628: the strength reads as turns per 628 seconds per unit distance.
  static constexpr double kSpin = 0.010005072145190424;

  Force_Vortex(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  Force_Vortex(const Force_Vortex& other) = default;

  int GetTypeId() const override { return kTypeForce_Vortex; }
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0xc0; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Strength 1000 times the scene's voxel size.
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Reads the host matrix here, once: workers never touch the document.
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  double GetStrength() const { return strength_; }

 private:
  std::vector<iBase*> constraints_;
  Duration* window_ = nullptr;
  double strength_ = 1.0;
  double windowFactor_ = 1.0;
  Matrix matrix_;
  Matrix inverse_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
