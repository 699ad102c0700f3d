/*
 * Runs the density operator on small grids and compares the cells or faces it leaves with values
 * worked out by hand or by a plain serial loop. The fixture creates the channels and the operator
 * node and links them; a test then builds the scene, fills the inputs, runs the operator and reads
 * the target. Scalar, vector and velocity targets each have a test, and the velocity case is
 * repeated with several worker counts and compared exactly. The remaining tests cover missing
 * links, unusable grids and the spreading of the dirty state.
 */
#include "fluids/grid_variable_density.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fluids/gas_operator_test_fixture.h"

namespace {

using namespace gas_ops;
using grid_ops::Hash;

// A variable-density node over a substance and a temperature channel, into a target of `type`.
struct Density {
  // Links are set here, ahead of Build, and each test calls Build before it uses Op or a grid. The
  // node type chosen for the target decides which port the operator fills and how it spreads the
  // density.
  explicit Density(int n = 6, LONG type = grid_ops::kScalarNode) : s(n) {
    substance = s.AddScalarChannel("substance", -10.0, 10.0);
    temperature = s.AddScalarChannel("temperature", -1000.0, 20000.0, kTemperatureNode);
    target = type == grid_ops::kVectorNode ? s.AddVectorChannel("target", -1e9, 1e9)
             : type == kVelocityNode       ? s.Add(kVelocityNode, "velocity")
                                           : s.AddScalarChannel("target", -1e9, 1e9, type);
    node = s.Add(kVariableDensityNode, "density");
    hostkit::SetLinkParam(node, GridVariableDensity::kParamTarget, target);
    hostkit::SetLinkParam(node, GridVariableDensity::kParamSubstance, substance);
    hostkit::SetLinkParam(node, GridVariableDensity::kParamTemperature, temperature);
  }
  void Build() { s.Build(); }
  GridVariableDensity& Op() const { return *s.As<GridVariableDensity>(node); }
  DGrid& S() const { return s.Grid(substance); }
  DGrid& T() const { return s.Grid(temperature); }
  DGrid& Target(int c = 0) const { return s.Grid(target, c); }
  void Run(LONG workers = 3) { s.Run(node, workers); }

  GasScene s;
  BaseObject *substance = nullptr, *temperature = nullptr, *target = nullptr, *node = nullptr;
};

TEST(VariableDensity, IsAStageSevenPoolOperatorWithItsDefaults) {
  Density d;
  d.Build();
  const GridVariableDensity& op = d.Op();
  ExpectStageSevenPoolOperator(op, 66);
  EXPECT_EQ(op.referenceDensity, 1.184);
  EXPECT_EQ(op.substanceDensity, 8.314472);
  // A channel with the scalar data flag lands in scalarTarget, which leaves the other port null.
  EXPECT_EQ(op.GetPorts().scalarTarget, d.s.Obj(d.target));
  EXPECT_EQ(op.GetPorts().otherTarget, nullptr);
}

TEST(VariableDensity, DensityFallsWithTemperatureAndRisesWithSubstance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double S, T, d;
  };
  // The floor is 0.05 * 1.184 = 0.0592. At T = 10000 the formula gives about 0.034, and at T =
  // -300 it gives 1.184 * 294 / -6, about -58, so both are raised to it. Infinity and NaN would
  // pass through a plain std::max, which is why they have cases of their own.
  const Case cases[] = {
      {"reference", 0.0, 0.0, 1.184},
      {"pure substance", 1.0, 0.0, 8.314472},
      {"T = 294 halves", 0.0, 294.0, 1.184 / 2.0},
      {"T = 294 halves the substance too", 1.0, 294.0, 8.314472 / 2.0},
      {"hot: the floor", 0.0, 10000.0, 0.0592},
      {"T = -294 (infinite): the floor", 1.0, -294.0, 0.0592},
      {"T = -294 with 1 + S r = 0 (not a number): the floor", -1.184 / (8.314472 - 1.184), -294.0, 0.0592},
      {"below -294 (negative): the floor", 0.0, -300.0, 0.0592},
      {"not a number: the floor", 0.5, nan, 0.0592},
  };
  constexpr int kCases = sizeof(cases) / sizeof(cases[0]);
  Density d(6);
  d.Build();
  for (int i = 0; i < kCases; ++i) {
    // Cases are laid out four to a row in the z = 2 layer, so case 8 sits at (1, 3, 2). Indices 1
    // to 4 are the visited ones on a grid of 6, which leaves room for 16 cases.
    d.S().At(1 + i % 4, 1 + i / 4, 2) = cases[i].S;
    d.T().At(1 + i % 4, 1 + i / 4, 2) = cases[i].T;
  }
  // Twice onto the same target adds twice: the operator never clears it.
  for (int run = 1; run <= 2; ++run) {
    d.Run();
    for (int i = 0; i < kCases; ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_DOUBLE_EQ(d.Target().At(1 + i % 4, 1 + i / 4, 2), run * cases[i].d) << run;
    }
  }
  // The outermost layer is never visited.
  for (std::int32_t k = 0; k < 6; ++k)
    for (std::int32_t j = 0; j < 6; ++j)
      for (std::int32_t i = 0; i < 6; ++i)
        if (i == 0 || j == 0 || k == 0 || i == 5 || j == 5 || k == 5) {
          ASSERT_EQ(d.Target().At(i, j, k), 0.0);
        }

  // With the substance as dense as the reference the substance does not matter.
  hostkit::SetParam(d.node, GridVariableDensity::kParamSubstanceDensity, GeData(1.184));
  // The new parameter reaches the operator's field only through a read, so the test calls it
  // directly.
  ASSERT_TRUE(d.Op().ReadParameters(0));
  // Equal densities make the ratio 0, and the substance factor is then 1 for any S.
  EXPECT_EQ(d.Op().Density(0.0, 100.0), d.Op().Density(1.0, 100.0));
  EXPECT_EQ(d.Op().Density(0.3, 0.0), 1.184);
}

TEST(VariableDensity, VectorTargetsTakeTheDensityInEveryComponent) {
  Density d(6, grid_ops::kVectorNode);
  d.Build();
  d.T().Fill(294.0);
  d.Run();
  EXPECT_EQ(d.Op().GetPorts().otherTarget, d.s.Obj(d.target));
  for (int c = 0; c < 3; ++c) {
    // T = 294 halves the reference density, and each component takes the whole 0.592 rather than a
    // share of it.
    EXPECT_DOUBLE_EQ(d.Target(c).At(2, 3, 4), 0.592) << c;
    EXPECT_EQ(d.Target(c).At(0, 3, 4), 0.0) << c;
  }
}

TEST(VariableDensity, VelocityTargetFacesCollectTheMeanOfTheirCells) {
  Density d(6, kVelocityNode);
  d.Build();
  // Several workers are used so that w faces on a slab border get one of their halves through
  // Finish.
  d.Run(3);
  ASSERT_TRUE(d.Target(0).Resolution() == (VecInt3D{7, 6, 6}));
  // Along each axis: no visit at the outer faces, one half at the faces of the border cells, a
  // whole density between two visited cells.
  const double along[7] = {0.0, 0.592, 1.184, 1.184, 1.184, 0.592, 0.0};
  // Cells 1 to 4 are visited. Face 1 touches only cell 1 and gets 0.592, face 2 touches cells 1
  // and 2 and gets 1.184, while faces 0 and 6 touch only the unvisited cells 0 and 5.
  for (std::int32_t n = 0; n < 7; ++n) {
    SCOPED_TRACE(n);
    EXPECT_DOUBLE_EQ(d.Target(0).At(n, 2, 3), along[n]);
    EXPECT_DOUBLE_EQ(d.Target(1).At(2, n, 3), along[n]);
    EXPECT_DOUBLE_EQ(d.Target(2).At(2, 3, n), along[n]);
  }
  EXPECT_EQ(d.Target(2).At(0, 3, 3), 0.0);  // a face of a border cell column
}

// A velocity target of 16^3 cells with seeded faces, substance and temperature; the faces after
// one run with `workers` workers, and (when asked) one worker's adds written out.
std::vector<double> FacesAfter(LONG workers, std::vector<double>* expected) {
  Density d(16, kVelocityNode);
  d.Build();
  grid_ops::FillGrid(d.S(), [](std::int32_t i, std::int32_t j, std::int32_t k) { return Hash(i, j, k); });
  grid_ops::FillGrid(d.T(), [](std::int32_t i, std::int32_t j, std::int32_t k) { return 600.0 * Hash(k, i, j) - 100.0; });
  // Nonzero starting faces make the order of the adds matter: start + lower + upper can round
  // differently from start + upper + lower, and an exact comparison notices that.
  for (int c = 0; c < 3; ++c)
    grid_ops::FillGrid(d.Target(c), [c](std::int32_t i, std::int32_t j, std::int32_t k) { return Hash(i + c, j, k) - 0.5; });
  // Joins the u, v and w faces into one vector, in that order, so a single comparison covers all
  // three grids.
  auto faces = [&] {
    std::vector<double> all;
    for (int c = 0; c < 3; ++c) {
      const std::vector<double> g = grid_ops::Cells(d.Target(c));
      all.insert(all.end(), g.begin(), g.end());
    }
    return all;
  };
  if (expected) {
    // Has to be taken before the run, since the expected adds go on top of the seeded faces.
    std::vector<double> before = faces();
    const DGrid& u = d.Target(0);
    const DGrid& v = d.Target(1);
    const DGrid& w = d.Target(2);
    // Offsets into the joined vector: v faces start at nu and w faces at nu + nv.
    const std::size_t nu = std::size_t(u.count), nv = std::size_t(v.count);
    // Covers the 14 visited layers with z outermost, the same order as a single worker, so each
    // face collects its two halves in the same sequence and the sums match to the last bit.
    for (std::int32_t z = 1; z < 15; ++z)
      for (std::int32_t y = 1; y < 15; ++y)
        for (std::int32_t x = 1; x < 15; ++x) {
          const double h = d.Op().Density(d.S().At(x, y, z), d.T().At(x, y, z)) / 2.0;
          before[std::size_t(u.Index(x, y, z))] += h;
          before[std::size_t(u.Index(x + 1, y, z))] += h;
          before[nu + std::size_t(v.Index(x, y, z))] += h;
          before[nu + std::size_t(v.Index(x, y + 1, z))] += h;
          before[nu + nv + std::size_t(w.Index(x, y, z))] += h;
          before[nu + nv + std::size_t(w.Index(x, y, z + 1))] += h;
        }
    *expected = before;
  }
  d.Run(workers);
  EXPECT_TRUE(d.Op().GetPorts().otherTarget != nullptr);
  return faces();
}

TEST(VariableDensity, VelocityTargetIsTheSameForAnyWorkerCount) {
  std::vector<double> expected;
  const std::vector<double> one = FacesAfter(1, &expected);
  // Compared without a tolerance, as is every worker count below: a different order of adds counts
  // as a failure even if the error is tiny.
  EXPECT_EQ(one, expected);
  for (LONG workers : {2, 3, 8}) EXPECT_EQ(FacesAfter(workers, nullptr), one) << workers;
}

TEST(VariableDensity, NeedsItsLinksAndTheirGrids) {
  // Every link is required; a target must be a channel.
  for (LONG id : {GridVariableDensity::kParamTarget, GridVariableDensity::kParamSubstance,
                  GridVariableDensity::kParamTemperature}) {
    // A fresh scene for each link, so exactly one link is missing at a time.
    Density d;
    d.Build();
    // Shows that the full set of links resolves, so the later false can only come from the link
    // removed.
    ASSERT_TRUE(d.Op().ResolveLinks(0));
    hostkit::SetLinkParam(d.node, id, nullptr);
    EXPECT_FALSE(d.Op().ResolveLinks(0)) << id;
  }
  Density d;
  d.Build();
  // The link now leads to an existing object that is not a channel, so the lookup behind it finds
  // nothing.
  hostkit::SetLinkParam(d.node, GridVariableDensity::kParamTarget, d.node);
  EXPECT_FALSE(d.Op().ResolveLinks(0));

  struct Case {
    const char* name;
    std::function<void(Density&)> spoil;
  };
  const Case cases[] = {
      {"substance without cells", [](Density& k) { k.s.Scalar(k.substance)->FreeData(true); }},
      {"temperature without cells", [](Density& k) { k.s.Scalar(k.temperature)->FreeData(true); }},
      {"target without cells", [](Density& k) { k.s.Scalar(k.target)->FreeData(true); }},
      {"substance of another resolution",
       [](Density& k) { ASSERT_TRUE(k.s.Scalar(k.substance)->FitToBounds(V(), V(0.8, 0.8, 0.8))); }},
      {"no substance channel behind the link", [](Density& k) {
         // Unlike the target, a substance link without a channel still resolves. The run has to be
         // refused later, when Prepare finds no grid.
         hostkit::SetLinkParam(k.node, GridVariableDensity::kParamSubstance, k.node);
         ASSERT_TRUE(k.Op().ResolveLinks(0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Density k;
    k.Build();
    c.spoil(k);
    k.Run();
    EXPECT_FALSE(k.Op().HasState(kStateDataReady));
    // In the case that frees the target there are no cells left to read, so the value is checked
    // only where the grid still has some.
    if (const DGrid* t = k.s.Scalar(k.target)->GetGrid(0); t && t->HasCells()) {
      // S and T are zero in these scenes, so a run that went ahead would have left 1.184 here.
      EXPECT_EQ(t->At(2, 2, 2), 0.0);
    }
  }
}

TEST(VariableDensity, ADirtyOperatorMarksItsInputs) {
  Density d;
  d.Build();
  GridVariableDensity& op = d.Op();
  iBase* inputs[] = {d.s.Obj(d.target), d.s.Obj(d.substance), d.s.Obj(d.temperature)};
  // Clean operator and inputs; time moved: the operator and every input become dirty.
  d.s.scene->ClearChangeBits();
  // The inputs must be clean as well, since a single dirty one would be enough to make the
  // operator dirty.
  for (iBase* obj : inputs) obj->SetState(kStateDirty, false);
  op.SetState(kStateDirty, false);
  // With nothing dirty beforehand, the operator and its inputs can only change through the marking
  // at the end of this call.
  op.SyncDirtyState();
  EXPECT_TRUE(op.IsDirty());
  for (iBase* obj : inputs) EXPECT_TRUE(obj->IsDirty());
}

}  // namespace
