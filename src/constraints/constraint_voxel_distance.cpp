/*
 * Turns the distance from a point to a linked object into a factor for the caller's value.
 * ResolveLinks records the object's position and, where there is one, a mesh or a copy of the
 * spline's points; Prepare builds a search tree over them, Evaluate queries it and Finish drops
 * it. ReadParameters must come before ResolveLinks, which consults the spline mode. Without a
 * tree, or in a mode that needs none, Measure uses the object's position.
 */
#include "constraints/constraint_voxel_distance.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/mesh_vertex_source.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "particles/particle_kdtree.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr std::int32_t kLeafSize = 16;

double Length(const Vec3D<double>& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

double Dot(const Vec3D<double>& a, const Vec3D<double>& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

}  // namespace

double PointSegmentDistance(const Vec3D<double>& p, const Vec3D<double>& a, const Vec3D<double>& b) {
  const Vec3D<double> ab = b - a;
  // t is the weight of a, measured from b. With a = 0, b = 4 and p = 1 on the x axis it is 3 * 4 /
  // 16 = 0.75, and 0 * 0.75 + 4 * 0.25 gives the nearest point 1.
  double t = Dot(b - p, ab) / Dot(ab, ab);
  // Equal end points give 0 / 0, a NaN that would spread into the distance. With t = 0 the result
  // is the distance to b.
  if (std::isnan(t) || t < 0.0) t = 0.0;
  else if (t > 1.0) t = 1.0;
  return Length(p - (a * t + b * (1.0 - t)));
}

VoxelDistanceConstraint::VoxelDistanceConstraint() = default;

VoxelDistanceConstraint::VoxelDistanceConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}

// Written out because the tree is held by a unique_ptr: the copy gets its own tree but shares the
// mesh pointer. A new field has to be added here and in the assignment.
VoxelDistanceConstraint::VoxelDistanceConstraint(const VoxelDistanceConstraint& other)
    : Constraint(other),
      mesh_(other.mesh_),
      points_(other.points_),
      ownsPoints_(other.ownsPoints_),
      linked_(other.linked_),
      distance_(other.distance_),
      position_(other.position_),
      meshMode_(other.meshMode_),
      splineMode_(other.splineMode_),
      tree_(other.tree_ ? std::make_unique<ParticleKdTree>(*other.tree_) : nullptr) {}

VoxelDistanceConstraint& VoxelDistanceConstraint::operator=(const VoxelDistanceConstraint& other) {
  if (this == &other) return *this;
  Constraint::operator=(other);
  mesh_ = other.mesh_;
  points_ = other.points_;
  ownsPoints_ = other.ownsPoints_;
  linked_ = other.linked_;
  distance_ = other.distance_;
  position_ = other.position_;
  meshMode_ = other.meshMode_;
  splineMode_ = other.splineMode_;
  tree_ = other.tree_ ? std::make_unique<ParticleKdTree>(*other.tree_) : nullptr;
  return *this;
}

VoxelDistanceConstraint::~VoxelDistanceConstraint() = default;

Vec3D<double> VoxelDistanceConstraint::SceneScale() const {
  const GridSpace* domain = GetSceneSettings();
  return domain ? domain->extentOverSize : Vec3D<double>(1.0, 1.0, 1.0);
}

bool VoxelDistanceConstraint::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  const Vec3D<double> scale = SceneScale();
  // A distance has no direction, so the x component of the scale stands for all axes.
  distance_ = handle_.GetDouble(kParamDistance, 100.0) * scale.x;
  meshMode_ = handle_.GetLong(kParamMeshMode, kMeshNearestVertex);
  splineMode_ = handle_.GetLong(kParamSplineMode, kSplineNearestSegment);
  // The host object keeps 1109 equal to the distance; it is read in host units as well.
  const RemapSettings& r = GetRemap();
  // Replaces just the input maximum, scaled like the distance, and passes the other remap settings
  // back unchanged.
  SetRemap(r.flags, r.inputMinimum, handle_.GetDouble(kParamInputMaximum, 0.0) * scale.x, r.outputLow, r.outputHigh);
  return true;
}

// The position and any built tree stay. Measure ignores the tree while there is neither a mesh nor
// owned points, and Prepare must run after new ones are set.
void VoxelDistanceConstraint::DropLinks() {
  mesh_ = nullptr;
  points_.clear();
  ownsPoints_ = false;
  linked_ = false;
}

void VoxelDistanceConstraint::SetMesh(const iMeshVertexSource* mesh) {
  DropLinks();
  mesh_ = mesh;
  linked_ = true;
}

void VoxelDistanceConstraint::SetPoints(std::vector<Vec3D<double>> points) {
  DropLinks();
  points_ = std::move(points);
  ownsPoints_ = true;
  linked_ = true;
}

// Doesn't drop a mesh or points set earlier; the position counts when Measure can't use those.
void VoxelDistanceConstraint::SetObjectPosition(const Vec3D<double>& p) {
  position_ = p;
  linked_ = true;
}

bool VoxelDistanceConstraint::ResolveLinks(int flags) {
  // The scene resolves links every frame without releasing them in between.
  DropLinks();
  if (!Constraint::ResolveLinks(flags)) return false;
  BaseObject* link = handle_.GetObjectLink(kParamObject, nullptr);
  if (!link) return false;
  const Vec3D<double> scale = SceneScale();
  const Matrix mg = link->GetMg();
  // Stored before the kind of object is known, since the paths below that find neither a mesh nor
  // spline points rely on it.
  position_ = Mul(Vec3D<double>(mg.off.x, mg.off.y, mg.off.z), scale);
  linked_ = true;

  if (iBase* mesh = FindInScene(scene_, link, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeMesh)) {
    mesh_ = dynamic_cast<const iMeshVertexSource*>(mesh);
    return true;
  }
  if (!link->IsInstanceOf(Ospline) && !(link->GetInfo() & OBJECT_ISSPLINE)) return true;
  if (splineMode_ == kSplineObjectPosition) return true;

  SplineObject* spline = link->GetRealSpline();
  if (!spline) return false;
  // Set before the point check, so that a spline without points leads to an empty tree and the
  // distance parameter, not to the object's position.
  ownsPoints_ = true;
  if (spline->GetPointCount() < 1 || !spline->GetPointR()) return true;
  // A generator's spline lies in the generator's frame.
  const Matrix m = spline == link ? mg : mg * spline->GetMl();
  LineObject* line = spline->GetLineObject(link->GetDocument(), 1.0, nullptr);
  // Prefers the line object made from the spline; if there is none, the spline's own points are
  // used.
  const PointObject* source = line ? static_cast<const PointObject*>(line) : spline;
  const LONG n = source->GetPointCount();
  const Vector* pts = source->GetPointR();
  points_.resize(std::size_t(n));
  for (LONG i = 0; i < n; ++i) {
    // Points go to world space first and are then scaled, the same order as for the position, so
    // the two are comparable.
    const Vector w = m * pts[i];
    points_[std::size_t(i)] = Mul(Vec3D<double>(w.x, w.y, w.z), scale);
  }
  if (line) {
    // Freed after the loop because the source points belong to the line object.
    BaseObject* op = line;
    BaseObject::Free(op);
  }
  return true;
}

void VoxelDistanceConstraint::ReleaseLinks() {
  DropLinks();
  Constraint::ReleaseLinks();
}

void VoxelDistanceConstraint::Prepare(void*) {
  const Vec3D<double>* pts = nullptr;
  std::int32_t n = 0;
  if (ownsPoints_) {
    pts = points_.data();
    n = std::int32_t(points_.size());
  } else if (mesh_ && meshMode_ == kMeshNearestVertex) {
    // The vertex count is taken as 0 when there is no vertex array, which leaves the tree empty.
    pts = mesh_->GetMeshVertices();
    n = pts ? mesh_->GetMeshVertexCount() : 0;
  } else {
    return;
  }
  const LONG threads = scene_ ? scene_->GetThreadCount() : 1;
  tree_ = std::make_unique<ParticleKdTree>();
  // No points: an empty tree, and every query falls back to the distance parameter.
  if (n > 0) tree_->BuildFromPoints(pts, nullptr, n, 0, kLeafSize, threads > 0 ? threads : 1, 1);
}

void VoxelDistanceConstraint::Finish() { tree_.reset(); }

// Returns the index of the nearest point, or -1 with d set to the distance parameter if none lies
// within the search radius. The tree works with squared distances, hence the squared radius and
// the root. Results are kept per thread number, so concurrent callers need different ones.
std::int32_t VoxelDistanceConstraint::Nearest(const Vec3D<double>& p, LONG thread, double& d) const {
  tree_->QueryNearest(p, kSearchRadius * kSearchRadius, thread);
  if (tree_->GetResultCount(thread) < 1) {
    d = distance_;
    return -1;
  }
  const ParticleKdTree::Result& r = tree_->GetResults(thread)[0];
  d = std::sqrt(r.distance2);
  return r.index;
}

double VoxelDistanceConstraint::Measure(const Vec3D<double>& p, LONG thread) const {
  if (tree_ && (ownsPoints_ || mesh_)) {
    double d = distance_;
    if (!ownsPoints_) {
      if (meshMode_ == kMeshNearestVertex) {
        Nearest(p, thread, d);
        return d;
      }
    } else if (splineMode_ == kSplineNearestPoint) {
      Nearest(p, thread, d);
      return d;
    } else if (splineMode_ == kSplineNearestSegment) {
      const std::int32_t i = Nearest(p, thread, d);
      if (i < 0) return d;
      // An open list: the last point has one segment, the first one too.
      const std::int32_t n = std::int32_t(points_.size());
      // The nearest point's two neighbouring segments are compared: with three points and i = 1
      // these are 1-2 and 1-0. A single point has no segment, so the distance parameter remains
      // the result.
      d = distance_;
      if (i < n - 1) d = PointSegmentDistance(p, points_[std::size_t(i)], points_[std::size_t(i) + 1]);
      if (i > 0) d = std::min(d, PointSegmentDistance(p, points_[std::size_t(i)], points_[std::size_t(i) - 1]));
      return d;
    }
  }
  return Length(p - position_);
}

bool VoxelDistanceConstraint::Evaluate(const Vec3D<double>& position, double& value, void*, LONG thread) {
  // Until the data is ready and something is linked, the value passes through unchanged.
  if (!HasState(kStateDataReady) || !linked_) return true;
  return MultiplyInto(Measure(position, thread), value);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
