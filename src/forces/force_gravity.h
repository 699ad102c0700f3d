// @brief The constant external force on grid velocities ("GF::External"): a world-space direction
// (or a linked direction object's direction at each cell) times the strength and the substep.
//
//   Force_Gravity g(host, scene);   // built by the scene's factory for 1300014
//   g.ReadParameters(0); g.ResolveLinks(0);
//   g.Prepare(0);                   // time window, direction object's generators, constraints
//   g.Execute(record);              // record.cell.accumulator += dt * strength * w * direction
//   g.Finish();
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/vec3d.h"
#include "forces/force_record.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iDirectionSource;
class GridEmissionSettings;

class Force_Gravity : public iObject {
 public:
  enum : LONG { kParamDirection = 1000, kParamDirectionObject = 1001, kParamStrength = 1002, kParamSettings = 1003 };
  static constexpr LONG kPriority = 20;

  Force_Gravity(BaseObject* host, TolumScene* scene);
  Force_Gravity(const Force_Gravity& other) = default;

  int GetTypeId() const override { return kTypeForce_Gravity; }
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x40; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Direction 1000 through the host object's global matrix (no offset), strength 1002.
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const Vec3D<double>& GetDirection() const { return direction_; }
  double GetStrength() const { return strength_; }

 private:
  std::vector<iBase*> constraints_;
  iDirectionSource* directionObject_ = nullptr;
  GridEmissionSettings* settings_ = nullptr;
  Vec3D<double> direction_;
  double strength_ = 0.0;
  double windowFactor_ = 1.0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
