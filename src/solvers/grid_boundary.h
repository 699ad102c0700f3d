// @brief Where a grid fluid may not go: the walls of a solver's box and the scene's solids, as a
// signed-distance level set at the cell corners of the solver grid (negative inside a solid or a
// closed wall). A solver holds one by value and fits it to its grid; advection, particle
// operators and the pressure step ask it geometric questions:
//
//   GridBoundary boundary(solverHost, scene);
//   boundary.ReadParameters(0);                 // side walls 1011..1016
//   boundary.FitToBounds(min, max);             // corner-centred level set over the box
//   Vec3D<double> p = traced;                   // measured from the grid origin
//   if (boundary.PushOutOfSolid(p, true, 0.001)) ...   // moved out of a solid
//
// Every query reads the level set's grid; without one it gives its stated answer for a missing
// grid (distance 0, zero gradient, corner mask 0, not moved). Queries measure the grid by its
// nodes: n below is the node count per axis, one more than the solver's cells.
#pragma once

#include <cstdint>
#include <vector>

#include "core/channel.h"
#include "core/engine_object.h"
#include "core/grid.h"
#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Mesh;
class VolumeBase;

// The mesh a volume was made from (its port 0), or null.
Mesh* VolumeSourceMesh(const VolumeBase* volume);

// Every enabled volume of the scene that is a solid (data kinds exactly 31, or both the extra-data
// and the volume bit), in category order; with a list only the listed hosts. With expand each
// multi-volume is replaced by its members in member order.
void CollectLinkedVolumes(TolumScene* scene, const InExcludeData* list, std::vector<VolumeBase*>& out, bool expand);

// Where a colliding point must go.
struct BoundaryCollision {
  bool collided = false;
  Vec3D<double> position;
  Vec3D<double> normal;  // unit, into free space
  double depth = 0.0;
};

// The solid level set: a level-set channel whose grid values sit at the cell corners.
class BoundaryLevelSet : public LevelsetChannel<double, EGrid<double, double>> {
 public:
  using LevelsetChannel::LevelsetChannel;
  void SetSampleKind(std::int32_t kind) { this->kind_ = kind; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class GridBoundary : public iObject, public iObjectGridSource {
 public:
  // Host parameters of the solver's container: non-zero closes that side.
  enum : LONG {
    kParamLowX = 1011,
    kParamHighX = 1012,
    kParamLowY = 1013,
    kParamHighY = 1014,
    kParamLowZ = 1015,
    kParamHighZ = 1016,
  };
  // Side mask bits of closed sides; y is the other way round from x and z.
  enum : std::uint8_t {
    kSideLowX = 1,
    kSideHighX = 2,
    kSideHighY = 4,
    kSideLowY = 8,
    kSideLowZ = 16,
    kSideHighZ = 32,
    kAllSides = 63,
  };
  // Sample kind of corner-centred grids.
  static constexpr std::int32_t kCornerLayout = 14;
  static constexpr LONG kStage = 5;

  GridBoundary(BaseObject* host, TolumScene* scene);
  GridBoundary(const GridBoundary& other);
  GridBoundary& operator=(const GridBoundary&) = delete;

  int GetTypeId() const override { return kTypeGridBoundary; }
  int GetCategory() const override { return kCategoryInternal; }
  iBase* Clone() const override { return CloneAs(*this); }
  void Reset() override;
  void FreeData(bool all) override;
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override;
  // A corner-centred level set over the box, every value the largest double. False (no grid)
  // when the grid cannot be had.
  bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) override;
  // The six side parameters (default closed); a changed mask marks the boundary changed.
  bool ReadParameters(int flags) override;
  void ReleaseLinks() override;
  // Every solid volume of the scene, multi-volumes expanded.
  bool ResolveLinks(int flags) override;
  // Stage 5: marks walls and solids on the worker's node layers (an MPdata record).
  void Execute(EvaluationThreadData& data) override;
  const EGrid<double, double>* GetOfferedGrid() const override { return GetSolidGrid(); }

  // Signed distance to the walls and solids at every node of z layers [zBegin, zEnd), keeping
  // the smaller of it and the stored value.
  void MarkVolumeSolids(std::int32_t zBegin, std::int32_t zEnd);
  // Clamps a grid-local point to the closed sides, lo = cs + margin in from the wall layer.
  bool ClampToDomain(const Vec3D<double>& local, BoundaryCollision& record, float margin) const;
  // Clamp, then the solid level set: whether the point is in a solid or beyond a closed side.
  // Without a grid the record holds the point itself and the answer is false.
  bool ResolveCollision(const Vec3D<double>& position, bool solverSpace, BoundaryCollision& record,
                        double offset) const;
  // The face normal of the first enabled volume that contains the point and has a distance grid;
  // zero when none gives one.
  void SolidNormalAt(const Vec3D<double>& position, Vec3D<double>& normal) const;
  bool HasSolidGrid() const {
    const EGrid<double, double>* g = GetSolidGrid();
    return g && g->HasCells();
  }

  // True in the outermost cell layer of an open side; positions are grid-local.
  bool IsInWall(const Vec3D<double>& local) const { return IsInWallAt(local.x, local.y, local.z); }
  bool IsInWallAt(double x, double y, double z) const;
  // Trilinear level set at a position in solver space; 0 without a grid.
  double SolidDistanceAt(const Vec3D<double>& position) const;
  // Gradient of the trilinear level set (per cell) at a position in solver space; zero without
  // a grid.
  Vec3D<double> SolidGradientAt(const Vec3D<double>& position) const;
  // Keeps the point inside the interior and, when it lies in a solid, moves it along the
  // normalised gradient to where the level set reads -offset. The point is measured from the
  // grid origin when local is set, else in solver space. True when it moved; without a grid the
  // point is not touched and the answer is false.
  bool PushOutOfSolid(Vec3D<double>& position, bool local, double offset) const;
  // Eight bits, one per corner of the cell of a grid-local position whose level set is negative:
  // 1 (i,j,k), 2 (i,j,k+1), 4 (i,j+1,k), 8 (i,j+1,k+1), 16..128 the same at i+1; 0 outside.
  std::uint8_t GetSolidCornerMask(const Vec3D<double>& local) const;

  std::uint8_t GetSideMask() const { return sideMask_; }
  // The level set's grid; none before a successful fit.
  const EGrid<double, double>* GetSolidGrid() const { return levelSet_.GetGrid(0); }
  EGrid<double, double>* GetSolidGrid() { return levelSet_.GetGrid(0); }
  BoundaryLevelSet& GetLevelSet() { return levelSet_; }
  const std::vector<VolumeBase*>& GetVolumes() const { return volumes_; }

 private:
  // Moves a grid-local point at least a cell (and a little) in from every side; true when moved.
  bool KeepInsideGrid(const EGrid<double, double>& grid, Vec3D<double>& q) const;

  std::vector<VolumeBase*> volumes_;  // not owned
  std::uint8_t sideMask_ = kAllSides;
  BoundaryLevelSet levelSet_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
