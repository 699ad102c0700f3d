// The constraint chain beside the same work written inline, and the channel average's pass beside
// a copy of the same bytes. Prints the ratios at the end.
//
// Chain: EvaluateConstraints at the 128^3 cell centres of a 12.8 wide domain with a falloff box,
// the obstacle fractions of a solver and the grid value of a scalar channel in one list; the
// inline peer computes the same three measures with the same primitives, remaps them and stops at
// the first zero. The chain runs a row of 128 points at a time through EvaluateConstraintRun, and
// one point at a time beside it. All run on 1 and 8 threads over z slabs. Goal: run / inline at
// most 1.25.
//
// Average: SumPositiveCells over a 128^3 channel beside memcpy of its bytes. Goal: the pass moves
// its bytes at half the copy's rate or better (memcpy time / pass time >= 0.5).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "constraints/constraint_classes.h"
#include "core/channel.h"
#include "core/scene_test_fixture.h"
#include "core/solver_access.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::EGrid;
using QUARN_GLOBAL::GridSpace;
using QUARN_GLOBAL::Mul;
using QUARN_GLOBAL::VecInt3D;
using V = QUARN_GLOBAL::Vec3D<double>;
using GridF = EGrid<float, double>;
using GridD = EGrid<double, double>;
using Scalar = ScalarGridChannel<double, GridD>;

constexpr int kN = 128;
constexpr double kCell = 0.1;

class FractionSolver : public iObject, public iGridSolverAccess {
 public:
  FractionSolver() {
    for (auto [axis, kind] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{2, 1}})
      grids[axis + 3 * kind] = GridF::Create(VecInt3D(kN, kN, kN), V(kN * kCell, kN * kCell, kN * kCell), float(kCell),
                                             60, V(0, 0, 0));
  }
  ~FractionSolver() override {
    for (GridF* g : grids) gDelete(g);
  }
  int GetCategory() const override { return kCategorySolver; }
  iBase* Clone() const override { return nullptr; }
  VelocityChannel* GetVelocityChannel() override { return nullptr; }
  GridBoundary* GetGridBoundary() override { return nullptr; }
  const GridF* GetFractionGrid(std::int32_t axis, std::int32_t kind) const override { return grids[axis + 3 * kind]; }
  GridF* grids[6] = {};
};

struct Setup {
  scene_fixture::SceneFixture f;
  FractionSolver solver;
  std::unique_ptr<Scalar> channel;
  QuadricsConstraint falloff;
  FractionsConstraint fractions;
  GridValueConstraint value;
  std::vector<iBase*> list;
  std::vector<double> copyTarget;

  Setup() {
    f.scene->UpdateDomain(kN * kCell, 1.0, kCell);
    channel = std::make_unique<Scalar>(f.AddNode(Onull, "channel"), f.scene.get());
    channel->SetValueRange(0.0, 1.0);
    channel->FitToBounds(V(0, 0, 0), V(kN * kCell, kN * kCell, kN * kCell));
    GridD& g = *channel->GetGrid(0);
    GridF& open = *solver.grids[0];
    for (int k = 0; k < kN; ++k)
      for (int j = 0; j < kN; ++j)
        for (int i = 0; i < kN; ++i) {
          open.At(i, j, k) = float(0.75 + 0.25 * std::sin(0.1 * i + 0.07 * j));
          if (i < g.nx && j < g.ny && k < g.nz) g.At(i, j, k) = 0.5 + 0.4 * std::cos(0.05 * (i + j + k));
        }
    // Almost the whole domain: the chain rarely stops.
    const double half = kN * kCell * 0.5;
    Matrix inverse;
    inverse.off = Vector(-half, -half, -half);
    falloff.SetShape(kFalloffBox, V(half * 1.01, half * 1.01, half * 1.01), inverse);
    fractions.SetSolver(&solver);
    fractions.Prepare(nullptr);
    value.SetSource(channel.get(), 0.0, 0.0, false, 4);
    value.Prepare(nullptr);
    for (Constraint* c : {static_cast<Constraint*>(&falloff), static_cast<Constraint*>(&fractions),
                          static_cast<Constraint*>(&value)})
      c->SetRemap(RemapSettings::kClampBelow | RemapSettings::kClampAbove, 0.0, 1.0, 0.0, 1.0);
    list = {&falloff, &fractions, &value};
    copyTarget.resize(std::size_t(g.count));
  }
};

Setup& Data() {
  static Setup s;
  return s;
}

V Centre(int i, int j, int k) { return V((i + 0.5) * kCell, (j + 0.5) * kCell, (k + 0.5) * kCell); }

// The remap and intensity as a node would write them, from settings it read before the loop:
// clamp, normalise, output range (no curve, no invert).
struct InlineRemap {
  double minimum = 0.0, maximum = 1.0, low = 0.0, high = 1.0, intensity = 1.0;
  double operator()(double v) const {
    if (minimum > v) v = minimum;
    else if (v > maximum) v = maximum;
    const double d = maximum - minimum;
    if (d == 0.0 || std::isnan(d)) v = 1.0;
    else if (v - minimum == 0.0) v = 0.0;
    else v = (v - minimum) / d;
    return (low + (high - low) * v) * intensity;
  }
};

// Read from a constraint at run time, as a node reads its settings: nothing folds into constants.
InlineRemap RemapOf(const Constraint& c) {
  const RemapSettings& r = c.GetRemap();
  return InlineRemap{r.inputMinimum, r.inputMaximum, r.outputLow, r.outputHigh, c.GetIntensity()};
}

struct InlineRemaps {
  InlineRemap falloff, fractions, value;
};

// The three measures as a node would write them without constraints.
inline double InlineFactor(const InlineRemaps& remap, const V& p, const Matrix& inverse, const FalloffShape& shape,
                           const GridF& open, const GridD& grid, double minimum, double maximum) {
  const Vector q = inverse * Vector(p.x, p.y, p.z);
  double k = remap.falloff(EvaluateFalloffShape(shape, V(q.x, q.y, q.z), kFalloffBox));
  if (k == 0.0) return 0.0;
  const GridSpace& so = open.placement;
  k *= remap.fractions(SampleLinearClamped(open, Mul(p - so.scaledOrigin, so.invCellSize) - V(0.5, 0.5, 0.5)));
  if (k == 0.0) return 0.0;
  const GridSpace& sg = grid.placement;
  const V c = Mul(p - sg.scaledOrigin, sg.invCellSize) - V(0.5, 0.5, 0.5);
  k *= remap.value((grid.SampleSmooth(c.x, c.y, c.z) - minimum) / maximum);
  return k;
}

// Runs `body(z)` for every z layer on `threads` threads, slabs of whole layers.
template <class Body>
double OverSlabs(int threads, Body body) {
  std::vector<double> sums(std::size_t(threads), 0.0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const int z0 = kN * t / threads, z1 = kN * (t + 1) / threads;
      double s = 0.0;
      for (int k = z0; k < z1; ++k) s += body(k, t);
      sums[std::size_t(t)] = s;
    });
  for (std::thread& th : pool) th.join();
  double total = 0.0;
  for (double s : sums) total += s;
  return total;
}

void BM_Chain(benchmark::State& state) {
  Setup& d = Data();
  const int threads = int(state.range(0));
  for (auto _ : state) {
    const double sum = OverSlabs(threads, [&](int k, int t) {
      double s = 0.0;
      for (int j = 0; j < kN; ++j)
        for (int i = 0; i < kN; ++i) {
          double w = 1.0;
          if (EvaluateConstraints(nullptr, d.list, Centre(i, j, k), w, t)) s += w;
        }
      return s;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kN) * kN * kN);
}

// The chain at a row of cell centres at a time, through the run entry point.
double ChainRowsOfLayer(const Setup& d, int k, int t) {
  V positions[kN];
  double values[kN];
  std::uint8_t passed[kN];
  double s = 0.0;
  for (int j = 0; j < kN; ++j) {
    for (int i = 0; i < kN; ++i) {
      positions[i] = Centre(i, j, k);
      values[i] = 1.0;
    }
    EvaluateConstraintRun(nullptr, d.list, positions, values, passed, t);
    for (int i = 0; i < kN; ++i)
      if (passed[i]) s += values[i];
  }
  return s;
}

void BM_ChainRun(benchmark::State& state) {
  Setup& d = Data();
  const int threads = int(state.range(0));
  for (auto _ : state) {
    const double sum = OverSlabs(threads, [&](int k, int t) { return ChainRowsOfLayer(d, k, t); });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kN) * kN * kN);
}

void BM_Inline(benchmark::State& state) {
  Setup& d = Data();
  const int threads = int(state.range(0));
  const Matrix inverse = d.falloff.GetInverseMatrix();
  const FalloffShape shape = d.falloff.GetRecord();
  const GridF& open = *d.solver.grids[0];
  const GridD& grid = *d.channel->GetGrid(0);
  const double minimum = d.channel->GetMinimum(), maximum = d.channel->GetMaximum();
  const InlineRemaps remap{RemapOf(d.falloff), RemapOf(d.fractions), RemapOf(d.value)};
  for (auto _ : state) {
    const double sum = OverSlabs(threads, [&](int k, int) {
      double s = 0.0;
      for (int j = 0; j < kN; ++j)
        for (int i = 0; i < kN; ++i) s += InlineFactor(remap, Centre(i, j, k), inverse, shape, open, grid, minimum, maximum);
      return s;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kN) * kN * kN);
}

void BM_AveragePass(benchmark::State& state) {
  const GridD& g = *Data().channel->GetGrid(0);
  for (auto _ : state) {
    double sum = 0.0;
    std::int64_t count = 0;
    SumPositiveCells(g.cells, g.count, sum, count);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * g.count * std::int64_t(sizeof(double)));
}

void BM_Memcpy(benchmark::State& state) {
  Setup& d = Data();
  const GridD& g = *d.channel->GetGrid(0);
  for (auto _ : state) {
    std::memcpy(d.copyTarget.data(), g.cells, std::size_t(g.count) * sizeof(double));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * g.count * std::int64_t(sizeof(double)));
}

BENCHMARK(BM_Chain)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChainRun)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Inline)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AveragePass)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Data();  // grids and constraints before any timing
  // The chain and its peer must agree before their times mean anything.
  {
    Setup& d = Data();
    const double chain = OverSlabs(1, [&](int k, int t) {
      double s = 0.0;
      for (int j = 0; j < kN; ++j)
        for (int i = 0; i < kN; ++i) {
          double w = 1.0;
          if (EvaluateConstraints(nullptr, d.list, Centre(i, j, k), w, t)) s += w;
        }
      return s;
    });
    const GridD& grid = *d.channel->GetGrid(0);
    const InlineRemaps remap{RemapOf(d.falloff), RemapOf(d.fractions), RemapOf(d.value)};
    const double peer = OverSlabs(1, [&](int k, int) {
      double s = 0.0;
      for (int j = 0; j < kN; ++j)
        for (int i = 0; i < kN; ++i)
          s += InlineFactor(remap, Centre(i, j, k), d.falloff.GetInverseMatrix(), d.falloff.GetRecord(), *d.solver.grids[0],
                            grid, d.channel->GetMinimum(), d.channel->GetMaximum());
      return s;
    });
    const double run = OverSlabs(1, [&](int k, int t) { return ChainRowsOfLayer(d, k, t); });
    std::printf("chain sum %.17g, run sum %.17g, inline sum %.17g%s\n", chain, run, peer,
                chain == peer && run == peer ? "" : "  (DIFFER)");
  }
  const std::map<std::string, double> m = benchsupport::RunForMedians(argc, argv, 5);
  if (m.empty()) return 1;
  for (const std::string& mode : benchsupport::Modes(m)) {
    auto ratio = [&](const std::string& a, const std::string& b, const char* what) {
      if (m.count(mode + a) && m.count(mode + b))
        std::printf("%-22s / %-22s = %.3f  %s\n", a.c_str(), b.c_str(), m.at(mode + a) / m.at(mode + b), what);
    };
    std::printf("\nRatios of median times%s:\n", mode.empty() ? "" : " (busy)");
    ratio("BM_ChainRun/1", "BM_Inline/1", "(goal <= 1.25)");
    ratio("BM_ChainRun/8", "BM_Inline/8", "(goal <= 1.25)");
    ratio("BM_Chain/1", "BM_Inline/1", "(one point at a time)");
    ratio("BM_Chain/8", "BM_Inline/8", "(one point at a time)");
    ratio("BM_Memcpy", "BM_AveragePass", "(share of copy bandwidth, goal >= 0.5)");
  }
  return 0;
}
