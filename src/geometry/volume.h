// @brief Signed-distance volumes: the interface every volume implements (`iVolume`: bounds, voxel
// size, grid placement), the volume with an owned distance grid (`VolumeBase`) and the record its
// collision query fills (`VolumeCollision`).
//
// A volume is a category 2 engine object whose distance grid samples cell corners: negative inside
// the solid, positive outside, the Euclidean distance to the surface in world units. Emitters,
// solvers and constraints ask it per particle or per cell:
//
//   if (volume->HasState(kStateDataReady)) {
//     if (volume->IsInside(p, 0.0f)) ...
//     VolumeCollision hit;
//     if (volume->QueryCollision(p, hit, 0.0)) p = hit.surfacePoint;
//     volume->PushOutside(q, true, 0.5);            // half a cell into the solid
//   }
//
// Every query reads the grid and never changes it, so any number of workers may ask at once; none
// may overlap a rebuild (Prepare, AllocateGrid and Execute run on the scene thread).
#pragma once

#include <cstdint>

#include "core/engine_object.h"
#include "core/grid.h"
#include "core/grid_space.h"
#include "core/volume_access.h"
#include "description/tl_volume.h"
#include "geometry/volume_fractions.h"
#include "geometry/voxeliser.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iVolume : public iObject {
 public:
  iVolume();
  iVolume(BaseObject* host, TolumScene* scene);
  iVolume(const iVolume& other);
  iVolume& operator=(const iVolume& other);
  ~iVolume() override;

  // The bounds, and with state bit 0x20 and the extra domain flag also the extra domain.
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override;
  int GetCategory() const override { return kCategoryGeometry; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitVolume; }

  // Margin, rounding to voxel multiples and the grid placement from the stored bounds.
  virtual void UpdateBounds() = 0;
  // Places (or refills) the distance grid; the data-ready bit tells whether one exists.
  virtual void AllocateGrid() = 0;

  const VecInt3D& GetResolution() const { return resolution_; }
  const Vec3D<double>& GetExtent() const { return extent_; }
  const Vec3D<double>& GetBoundsMin() const { return boundsMin_; }
  const Vec3D<double>& GetBoundsMax() const { return boundsMax_; }
  const Vec3D<double>& GetBoundsCenter() const { return boundsCenter_; }
  const Vec3D<double>& GetGridOrigin() const { return gridOrigin_; }
  double GetVoxelSize() const { return voxelSize_; }
  const Vec3D<double>& GetCellSpacing() const { return cellSpacing_; }
  const Vec3D<double>& GetSnappedMin() const { return snappedMin_; }
  bool HasExtraDomain() const { return extraDomainFlag_; }
  GridDomain& GetExtraDomain() { return extraDomain_; }
  const GridDomain& GetExtraDomain() const { return extraDomain_; }

  void SetVoxelSize(double size) { voxelSize_ = size; }
  void SetCellSpacing(const Vec3D<double>& spacing) { cellSpacing_ = spacing; }
  void SetBounds(const Vec3D<double>& min, const Vec3D<double>& max) {
    boundsMin_ = min;
    boundsMax_ = max;
  }
  void SetBoundsCenter(const Vec3D<double>& center) { boundsCenter_ = center; }
  void SetPlacement(const VecInt3D& resolution, const Vec3D<double>& extent, const Vec3D<double>& origin) {
    resolution_ = resolution;
    extent_ = extent;
    gridOrigin_ = origin;
  }
  void SetSnappedMin(const Vec3D<double>& min) { snappedMin_ = min; }
  void SetExtraDomainFlag(bool on) { extraDomainFlag_ = on; }

 protected:
  void CopyVolumeFields(const iVolume& other);

  VecInt3D resolution_;
  Vec3D<double> extent_;
  Vec3D<double> boundsMin_;
  Vec3D<double> boundsMax_;
  Vec3D<double> boundsCenter_;
  Vec3D<double> gridOrigin_;
  double voxelSize_ = 1.0;
  Vec3D<double> cellSpacing_;
  Vec3D<double> snappedMin_;
  bool extraDomainFlag_ = false;
  GridDomain extraDomain_;
};

// What QueryCollision reports.
struct VolumeCollision {
  bool inside = false;
  Vec3D<double> surfacePoint;
  Vec3D<double> normal;
  double distance = 0.0;  // signed distance minus the iso offset
};

class VolumeBase : public iVolume, public iVolumeAccess {
 public:
  // Host parameters every volume reads.
  static constexpr LONG kParamSceneBounds = TLVOLUMEOBJ_SCENE_BOUNDS;
  static constexpr LONG kParamInvert = TLVOLUMEOBJ_INVERT;
  static constexpr LONG kParamMargin = TLVOLUMEOBJ_MARGIN;
  static constexpr LONG kParamMassFromVolume = TLVOLUMEOBJ_MASS_FROM_VOLUME;
  // The host tag that makes a volume an obstacle.
  static constexpr LONG kObstacleTag = 1300111;

  VolumeBase();
  VolumeBase(BaseObject* host, TolumScene* scene);
  // A fresh port record and voxeliser; a copy of the source's grid when it has one.
  VolumeBase(const VolumeBase& other);
  // Copies the grid's cells and placement only into a grid that exists already; the port record
  // stays.
  VolumeBase& operator=(const VolumeBase& other);
  ~VolumeBase() override;

  // Drops the grid.
  void Reset() override;
  int GetTypeId() const override { return kTypeVolumeBase; }
  // The volume bit, and 0x2000 for an obstacle whose mass does not come from the volume.
  void GetDataFlags(ULONG& mask) const override;
  bool IsSerial() const override { return true; }
  bool RunsOnCachedFrame() const override { return true; }
  // Invert 1007, margin 1008, mass from volume 1018 and the scene-bounds bit from 1001; then the
  // fractions member's settings.
  bool ReadParameters(int flags) override;
  // The Obstacle tag, handed on to the source mesh.
  bool UpdateDerived(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Only in the first substep of a frame, or while forced.
  bool IsDirty() const override;
  void Execute(EvaluationThreadData& data) override {}
  iBase* Clone() const override { return CloneAs(*this); }
  void UpdateBounds() override;
  void AllocateGrid() override;

  // ---- point queries; p is a world position unless named local (relative to the grid's scaled
  // origin) or cell (cell coordinates). Without a grid: 0, false, records untouched.
  double SampleDistance(const Vec3D<double>& p) const;
  double SampleDistanceLocal(const Vec3D<double>& p) const;
  double SampleDistanceAtCell(const Vec3D<double>& c) const;
  // The grid's box, lower bound inclusive, upper exclusive.
  bool ContainsPoint(const Vec3D<double>& p) const;
  // Decided in single precision: a distance of -1e-50 is not inside.
  bool IsInside(const Vec3D<double>& p, float iso) const override;
  bool IsInsideLocal(const Vec3D<double>& p, float iso) const;
  // |distance| over the voxeliser's distance range; 0 while the range is not positive.
  double GetNormalisedDistance(const Vec3D<double>& p) const override;
  double GetNormalisedDistanceLocal(const Vec3D<double>& p) const;
  // Unit gradient; zero where the gradient is zero, and without a grid.
  Vec3D<double> GetNormal(const Vec3D<double>& p) const;
  Vec3D<double> GetNormalLocal(const Vec3D<double>& p) const;
  Vec3D<double> GetNormalAtCell(const Vec3D<double>& c) const;
  // True when inside; outside the record holds the point itself and the normal (0, 1, 0).
  bool QueryCollision(const Vec3D<double>& p, VolumeCollision& record, double iso) const;
  // Moves an inside point onto the surface and then `offset` cells against the normal.
  bool PushOutside(Vec3D<double>& p, bool world, double offset) const;
  bool PushOutsideLocal(Vec3D<double>& p, double offset) const;
  bool ResolveCollision(Vec3D<double>& p, Vec3D<double>& cell, Vec3D<double>& normal, double offset) const;
  bool HasObstacleTag() const { return obstacle_; }

  // ---- iVolumeAccess
  const EGrid<double, double>* GetDistanceGrid() const override { return grid_; }
  const Vec3D<double>& GetBoundsCenter() const override { return boundsCenter_; }
  const iPortData& GetPorts() const override { return ports_; }

  EGrid<double, double>* GetDistanceGrid() { return grid_; }
  iPortData& GetPorts() { return ports_; }
  VolumeVoxeliser& GetVoxeliser() { return voxeliser_; }
  const VolumeVoxeliser& GetVoxeliser() const { return voxeliser_; }
  Grid_VolumeFractions& GetFractions() { return fractions_; }
  const Grid_VolumeFractions& GetFractions() const { return fractions_; }
  bool IsInverted() const { return invert_; }
  const Vec3D<double>& GetMargin() const { return margin_; }
  bool IsMassFromVolume() const { return massFromVolume_; }
  // Set by a multi-volume on its members.
  void SetMemberCloneData(LONG cloneNumber, BaseObject* generator) {
    memberCloneNumber_ = cloneNumber;
    memberCloneGenerator_ = generator;
  }
  LONG GetMemberCloneNumber() const { return memberCloneNumber_; }
  BaseObject* GetMemberCloneGenerator() const { return memberCloneGenerator_; }

 protected:
  // The grid's cell coordinates of a world position (no grid: the position itself).
  Vec3D<double> CellCoordinates(const Vec3D<double>& p) const;
  // AllocateGrid but for the fill: the samples hold whatever they held, for a caller that writes
  // every one of them.
  void PlaceGrid();
  void CopyBaseFields(const VolumeBase& other);

  iPortData ports_;
  EGrid<double, double>* grid_ = nullptr;
  VolumeVoxeliser voxeliser_;
  Grid_VolumeFractions fractions_;
  bool invert_ = false;
  Vec3D<double> margin_{2.0, 2.0, 2.0};
  bool obstacle_ = false;
  bool massFromVolume_ = false;
  LONG memberCloneNumber_ = -1;
  BaseObject* memberCloneGenerator_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
