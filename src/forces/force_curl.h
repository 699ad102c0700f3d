// @brief The curl force ("DF::Field Curl"): its constraints, read at three offset copies of the
// sample position, are the three components of a vector potential; the force pushes along the
// potential's curl (central differences at spacing h), normalised, times the strength. With
// noise-like constraints this is curl noise. Without constraints it does nothing.
//
//   Force_Curl c(host, scene);   // built by the scene's factory for 1300142
//   c.ReadParameters(0); c.ResolveLinks(0);
//   c.Prepare(0);                // time window, private clones of the listed constraints
//   c.Execute(record);           // accumulator += normalise(curl) * strength * factor
//   c.Finish();                  // the clones are finished and freed
//
// The constraints only shape the potential; they never gate the factor.
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/vec3d.h"
#include "forces/force_record.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;

class Force_Curl : public iObject {
 public:
  enum : LONG { kParamStrength = 1000, kParamTimeWindow = 1001, kParamSpacing = 1003 };
  static constexpr double kDefaultStrength = 80.0;
  static constexpr double kDefaultSpacing = 1.0;
  // Offsets (host units) that decorrelate the three potential components.
  static constexpr double kOffsetX = 931.43, kOffsetY = 223.4, kOffsetZ = 454.32;

  // The time window and the force's own constraint clones. A copy shares the window but starts
  // without clones: they belong to the object that made them.
  struct CurlForceData {
    CurlForceData() = default;
    CurlForceData(const CurlForceData& other) : window(other.window) {}
    CurlForceData& operator=(const CurlForceData&) = delete;
    virtual ~CurlForceData();
    // Finishes and frees the clones.
    void Release();

    Duration* window = nullptr;
    std::vector<iBase*> constraints;
  };

  Force_Curl(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  Force_Curl(const Force_Curl& other) = default;

  int GetTypeId() const override { return kTypeForce_Curl; }
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0xc0; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Strength 1000 and spacing 1003 times the scene's voxel size; the offsets in simulation units.
  bool ReadParameters(int flags) override;
  // Only the time window; the constraints are cloned in every Prepare.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Not ready outside the window, without constraints, or for a spacing that is not a positive
  // finite length (said once on the console, naming the node, until the spacing is sound again).
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // The curl of the potential at a simulation-space position (not normalised); evaluates the
  // prepared clones with `thread`.
  Vec3D<double> CurlAt(const Vec3D<double>& p, LONG thread);

  double GetStrength() const { return strength_; }
  double GetSpacing() const { return spacing_; }
  const Vec3D<double>& GetOffsets() const { return offsets_; }
  const CurlForceData& GetPortData() const { return port_; }

 private:
  double Potential(const Vec3D<double>& p, int component, LONG thread);

  CurlForceData port_;
  double strength_ = kDefaultStrength;
  double windowFactor_ = 1.0;
  double spacing_ = kDefaultSpacing;
  Vec3D<double> offsets_;
  bool toldSpacing_ = false;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
