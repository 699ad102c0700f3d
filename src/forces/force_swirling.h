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

#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "core/grid.h"
#include "core/grid_space.h"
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

 private:
  void ReleaseGrids();
  bool AllocateGrids(const Grid& u);
  // Curl of the slab's cells into the component grids; the sums of each z layer into layerSums_.
  void CurlSlab(const VecInt3D& begin, const VecInt3D& end);
  // Mean removed, magnitude stored; the largest magnitude of each z layer into layerMax_.
  void MagnitudeSlab(const VecInt3D& begin, const VecInt3D& end);
  // Each cell's N x w (flow mode: unit w times the flow along it) in place of its vorticity.
  void PushSlab(const VecInt3D& begin, const VecInt3D& end);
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
  // The vorticity's components, then each cell's push.
  Grid* vorticity_[3] = {nullptr, nullptr, nullptr};
  // Prepare's scratch, one entry per z layer of the cell grid.
  std::vector<Vec3D<double>> layerSums_;
  std::vector<double> layerMax_;
  Vec3D<double> mean_;
  VecInt3D slabBegin_[kMaxGridSlabs];
  VecInt3D slabEnd_[kMaxGridSlabs];
  std::int32_t slabCount_ = 0;
};

// Groups sampled cells of a grid into box-shaped zones: a sample joins the zone of its cell or of
// a face neighbour (the zone's box grows to take it) or starts a zone; MergeZones then joins zones
// that touch or overlap until none does.
//
//   HighFrequencyZonesFinder f;
//   f.Init(space);                        // the zone grid over the space's cells
//   f.AddSample(cellPosition, value);     // cell = the truncated position
//   f.MergeZones();
//   for (const auto& box : f.ZoneBoxes(4, 3)) ...
class HighFrequencyZonesFinder {
 public:
  struct Zone {
    std::uint8_t active = 1;
    std::int32_t first[3] = {0, 0, 0};
    std::int32_t end[3] = {0, 0, 0};  // exclusive
    double sum = 0.0;
    std::int32_t count = 0;
    std::int32_t ExtentSum() const { return end[0] - first[0] + end[1] - first[1] + end[2] - first[2]; }
  };
  struct Box {
    Vec3D<double> min, max;
  };

  HighFrequencyZonesFinder() = default;
  HighFrequencyZonesFinder(const HighFrequencyZonesFinder&) = delete;
  HighFrequencyZonesFinder& operator=(const HighFrequencyZonesFinder&) = delete;
  ~HighFrequencyZonesFinder() { Free(); }

  // Frees every zone and the old zone grid, then makes the grid with the space's resolution and
  // spacing, every cell empty.
  void Init(const GridSpace& space);
  // A position outside the grid is not sampled.
  void AddSample(const Vec3D<double>& cellPosition, double value);
  void MergeZones();
  // Merges b into a or a into b (the larger extent sum survives, a on a tie); false when b is
  // null, a itself or inactive.
  bool Merge(Zone* a, Zone* b);
  // Boxes of the zones above both minimums, in grid units scaled by the spacing (no origin).
  std::vector<Box> ZoneBoxes(std::int32_t minimumCount, std::int32_t minimumExtent) const;

  const std::vector<Zone*>& GetZones() const { return zones_; }
  Zone* ZoneAt(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return Inside(x, y, z) ? grid_[Index(x, y, z)] : nullptr;
  }

 private:
  void Free();
  bool Inside(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return x >= 0 && y >= 0 && z >= 0 && x < res_[0] && y < res_[1] && z < res_[2];
  }
  std::size_t Index(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return (std::size_t(z) * std::size_t(res_[1]) + std::size_t(y)) * std::size_t(res_[0]) + std::size_t(x);
  }

  std::vector<Zone*> grid_;  // not owning: the zones are the list's
  std::vector<Zone*> zones_;  // owned
  std::int32_t res_[3] = {0, 0, 0};
  Vec3D<double> spacing_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
