// The implicit viscosity step inside the gas and liquid solvers: the exact decay of a shear wave,
// the rows of a liquid blob in air, moving walls, a linked viscosity channel, negative values, and
// the same bits for any worker count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <vector>

#include "fluids/gas_test_fixture.h"
#include "fluids/grid_viscosity.h"
#include "fluids/water_test_fixture.h"
#include "hostkit/hostkit.h"

namespace {

using namespace gas_test;

constexpr LONG kViscosity = Grid_Viscosity::kParamViscosity;

// The viscous step as the solvers run it, with a look at the step after each phase's pass.
void RunViscosity(FluidSolver& s, const std::function<void(Grid_Viscosity&, LONG phase)>& look = {}) {
  Grid_Viscosity& vis = s.GetViscosity();
  FluidSolver::Pool* pool = s.GetPool();
  ASSERT_NE(pool, nullptr);
  vis.Reset();
  s.SetWallVelocities(0.0);
  Grid_VolumeFractions& fractions = s.GetViscosityFractions();
  fractions.Prepare(0);
  const bool measured = fractions.HasState(kStateDataReady);
  if (measured) pool->RunOnce(&fractions);
  vis.SetFractions(measured ? &fractions : nullptr);
  while (vis.NextIteration()) {
    vis.Prepare(0);
    pool->RunOnce(&vis);
    if (look) look(vis, vis.GetIterationIndex());
    vis.Finish();
  }
}

// The face states of a step, copied once they are known.
struct States {
  std::vector<unsigned char> face[3];
  std::int64_t count[3] = {0, 0, 0};  // faces in state 0, 1, 2
  void Take(Grid_Viscosity& vis) {
    for (int c = 0; c < 3; ++c) {
      const Grid<unsigned char>* g = vis.GetFaceStates().GetStateGrid(c);
      ASSERT_NE(g, nullptr);
      face[c].assign(g->cells, g->cells + g->count);
      for (unsigned char s : face[c]) ++count[std::min<int>(s, 2)];
    }
  }
};

// A gas box of m cells across and `lengths` times m along x, every side closed, the content the
// whole box and its wall layer, which the grid then covers too.
struct GasBox {
  GasBox(LONG workers, int m, int lengths, double step, std::initializer_list<std::pair<LONG, GeData>> params)
      : g(workers, step) {
    const Vec3D<double> size(lengths * m * kCell, m * kCell, m * kCell);
    g.Container({{kSize, GeData(ToVector(size))}, {kMargin, GeData(LONG(0))}});
    for (const auto& [id, value] : params) hostkit::SetParam(g.container, id, value);
    g.AddBox({-kCell, -kCell, -kCell}, size + Vec3D<double>(kCell, kCell, kCell));
  }
  void Start() {
    g.Sync();
    ASSERT_TRUE(g.Bounds());
    g.Stage(kStageEmitters);
    ASSERT_NE(g.Solver()->GetPool(), nullptr);
  }
  GasScene g;
};

// u = U sin(k_y y) sin(k_z z) in a closed box six times longer than across decays as the exact
// solution exp(-nu k^2 t) (to 2% after nu k^2 t = 1 in 50 steps), and, away from the ends, as
// the implicit discrete Laplacian does: one factor 1 / (1 + nu dt k_h^2) per step.
TEST(Viscosity, ShearWaveDecaysAsTheExactSolution) {
  constexpr int kAcross = 9, kSteps = 50;
  constexpr double kStep = 0.04;
  // The no-slip rows are the wall layers 0 and m + 1 of the u faces: the wave's half length is
  // m + 1 cells.
  const double k = std::numbers::pi / ((kAcross + 1) * kCell);
  const double nu = 1.0 / (2.0 * k * k * kSteps * kStep);
  GasBox box(1, kAcross, 6, kStep,
             {{kViscosity, GeData(10.0 * nu)}, {kParamSolverIterations, GeData(LONG(1000))},
              {kParamSolverAccuracy, GeData(1.0)}});
  box.Start();
  FluidSolver& s = *box.g.Solver();
  EXPECT_NEAR(s.GetViscosity().GetViscosity(), nu, 1e-15);
  DGrid& u = box.g.Face(0);
  auto shape = [&](std::int32_t j, std::int32_t k2) { return std::sin(k * j * kCell) * std::sin(k * k2 * kCell); };
  for (std::int32_t kk = 0; kk < u.nz; ++kk)
    for (std::int32_t j = 0; j < u.ny; ++j)
      for (std::int32_t i = 0; i < u.nx; ++i) u.At(i, j, kk) = shape(j, kk);
  for (int c = 1; c < 3; ++c) box.g.Face(c).Fill(0.0);

  const double kh2 = 2.0 * (2.0 - 2.0 * std::cos(k * kCell)) / (kCell * kCell);
  double discrete = 1.0;
  for (int step = 0; step < kSteps; ++step) {
    ASSERT_TRUE(s.ApplyViscosity());
    discrete /= 1.0 + nu * kStep * kh2;
  }
  // The amplitude at mid-x: the field's projection onto the mode.
  const std::int32_t mid = u.nx / 2;
  double along = 0.0, norm = 0.0;
  for (std::int32_t kk = 1; kk < u.nz - 1; ++kk)
    for (std::int32_t j = 1; j < u.ny - 1; ++j) {
      along += u.At(mid, j, kk) * shape(j, kk);
      norm += shape(j, kk) * shape(j, kk);
    }
  const double amplitude = along / norm;
  const double exact = std::exp(-nu * 2.0 * k * k * kSteps * kStep);
  EXPECT_NEAR(amplitude / exact, 1.0, 0.02) << amplitude << " against " << exact;
  EXPECT_NEAR(amplitude, discrete, 1e-6);
  std::printf("amplitude %.9f, exact %.9f, discrete %.9f\n", amplitude, exact, discrete);
}

// Walls moving with the gas: the wall faces end with the wall velocity, their neighbours carry it
// in the right-hand side, and the box keeps its velocity.
TEST(Viscosity, MovingWallsEndWithTheirVelocityAndCarryItIntoTheirNeighbours) {
  GasBox box(2, 6, 1, 0.04, {{kViscosity, GeData(2.0)}, {kParamSolverIterations, GeData(LONG(500))},
                              {kParamSolverAccuracy, GeData(1.0)}});
  box.Start();
  const Vec3D<double> wall(0.3, -0.2, 0.5);
  for (int c = 0; c < 3; ++c) box.g.Face(c).Fill(wall[c]);
  States states;
  double carried = 0.0;  // the largest part of a right-hand side that is not V u_old
  RunViscosity(*box.g.Solver(), [&](Grid_Viscosity& vis, LONG phase) {
    if (phase == 1) {
      states.Take(vis);
      for (int c = 0; c < 3; ++c) {
        DGrid* solid = vis.GetSolidFaceVelocity(c);
        ASSERT_NE(solid, nullptr);
        for (std::int64_t q = 0; q < solid->count; ++q)
          if (states.face[c][std::size_t(q)] == Grid_Cellstates::kClosed) solid->cells[q] = wall[c];
      }
    }
    if (phase == 3) {
      const std::vector<double>& b = vis.GetSolver().GetRhs();
      const std::vector<double>& x = vis.GetSolver().GetSolution();
      for (int c = 0; c < 3; ++c) {
        for (std::size_t q = 0; q < states.face[c].size(); ++q) {
          if (states.face[c][q] != Grid_Cellstates::kFluid) continue;
          const std::int64_t row = vis.GetRow(c, std::int64_t(q));
          ASSERT_GE(row, 0) << "component " << c << ", face " << q;
          const std::size_t r = std::size_t(row);
          // The face's control volume is whole in a gas: V u_old is the wall velocity itself.
          carried = std::max(carried, std::fabs(b[r] - wall[c]));
          EXPECT_NEAR(x[r], wall[c], 1e-9) << "component " << c << ", face " << q;
        }
      }
    }
  });
  EXPECT_GT(states.count[0], 0);
  EXPECT_GT(states.count[1], 0);
  EXPECT_GT(carried, 0.1) << "the walls' neighbours take the wall velocity into b";
  // Every face the write-back reaches: the lower faces of the cells off the outermost layer.
  const VecInt3D cells = box.g.Face(0).Resolution() - VecInt3D(1, 0, 0);
  for (int c = 0; c < 3; ++c) {
    const DGrid& f = box.g.Face(c);
    for (std::int32_t k = 1; k < cells.z - 1; ++k)
      for (std::int32_t j = 1; j < cells.y - 1; ++j)
        for (std::int32_t i = 1; i < cells.x - 1; ++i) ASSERT_NEAR(f.At(i, j, k), wall[c], 1e-9) << c;
  }
}

// A channel linked in 1300 replaces 0.1 x 1019, unscaled, sampled at the cell centres even where
// its grid covers only part of the solver's; negative values count as 0, and so does a negative
// 1019.
TEST(Viscosity, AChannelReplacesTheViscosityUnscaled) {
  struct Case {
    const char* name;
    double parameter;   // 1019
    double channel;     // the channel's value; NaN for no channel
    double reference;   // 1019 of the run it must equal
  };
  const double none = std::nan("");
  const Case cases[] = {
      {"channel 0.2 beats 1019 = 50", 50.0, 0.2, 2.0},
      {"negative channel counts as 0", 2.0, -0.5, 0.0},
      {"negative 1019 counts as 0", -1.0, none, 0.0},
  };
  auto run = [](double parameter, double channel) {
    GasBox box(1, 6, 1, 0.04, {{kViscosity, GeData(parameter)}, {kParamSolverAccuracy, GeData(1.0)}});
    BaseObject* node = nullptr;
    if (!std::isnan(channel)) {
      node = box.g.doc.Add(kScalarNode, "viscosity", box.g.root);
      hostkit::SetParam(node, kChannelParamMinimum, GeData(-10.0));
      hostkit::SetParam(node, kChannelParamMaximum, GeData(10.0));
      hostkit::SetLinkParam(box.g.container, Grid_Viscosity::kParamViscosityChannel, node);
    }
    box.Start();
    if (node) {
      auto* ch = dynamic_cast<ScalarChannelD*>(box.g.scene->GetContainer(kCategoryChannel).Find(node));
      EXPECT_NE(ch, nullptr);
      EXPECT_EQ(box.g.Solver()->GetViscosity().GetViscosityChannel(), ch);
      // Part of the container, on cells of its own.
      if (ch && ch->FitToBounds({0.0, 0.0, 0.0}, {0.3, 0.6, 0.6})) ch->GetGrid(0)->Fill(channel);
    }
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int c = 0; c < 3; ++c)
      for (std::int64_t q = 0; q < box.g.Face(c).count; ++q) box.g.Face(c).cells[q] = d(rng);
    std::vector<double> before = box.g.Velocities();
    box.g.Solver()->ApplyViscosity();
    std::vector<double> after = box.g.Velocities();
    // The change off the walls, two layers in, where only the system writes.
    double change = 0.0;
    std::size_t at = 0;
    for (int c = 0; c < 3; ++c) {
      const DGrid& f = box.g.Face(c);
      for (std::int32_t k = 0; k < f.nz; ++k)
        for (std::int32_t j = 0; j < f.ny; ++j)
          for (std::int32_t i = 0; i < f.nx; ++i, ++at)
            if (i >= 2 && j >= 2 && k >= 2 && i < f.nx - 2 && j < f.ny - 2 && k < f.nz - 2)
              change = std::max(change, std::fabs(after[at] - before[at]));
    }
    return std::pair(after, change);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [got, change] = run(c.parameter, c.channel);
    if (c.reference == 0.0) {
      // Without viscosity the step leaves every velocity off the walls as it was.
      EXPECT_LT(change, 1e-12);
      continue;
    }
    EXPECT_GT(change, 0.01);
    const auto [want, unused] = run(c.reference, none);
    ASSERT_EQ(got.size(), want.size());
    double off = 0.0;
    for (std::size_t q = 0; q < got.size(); ++q) off = std::max(off, std::fabs(got[q] - want[q]));
    EXPECT_LT(off, 1e-9);
  }
}

// The liquid: a ball of particles in the middle of a closed container.
struct Blob {
  explicit Blob(LONG workers, const Vec3D<double>& velocity, double viscosity = 5.0,
                std::function<bool(const VecInt3D&)> liquid = {})
      : w(workers, 20, 0.01, {{kViscosity, GeData(viscosity)}, {kParamSolverAccuracy, GeData(1.0)},
                              {kParamSolverIterations, GeData(LONG(500))}}) {
    if (!liquid)
      liquid = [](const VecInt3D& c) {
        const double dx = c.x - 9.5, dy = c.y - 9.5, dz = c.z - 9.5;
        return dx * dx + dy * dy + dz * dz < 9.0;
      };
    w.FillLattice(liquid);
    for (TolumParticle* p : w.Particles()) p->velocity = velocity;
  }
  // Bounds, boundary and pool, and the surface built from the particles.
  void Start() {
    w.Sync();
    WaterSolver* s = w.Solver();
    const double huge = GasScene::kHuge;
    Vec3D<double> min(huge, huge, huge), max(-huge, -huge, -huge);
    for (LONG c : {1, 2, 3, 4, 6, 7, 8})
      for (const auto& [host, obj] : w.scene->GetContainer(c))
        if (obj->HasState(kStateEnabled | kStateFollowsSceneBounds)) obj->ExtendBounds(min, max);
    s->ExtendBounds(min, max);
    ASSERT_TRUE(s->FitToBounds(min, max));
    for (LONG stage : {kStageEmitters, kStageOperators}) {
      w.scene->SetStage(stage);
      EvaluationThreadData serial;
      serial.lastThread = TRUE;
      s->Prepare(0);
      s->PrepareExecute(0);
      s->Execute(serial);
      s->Finish();
    }
    ASSERT_NE(s->GetPool(), nullptr);
    ASSERT_GT(w.LiquidCells(), 50);
  }
  water_test::LiquidScene w;
};

// Rows exist only for faces in state 0 and couple only such faces; air adds nothing, so a blob
// moving uniformly through air keeps its speed.
TEST(Viscosity, ABlobInAirMovingUniformlyKeepsItsSpeed) {
  const Vec3D<double> speed(0.4, -0.25, 0.3);
  Blob blob(2, speed);
  blob.Start();
  WaterSolver& s = *blob.w.Solver();
  for (int c = 0; c < 3; ++c) s.GetVelocityChannel()->GetGrid(c)->Fill(speed[c]);
  States states;
  RunViscosity(s, [&](Grid_Viscosity& vis, LONG phase) {
    if (phase == 1) states.Take(vis);
    if (phase != 3) return;  // the system is whole once phase 2 has finished
    const FixedSparseMatrix& a = vis.GetSolver().GetFixedMatrix();
    // Each row's face, to name the faces its columns couple.
    std::vector<std::pair<int, std::size_t>> faceOf(a.rows, {-1, 0});
    for (int c = 0; c < 3; ++c)
      for (std::size_t q = 0; q < states.face[c].size(); ++q) {
        const std::int64_t r = vis.GetRow(c, std::int64_t(q));
        const bool fluid = states.face[c][q] == Grid_Cellstates::kFluid;
        ASSERT_EQ(r >= 0, fluid) << "component " << c << ", face " << q;
        if (!fluid) continue;
        ASSERT_LT(std::size_t(r), a.rows);
        ASSERT_EQ(faceOf[std::size_t(r)].first, -1) << "one row per face";
        faceOf[std::size_t(r)] = {c, q};
        ASSERT_GT(a.rowStart[std::size_t(r) + 1], a.rowStart[std::size_t(r)]);
      }
    for (std::size_t r = 0; r < a.rows; ++r)
      for (std::size_t p = a.rowStart[r]; p < a.rowStart[r + 1]; ++p) {
        const auto [cc, qq] = faceOf[a.column[p]];
        ASSERT_GE(cc, 0);
        ASSERT_EQ(states.face[std::size_t(cc)][qq], Grid_Cellstates::kFluid);
      }
  });
  EXPECT_GT(states.count[0], 500);
  EXPECT_GT(states.count[1], 0);
  EXPECT_GT(states.count[2], 500);
  // The weights came from the liquid: every fraction grid of the second set lies on the solver's
  // cells, faces and edges (a grid elsewhere would read 1).
  const Grid_VolumeFractions& fractions = s.GetViscosityFractions();
  const VecInt3D cells = s.GetVelocityChannel()->GetGrid(0)->Resolution() - VecInt3D(1, 0, 0);
  const struct {
    std::int32_t axis, kind;
    VecInt3D stagger;
  } grids[] = {{0, Grid_VolumeFractions::kKindCell, {0, 0, 0}},       {0, Grid_VolumeFractions::kKindFaceVolume, {1, 0, 0}},
               {1, Grid_VolumeFractions::kKindFaceVolume, {0, 1, 0}}, {2, Grid_VolumeFractions::kKindFaceVolume, {0, 0, 1}},
               {0, Grid_VolumeFractions::kKindEdge, {1, 1, 0}},       {1, Grid_VolumeFractions::kKindEdge, {1, 0, 1}},
               {2, Grid_VolumeFractions::kKindEdge, {0, 1, 1}}};
  for (const auto& g : grids) {
    const EGrid<float, double>* f = fractions.GetFractionGrid(g.axis, g.kind);
    ASSERT_NE(f, nullptr) << g.axis << ", " << g.kind;
    EXPECT_EQ(f->Resolution(), cells + g.stagger) << g.axis << ", " << g.kind;
    float least = 1.0f;
    for (std::int64_t q = 0; q < f->count; ++q) least = std::min(least, f->cells[q]);
    EXPECT_EQ(least, 0.0f) << "air has no liquid";
  }
  double worst = 0.0;
  for (int c = 0; c < 3; ++c) {
    const DGrid& f = *s.GetVelocityChannel()->GetGrid(c);
    for (std::int64_t q = 0; q < f.count; ++q)
      if (states.face[c][std::size_t(q)] != Grid_Cellstates::kClosed) worst = std::max(worst, std::fabs(f.cells[q] - speed[c]));
  }
  EXPECT_LT(worst, 1e-6);
}

// The whole step, assembly and solve, gives the same bits on 1, 2, 3 and 8 workers, for the
// liquid (with its fractions) and for the gas with a channel.
TEST(Viscosity, SameBitsForAnyWorkerCount) {
  auto liquid = [](LONG workers) {
    Blob blob(workers, {0.0, 0.0, 0.0});
    blob.Start();
    WaterSolver& s = *blob.w.Solver();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int c = 0; c < 3; ++c) {
      DGrid& f = *s.GetVelocityChannel()->GetGrid(c);
      for (std::int64_t q = 0; q < f.count; ++q) f.cells[q] = d(rng);
    }
    s.ApplyViscosity();
    std::vector<double> all;
    for (int c = 0; c < 3; ++c) {
      const DGrid& f = *s.GetVelocityChannel()->GetGrid(c);
      all.insert(all.end(), f.cells, f.cells + f.count);
    }
    return all;
  };
  const std::vector<double> one = liquid(1);
  for (LONG workers : {2, 3, 8}) EXPECT_TRUE(liquid(workers) == one) << workers << " workers";
}

// A column large enough that the workers' rows are merged into the compressed matrix by several
// threads: the same matrix and the same step for 1, 2, 3 and 8 workers.
TEST(Viscosity, ParallelMergeGivesTheSameMatrix) {
  struct Result {
    std::vector<std::size_t> rowStart;
    std::vector<std::uint32_t> column;
    std::vector<double> value, velocity;
  };
  auto column = [](LONG workers) {
    Result out;
    Blob blob(workers, {0.0, 0.0, 0.0}, 5.0, [](const VecInt3D& c) { return c.x < 10 && c.y < 14; });
    blob.Start();
    WaterSolver& s = *blob.w.Solver();
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int c = 0; c < 3; ++c) {
      DGrid& f = *s.GetVelocityChannel()->GetGrid(c);
      for (std::int64_t q = 0; q < f.count; ++q) f.cells[q] = d(rng);
    }
    s.ApplyViscosity();
    const FixedSparseMatrix& m = s.GetViscosity().GetSolver().GetFixedMatrix();
    out.rowStart = m.rowStart;
    out.column = m.column;
    out.value = m.value;
    for (int c = 0; c < 3; ++c) {
      const DGrid& f = *s.GetVelocityChannel()->GetGrid(c);
      out.velocity.insert(out.velocity.end(), f.cells, f.cells + f.count);
    }
    return out;
  };
  const Result one = column(1);
  // Enough entries for several merge threads.
  ASSERT_GT(one.value.size(), std::size_t(1) << 16);
  ASSERT_EQ(one.rowStart.back(), one.value.size());
  for (LONG workers : {2, 3, 8}) {
    const Result other = column(workers);
    EXPECT_TRUE(other.rowStart == one.rowStart) << workers << " workers";
    EXPECT_TRUE(other.column == one.column) << workers << " workers";
    EXPECT_TRUE(other.value == one.value) << workers << " workers";
    EXPECT_TRUE(other.velocity == one.velocity) << workers << " workers";
  }
}

}  // namespace
