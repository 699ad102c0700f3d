/*
 * Steers particles or grid cells towards a spline and, close to it, along it. Prepare copies the
 * linked spline into simulation units, derives a line object and an evaluator from that copy,
 * fills a SplineVertexTree for the nearest-vertex mode and sets the ready state last. Execute then
 * weighs a record by time window and constraints, picks a target with FindSplineTarget and turns
 * it into a change with ComputeSplineSteering. The spline data is not rebuilt in between, so a
 * changed spline shows at the next Prepare. The projection, segment and tree helpers ahead of the
 * class need no force object.
 */
#include "forces/force_follow_spline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "constraints/clone_object_list.h"
#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/vector_utils.h"
#include "geometry/mesh_import.h"
#include "host/spline_eval.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>(v.x, v.y, v.z); }

double Distance(const Vec3D<double>& a, const Vec3D<double>& b) {
  const Vec3D<double> d = a - b;
  return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}

// Null stays null, so CopyFrom can pass on a spline or line that was never made.
template <class T>
T* CloneHost(const T* op) {
  return op ? static_cast<T*>(op->GetClone(COPYFLAGS_NONE, nullptr)) : nullptr;
}

}  // namespace

// Projects the position on the line; t counts in lengths of direction, not in distance. For origin
// 0, direction (2, 0, 0) and position (3, 1, 0), t is 6 / 4 = 1.5 on a line or ray, while a
// segment clamps it to 1 and gives the point (2, 0, 0). An unknown mode returns the unclamped t
// and leaves point and distance at their defaults.
LineProjection NearestPointOnLine(const Vec3D<double>& origin, const Vec3D<double>& direction,
                                  const Vec3D<double>& position, std::int32_t mode) {
  LineProjection out;
  const double length2 = SquaredLength(direction);
  // A degenerate line is its origin; 0 / 0 would carry a NaN into the point.
  out.t = length2 > 0.0 ? Dot(position - origin, direction) / length2 : 0.0;
  if (mode == kProjectRay) out.t = std::max(out.t, 0.0);
  else if (mode == kProjectSegment) out.t = std::clamp(out.t, 0.0, 1.0);
  else if (mode != kProjectLine) return out;
  out.point = origin + direction * out.t;
  out.distance = Length(position - out.point);
  return out;
}

// Gives one run per segment, empty ones included, so that an index into the result is also the
// segment number. Runs are cut to the points that exist: 5 points with counts 3 and 4 give {0, 3}
// and {3, 2}. Without a segment table the whole line is one run.
std::vector<LineSegmentRun> LineSegmentRuns(const LineObject* line) {
  std::vector<LineSegmentRun> runs;
  if (!line) return runs;
  const std::int32_t points = line->GetPointCount();
  const LONG count = line->GetSegmentCount();
  const SegmentEntry* table = line->GetSegmentR();
  if (count < 1 || !table) {
    runs.push_back({0, points});
    return runs;
  }
  // Summed in 64 bits, since the counts of a table may add up to more than 32 bits hold; a
  // negative count adds nothing.
  std::int64_t first = 0;
  for (LONG s = 0; s < count; ++s) {
    const std::int64_t begin = std::min<std::int64_t>(first, points);
    const std::int64_t end = std::min<std::int64_t>(first + std::max<LONG>(table[s].cnt, 0), points);
    runs.push_back({std::int32_t(begin), std::int32_t(end - begin)});
    first += std::max<LONG>(table[s].cnt, 0);
  }
  return runs;
}

namespace {

// Leaves this short are scanned: one more level costs two bound tests for a handful of vertices.
constexpr std::int32_t kVertexBucket = 16;

// Candidates are screened by squared distances and measured as the walk over every vertex measures
// them; the root is correctly rounded, so this margin keeps every vertex that may tie the best.
constexpr double kScreenMargin = 1.0 + 1e-12;

}  // namespace

void SplineVertexTree::Clear() {
  points_.clear();
  lines_.clear();
  segments_.clear();
  for (auto& c : coords_) c.clear();
  nodes_.clear();
}

// A NaN coordinate would break the ordering that Split sorts by and the boxes around the vertices,
// so such a vertex is left out. Slots can therefore differ from line indices, which is why lines_
// keeps the latter. Vertices added after Build need another Build before Nearest can find them.
void SplineVertexTree::Add(const Vec3D<double>& p, std::int32_t lineIndex, std::int32_t segment) {
  if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) return;
  points_.push_back(p);
  lines_.push_back(lineIndex);
  segments_.push_back(segment);
}

// Split only permutes an index list while it reads points_ in the order of Add; the arrays are
// reordered afterwards, so each leaf becomes a contiguous range of slots. Without vertices there
// are no nodes, and Nearest finds nothing.
void SplineVertexTree::Build() {
  nodes_.clear();
  const std::int32_t n = std::int32_t(points_.size());
  if (n == 0) return;
  std::vector<std::int32_t> order(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) order[std::size_t(i)] = i;
  // A split leaves at least 8 vertices on each side, so n vertices need fewer than n / 4 nodes
  // once they are split. For 100 vertices that is below 25, and 28 are reserved.
  nodes_.reserve(std::size_t(4 * (n / kVertexBucket + 1)));
  nodes_.emplace_back();
  Split(order, 0, n, 0);
  std::vector<Vec3D<double>> p(order.size());
  std::vector<std::int32_t> l(order.size()), s(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    p[k] = points_[std::size_t(order[k])];
    l[k] = lines_[std::size_t(order[k])];
    s[k] = segments_[std::size_t(order[k])];
  }
  points_.swap(p);
  lines_.swap(l);
  segments_.swap(s);
  // One array per axis lets Scan run over plain doubles.
  for (int a = 0; a < 3; ++a) {
    coords_[a].resize(points_.size());
    for (std::size_t k = 0; k < points_.size(); ++k) coords_[a][k] = points_[k][a];
  }
}

// Makes node `at` for the vertices order[lo, hi), which must not be empty since the box starts
// from the first of them. A range above the bucket size is halved at the median of the box's
// longest side: 17 vertices become 8 and 9.
void SplineVertexTree::Split(std::vector<std::int32_t>& order, std::int32_t lo, std::int32_t hi, std::int32_t at) {
  Node node{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, lo, hi, -1};
  const Vec3D<double>& first = points_[std::size_t(order[std::size_t(lo)])];
  for (int a = 0; a < 3; ++a) node.low[a] = node.high[a] = first[a];
  for (std::int32_t i = lo + 1; i < hi; ++i)
    for (int a = 0; a < 3; ++a) {
      const double c = points_[std::size_t(order[std::size_t(i)])][a];
      node.low[a] = std::min(node.low[a], c);
      node.high[a] = std::max(node.high[a], c);
    }
  if (hi - lo > kVertexBucket) {
    int axis = 0;
    for (int a = 1; a < 3; ++a)
      if (node.high[a] - node.low[a] > node.high[axis] - node.low[axis]) axis = a;
    const std::int32_t mid = lo + (hi - lo) / 2;
    // Ties on the axis go by line index, so the split never depends on the library's sort.
    std::nth_element(order.begin() + lo, order.begin() + mid, order.begin() + hi, [&](std::int32_t a, std::int32_t b) {
      const double pa = points_[std::size_t(a)][axis], pb = points_[std::size_t(b)][axis];
      return pa < pb || (pa == pb && lines_[std::size_t(a)] < lines_[std::size_t(b)]);
    });
    // The children take two adjacent slots, so the right one is found at left + 1; a left of -1
    // marks a leaf.
    node.left = std::int32_t(nodes_.size());
    nodes_.resize(nodes_.size() + 2);
    Split(order, lo, mid, node.left);
    Split(order, mid, hi, node.left + 1);
  }
  // The node is filled as a local and stored by index, so it does not depend on nodes_ staying in
  // place while the recursion grows it.
  nodes_[std::size_t(at)] = node;
}

// One query: the best distance so far and the squared bound a vertex or a cell must not exceed.
struct SplineVertexTree::Walk {
  const SplineVertexTree& tree;
  double q[3];
  double best;
  double bound;
  std::int32_t slot = -1;

  // Summed in the order of a vertex's squared distance, so a cell never measures farther than its
  // vertices.
  double CellDistance2(const Node& n) const {
    double e[3];
    // The gap to the box on each axis, 0 within its span: for a span of 1 to 3, q = 0 gives 1, q =
    // 2 gives 0 and q = 5 gives 2.
    for (int a = 0; a < 3; ++a) e[a] = std::max(std::max(n.low[a] - q[a], q[a] - n.high[a]), 0.0);
    return e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
  }

  // Takes the best vertex of a leaf. The squares array has room for one bucket, which holds
  // because Split divides anything larger.
  void Scan(const Node& n) {
    const double* xs = tree.coords_[0].data();
    const double* ys = tree.coords_[1].data();
    const double* zs = tree.coords_[2].data();
    // The squares first, in one loop the compiler packs.
    double squares[kVertexBucket];
    const std::int32_t count = n.end - n.begin;
    double nearest = std::numeric_limits<double>::infinity();
    for (std::int32_t k = 0; k < count; ++k) {
      const std::int32_t i = n.begin + k;
      const double dx = xs[i] - q[0], dy = ys[i] - q[1], dz = zs[i] - q[2];
      squares[k] = dx * dx + dy * dy + dz * dz;
      nearest = std::min(nearest, squares[k]);
    }
    // Most leaves a walk opens hold nothing near enough.
    if (!(nearest <= bound)) return;
    for (std::int32_t k = 0; k < count; ++k) {
      const double d2 = squares[k];
      if (!(d2 <= bound)) continue;
      const std::int32_t i = n.begin + k;
      const double d = std::sqrt(d2);
      // The walk takes a vertex strictly closer than the best so far, the first of equals.
      if (d < best || (slot >= 0 && d == best && tree.lines_[std::size_t(i)] < tree.lines_[std::size_t(slot)])) {
        // The bound shrinks with the best distance, so the rest of the leaf and the boxes still to
        // be tested are held to the new one.
        best = d;
        slot = i;
        bound = best * best * kScreenMargin;
      }
    }
  }

  // Goes into the nearer child first, because a close hit there lowers the bound before the other
  // child is tested. The tests admit equality, so a vertex at the same distance but with a lower
  // line index is still reached.
  void Visit(std::int32_t at) {
    const Node& n = tree.nodes_[std::size_t(at)];
    if (n.left < 0) {
      Scan(n);
      return;
    }
    const double dl = CellDistance2(tree.nodes_[std::size_t(n.left)]);
    const double dr = CellDistance2(tree.nodes_[std::size_t(n.left + 1)]);
    const bool leftFirst = dl <= dr;
    const double near = leftFirst ? dl : dr, far = leftFirst ? dr : dl;
    if (near <= bound) Visit(leftFirst ? n.left : n.left + 1);
    if (far <= bound) Visit(leftFirst ? n.left + 1 : n.left);
  }
};

// Returns the slot of the nearest vertex strictly closer than limit, or -1 with distance set to
// limit. Among equally near vertices the lowest line index wins, whatever order the tree visits
// them in.
std::int32_t SplineVertexTree::Nearest(const Vec3D<double>& q, double limit, double& distance) const {
  Walk w{*this, {q.x, q.y, q.z}, limit, limit * limit * kScreenMargin};
  if (!nodes_.empty() && w.CellDistance2(nodes_[0]) <= w.bound) w.Visit(0);
  distance = w.best;
  return w.slot;
}

// Returns a copy that the caller owns, with points and position scaled per axis, and its matrix in
// mg. Null comes back when the link is no spline or yields no contour; mg may have been written by
// then, so it counts only with a result.
SplineObject* SplineCopyInSimulationUnits(BaseObject* link, BaseDocument* doc, const Vec3D<double>& scale, Matrix& mg) {
  if (!link || !((link->GetInfo() & OBJECT_ISSPLINE) || link->GetType() == Ospline)) return nullptr;
  BaseObject* state = CurrentStateToObject(link, doc);
  auto* spline = dynamic_cast<SplineObject*>(state);
  mg = link->GetMg();
  if (!spline) {
    // The evaluated object is a copy as well and has to be freed when it turns out not to be a
    // spline.
    if (state) BaseObject::Free(state);
    // A generator's contour lies in the generator's frame.
    SplineObject* contour = link->GetRealSpline();
    if (!contour) return nullptr;
    // The contour belongs to the generator, so it is cloned before its points are scaled in place.
    spline = static_cast<SplineObject*>(contour->GetClone(COPYFLAGS_NO_HIERARCHY, nullptr));
    if (!spline) return nullptr;
    if (contour != link) mg = mg * contour->GetMl();
  }
  Vector* points = spline->GetPointW();
  for (LONG i = 0; points && i < spline->GetPointCount(); ++i)
    points[i] = Vector(points[i].x * scale.x, points[i].y * scale.y, points[i].z * scale.z);
  // Only the offset is scaled; the axes stay as they are because the points carry the scale
  // themselves.
  mg.off = Vector(mg.off.x * scale.x, mg.off.y * scale.y, mg.off.z * scale.z);
  spline->SetMg(mg);
  spline->Message(MSG_UPDATE);
  return spline;
}

Force_FollowSpline::FollowSplineForceData::~FollowSplineForceData() { Release(); }

// Takes over the velocity input and the window but not the clones, which stay with the object that
// made them. The clones held so far are freed first.
Force_FollowSpline::FollowSplineForceData& Force_FollowSpline::FollowSplineForceData::operator=(
    const FollowSplineForceData& other) {
  if (this != &other) {
    Release();
    velocity = other.velocity;
    window = other.window;
  }
  return *this;
}

void Force_FollowSpline::FollowSplineForceData::Release() {
  FinishConstraints(constraints);
  DeleteObjects(constraints);
}

Force_FollowSpline::Force_FollowSpline(const Force_FollowSpline& other) : iObject(other), port_(other.port_) {
  CopyFrom(other);
}

Force_FollowSpline& Force_FollowSpline::operator=(const Force_FollowSpline& other) {
  if (this == &other) return *this;
  iObject::operator=(other);
  port_ = other.port_;
  // CopyFrom overwrites the spline pointers without freeing what they held, so the old objects
  // have to go first.
  FreeSpline();
  CopyFrom(other);
  return *this;
}

Force_FollowSpline::~Force_FollowSpline() { Finish(); }

// Copies the settings and makes new spline, line and evaluator objects, since each force frees its
// own. The caller must hold none of these beforehand.
void Force_FollowSpline::CopyFrom(const Force_FollowSpline& other) {
  maxDistance_ = other.maxDistance_;
  mode_ = other.mode_;
  attractionSpeed_ = other.attractionSpeed_;
  attractionForce_ = other.attractionForce_;
  attractionWeight_ = other.attractionWeight_;
  vertex_ = other.vertex_;
  segment_ = other.segment_;
  position_ = other.position_;
  captureRadius_ = other.captureRadius_;
  reverse_ = other.reverse_;
  tangentSpeed_ = other.tangentSpeed_;
  tangentForce_ = other.tangentForce_;
  tangentWeight_ = other.tangentWeight_;
  windowFactor_ = other.windowFactor_;
  vertices_ = other.vertices_;
  splineCopy_ = CloneHost(other.splineCopy_);
  line_ = CloneHost(other.line_);
  if (other.evaluator_) evaluator_ = new SplineEvaluator(*other.evaluator_);
}

void Force_FollowSpline::FreeSpline() {
  vertices_.Clear();
  SplineEvaluator::Free(evaluator_);
  if (line_) {
    // Free is given a local base pointer, so line_ itself has to be set to null afterwards.
    BaseObject* op = line_;
    BaseObject::Free(op);
    line_ = nullptr;
  }
  if (splineCopy_) BaseObject::Free(splineCopy_);
  splineCopy_ = nullptr;
}

// Lengths and speeds are scaled by the domain's x ratio, or by 1 without a domain. The two force
// values are fractions of their already scaled speeds, so each speed must be read first: a speed
// of 100 at a ratio of 0.01 is 1.0, and the fraction 0.25 gives a force of 0.25.
bool Force_FollowSpline::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  const GridSpace* domain = GetSceneSettings();
  const double k = domain ? domain->extentOverSize.x : 1.0;
  maxDistance_ = handle_.GetDouble(kParamMaxDistance, 0.0) * k;
  mode_ = std::int32_t(handle_.GetLong(kParamTargetMode, 0));
  attractionWeight_ = handle_.GetDouble(kParamAttractionWeight, 1.0);
  attractionSpeed_ = handle_.GetDouble(kParamAttractionSpeed, 0.0) * k;
  segment_ = std::int32_t(handle_.GetLong(kParamSegment, 0));
  vertex_ = std::int32_t(handle_.GetLong(kParamVertex, 0));
  position_ = handle_.GetDouble(kParamPosition, 0.0);
  attractionForce_ = handle_.GetDouble(kParamAttractionForce, 0.25) * attractionSpeed_;
  captureRadius_ = handle_.GetDouble(kParamCaptureRadius, 0.0) * k;
  // Only the low byte counts, so a stored 256 reads as off.
  reverse_ = (handle_.GetLong(kParamReverse, 0) & 0xff) != 0;
  tangentWeight_ = handle_.GetDouble(kParamTangentWeight, 1.0);
  tangentSpeed_ = handle_.GetDouble(kParamTangentSpeed, 0.0) * k;
  tangentForce_ = handle_.GetDouble(kParamTangentForce, 0.25) * tangentSpeed_;
  return true;
}

bool Force_FollowSpline::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  port_.window = dynamic_cast<Duration*>(
      FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, scene_->GetDocument())));
  return true;
}

void Force_FollowSpline::ReleaseLinks() {
  port_.Release();
  port_.window = nullptr;
  port_.velocity = nullptr;
  iObject::ReleaseLinks();
}

void Force_FollowSpline::SetInput(iBase* source) {
  // A source of another type is ignored and leaves the earlier input in place.
  if (auto* v = dynamic_cast<VelocityChannel*>(source)) port_.velocity = v;
}

void Force_FollowSpline::Prepare(int flags) {
  // Cleared first, so each early return below leaves Execute with nothing to do.
  SetState(kStateDataReady, false);
  FreeSpline();
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  if (!TimeWindowFactor(port_.window, time, windowFactor_)) return;
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  BaseObject* link = handle_.GetObjectLink(kParamSpline, doc);
  const GridSpace* domain = GetSceneSettings();
  Matrix mg;
  SplineObject* spline =
      SplineCopyInSimulationUnits(link, doc, domain ? domain->extentOverSize : Vec3D<double>{1.0, 1.0, 1.0}, mg);
  // Stored before the check and before anything else can fail, so that FreeSpline finds the copy
  // on every later path.
  splineCopy_ = spline;
  if (!spline) return;
  line_ = spline->GetLineObject(doc, 1.0, nullptr);
  if (!line_ || line_->GetPointCount() < 1) return;
  evaluator_ = SplineEvaluator::Alloc();
  if (!evaluator_->Init(spline, mg.v3) || !evaluator_->Exists()) return;
  vertices_.Clear();
  if (mode_ == kNearestVertex) {
    const std::vector<LineSegmentRun> runs = LineSegmentRuns(line_);
    const LineEntry* table = line_->GetLineR();
    Vector p;
    for (std::int32_t s = 0; s < std::int32_t(runs.size()); ++s)
      for (std::int32_t k = runs[std::size_t(s)].first; k < runs[std::size_t(s)].first + runs[std::size_t(s)].count; ++k)
        if (evaluator_->GetPosition(table[k].t, s, p)) vertices_.Add(ToVec(p), k, s);
    vertices_.Build();
  }
  if (flags != kForceArgOther) {
    port_.Release();
    // The list holds the scene's own constraints until CloneObjectList has replaced them, so it
    // must not be released in between.
    CollectForceConstraints(*this, port_.constraints);
    CloneObjectList(port_.constraints);
    // Without an argument the scene has read and linked the originals the clones copy.
    if (flags == kForceArgZero)
      for (iBase* c : port_.constraints) {
        c->ReadParameters(flags);
        c->ResolveLinks(flags);
      }
  }
  PrepareConstraints(port_.constraints, this);
  SetState(kStateDataReady, true);
}

// Finds the spline point to steer to, in the way mode_ asks for. The two fixed modes ignore the
// maximum distance; the two nearest modes accept only what is strictly closer, so a maximum of 0
// finds nothing. Without a target, found stays false.
Force_FollowSpline::SplineTarget Force_FollowSpline::FindSplineTarget(const Vec3D<double>& position) const {
  SplineTarget t;
  t.distance = maxDistance_;
  if (!evaluator_ || !line_) return t;
  const LineEntry* table = line_->GetLineR();
  const std::int32_t points = line_->GetPointCount();
  Vector p;
  if (mode_ == kFixedVertex) {
    // The segment parameter counts from 1 and the vertex from 0 along the whole line, so a segment
    // of 0 becomes -1 and is refused.
    const std::int32_t segment = segment_ - 1;
    if (vertex_ < 0 || vertex_ >= points || segment < 0 || segment >= evaluator_->GetSegmentCount()) return t;
    t.offset = table[vertex_].t;
    t.segment = segment;
    if (!evaluator_->GetPosition(t.offset, segment, p)) return t;
    t.point = ToVec(p);
    t.distance = Distance(t.point, position);
    t.first = vertex_;
    t.found = true;
    return t;
  }
  if (mode_ == kFixedPosition) {
    Real offset = 0.0;
    LONG segment = 0;
    if (!evaluator_->SplineToSegment(position_, offset, segment) || !evaluator_->GetPosition(offset, segment, p))
      return t;
    t.offset = offset;
    t.segment = segment;
    t.point = ToVec(p);
    t.distance = Distance(t.point, position);
    t.found = true;
    return t;
  }
  if (mode_ == kNearestVertex) {
    double d = 0.0;
    const std::int32_t slot = vertices_.Nearest(position, maxDistance_, d);
    if (slot < 0) return t;
    const std::int32_t k = vertices_.LineIndex(slot);
    return SplineTarget{d, 0.0, vertices_.Point(slot), k, k + 1, vertices_.Segment(slot), table[k].t, true};
  }
  if (mode_ != kNearestChord) return t;
  const std::vector<LineSegmentRun> runs = LineSegmentRuns(line_);
  for (std::int32_t s = 0; s < std::int32_t(runs.size()); ++s) {
    const LineSegmentRun& run = runs[std::size_t(s)];
    // A one-vertex segment offers its vertex: it has no chord of its own.
    if (run.count == 1) {
      for (std::int32_t k = run.first; k < run.first + run.count; ++k) {
        if (!evaluator_->GetPosition(table[k].t, s, p)) continue;
        const Vec3D<double> q = ToVec(p);
        const double d = Distance(q, position);
        if (d < t.distance) {
          t = SplineTarget{d, 0.0, q, k, k + 1, s, table[k].t, true};
        }
      }
      continue;
    }
    Vector a;
    if (run.count < 1 || !evaluator_->GetPosition(table[run.first].t, s, a)) continue;
    for (std::int32_t k = run.first; k + 1 < run.first + run.count; ++k) {
      Vector b;
      // The next chord would start from this vertex, so a failed evaluation ends the segment and
      // leaves what was found so far.
      if (!evaluator_->GetPosition(table[k + 1].t, s, b)) break;
      const Vec3D<double> A = ToVec(a), D = ToVec(b) - A;
      const double dd = D.x * D.x + D.y * D.y + D.z * D.z;
      const Vec3D<double> r = position - A;
      // The position's place along the chord, where a chord of length 0 counts as its start. From
      // A = 0 with D = (2, 0, 0), the position (1, 1, 0) gives u = 2 / 4 = 0.5 and a distance of
      // 1.
      double u = dd > 0.0 ? (r.x * D.x + r.y * D.y + r.z * D.z) / dd : 0.0;
      Vec3D<double> q;
      if (u < 0.0) {
        u = 0.0;
        q = A;
      } else if (u > 1.0) {
        u = 1.0;
        q = ToVec(b);
      } else {
        q = A + D * u;
      }
      const double d = Distance(q, position);
      // Being strict, the test keeps the earlier chord where two share the nearest vertex. The
      // offset is interpolated with u: between 0.2 and 0.4, a u of 0.5 gives 0.3.
      if (d < t.distance)
        t = SplineTarget{d, u, q, k, k + 1, s, table[k].t + u * (table[k + 1].t - table[k].t), true};
      a = b;
    }
  }
  return t;
}

// Evaluates the spline's frame at the target's offset, so the pull goes to the curve itself even
// when the target was measured on a chord. Without a frame the result is zero.
Vec3D<double> Force_FollowSpline::ComputeSplineSteering(const SplineTarget& target, const Vec3D<double>& position,
                                                        const Vec3D<double>& velocity) const {
  Matrix frame;
  if (!evaluator_ || !evaluator_->GetFrame(target.offset, target.segment, frame)) return Vec3D<double>{};
  Vec3D<double> desired = ToVec(frame.off) - position;
  Vec3D<double> sum = SteeringForce(velocity, desired, 0, float(attractionWeight_), attractionSpeed_, attractionForce_);
  // The push along the frame's v3 axis joins in only within the capture radius; a radius of 0
  // turns it off, since no distance is below 0.
  if (captureRadius_ > target.distance) {
    Vec3D<double> direction = ToVec(frame.v3);
    if (reverse_) direction = direction * -1.0;
    sum += SteeringForce(velocity, direction, 0, float(tangentWeight_), tangentSpeed_, tangentForce_);
  }
  return sum;
}

// Handles particle and grid records alike once it has a velocity to steer from: the particle's
// own, or the velocity channel's at the cell. A cell without usable velocity grids is steered as
// if at rest.
void Force_FollowSpline::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || !HasState(kStateDataReady)) return;
  double factor = windowFactor_ * r->Weight();
  Vec3D<double> velocity;
  if (r->kind == ForceEvaluationRecord::kParticle) {
    if (!r->group) return;
    ParticleFactory* factory = r->group->GetFactory(r->particle.type);
    TolumParticle* particle = factory ? factory->GetParticle(r->particle.index) : nullptr;
    if (!particle) return;
    if (!port_.constraints.empty() &&
        !EvaluateParticleConstraints(this, port_.constraints, r->particle.position, factor, r->threadIndex, particle))
      return;
    velocity = particle->velocity;
  } else {
    if (!port_.constraints.empty() &&
        !EvaluateConstraints(this, port_.constraints, r->cell.position, factor, r->threadIndex))
      return;
    if (port_.velocity) {
      const auto* u = port_.velocity->GetGrid(0);
      const auto* v = port_.velocity->GetGrid(1);
      const auto* w = port_.velocity->GetGrid(2);
      if (u && v && w && u->HasCells()) {
        // The samplers take cell coordinates.
        const Vec3D<double> c = Mul(r->cell.position - u->placement.scaledOrigin, u->placement.invCellSize);
        velocity = Vec3D<double>{u->SampleSmooth(c.x, c.y - 0.5, c.z - 0.5), v->SampleSmooth(c.x - 0.5, c.y, c.z - 0.5),
                                 w->SampleSmooth(c.x - 0.5, c.y - 0.5, c.z)};
      }
    }
  }
  // A weight or window factor of 0 stops here, before the search for a target, which may go
  // through every chord.
  if (factor == 0.0) return;
  const Vec3D<double>& position = r->Position();
  const SplineTarget target = FindSplineTarget(position);
  if (!target.found) return;
  r->Accumulator() += ComputeSplineSteering(target, position, velocity) * factor;
}

// Also run by the destructor. It releases the constraint clones and the spline data, so another
// Prepare is needed before Execute adds anything again.
void Force_FollowSpline::Finish() {
  port_.Release();
  FreeSpline();
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
