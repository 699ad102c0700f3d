/*
 * Turns particles into values at the nodes of a grid, and samples averages of particle properties
 * at free points. The constructor creates the grid at a far value and builds a kd-tree over the
 * particles; FillRange then prepares a cache shared by its workers and visits the nodes of its box
 * that a particle may reach. For each of them NodeValue queries the tree and computes either a
 * distance to an averaged sphere or a kernel field. The sampling class uses the same tree without
 * filling a grid. Query results live in numbered slots of the tree, so calls that run at the same
 * time need different slots.
 */
#include "particles/points_to_implicit_grid.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

#include "core/grid_budget.h"
#include "core/kernel_object.h"
#include "core/worker_threads.h"
#include "particles/particle_factory.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Nodes sit on the corners of the placement's cells: one more sample than cells per axis.
constexpr std::int32_t kNodeLayout = 14;
constexpr std::int32_t kDensityOfParticle = 10;
// Tree indices a fill reads mass factors for at a time.
constexpr std::int32_t kMassRun = 8192;

double MassOverDensity(const TolumParticle& p) {
  return p.GetScalar(1.0, ParticlePropertyId::Mass) / p.GetScalar(1.0, kDensityOfParticle);
}

// (1 - s^2)^3 with s = d^2 / h^2 inside h. Every step rounds monotonically, so the computed weight
// never grows with the distance.
double BuiltInWeight(double distance2, double h2) {
  // A zero h2 counts as s = 1 and gives weight 0 instead of a division by zero. At half the radius
  // s is 0.25, and the weight is (1 - 0.0625)^3, about 0.824.
  const double s = h2 > 0.0 ? distance2 / h2 : 1.0;
  const double t = 1.0 - s * s;
  // Past h the cube would turn negative, so the weight is cut to 0 there.
  return s < 1.0 ? t * t * t : 0.0;
}

}  // namespace

PointsToImplicitGrid::PointsToImplicitGrid(const ParticleFactory* factory, const KdPointFilter* filter,
                                           std::int32_t count, std::int32_t start, const VecInt3D& resolution,
                                           const Vec3D<double>& size, double cellSize, const Vec3D<double>& origin,
                                           std::int32_t leafSize, std::int32_t threadCount,
                                           std::int32_t neighbourLimit, std::int32_t propertyId, BaseThread* stop)
    : start_(start), factory_(factory), filter_(filter) {
  // A resolution at the 32-bit limit has no node count: no grid rather than an overflow.
  VecInt3D nodes;
  if (CheckedAdd(resolution, VecInt3D{1, 1, 1}, nodes))
    grid_ = GridD::Create(nodes, size, float(cellSize), kNodeLayout, origin);
  if (grid_) {
    // A node for which no neighbour is found keeps this value, since FillRange writes only where
    // NodeValue succeeds. A size of (2, 1, 3) gives 3.
    const double far = std::max({size.x, size.y, size.z});
    grid_->minValue = -far;
    grid_->maxValue = far;
    // In blocks, with a stop between them: a large grid's first touch of its pages takes long.
    constexpr std::int64_t kBlock = std::int64_t(1) << 22;
    for (std::int64_t at = 0; at < grid_->count; at += kBlock) {
      std::fill_n(grid_->cells + at, std::min(kBlock, grid_->count - at), far);
      if (stop && stop->TestBreak()) break;
    }
  }
  workerSlots_ = std::clamp(threadCount, std::int32_t(1), std::int32_t(MAX_WORKER_THREADS));
  // One slot more than there are workers: with 4 workers they have slots 0 to 3, and Fill uses
  // slot 4 for its own thread.
  tree_.Build(factory, filter, count, start, leafSize, workerSlots_ + 1, neighbourLimit, propertyId);
  // With a filter (or a later start) the tree numbers only what it read; the particles behind its
  // indices are found through this list, read the way the tree read them.
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  // In the other case tree index and particle index are the same; the list stays empty and
  // ParticleOfTreeIndex takes the index as it is.
  if (cell && tree_.GetPointCount() > 0 && (filter || start != 0)) {
    const bool marked = filter && filter->particles;
    const ParticleCell* marks = marked ? filter->particles->GetCell(0) : nullptr;
    particleIndex_.reserve(std::size_t(tree_.GetPointCount()));
    // The sum is taken in 64 bits so that a large start plus count cannot overflow. With start 100
    // and no marks, tree index 0 maps to particle 100.
    for (std::int64_t i = start; i < std::int64_t(start) + count && std::int32_t(particleIndex_.size()) < tree_.GetPointCount();
         ++i) {
      if (marked) {
        const TolumParticle* m = marks && std::size_t(i) < marks->size() ? (*marks)[std::size_t(i)] : nullptr;
        // The mark is looked up at the same index i in the filter's own particles; an index past
        // their end counts as unmarked.
        if (!m || !(m->flags & ParticleFlag::Surface)) continue;
      }
      particleIndex_.push_back(std::int32_t(i));
    }
  }
}

// Nine bytes a node: the double of the grid and the one byte that the reach mask holds for the
// same node.
GridRequest PointsToImplicitGrid::NodeRequest(const VecInt3D& resolution) {
  return GridRequestOf(resolution, 1, std::int64_t(sizeof(double)) + 1);
}

// The copy gets its own grid and cache but shares the factory by pointer, so the factory must
// outlive both. The state of a mass read in progress is not taken over.
PointsToImplicitGrid::PointsToImplicitGrid(const PointsToImplicitGrid& other)
    : radiusFactor(other.radiusFactor),
      radiusScale(other.radiusScale),
      minimumNeighbours(other.minimumNeighbours),
      massWeighting(other.massWeighting),
      refine(other.refine),
      lowThreshold(other.lowThreshold),
      highThreshold(other.highThreshold),
      weightedSampling(other.weightedSampling),
      kernel(other.kernel),
      mode(other.mode),
      grid_(other.grid_ ? GridD::Clone(*other.grid_) : nullptr),
      tree_(other.tree_),
      workerSlots_(other.workerSlots_),
      particleIndex_(other.particleIndex_),
      start_(other.start_),
      factory_(other.factory_),
      filter_(other.filter_) {
  {
    // A fill of the source may be rebuilding its mask under this lock.
    std::lock_guard<std::mutex> lock(*other.cacheLock_);
    cache_ = other.cache_;
  }
  if (grid_) {
    grid_->minValue = other.grid_->minValue;
    grid_->maxValue = other.grid_->maxValue;
  }
}

// The grid is the one thing released here by hand; the factory and the filter are left to their
// owners.
PointsToImplicitGrid::~PointsToImplicitGrid() { gDelete(grid_); }

// All particles share one radius, taken from the factory's cell size: a cell of 0.5 with a scale
// of 1.2 gives 0.6. Without a factory it is 0.
double PointsToImplicitGrid::ParticleRadius() const {
  const float cell = factory_ ? factory_->GetGrid().cellSize : 0.0f;
  return double(cell) * radiusScale;
}

// Translates the tree's numbering into the factory's. Null for an index outside the tree, so
// callers must test the result.
const TolumParticle* PointsToImplicitGrid::ParticleOfTreeIndex(std::int32_t k) const {
  if (!factory_ || k < 0 || k >= tree_.GetPointCount()) return nullptr;
  const std::int32_t i = particleIndex_.empty() ? k : particleIndex_[std::size_t(k)];
  return factory_->GetParticle(i);
}

Vec3D<double> PointsToImplicitGrid::TreePosition(std::int32_t k) const {
  return k >= 0 && k < tree_.GetPointCount() ? tree_.GetPosition(k) : Vec3D<double>();
}

// Too few neighbours for an average fall back to the first, which is treated as the nearest. With
// a minimum of 5, a count of 3 becomes 1, 5 stays 5 and 0 stays 0.
std::int32_t PointsToImplicitGrid::KeptNeighbours(std::int32_t count) const {
  return count < minimumNeighbours && count > 0 ? 1 : count;
}

void PointsToImplicitGrid::ApplyMinimum(std::vector<KdNeighbour>& neighbours) const {
  neighbours.resize(std::size_t(KeptNeighbours(std::int32_t(neighbours.size()))));
}

double PointsToImplicitGrid::Weight(const KdNeighbour& n, double h) const { return Weight(n.index, n.distance2, h); }

// The index is needed only for the mass factor; an index outside the factor table leaves the plain
// weight.
double PointsToImplicitGrid::Weight(std::int32_t index, double distance2, double h) const {
  const double h2 = h * h;
  double w;
  if (kernel) w = kernel->EvaluateSquared(distance2, h, h2, h2 * h);
  else w = BuiltInWeight(distance2, h2);
  // A zero weight skips the factor: zero times an infinite factor would be NaN and spoil the sums.
  if (massWeighting && w != 0.0 && index >= 0 && std::size_t(index) < cache_.massFactor.size())
    w *= cache_.massFactor[std::size_t(index)];
  return w;
}

// Distance from p to a sphere around the weighted mean of the neighbours, negative inside it. The
// caller must pass at least one neighbour, nearest first. With a single one, 0.5 away and of
// radius 0.2, the result is 0.3.
double PointsToImplicitGrid::FillSurface(const Vec3D<double>& p, std::int32_t slot,
                                         const ParticleKdTree::Result* found, std::int32_t count) {
  const double rp = ParticleRadius();
  const double h = rp * radiusFactor;
  const Vec3D<double> nearestAt = TreePosition(found[0].index);
  auto nearest = [&] { return Length(p - nearestAt) - rp; };
  if (count == 1) return nearest();
  double W = 0.0;
  Vec3D<double> c;
  double r = 0.0;
  for (std::int32_t i = 0; i < count; ++i) {
    const double w = Weight(found[i].index, found[i].distance2, h);
    if (w == 0.0) continue;
    W += w;
    c += w * TreePosition(found[i].index);
    r += w * rp;
  }
  // Without any weight there is no mean to divide out, so the nearest particle alone decides.
  if (W == 0.0) return nearest();
  c /= W;
  r /= W;
  const double toCentre = Length(p - c);
  // The refinement below shrinks the sphere where few particles surround the mean, which otherwise
  // may leave surface in empty space between them.
  if (!refine) return toCentre - r;
  // Built-in weights of non-negative factors only grow the sum: once it reaches the high threshold
  // the rest cannot change the clamped result, and f is 1.
  const bool growing = !kernel && (!massWeighting || cache_.massNonNegative);
  // A cheap test on the neighbours already at hand; when it succeeds it saves a whole tree query
  // for this node.
  if (growing && ReachesHighThreshold(c, slot, found, count, h)) return toCentre - r;
  // The second query reuses the slot: what the first found has been read by now.
  tree_.QueryNearest(c, h * h, slot);
  const std::int32_t n2 = KeptNeighbours(tree_.GetResultCount(slot));
  // The mean can lie where no particle is within h, for instance between two distant groups; the
  // sphere is then left at full size.
  if (n2 <= 0) return toCentre - r;
  const ParticleKdTree::Result* around = tree_.GetResults(slot);
  const double tH = highThreshold, tL = lowThreshold;
  double W2 = 0.0;
  // The early exit is valid only while terms cannot be negative; otherwise a later one could bring
  // the sum back under the threshold.
  for (std::int32_t i = 0; i < n2 && !(growing && W2 >= tH); ++i) W2 += Weight(around[i].index, around[i].distance2, h);
  if (W2 >= tH) W2 = tH;
  const double d = (W2 - tH) * (W2 - tH);
  const double band = (tH - tL) * (tH - tL);
  // A band of zero width has no correction to scale: the surface stays where the centre puts it.
  double f = 1.0;
  if (d != 0.0 && band != 0.0) {
    // With thresholds 0.5 and 2 and a sum of 1.25, d is 0.5625 and the band 2.25, so g is 0.75 and
    // f is 0.5625. At a sum of 0.5 f is 0, at 2 it is 1.
    const double g = 1.0 - d / band;
    f = g * g;
  }
  return toCentre - f * r;
}

// Rewrites the neighbours' indices in place, so the list no longer fits the tree afterwards;
// NodeValue clears it before each query.
double PointsToImplicitGrid::FillEstimate(const Vec3D<double>& p, std::vector<KdNeighbour>& neighbours) {
  if (!factory_) return 0.0;
  const double rp = ParticleRadius();
  const double h = rp * radiusFactor;
  // The fields read particles at the factory's first cell: tree indices become particle indices.
  for (KdNeighbour& n : neighbours) {
    // An index outside the tree becomes -1 rather than being used to read the particle list.
    if (n.index < 0 || n.index >= tree_.GetPointCount()) n.index = -1;
    else if (!particleIndex_.empty()) n.index = particleIndex_[std::size_t(n.index)];
  }
  if (mode == kAnisotropicSurface) {
    const float hf = float(h);
    return ParticleDistanceField(*factory_, neighbours, p, hf, h * h, h * h * h, rp, kernel);
  }
  // The field is scaled by the cell size here, while the distance field above is returned
  // unscaled.
  return ParticleSphField(*factory_, neighbours, p, h, h * h, h * h * h, rp, kernel) *
         double(factory_->GetGrid().cellSize);
}

// True only when the refinement's sum is certain to reach the high threshold. False merely means
// undecided, and FillSurface goes on to the second query. It relies on the caller having checked
// that weights are non-negative and fall with distance.
bool PointsToImplicitGrid::ReachesHighThreshold(const Vec3D<double>& c, std::int32_t slot,
                                                const ParticleKdTree::Result* found, std::int32_t count,
                                                double h) const {
  const double tH = highThreshold;
  const double h2 = h * h;
  // No finite sum reaches an infinite threshold, and the negated comparison also catches a NaN
  // radius.
  if (!std::isfinite(tH) || !(h2 > 0.0)) return false;
  // Every point of `found` surely within h of c (its distance widened past any rounding of the
  // tree's) is one more neighbour of c; the i-th nearest of c is no farther than the i-th of
  // these, so their weights, at the smallest factor, bound the refinement's sum from below.
  double bound = 0.0;
  std::int32_t within = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const double u2 = SquaredLength(c - TreePosition(found[i].index)) * (1.0 + 1e-12);
    if (!(u2 < h2)) continue;
    ++within;
    bound += BuiltInWeight(u2, h2);
  }
  // Fewer than the minimum could leave only the nearest of c; more than the limit cannot be kept.
  if (within == 0 || within < minimumNeighbours || within > tree_.GetMaxNeighbours(slot)) return false;
  // Each factor is at least the minimum, so scaling the sum once is enough: 2.4 with a minimum of
  // 0.5 is a bound of 1.2.
  if (massWeighting) bound *= cache_.massMinimum;
  // The sums round in another order: a margin far beyond what 2^16 roundings could move.
  return bound * (1.0 - 1e-9) >= tH;
}

// Returns false, with value untouched, when no neighbour is found. The surface mode reads results
// in the slot itself; the others need a list of their own because FillEstimate changes the
// indices.
bool PointsToImplicitGrid::NodeValue(const Vec3D<double>& p, std::int32_t slot,
                                     std::vector<KdNeighbour>& neighbours, double& value) {
  const double h = SmoothingRadius();
  if (mode == kSurfaceDistance) {
    tree_.QueryNearest(p, h * h, slot);
    const std::int32_t n = KeptNeighbours(tree_.GetResultCount(slot));
    if (n <= 0) return false;
    value = FillSurface(p, slot, tree_.GetResults(slot), n);
    return true;
  }
  neighbours.clear();
  tree_.CollectNeighbours(p, h, neighbours, slot);
  if (neighbours.empty()) return false;
  ApplyMinimum(neighbours);
  value = FillEstimate(p, neighbours);
  return true;
}

// Each FillRange call passes through here before its nodes. One caller builds the reach mask while
// the rest wait at the lock; the mass factors are read by all of them together.
void PointsToImplicitGrid::PrepareFillCache(BaseThread* stop) {
  const GridSpace& s = grid_->placement;
  // Node boxes a particle within h can touch, in cells, one more for rounding; none beyond 2^20.
  const double h = SmoothingRadius();
  std::int32_t cells = -1;
  const double smallest = std::min({s.cellSizeAxis.x, s.cellSizeAxis.y, s.cellSizeAxis.z});
  // With h 0.25 and a smallest cell of 0.1, the ceiling of 2.5 is 3 and the reach becomes 4 cells.
  // Otherwise -1 stays and marks the radius as unusable.
  if (std::isfinite(h) && h >= 0.0 && smallest > 0.0 && h / smallest < double(1 << 20))
    cells = std::int32_t(std::ceil(h / smallest)) + 1;
  MassRead& job = *massRead_;
  {
    std::lock_guard<std::mutex> lock(*cacheLock_);
    if (cache_.reachCells != cells || cache_.reach.empty()) BuildReachMask(cells, stop);
    if (!massWeighting || cache_.massRead) return;
    // The first caller sets up the job; those that come while it is active join it and must not
    // reset its counters.
    if (!job.active) {
      const std::int32_t n = tree_.GetPointCount();
      cache_.massFactor.assign(std::size_t(n), 1.0);
      // Rounded up so the last, shorter run is counted: 20000 points make 3 runs.
      job.runs = (n + kMassRun - 1) / kMassRun;
      job.minimum.assign(std::size_t(job.runs), HUGE_VAL);
      job.nonNegative.assign(std::size_t(job.runs), 1);
      job.next = 0;
      job.done = 0;
      job.active = true;
    }
  }
  // Called without the lock, or the workers would read one after another. A caller that finds no
  // run left still waits for those in progress, because its nodes may need any factor.
  ReadMassRuns();
  while (job.done.load(std::memory_order_acquire) < job.runs) std::this_thread::yield();
  std::lock_guard<std::mutex> lock(*cacheLock_);
  // The first to get the lock back combines the runs' results and closes the job; the others find
  // it closed.
  if (!job.active) return;
  cache_.massNonNegative = std::all_of(job.nonNegative.begin(), job.nonNegative.end(), [](std::uint8_t b) { return b; });
  cache_.massMinimum = std::accumulate(job.minimum.begin(), job.minimum.end(), HUGE_VAL,
                                       [](double a, double b) { return std::min(a, b); });
  cache_.massRead = true;
  job.active = false;
}

// Marks the nodes that may have a particle within reach, so that a fill can skip the rest without
// a query. The caller holds the cache lock. The mask may include too many nodes but must not miss
// one.
void PointsToImplicitGrid::BuildReachMask(std::int32_t cells, BaseThread* stop) {
  const VecInt3D n = grid_->Resolution();
  const std::size_t count = std::size_t(n.x) * std::size_t(n.y) * std::size_t(n.z);
  // A stop between blocks and rows leaves a mask that the next fill makes again.
  cache_.reachCells = -2;
  const auto stopped = [stop] { return stop && stop->TestBreak(); };
  cache_.reach.clear();
  cache_.reach.reserve(count);
  constexpr std::size_t kBlock = std::size_t(1) << 22;
  while (cache_.reach.size() < count) {
    // Without a usable radius every node queries.
    cache_.reach.insert(cache_.reach.end(), std::min(kBlock, count - cache_.reach.size()), cells < 0 ? 1 : 0);
    if (stopped()) return;
  }
  if (cells < 0) {
    cache_.reachCells = cells;
    return;
  }
  const GridSpace& s = grid_->placement;
  auto at = [&](std::int64_t i, std::int64_t j, std::int64_t k) { return std::size_t((k * n.y + j) * n.x + i); };
  for (std::int32_t q = 0; q < tree_.GetPointCount(); ++q) {
    const Vec3D<double>& x = tree_.GetPosition(q);
    std::int64_t b[3];
    bool usable = true;
    for (int a = 0; a < 3; ++a) {
      // Outside the grid a particle still reaches the nodes of its side: it counts at the border.
      const double t = std::floor((x[a] - s.scaledOrigin[a]) / s.cellSizeAxis[a]);
      usable = usable && !std::isnan(t);
      // An origin of 0 and cells of 0.1 put a coordinate of 0.37 at node 3. The clamp comes before
      // the conversion, as infinity has no integer value; a particle with a NaN coordinate marks
      // nothing.
      b[a] = usable ? std::int64_t(std::clamp(t, 0.0, double(n[a] - 1))) : 0;
    }
    if (usable) cache_.reach[at(b[0], b[1], b[2])] = 1;
  }
  // Dilate along each axis in turn: a box of side 2 cells + 1 around every marked node.
  std::vector<std::uint8_t> line;
  // Three passes along lines cost far less than stamping a whole box for each particle. Each pass
  // spreads the marks left by the one before, which is what fills the box.
  for (int axis = 0; axis < 3; ++axis) {
    const std::int64_t len = n[axis];
    const std::int64_t stride = axis == 0 ? 1 : (axis == 1 ? n.x : std::int64_t(n.x) * n.y);
    line.resize(std::size_t(len));
    // The axis being spread has its own loop reduced to one turn, since u runs along it.
    for (std::int64_t k = 0; k < (axis == 2 ? 1 : n.z); ++k)
      for (std::int64_t j = 0; j < (axis == 1 ? 1 : n.y); ++j) {
        if (stopped()) return;
        for (std::int64_t i = 0; i < (axis == 0 ? 1 : n.x); ++i) {
          std::uint8_t* first = cache_.reach.data() + at(i, j, k);
          // Starts just too far back to count: at u = 0 the difference is cells + 1. The backward
          // pass starts in the same way beyond the far end.
          std::int64_t last = -std::int64_t(cells) - 1;
          for (std::int64_t u = 0; u < len; ++u) {
            if (first[u * stride]) last = u;
            // The forward result goes to a separate line because the backward pass still needs the
            // original marks. With a reach of 2, a mark at 3 covers 3 to 5 here and 1 to 3 on the
            // way back.
            line[std::size_t(u)] = u - last <= cells;
          }
          last = len + cells;
          for (std::int64_t u = len - 1; u >= 0; --u) {
            if (first[u * stride]) last = u;
            // Written only after the mark at u has been read, and the pass moves down, so a new
            // mark is not spread again.
            first[u * stride] = line[std::size_t(u)] | std::uint8_t(last - u <= cells);
          }
        }
      }
  }
  // Set last, once the mask is complete.
  cache_.reachCells = cells;
}

void PointsToImplicitGrid::ReadMassRuns() {
  MassRead& job = *massRead_;
  const std::int32_t n = tree_.GetPointCount();
  // The atomic counter hands each run to one thread, so no two write the same factors and no lock
  // is needed.
  for (std::int32_t r = job.next.fetch_add(1); r < job.runs; r = job.next.fetch_add(1)) {
    double minimum = HUGE_VAL;
    bool nonNegative = true;
    // Computed in 64 bits, as the end of the last run could pass the 32-bit limit before it is cut
    // to n.
    const std::int32_t end = std::int32_t(std::min<std::int64_t>(n, (std::int64_t(r) + 1) * kMassRun));
    for (std::int32_t k = r * kMassRun; k < end; ++k) {
      const TolumParticle* p = ParticleOfTreeIndex(k);
      const double f = p ? MassOverDensity(*p) : 1.0;
      cache_.massFactor[std::size_t(k)] = f;
      // A NaN factor fails this comparison too, which turns off the shortcuts that need growing
      // sums; the minimum ignores it.
      nonNegative = nonNegative && f >= 0.0;
      minimum = std::min(minimum, f);
    }
    job.minimum[std::size_t(r)] = minimum;
    job.nonNegative[std::size_t(r)] = nonNegative;
    // The release pairs with the acquire in the waiting loop, so a thread that sees all runs done
    // also sees their factors.
    job.done.fetch_add(1, std::memory_order_release);
  }
}

// Fills the nodes from begin up to but not including end. False means it was stopped and the box
// may be partly filled; with no grid, no points or another mode it does nothing and still returns
// true unless stopped.
bool PointsToImplicitGrid::FillRange(const ImplicitGridWork& work) {
  if (grid_ && grid_->HasCells() && tree_.GetPointCount() > 0 &&
      (mode == kSurfaceDistance || mode == kAnisotropicDensity || mode == kAnisotropicSurface)) {
    const VecInt3D n = grid_->Resolution();
    VecInt3D b, e;
    for (int a = 0; a < 3; ++a) {
      b[a] = std::clamp(work.begin[a], 0, n[a]);
      // The end is held at or above the begin, so a reversed range is empty. On 4 nodes, -2 to 9
      // becomes 0 to 4.
      e[a] = std::clamp(work.end[a], b[a], n[a]);
    }
    PrepareFillCache(work.thread);
    // A stop may have left the mask shorter than the grid, so it must not be indexed after one.
    if (work.thread && work.thread->TestBreak()) return false;
    // Particles live in simulation units: nodes are placed in the grid's scaled frame.
    const GridSpace& s = grid_->placement;
    std::vector<KdNeighbour> neighbours;
    if (mode != kSurfaceDistance) neighbours.reserve(64);
    const std::uint8_t* reach = cache_.reach.data();
    for (std::int32_t k = b.z; k < e.z; ++k)
      for (std::int32_t j = b.y; j < e.y; ++j) {
        const std::size_t row = (std::size_t(k) * std::size_t(n.y) + std::size_t(j)) * std::size_t(n.x);
        for (std::int32_t i = b.x; i < e.x; ++i) {
          // Most of the saving on sparse grids: an unmarked node keeps its far value without a
          // query.
          if (!reach[row + std::size_t(i)]) continue;
          const Vec3D<double> p =
              s.scaledOrigin + Vec3D<double>(i * s.cellSizeAxis.x, j * s.cellSizeAxis.y, k * s.cellSizeAxis.z);
          double value;
          if (NodeValue(p, work.threadIndex, neighbours, value)) grid_->At(i, j, k) = value;
        }
      }
  }
  return !(work.thread && work.thread->TestBreak());
}

bool PointsToImplicitGrid::Fill(BaseThread* thread) {
  ImplicitGridWork work;
  work.thread = thread;
  // The slot after the workers' own, so this thread does not overwrite a worker's results.
  work.threadIndex = workerSlots_;
  work.end = grid_ ? grid_->Resolution() : VecInt3D();
  return FillRange(work);
}

// ---------------------------------------------------------------------------------------------

Inplace_ParticleProperty_sph::Inplace_ParticleProperty_sph(const ParticleFactory* factory,
                                                           const KdPointFilter* filter, std::int32_t count,
                                                           std::int32_t start, std::int32_t leafSize,
                                                           std::int32_t threadCount, std::int32_t neighbourLimit,
                                                           std::int32_t propertyId)
    : PointsToImplicitGrid(factory, filter, count, start, VecInt3D{}, Vec3D<double>(1, 1, 1), 1.0,
                           Vec3D<double>(), leafSize, threadCount, neighbourLimit, propertyId) {}

// Shared by all samplers: it finds the neighbours and calls value with index, distance, weight and
// the running sum. With fewer than the minimum it returns the empty sum, where a fill would fall
// back to the nearest.
template <class T, class Value>
T Inplace_ParticleProperty_sph::Mean(const Vec3D<double>& p, double radius, std::int32_t slot, const Value& value) {
  // The slot's own result list, read in place: a sample allocates nothing.
  tree_.QueryNearest(p, radius * radius, slot);
  const std::int32_t n = tree_.GetResultCount(slot);
  T sum{};
  if (n <= 0 || n < minimumNeighbours) return sum;
  const ParticleKdTree::Result* found = tree_.GetResults(slot);
  // Unlike the fill's weight this uses plain distance over radius: at half the radius it is
  // 0.75^3, about 0.42.
  auto weight = [radius](double d) {
    const double q = d / radius;
    const double t = 1.0 - q * q;
    return d < radius ? t * t * t : 0.0;
  };
  if (weightedSampling) {
    double W = 0.0;
    // The total has to be known first, so that the weights passed on add up to 1: 0.6 and 0.2
    // become 0.75 and 0.25.
    for (std::int32_t k = 0; k < n; ++k) W += weight(std::sqrt(found[k].distance2));
    if (W == 0.0) return sum;
    for (std::int32_t k = 0; k < n; ++k) {
      const double d = std::sqrt(found[k].distance2);
      const double w = weight(d);
      if (w != 0.0) value(found[k].index, d, w / W, sum);
    }
    return sum;
  }
  for (std::int32_t k = 0; k < n; ++k) value(found[k].index, std::sqrt(found[k].distance2), 1.0, sum);
  // Divides by all neighbours found, including those for which value added nothing.
  return sum / double(n);
}

namespace {

double ValueOf(const TolumParticle& particle, const Property<double>& property) {
  return particle.GetScalar(property.value, property.propertyId, property.GetOwner());
}
Vec3D<double> ValueOf(const TolumParticle& particle, const Property<Vec3D<double>>& property) {
  Vec3D<double> v;
  return particle.GetVector(v, property.value, property.propertyId, property.GetOwner());
}

}  // namespace

template <class T>
T Inplace_ParticleProperty_sph::MeanOf(const Vec3D<double>& p, const Property<T>& property, double radius,
                                       std::int32_t slot, const Copy<T>& copy) {
  // Compares addresses, not ids: the copy serves only the very property object it was read from.
  // Any other is read from the particles at each sample.
  if (&property == copy.property)
    return Mean<T>(p, radius, slot, [&](std::int32_t k, double, double w, T& sum) {
      if (k >= 0 && std::size_t(k) < copy.present.size() && copy.present[std::size_t(k)])
        sum += w * copy.values[std::size_t(k)];
    });
  return Mean<T>(p, radius, slot, [&](std::int32_t k, double, double w, T& sum) {
    if (const TolumParticle* particle = ParticleOfTreeIndex(k)) sum += w * ValueOf(*particle, property);
  });
}

// Reads the property once for each tree index, so later samples need not go through the particles.
// Changes made to them afterwards show only after another read. Nothing is locked here, so it must
// finish before other threads sample.
template <class T>
void Inplace_ParticleProperty_sph::Read(Copy<T>& copy, const Property<T>& property) {
  const std::size_t n = std::size_t(std::max(tree_.GetPointCount(), 0));
  copy.values.assign(n, T{});
  copy.present.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k)
    if (const TolumParticle* particle = ParticleOfTreeIndex(std::int32_t(k))) {
      copy.values[k] = ValueOf(*particle, property);
      // Tells a particle that is missing from one whose value happens to equal the default.
      copy.present[k] = 1;
    }
  copy.property = &property;
}

void Inplace_ParticleProperty_sph::SampleVector(Vec3D<double>& out, const Vec3D<double>& p,
                                                const Property<Vec3D<double>>& property, double radius,
                                                std::int32_t slot) {
  out = MeanOf(p, property, radius, slot, vectors_);
}

double Inplace_ParticleProperty_sph::SampleScalar(const Vec3D<double>& p, const Property<double>& property,
                                                  double radius, std::int32_t slot) {
  return MeanOf(p, property, radius, slot, scalars_);
}

// One scalar copy is held at a time: caching a second property replaces the first, which is then
// read from the particles again.
void Inplace_ParticleProperty_sph::CacheScalar(const Property<double>& property) { Read(scalars_, property); }

void Inplace_ParticleProperty_sph::CacheVector(const Property<Vec3D<double>>& property) {
  Read(vectors_, property);
}

// Each neighbour counts by its closeness, falling linearly to 0 at the radius. Without weighted
// sampling, neighbours at 0.25 and 0.5 of the radius give (0.75 + 0.5) / 2 = 0.625.
double Inplace_ParticleProperty_sph::SampleDensity(const Vec3D<double>& p, double radius, std::int32_t slot) {
  return Mean<double>(p, radius, slot, [&](std::int32_t k, double d, double w, double& sum) {
    if (ParticleOfTreeIndex(k)) sum += w * (1.0 - d / radius);
  });
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
