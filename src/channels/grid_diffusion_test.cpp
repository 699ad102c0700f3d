/*
 * Checks the diffusion node in each mode by filling a channel, running a substep and comparing
 * cells with the state before, with a reference run or with a blur summed by hand. The scene
 * struct builds everything in its constructor, so a test that changes a parameter or adds an
 * object later has to read the parameters or build again. Comparisons between runs are exact;
 * tolerances appear where the test does its own arithmetic or rounding is expected.
 */
#include "channels/grid_diffusion.h"

#include <gtest/gtest.h>

#include <cmath>

#include "channels/grid_operator_test_fixture.h"

namespace {

using namespace grid_ops;

// The tests fill this by position, as in {0, 2.0, 3, 2.0, 5.0}, so the order of the fields
// matters: a swap would still compile in many places and change what is tested.
struct DiffusionSettings {
  LONG mode = 1;
  double rate = 1.0;
  LONG repetitions = 1;
  double minimum = 0.0;
  double maximum = 10.0;
  bool vector = false;
};

struct DiffusionScene {
  explicit DiffusionScene(const DiffusionSettings& s, LONG threads = 1) : settings(s) {
    scene.scene->SetThreads(threads);
    channel = s.vector ? scene.AddVectorChannel("v", s.minimum, s.maximum)
                       : scene.AddScalarChannel("density", s.minimum, s.maximum);
    scene.AddSolver("gas", VecInt3D{12, 12, 12});
    node = scene.Add(kDiffusionNode, "diffusion");
    hostkit::SetLinkParam(node, GridDiffusion::kParamChannel, channel);
    hostkit::SetParam(node, GridDiffusion::kParamRate, GeData(s.rate));
    hostkit::SetParam(node, GridDiffusion::kParamRepetitions, GeData(s.repetitions));
    hostkit::SetParam(node, GridDiffusion::kParamMode, GeData(s.mode));
    scene.Build();
  }
  DGrid& Grid(int c = 0) {
    // A scalar channel has one grid, so `c` is ignored for it.
    return settings.vector ? *scene.Vector3(channel)->GetGrid(c) : *scene.Scalar(channel)->GetGrid(0);
  }
  GridDiffusion& Node() { return *scene.As<GridDiffusion>(node); }
  // One call stands for a whole substep, with all its repetitions and components.
  void Run() { RunIterativePool(Node(), scene.scene->GetThreadCount()); }

  DiffusionSettings settings;
  OpScene scene;
  BaseObject* channel = nullptr;
  BaseObject* node = nullptr;
};

// For hashes from 0 to 1 this gives 1 to 6, inside the default bounds of 0 and 10, so the cap at
// the upper bound stays out of play.
double Field(std::int32_t i, std::int32_t j, std::int32_t k) { return 1.0 + 5.0 * Hash(i, j, k); }

TEST(GridDiffusion, NodeIdentityAndStrength) {
  DiffusionScene d(DiffusionSettings{});
  GridDiffusion& n = d.Node();
  EXPECT_EQ(n.GetTypeId(), 100);
  EXPECT_TRUE(n.IsIterative());
  EXPECT_TRUE(n.PrepareEachIteration());
  EXPECT_FALSE(n.IsSerial());
  EXPECT_TRUE(n.RunsInStage(15));
  EXPECT_EQ(n.GetPriority(), 30);
  // The cell size goes through float here as well. Rounding 0.1 to float shifts the strength by
  // several 1e-9, more than the tolerance allows.
  EXPECT_NEAR(n.GetStrength(), 1.0 / double(float(kCell)) * 0.04, 1e-12);  // cells per substep
}

// The curve of 1000 scales the strength of a repetition only through RepetitionStrength, which no
// pass calls: the diffused values are those of the node without a curve.
TEST(GridDiffusion, TheCurveScalesARepetitionsStrengthButNoPass) {
  DiffusionSettings settings;
  settings.repetitions = 5;
  DiffusionScene plain(settings), curved(settings);
  // A falling line, so the factor is 1 - x: of five repetitions, number 1 sits at x = 0.25 and
  // gets 0.75.
  hostkit::SetCurve(curved.node, GridDiffusion::kParamCurve, {{0.0, 1.0}, {1.0, 0.0}});
  // The scene was built before the curve was set, so the node must read its parameters again to
  // see it.
  ASSERT_TRUE(curved.Node().ReadParameters(0));
  ASSERT_NE(curved.Node().GetCurve(), nullptr);
  EXPECT_EQ(plain.Node().GetCurve(), nullptr);
  const double s = curved.Node().GetStrength();
  const struct {
    std::int32_t repetition;
    double curvedFactor;
  } cases[] = {{0, 1.0}, {1, 0.75}, {2, 0.5}, {4, 0.0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(curved.Node().RepetitionStrength(c.repetition), c.curvedFactor * s, 1e-12) << c.repetition;
    EXPECT_EQ(plain.Node().RepetitionStrength(c.repetition), s) << c.repetition;
  }
  for (DiffusionScene* d : {&plain, &curved}) {
    FillGrid(d->Grid(), Field);
    d->Run();
  }
  EXPECT_EQ(Cells(curved.Grid()), Cells(plain.Grid()));

  // One repetition takes the curve's start.
  hostkit::SetParam(curved.node, GridDiffusion::kParamRepetitions, GeData(LONG(1)));
  ASSERT_TRUE(curved.Node().ReadParameters(0));
  EXPECT_NEAR(curved.Node().RepetitionStrength(0), s, 1e-12);

  curved.Node().ResetSettings();
  EXPECT_EQ(curved.Node().GetCurve(), nullptr);
  EXPECT_EQ(curved.Node().GetMode(), GridDiffusion::kModeSmooth);
  EXPECT_EQ(curved.Node().GetStrength(), 0.5);
  EXPECT_EQ(curved.Node().GetRepetitions(), 1);
  EXPECT_TRUE(curved.Node().GetKernel().empty());
}

TEST(GridDiffusion, FindsTheConstraintObjectOfAHostObject) {
  DiffusionSettings settings;
  DiffusionScene d(settings);
  BaseObject* cut = d.scene.Add(kCutNode, "cut");
  // The second build gives the node added after the constructor an object in the scene.
  d.scene.Build();
  iBase* found = d.Node().FindConstraintObject(cut);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetHostObject(), cut);
  EXPECT_EQ(d.Node().FindConstraintObject(d.channel), nullptr) << "a channel is no constraint";
  EXPECT_EQ(d.Node().FindConstraintObject(nullptr), nullptr);
}

TEST(GridDiffusion, CasesOverEveryMode) {
  for (const LONG mode : {0, 1, 2}) {
    // Rate 0 changes nothing.
    {
      // Strength 0 makes the Gaussian kernel a single tap, which copies, and turns the other modes
      // into s / 1, so the cells must match to the last bit.
      DiffusionScene d(DiffusionSettings{mode, 0.0});
      FillGrid(d.Grid(), Field);
      const std::vector<double> before = Cells(d.Grid());
      d.Run();
      EXPECT_EQ(Cells(d.Grid()), before) << "mode " << mode;
    }
    DiffusionScene d(DiffusionSettings{mode, 2.0});
    FillGrid(d.Grid(), Field);
    const DGrid before = d.Grid();
    d.Run();
    const DGrid& g = d.Grid();
    int changed = 0;
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i) {
          const bool border = i == 0 || j == 0 || k == 0 || i == g.nx - 1 || j == g.ny - 1 || k == g.nz - 1;
          if (border) {
            ASSERT_EQ(g.At(i, j, k), before.At(i, j, k)) << "mode " << mode;
          }
          if (mode == 2) {
            ASSERT_GE(g.At(i, j, k), before.At(i, j, k));
          }
          changed += g.At(i, j, k) != before.At(i, j, k);
        }
    // Keeps a pass that does nothing from slipping through, since unchanged cells would satisfy
    // both checks above.
    EXPECT_GT(changed, 100) << "mode " << mode;
  }
}

TEST(GridDiffusion, RepetitionsOfZeroOrLessRunOnce) {
  for (const LONG mode : {0, 1}) {
    std::vector<double> once;
    // The count of 1 comes first because its result is the reference for the other two.
    for (const LONG reps : {1, 0, -3}) {
      DiffusionScene d(DiffusionSettings{mode, 1.0, reps});
      FillGrid(d.Grid(), Field);
      d.Run();
      if (reps == 1) once = Cells(d.Grid());
      EXPECT_EQ(Cells(d.Grid()), once) << "mode " << mode << " repetitions " << reps;
    }
    DiffusionScene twice(DiffusionSettings{mode, 1.0, 2});
    FillGrid(twice.Grid(), Field);
    twice.Run();
    // Shows that the count has an effect at all; without this, a node that ignored it would pass.
    EXPECT_NE(Cells(twice.Grid()), once);
  }
}

TEST(GridDiffusion, VectorChannelsGoComponentByComponent) {
  for (const LONG mode : {0, 1}) {
    DiffusionScene v(DiffusionSettings{mode, 2.0, 1, 0.0, 10.0, true});
    // Shifting the field by the component number makes the three grids differ, so a mixed-up
    // component would show against its scalar run.
    for (int c = 0; c < 3; ++c) FillGrid(v.Grid(c), [c](auto i, auto j, auto k) { return Field(i + c, j, k); });
    v.Run();
    for (int c = 0; c < 3; ++c) {
      DiffusionScene s(DiffusionSettings{mode, 2.0});
      FillGrid(s.Grid(), [c](auto i, auto j, auto k) { return Field(i + c, j, k); });
      s.Run();
      EXPECT_EQ(Cells(v.Grid(c)), Cells(s.Grid())) << "mode " << mode << " component " << c;
    }
  }
}

// Near the faces the blur uses only the taps inside the grid, renormalised over them.
TEST(GridDiffusion, GaussianTapsAtTheEdgeAreRenormalised) {
  DiffusionScene d(DiffusionSettings{0, 2.0});  // k = 0.8 cells: five taps
  auto f = [](std::int32_t i) { return 1.0 + i * i * 0.1; };
  // The field varies along x alone, so the passes over y and z give back the same values apart
  // from rounding, and the result shows the x pass.
  FillGrid(d.Grid(), [&](auto i, auto, auto) { return f(i); });
  d.Run();
  const std::vector<double>& w = d.Node().GetKernel();
  ASSERT_EQ(w.size(), 5u);
  double S = 0.0, V = 0.0;
  // Cell 1 reaches cells -1 to 3 with five taps; the one at -1 is outside, so the sum starts at t
  // = -1.
  for (int t = -1; t <= 2; ++t) {
    S += w[std::size_t(t + 2)];
    V += w[std::size_t(t + 2)] * f(1 + t);
  }
  EXPECT_NEAR(d.Grid().At(1, 5, 5), V / S, 1e-12);
  double S2 = 0.0, V2 = 0.0;
  // Cell 5 uses cells 3 to 7, all inside. The largest value read is f(7) = 5.9, below the upper
  // bound of 10, so no cap enters the expected mean.
  for (int t = -2; t <= 2; ++t) {
    S2 += w[std::size_t(t + 2)];
    V2 += w[std::size_t(t + 2)] * f(5 + t);
  }
  EXPECT_NEAR(d.Grid().At(5, 5, 5), V2 / S2, 1e-12);
}

TEST(GridDiffusion, ConstantFieldAboveANonZeroLowerBoundStaysConstant) {
  // Three repetitions of three axis passes let any drift add up over nine passes. Relative to the
  // lower bound of 2 each tap is 1, so the mean is 1 and the result 1 + 2 = 3.
  DiffusionScene d(DiffusionSettings{0, 2.0, 3, 2.0, 5.0});
  d.Grid().Fill(3.0);
  d.Run();
  for (double v : Cells(d.Grid())) ASSERT_NEAR(v, 3.0, 1e-12);
}

TEST(GridDiffusion, ResultIsTheSameForAnyThreadCount) {
  for (const LONG mode : {0, 1, 2}) {
    std::vector<double> first;
    for (const LONG threads : {1, 2, 3, 8}) {
      // The second repetition starts from what the first wrote, so an error at the seam between
      // two slabs would spread to more cells.
      DiffusionScene d(DiffusionSettings{mode, 2.0, 2}, threads);
      FillGrid(d.Grid(), Field);
      d.Run();
      if (first.empty()) first = Cells(d.Grid());
      EXPECT_EQ(Cells(d.Grid()), first) << "mode " << mode << " threads " << threads;
    }
  }
}

TEST(GridDiffusion, WithoutChannelDataNothingIsReady) {
  DiffusionScene d(DiffusionSettings{});
  // With the channel's cells gone, Prepare has to give up before it makes any grid.
  d.scene.Scalar(d.channel)->FreeData(true);
  GridDiffusion& n = d.Node();
  ASSERT_TRUE(n.NextIteration());
  n.Prepare(0);
  EXPECT_FALSE(n.HasState(kStateDataReady));
  // Finish must also cope with a pass that was never ready and has no grids to free.
  n.Finish();
}

}  // namespace
