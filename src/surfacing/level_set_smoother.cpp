/*
 * Smooths a signed-distance grid in place with explicit curvature steps and restores its distances
 * by fast sweeping. The processors are per-cell kernels, which the pass helpers run either over z
 * chunks shared among workers or on the calling thread. PrepareTarget must come first: it
 * allocates the work grids, places the bounds and derives the time steps, and the smoothing loops
 * do nothing without its ready state. An iteration computes a speed grid, copies φ into the
 * snapshot, then moves φ. The snapshot is also the redistance's scratch grid, so its contents do
 * not survive one.
 */
#include "surfacing/level_set_smoother.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#include <utility>

#include "core/channel.h"
#include "core/grid_budget.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Half-open cell range: b is inside, e is one past the end on each axis.
struct Box {
  VecInt3D b, e;
};

// [max(b, lo), min(e, n - lo)) per axis.
Box Narrow(const VecInt3D& b, const VecInt3D& e, const VecInt3D& n, std::int32_t lo) {
  // With n = 10 and lo = 2, the range [0, 10) becomes [2, 8). On a small grid e can end up at or
  // below b; the loops over the box then visit nothing.
  Box r;
  for (int a = 0; a < 3; ++a) {
    r.b[a] = std::max(b[a], lo);
    r.e[a] = std::min(e[a], n[a] - lo);
  }
  return r;
}

// Calls body with the linear index x + nx * y + nx * ny * z, x running fastest. The products are
// taken in 64 bits so that a large grid does not overflow a 32-bit index.
template <class Body>
void ForCells(const Box& box, const VecInt3D& n, Body&& body) {
  const std::int64_t nx = n.x, slice = std::int64_t(n.x) * n.y;
  for (std::int32_t z = box.b.z; z < box.e.z; ++z)
    for (std::int32_t y = box.b.y; y < box.e.y; ++y) {
      const std::int64_t row = nx * y + slice * z;
      for (std::int32_t x = box.b.x; x < box.e.x; ++x) body(row + x);
    }
}

// Sixteen cells at a time: most rows of a grid miss the narrow band, and each cell is read once, at
// about the speed of reading the grid, rather than tested with a branch of its own.
constexpr std::int32_t kBandBlock = 16;

// Whether any of the sixteen cells from `at` lies in the band (|φ| <= band, never for NaN).
bool AnyInBand(const double* at, double band) {
#if defined(__SSE2__)
  // A kilobyte ahead: more lines in flight than the hardware's own fetching keeps on one thread.
  _mm_prefetch(reinterpret_cast<const char*>(at + 128), _MM_HINT_T0);
  const __m128d limit = _mm_set1_pd(band);
  // The largest int64 has every bit set but the top one, so the AND below clears the sign of a
  // double and leaves its magnitude.
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(std::numeric_limits<std::int64_t>::max()));
  __m128d in = _mm_setzero_pd();
  // Two cells per step are compared and the results ORed together without an early exit. The
  // comparison is ordered, so a NaN gives false, as the scalar branch does.
  for (int i = 0; i < kBandBlock; i += 2)
    in = _mm_or_pd(in, _mm_cmple_pd(_mm_and_pd(_mm_loadu_pd(at + i), magnitude), limit));
  return _mm_movemask_pd(in) != 0;
#else
  // The bitwise OR keeps this loop free of a branch per cell.
  int any = 0;
  for (int i = 0; i < kBandBlock; ++i) any |= int(std::fabs(at[i]) <= band);
  return any != 0;
#endif
}

// ForCells over the cells of the box whose φ lies in the band, in cell order.
template <class Body>
void ForBandCells(const Box& box, const VecInt3D& n, const double* phi, double band, Body&& body) {
  const std::int64_t nx = n.x, slice = std::int64_t(n.x) * n.y;
  if (box.e.x <= box.b.x) return;
  // The test is repeated per cell because a block passes when just one of its cells is in the
  // band. A body may write φ at its own cell: that cell has already been tested, and the tests of
  // the others do not read it.
  auto cell = [&](std::int64_t c) {
    if (std::fabs(phi[c]) <= band) body(c);
  };
  for (std::int32_t z = box.b.z; z < box.e.z; ++z)
    for (std::int32_t y = box.b.y; y < box.e.y; ++y) {
      const std::int64_t row = nx * y + slice * z;
      std::int64_t c = row + box.b.x;
      const std::int64_t end = row + box.e.x;
      // A row of 37 cells gives two blocks of 16, and the last five go through the plain loop
      // below. The bound keeps AnyInBand from loading cells past the end of the box.
      for (; c + kBandBlock <= end; c += kBandBlock)
        if (AnyInBand(phi + c, band))
          for (int i = 0; i < kBandBlock; ++i) cell(c + i);
      for (; c < end; ++c) cell(c);
    }
}

Grid<double>* NewWorkGrid(const VecInt3D& res, std::int32_t layout) {
  Grid<double>* g = gNew(Grid<double>, res, layout);
  if (g && !g->HasCells()) gDelete(g);
  if (!g) return nullptr;
  g->boxMin = VecInt3D();
  g->boxMax = res;
  // Cells that no pass writes keep the unset value, which is how BiharmonicProcessor recognises a
  // Laplacian that was never computed.
  g->FillCells(kUnsetDistance);
  return g;
}

// Takes the pointer by reference and nulls it, so freeing twice, or freeing a grid that was never
// made, does nothing.
template <class G>
void DeleteGrid(G*& g) {
  if (g) gDelete(g);
  g = nullptr;
}

// Every cell and the cell range of `from` into `to` (same cell count).
void CopyCellsOf(const Grid<double>& from, Grid<double>& to) {
  // The cell range is copied even when the counts differ; the cells are copied only when they
  // match, since the memcpy takes its length from the source.
  to.boxMin = from.boxMin;
  to.boxMax = from.boxMax;
  if (from.count == to.count && from.count > 0)
    std::memcpy(static_cast<void*>(to.cells), from.cells, std::size_t(from.count) * sizeof(double));
}

}  // namespace

// ---- Processors

void AssignDistancesProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  // Works on φ in place. With both bounds given it derives them from the same shifted value d, so
  // they stay at fixed distances from φ: up - φ is surfaceOffset - innerRadius, and lo - φ is
  // surfaceOffset - outerRadius.
  if (!phi) return;
  const Box box{begin, end};
  double* t = phi->cells;
  if (upper && lower) {
    double* up = upper->cells;
    double* lo = lower->cells;
    ForCells(box, phi->Resolution(), [&](std::int64_t c) {
      const double v = t[c];
      // A cell without a distance gets no bounds either. Its φ is left alone and stays far outside
      // the bands of the later passes.
      if (v == kUnsetDistance) {
        up[c] = lo[c] = kUnsetDistance;
        return;
      }
      const double d = v + addedOffset;
      t[c] = d - surfaceOffset;
      up[c] = d - innerRadius;
      lo[c] = d - outerRadius;
    });
    return;
  }
  // With either bound missing only φ is shifted. An unset cell needs no test here: an offset of
  // ordinary size is lost in rounding against the largest double.
  ForCells(box, phi->Resolution(), [&](std::int64_t c) { t[c] = (t[c] + addedOffset) - surfaceOffset; });
}

// Reads the six face neighbours, hence the margin of one cell. Cells outside the band are not
// written and keep what an earlier pass left in them. The strides come from the output grid, so φ
// must have the same resolution.
void LaplacianProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  if (!phi || !laplacian) return;
  const VecInt3D n = laplacian->Resolution();
  const std::int64_t sx = 1, sy = n.x, sz = std::int64_t(n.x) * n.y;
  const double* p = phi->cells;
  double* out = laplacian->cells;
  const double inv = 1.0 / h2;
  ForBandCells(Narrow(begin, end, n, 1), n, p, band, [&](std::int64_t c) {
    out[c] = (p[c - sx] + p[c + sx] + p[c - sy] + p[c + sy] + p[c - sz] + p[c + sz] - 6.0 * p[c]) * inv;
  });
}

// Applies the same seven-point stencil to the Laplacian grid, so LaplacianProcessor must have
// finished its pass first. The margin is two because the Laplacian exists only from cell 1 on:
// cell 2 reads its neighbour at 1, while cell 1 would read the border.
void BiharmonicProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  if (!phi || !laplacian || !bilaplacian) return;
  const VecInt3D n = bilaplacian->Resolution();
  const std::int64_t sx = 1, sy = n.x, sz = std::int64_t(n.x) * n.y;
  const double* p = phi->cells;
  const double* l = laplacian->cells;
  double* out = bilaplacian->cells;
  const double inv = 1.0 / h2;
  // Outside the Laplacian's band nothing was computed: such a neighbour adds no curvature.
  auto L = [l](std::int64_t c) { return l[c] == kUnsetDistance ? 0.0 : l[c]; };
  ForBandCells(Narrow(begin, end, n, 2), n, p, band, [&](std::int64_t c) {
    out[c] = (L(c - sx) + L(c + sx) + L(c - sy) + L(c + sy) + L(c - sz) + L(c + sz) - 6.0 * L(c)) * inv;
  });
}

// Moves φ in place but takes the gradient from the snapshot. Neighbours of a cell may already have
// been moved in this pass, by this worker or another, and reading them from φ would make the
// result depend on the order of visits.
void LaplacianStepProcessor::ProcessRange(const VecInt3D& begin, const VecInt3D& end) {
  if (!phi || !laplacian || !upper || !lower || !snapshot) return;
  const VecInt3D n = phi->Resolution();
  const std::int64_t sx = 1, sy = n.x, sz = std::int64_t(n.x) * n.y;
  double* p = phi->cells;
  const double* s = snapshot->cells;
  const double* x = laplacian->cells;
  const double* up = upper->cells;
  const double* lo = lower->cells;
  const double inv2h = 1.0 / (2.0 * h);
  // Combine is a static function hidden by the derived class, not a virtual one, so the sign set
  // by the constructor picks which of the two is called.
  const bool subtract = sign_ < 0.0;
  double changed = 0.0;
  ForBandCells(Narrow(begin, end, n, 2), n, p, band, [&](std::int64_t c) {
    // Central differences over two cells: snapshot values 0.4 and -0.6 on either side with h = 0.5
    // give a slope of 1.
    const double gx = (s[c + sx] - s[c - sx]) * inv2h;
    const double gy = (s[c + sy] - s[c - sy]) * inv2h;
    const double gz = (s[c + sz] - s[c - sz]) * inv2h;
    const double increment = std::sqrt(gx * gx + gy * gy + gz * gz) * (x[c] * timeStep);
    double v = subtract ? BiharmonicStepProcessor::Combine(p[c], increment) : Combine(p[c], increment);
    // The lower bound is applied last and would win if the two crossed. An infinite v is brought
    // back to a bound here, but a NaN fails both comparisons and reaches the test below.
    if (v > up[c]) v = up[c];
    if (v < lo[c]) v = lo[c];
    // An infinite gradient next to a cell without distance times a zero speed: keep the value.
    if (v != v) return;
    // Compared after clamping, so a cell already held at its bound adds nothing to the sum.
    if (sumChanges && v != p[c]) changed += std::fabs(x[c]);
    p[c] = v;
  });
  changedSpeedSum += changed;
}

SmootherRadii ComputeSmootherRadii(double position, double innerCells, double outerFactor, double sceneCell) {
  SmootherRadii r;
  r.inner = innerCells * sceneCell;
  r.outer = outerFactor * r.inner;
  r.surfaceOffset = position * (r.outer + r.inner);
  return r;
}

// ---- Passes

void RunSmoothingPass(GridProcessorRunner& runner, ParallelGridProcessor& processor) {
  // Wraps the caller's processor so that workers draw z chunks from a shared queue instead of
  // keeping the range they were handed; a worker with cheap layers simply takes more chunks.
  class Chunked : public ParallelGridProcessor {
   public:
    Chunked(ParallelGridProcessor& p, const VecInt3D& b, const VecInt3D& e) : p_(p), b_(b), e_(e) {
      // An inverted region counts as empty rather than giving a negative chunk count.
      chunks_.count = std::max(e.z - b.z, 0);
      chunks_.grain = ChunkGrain(chunks_.count, kGridPassChunks);
      queue_.Reset(chunks_.Chunks());
    }
    // The range passed in is ignored on purpose. Each call drains the queue until Next answers a
    // negative number, and the chunk replaces only the z limits, so x and y span the whole region.
    void ProcessRange(const VecInt3D&, const VecInt3D&) override {
      for (std::int32_t c = queue_.Next(); c >= 0; c = queue_.Next()) {
        VecInt3D begin = b_, end = e_;
        begin.z = b_.z + chunks_.Begin(c);
        end.z = b_.z + chunks_.End(c);
        p_.ProcessRange(begin, end);
      }
    }
    void ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) override { p_.ProcessBorderRange(begin, end); }

   private:
    ParallelGridProcessor& p_;
    VecInt3D b_, e_;
    FixedChunks chunks_;
    ChunkQueue queue_;
  };
  VecInt3D b, e;
  runner.GetRegion(b, e);
  // Called on the wrapped processor directly, because Chunked forwards only the two range methods
  // and Begin would otherwise not reach it.
  processor.Begin();
  Chunked pass(processor, b, e);
  // z layers keep each worker's reads and writes contiguous; every cell's value is the same
  // whichever way the region is cut.
  RunProcessorPass(runner, pass, 2);
}

namespace {

// The same pass on the calling thread: the region in one call, then the border boxes.
void RunSingle(GridProcessorRunner& runner, ParallelGridProcessor& processor) {
  // Keeps the order of the threaded pass: Begin, the region, then the border.
  VecInt3D b, e;
  runner.GetRegion(b, e);
  processor.Begin();
  processor.ProcessRange(b, e);
  RunProcessorOnBorderSlabs(runner, processor);
}

void RunPass(GridProcessorRunner& runner, ParallelGridProcessor& processor, bool threaded) {
  if (threaded) RunSmoothingPass(runner, processor);
  else RunSingle(runner, processor);
}

// The speed grid goes into the inherited laplacian member: the Laplacian for one kind of step, the
// bilaplacian for the other. The sign is not touched, so a BiharmonicStepProcessor passed by its
// base type still subtracts.
void FillStep(LaplacianStepProcessor& p, double h, Grid<double>& phi, Grid<double>& speed, Grid<double>& upper,
              Grid<double>& lower, Grid<double>& snapshot, double timeStep, double band) {
  p.phi = &phi;
  p.h2 = h * h;
  p.band = band;
  p.laplacian = &speed;
  p.upper = &upper;
  p.lower = &lower;
  p.snapshot = &snapshot;
  p.timeStep = timeStep;
  p.h = h;
}

}  // namespace

// The bounds may be null; unless both are given, the pass just shifts the target.
void RunAssignDistancesPass(Grid<double>& target, Grid<double>* upper, Grid<double>* lower, double innerRadius,
                            double outerRadius, double surfaceOffset, double addedOffset, GridProcessorRunner& runner) {
  AssignDistancesProcessor p;
  p.phi = &target;
  p.upper = upper;
  p.lower = lower;
  p.innerRadius = innerRadius;
  p.outerRadius = outerRadius;
  p.surfaceOffset = surfaceOffset;
  p.addedOffset = addedOffset;
  RunSmoothingPass(runner, p);
}

void RunLaplacianStepPass(double h, Grid<double>& phi, Grid<double>& speed, GridProcessorRunner& runner,
                          Grid<double>& upper, Grid<double>& lower, Grid<double>& snapshot, double timeStep) {
  LaplacianStepProcessor p;
  FillStep(p, h, phi, speed, upper, lower, snapshot, timeStep, 4.0 * h);
  RunSmoothingPass(runner, p);
}

// The band is 3h, one cell narrower than that of the Laplacian step, because a bilaplacian needs
// Laplacians one cell further out.
void RunBiharmonicStepPass(double h, Grid<double>& phi, Grid<double>& speed, GridProcessorRunner& runner,
                           Grid<double>& upper, Grid<double>& lower, Grid<double>& snapshot, double timeStep) {
  BiharmonicStepProcessor p;
  FillStep(p, h, phi, speed, upper, lower, snapshot, timeStep, 3.0 * h);
  RunSmoothingPass(runner, p);
}

// ---- Redistance

void InitInterfacePair(Grid<double>& T, SmootherFlags& F, std::int64_t i, std::int64_t j, double a, double b,
                       double h) {
  double* t = T.cells;
  std::int8_t* f = F.cells;
  // The caller passes values of opposite sign, so |a - b| equals |a| + |b|. Both are scaled to lie
  // one cell apart with the crossing kept in proportion: h = 1, a = 0.9 and b = -0.6 give k = 1 /
  // 1.5, hence 0.6 and -0.4.
  if (std::fabs(a) + std::fabs(b) > 0.9 * h) {
    const double k = 1.0 / std::fabs(a - b);
    const double ti = a * h * k, tj = b * h * k;
    // A cell can border several crossings; the one nearest to it decides. The scratch grid starts
    // at the largest double, so the first crossing is stored.
    if (!(std::fabs(t[i]) < std::fabs(ti))) t[i] = ti;
    if (!(std::fabs(t[j]) < std::fabs(tj))) t[j] = tj;
    // Flags 1 and -1 mark a seed that the sweeps must not change.
    f[i] = t[i] < 0.0 ? -1 : 1;
    f[j] = t[j] < 0.0 ? -1 : 1;
    return;
  }
  // A pair closer than 0.9h keeps its own values instead of being stretched: with h = 1, 0.2 and
  // -0.1 stay as they are, where the scaling above would give 0.67 and -0.33. Flags 3 and -3 fix
  // them as seeds too, and a cell that already has a flag is left alone.
  if (f[i] == 0) {
    t[i] = a;
    f[i] = a >= 0.0 ? 3 : -3;
  }
  if (f[j] == 0) {
    t[j] = b;
    f[j] = b >= 0.0 ? 3 : -3;
  }
}

// Solves |∇T| = 1 at one cell from the smaller neighbour on each axis. The cell must be interior,
// since both neighbours are read on all three axes.
void EikonalUpdate(Grid<double>& T, SmootherFlags& F, std::int64_t c, double h) {
  const std::int64_t sy = T.nx, sz = T.slice;
  const std::int8_t* f = F.cells;
  // The flags' signs vote on the side of the surface. A sum of 0 means that no neighbour has a
  // value yet, or that the votes cancel; the cell then waits for a later sweep.
  const int s = f[c] + f[c - 1] + f[c + 1] + f[c - sy] + f[c + sy] + f[c - sz] + f[c + sz];
  if (s == 0) return;
  double* t = T.cells;
  double a = std::min(std::fabs(t[c - 1]), std::fabs(t[c + 1]));
  double b = std::min(std::fabs(t[c - sy]), std::fabs(t[c + sy]));
  double d3 = std::min(std::fabs(t[c - sz]), std::fabs(t[c + sz]));
  // Three compare-and-swaps leave a <= b <= d3.
  if (a > b) std::swap(a, b);
  if (b > d3) std::swap(b, d3);
  if (a > b) std::swap(a, b);
  // Tries one axis first and adds the next only while the result exceeds that axis's value. With h
  // = 1 and all three at 0, d goes from 1 to 0.707 to 0.577. An unset neighbour holds the largest
  // double, so d stays below it and it never enters a square root.
  double d = a + h;
  if (d > b) {
    // Radicands below 0 (rounding at a crossing of two fronts) keep the smaller solution
    // instead of writing a NaN into the grid.
    const double r2 = 2.0 * h * h - (a - b) * (a - b);
    if (r2 >= 0.0) d = (std::sqrt(r2) + a + b) * 0.5;
    if (d > d3) {
      const double r3 = 3.0 * h * h - (a - b) * (a - b) - (b - d3) * (b - d3) - (d3 - a) * (d3 - a);
      if (r3 >= 0.0) d = (std::sqrt(r3) + a + b + d3) * (1.0 / 3.0);
    }
  }
  const double sigma = s > 0 ? 1.0 : -1.0;
  t[c] = sigma * d;
  // Flags 2 and -2 mark a swept value: it votes for its neighbours but, unlike a seed, is computed
  // again by later sweeps.
  F.cells[c] = std::int8_t(2 * sigma);
}

// Overwrites T and F completely, so both can be reused from call to call; they must have G's
// resolution. A grid without a change of sign yields no seed and comes back wholly unset.
void RedistanceLevelSet(Grid<double>& G, Grid<double>& T, SmootherFlags& F, double h) {
  T.boxMin = VecInt3D();
  T.boxMax = T.Resolution();
  T.FillCells(kUnsetDistance);
  F.boxMin = VecInt3D();
  F.boxMax = F.Resolution();
  F.FillCells(0);
  const std::int32_t nx = G.nx, ny = G.ny, nz = G.nz;
  const std::int64_t sy = nx, sz = G.slice;
  const double* g = G.cells;
  // Zero counts as positive, in agreement with the flags that InitInterfacePair sets.
  auto sign = [](double v) { return v >= 0.0; };
  for (std::int32_t z = 1; z <= nz - 2; ++z)
    for (std::int32_t y = 1; y <= ny - 2; ++y)
      for (std::int32_t x = 1; x <= nx - 2; ++x) {
        const std::int64_t c = x + sy * y + sz * z;
        // Looking only at the forward neighbours visits each pair once. From cell n - 2 this
        // reaches the last layer, so a border cell there can be seeded although no sweep visits
        // it.
        for (const std::int64_t j : {c + 1, c + sy, c + sz})
          if (sign(g[c]) != sign(g[j])) InitInterfacePair(T, F, c, j, g[c], g[j], h);
      }
  // Each of the eight sweeps runs the axes in another combination of directions, carrying
  // distances along another diagonal. Sweep 5 is binary 101: x and z run backwards, y forwards.
  // Updates use values written earlier in the same sweep, so the order of cells matters and the
  // loops cannot be split like the other passes.
  for (int sweep = 0; sweep < 8; ++sweep) {
    const bool fx = (sweep & 4) == 0, fy = (sweep & 2) == 0, fz = (sweep & 1) == 0;
    for (std::int32_t kz = 1; kz <= nz - 2; ++kz) {
      const std::int32_t z = fz ? kz : nz - 1 - kz;
      for (std::int32_t ky = 1; ky <= ny - 2; ++ky) {
        const std::int32_t y = fy ? ky : ny - 1 - ky;
        const std::int64_t row = sy * y + sz * z;
        for (std::int32_t kx = 1; kx <= nx - 2; ++kx) {
          const std::int64_t c = row + (fx ? kx : nx - 1 - kx);
          const int flag = F.cells[c];
          if (flag == 0 || flag == 2 || flag == -2) EikonalUpdate(T, F, c, h);
        }
      }
    }
  }
  CopyCellsOf(T, G);
}

// ---- The node

LevelSetSmoother::LevelSetSmoother() { SetClassDefaults(1u << kStageVolumes, kPriority); }

LevelSetSmoother::LevelSetSmoother(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageVolumes, kPriority);
}

// The work grids are left null in the copy: sharing them would have both destructors free the same
// memory. The copied steps are placeholders until the copy's own PrepareTarget computes them.
LevelSetSmoother::LevelSetSmoother(const LevelSetSmoother& other) : iObject(other) {
  volumeSource_ = other.volumeSource_;
  reconstructorSource_ = other.reconstructorSource_;
  laplacianIterations_ = other.laplacianIterations_;
  biharmonicIterations_ = other.biharmonicIterations_;
  redistanceInterval_ = other.redistanceInterval_;
  biharmonicStepFactor_ = other.biharmonicStepFactor_;
  biharmonicStep_ = other.biharmonicStep_;
  laplacianStep_ = other.laplacianStep_;
  radii_ = other.radii_;
}

LevelSetSmoother::~LevelSetSmoother() {
  FreeWorkGrids();
  volumeSource_ = reconstructorSource_ = nullptr;
}

void LevelSetSmoother::SetIterations(LONG laplacian, LONG biharmonic, LONG interval, double biharmonicFactor) {
  laplacianIterations_ = laplacian;
  biharmonicIterations_ = biharmonic;
  redistanceInterval_ = interval;
  biharmonicStepFactor_ = biharmonicFactor;
}

// The radii are scaled by the scene's cell size, whereas the time steps later use the target's
// own. Without scene settings the radii are 0 and both bounds coincide with φ.
bool LevelSetSmoother::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageVolumes, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  SetIterations(handle_.GetLong(kParamLaplacianIterations, 15), handle_.GetLong(kParamBiharmonicIterations, 250),
                handle_.GetLong(kParamRedistanceInterval, 50), handle_.GetDouble(kParamBiharmonicStepFactor, 1.0));
  const GridSpace* domain = GetSceneSettings();
  const double cell = domain ? double(domain->cellSize) : 0.0;
  radii_ = ComputeSmootherRadii(handle_.GetDouble(kParamSurfacePosition, 0.5), handle_.GetDouble(kParamInnerRadius, 0.86),
                                handle_.GetDouble(kParamOuterFactor, 2.0), cell);
  return true;
}

// Clears the old links first, so a failure leaves none behind. Finding neither object still
// answers true; Prepare then has no target and leaves the node not ready.
bool LevelSetSmoother::ResolveLinks(int flags) {
  volumeSource_ = reconstructorSource_ = nullptr;
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseList2D* source = handle_.GetLink(kParamSource, scene_->GetDocument());
  if (!source) return false;
  reconstructorSource_ = scene_->FindObject(source, kCategoryGeometry, kDataBitParticles, kDataBitAny, kTypeAny);
  iBase* volume = scene_->FindObject(source, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeAny);
  // A multi-volume has no grid of its own.
  volumeSource_ = volume && volume->GetTypeId() != kTypeMultiVolume ? volume : nullptr;
  return true;
}

void LevelSetSmoother::ReleaseLinks() {
  volumeSource_ = reconstructorSource_ = nullptr;
  iObject::ReleaseLinks();
}

// Dirtiness runs both ways between the node and its sources. Smoothing a grid that was not rebuilt
// would add to the previous smoothing and place the bounds around the already moved surface.
void LevelSetSmoother::SyncDirtyState() {
  iObject::SyncDirtyState();
  auto changed = [](const iBase* source) { return source && source->IsEnabledState() && source->IsDirty(); };
  const bool any = IsDirty() || (scene_ && scene_->HasSceneState(kSceneTimeChanged)) || changed(volumeSource_) ||
                   changed(reconstructorSource_);
  if (!any) return;
  // The grid is smoothed in place: its owner must rebuild it before the next smoothing.
  if (volumeSource_) volumeSource_->MarkDirty(true);
  if (reconstructorSource_) reconstructorSource_->MarkDirty(true);
  MarkDirty(false);
}

// Answers false for its own sources, so that the node does not ask to run ahead of the grid it is
// to smooth.
bool LevelSetSmoother::RunsBefore(const iBase& other) const {
  if (&other == reconstructorSource_ || &other == volumeSource_) return false;
  return iObject::RunsBefore(other);
}

void LevelSetSmoother::Prepare(int flags) {
  const EGrid<double, double>* target = nullptr;
  // An enabled volume takes precedence: the reconstructor is not tried even if the volume has no
  // grid.
  if (volumeSource_ && volumeSource_->IsEnabledState()) target = GetObjectGrid(volumeSource_);
  else if (reconstructorSource_ && reconstructorSource_->IsEnabledState()) target = GetObjectGrid(reconstructorSource_);
  // The smoother writes its source's own grid in place: the source offers it read-only to every
  // other reader, but smoothing it is what the link asks for.
  PrepareTarget(const_cast<EGrid<double, double>*>(target), scene_ ? scene_->GetStage() : 0);
}

void LevelSetSmoother::PrepareTarget(EGrid<double, double>* target, LONG stage) {
  FreeWorkGrids();
  const VecInt3D res = target ? target->Resolution() : VecInt3D();
  // Fewer than three cells along an axis leave no interior: the redistance's copy-back would
  // unset the whole grid.
  if (!target || !target->HasCells() || res.x < 3 || res.y < 3 || res.z < 3) {
    SetState(kStateDataReady, false);
    return;
  }
  // Set before the allocation, which reads the resolution and layout from it. The failure paths
  // below clear it again through FreeWorkGrids.
  target_ = target;
  const GridRequest request = GridRequestOf(res, 0, kWorkBytesPerCell);
  if (!AdmitGrid(*this, "smoothing work grids", request)) {
    FreeWorkGrids();
    SetState(kStateDataReady, false);
    return;
  }
  // The passes need all six grids: without one the step is not smoothed at all.
  if (!AllocateWorkGrids()) {
    ReportAllocationFailure(*this, "smoothing work grids", request);
    FreeWorkGrids();
    SetState(kStateDataReady, false);
    return;
  }
  cellSize_ = double(target->placement.cellSize);
  // SetUpRunner takes its region from this member, so it must be set before the runner is made.
  resolution_ = res;
  lastCell_ = res - VecInt3D(1, 1, 1);
  GridProcessorRunner runner;
  SetUpRunner(runner);
  // The added offset equals the surface offset, so φ keeps its values up to rounding and only the
  // bounds are displaced.
  RunAssignDistancesPass(*target_, upperBound_, lowerBound_, radii_.inner, radii_.outer, radii_.surfaceOffset,
                         radii_.surfaceOffset, runner);
  if (stage == kStageReconstruction) RedistanceBoundsAndTarget();
  const double h = cellSize_;
  // Explicit steps become unstable when too long. For a unit gradient the limits are h² / 6 for
  // the seven-point Laplacian and h⁴ / 72 for its square, so 0.1 and 0.01 lie below them; a step
  // factor above about 1.39 exceeds the second. With h = 0.5 and a factor of 1 the steps are 0.025
  // and 0.000625.
  laplacianStep_ = h * h * 0.1;
  biharmonicStep_ = h * h * h * h * (biharmonicStepFactor_ * 0.01);
  SetState(kStateDataReady, true);
}

bool LevelSetSmoother::AllocateWorkGrids() {
  if (!target_) return false;
  const VecInt3D res = target_->Resolution();
  // Sharing the target's resolution and layout lets one linear index address the same cell in each
  // grid.
  const std::int32_t layout = target_->layout;
  for (Grid<double>** g : {&bilaplacianGrid_, &laplacianGrid_, &snapshot_, &lowerBound_, &upperBound_}) {
    *g = NewWorkGrid(res, layout);
    if (!*g) return false;
  }
  // Not filled here, because RedistanceLevelSet clears the flags before it reads them.
  flagGrid_ = gNew(SmootherFlags, res, layout);
  if (flagGrid_ && !flagGrid_->HasCells()) gDelete(flagGrid_);
  return flagGrid_ != nullptr;
}

void LevelSetSmoother::FreeWorkGrids() {
  // The target belongs to the linked source, so it is forgotten, not deleted.
  target_ = nullptr;
  DeleteGrid(bilaplacianGrid_);
  DeleteGrid(laplacianGrid_);
  DeleteGrid(snapshot_);
  DeleteGrid(lowerBound_);
  DeleteGrid(upperBound_);
  DeleteGrid(flagGrid_);
}

void LevelSetSmoother::SetUpRunner(GridProcessorRunner& runner) const {
  runner.Run(resolution_, 2, TRUE, VecInt3D(0, 0, 0), resolution_, nullptr);
}

// Has to be repeated before each step: φ has moved since, and a redistance may have used the
// snapshot as scratch.
void LevelSetSmoother::TakeSnapshot() { CopyCellsOf(*target_, *snapshot_); }

void LevelSetSmoother::Execute(EvaluationThreadData&) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  // The Laplacian steps come first, and the biharmonic ones continue from their result within the
  // same bounds. A count of 0 or less skips its stage.
  if (laplacianIterations_ > 0) SmoothLaplacian(laplacianIterations_, laplacianStep_, redistanceInterval_);
  if (biharmonicIterations_ >= 1) SmoothBiharmonic(biharmonicIterations_, biharmonicStep_, redistanceInterval_);
}

void LevelSetSmoother::Finish() { FreeWorkGrids(); }

bool LevelSetSmoother::SmoothLaplacian(LONG iterations, double step, LONG interval) {
  return RunLaplacianLoop(iterations, step, interval, true);
}

bool LevelSetSmoother::SmoothLaplacianSingle(LONG iterations, double step, LONG interval) {
  return RunLaplacianLoop(iterations, step, interval, false);
}

bool LevelSetSmoother::SmoothBiharmonic(LONG iterations, double step, LONG interval) {
  RunBiharmonicLoop(iterations, step, interval, true);
  return true;
}

double LevelSetSmoother::SmoothBiharmonicSingle(LONG iterations, double step, LONG interval) {
  return RunBiharmonicLoop(iterations, step, interval, false);
}

bool LevelSetSmoother::RunLaplacianLoop(LONG iterations, double step, LONG interval, bool threaded) {
  // Having nothing to smooth is not reported as a failure. The target test also covers a call
  // after Finish, which frees the grids without resetting the ready state.
  if (!HasState(kStateDataReady) || !target_ || !snapshot_) return true;
  GridProcessorRunner runner;
  SetUpRunner(runner);
  const double h = cellSize_;
  LaplacianProcessor laplacian;
  laplacian.phi = target_;
  laplacian.h2 = h * h;
  laplacian.band = 4.0 * h;
  laplacian.laplacian = laplacianGrid_;
  for (LONG i = 0; i < iterations; ++i) {
    RunPass(runner, laplacian, threaded);
    TakeSnapshot();
    LaplacianStepProcessor stepper;
    FillStep(stepper, h, *target_, *laplacianGrid_, *upperBound_, *lowerBound_, *snapshot_, step, 4.0 * h);
    RunPass(runner, stepper, threaded);
    // With an interval of 50 this runs after the steps i = 50, 100 and so on, not after the first;
    // 15 iterations never reach it. An interval of 0 turns it off and must be tested before the
    // modulo.
    if (i > 0 && interval != 0 && i % interval == 0) RedistanceLevelSet(*target_, *snapshot_, *flagGrid_, h);
  }
  return true;
}

double LevelSetSmoother::RunBiharmonicLoop(LONG iterations, double step, LONG interval, bool threaded) {
  if (!HasState(kStateDataReady) || !target_ || !snapshot_) return 0.0;
  GridProcessorRunner runner;
  SetUpRunner(runner);
  const double h = cellSize_;
  // The bands are measured in φ itself, so the loop starts from fresh distances rather than from
  // what the Laplacian steps left.
  RedistanceLevelSet(*target_, *snapshot_, *flagGrid_, h);
  LaplacianProcessor laplacian;
  laplacian.phi = target_;
  laplacian.h2 = h * h;
  laplacian.band = 4.0 * h;
  laplacian.laplacian = laplacianGrid_;
  BiharmonicProcessor bilaplacian;
  bilaplacian.phi = target_;
  bilaplacian.h2 = h * h;
  // Face neighbours in a distance grid differ by about h at most, so a cell within 3h finds its
  // neighbours' Laplacians inside the 4h band above.
  bilaplacian.band = 3.0 * h;
  bilaplacian.laplacian = laplacianGrid_;
  bilaplacian.bilaplacian = bilaplacianGrid_;
  double changed = 0.0;
  for (LONG i = 0; i < iterations; ++i) {
    RunPass(runner, laplacian, threaded);
    RunPass(runner, bilaplacian, threaded);
    TakeSnapshot();
    // A new stepper per iteration starts its sum at 0, so adding it below counts each iteration
    // once.
    BiharmonicStepProcessor stepper;
    FillStep(stepper, h, *target_, *bilaplacianGrid_, *upperBound_, *lowerBound_, *snapshot_, step, 3.0 * h);
    // The sum is collected only on one thread, so the threaded loop answers 0.
    stepper.sumChanges = !threaded;
    RunPass(runner, stepper, threaded);
    changed += stepper.changedSpeedSum;
    if (i > 0 && interval != 0 && i % interval == 0) RedistanceLevelSet(*target_, *snapshot_, *flagGrid_, h);
  }
  return changed;
}

void LevelSetSmoother::RedistanceBoundsAndTarget() {
  if (!target_ || !snapshot_ || !flagGrid_ || !upperBound_ || !lowerBound_) return;
  // The three calls share one scratch and one flag grid, which works because they run one after
  // another and each resets both.
  RedistanceLevelSet(*upperBound_, *snapshot_, *flagGrid_, cellSize_);
  RedistanceLevelSet(*lowerBound_, *snapshot_, *flagGrid_, cellSize_);
  RedistanceLevelSet(*target_, *snapshot_, *flagGrid_, cellSize_);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
