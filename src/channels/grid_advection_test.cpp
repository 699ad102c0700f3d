#include "channels/grid_advection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "core/grid_sampling.h"
#include "core/velocity_grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The limiter's two ways to its clamp ranges, side by side.
struct GridAdvectionTestAccess {
  static bool Repeats(const GridAdvection& a, const AdvectGridD* source, const AdvectGridD* destination,
                      VelocityChannel* velocity) {
    return a.LimiterRepeatsTrace(source, destination, velocity);
  }
  // The first pass over the interior, noting what each cell's trace found.
  static std::vector<std::int64_t> FirstPass(GridAdvection& a, const AdvectGridD* source, AdvectGridD* destination,
                                             VelocityChannel* velocity) {
    std::vector<std::int64_t> limits(static_cast<std::size_t>(destination->count), 0);
    const VecInt3D n = destination->Resolution();
    a.AdvectCells(VecInt3D{1, 1, 1}, n - VecInt3D{1, 1, 1}, source, destination, velocity, limits.data());
    return limits;
  }
  static std::int64_t Fresh(const GridAdvection& a, const AdvectGridD* source, VelocityChannel* velocity,
                            std::int32_t x, std::int32_t y, std::int32_t z) {
    return a.TraceLimit(velocity->GetStaggeredVelocity(), a.Boundary(), source, x, y, z);
  }
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

namespace {

using namespace grid_ops;

constexpr double kSentinel = 7.0;

struct Settings {
  LONG scheme = 0;
  LONG order = 0;
  LONG interpolation = 0;
  double strength = 1.0;
};

// A density channel, a stand-in solver and an advection node linking both.
struct AdvectionScene {
  explicit AdvectionScene(const Settings& s, VecInt3D cells = VecInt3D{12, 12, 12}, bool linkChannel = true) {
    channel = scene.AddScalarChannel("density", 0.0, 10.0);
    solver = scene.AddSolver("gas", cells);
    node = scene.Add(kAdvectionNode, "advection");
    if (linkChannel) hostkit::SetLinkParam(node, GridAdvection::kParamChannel, channel);
    hostkit::SetLinkParam(node, GridAdvection::kParamSolver, solver);
    hostkit::SetParam(node, GridAdvection::kParamScheme, GeData(s.scheme));
    hostkit::SetParam(node, GridAdvection::kParamTraceOrder, GeData(s.order));
    hostkit::SetParam(node, GridAdvection::kParamInterpolation, GeData(s.interpolation));
    hostkit::SetParam(node, GridAdvection::kParamStrength, GeData(s.strength));
  }
  void Build() { scene.Build(); }
  GridAdvection& Adv() { return *scene.As<GridAdvection>(node); }
  ScalarGridChannelD& Channel() { return *scene.Scalar(channel); }
  StandInSolver& Solver() { return *scene.Solver(solver); }
  // The state to advect (it becomes the source when Prepare swaps) and a destination full of the
  // sentinel.
  void SetSource(const std::function<double(std::int32_t, std::int32_t, std::int32_t)>& f) {
    FillGrid(*Channel().GetGrid(0), f);
    Channel().GetPreviousGrid()->Fill(kSentinel);
  }
  // Counter-clockwise rotation about the box's z axis, omega radians per second, current and
  // previous grids.
  void Rotate(double omega) {
    VelocityChannel& v = *Solver().GetVelocityChannel();
    const Vec3D<double> c = scene.box * 0.5;
    for (DGrid* g : {v.GetGrid(0), v.GetPreviousGrid(0)})
      FillGrid(*g, [&](auto, std::int32_t j, auto) { return -omega * ((j + 0.5) * kCell - c.y); });
    for (DGrid* g : {v.GetGrid(1), v.GetPreviousGrid(1)})
      FillGrid(*g, [&](std::int32_t i, auto, auto) { return omega * ((i + 0.5) * kCell - c.x); });
    for (DGrid* g : {v.GetGrid(2), v.GetPreviousGrid(2)}) g->Fill(0.0);
  }
  std::vector<double> Run() {
    RunSerialIterative(Adv());
    return Cells(*Channel().GetGrid(0));
  }

  OpScene scene;
  BaseObject* channel = nullptr;
  BaseObject* solver = nullptr;
  BaseObject* node = nullptr;
};

bool IsBorder(const DGrid& g, std::int32_t i, std::int32_t j, std::int32_t k) {
  return i == 0 || j == 0 || k == 0 || i == g.nx - 1 || j == g.ny - 1 || k == g.nz - 1;
}

TEST(GridAdvection, NodeIdentityAndIterationPlan) {
  AdvectionScene a(Settings{});
  a.Build();
  GridAdvection& adv = a.Adv();
  EXPECT_EQ(adv.GetCategory(), kCategoryOperator);
  EXPECT_TRUE(adv.HasDataFlag(kDataBitGrid));
  EXPECT_TRUE(adv.IsSerial());
  EXPECT_TRUE(adv.IsIterative());
  EXPECT_TRUE(adv.RunsInStage(6));
  EXPECT_EQ(adv.GetPriority(), 5);
  EXPECT_EQ(adv.GetSolver(), static_cast<iGridSolverAccess*>(&a.Solver()));
  EXPECT_EQ(adv.GetScalarChannel(), &a.Channel());
  // Scheme 0: one pass, backwards in time.
  EXPECT_TRUE(adv.NextIteration());
  EXPECT_TRUE(adv.NextIteration());
  EXPECT_FLOAT_EQ(adv.GetStep(), -0.04f);
  EXPECT_FALSE(adv.NextIteration());
  EXPECT_EQ(adv.GetIterationIndex(), -1);
}

// Uniform flow of (0.3, 0.2, 0.1) cells per substep with the trilinear sampler unless stated.
TEST(GridAdvection, BorderInterpolationAndTraceOrderCases) {
  struct Case {
    const char* name;
    Settings settings;
    bool interiorWritten;
    bool interiorIsSource;
  };
  const Case cases[] = {
      {"scheme 0 writes the interior", {0, 0, 0, 1.0}, true, false},
      {"scheme 1 writes the interior", {1, 1, 0, 1.0}, true, false},
      {"quadratic sampler", {0, 0, 1, 1.0}, true, false},
      {"monotone tricubic sampler", {0, 3, 2, 1.0}, true, false},
      {"interpolation outside 0-2 writes nothing", {0, 0, 5, 1.0}, false, false},
      {"interpolation -1 writes nothing", {0, 0, -1, 1.0}, false, false},
      {"trace order outside 0-3 samples the cell's own point", {0, 4, 0, 1.0}, true, true},
  };
  for (const Case& c : cases) {
    AdvectionScene a(c.settings);
    a.Build();
    a.Solver().SetUniformVelocity(Vec3D<double>{0.3, 0.2, 0.1});
    a.SetSource([](auto i, auto j, auto k) { return 1.0 + Hash(i, j, k); });
    a.Run();
    const DGrid& g = *a.Channel().GetGrid(0);
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i) {
          const double v = g.At(i, j, k);
          // Cells the pass writes nothing into keep the source's value, never what the buffer held.
          if (IsBorder(g, i, j, k)) {
            ASSERT_EQ(v, 1.0 + Hash(i, j, k)) << c.name << " border " << i << "," << j << "," << k;
          } else if (!c.interiorWritten) {
            ASSERT_EQ(v, 1.0 + Hash(i, j, k)) << c.name;
          } else {
            ASSERT_NE(v, kSentinel) << c.name;
            if (c.interiorIsSource) {
              ASSERT_EQ(v, 1.0 + Hash(i, j, k)) << c.name;
            }
          }
        }
  }
}

// A solid ball in the solver's boundary: cells whose sample point lies in it are not written by
// the semi-Lagrangian and limiter passes and keep the source's value; scheme 1's combination leaves
// 0.5 x s x the source there.
TEST(GridAdvection, SolidCellsAreSkippedByTheTracingPasses) {
  for (const double s : {1.0, 0.5}) {
    for (const LONG scheme : {0, 1}) {
      AdvectionScene a(Settings{scheme, 0, 0, s});
      a.Build();
      DGrid& ls = *a.Solver().GetGridBoundary()->GetSolidGrid();
      FillGrid(ls, [](auto i, auto j, auto k) {
        const double dx = i * kCell - 0.6, dy = j * kCell - 0.6, dz = k * kCell - 0.6;
        return std::sqrt(dx * dx + dy * dy + dz * dz) - 0.25;
      });
      a.Solver().SetUniformVelocity(Vec3D<double>{0.5, 0.0, 0.0});
      a.SetSource([](auto i, auto j, auto k) { return 1.0 + Hash(i, j, k); });
      a.Run();
      const DGrid& g = *a.Channel().GetGrid(0);
      int solid = 0;
      for (std::int32_t k = 1; k < g.nz - 1; ++k)
        for (std::int32_t j = 1; j < g.ny - 1; ++j)
          for (std::int32_t i = 1; i < g.nx - 1; ++i) {
            if (!IsInsideSolidLevelset(a.Solver().GetGridBoundary(), Vec3D<double>{i + 0.5, j + 0.5, k + 0.5},
                                       nullptr, false))
              continue;
            ++solid;
            const double expected = (scheme == 0 ? 1.0 : 0.5 * s) * (1.0 + Hash(i, j, k));
            ASSERT_DOUBLE_EQ(g.At(i, j, k), expected) << "scheme " << scheme << " s " << s;
          }
      EXPECT_GT(solid, 20);
    }
  }
}

TEST(GridAdvection, CorrectionStrengthZeroIsSemiLagrangianAndOneTheFullCorrection) {
  auto run = [](const Settings& s) {
    AdvectionScene a(s);
    a.Build();
    a.Rotate(2.0);
    a.SetSource([](auto i, auto j, auto k) { return Hash(i, j, k); });
    return a.Run();
  };
  EXPECT_EQ(run(Settings{1, 1, 0, 0.0}), run(Settings{0, 1, 0, 1.0}));

  // Flow along x only and a source that varies along x only: the three passes by hand.
  AdvectionScene a(Settings{1, 0, 0, 1.0});
  a.Build();
  const double shift = 0.3;
  a.Solver().SetUniformVelocity(Vec3D<double>{shift, 0.0, 0.0});
  auto src = [](std::int32_t i) { return Hash(i, 0, 0); };
  a.SetSource([&](auto i, auto, auto) { return src(i); });
  a.Run();
  const DGrid& g = *a.Channel().GetGrid(0);
  auto forward = [&](std::int32_t i) { return shift * src(i - 1) + (1.0 - shift) * src(i); };
  for (std::int32_t k = 2; k < g.nz - 2; ++k)
    for (std::int32_t j = 2; j < g.ny - 2; ++j)
      for (std::int32_t i = 2; i < g.nx - 2; ++i) {
        const double backward = (1.0 - shift) * forward(i) + shift * forward(i + 1);
        double v = forward(i) + 0.5 * (src(i) - backward);
        v = std::clamp(v, std::min(src(i - 1), src(i)), std::max(src(i - 1), src(i)));
        ASSERT_NEAR(g.At(i, j, k), v, 1e-12) << i << "," << j << "," << k;
      }
}

// The setter picks the passes NextIteration plans after the whole-substep index 0: scheme 1
// three (the second forward in time), the others one.
TEST(GridAdvection, SetSchemeChoosesThePasses) {
  struct Case {
    std::int32_t scheme;
    std::vector<float> steps;
  };
  const Case cases[] = {{0, {-0.04f}}, {1, {-0.04f, 0.04f, -0.04f}}, {2, {-0.04f}}, {3, {-0.04f}}};
  for (const Case& c : cases) {
    AdvectionScene a(Settings{1 - std::min(c.scheme, 1), 0, 0, 1.0});  // the parameter says otherwise
    a.Build();
    GridAdvection& adv = a.Adv();
    adv.SetScheme(c.scheme);
    EXPECT_EQ(adv.GetScheme(), c.scheme);
    ASSERT_TRUE(adv.NextIteration());
    std::vector<float> steps;
    while (adv.NextIteration()) steps.push_back(adv.GetStep());
    EXPECT_EQ(steps, c.steps) << "scheme " << c.scheme;
  }
}

// One point traced by Euler with the node's step through a uniform flow of (0.3, 0.2, 0.1) cells
// per substep in the current grids and (-0.5, 0, 0.25) in the previous ones; the push takes a
// point traced out of the interior back to 1.001 cells, as the passes' push does.
TEST(GridAdvection, TraceCellPointByHand) {
  struct Case {
    const char* name;
    Vec3D<double> p;
    bool previous, push;
    Vec3D<double> want;
  };
  const Case cases[] = {
      {"current grids", {5.5, 5.5, 5.5}, false, false, {5.2, 5.3, 5.4}},
      {"previous grids", {5.5, 5.5, 5.5}, true, false, {6.0, 5.5, 5.25}},
      {"pushed in the interior: unmoved", {5.5, 5.5, 5.5}, false, true, {5.2, 5.3, 5.4}},
      {"traced out of the interior", {1.2, 5.5, 5.5}, false, false, {0.9, 5.3, 5.4}},
      {"pushed back into the interior", {1.2, 5.5, 5.5}, false, true, {1.001, 5.3, 5.4}},
  };
  for (const Case& c : cases) {
    AdvectionScene a(Settings{});
    a.Build();
    a.Solver().SetUniformVelocity(Vec3D<double>{0.3, 0.2, 0.1});
    VelocityChannel& v = *a.Solver().GetVelocityChannel();
    const Vec3D<double> previous{-0.5, 0.0, 0.25};
    for (int k = 0; k < 3; ++k)
      v.GetPreviousGrid(k)->Fill(previous[k] * double(float(kCell)) / double(0.04f));
    GridAdvection& adv = a.Adv();
    ASSERT_TRUE(adv.NextIteration());  // the node's step: minus the substep
    const Vec3D<double> got = adv.TraceCellPoint(c.p, c.previous, c.push);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-6) << c.name << " axis " << k;
  }
}

// Scheme 1 on one box alone. Flow along x only and a source that varies along x only: forward,
// back, the full correction and the limiter by hand, whatever the node's correction strength;
// cells outside the box keep what they held. A box reaching past the grid is cut to it (the
// outer layer is written too).
TEST(GridAdvection, MacCormackOnOneSlabByHand) {
  struct Case {
    const char* name;
    VecInt3D begin, end;
  };
  const Case cases[] = {
      {"the whole interior", {1, 1, 1}, {11, 11, 11}},
      {"a z slab", {1, 1, 4}, {11, 11, 6}},
      {"one row", {1, 5, 5}, {11, 6, 6}},
      {"past the grid", {-5, -5, -5}, {50, 50, 50}},
  };
  const double shift = 0.3;
  auto src = [](std::int32_t i) { return Hash(i, 0, 0); };
  auto forward = [&](std::int32_t i) { return shift * src(i - 1) + (1.0 - shift) * src(i); };
  for (const Case& c : cases) {
    AdvectionScene a(Settings{1, 0, 0, 0.5});
    a.Build();
    a.Solver().SetUniformVelocity(Vec3D<double>{shift, 0.0, 0.0});
    a.SetSource([&](auto i, auto, auto) { return src(i); });
    const DGrid* source = a.Channel().GetGrid(0);
    DGrid& g = *a.Channel().GetPreviousGrid();
    ASSERT_TRUE(a.Adv().AdvectRangeMacCormack(c.begin, c.end, source, &g, a.Solver().GetVelocityChannel()));
    int checked = 0;
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i) {
          const bool inside = i >= c.begin.x && i < c.end.x && j >= c.begin.y && j < c.end.y && k >= c.begin.z &&
                              k < c.end.z;
          if (!inside) {
            ASSERT_EQ(g.At(i, j, k), kSentinel) << c.name;
            continue;
          }
          if (i < 2 || i >= g.nx - 2) continue;
          const double backward = (1.0 - shift) * forward(i) + shift * forward(i + 1);
          double v = std::clamp(forward(i) + 0.5 * (src(i) - backward), std::min(src(i - 1), src(i)),
                                std::max(src(i - 1), src(i)));
          // The limiter's trace from the outer layer is pushed into the interior: the forward value.
          if (j == 0 || k == 0 || j == g.ny - 1 || k == g.nz - 1) v = forward(i);
          ASSERT_NEAR(g.At(i, j, k), v, 1e-12) << c.name << " " << i << "," << j << "," << k;
          ++checked;
        }
    EXPECT_GT(checked, 7) << c.name;
  }
  // The whole interior as one box gives the threaded scheme 1 at strength 1.0, bit for bit.
  AdvectionScene whole(Settings{1, 1, 0, 1.0});
  whole.Build();
  whole.Rotate(3.0);
  whole.SetSource([](auto i, auto j, auto k) { return Hash(i, j, k); });
  const std::vector<double> threaded = whole.Run();
  AdvectionScene slab(Settings{1, 1, 0, 1.0});
  slab.Build();
  slab.Rotate(3.0);
  slab.SetSource([](auto i, auto j, auto k) { return Hash(i, j, k); });
  DGrid& g = *slab.Channel().GetPreviousGrid();
  // Started from the source, as the threaded pass starts its destination.
  ASSERT_TRUE(g.CopyCells(*slab.Channel().GetGrid(0)));
  ASSERT_TRUE(slab.Adv().AdvectRangeMacCormack(VecInt3D{1, 1, 1}, g.Resolution() - VecInt3D{1, 1, 1},
                                               slab.Channel().GetGrid(0), &g, slab.Solver().GetVelocityChannel()));
  EXPECT_EQ(Cells(g), threaded);
  // Without velocity data nothing is written.
  EXPECT_FALSE(slab.Adv().AdvectRangeMacCormack(VecInt3D{1, 1, 1}, VecInt3D{3, 3, 3}, slab.Channel().GetGrid(0), &g,
                                                nullptr));
}

// After the limiter every cell whose trace was not pushed lies within the eight source values
// around its departure point.
TEST(GridAdvection, LimiterKeepsEveryCellWithinItsDepartureCorners) {
  AdvectionScene a(Settings{1, 1, 0, 1.0});
  a.Build();
  a.Rotate(3.0);
  a.SetSource([](auto i, auto j, auto k) { return Hash(i, j, k) * Hash(k, i, j); });
  const DGrid source = *a.Channel().GetGrid(0);
  a.Run();
  const DGrid& g = *a.Channel().GetGrid(0);
  const StaggeredVelocity field = a.Solver().GetVelocityChannel()->GetStaggeredVelocity();
  const GridBoundary& boundary = *a.Solver().GetGridBoundary();
  int checked = 0;
  for (std::int32_t k = 1; k < g.nz - 1; ++k)
    for (std::int32_t j = 1; j < g.ny - 1; ++j)
      for (std::int32_t i = 1; i < g.nx - 1; ++i) {
        Vec3D<double> p = Vec3D<double>{i + 0.5, j + 0.5, k + 0.5} * kCell;
        VelocityGrid::TraceBack(field, p, -0.04f, 1, false);
        if (boundary.PushOutOfSolid(p, true, GridAdvection::kPushOffset)) continue;
        const Vec3D<double> q = p * (1.0 / kCell) - Vec3D<double>{0.5, 0.5, 0.5};
        double lo, hi;
        source.CornerMinMax(q.x, q.y, q.z, lo, hi);
        ASSERT_GE(g.At(i, j, k), lo - 1e-12);
        ASSERT_LE(g.At(i, j, k), hi + 1e-12);
        ++checked;
      }
  EXPECT_GT(checked, 300);
}

// The limiter takes the first pass's findings in place of its own trace where the two traces are
// the same: for every interior cell they are the same, bit for bit (solid, pushed out, or the
// same source block), with a solid ball that the turning flow carries cells into.
TEST(GridAdvection, LimiterReusesTheFirstTraceBitForBit) {
  AdvectionScene a(Settings{1, 1, 0, 1.0});
  a.Build();
  a.Rotate(3.0);
  FillGrid(*a.Solver().GetGridBoundary()->GetSolidGrid(), [](auto i, auto j, auto k) {
    const double dx = i * kCell - 0.35, dy = j * kCell - 0.6, dz = k * kCell - 0.6;
    return std::sqrt(dx * dx + dy * dy + dz * dz) - 0.2;
  });
  a.SetSource([](auto i, auto j, auto k) { return Hash(i, j, k); });
  GridAdvection& adv = a.Adv();
  adv.Prepare(0);
  ASSERT_TRUE(adv.HasState(kStateDataReady));
  ASSERT_TRUE(adv.NextIteration());  // the first pass's step
  const DGrid* source = a.Channel().GetPreviousGrid();
  DGrid* destination = a.Channel().GetGrid(0);
  VelocityChannel* velocity = a.Solver().GetVelocityChannel();
  ASSERT_TRUE(GridAdvectionTestAccess::Repeats(adv, source, destination, velocity));
  const std::vector<std::int64_t> reused = GridAdvectionTestAccess::FirstPass(adv, source, destination, velocity);
  int solid = 0, pushed = 0, blocks = 0;
  for (std::int32_t k = 1; k < destination->nz - 1; ++k)
    for (std::int32_t j = 1; j < destination->ny - 1; ++j)
      for (std::int32_t i = 1; i < destination->nx - 1; ++i) {
        const std::int64_t first = reused[static_cast<std::size_t>(destination->Index(i, j, k))];
        ASSERT_EQ(first, GridAdvectionTestAccess::Fresh(adv, source, velocity, i, j, k)) << i << "," << j << "," << k;
        solid += first == GridAdvection::kLimitSolid;
        pushed += first == GridAdvection::kLimitPushed;
        blocks += first >= 0;
      }
  EXPECT_GT(solid, 10);
  EXPECT_GT(pushed, 10);
  EXPECT_GT(blocks, 500);
}

TEST(GridAdvection, CornerMinMaxClampsItsBlockIntoTheGrid) {
  DGrid g(VecInt3D{3, 3, 3}, Vec3D<double>{0.3, 0.3, 0.3}, 0.1f, 60, Vec3D<double>{});
  FillGrid(g, [](auto i, auto j, auto k) { return double(i + 3 * j + 9 * k); });
  struct Case {
    Vec3D<double> p;
    double lo, hi;
  };
  const Case cases[] = {
      {{0.5, 0.5, 0.5}, 0, 13},   {{1.5, 1.5, 1.5}, 13, 26}, {{-4.0, -4.0, -4.0}, 0, 13},
      {{9.0, 9.0, 9.0}, 13, 26},  {{2.0, 0.0, 0.0}, 1, 14},  {{NAN, 0.0, 0.0}, 0, 13},
  };
  for (const Case& c : cases) {
    double lo, hi;
    g.CornerMinMax(c.p.x, c.p.y, c.p.z, lo, hi);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
}

// Schemes 2 and 3 on a vector channel or on the solver's own velocity do scheme 0's work.
TEST(GridAdvection, MassSchemesOnVectorsAndSelfAdvectionEqualSchemeZero) {
  auto vectorRun = [](LONG scheme) {
    AdvectionScene a(Settings{scheme, 1, 0, 1.0}, VecInt3D{10, 10, 10}, false);
    BaseObject* vec = a.scene.AddVectorChannel("custom", -10.0, 10.0);
    hostkit::SetLinkParam(a.node, GridAdvection::kParamChannel, vec);
    a.Build();
    a.Rotate(2.0);
    VectorGridChannelD& v = *a.scene.Vector3(vec);
    for (int c = 0; c < 3; ++c) FillGrid(*v.GetGrid(c), [c](auto i, auto j, auto k) { return Hash(i + c, j, k); });
    RunSerialIterative(a.Adv());
    std::vector<double> all;
    for (int c = 0; c < 3; ++c) {
      const std::vector<double> cells = Cells(*v.GetGrid(c));
      all.insert(all.end(), cells.begin(), cells.end());
    }
    return all;
  };
  auto selfRun = [](LONG scheme) {
    AdvectionScene a(Settings{scheme, 1, 0, 1.0}, VecInt3D{10, 10, 10}, false);
    a.Build();
    a.Rotate(2.0);
    VelocityChannel& v = *a.Solver().GetVelocityChannel();
    RunSerialIterative(a.Adv());
    std::vector<double> all;
    for (int c = 0; c < 3; ++c) {
      const std::vector<double> cells = Cells(*v.GetGrid(c));
      all.insert(all.end(), cells.begin(), cells.end());
    }
    return all;
  };
  const std::vector<double> vector0 = vectorRun(0), self0 = selfRun(0);
  for (const LONG scheme : {2, 3}) {
    EXPECT_EQ(vectorRun(scheme), vector0) << scheme;
    EXPECT_EQ(selfRun(scheme), self0) << scheme;
  }
  EXPECT_NE(vectorRun(1), vector0);
}

// Without link 1000 the solver's velocity is advected through its previous-step grids: the
// current grids (which become the destination) hold a still field that must not be used.
TEST(GridAdvection, SelfAdvectionTracesThroughThePreviousGrids) {
  AdvectionScene a(Settings{0, 0, 0, 1.0}, VecInt3D{12, 12, 12}, false);
  a.Build();
  EXPECT_EQ(a.Adv().GetScalarChannel(), nullptr);
  VelocityChannel& v = *a.Solver().GetVelocityChannel();
  const double u = static_cast<double>(float(kCell)) / static_cast<double>(0.04f);  // one cell per substep along x
  // The state to advect sits in the current grids (Prepare swaps it into the previous ones).
  v.GetGrid(0)->Fill(u);
  FillGrid(*v.GetGrid(1), [](std::int32_t i, auto, auto) { return double(i); });
  v.GetGrid(2)->Fill(0.0);
  for (int c = 0; c < 3; ++c) v.GetPreviousGrid(c)->Fill(0.0);
  RunSerialIterative(a.Adv());
  const DGrid& g = *v.GetGrid(1);
  for (std::int32_t k = 2; k < g.nz - 2; ++k)
    for (std::int32_t j = 2; j < g.ny - 2; ++j)
      for (std::int32_t i = 2; i < g.nx - 2; ++i) ASSERT_NEAR(g.At(i, j, k), i - 1.0, 1e-9) << i;
}

TEST(GridAdvection, ResultIsTheSameForAnyThreadCountAndThreadsAreCutToTheLayers) {
  for (const VecInt3D cells : {VecInt3D{12, 12, 12}, VecInt3D{10, 10, 6}}) {
    for (const LONG scheme : {0, 1}) {
      std::vector<double> first;
      for (const LONG threads : {1, 2, 3, 8}) {
        AdvectionScene a(Settings{scheme, 2, 2, 1.0}, cells);
        a.scene.scene->SetThreads(threads);
        a.Build();
        a.Rotate(2.5);
        a.SetSource([](auto i, auto j, auto k) { return Hash(i, j, k); });
        const std::vector<double> result = a.Run();
        if (first.empty()) first = result;
        EXPECT_EQ(result, first) << "threads " << threads << " scheme " << scheme << " nz " << cells.z;
      }
    }
  }
}

// Schemes 2 and 3 run on a grid-processor runner with one worker per host processor: the
// destination, weight grid B and the scratch set come out the same for any count.
TEST(GridAdvection, MassSchemesGiveTheSameGridsForAnyWorkerCount) {
  for (const LONG scheme : {2, 3}) {
    std::vector<std::vector<double>> first;
    for (const LONG workers : {1, 2, 3, 8}) {
      hostimpl::SetCPUCount(workers);
      AdvectionScene a(Settings{scheme, 1, 0, 1.0}, VecInt3D{14, 12, 10});
      a.scene.scene->SetThreads(workers);
      a.Build();
      a.Rotate(9.0);
      a.SetSource([](auto i, auto j, auto k) { return Hash(i, j, k); });
      std::vector<std::vector<double>> grids{a.Run()};
      grids.push_back(Cells(*a.Adv().GetWeightGridB()));
      for (const DGrid* g : a.Adv().GetScratchSet()->grids) grids.push_back(Cells(*g));
      if (first.empty()) first = grids;
      for (std::size_t g = 0; g < grids.size(); ++g)
        EXPECT_EQ(grids[g], first[g]) << "scheme " << scheme << ", " << workers << " workers, grid " << g;
    }
  }
  hostimpl::SetCPUCount(0);
}

// What the mass schemes keep over the channel is made anew by every step (weight grid A stays 1):
// a step goes on from the channel alone, whatever weight grid B and the scratch set held, so a
// played frame leaves nothing of the node behind.
TEST(GridAdvection, MassSchemesCarryNothingIntoTheNextStep) {
  for (const LONG scheme : {2, 3}) {
    SCOPED_TRACE(scheme);
    std::vector<double> steps[2];
    for (const bool scrambled : {false, true}) {
      AdvectionScene a(Settings{scheme, 1, 0, 1.0}, VecInt3D{10, 9, 8});
      a.Build();
      a.Rotate(9.0);
      a.SetSource([](auto i, auto j, auto k) { return Hash(i, j, k); });
      a.Run();
      if (scrambled) {
        std::vector<DGrid*> kept{const_cast<DGrid*>(a.Adv().GetWeightGridB())};
        for (DGrid* g : a.Adv().GetScratchSet()->grids) kept.push_back(g);
        for (DGrid* g : kept) FillGrid(*g, [](auto i, auto j, auto k) { return 3.0 + Hash(k, j, i); });
      }
      a.SetSource([](auto i, auto j, auto k) { return Hash(j, k, i); });
      steps[scrambled] = a.Run();
    }
    EXPECT_EQ(steps[1], steps[0]);
  }
}

TEST(GridAdvection, PrepareIsReadyOnlyWithVelocityDataAndADoubleBufferedChannel) {
  enum Breakage { kNone, kNoKeepPrevious, kNoVelocityData };
  struct Case {
    const char* name;
    Breakage breakage;
    bool ready;
  };
  const Case cases[] = {
      {"ready: swaps the buffers", kNone, true},
      {"channel without its previous buffer", kNoKeepPrevious, false},
      {"solver without velocity data", kNoVelocityData, false},
  };
  for (const Case& c : cases) {
    AdvectionScene a(Settings{});
    if (c.breakage == kNoKeepPrevious) hostkit::SetParam(a.channel, kChannelParamKeepPrevious, GeData(FALSE));
    a.Build();
    if (c.breakage == kNoVelocityData) a.Solver().GetVelocityChannel()->FreeData(true);
    DGrid& current = *a.Channel().GetGrid(0);
    current.Fill(3.0);
    if (a.Channel().GetPreviousGrid()) a.Channel().GetPreviousGrid()->Fill(kSentinel);
    GridAdvection& adv = a.Adv();
    ASSERT_TRUE(adv.NextIteration());
    adv.Prepare(0);
    EXPECT_EQ(adv.HasState(kStateDataReady), c.ready) << c.name;
    EXPECT_EQ(current.At(5, 5, 5), c.ready ? kSentinel : 3.0) << c.name;
    // Not ready ends the node's iterations for the substep.
    if (!c.ready) {
      EXPECT_FALSE(adv.NextIteration()) << c.name;
    }
  }
  // The solver link is required.
  AdvectionScene a(Settings{});
  hostkit::SetLinkParam(a.node, GridAdvection::kParamSolver, nullptr);
  a.Build();
  EXPECT_FALSE(a.Adv().ResolveLinks(0));
}

TEST(GridAdvection, MassSchemesKeepWeightGridsAndAScratchSetOverTheChannel) {
  for (const LONG scheme : {0, 2, 3}) {
    AdvectionScene a(Settings{scheme, 0, 0, 1.0});
    a.Build();
    GridAdvection& adv = a.Adv();
    ASSERT_TRUE(adv.FitToBounds(Vec3D<double>{}, a.scene.box));
    if (scheme == 0) {
      EXPECT_EQ(adv.GetWeightGridA(), nullptr);
      continue;
    }
    ASSERT_NE(adv.GetWeightGridA(), nullptr);
    ASSERT_NE(adv.GetWeightGridB(), nullptr);
    ASSERT_NE(adv.GetScratchSet(), nullptr);
    const DGrid& source = *a.Channel().GetGrid(0);
    EXPECT_EQ(adv.GetWeightGridA()->Resolution(), source.Resolution());
    EXPECT_EQ(adv.GetWeightGridA()->At(3, 3, 3), 1.0);
    EXPECT_EQ(adv.GetWeightGridB()->At(3, 3, 3), 1.0);
    for (int i = 0; i < 6; ++i) {
      ASSERT_NE(adv.GetScratchSet()->grids[i], nullptr);
      EXPECT_EQ(adv.GetScratchSet()->grids[i]->layout, i < 4 ? source.layout : 30);
    }
    adv.Reset();
    EXPECT_EQ(adv.GetScratchSet()->grids[0]->At(1, 1, 1), 0.0);
    EXPECT_EQ(adv.GetScratchSet()->grids[5]->At(1, 1, 1), 1.0);
    // A still field carries every cell onto itself, the outer layer included.
    a.Solver().SetUniformVelocity(Vec3D<double>{0.0, 0.0, 0.0});
    a.SetSource([](auto i, auto j, auto k) { return 1.0 + Hash(i, j, k); });
    a.Run();
    const DGrid& g = *a.Channel().GetGrid(0);
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i) ASSERT_NEAR(g.At(i, j, k), 1.0 + Hash(i, j, k), 1e-12) << scheme;
    adv.FreeData(true);
    EXPECT_EQ(adv.GetScratchSet(), nullptr);
  }
}

}  // namespace

namespace {

// Every scheme takes fixed chunks of layers: the same grids whichever chunk is taken first.
TEST(GridAdvection, AnyChunkOrderGivesTheSameGrids) {
  for (const LONG scheme : {0, 1, 2, 3}) {
    std::vector<double> first;
    for (const ChunkOrder order : {ChunkOrder::Rising, ChunkOrder::Falling, ChunkOrder::Shuffled}) {
      SetChunkOrder(order);
      hostimpl::SetCPUCount(3);
      AdvectionScene a(scheme < 2 ? Settings{scheme, 2, 2, 1.0} : Settings{scheme, 1, 0, 1.0}, VecInt3D{8, 7, 20});
      a.scene.scene->SetThreads(3);
      a.Build();
      a.Rotate(4.0);
      a.SetSource([](auto i, auto j, auto k) { return Hash(i, j, k); });
      const std::vector<double> result = a.Run();
      if (first.empty()) first = result;
      EXPECT_EQ(result, first) << "scheme " << scheme << ", order " << int(order);
    }
  }
  SetChunkOrder(ChunkOrder::Rising);
  hostimpl::SetCPUCount(0);
}

}  // namespace
