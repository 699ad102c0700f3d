/*
 * Checks the combustion operator on small grids against results worked out by hand or by a plain
 * loop. The Combustion struct builds a scene with the channels, a solver and a linked node; a test
 * adjusts it, calls Build, fills cells, runs the operator with some number of workers and reads
 * the grids back. The cases cover the fire rule, both fuel rules, constraints, the conditions
 * under which nothing burns, equal results for different worker counts, and odd parameters and
 * cell values.
 */
#include "fluids/grid_combustion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fluids/gas_operator_test_fixture.h"

namespace {

using namespace gas_ops;
using grid_ops::Hash;

// A combustion node linked to a temperature channel (0 to `top`), a fire channel, an optional
// fuel and product channel and a gas solver; linear curves (t to t).
struct Combustion {
  // Links the nodes before Build, so a test can still change parameters in between. A channel left
  // out stays a null link: without fuel the operator takes the fire rule, without product it
  // writes none. Fire ignition 700 over the default top of 1000 gives the threshold 0.7.
  explicit Combustion(int n = 6, double top = 1000.0, bool fuel = false, bool product = true, double ignition = 700.0)
      : s(n) {
    temperature = s.AddScalarChannel("temperature", 0.0, top, kTemperatureNode);
    fire = s.AddFire("fire", ignition);
    if (fuel) this->fuel = s.AddFuel("fuel", 600);
    if (product) this->product = s.AddScalarChannel("product", 0.0, 10.0);
    solver = s.AddGasSolver("gas");
    node = s.Add(kCombustionNode, "combustion");
    hostkit::SetLinkParam(node, GridCombustion::kParamTemperature, temperature);
    hostkit::SetLinkParam(node, GridCombustion::kParamFire, fire);
    hostkit::SetLinkParam(node, GridCombustion::kParamFuel, this->fuel);
    hostkit::SetLinkParam(node, GridCombustion::kParamProduct, this->product);
    hostkit::SetLinkParam(node, GridCombustion::kParamSolver, solver);
    Set(GridCombustion::kParamBurnRate, 1.0);
    Set(GridCombustion::kParamMixtureRatio, 0.19);
    Set(GridCombustion::kParamFlameTemperature, 500.0);
    Set(GridCombustion::kParamHeatRelease, 1000.0);
    Set(GridCombustion::kParamProductRate, 0.2);
    Set(GridCombustion::kParamExpansion, 0.2);
    hostkit::SetCurve(node, GridCombustion::kParamTemperatureCurve, {{0.0, 0.0}, {1.0, 1.0}});
    hostkit::SetCurve(node, GridCombustion::kParamProductCurve, {{0.0, 0.0}, {1.0, 1.0}});
  }
  void Set(LONG id, double v) { hostkit::SetParam(node, id, GeData(v)); }
  void Build() { s.Build(); }
  GridCombustion& Op() const { return *s.As<GridCombustion>(node); }
  DGrid& T() const { return s.Grid(temperature); }
  DGrid& F() const { return s.Grid(fire); }
  DGrid& U() const { return s.Grid(fuel); }
  DGrid& P() const { return s.Grid(product); }
  DGrid& D() const { return s.Divergence(solver); }
  void Run(LONG workers = 3) { s.Run(node, workers); }

  GasScene s;
  BaseObject *temperature = nullptr, *fire = nullptr, *fuel = nullptr, *product = nullptr, *solver = nullptr,
             *node = nullptr;
};

TEST(Combustion, IsAStageSevenPoolOperator) {
  Combustion c;
  c.Build();
  ExpectStageSevenPoolOperator(c.Op(), 63);
}

TEST(Combustion, FireBurnsAboveTheThresholdUpToOne) {
  struct Case {
    const char* name;
    double fire;
    bool burns;
    double t;
  };
  const Case cases[] = {
      {"at the threshold", 0.7, false, 0.0},  {"at one: t = 0", 1.0, true, 0.0},
      {"above one", 1.5, false, 0.0},         {"halfway", 0.85, true, 0.5},
      {"below the threshold", 0.5, false, 0.0},
  };
  Combustion c;
  c.Build();
  // Start values other than 0 tell a set from an add: a burning cell loses the 300 but keeps the
  // 0.25.
  c.T().Fill(300.0);
  c.P().Fill(0.25);
  // Cases 0 to 3 go to x 1 to 4 at y 1 and case 4 to x 1, y 2, clear of the border, which the
  // operator skips.
  for (int i = 0; i < 5; ++i) c.F().At(1 + i % 4, 1 + i / 4, 2) = cases[i].fire;
  c.Run();
  EXPECT_DOUBLE_EQ(c.Op().GetThreshold(), 0.7);
  for (int i = 0; i < 5; ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    const std::int32_t x = 1 + i % 4, y = 1 + i / 4;
    if (!k.burns) {
      EXPECT_EQ(c.T().At(x, y, 2), 300.0);
      EXPECT_EQ(c.P().At(x, y, 2), 0.25);
      EXPECT_EQ(c.D().At(x, y, 2), 0.0);
      continue;
    }
    // The temperature is set from the curve; products grow by curve x rate; the expansion is the
    // burn rate times parameter 9.
    EXPECT_NEAR(c.T().At(x, y, 2), 500.0 + k.t * 1000.0, 1e-9);
    EXPECT_NEAR(c.P().At(x, y, 2), 0.25 + k.t * 0.2, 1e-12);
    EXPECT_DOUBLE_EQ(c.D().At(x, y, 2), 0.2);
    EXPECT_EQ(c.F().At(x, y, 2), k.fire);  // the fire rule leaves the fire as it is
  }
}

// Reads the threshold right after Prepare without running the pass, since it comes from the
// channel's range and the ignition value and not from what the cells hold.
TEST(Combustion, ThresholdIsTheIgnitionShareOfTheTemperatureTop) {
  struct Case {
    const char* name;
    double bottom, top, ignition, threshold;
  };
  // A top of 0 would divide by zero, and a top of -100 with ignition 0.7 gives the share -0.007,
  // which only the comparison of top and ignition turns into 0.99.
  const Case cases[] = {
      {"share", 0.0, 1000.0, 700.0, 0.7},
      {"top at the ignition value", 0.0, 700.0, 700.0, 0.99},
      {"top below the ignition value", 0.0, 500.0, 700.0, 0.99},
      {"top 0", -10.0, 0.0, 700.0, 0.99},
      {"top below 0", -1000.0, -100.0, 0.7, 0.99},
      {"share above 0.99", 0.0, 1000.0, 995.0, 0.99},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Combustion c(4, k.top, false, true, k.ignition);
    hostkit::SetParam(c.temperature, kChannelParamMinimum, GeData(k.bottom));
    c.Build();
    c.Op().Prepare(0);
    EXPECT_TRUE(c.Op().HasState(kStateDataReady));
    EXPECT_DOUBLE_EQ(c.Op().GetThreshold(), k.threshold);
    c.Op().Finish();
  }
}

TEST(Combustion, FuelBurnsAtAFixedRateOrAsTheMixtureAllows) {
  // Burn step 10 x 0.04 = 0.4, product step 0.2 x 0.04 = 0.008, heat 1000 per unit burnt.
  struct Case {
    const char* name;
    LONG rule;
    bool product;
    double ratio, U, T, P;
    bool burns;
    double burnt;  // b
  };
  // The capacity case starts at 2.0 + 1.5 = 3.5, above 3.23, so no room is left and the cell is
  // marked without burning. In the case without products the room of 0.03 is smaller than 3.2 x
  // 0.19 = 0.608 and sets the amount, 0.03 x 0.4 = 0.012.
  const Case cases[] = {
      {"fixed rate", 0, true, 0.19, 1.0, 700.0, 0.0, true, 0.4},
      {"fixed rate, less fuel than a step: all of it", 0, true, 0.19, 0.1, 700.0, 0.0, true, 0.1},
      {"no fuel, however hot", 0, true, 0.19, 0.0, 5000.0, 0.0, false, 0.0},
      {"below the fuel's ignition value", 0, true, 0.19, 1.0, 599.0, 0.0, false, 0.0},
      {"mixture with U + P at the capacity: marked, nothing burnt", 1, true, 0.19, 2.0, 700.0, 1.5, true, 0.0},
      {"mixture", 1, true, 0.19, 1.0, 700.0, 0.0, true, 0.19 * 0.4},
      {"mixture without products counts P as 0", 1, false, 0.19, 3.2, 700.0, 0.0, true, (3.23 - 3.2) * 0.4},
      {"mixture ratio 0 burns nothing and keeps the fuel", 1, true, 0.0, 1.0, 700.0, 0.5, true, 0.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Combustion c(6, 2000.0, true, k.product);
    hostkit::SetParam(c.node, GridCombustion::kParamFuelRule, GeData(k.rule));
    c.Set(GridCombustion::kParamBurnRate, 10.0);
    c.Set(GridCombustion::kParamMixtureRatio, k.ratio);
    c.Build();
    const std::int32_t x = 2, y = 3, z = 2;
    c.U().At(x, y, z) = k.U;
    c.T().At(x, y, z) = k.T;
    if (k.product) c.P().At(x, y, z) = k.P;
    c.Run();
    ASSERT_TRUE(c.Op().GetIterationGrid() == &c.U());
    EXPECT_EQ(c.F().At(x, y, z), k.burns ? 1.0 : 0.0);
    EXPECT_DOUBLE_EQ(c.T().At(x, y, z), k.T + k.burnt * 1000.0);
    const double factor = k.rule == 0 ? 10.0 * 0.2 : 0.2;
    EXPECT_DOUBLE_EQ(c.D().At(x, y, z), k.burnt * factor);
    double u = k.U, p = k.P;
    if (k.burns && k.rule == 0) {
      u = std::max(0.0, k.U - 0.4);
      p += k.burnt * 0.008;
    } else if (k.burns && k.burnt != 0.0) {
      // In the plain mixture case 0.076 / 0.19 takes 0.4 from the fuel, and products gain 0.476 x
      // 0.008 = 0.003808. A burnt amount of 0 is kept out of this branch because a ratio of 0
      // would give 0 / 0.
      u = k.U - k.burnt / k.ratio;
      p += (1.0 / k.ratio + 1.0) * k.burnt * 0.008;
    }
    EXPECT_NEAR(c.U().At(x, y, z), u, 1e-12);
    if (k.U < 0.4 && k.rule == 0 && k.burns) {
      EXPECT_EQ(c.U().At(x, y, z), 0.0);  // exactly
    }
    EXPECT_TRUE(std::isfinite(c.U().At(x, y, z)));
    if (k.product) {
      EXPECT_NEAR(c.P().At(x, y, z), p, 1e-12);
    }
  }
}

// Full fire in the whole grid makes t = 0, so a burning cell holds exactly 500 and an untouched
// one 0. The temperature then maps which cells burnt, border included.
TEST(Combustion, ConstraintsGateCellsAndTheBorderIsNeverTouched) {
  struct Case {
    const char* name;
    std::vector<LONG> constraints;  // in list order
    std::int32_t firstBurning;      // x of the first burning column
  };
  // A refusal ends the walk but does not hold the cell back by itself; only a factor of 0 does. So
  // the order counts: a cut listed after the refusal is not reached, a cut before it still works.
  // With a spacing of 0.1, column 2 is centred at 0.25 and column 3 at 0.35, so under a cut at 0.3
  // column 3 is the first to burn.
  const Case cases[] = {
      {"none", {}, 1},
      {"zero below x = 0.3", {grid_ops::kCutNode}, 3},
      {"a refusal with the factor left as it was", {kRefuseNode}, 1},
      {"the walk ends at a refusal", {kRefuseNode, grid_ops::kCutNode}, 1},
      {"a zero before the refusal", {grid_ops::kCutNode, kRefuseNode}, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Combustion c;
    for (LONG type : k.constraints) {
      BaseObject* gate = c.s.Add(type, "gate");
      hostkit::SetParam(gate, grid_ops::kParamCutBelow, GeData(0.3));
      hostkit::AddToList(c.node, GridCombustion::kParamConstraints, gate);
    }
    c.Build();
    c.F().Fill(1.0);
    c.Run();
    for (std::int32_t z = 0; z < 6; ++z)
      for (std::int32_t y = 0; y < 6; ++y)
        for (std::int32_t x = 0; x < 6; ++x) {
          const bool interior = x > 0 && y > 0 && z > 0 && x < 5 && y < 5 && z < 5;
          const bool burns = interior && x >= k.firstBurning;
          ASSERT_EQ(c.T().At(x, y, z), burns ? 500.0 : 0.0) << x << " " << y << " " << z;
        }
  }
}

// Spoils one condition at a time after a working build, with fire at 1 so that a pass that did run
// would show in the temperature.
TEST(Combustion, NotReadyWithoutItsGridsAndWithoutItsLinks) {
  struct Case {
    const char* name;
    std::function<void(Combustion&)> spoil;
  };
  const Case cases[] = {
      {"no time step", [](Combustion& c) { c.s.scene->GetFrameTime().step = 0.0; }},
      {"temperature without cells", [](Combustion& c) { c.s.Scalar(c.temperature)->FreeData(true); }},
      {"fire without cells", [](Combustion& c) { c.s.Scalar(c.fire)->FreeData(true); }},
      {"a linked fuel channel without cells", [](Combustion& c) {
         c.fuel = c.s.AddFuel("fuel", 600);
         hostkit::SetLinkParam(c.node, GridCombustion::kParamFuel, c.fuel);
         // Building again gives the operator its fuel link; only then are the cells freed, so the
         // channel is linked while its grid is empty.
         c.Build();
         c.s.Scalar(c.fuel)->FreeData(true);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Combustion c;
    c.Build();
    c.F().Fill(1.0);
    k.spoil(c);
    c.Run();
    EXPECT_FALSE(c.Op().HasState(kStateDataReady));
    if (const DGrid* t = c.s.Scalar(c.temperature)->GetGrid(0); t && t->HasCells()) {
      EXPECT_EQ(t->At(2, 2, 2), 0.0);
    }
  }

  // Without a solver everything but the expansion runs.
  Combustion free;
  hostkit::SetLinkParam(free.node, GridCombustion::kParamSolver, nullptr);
  free.Build();
  free.F().Fill(1.0);
  free.Run();
  EXPECT_EQ(free.T().At(2, 2, 2), 500.0);
  // The solver is still in the scene, just not linked, so its divergence can be read and has to
  // stay 0.
  EXPECT_EQ(free.D().At(2, 2, 2), 0.0);

  // Temperature and fire links are required, as scalar channels.
  for (LONG id : {GridCombustion::kParamTemperature, GridCombustion::kParamFire}) {
    Combustion c;
    c.Build();
    hostkit::SetLinkParam(c.node, id, nullptr);
    // ResolveLinks is called directly to see its result. The vector channel below is a link that
    // is set but does not lead to a scalar channel, and it has to fail just like a null link.
    EXPECT_FALSE(c.Op().ResolveLinks(0)) << id;
    BaseObject* vector = c.s.AddVectorChannel("vector", 0.0, 1.0);
    c.s.Build();
    hostkit::SetLinkParam(c.node, id, vector);
    EXPECT_FALSE(c.Op().ResolveLinks(0)) << id;
  }
}

// The operator remembers that it reported the mismatch until a Prepare finds equal resolutions, so
// two failing runs in a row give one line.
TEST(Combustion, ChannelsOfAnotherResolutionAreToldOnceAndNotBurnt) {
  hostimpl::ClearLogs();
  Combustion c;
  c.node->SetName("burner");
  c.Build();
  c.F().Fill(1.0);
  ASSERT_TRUE(c.s.Scalar(c.temperature)->FitToBounds(V(), V(0.8, 0.8, 0.8)));
  c.Run();
  c.Run();
  EXPECT_FALSE(c.Op().HasState(kStateDataReady));
  EXPECT_EQ(c.T().At(2, 2, 2), 0.0);
  const std::vector<std::string> lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("burner", 0), 0u) << lines[0];  // the node's name
  // Once the grids agree again it burns.
  ASSERT_TRUE(c.s.Scalar(c.temperature)->FitToBounds(V(), c.s.box));
  c.Run();
  EXPECT_EQ(c.T().At(2, 2, 2), 500.0);
}

// Fire in [0.5, 1.2) over 16^3 cells, expanding into a divergence source of `placement` (or the
// fire grid's own when none); the source grid after one run with `workers` workers.
std::vector<double> ExpandInto(const DGrid* placement, LONG workers, std::vector<double>* expected) {
  Combustion c(16);
  c.Build();
  if (placement) {
    ScalarChannelD& source = c.s.As<fluid_test::StandInSolver>(c.solver)->divergence;
    EXPECT_TRUE(source.SetResolution(placement, 60, 0.0));
  }
  DGrid& D = c.D();
  // Uneven start values bring rounding into the sums, so a changed order of adds can show up in an
  // exact comparison.
  grid_ops::FillGrid(D, [](std::int32_t i, std::int32_t j, std::int32_t k) { return Hash(k, j, i) - 0.5; });
  grid_ops::FillGrid(c.F(), [](std::int32_t i, std::int32_t j, std::int32_t k) { return 0.5 + 0.7 * Hash(i, j, k); });
  if (expected) {
    // One worker's order, written out: every burning interior cell in z, y, x order.
    std::unique_ptr<DGrid, void (*)(DGrid*)> copy(DGrid::Clone(D), [](DGrid* g) { gDelete(g); });
    const GridSpace& s = c.F().placement;
    const GridSpace& d = D.placement;
    for (std::int32_t z = 1; z < 15; ++z)
      for (std::int32_t y = 1; y < 15; ++y)
        for (std::int32_t x = 1; x < 15; ++x) {
          const double f = c.F().At(x, y, z);
          if (!(0.7 < f && f <= 1.0)) continue;
          const V p{s.origin.x + (x + 0.5) * s.spacing.x, s.origin.y + (y + 0.5) * s.spacing.y,
                    s.origin.z + (z + 0.5) * s.spacing.z};
          if (!placement) {
            copy->At(x, y, z) += 0.2;
            continue;
          }
          // Uses the same expressions as Finish, since the results can match bit for bit only when
          // the positions are rounded alike.
          copy->SplatLinear(0.2, (p.x - d.origin.x) * d.invSpacing.x - 0.5, (p.y - d.origin.y) * d.invSpacing.y - 0.5,
                            (p.z - d.origin.z) * d.invSpacing.z - 0.5, SPLAT_ADD);
        }
    *expected = grid_ops::Cells(*copy);
  }
  c.Run(workers);
  return grid_ops::Cells(D);
}

// Compares doubles exactly, in two steps: one worker must match the order written out in
// ExpandInto, and more workers must match one worker. The coarser source goes through the kept
// lists, the null placement through the direct adds.
TEST(Combustion, ExpansionIsTheSameForAnyWorkerCount) {
  // A coarser source, offset from the fire grid: trilinear adds reach across every slab border.
  DGrid* other = DGrid::Create(VecInt3D{14, 15, 13}, V(14 * 0.13, 15 * 0.13, 13 * 0.13), 0.13f, 60, V(-0.11, -0.07, -0.09));
  ASSERT_NE(other, nullptr);
  for (const DGrid* placement : {static_cast<const DGrid*>(other), static_cast<const DGrid*>(nullptr)}) {
    SCOPED_TRACE(placement ? "another placement" : "the same placement");
    std::vector<double> expected;
    const std::vector<double> one = ExpandInto(placement, 1, &expected);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, expected);
    // The 14 interior layers do not divide evenly by 3 or 8, so slabs of unequal size are covered
    // too.
    for (LONG workers : {2, 3, 8}) EXPECT_EQ(ExpandInto(placement, workers, nullptr), one) << workers;
  }
  gDelete(other);
}

TEST(Combustion, HostileParametersAndCellsNeverLeaveTheGrids) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    LONG rule;
    LONG id;
    double value;
  };
  // Execute compares the rule only with the fixed rate, so 7 ends up in the mixture branch like 1
  // does.
  const Case cases[] = {
      {"burn rate not a number", 0, GridCombustion::kParamBurnRate, nan},
      {"infinite burn rate", 1, GridCombustion::kParamBurnRate, inf},
      {"negative mixture ratio", 1, GridCombustion::kParamMixtureRatio, -1.0},
      {"mixture ratio not a number", 1, GridCombustion::kParamMixtureRatio, nan},
      {"infinite expansion", 0, GridCombustion::kParamExpansion, inf},
      {"an unknown fuel rule reads as the mixture", 7, GridCombustion::kParamHeatRelease, -1e308},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const bool fuel : {false, true}) {
      Combustion c(8, 1000.0, fuel);
      hostkit::SetParam(c.node, GridCombustion::kParamFuelRule, GeData(k.rule));
      c.Set(k.id, k.value);
      c.Build();
      // Cells of every kind, a few not numbers or infinite.
      const double odd[] = {nan, inf, -inf, 1e308, -1.0, 0.0, 0.75, 1.0};
      // The coordinates get different weights, and products and fuel pass them in another order
      // than temperature and fire, so the odd values meet in many combinations.
      auto field = [&](std::int32_t i, std::int32_t j, std::int32_t n) { return odd[(i * 7 + j * 3 + n) % 8]; };
      grid_ops::FillGrid(c.T(), [&](std::int32_t i, std::int32_t j, std::int32_t n) { return field(i, j, n) * 1000.0; });
      grid_ops::FillGrid(c.F(), field);
      grid_ops::FillGrid(c.P(), [&](std::int32_t i, std::int32_t j, std::int32_t n) { return field(j, n, i); });
      if (fuel) grid_ops::FillGrid(c.U(), [&](std::int32_t i, std::int32_t j, std::int32_t n) { return field(n, i, j); });
      c.Run(3);
      // A set iteration grid shows that Prepare got past its checks; the cell values themselves
      // are not compared.
      EXPECT_NE(c.Op().GetIterationGrid(), nullptr);  // it ran
    }
  }
}

}  // namespace
