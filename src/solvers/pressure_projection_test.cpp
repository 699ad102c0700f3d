#include "solvers/pressure_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/duration.h"
#include "solvers/fluid_step_test_owner.h"

namespace {

using namespace fluid_test;

double Sphere(const Vec3D<double>& p) { return Length(p - Vec3D<double>(0.8, 0.75, 0.85)) - 0.35; }

struct SolveSetup {
  LONG solver = Grid_Incompressibility::kConjugateGradient;
  LONG limit = 200;
  double accuracy = 1.0;
};

double LargestSpeed(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

std::unique_ptr<Grid_Incompressibility> MakeProjection(StandIn& s, const SolveSetup& c) {
  return s.MakeProjection(c.solver, c.limit, c.accuracy);
}

// Constraint, projection, constraint on a closed box around a solid sphere.
std::vector<double> Project(StandIn& s, const SolveSetup& c, double* before = nullptr, double* after = nullptr) {
  s.MarkSolids(Sphere);
  EXPECT_TRUE(s.ok);
  return s.Project(c.solver, c.limit, 21, before, after);
}

TEST(PressureProjection, RemovesTheDivergenceOfEveryCellThatTakesPart) {
  StandIn s(20, 3);
  double before = 0.0, after = 0.0;
  Project(s, {}, &before, &after);
  EXPECT_GT(before, 1.0);
  EXPECT_LE(after, 1e-9 * before);
  EXPECT_EQ(s.MovingClosedFaces(), 0);
}

TEST(PressureProjection, GaussSeidelMatchesConjugateGradient) {
  StandIn cg(16, 3), gs(16, 3);
  const std::vector<double> a = Project(cg, {});
  const std::vector<double> b = Project(gs, {Grid_Incompressibility::kGaussSeidel, 5000, 1.0});
  const double scale = LargestSpeed(a);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6 * scale) << i;
}

TEST(PressureProjection, SameBitsForAnyWorkerCountAndChunkOrder) {
  for (const SolveSetup& c : {SolveSetup{}, SolveSetup{Grid_Incompressibility::kGaussSeidel, 40, 1.0}}) {
    std::vector<double> first;
    for (const ChunkOrder order : {ChunkOrder::Rising, ChunkOrder::Falling, ChunkOrder::Shuffled})
      for (LONG workers : {1, 2, 3, 8}) {
        SetChunkOrder(order);
        StandIn s(14, workers);
        const std::vector<double> got = Project(s, c);
        SetChunkOrder(ChunkOrder::Rising);
        if (first.empty())
          first = got;
        else
          EXPECT_EQ(std::memcmp(first.data(), got.data(), got.size() * sizeof(double)), 0)
              << c.solver << " " << workers << " workers, order " << int(order);
      }
  }
}

TEST(PressureProjection, ClosedCellsTakeNoPart) {
  StandIn s(14, 2);
  s.MarkSolids(Sphere);
  s.RandomVelocities(3);
  auto p = MakeProjection(s, {});
  // Phase 0 and 1 only.
  ASSERT_TRUE(p->NextIteration());
  p->Prepare(0);
  s.pool.RunOnce(p.get());
  ASSERT_TRUE(p->NextIteration());
  p->Prepare(0);
  s.pool.RunOnce(p.get());
  int closedCells = 0, openCells = 0;
  for (int k = 1; k < 13; ++k)
    for (int j = 1; j < 13; ++j)
      for (int i = 1; i < 13; ++i) {
        bool part = false;
        s.Divergence(i, j, k, &part);
        const std::size_t c = std::size_t(i + 14 * (j + 14 * k));
        if (part) {
          ++openCells;
          EXPECT_FALSE(p->GetCGSolver().GetMatrix().index[c].empty());
        } else {
          ++closedCells;
          EXPECT_TRUE(p->GetCGSolver().GetMatrix().index[c].empty());
          EXPECT_EQ(p->GetCGSolver().GetRhs()[c], 0.0);
        }
      }
  EXPECT_GT(closedCells, 20);
  EXPECT_GT(openCells, 1000);
}

TEST(PressureProjection, ClosedBoxWithExpansionKeepsMeanDivergenceZero) {
  for (bool open : {false, true}) {
    StandIn s(12, 3, {{GridBoundary::kParamHighY, GeData(LONG(open ? 0 : 1))}});
    s.MarkSolids();
    for (std::int64_t i = 0; i < s.U().count; ++i) s.U().cells[i] = 0.0;
    // A burning core: expansion in the middle cells.
    EGrid<double, double>& source = *s.solver->divergence.GetGrid(0);
    for (int k = 4; k < 8; ++k)
      for (int j = 4; j < 8; ++j)
        for (int i = 4; i < 8; ++i) source.At(i, j, k) = 2.0;
    auto p = MakeProjection(s, {});
    EXPECT_EQ(p->RemovesMean(), !open);
    s.pool.RunStepsOnPool(*p);
    double sum = 0.0, largest = 0.0;
    for (double b : p->GetCGSolver().GetRhs()) {
      sum += b;
      largest = std::max(largest, std::fabs(b));
    }
    if (open) {
      EXPECT_EQ(p->GetMeanCorrection(), 0.0);
      EXPECT_GT(std::fabs(sum), largest);
    } else {
      EXPECT_LT(p->GetMeanCorrection(), 0.0);
      EXPECT_LT(p->GetCGSolver().GetLastIterations(), 200) << "converged with the correction";
      EXPECT_NEAR(sum, 0.0, 1e-9 * largest * double(p->GetCGSolver().GetRhs().size()));
    }
  }
}

TEST(PressureProjection, InactiveTimeWindowChangesNothing) {
  StandIn s(10, 2);
  s.MarkSolids(Sphere);
  s.RandomVelocities(5);
  const std::vector<double> before = s.Velocities();
  BaseObject* windowHost = s.f.AddProbe("window");
  hostkit::SetParam(windowHost, Duration::kParamStart, GeData(100.0));
  hostkit::SetParam(windowHost, Duration::kParamLength, GeData(1.0));
  Duration window(windowHost, s.f.scene.get());
  ASSERT_TRUE(window.ReadParameters(0));
  auto p = MakeProjection(s, {});
  p->SetTimeWindow(&window);
  s.pool.RunStepsOnPool(*p);
  EXPECT_EQ(s.Velocities(), before);
  p->SetTimeWindow(nullptr);
  s.pool.RunStepsOnPool(*p);
  EXPECT_NE(s.Velocities(), before);
}

TEST(PressureProjection, WithoutAnOwnerNothingHappens) {
  StandIn s(8, 2);
  s.MarkSolids();
  s.RandomVelocities(2);
  const std::vector<double> before = s.Velocities();
  Grid_Incompressibility p(s.host, s.f.scene.get());
  p.ReadParameters(0);
  EXPECT_FALSE(p.ResolveLinks(0));
  s.pool.RunStepsOnPool(p);
  EXPECT_EQ(s.Velocities(), before);
}

}  // namespace
