// @brief The distance-to-object constraint: the factor grows with the distance from the position
// to a linked object: to the nearest vertex of a mesh node, to the nearest point or segment of a
// spline, or to the object's position. The remap's input range runs from its lower bound to the
// distance parameter, so by default a point on the object gives 0 and one at the distance or beyond
// gives 1.
//
//   VoxelDistanceConstraint c(op, scene);   // link 1000: a mesh node, a spline, any object
//   c.ReadParameters(0);                    // distance 1001, mesh mode 1003, spline mode 1004
//   c.ResolveLinks(0);                      // a spline's points are copied here
//   c.Prepare(owner);                       // the nearest-point tree, once per pass
//   c.Evaluate(p, k, owner, thread);
//   c.Finish();
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "constraints/constraint.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleKdTree;
class iMeshVertexSource;

// Distance from p to the segment from a to b; a segment of zero length gives the distance to b.
double PointSegmentDistance(const Vec3D<double>& p, const Vec3D<double>& a, const Vec3D<double>& b);

class VoxelDistanceConstraint : public Constraint {
 public:
  enum : LONG {
    kParamObject = 1000,
    kParamDistance = 1001,
    kParamMeshMode = 1003,
    kParamSplineMode = 1004,
  };
  // Mesh modes: 1 the nearest vertex, anything else the object position.
  static constexpr std::int32_t kMeshNearestVertex = 1;
  // Spline modes: 0 and anything above 2 the object position.
  static constexpr std::int32_t kSplineObjectPosition = 0;
  static constexpr std::int32_t kSplineNearestPoint = 1;
  static constexpr std::int32_t kSplineNearestSegment = 2;
  // Nearest points farther than this count as none found.
  static constexpr double kSearchRadius = 100000.0;

  VoxelDistanceConstraint();
  VoxelDistanceConstraint(BaseObject* host, TolumScene* scene);
  // Copies take the tree deeply and the point list; a linked mesh node stays shared.
  VoxelDistanceConstraint(const VoxelDistanceConstraint& other);
  VoxelDistanceConstraint& operator=(const VoxelDistanceConstraint& other);
  ~VoxelDistanceConstraint() override;

  int GetTypeId() const override { return kTypeVoxelDistanceConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Distance and the remap's upper bound (1109) in simulation units, and the two modes.
  bool ReadParameters(int flags) override;
  // Replaces what an earlier call found. False for an empty link and for a spline generator
  // without a spline.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Builds the nearest-point tree when a mesh or spline is measured; each call builds it again.
  void Prepare(void* owner) override;
  // Drops the tree; a second Finish finds none.
  void Finish() override;
  bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) override;

  // The raw distance at p for worker `thread`, before the remap.
  double Measure(const Vec3D<double>& p, LONG thread) const;

  // For owners without a host object (simulation units). A mesh node replaces the point list and
  // the reverse; Prepare takes either up.
  void SetMesh(const iMeshVertexSource* mesh);
  void SetPoints(std::vector<Vec3D<double>> points);
  // Also makes the constraint measure: the object position serves when nothing else does.
  void SetObjectPosition(const Vec3D<double>& p);
  void SetDistance(double d) { distance_ = d; }
  void SetModes(std::int32_t meshMode, std::int32_t splineMode) {
    meshMode_ = meshMode;
    splineMode_ = splineMode;
  }

  const iMeshVertexSource* GetMeshSource() const { return mesh_; }
  // The spline's points in simulation space; meaningful while `OwnsPoints`.
  const std::vector<Vec3D<double>>& GetPoints() const { return points_; }
  bool OwnsPoints() const { return ownsPoints_; }
  // Whether an object was found to measure against (else every evaluation is neutral).
  bool IsLinked() const { return linked_; }
  const Vec3D<double>& GetObjectPosition() const { return position_; }
  double GetDistance() const { return distance_; }
  std::int32_t GetMeshMode() const { return meshMode_; }
  std::int32_t GetSplineMode() const { return splineMode_; }
  const ParticleKdTree* GetTree() const { return tree_.get(); }

 private:
  void DropLinks();
  Vec3D<double> SceneScale() const;
  // Index and distance of the nearest tree point, or -1 and the distance parameter.
  std::int32_t Nearest(const Vec3D<double>& p, LONG thread, double& d) const;

  const iMeshVertexSource* mesh_ = nullptr;  // the scene's
  std::vector<Vec3D<double>> points_;
  bool ownsPoints_ = false;
  bool linked_ = false;
  double distance_ = 0.0;
  Vec3D<double> position_;
  std::int32_t meshMode_ = kMeshNearestVertex;
  std::int32_t splineMode_ = kSplineNearestSegment;
  std::unique_ptr<ParticleKdTree> tree_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
