/*
 * Pushes grid cells around nearby vortex particles: each vortex adds the cross product of the unit
 * direction towards it and its vorticity, weighted by a kernel. Links and parameters come first,
 * then Prepare does the serial work once per step: it stretches the particles' vorticity by the
 * velocity gradient, has the group build its neighbour tree, and copies the vortices into
 * vortices_ and their positions into bins_. Execute then serves one cell per call, reading that
 * shared state and writing only its record and the hit list of its thread index. Finish drops the
 * ready state, without which Execute does nothing.
 */
#include "forces/force_turbulence.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/grid_sampling.h"
#include "core/kernel_object.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The gradient grids, vortex snapshot, bins and scratch are not copied. The gradients are owned
// through raw pointers, so sharing them would have two destructors free the same grids.
Force_GridTurbulence::Force_GridTurbulence(const Force_GridTurbulence& other)
    : iObject(other),
      velocity_(other.velocity_),
      constraints_(other.constraints_),
      group_(other.group_),
      kernelObject_(other.kernelObject_),
      window_(other.window_),
      strengthParameter_(other.strengthParameter_),
      strength_(other.strength_),
      radius_(other.radius_),
      useFlow_(other.useFlow_),
      kernelParameter_(other.kernelParameter_),
      kernelType_(other.kernelType_),
      minimum_(other.minimum_),
      maximum_(other.maximum_),
      inverseVoxel_(other.inverseVoxel_),
      origin_(other.origin_),
      windowFactor_(other.windowFactor_) {
  kernel_.type = other.kernel_.type;
  kernel_.coefficient = other.kernel_.coefficient;
  // The copy prepares itself before it runs.
  SetState(kStateDataReady, false);
}

Force_GridTurbulence::~Force_GridTurbulence() { FreeGradients(); }

// Runs at the start of ComputeGradients, again once Prepare has used the gradients, in Finish and
// in the destructor, so it must do no harm when there is nothing left to free.
void Force_GridTurbulence::FreeGradients() {
  for (Grid*& g : gradients_) gDelete(g);
}

bool Force_GridTurbulence::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  const GridSpace* domain = GetSceneSettings();
  // The radius is given in voxels: 3 at a cell size of 0.1 becomes 0.3. Without scene settings the
  // voxel is 0 and so is the radius, which makes VortexBins::Build leave the bins unused.
  const double voxel = domain ? double(domain->cellSize) : 0.0;
  strengthParameter_ = handle_.GetDouble(kParamStrength, 0.0);
  radius_ = handle_.GetDouble(kParamRadius, 0.0) * voxel;
  minimum_ = handle_.GetDouble(kParamMinimum, 0.0) * kMagnitudeScale;
  maximum_ = handle_.GetDouble(kParamMaximum, 0.0) * kMagnitudeScale;
  kernelType_ = std::int32_t(handle_.GetLong(kParamKernelType, 0));
  kernelParameter_ = handle_.GetDouble(kParamKernelParameter, 0.0);
  useFlow_ = handle_.GetBool(kParamUseFlow, false);
  return true;
}

// The particle group is required and its absence fails the call; the kernel object and the time
// window may be null. Without a kernel object Execute falls back on the built-in kernel_.
bool Force_GridTurbulence::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  group_ = nullptr;
  if (BaseObject* op = handle_.GetObjectLink(kParamGroup, doc))
    group_ = dynamic_cast<ParticleGroup*>(scene_->FindObject(op, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny));
  if (!group_) return false;
  kernelObject_ = nullptr;
  window_ = nullptr;
  if (BaseObject* op = handle_.GetObjectLink(kParamKernel, doc))
    kernelObject_ =
        dynamic_cast<Kernel<double>*>(scene_->FindObject(op, kCategorySettings, kDataBitAny, kDataBitAny, kTypeAny));
  window_ = dynamic_cast<Duration*>(FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, doc)));
  CollectForceConstraints(*this, constraints_, flags);
  return true;
}

// The vortex snapshot holds plain particle pointers and the bins point at the group's tree, so
// both go together with the links they came from.
void Force_GridTurbulence::ReleaseLinks() {
  constraints_.clear();
  velocity_ = nullptr;
  group_ = nullptr;
  kernelObject_ = nullptr;
  window_ = nullptr;
  vortices_.clear();
  bins_.tree = nullptr;
  iObject::ReleaseLinks();
}

// A source of another type leaves the channel set earlier in place.
void Force_GridTurbulence::SetInput(iBase* source) {
  if (auto* v = dynamic_cast<VelocityChannel*>(source)) velocity_ = v;
}

// Fills nine grids, gradients_[3 * c + d] being the derivative of velocity component c along axis
// d; that of v along z is number 5. inverseVoxel_ must already be set for this step. On false some
// grids may exist, and the caller frees them.
bool Force_GridTurbulence::ComputeGradients(const Grid& u, const Grid& v, const Grid& w) {
  FreeGradients();
  const Grid* faces[3] = {&u, &v, &w};
  for (int c = 0; c < 3; ++c)
    for (int d = 0; d < 3; ++d) {
      const Grid& f = *faces[c];
      const GridSpace& s = f.placement;
      gradients_[3 * c + d] = Grid::Create(f.Resolution(), s.size, s.cellSize, f.layout, s.origin);
      if (!gradients_[3 * c + d]) return false;
    }
  // The cell grid's resolution bounds every face grid's loop alike.
  const VecInt3D n = u.placement.resolution;
  for (int c = 0; c < 3; ++c) {
    const Grid& f = *faces[c];
    // Distance in the cell array to the next sample along x, y and z, taken from each face grid
    // because their row and slice sizes need not agree.
    const std::int64_t step[3] = {1, f.nx, f.slice};
    // The difference reads one sample ahead. With 12 cells a side, indices 1 to 9 are written; the
    // rest keep what Grid::Create gave them.
    for (std::int32_t k = 1; k < n.z - 2; ++k)
      for (std::int32_t j = 1; j < n.y - 2; ++j)
        for (std::int32_t i = 1; i < n.x - 2; ++i) {
          const std::int64_t at = f.Index(i, j, k);
          for (int d = 0; d < 3; ++d)
            gradients_[3 * c + d]->cells[at] = (f.cells[at + step[d]] - f.cells[at]) * inverseVoxel_[d];
        }
  }
  return true;
}

// Adds to each vorticity its product with the velocity gradient times dt, then limits the length
// and keeps the direction. The result is written back into the particles, so every call advances
// them by another dt.
void Force_GridTurbulence::Stretch(const std::vector<TolumParticle*>& list, double dt) {
  // Where each face grid's samples sit relative to cell coordinates.
  const Vec3D<double> shift[3] = {{0.0, 0.5, 0.5}, {0.5, 0.0, 0.5}, {0.5, 0.5, 0.0}};
  for (TolumParticle* p : list) {
    if (!p) continue;
    const Vec3D<double> c = Mul(p->position - origin_, inverseVoxel_);
    Vec3D<double> o;
    p->GetVector(o, Vec3D<double>{}, ParticlePropertyId::Vorticity);
    Vec3D<double> stretched;
    for (int a = 0; a < 3; ++a) {
      const Vec3D<double> q = c - shift[a];
      const double gx = gradients_[3 * a]->SampleSmooth(q.x, q.y, q.z);
      const double gy = gradients_[3 * a + 1]->SampleSmooth(q.x, q.y, q.z);
      const double gz = gradients_[3 * a + 2]->SampleSmooth(q.x, q.y, q.z);
      // With vorticity (0, 0, 2), a z derivative of w of 0.5 and dt 0.04, the z component becomes
      // 2 + 2 * 0.5 * 0.04 = 2.04. All three components read the unchanged o, not the partly
      // updated result.
      stretched[a] = o[a] + (o.x * gx + o.y * gy + o.z * gz) * dt;
    }
    const double length = Length(stretched);
    double clamped = length;
    if (clamped < minimum_)
      clamped = minimum_;
    else if (clamped > maximum_)
      clamped = maximum_;
    // A zero vector has no direction to scale, so it stays zero even when the minimum is above 0.
    // If both limits are 0, every vorticity becomes zero; 0 does not mean unlimited.
    const Vec3D<double> result = length != 0.0 ? stretched / length * clamped : Vec3D<double>{};
    p->SetVectorIfPresent(result, ParticlePropertyId::Vorticity);
  }
}

namespace {

// Bins of half the radius: the runs a query scans then hold about a third of their points within it.
constexpr double kBinsPerRadius = 2.0;
// At most this many bins per point, so that a radius small beside the spread stays cheap.
constexpr std::int64_t kBinsPerPoint = 4;
// Distances this close to r2 are left to the tree, whose walk prunes with rounded cell distances.
constexpr double kEdgeMargin = 1e-12;
// Hits beyond this many are left to the tree.
constexpr std::int32_t kMaxCollected = 128;

// As the tree measures a point.
inline double TreeDistance2(double x, double y, double z, const Vec3D<double>& p) {
  const double dx = x - p.x, dy = y - p.y, dz = z - p.z;
  // The order of the additions matters: another order can round differently and change which
  // points tie or fall within the radius.
  return dy * dy + dx * dx + dz * dz;
}

}  // namespace

// Sorts the tree's finite points into a uniform grid of bins by counting, so that each bin is one
// contiguous run in coords and index. The tree pointer is cleared first and set last; after an
// early return it is null, and Execute queries the tree instead.
void Force_GridTurbulence::VortexBins::Build(const ParticleKdTree& from, double radius) {
  tree = nullptr;
  r2 = radius * radius;
  reach = std::sqrt(r2);
  const std::int32_t count = from.GetPointCount();
  const Vec3D<double>* p = from.GetPositions();
  if (!(r2 > 0.0) || !std::isfinite(r2) || count < 1 || !p) return;
  // Points off the finite range are never within a finite radius.
  double hi[3];
  bool any = false;
  for (std::int32_t k = 0; k < count; ++k) {
    if (!std::isfinite(p[k].x) || !std::isfinite(p[k].y) || !std::isfinite(p[k].z)) continue;
    for (int a = 0; a < 3; ++a) {
      low[a] = any ? std::min(low[a], p[k][a]) : p[k][a];
      hi[a] = any ? std::max(hi[a], p[k][a]) : p[k][a];
    }
    any = true;
  }
  if (!any) return;
  // Bins double in size until their number fits the point count. With a reach of 0.25, a spread of
  // 3 on each axis and 1000 points, size 0.125 gives 25 bins a side, 15625 against a limit of
  // 4064; size 0.25 gives 13 a side, 2197, which is taken.
  double size = reach / kBinsPerRadius;
  for (;;) {
    std::int64_t bins = 1;
    for (int a = 0; a < 3; ++a) {
      const double cells = std::floor((hi[a] - low[a]) / size) + 1.0;
      // Under a million bins per axis the cast to 32 bits holds and the product of three axes
      // stays within 64 bits. An axis above that reports the largest count, which forces another
      // doubling.
      if (!(cells < 1e6)) {
        bins = std::numeric_limits<std::int64_t>::max();
        break;
      }
      n[a] = std::int32_t(cells);
      bins *= n[a];
    }
    if (bins <= kBinsPerPoint * std::int64_t(count) + 64) break;
    size *= 2.0;
  }
  inverse = 1.0 / size;
  // x varies fastest: in a grid of 4 x 3 x 2 bins, bin (1, 2, 1) is number (1 * 3 + 2) * 4 + 1 =
  // 21. The clamp keeps a point on the upper bound in the last bin when rounding carries it past.
  auto binOf = [&](const Vec3D<double>& q) {
    std::int64_t at = 0;
    for (int a = 2; a >= 0; --a)
      at = at * n[a] + std::clamp<std::int64_t>(std::int64_t((q[a] - low[a]) * inverse), 0, n[a] - 1);
    return at;
  };
  // Counts go one entry late, so the running sum turns them into first slots: bins of 2, 0 and 3
  // points give 0, 2, 2, 5. The extra entry lets start[b + 1] end the last bin too.
  start.assign(std::size_t(n[0]) * std::size_t(n[1]) * std::size_t(n[2]) + 1, 0);
  for (std::int32_t k = 0; k < count; ++k)
    if (std::isfinite(p[k].x) && std::isfinite(p[k].y) && std::isfinite(p[k].z)) ++start[std::size_t(binOf(p[k])) + 1];
  for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  const std::size_t placed = std::size_t(start.back());
  for (auto& c : coords) c.resize(placed);
  index.resize(placed);
  // Write cursors, one per bin, advanced as points are placed; start itself must stay intact for
  // the queries.
  std::vector<std::int32_t> next(start.begin(), start.end() - 1);
  for (std::int32_t k = 0; k < count; ++k) {
    if (!std::isfinite(p[k].x) || !std::isfinite(p[k].y) || !std::isfinite(p[k].z)) continue;
    const std::size_t at = std::size_t(next[std::size_t(binOf(p[k]))]++);
    for (int a = 0; a < 3; ++a) coords[a][at] = p[k][a];
    index[at] = k;
  }
  // Counts the skipped non-finite points as well, because Execute compares it with the tree's own
  // point count.
  points = count;
  tree = &from;
}

// True means hits is the complete answer, possibly empty; false means the caller must ask the
// tree. The caller passes hits in empty, since the early return for a sphere that misses the bins
// does not clear it.
bool Force_GridTurbulence::VortexBins::Collect(const Vec3D<double>& p, std::int32_t limit,
                                               std::vector<KdNeighbour>& hits) const {
  if (limit < 1) return false;
  // Bins on the far side of rounding are taken in too; the distances decide.
  std::int32_t from[3], to[3];
  for (int a = 0; a < 3; ++a) {
    const double margin = 1e-9 * (reach + std::abs(p[a]) + std::abs(low[a]));
    const double lo = (p[a] - reach - margin - low[a]) * inverse, hi = (p[a] + reach + margin - low[a]) * inverse;
    // The negated comparisons also send a NaN position here, which then has no hits.
    if (!(hi >= 0.0) || !(lo < double(n[a]))) return true;
    // With low 0, reach 0.25, bins of 0.125 and p at 1.0, the margin puts lo just under 6 and hi
    // just over 10, so bins 5 to 10 are scanned.
    from[a] = lo > 0.0 ? std::int32_t(lo) : 0;
    to[a] = hi < double(n[a] - 1) ? std::int32_t(hi) : n[a] - 1;
  }
  const double edge = r2 * (1.0 - kEdgeMargin);
  const double* xs = coords[0].data();
  const double* ys = coords[1].data();
  const double* zs = coords[2].data();
  // Every point scanned is written and only those within kept, without a branch on the distance.
  double d2s[kMaxCollected + 1];
  std::int32_t ids[kMaxCollected + 1];
  std::int32_t found = 0;
  bool nearEdge = false;
  const std::int32_t keep = std::min(limit, kMaxCollected);
  for (std::int32_t z = from[2]; z <= to[2]; ++z)
    for (std::int32_t y = from[1]; y <= to[1]; ++y) {
      const std::size_t row = (std::size_t(z) * std::size_t(n[1]) + std::size_t(y)) * std::size_t(n[0]);
      // Bins next to each other in x are contiguous, so one run from the start of the first to the
      // end of the last covers the whole row.
      const std::int32_t end = start[row + std::size_t(to[0]) + 1];
      for (std::int32_t i = start[row + std::size_t(from[0])]; i < end; ++i) {
        const double d2 = TreeDistance2(xs[i], ys[i], zs[i], p);
        const bool within = d2 < r2;
        nearEdge |= within & (d2 >= edge);
        d2s[found] = d2;
        ids[found] = index[std::size_t(i)];
        found += within;
        // Reaching the limit counts as failure even if no further point follows: a limit of 50
        // answers at most 49 hits here. This also keeps the writes above within the arrays.
        if (found >= keep) return false;
      }
    }
  if (nearEdge) return false;
  // Nearest first, equal distances by index: the order the tree's answer is summed in. Squared
  // distances are not negative, so their bits order as they do.
  hits.resize(std::size_t(found));
  std::uint64_t keys[kMaxCollected + 1];
  std::int32_t order[kMaxCollected + 1];
  // Insertion sort, with at most 127 entries.
  for (std::int32_t a = 0; a < found; ++a) {
    const std::uint64_t key = std::bit_cast<std::uint64_t>(d2s[a]);
    const std::int32_t id = ids[a];
    std::int32_t b = a;
    for (; b > 0 && (key < keys[b - 1] || (key == keys[b - 1] && id < order[b - 1])); --b) {
      keys[b] = keys[b - 1];
      order[b] = order[b - 1];
    }
    keys[b] = key;
    order[b] = id;
  }
  for (std::int32_t a = 0; a < found; ++a) {
    const double d2 = std::bit_cast<double>(keys[a]);
    hits[std::size_t(a)] = KdNeighbour{order[a], d2, std::sqrt(d2)};
  }
  return true;
}

// The order is fixed: gradients before stretching, stretching before the snapshot that copies the
// vorticity, and the tree before the bins built from it. Every early exit clears the ready state,
// so the step adds no force.
void Force_GridTurbulence::Prepare(int flags) {
  ParticleFactory* factory = group_ ? group_->GetFactory(kVortexType) : nullptr;
  const ParticleCell* list = factory ? factory->GetCell(0) : nullptr;
  const Grid* u = velocity_ ? velocity_->GetGrid(0) : nullptr;
  const Grid* v = velocity_ ? velocity_->GetGrid(1) : nullptr;
  const Grid* w = velocity_ ? velocity_->GetGrid(2) : nullptr;
  if (!list || factory->GetLiveCount(0) < 1 || !(strengthParameter_ > 0.0) || !u || !v || !w || !u->HasCells()) {
    SetState(kStateDataReady, false);
    return;
  }
  if (!TimeWindowFactor(window_, frameTime_ ? frameTime_->simulatedTime : 0.0, windowFactor_)) {
    SetState(kStateDataReady, false);
    return;
  }
  inverseVoxel_ = u->placement.invCellSize;
  origin_ = u->placement.scaledOrigin;
  strength_ = strengthParameter_;
  kernel_.type = kernelType_;
  // Only type 9 sets the coefficient here, with its parameter taken in voxels.
  if (kernelType_ == 9) kernel_.coefficient = kernelParameter_ * double(u->placement.cellSize);
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  if (!ComputeGradients(*u, *v, *w)) {
    FreeGradients();
    SetState(kStateDataReady, false);
    return;
  }
  // Vortices a cache played this frame keep the vorticity their file holds.
  if (!group_->IsTypeFromCache(kVortexType)) Stretch(*list, dt);
  FreeGradients();
  const LONG threads = std::max<LONG>(scene_ ? scene_->GetThreadCount() : 1, 1);
  ParticleKdTree* tree = nullptr;
  if (!group_->BuildNeighbourTree(kVortexType, std::int32_t(threads), true, 0) ||
      !(tree = group_->GetNeighbourTree(kVortexType))) {
    SetState(kStateDataReady, false);
    return;
  }
  // Hits name particles by their slot in the first list.
  vortices_.assign(list->size(), Vortex{});
  // Empty slots keep a null particle instead of being closed up, since a hit's index is looked up
  // directly in this array.
  for (std::size_t i = 0; i < list->size(); ++i) {
    TolumParticle* p = (*list)[i];
    if (!p) continue;
    Vortex& vx = vortices_[i];
    vx.particle = p;
    vx.position = p->position;
    p->GetVector(vx.vorticity, Vec3D<double>{}, ParticlePropertyId::Vorticity);
    const double r = p->GetScalars().empty() ? 0.0 : p->GetScalar(0.0, ParticlePropertyId::Radius);
    // A vortex without a positive radius gets no limit of its own; only the query radius then
    // bounds it.
    vx.reach = r > 0.0 ? r : std::numeric_limits<double>::infinity();
  }
  bins_.Build(*tree, radius_);
  scratch_.resize(std::size_t(tree->GetThreadCount()));
  for (Scratch& s : scratch_) s.hits.reserve(std::size_t(std::max(tree->GetMaxNeighbours(0), 1)));
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

// Samples each component at its own face offset, the same half-cell shifts as in Stretch. It reads
// the velocity channel as it stands during Execute, not a copy made by Prepare.
Vec3D<double> Force_GridTurbulence::FlowAt(const Vec3D<double>& position) const {
  const Vec3D<double> c = Mul(position - origin_, inverseVoxel_);
  const Grid* u = velocity_->GetGrid(0);
  const Grid* v = velocity_->GetGrid(1);
  const Grid* w = velocity_->GetGrid(2);
  return Vec3D<double>{u->SampleSmooth(c.x, c.y - 0.5, c.z - 0.5), v->SampleSmooth(c.x - 0.5, c.y, c.z - 0.5),
                       w->SampleSmooth(c.x - 0.5, c.y - 0.5, c.z)};
}

void Force_GridTurbulence::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || r->kind != ForceEvaluationRecord::kCell || !HasState(kStateDataReady)) return;
  // The group's tree as it is now: another force on the same group may have rebuilt it since.
  ParticleKdTree* tree = group_ ? group_->GetNeighbourTree(kVortexType) : nullptr;
  // The thread index picks the hit list, so calls running at the same time must carry different
  // indices.
  const LONG t = r->threadIndex;
  if (!tree || t < 0 || std::size_t(t) >= scratch_.size()) return;
  ForceEvaluationRecord::CellBody& cell = r->cell;
  const Vec3D<double> P = cell.position;
  std::vector<KdNeighbour>& hits = scratch_[std::size_t(t)].hits;
  hits.clear();
  // The bins answer only for the very tree they were built from and an unchanged point count;
  // otherwise, or when Collect declines, the tree is queried.
  if (bins_.tree != tree || bins_.points != tree->GetPointCount() || t >= tree->GetThreadCount() ||
      !bins_.Collect(P, tree->GetMaxNeighbours(std::int32_t(t)), hits)) {
    hits.clear();
    tree->CollectNeighbours(P, radius_, hits, std::int32_t(t));
    // The tree gives the nearest first; equal distances go by particle index, so that the sum is
    // made in one order whatever the tree's traversal met first.
    for (std::size_t a = 1; a < hits.size(); ++a)
      for (std::size_t b = a; b > 0 && hits[b].distance2 == hits[b - 1].distance2 && hits[b].index < hits[b - 1].index;
           --b)
        std::swap(hits[b], hits[b - 1]);
  }
  for (const KdNeighbour& hit : hits) {
    // A tree rebuilt since Prepare may name slots beyond the snapshot.
    if (hit.index < 0 || std::size_t(hit.index) >= vortices_.size()) continue;
    const Vortex& vx = vortices_[std::size_t(hit.index)];
    if (!vx.particle || vx.reach < hit.distance) continue;
    const double w = kernelObject_ ? kernelObject_->EvaluatePositions(P, vx.position, radius_)
                                   : kernel_.Evaluate(P, vx.position, radius_);
    if (!(w > 0.0)) continue;
    double factor = windowFactor_ * cell.weight;
    if (!constraints_.empty()) {
      if (!EvaluateParticleConstraints(this, constraints_, P, factor, t, vx.particle)) continue;
      if (factor == 0.0 || std::isnan(factor)) continue;
    }
    Vec3D<double> d = vx.position - P;
    const double dl = Length(d);
    // A vortex exactly at the cell leaves d zero, and the cross product then adds nothing.
    if (dl != 0.0) d = d / dl;
    Vec3D<double> o = vx.vorticity * w;
    double scale = factor;
    // The push is scaled by the flow along the vorticity. For vorticity (0, 0, 2), w 0.5 and flow
    // (0, 0, 3), s is 3 and the scale 2 * 3 = 6 times factor, on a unit o. Flow across the
    // vorticity gives 0, and opposite flow reverses the push.
    if (useFlow_) {
      const Vec3D<double> U = FlowAt(vx.position);
      const double s = U.x * o.x + U.y * o.y + U.z * o.z;
      const double ol = Length(o);
      if (ol != 0.0) o = o / ol;
      scale = factor * Length(vx.vorticity) * s;
    }
    scale *= strength_;
    // For a vortex on the +x side with vorticity along +z, d x o is (0, -1, 0): the cell is pushed
    // the way the vortex turns.
    cell.accumulator += Vec3D<double>{d.y * o.z - d.z * o.y, d.z * o.x - d.x * o.z, d.x * o.y - d.y * o.x} * scale;
  }
}

// The snapshot keeps its particle pointers until the next Prepare or ReleaseLinks; the cleared
// ready state is what stops Execute from using them.
void Force_GridTurbulence::Finish() {
  FreeGradients();
  bins_.tree = nullptr;
  SetState(kStateDataReady, false);
  FinishConstraints(constraints_);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
