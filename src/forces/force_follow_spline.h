// @brief The follow-spline force ("DF::Follow Spline"): steers cells and particles towards a host
// spline and, inside a capture radius, along it. Per sample it finds a target on the spline (the
// nearest chord point or vertex within the maximum distance, a fixed vertex or a fixed spline
// position) and adds an attraction towards the spline's point there plus a tangent term, each a
// bounded steering vector. The steering weights stand in for strength and time step.
//
//   Force_FollowSpline f(host, scene);   // built by the scene's factory for 1300161
//   f.ReadParameters(0); f.ResolveLinks(0);
//   f.SetInput(velocityChannel);         // cells steer their face velocity
//   f.Prepare(0);                        // a private copy of the spline in simulation units
//   f.Execute(record);                   // accumulator += (attraction + tangent) * factor
//   f.Finish();
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "core/solver_access.h"
#include "core/vec3d.h"
#include "forces/force_record.h"

class LineObject;
class SplineEvaluator;
class SplineObject;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;

// A segment of a line object as a run of its line table.
struct LineSegmentRun {
  std::int32_t first = 0;
  std::int32_t count = 0;
};
// The runs of the segment table, in order; a line object without one is one run over every vertex.
// Runs are cut at the end of the line table, and runs past it are empty.
std::vector<LineSegmentRun> LineSegmentRuns(const LineObject* line);

// The projection of a position onto the line origin + t direction: the nearest point, its
// parameter t and its distance. Mode 1 is a ray (t at least 0), 2 a segment (t in [0, 1]), 3 the
// whole line; any other mode writes t alone and answers distance 0. A zero direction gives t = 0.
enum : std::int32_t { kProjectRay = 1, kProjectSegment = 2, kProjectLine = 3 };
struct LineProjection {
  Vec3D<double> point;
  double t = 0.0;
  double distance = 0.0;
};
LineProjection NearestPointOnLine(const Vec3D<double>& origin, const Vec3D<double>& direction,
                                  const Vec3D<double>& position, std::int32_t mode);

// The spline's vertices in a kd-tree whose leaves are short runs with tight bounds, for the
// nearest-vertex search: the nearest vertex, the lowest line index among equally near ones, as a
// walk over every vertex in order finds it.
class SplineVertexTree {
 public:
  void Clear();
  // A vertex with a NaN coordinate is never the nearest and is left out.
  void Add(const Vec3D<double>& p, std::int32_t lineIndex, std::int32_t segment);
  void Build();
  bool Empty() const { return points_.empty(); }
  // The slot of the nearest vertex strictly closer than `limit` (-1 for none), and its distance.
  std::int32_t Nearest(const Vec3D<double>& q, double limit, double& distance) const;
  const Vec3D<double>& Point(std::int32_t slot) const { return points_[std::size_t(slot)]; }
  std::int32_t LineIndex(std::int32_t slot) const { return lines_[std::size_t(slot)]; }
  std::int32_t Segment(std::int32_t slot) const { return segments_[std::size_t(slot)]; }

 private:
  // The bounds of its vertices; a leaf has no children (left < 0), the right child follows the left.
  struct Node {
    double low[3], high[3];
    std::int32_t begin, end, left;
  };
  struct Walk;
  // Fills node `at` for the vertices order[lo, hi) (input slots).
  void Split(std::vector<std::int32_t>& order, std::int32_t lo, std::int32_t hi, std::int32_t at);

  std::vector<Vec3D<double>> points_;
  std::vector<std::int32_t> lines_, segments_;
  // The coordinates again, axis by axis, for the leaves' scans.
  std::vector<double> coords_[3];
  std::vector<Node> nodes_;
};

// A copy of the spline `link` shows as (its current state; a generator's contour when that state is
// no spline), its points and global offset multiplied per axis by `scale`, updated. `mg` receives
// the copy's global matrix. Null when `link` is no spline or nothing can be made; the caller frees
// the copy.
SplineObject* SplineCopyInSimulationUnits(BaseObject* link, BaseDocument* doc, const Vec3D<double>& scale, Matrix& mg);

class Force_FollowSpline : public iObject {
 public:
  enum : LONG {
    kParamSpline = 1000,
    kParamTimeWindow = 1002,
    kParamAttractionForce = 1004,
    kParamMaxDistance = 1005,
    kParamTargetMode = 1006,
    kParamAttractionSpeed = 1007,
    kParamAttractionWeight = 1008,
    kParamSegment = 1009,
    kParamVertex = 1010,
    kParamPosition = 1011,
    kParamCaptureRadius = 1012,
    kParamReverse = 1013,
    kParamTangentSpeed = 1014,
    kParamTangentWeight = 1015,
    kParamTangentForce = 1016,
  };
  enum : std::int32_t { kNearestChord = 0, kNearestVertex = 1, kFixedVertex = 2, kFixedPosition = 3 };

  struct SplineTarget {
    double distance = 0.0;
    double chord = 0.0;
    Vec3D<double> point;
    std::int32_t first = -1;
    std::int32_t second = -1;
    std::int32_t segment = 0;
    double offset = 0.0;
    bool found = false;
  };

  // The velocity grids and the time window; the constraint clones belong to the object that made
  // them, so a copy starts without any.
  struct FollowSplineForceData {
    FollowSplineForceData() = default;
    FollowSplineForceData(const FollowSplineForceData& other) : velocity(other.velocity), window(other.window) {}
    FollowSplineForceData& operator=(const FollowSplineForceData& other);
    ~FollowSplineForceData();
    // Finishes and frees the clones.
    void Release();

    VelocityChannel* velocity = nullptr;
    Duration* window = nullptr;
    std::vector<iBase*> constraints;
  };

  Force_FollowSpline(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  Force_FollowSpline(const Force_FollowSpline& other);
  Force_FollowSpline& operator=(const Force_FollowSpline& other);
  ~Force_FollowSpline() override;

  int GetTypeId() const override { return kTypeForce_FollowSpline; }
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0xc0; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SetInput(iBase* source) override;
  // Not ready outside the window, without a spline link or when the copy, its line object or the
  // evaluator cannot be made.
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // The target for a simulation-space position; found is clear when there is none.
  SplineTarget FindSplineTarget(const Vec3D<double>& position) const;
  // Attraction plus tangent for a found target.
  Vec3D<double> ComputeSplineSteering(const SplineTarget& target, const Vec3D<double>& position,
                                      const Vec3D<double>& velocity) const;

  double GetMaxDistance() const { return maxDistance_; }
  std::int32_t GetTargetMode() const { return mode_; }
  double GetAttractionSpeed() const { return attractionSpeed_; }
  double GetAttractionForce() const { return attractionForce_; }
  double GetAttractionWeight() const { return attractionWeight_; }
  double GetCaptureRadius() const { return captureRadius_; }
  bool GetReverse() const { return reverse_; }
  double GetTangentSpeed() const { return tangentSpeed_; }
  double GetTangentForce() const { return tangentForce_; }
  double GetTangentWeight() const { return tangentWeight_; }
  const SplineEvaluator* GetEvaluator() const { return evaluator_; }
  const LineObject* GetLine() const { return line_; }

 private:
  void FreeSpline();
  void CopyFrom(const Force_FollowSpline& other);

  FollowSplineForceData port_;
  SplineVertexTree vertices_;
  double maxDistance_ = 0.0;
  std::int32_t mode_ = kNearestChord;
  double attractionSpeed_ = 0.0;
  double attractionForce_ = 0.0;
  double attractionWeight_ = 1.0;
  std::int32_t vertex_ = 0;
  std::int32_t segment_ = 0;
  double position_ = 0.0;
  double captureRadius_ = 0.0;
  bool reverse_ = false;
  double tangentSpeed_ = 0.0;
  double tangentForce_ = 0.0;
  double tangentWeight_ = 1.0;
  double windowFactor_ = 1.0;
  BaseObject* splineCopy_ = nullptr;
  LineObject* line_ = nullptr;
  SplineEvaluator* evaluator_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
