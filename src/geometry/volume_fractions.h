// @brief Solid volume fractions (`Grid_VolumeFractions`): how much of each cell, face or edge
// control volume of a grid lies inside a solid given as a level set (negative inside). Every
// volume embeds one, every fluid solver two; the owner configures it and drives it in its steps:
//
//   fractions.ReadParameters(0);        // two subsamples per axis, complement flag cleared
//   fractions.SetComplement(true);      // store the open part, one minus the solid fraction
//   fractions.AddKindsMask(kKindCells | kKindFaces);
//   fractions.SetMode(kMethodFaceCorners);
//   fractions.SetOwner(&boundary);      // whose level set (GetObjectGrid) is measured
//   fractions.Prepare(0);               // fraction channels fitted to the level set's box
//   pool.RunOnce(&fractions);           // every worker fills its z slab
//   const EGrid<float, double>* fu = fractions.GetFractionGrid(0, kKindFace);
//
// The fraction channels are engine objects owned by the member, one per (axis, kind); Reset and
// FreeData reach every one of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "core/engine_object.h"
#include "core/grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Sample offset, in cells, of a grid or port id: faces 0-2, corners 14, edges 103-105, every other
// id the cell centre.
Vec3D<double> GetDefaultVector(std::int32_t id);

// Inside fraction of the segment between two level-set values; with atMostZero a value of 0
// counts as inside, else only negative ones do.
double LevelsetFraction(double a, double b, bool atMostZero);
// Inside area of a unit face from its corner values (bottom-left, bottom-right, top-left,
// top-right); the flag as for LevelsetFraction, but zero corners alone enclose no area: a face
// needs a negative corner to be partly inside, or every corner at 0 to lie on the surface (inside).
double FaceAreaFraction(double bl, double br, double tl, double tr, bool atMostZero);
// Inside volume fraction of a tetrahedron from its four corner values.
double TetrahedronFraction(double a, double b, double c, double d);
// Inside volume fraction of a unit cube, corner v[i + 2j + 4k] at (i, j, k): the mean of its two
// five-tetrahedron splits.
double CubeFraction(const double v[8]);

class Grid_VolumeFractions : public iObject {
 public:
  // Mask bits: which fraction grids exist.
  enum : ULONG {
    kKindCells = 1,
    kKindFaces = 2,
    kKindEdges = 4,
    kKindFaceVolumes = 8,
  };
  // Kinds of a key (axis, kind).
  enum : std::int32_t { kKindCell = 0, kKindFace = 1, kKindEdge = 2, kKindFaceVolume = 3 };
  // Methods.
  enum : ULONG { kMethodSupersample = 0, kMethodFaceCorners = 1, kMethodTetrahedra = 2 };
  // Side mask bits of closed walls (y the other way round from x and z) and the wall modes.
  enum : ULONG {
    kSideMinusX = 1,
    kSidePlusX = 2,
    kSidePlusY = 4,
    kSideMinusY = 8,
    kSideMinusZ = 16,
    kSidePlusZ = 32,
  };
  enum : std::int32_t { kWallsBoth = 0, kWallsMinus = 1, kWallsPlus = 2 };
  // Grid id of the cell fractions.
  static constexpr std::int32_t kCellGridId = 60;

  // (axis, kind) of a fraction channel.
  using FractionKey = std::pair<std::int32_t, std::int32_t>;
  // Fraction channels are engine objects the member owns outright.
  struct ChannelDeleter {
    void operator()(iBase* channel) const { delete channel; }
  };
  using FractionChannel = std::unique_ptr<iBase, ChannelDeleter>;
  using FractionMap = std::map<FractionKey, FractionChannel>;

  Grid_VolumeFractions();
  Grid_VolumeFractions(BaseObject* host, TolumScene* scene);
  // Owner, settings words and a copy of every fraction channel (a channel that cannot be copied
  // is left out).
  Grid_VolumeFractions(const Grid_VolumeFractions& other);
  Grid_VolumeFractions& operator=(const Grid_VolumeFractions& other);
  ~Grid_VolumeFractions() override;

  void Reset() override;
  // With `all` the base's FreeData first; then every channel's FreeData(all); the map ends empty.
  void FreeData(bool all) override;
  // Subsample setting 2, complement flag cleared; the host object is not read.
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  // Forgets the owner.
  void ReleaseLinks() override;
  // Creates, refits or removes the fraction channels the mask asks for, over the owner's level
  // set; not ready without an owner, an owner that is not ready, or a level set without a box.
  void Prepare(int flags) override;
  // Fills the fractions of the worker's slab (an MPdata record). Every entry is written by one
  // worker, in the same order for any worker count.
  void Execute(EvaluationThreadData& data) override;
  iBase* Clone() const override { return CloneAs(*this); }

  // The source grid of (axis, kind), or null when the mask did not create that key.
  EGrid<float, double>* GetFractionGrid(std::int32_t axis, std::int32_t kind) const;
  EGrid<float, double>* GetFractionGridCurrent(std::int32_t axis, std::int32_t kind) const;
  // Creates the key or refits it (grid id, reset value 1, fitted, reset); false when the channel
  // cannot be had or fitted.
  bool AddFractionGrid(std::int32_t axis, const Vec3D<double>& minimum, const Vec3D<double>& maximum,
                       std::int32_t kind, std::int32_t gridId);
  // How many entries went (0 or 1).
  std::size_t RemoveFractionGrid(std::int32_t axis, std::int32_t kind);
  // Zero fractions on the closed sides of the face grid of x, y or z: on the grid's own axis the
  // outermost layer and the positive part of the next, on the other axes the outermost layer.
  void CloseDomainWallsX(std::int32_t mode, ULONG sideMask) { CloseDomainWalls(0, mode, sideMask); }
  void CloseDomainWallsY(std::int32_t mode, ULONG sideMask) { CloseDomainWalls(1, mode, sideMask); }
  void CloseDomainWallsZ(std::int32_t mode, ULONG sideMask) { CloseDomainWalls(2, mode, sideMask); }

  // The object whose solid level set is measured.
  iBase* GetOwner() const { return owner_; }
  void SetOwner(iBase* owner) { owner_ = owner; }
  // The method (kMethod...).
  ULONG GetMode() const { return mode_; }
  void SetMode(ULONG mode) { mode_ = mode; }
  ULONG GetKindsMask() const { return kindsMask_; }
  void AddKindsMask(ULONG bits) { kindsMask_ |= bits; }
  bool IsComplement() const { return complement_; }
  void SetComplement(bool on) { complement_ = on; }
  // Subsamples per axis.
  ULONG GetSettings() const { return settings_; }

  FractionMap& GetFractionMap() { return fractions_; }
  const FractionMap& GetFractionMap() const { return fractions_; }
  // The channel under (axis, kind), or null.
  iBase* GetFractionChannel(std::int32_t axis, std::int32_t kind) const;

 private:
  void CopyFields(const Grid_VolumeFractions& other);
  void CloseDomainWalls(std::int32_t axis, std::int32_t mode, ULONG sideMask);
  // Per-slab passes: lo/hi the worker's cells.
  void Supersample(EGrid<float, double>& out, const Vec3D<double>& offset, const VecInt3D& lo, const VecInt3D& hi) const;
  void Tetrahedra(EGrid<float, double>& out, const Vec3D<double>& offset, const VecInt3D& lo, const VecInt3D& hi) const;
  void FaceCorners(EGrid<float, double>& out, std::int32_t axis, const VecInt3D& lo, const VecInt3D& hi,
                   bool lastWorker) const;
  void Combined(const VecInt3D& lo, const VecInt3D& hi, bool firstWorker, bool lastWorker) const;
  const EGrid<double, double>* SolidGrid() const;

  iBase* owner_ = nullptr;
  ULONG mode_ = 0;
  ULONG kindsMask_ = 0;
  bool complement_ = false;
  ULONG settings_ = 0;
  FractionMap fractions_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
