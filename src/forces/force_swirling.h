// @brief The swirling force ("GF::Swirling"): vorticity confinement. Once per substep it takes the
// curl of the solver's velocity on the cell grid (less its mean, by default) and its magnitude;
// each cell is then pushed along N x w, N the unit gradient of the magnitude, times voxel size x
// strength x dt. Flow mode weighs each cell by the flow along its vorticity instead of the 0.2.
//
//   Force_Swirling s(host, scene);   // built by the scene's factory for 1300016
//   s.ReadParameters(0); s.ResolveLinks(0);
//   s.SetInput(velocityChannel);     // the solver's face velocities
//   s.Prepare(0);                    // curl and magnitude grids, on the scene's workers
//   s.Execute(cellRecord);           // any worker
//   s.Finish();                      // grids gone
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/grid.h"
#include "core/solver_access.h"
#include "core/vec3d.h"
#include "forces/force_record.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;

class Force_Swirling : public iObject {
 public:
  enum : LONG { kParamStrength = 1000, kParamTimeWindow = 1001, kParamSubtractMean = 1003, kParamFlow = 1004 };
  // Without flow mode the strength is scaled by this.
  static constexpr double kPlainScale = 0.2;
  using Grid = EGrid<double, double>;

  Force_Swirling(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  // A copy has no grids: they live from Prepare to Finish only.
  Force_Swirling(const Force_Swirling& other);
  Force_Swirling& operator=(const Force_Swirling&) = delete;
  ~Force_Swirling() override;

  int GetTypeId() const override { return kTypeForce_Swirling; }
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x40; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Keeps the solver's velocity channel; other inputs are ignored.
  void SetInput(iBase* source) override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  double GetStrength() const { return strength_; }
  // Valid between Prepare and Finish.
  const Grid* GetMagnitudeGrid() const { return magnitude_; }
  const Grid* GetVorticityGrid(int axis) const { return axis >= 0 && axis < 3 ? vorticity_[axis] : nullptr; }

 private:
  void ReleaseGrids();
  bool AllocateGrids(const Grid& u);
  // Curl of the slab's cells into the component grids; the sums of each z layer into layerSums_.
  void CurlSlab(const VecInt3D& begin, const VecInt3D& end);
  // Mean removed, magnitude stored; the largest magnitude of each z layer into layerMax_.
  void MagnitudeSlab(const VecInt3D& begin, const VecInt3D& end);
  // Runs the slab body on the scene's workers over SplitGridSlabs of the cell grid.
  template <class Body>
  void RunOnSlabs(Body&& body);

  VelocityChannel* velocity_ = nullptr;
  std::vector<iBase*> constraints_;
  Duration* window_ = nullptr;
  double strength_ = 0.0;
  double confinement_ = 0.0;
  double windowFactor_ = 1.0;
  bool subtractMean_ = true;
  bool flow_ = false;
  double epsilon_ = 0.0;
  Vec3D<double> halfInverse_;
  Grid* magnitude_ = nullptr;
  Grid* vorticity_[3] = {nullptr, nullptr, nullptr};
  // Prepare's scratch, one entry per z layer of the cell grid.
  std::vector<Vec3D<double>> layerSums_;
  std::vector<double> layerMax_;
  Vec3D<double> mean_;
  VecInt3D slabBegin_[kMaxGridSlabs];
  VecInt3D slabEnd_[kMaxGridSlabs];
  std::int32_t slabCount_ = 0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
