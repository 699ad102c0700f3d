/*
 * Pushes the fluid around its vortices: the curl of the velocity channel is taken at the inner
 * cells, and a cell's push stands at right angles to its vorticity and to the gradient of the
 * vorticity's magnitude. Prepare does the costly part once per step, in slab passes on worker
 * threads, and leaves finished pushes in the three vorticity grids. Execute then only looks up a
 * cell's push and scales it, and Finish ends the step's data. Links and velocity input must be set
 * before Prepare. A separate finder groups samples into boxes of cells: Init, AddSample for each
 * sample, MergeZones, then ZoneBoxes.
 */
#include "forces/force_swirling.h"

#include <algorithm>
#include <cmath>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Hands each worker of a pass the slab of its own index (and, were there fewer workers than
// slabs, every further slab of its stride).
template <class Body>
struct SlabJob {
  // Borrowed from the caller of RunOnSlabs, which waits for the pool before it returns, so the
  // callable outlives the job.
  Body* body;
  const VecInt3D* begin;
  const VecInt3D* end;
  std::int32_t slabs;
  std::int32_t workers;
  void Execute(MPdata& data) {
    // With 5 slabs and 2 workers, worker 0 takes slabs 0, 2 and 4 and worker 1 takes 1 and 3. No
    // slab is left out or run twice as long as `workers` equals the pool's real count.
    for (std::int32_t s = std::int32_t(data.threadIndex); s < slabs; s += workers) (*body)(begin[s], end[s]);
  }
};

}  // namespace

// Copies the settings and the borrowed links but not the work grids: each object deletes its own
// in the destructor, so shared pointers would be deleted twice.
Force_Swirling::Force_Swirling(const Force_Swirling& other)
    : iObject(other),
      velocity_(other.velocity_),
      constraints_(other.constraints_),
      window_(other.window_),
      strength_(other.strength_),
      confinement_(other.confinement_),
      windowFactor_(other.windowFactor_),
      subtractMean_(other.subtractMean_),
      flow_(other.flow_),
      epsilon_(other.epsilon_),
      halfInverse_(other.halfInverse_) {
  // The copy has no filled grids, so a ready bit taken over from the source must not let Execute
  // read them.
  SetState(kStateDataReady, false);
}

Force_Swirling::~Force_Swirling() { ReleaseGrids(); }

void Force_Swirling::ReleaseGrids() {
  gDelete(magnitude_);
  for (Grid*& g : vorticity_) gDelete(g);
}

bool Force_Swirling::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  subtractMean_ = handle_.GetBool(kParamSubtractMean, true);
  flow_ = handle_.GetBool(kParamFlow, false);
  const double strength = handle_.GetDouble(kParamStrength, 0.0);
  // With the flow option PushSlab normalises the vorticity and multiplies by its dot product with
  // the velocity, so the push has another magnitude than the plain one; only the plain form takes
  // the extra scale.
  strength_ = flow_ ? strength : strength * kPlainScale;
  return true;
}

bool Force_Swirling::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  // A link to anything but a Duration gives null here, which TimeWindowFactor treats as no window,
  // with factor 1.0.
  window_ = dynamic_cast<Duration*>(FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, scene_->GetDocument())));
  CollectForceConstraints(*this, constraints_, flags);
  return true;
}

// Drops the pointers without deleting what they point to. SetInput has to run again afterwards, or
// the next Prepare finds no velocity and gives the grids back.
void Force_Swirling::ReleaseLinks() {
  velocity_ = nullptr;
  window_ = nullptr;
  constraints_.clear();
  iObject::ReleaseLinks();
}

void Force_Swirling::SetInput(iBase* source) {
  // A null source or one of another type leaves the earlier channel in place.
  if (auto* v = dynamic_cast<VelocityChannel*>(source)) velocity_ = v;
}

// Leaves either all four grids or none, so testing `magnitude_` alone is enough elsewhere. Returns
// false when a grid cannot be created.
bool Force_Swirling::AllocateGrids(const Grid& u) {
  // Kept from the last step while the placement holds: a step writes every cell it reads before
  // reading it, and the border it never writes stays zero. Made anew each substep, the four grids
  // cost their page faults every time.
  if (magnitude_ && Grid::SamePlacement(*magnitude_, u) && vorticity_[0] && vorticity_[1] && vorticity_[2]) return true;
  ReleaseGrids();
  const GridSpace& s = u.placement;
  magnitude_ = Grid::Create(s.resolution, s.size, s.cellSize, kChannelKindDefault, s.origin);
  if (!magnitude_) return false;
  const GridSpace& m = magnitude_->placement;
  for (Grid*& g : vorticity_) {
    g = Grid::Create(m.resolution, m.size, m.cellSize, kChannelKindDefault, m.origin);
    if (!g) {
      ReleaseGrids();
      return false;
    }
  }
  return true;
}

// Runs one pass over the slabs set by Prepare and returns when all of them are done, so the next
// pass may read across slab borders. One slab runs directly on the calling thread; no slabs means
// no work.
template <class Body>
void Force_Swirling::RunOnSlabs(Body&& body) {
  const std::int32_t slabs = slabCount_;
  if (slabs <= 1) {
    if (slabs == 1) body(slabBegin_[0], slabEnd_[0]);
    return;
  }
  using Job = SlabJob<std::remove_reference_t<Body>>;
  Job job{&body, slabBegin_, slabEnd_, slabs, slabs};
  ScalarGridControlThread<ScalarGridThread<Job>, MPdata> pool;
  const VecInt3D res = magnitude_->Resolution();
  if (pool.Configure(&job, res, FALSE, {}, {}, slabs, FALSE)) {
    // The pool may have fewer workers than asked for; the stride has to follow the real number
    // before the start, or slabs would be skipped.
    job.workers = std::int32_t(pool.GetWorkerCount());
    if (pool.StartAndWait()) return;
  }
  // No pool: the same slabs on this thread.
  for (std::int32_t s = 0; s < slabs; ++s) body(slabBegin_[s], slabEnd_[s]);
}

// Writes the curl at the cell centres from the face velocities. The stencil reaches one cell to
// each side, so the slab must stay off the border layers.
void Force_Swirling::CurlSlab(const VecInt3D& begin, const VecInt3D& end) {
  VelocityChannel& ch = *velocity_;
  const Grid& U = *ch.GetGrid(0);
  const Grid& Vg = *ch.GetGrid(1);
  const Grid& W = *ch.GetGrid(2);
  const double* u = U.cells;
  const double* v = Vg.cells;
  const double* w = W.cells;
  // Row and layer strides of the three face grids.
  const std::int64_t ru = U.nx, su = U.slice, rv = Vg.nx, sv = Vg.slice, rw = W.nx, sw = W.slice;
  // One inverse cell size serves all three axes, which takes the cells to be cubes.
  const double inv = U.placement.invCellSize.x;
  Grid& ox = *vorticity_[0];
  Grid& oy = *vorticity_[1];
  Grid& oz = *vorticity_[2];
  for (std::int32_t k = begin.z; k < end.z; ++k) {
    Vec3D<double> sum;
    for (std::int32_t j = begin.y; j < end.y; ++j) {
      std::int64_t a = U.Index(begin.x, j, k), b = Vg.Index(begin.x, j, k), c = W.Index(begin.x, j, k);
      std::int64_t at = ox.Index(begin.x, j, k);
      for (std::int32_t i = begin.x; i < end.x; ++i, ++a, ++b, ++c, ++at) {
        // The face readers' arithmetic (VelocityAtFaceYPlus and kin), term for term, so that the
        // bits are theirs; only the components the curl takes.
        const double ypX = (u[a] + u[a + 1] + u[a + ru] + u[a + ru + 1]) * 0.25;
        const double ypZ = (w[c] + w[c + sw] + w[c + rw] + w[c + rw + sw]) * 0.25;
        const double ymX = (u[a] + u[a + 1] + u[a - ru] + u[a - ru + 1]) * 0.25;
        const double ymZ = (w[c] + w[c + sw] + w[c - rw] + w[c - rw + sw]) * 0.25;
        const double zpX = (u[a] + u[a + 1] + u[a + su] + u[a + su + 1]) * 0.25;
        const double zpY = (v[b] + v[b + rv] + v[b + sv] + v[b + sv + rv]) * 0.25;
        const double zmX = (u[a] + u[a + 1] + u[a - su] + u[a - su + 1]) * 0.25;
        const double zmY = (v[b] + v[b + rv] + v[b - sv] + v[b - sv + rv]) * 0.25;
        const double vPlus = (v[b] + v[b + rv] + v[b + 1] + v[b + 1 + rv]) * 0.25;
        const double vMinus = (v[b - 1] + v[b - 1 + rv] + v[b] + v[b + rv]) * 0.25;
        const double wPlus = (w[c] + w[c + sw] + w[c + 1] + w[c + 1 + sw]) * 0.25;
        const double wMinus = (w[c - 1] + w[c - 1 + sw] + w[c] + w[c + sw]) * 0.25;
        // Each term is the difference between two opposite faces of the cell. With cell size 2 and
        // a v that grows by 4 per cell along x, vPlus - vMinus is 4 and inv is 0.5, so dv/dx comes
        // out as 2.
        const Vec3D<double> o{((ypZ - ymZ) - (zpY - zmY)) * inv, ((zpX - zmX) - (wPlus - wMinus)) * inv,
                              ((vPlus - vMinus) - (ypX - ymX)) * inv};
        ox.cells[at] = o.x;
        oy.cells[at] = o.y;
        oz.cells[at] = o.z;
        sum += o;
      }
    }
    // A plain assignment, not an addition: a z layer must lie wholly in one slab, or the second
    // slab would overwrite the sum of the first. The same holds for `layerMax_`.
    layerSums_[std::size_t(k)] = sum;
  }
}

// Takes the mean off the vorticity in place, when asked to, and stores the length of what remains.
// It must run once per curl pass, as a second run would subtract the mean again.
void Force_Swirling::MagnitudeSlab(const VecInt3D& begin, const VecInt3D& end) {
  Grid& ox = *vorticity_[0];
  Grid& oy = *vorticity_[1];
  Grid& oz = *vorticity_[2];
  const Vec3D<double> mean = mean_;
  for (std::int32_t k = begin.z; k < end.z; ++k) {
    double largest = 0.0;
    for (std::int32_t j = begin.y; j < end.y; ++j)
      for (std::int32_t i = begin.x; i < end.x; ++i) {
        const std::int64_t at = ox.Index(i, j, k);
        if (subtractMean_) {
          ox.cells[at] -= mean.x;
          oy.cells[at] -= mean.y;
          oz.cells[at] -= mean.z;
        }
        const double x = ox.cells[at], y = oy.cells[at], z = oz.cells[at];
        const double m = std::sqrt(x * x + y * y + z * z);
        magnitude_->cells[at] = m;
        largest = std::max(largest, m);
      }
    layerMax_[std::size_t(k)] = largest;
  }
}

// Replaces the vorticity by the push, cell by cell. Neighbours are read only from the magnitude
// grid, which this pass leaves alone, so the order of cells and slabs does not change the result.
void Force_Swirling::PushSlab(const VecInt3D& begin, const VecInt3D& end) {
  const Grid& M = *magnitude_;
  const double* m = M.cells;
  const std::int64_t sy = M.nx, sz = M.slice;
  Grid& ox = *vorticity_[0];
  Grid& oy = *vorticity_[1];
  Grid& oz = *vorticity_[2];
  const Grid* u = velocity_->GetGrid(0);
  const Grid* v = velocity_->GetGrid(1);
  const Grid* w = velocity_->GetGrid(2);
  for (std::int32_t k = begin.z; k < end.z; ++k)
    for (std::int32_t j = begin.y; j < end.y; ++j)
      for (std::int32_t i = begin.x; i < end.x; ++i) {
        const std::int64_t at = M.Index(i, j, k);
        // Central difference over two cells: with cell size 2, halfInverse_ is 0.25, and
        // neighbours of 3 and 1 give a slope of 0.5. Next to the border one neighbour is the
        // border's zero.
        const Vec3D<double> g{(m[at + 1] - m[at - 1]) * halfInverse_.x, (m[at + sy] - m[at - sy]) * halfInverse_.y,
                              (m[at + sz] - m[at - sz]) * halfInverse_.z};
        const double length = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z) + epsilon_;
        Vec3D<double> push;
        // A zero gradient makes length equal to epsilon_, so the cell keeps a zero push and
        // nothing is divided. A gradient that is not a number fails the test as well.
        if (length > epsilon_) {
          const Vec3D<double> n = g / length;
          Vec3D<double> o{ox.cells[at], oy.cells[at], oz.cells[at]};
          double s = 1.0;
          if (flow_) {
            // The velocity at the cell centre, each component the mean of the two faces on its own
            // axis.
            const Vec3D<double> U{0.5 * (u->At(i + 1, j, k) + u->At(i, j, k)), 0.5 * (v->At(i, j + 1, k) + v->At(i, j, k)),
                                  0.5 * (w->At(i, j, k + 1) + w->At(i, j, k))};
            // Taken before the vorticity is normalised, so s still carries its strength: a
            // velocity of (0, 0, 3) and a vorticity of (0, 0, 2) give 6. Flow against the
            // vorticity makes s negative and turns the push round.
            s = U.x * o.x + U.y * o.y + U.z * o.z;
            const double len = std::sqrt(o.x * o.x + o.y * o.y + o.z * o.z);
            if (len != 0.0) o = o / len;
          }
          // The cross product of n and o: n = (1, 0, 0) with o = (0, 0, 2) gives (0, -2, 0).
          push = Vec3D<double>{n.y * o.z - n.z * o.y, n.z * o.x - n.x * o.z, n.x * o.y - n.y * o.x} * s;
        }
        ox.cells[at] = push.x;
        oy.cells[at] = push.y;
        oz.cells[at] = push.z;
      }
}

// Fills the grids for one step. Where there is nothing to push with (no velocity grids, no
// positive strength, a time outside the window), it clears the ready bit and gives the memory
// back, and Execute then adds nothing.
void Force_Swirling::Prepare(int flags) {
  const Grid* u = velocity_ ? velocity_->GetGrid(0) : nullptr;
  const bool grids = u && u->HasCells() && velocity_->GetGrid(1) && velocity_->GetGrid(2);
  // Written as a negated comparison so that a strength that is not a number also ends here.
  if (!grids || !(strength_ > 0.0)) {
    SetState(kStateDataReady, false);
    ReleaseGrids();
    return;
  }
  if (!TimeWindowFactor(window_, frameTime_ ? frameTime_->simulatedTime : 0.0, windowFactor_)) {
    SetState(kStateDataReady, false);
    ReleaseGrids();
    return;
  }
  // A repeated call within a step keeps the finished grids; only the window factor above is
  // renewed. Finish clears the bit, so the next step computes afresh even on the same placement.
  if (HasState(kStateDataReady) && magnitude_ && Grid::SamePlacement(*magnitude_, *u)) return;
  const double h = double(u->placement.cellSize);
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  halfInverse_ = Vec3D<double>{0.5 / h, 0.5 / h, 0.5 / h};
  // With a time step of zero this becomes infinite, no gradient passes the test in PushSlab and
  // every push stays zero.
  epsilon_ = 1e-19 / (h * dt);
  // Holds the time step already, so Execute must not multiply by it again. Cell size 2, strength
  // 0.5 and step 0.04 give 0.04.
  confinement_ = h * strength_ * dt;
  // Any grid that cannot be had leaves the step without data, whatever the bit said before.
  if (!AllocateGrids(*u)) {
    SetState(kStateDataReady, false);
    return;
  }
  const VecInt3D cells = magnitude_->Resolution();
  const Grid* v = velocity_->GetGrid(1);
  const Grid* w = velocity_->GetGrid(2);
  // The face grids must hold one sample more than the cells along their own axis, else the
  // curl's stencil would read past them.
  if (u->Resolution() != cells + VecInt3D{1, 0, 0} || v->Resolution() != cells + VecInt3D{0, 1, 0} ||
      w->Resolution() != cells + VecInt3D{0, 0, 1}) {
    ReleaseGrids();
    SetState(kStateDataReady, false);
    return;
  }
  const LONG threads = scene_ ? scene_->GetThreadCount() : 1;
  slabCount_ = 0;
  SplitGridSlabs(slabBegin_, slabEnd_, cells, false, std::int32_t(std::max<LONG>(threads, 1)), &slabCount_);
  // One entry per z layer, cleared on each run; layers that no slab visits stay zero and add
  // nothing to the mean or the maximum.
  layerSums_.assign(std::size_t(std::max(cells.z, 0)), Vec3D<double>{});
  layerMax_.assign(std::size_t(std::max(cells.z, 0)), 0.0);
  RunOnSlabs([this](const VecInt3D& b, const VecInt3D& e) { CurlSlab(b, e); });
  // The layers in z order, so that the mean does not depend on how the slabs fell.
  mean_ = Vec3D<double>{};
  // The inner cells, one layer off each side: 10 x 10 x 10 cells give 512. It must match the cells
  // the slabs cover, or the mean is off. A grid under three cells on an axis gives 0, and the
  // division is skipped.
  const std::int64_t visited = std::int64_t(std::max(cells.x - 2, 0)) * std::max(cells.y - 2, 0) * std::max(cells.z - 2, 0);
  if (subtractMean_ && visited > 0) {
    Vec3D<double> sum;
    for (const Vec3D<double>& s : layerSums_) sum += s;
    mean_ = sum / double(visited);
  }
  // Needs the finished mean, and must be complete before the push pass, whose gradients read
  // magnitudes from neighbouring slabs.
  RunOnSlabs([this](const VecInt3D& b, const VecInt3D& e) { MagnitudeSlab(b, e); });
  double largest = 0.0;
  for (double m : layerMax_) largest = std::max(largest, m);
  magnitude_->minValue = 0.0;
  magnitude_->maxValue = largest;
  // Each cell's push N x w depends on the grids alone: formed here on the workers, the component
  // grids take it in place of the vorticity, and a cell's visit only scales it.
  RunOnSlabs([this](const VecInt3D& b, const VecInt3D& e) { PushSlab(b, e); });
  PrepareConstraints(constraints_, this);
  // Set last, so that Execute never finds the bit over half-filled grids.
  SetState(kStateDataReady, true);
}

// Adds the prepared push to the record of one cell; records of another kind and positions outside
// the grid are left as they are.
void Force_Swirling::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || r->kind != ForceEvaluationRecord::kCell || !HasState(kStateDataReady) || !magnitude_) return;
  ForceEvaluationRecord::CellBody& cell = r->cell;
  const Grid& M = *magnitude_;
  const Vec3D<double>& p = cell.position;
  if (!M.Contains(p)) return;
  // For example confinement 0.04, weight 1 and window factor 0.5 give 0.02, so a push of (0, -2,
  // 0) adds (0, -0.04, 0).
  double factor = confinement_ * cell.weight * windowFactor_;
  const VecInt3D c = M.WorldToCell(p - M.placement.scaledOrigin);
  // A cell whose stencil would leave the grid (a position a hair under the interior's end) gets
  // nothing rather than reading past it.
  for (int a = 0; a < 3; ++a)
    if (c[a] < 1 || c[a] > M.Resolution()[a] - 2) return;
  if (!constraints_.empty()) {
    EvaluateConstraints(this, constraints_, p, factor, r->threadIndex);
    // A factor that is not a number would spoil the accumulator, which also holds what was added
    // before.
    if (factor == 0.0 || std::isnan(factor)) return;
  }
  const std::int64_t at = M.Index(c.x, c.y, c.z);
  const Vec3D<double> push{vorticity_[0]->cells[at], vorticity_[1]->cells[at], vorticity_[2]->cells[at]};
  // A flat magnitude (or no flow along the vorticity) pushes nothing.
  if (push.x == 0.0 && push.y == 0.0 && push.z == 0.0) return;
  cell.accumulator += push * factor;
}

void Force_Swirling::Finish() {
  // The work grids stay for the next step (AllocateGrids); a step without data gives them back.
  SetState(kStateDataReady, false);
  FinishConstraints(constraints_);
  iObject::Finish();
}

// The zones are owned through `zones_`, where each stands once. The cells of `grid_` only borrow
// them, many cells to one zone, so they are cleared and not deleted.
void HighFrequencyZonesFinder::Free() {
  for (Zone* z : zones_) delete z;
  zones_.clear();
  grid_.clear();
  res_[0] = res_[1] = res_[2] = 0;
}

void HighFrequencyZonesFinder::Init(const GridSpace& space) {
  Free();
  for (int a = 0; a < 3; ++a) res_[a] = std::max<std::int32_t>(0, std::int32_t(space.resolution[a]));
  spacing_ = space.spacing;
  grid_.assign(std::size_t(res_[0]) * std::size_t(res_[1]) * std::size_t(res_[2]), nullptr);
}

// Puts a sample into the zone of its cell, else into that of a face neighbour, else into a new
// one. A cell always lies inside the box of the zone it names; Merge relies on this.
void HighFrequencyZonesFinder::AddSample(const Vec3D<double>& cellPosition, double value) {
  const double p[3] = {cellPosition.x, cellPosition.y, cellPosition.z};
  std::int32_t c[3];
  for (int a = 0; a < 3; ++a) {
    // A position beyond the grid (or not a number) has no cell to join.
    if (!(p[a] > -1.0 && p[a] < double(res_[a]))) return;
    // The cast cuts towards zero, so -0.4 and 0.9 both land in cell 0.
    c[a] = std::int32_t(p[a]);
  }
  if (!Inside(c[0], c[1], c[2])) return;
  Zone* zone = grid_[Index(c[0], c[1], c[2])];
  if (!zone) {
    static constexpr std::int32_t kFaces[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    // The first neighbour found wins, even if the cell touches two zones; MergeZones can join
    // those later.
    for (const auto& f : kFaces)
      if (Zone* z = ZoneAt(c[0] + f[0], c[1] + f[1], c[2] + f[2])) {
        zone = z;
        break;
      }
  }
  if (!zone) {
    zone = new Zone;
    for (int a = 0; a < 3; ++a) {
      zone->first[a] = c[a];
      // The end is exclusive: cell 4 gives first 4 and end 5.
      zone->end[a] = c[a] + 1;
    }
    zone->count = 1;
    zone->sum = value;
    grid_[Index(c[0], c[1], c[2])] = zone;
    zones_.push_back(zone);
    return;
  }
  // Just outside the box on an axis: the empty cells of the box's extent on the other two axes, at
  // the cell's coordinate on that one, join the zone.
  for (int a = 0; a < 3; ++a) {
    // A box over x 4 to 5 and y 2 to 4 (ends exclusive) and one z layer, with a sample at x = 5,
    // claims the cells y = 2 and y = 3 at x = 5. Cells of other zones stay theirs, so boxes may
    // overlap.
    if (c[a] != zone->first[a] - 1 && c[a] != zone->end[a]) continue;
    const int u = (a + 1) % 3, v = (a + 2) % 3;
    std::int32_t q[3];
    q[a] = c[a];
    for (q[v] = zone->first[v]; q[v] < zone->end[v]; ++q[v])
      for (q[u] = zone->first[u]; q[u] < zone->end[u]; ++q[u])
        if (Inside(q[0], q[1], q[2]) && !grid_[Index(q[0], q[1], q[2])]) grid_[Index(q[0], q[1], q[2])] = zone;
    break;
  }
  for (int a = 0; a < 3; ++a) {
    zone->first[a] = std::min(zone->first[a], c[a]);
    zone->end[a] = std::max(zone->end[a], c[a] + 1);
  }
  // Counts samples, not cells: two samples in one cell count twice.
  zone->count += 1;
  zone->sum += value;
}

// Joins two zones into the one with the larger ExtentSum, `a` on a tie, and returns whether it
// did. The caller must pass an active `a`; the loser is only marked, since `zones_` still holds
// it.
bool HighFrequencyZonesFinder::Merge(Zone* a, Zone* b) {
  if (!a || !b || b == a || !b->active) return false;
  Zone* survivor = b->ExtentSum() > a->ExtentSum() ? b : a;
  Zone* other = survivor == a ? b : a;
  other->active = 0;
  std::int32_t x, y, z;
  for (z = other->first[2]; z < other->end[2]; ++z)
    for (y = other->first[1]; y < other->end[1]; ++y)
      for (x = other->first[0]; x < other->end[0]; ++x)
        if (Inside(x, y, z) && grid_[Index(x, y, z)] == other) grid_[Index(x, y, z)] = survivor;
  std::int32_t first[3], end[3];
  for (int k = 0; k < 3; ++k) {
    first[k] = std::min(survivor->first[k], other->first[k]);
    end[k] = std::max(survivor->end[k], other->end[k]);
  }
  // Compares with the survivor's box before it grows, so the box may be updated only after the
  // fill below.
  auto inOld = [&](std::int32_t px, std::int32_t py, std::int32_t pz) {
    return px >= survivor->first[0] && px < survivor->end[0] && py >= survivor->first[1] && py < survivor->end[1] &&
           pz >= survivor->first[2] && pz < survivor->end[2];
  };
  for (z = first[2]; z < end[2]; ++z)
    for (y = first[1]; y < end[1]; ++y)
      for (x = first[0]; x < end[0]; ++x) {
        if (!Inside(x, y, z) || inOld(x, y, z)) continue;
        Zone*& cell = grid_[Index(x, y, z)];
        // The gaps in the joined box go to the survivor, while cells of a third active zone keep
        // their owner.
        if (!cell || !cell->active) cell = survivor;
      }
  for (int k = 0; k < 3; ++k) {
    survivor->first[k] = first[k];
    survivor->end[k] = end[k];
  }
  survivor->count += other->count;
  survivor->sum += other->sum;
  return true;
}

// Repeats whole rounds until one passes without a merge. Each merge leaves one active zone fewer,
// so the loop ends.
void HighFrequencyZonesFinder::MergeZones() {
  for (;;) {
    bool merged = false;
    for (std::size_t n = 0; n < zones_.size(); ++n) {
      Zone* zone = zones_[n];
      if (!zone->active) continue;
      std::int32_t probes[3][3];
      for (int a = 0; a < 3; ++a) {
        // Three positions per axis, kept within the grid: below the box, in its middle and beyond
        // its end. First 4 and end 6 give 3, 5 and 7 on a long enough axis.
        probes[a][0] = std::max(zone->first[a] - 1, 0);
        probes[a][1] = (zone->first[a] + zone->end[a]) / 2;
        probes[a][2] = std::min(zone->end[a] + 1, res_[a] - 1);
      }
      bool done = false;
      for (int i = 0; i < 3 && !done; ++i)
        for (int j = 0; j < 3 && !done; ++j)
          for (int k = 0; k < 3 && !done; ++k)
            done = Merge(zone, ZoneAt(probes[0][i], probes[1][j], probes[2][k]));
      // The box as it was when the turn began: a merge ends the turn.
      const Zone box = *zone;
      // Looks for cells inside the box that belong to another zone, which the few probes can miss
      // when boxes overlap.
      for (std::int32_t z = box.first[2]; z < box.end[2] && !done; ++z)
        for (std::int32_t y = box.first[1]; y < box.end[1] && !done; ++y)
          for (std::int32_t x = box.first[0]; x < box.end[0] && !done; ++x) done = Merge(zone, ZoneAt(x, y, z));
      merged = merged || done;
    }
    if (!merged) break;
    // Merged zones are deleted only after the round, when no cell names them any more and the
    // index n no longer walks the list.
    std::vector<Zone*> kept;
    for (Zone* z : zones_) {
      if (z->active)
        kept.push_back(z);
      else
        delete z;
    }
    zones_.swap(kept);
  }
}

std::vector<HighFrequencyZonesFinder::Box> HighFrequencyZonesFinder::ZoneBoxes(std::int32_t minimumCount,
                                                                               std::int32_t minimumExtent) const {
  std::vector<Box> out;
  for (const Zone* z : zones_) {
    // Both limits are exclusive: a minimumCount of 10 keeps zones from 11 samples on.
    if (!(z->count > minimumCount && z->ExtentSum() > minimumExtent)) continue;
    Box b;
    // Cell indices become lengths without the grid's origin: first 4, end 6 and spacing 2 give 9
    // to 13.
    b.min = {(z->first[0] + 0.5) * spacing_.x, (z->first[1] + 0.5) * spacing_.y, (z->first[2] + 0.5) * spacing_.z};
    b.max = {(z->end[0] + 0.5) * spacing_.x, (z->end[1] + 0.5) * spacing_.y, (z->end[2] + 0.5) * spacing_.z};
    out.push_back(b);
  }
  return out;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
