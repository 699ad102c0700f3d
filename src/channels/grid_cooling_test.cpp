/*
 * Checks the cooling and dissipation operators by running them once on small scenes and comparing
 * cells with values worked out in the test. A scene struct adds the channels, the solver and the
 * operator's node, then the test fills the grids, calls Run and reads the same grids back. Filling
 * has to follow the build and precede the run, since the operators change the cells in place.
 * Exact comparisons are kept for cells that must stay untouched, for repeated arithmetic and for
 * runs that differ in thread count alone.
 */
#include "channels/grid_cooling.h"

#include <gtest/gtest.h>

#include <cmath>

#include "channels/grid_operator_test_fixture.h"

namespace {

using namespace grid_ops;

constexpr double kLower = 1.0, kUpper = 3.0;

struct CoolingScene {
  CoolingScene(LONG mode, double rate, double step = 0.04, bool fire = false, LONG threads = 1)
      : scene(kRows, step) {
    scene.scene->SetThreads(threads);
    temperature = scene.AddScalarChannel("temperature", kLower, kUpper);
    scene.AddSolver("gas");
    node = scene.Add(kCoolingNode, "cooling");
    hostkit::SetLinkParam(node, GridCooling::kParamTemperature, temperature);
    hostkit::SetParam(node, GridCooling::kParamRate, GeData(rate));
    hostkit::SetParam(node, GridCooling::kParamMode, GeData(double(mode)));
    if (fire) {
      fireNode = scene.AddScalarChannel("fire", 0.0, 2.0, kFireNode);
      hostkit::SetLinkParam(node, GridCooling::kParamFire, fireNode);
    }
  }
  // Separate from the constructor so that a test can first set the fire channel's parameters or
  // attach a constraint. The tests here call it before they touch T or F.
  void Build() { scene.Build(); }
  DGrid& T() { return *scene.Scalar(temperature)->GetGrid(0); }
  // Needs a scene made with `fire` set; otherwise fireNode is still null.
  DGrid& F() { return *scene.Scalar(fireNode)->GetGrid(0); }
  void Run() { RunPool(*scene.As<GridCooling>(node), scene.scene->GetThreadCount()); }

  OpScene scene;
  BaseObject* temperature = nullptr;
  BaseObject* fireNode = nullptr;
  BaseObject* node = nullptr;
};

// Maps Hash onto the channel's bounds, so a hash of 0.25 gives 1.5.
double Heat(std::int32_t i, std::int32_t j, std::int32_t k) { return kLower + (kUpper - kLower) * Hash(i, j, k); }

bool Interior(const DGrid& g, std::int32_t i, std::int32_t j, std::int32_t k) {
  return i > 0 && j > 0 && k > 0 && i < g.nx - 1 && j < g.ny - 1 && k < g.nz - 1;
}

TEST(GridCooling, NeverBelowTheLowerBoundAndTheFormulaOfEachMode) {
  struct Case {
    LONG mode;
    double rate;
  };
  // The rate of 500 overshoots on purpose: mode 1 gets the factor 1 - 500 * 0.04 = -19 and mode 2
  // takes off 40, so the result has to come from the clamp at the lower bound.
  for (const Case c : {Case{0, 0.6}, Case{1, 3.0}, Case{2, 0.6}, Case{0, 500.0}, Case{1, 500.0}, Case{2, 500.0}}) {
    CoolingScene s(c.mode, c.rate);
    s.Build();
    FillGrid(s.T(), Heat);
    // A real copy, because T() returns a reference to the grid that Run is about to change.
    const DGrid before = s.T();
    s.Run();
    const double dt = 0.04, range = kUpper - kLower, amount = range * c.rate;
    for (std::int32_t k = 0; k < before.nz; ++k)
      for (std::int32_t j = 0; j < before.ny; ++j)
        for (std::int32_t i = 0; i < before.nx; ++i) {
          const double t = before.At(i, j, k), v = s.T().At(i, j, k);
          ASSERT_GE(v, kLower);
          // Border cells must keep their exact value, hence the equality without a tolerance.
          if (!Interior(before, i, j, k)) {
            ASSERT_EQ(v, t);
            continue;
          }
          // For t = 2 the first three cases give: mode 0 at rate 0.6, x = 0.5 and 2 - 0.0625 * 1.2
          // = 1.925; mode 1 at rate 3, 2 * 0.88 = 1.76; mode 2 at rate 0.6, 2 - 1.2 * 0.04 =
          // 1.952. Mode 1 scales the value itself and does not use the range.
          double expected = t;
          if (t > kLower) {
            const double x = (t - kLower) / range;
            if (c.mode == 0) expected = t - x * x * x * x * amount;
            if (c.mode == 1) expected = t * (1.0 - c.rate * dt);
            if (c.mode == 2) expected = t - amount * dt;
          }
          ASSERT_NEAR(v, std::max(expected, kLower), 1e-12) << "mode " << c.mode;
        }
  }
}

// Mode 0 takes the same off whatever the substep; modes 1 and 2 take twice as much in twice
// the time.
TEST(GridCooling, OnlyModesOneAndTwoScaleWithTheSubstep) {
  for (const LONG mode : {0, 1, 2}) {
    double drop[2];
    for (int n = 0; n < 2; ++n) {
      CoolingScene s(mode, 0.6, 0.02 * (n + 1));
      s.Build();
      // From 2.5 the drops stay far from the lower bound, so the clamp cannot hide the scaling.
      // Mode 0 takes 0.75^4 * 1.2, about 0.38, in both runs; mode 1 takes 0.03 and then 0.06; mode
      // 2 takes 0.024 and then 0.048.
      s.T().Fill(2.5);
      s.Run();
      drop[n] = 2.5 - s.T().At(4, 4, 4);
    }
    if (mode == 0)
      EXPECT_DOUBLE_EQ(drop[1], drop[0]);
    else
      EXPECT_NEAR(drop[1], 2.0 * drop[0], 1e-12) << mode;
  }
}

TEST(GridCooling, FireBurnsDownAndKeepsHotCellsFromCooling) {
  CoolingScene s(2, 0.6, 0.04, true);
  hostkit::SetParam(s.fireNode, kChannelParamCombustion0, GeData(1.5));  // r = 1.5 / U = 0.5
  hostkit::SetParam(s.fireNode, kChannelParamCombustion1, GeData(0.1));
  hostkit::SetParam(s.fireNode, kChannelParamCombustion2, GeData(0.2));
  s.Build();
  // With these parameters a = 0.1 is the loss of a cell at or below r, and b = 0.2 that of a cell
  // above it. So 1.8 ends at 0.8, 0.55 stops at 0.5, 0.5 falls to 0.4 and 0.05 stops at 0. A cell
  // exactly at r already counts as not burning hot and is cooled.
  const double r = 0.5, dt = 0.04, a = r / 0.2 * dt, b = (1 - r) / 0.1 * dt;
  struct Case {
    double fire, fireAfter;
    bool cooled;
  };
  const Case cases[] = {
      {1.8, std::max(1.0 - b, r), false},  // cut to 1 first, then burns down, not below r
      {0.55, std::max(0.55 - b, r), false},
      {0.5, 0.5 - a, true},
      {0.05, 0.0, true},
      {0.0, 0.0, true},
  };
  s.T().Fill(2.0);
  for (std::size_t n = 0; n < std::size(cases); ++n) s.F().At(2 + std::int32_t(n), 5, 5) = cases[n].fire;
  s.Run();
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const std::int32_t i = 2 + std::int32_t(n);
    EXPECT_NEAR(s.F().At(i, 5, 5), cases[n].fireAfter, 1e-12) << n;
    EXPECT_EQ(s.T().At(i, 5, 5) < 2.0, cases[n].cooled) << n;
  }
}

// The fire set-up divides by the fire channel's 2001 and 2002 and by the temperature's upper
// bound: whatever they hold, no cell becomes NaN or infinite.
TEST(GridCooling, FireSetUpNeverWritesNanOrInfinity) {
  struct Case {
    double p2000, p2001, p2002;
  };
  // By the formulas of the burn-down test these cases produce 0 / 0, a division of a non-zero
  // value by 0, an overflow to infinity, a negative r and a NaN r.
  for (const Case c : {Case{0.0, 0.0, 0.0}, Case{1.5, 0.0, 0.0}, Case{0.0, 1.0, 0.0}, Case{1e300, 1e-300, 1e-300},
                       Case{-2.0, 1.0, 1.0}, Case{NAN, 1.0, 1.0}}) {
    CoolingScene s(1, 0.6, 0.04, true);
    hostkit::SetParam(s.fireNode, kChannelParamCombustion0, GeData(c.p2000));
    hostkit::SetParam(s.fireNode, kChannelParamCombustion1, GeData(c.p2001));
    hostkit::SetParam(s.fireNode, kChannelParamCombustion2, GeData(c.p2002));
    s.Build();
    FillGrid(s.T(), Heat);
    FillGrid(s.F(), [](auto i, auto j, auto k) { return 1.5 * Hash(k, j, i); });
    s.Run();
    // The limit is 1.5, the top of the fill, and not 1, the value burning cells are cut to.
    for (double v : Cells(s.F())) ASSERT_TRUE(std::isfinite(v) && v >= 0.0 && v <= 1.5) << c.p2000;
    for (double v : Cells(s.T())) ASSERT_TRUE(std::isfinite(v) && v >= kLower) << c.p2000;
  }
}

TEST(GridCooling, ConstraintAtZeroLeavesTheCell) {
  CoolingScene s(2, 0.6);
  BaseObject* cut = s.scene.Add(kCutNode, "cut");
  // Cells whose centre lies below x = 0.6 get weight 0, which puts the edge between cells 5 and 6.
  hostkit::SetParam(cut, kParamCutBelow, GeData(0.6));
  hostkit::AddToList(s.node, GridChannelOperator::kParamConstraints, cut);
  s.Build();
  s.T().Fill(2.0);
  s.Run();
  EXPECT_EQ(s.scene.As<CutConstraint>(cut)->prepared, 1);
  // Compared exactly: a zero weight must not even round the value. Its neighbour at full weight
  // drops by 0.048.
  EXPECT_EQ(s.T().At(5, 5, 5), 2.0);  // centre x 0.55
  EXPECT_LT(s.T().At(6, 5, 5), 2.0);  // centre x 0.65
}

TEST(GridCooling, ResultIsTheSameForAnyThreadCount) {
  std::vector<double> first, firstFire;
  for (const LONG threads : {1, 2, 3, 8}) {
    CoolingScene s(0, 0.6, 0.04, true, threads);
    s.Build();
    FillGrid(s.T(), Heat);
    FillGrid(s.F(), [](auto i, auto j, auto k) { return 1.2 * Hash(k, j, i); });
    s.Run();
    // The single-threaded run comes first and becomes the reference for the others.
    if (first.empty()) {
      first = Cells(s.T());
      firstFire = Cells(s.F());
    }
    EXPECT_EQ(Cells(s.T()), first) << threads;
    EXPECT_EQ(Cells(s.F()), firstFire) << threads;
  }
}

struct DissipationScene {
  // Builds at once, unlike CoolingScene, because no test adds anything to the scene afterwards.
  DissipationScene(double rate, bool vector, LONG threads = 1) {
    scene.scene->SetThreads(threads);
    channel = vector ? scene.AddVectorChannel("v", kLower, kUpper) : scene.AddScalarChannel("smoke", kLower, kUpper);
    scene.AddSolver("gas");
    node = scene.Add(kDissipationNode, "dissipation");
    hostkit::SetLinkParam(node, GridDissipate::kParamChannel, channel);
    hostkit::SetParam(node, GridDissipate::kParamRate, GeData(rate));
    scene.Build();
  }
  void Run() { RunPool(*scene.As<GridDissipate>(node), scene.scene->GetThreadCount()); }

  OpScene scene;
  BaseObject* channel = nullptr;
  BaseObject* node = nullptr;
};

TEST(GridDissipate, ScalarLosesItsShareAndNeverGoesBelowTheBound) {
  // Rate 0.5 takes 0.04 off a cell; rate 40 takes 3.2, more than the whole range of 2, so each
  // cell above the bound must land exactly on it.
  for (const double rate : {0.5, 40.0}) {
    DissipationScene s(rate, false);
    DGrid& g = *s.scene.Scalar(s.channel)->GetGrid(0);
    FillGrid(g, Heat);
    const DGrid before = g;
    s.Run();
    const double amount = (kUpper - kLower) * rate * 0.04;
    for (std::int32_t k = 1; k < g.nz - 1; ++k)
      for (std::int32_t j = 1; j < g.ny - 1; ++j)
        for (std::int32_t i = 1; i < g.nx - 1; ++i) {
          const double t = before.At(i, j, k);
          ASSERT_EQ(g.At(i, j, k), t > kLower ? std::max(t - amount, kLower) : t);
        }
  }
}

TEST(GridDissipate, VectorCellsGoOnlyWhileEveryComponentIsAboveItsBound) {
  DissipationScene s(5.0, true);  // amount 0.4
  VectorGridChannelD& v = *s.scene.Vector3(s.channel);
  struct Case {
    Vec3D<double> in, out;
  };
  // The test on the bound looks at the values before the loss. That is why 1.2 may end at 0.8,
  // while a vector with one component already at 1.0 or 0.8 keeps all three.
  const Case cases[] = {
      {{2.0, 2.0, 2.0}, {1.6, 1.6, 1.6}},
      {{1.2, 2.0, 2.0}, {0.8, 1.6, 1.6}},  // one component may end below its bound
      {{1.2, 1.3, 1.1}, {kLower, kLower, kLower}},  // all below: all to the bound
      {{kLower, 2.0, 2.0}, {kLower, 2.0, 2.0}},     // one at its bound: untouched
      {{0.8, 2.0, 2.0}, {0.8, 2.0, 2.0}},
  };
  // The remaining cells sit at the bound, where the operator leaves them alone.
  for (int c = 0; c < 3; ++c) v.GetGrid(c)->Fill(kLower);
  for (std::size_t n = 0; n < std::size(cases); ++n)
    for (int c = 0; c < 3; ++c) v.GetGrid(c)->At(2 + std::int32_t(n), 4, 4) = cases[n].in[c];
  s.Run();
  for (std::size_t n = 0; n < std::size(cases); ++n)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(v.GetGrid(c)->At(2 + std::int32_t(n), 4, 4), cases[n].out[c], 1e-12) << n << " component " << c;
}

TEST(GridDissipate, ResultIsTheSameForAnyThreadCount) {
  std::vector<double> first;
  for (const LONG threads : {1, 2, 3, 8}) {
    DissipationScene s(3.0, false, threads);
    DGrid& g = *s.scene.Scalar(s.channel)->GetGrid(0);
    FillGrid(g, Heat);
    s.Run();
    if (first.empty()) first = Cells(g);
    EXPECT_EQ(Cells(g), first) << threads;
  }
}

}  // namespace
