// @brief The volume constraint: passes inside a signed-distance volume (a volume, a CSG object,
// each member of a multi-volume) or the liquid body of a liquid container, and stops outside.
// Optionally the inside value rises with the depth below the volume's surface.
//
//   VolumeConstraint c(op, scene);   // link 1000: a volume or a liquid container
//   c.ReadParameters(0);             // iso offset 1004 in scene cells
//   c.ResolveLinks(0);
//   c.Prepare(owner);                // a multi-volume's members, taken on the scene thread
//   c.Evaluate(p, k, owner, thread);
#pragma once

#include <vector>

#include "constraints/constraint.h"
#include "host/spline_data.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iGridSolverAccess;
class iVolumeAccess;

class VolumeConstraint : public Constraint {
 public:
  enum : LONG {
    kParamScaleByDistance = 1001,
    kParamDistanceCurve = 1002,
    kParamIsoOffset = 1004,
  };

  VolumeConstraint() = default;
  VolumeConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  VolumeConstraint(const VolumeConstraint& other) = default;
  VolumeConstraint& operator=(const VolumeConstraint& other) = default;
  ~VolumeConstraint() override;

  int GetTypeId() const override { return kTypeVolumeConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The curve 1002 (kept, never evaluated), the distance flag and the iso offset in scene cells.
  bool ReadParameters(int flags) override;
  // A volume first, else a solver with a surface grid; false when neither. Each call replaces
  // both links.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Takes a multi-volume's members, so that the evaluations walk them without allocating.
  void Prepare(void* owner) override;
  bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) override;

  // 1 inside, times the normalised distance with the distance flag; 0 outside. Not linked: 1.
  double Measure(const Vec3D<double>& position) const;
  // For owners without a host object; the iso offset in simulation units.
  void SetVolume(iBase* volume);
  void SetLiquid(iGridSolverAccess* solver);
  void SetScaleByDistance(bool on) { scaleByDistance_ = on; }
  void SetIsoOffset(double offset) { iso_ = offset; }
  iBase* GetVolume() const { return volume_; }
  iGridSolverAccess* GetLiquid() const { return liquid_; }
  SplineData* GetDistanceCurve() const { return curve_; }
  double GetIsoOffset() const { return iso_; }
  bool IsMultiVolume() const { return multi_; }

 private:
  void TakeMembers();
  double MeasureVolume(const iVolumeAccess& v, const Vec3D<double>& p) const;

  iBase* volume_ = nullptr;
  iGridSolverAccess* liquid_ = nullptr;
  SplineData* curve_ = nullptr;  // the host's
  bool scaleByDistance_ = false;
  double iso_ = 0.0;
  // Derived from the volume link.
  const iVolumeAccess* single_ = nullptr;
  bool multi_ = false;
  std::vector<const iVolumeAccess*> members_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
