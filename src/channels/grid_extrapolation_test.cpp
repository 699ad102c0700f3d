// Extrapolation over the stand-in gas solver's parts (a probe node of the root type as container:
// every parameter not set here takes the engine's fallback, 1018 among them).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channels/grid_extrapolation.h"
#include "solvers/fluid_step_test_owner.h"

namespace {

using namespace fluid_test;

constexpr double kUnknown = 100.0;

// A liquid as the extrapolation sees it: the stand-in's parts and a level set, negative below a
// height (in cells).
class LiquidOwner : public iObject, public iFluidStepOwner {
 public:
  LiquidOwner(StandInSolver& parts, std::int32_t surface) : parts_(parts) {
    const VecInt3D n = parts.velocity.GetGrid(2)->Resolution() - VecInt3D(0, 0, 1);
    phi_ = std::make_unique<EGrid<double, double>>(n, Vec3D<double>(1, 1, 1), float(kCell), 60, Vec3D<double>());
    for (LONG k = 0; k < n.z; ++k)
      for (LONG j = 0; j < n.y; ++j)
        for (LONG i = 0; i < n.x; ++i) phi_->At(i, j, k) = j < surface ? -0.05 : 0.05;
  }
  VelocityChannel* GetVelocityChannel() override { return parts_.GetVelocityChannel(); }
  GridBoundary* GetGridBoundary() override { return parts_.GetGridBoundary(); }
  Grid_VolumeFractions* GetSolidFractions() override { return parts_.GetSolidFractions(); }
  ScalarChannelD* GetDivergenceSource() override { return parts_.GetDivergenceSource(); }
  const EGrid<double, double>* GetSurfaceGrid() const override { return phi_.get(); }
  iBase* Clone() const override { return nullptr; }

 private:
  StandInSolver& parts_;
  std::unique_ptr<EGrid<double, double>> phi_;
};

// Runs the extrapolation as a solver does: flags for all three components, then each component.
void Extrapolate(StandIn& s, GridExtrapolation& e, iObject* owner, std::int32_t layers, bool liquid = false) {
  e.SetSolver(owner);
  e.SetLayers(layers);
  e.SetLiquidMode(liquid);
  e.NextIteration();
  e.Prepare(0);
  e.SetIterationIndex(-1);
  for (std::int32_t c = 0; c < 3; ++c) {
    e.SetActiveGrid(c);
    s.pool.RunJobs(e);
  }
  e.Finish();
}

// Open u faces below x index `openBelow` hold their x index; the others the unknown mark.
void RampWithClosedFaces(StandIn& s, LONG openBelow) {
  s.MarkSolids();
  EGrid<float, double>& open = *s.solver->fractions.GetFractionGrid(0, Grid_VolumeFractions::kKindFace);
  EGrid<double, double>& u = s.Face(0);
  for (LONG k = 0; k < u.nz; ++k)
    for (LONG j = 0; j < u.ny; ++j)
      for (LONG i = 0; i < u.nx; ++i) {
        if (i >= openBelow) open.At(i, j, k) = 0.0f;
        u.At(i, j, k) = open.At(i, j, k) > 0.0f ? double(i) : kUnknown;
      }
}

TEST(GridExtrapolation, PassesPerLayerCount) {
  const struct {
    std::int32_t layers;
    std::vector<int> indices;
  } cases[] = {{0, {0}}, {1, {0, 1}}, {3, {0, 1, 1, 1}}, {-2, {0}}};
  for (const auto& c : cases) {
    GridExtrapolation e;
    e.SetLayers(c.layers);
    std::vector<int> got;
    while (e.NextIteration()) got.push_back(e.GetIterationIndex());
    EXPECT_EQ(got, c.indices) << c.layers;
    EXPECT_EQ(e.GetIterationIndex(), -1);
  }
}

TEST(GridExtrapolation, NoLayersNoChange) {
  for (const LONG layers : {0, -2}) {
    StandIn s(12, 2, {{GridExtrapolation::kParamLayers, GeData(layers)}});
    RampWithClosedFaces(s, 6);
    const std::vector<double> before = s.Velocities();
    GridExtrapolation e(s.host, s.solver->GetScene());
    ASSERT_TRUE(e.ReadParameters(0));
    EXPECT_EQ(e.GetLayers(), 0);
    Extrapolate(s, e, s.solver.get(), e.GetLayers());
    EXPECT_FALSE(e.HasState(kStateDataReady));
    EXPECT_EQ(s.Velocities(), before) << layers;
  }
}

TEST(GridExtrapolation, GasFillsOneLayerPerPass) {
  for (const std::int32_t layers : {1, 2, 3}) {
    StandIn s(12, 3);
    RampWithClosedFaces(s, 6);
    GridExtrapolation e;
    Extrapolate(s, e, s.solver.get(), layers);
    const EGrid<double, double>& u = s.Face(0);
    // An interior line: faces 6 .. 5 + layers take the last known value, the rest stay; the
    // closed wall face 1 takes its inner neighbour's.
    EXPECT_EQ(u.At(1, 5, 5), 2.0);
    for (LONG i = 2; i < u.nx - 1; ++i) {
      const double want = i < 6 ? double(i) : i < 6 + layers ? 5.0 : kUnknown;
      EXPECT_EQ(u.At(i, 5, 5), want) << "layers " << layers << " face " << i;
    }
    // The outermost layers are never written.
    EXPECT_EQ(u.At(u.nx - 1, 5, 5), kUnknown);
    EXPECT_EQ(u.At(8, 0, 5), kUnknown);
  }
}

TEST(GridExtrapolation, KnownNeighboursSummingToZeroGiveZero) {
  StandIn s(12, 1);
  RampWithClosedFaces(s, 6);
  EGrid<double, double>& u = s.Face(0);
  // Face (6, 5, 5) sees (5, 5, 5) and, through an opened neighbour above, (6, 6, 5).
  s.solver->fractions.GetFractionGrid(0, Grid_VolumeFractions::kKindFace)->At(6, 6, 5) = 1.0f;
  u.At(5, 5, 5) = 2.5;
  u.At(6, 6, 5) = -2.5;
  GridExtrapolation e;
  Extrapolate(s, e, s.solver.get(), 1);
  EXPECT_EQ(u.At(6, 5, 5), 0.0);
  EXPECT_FALSE(std::signbit(u.At(6, 5, 5)));
}

TEST(GridExtrapolation, DeepInsideASolidIsNeverFilled) {
  StandIn s(16, 2);
  // A solid slab from x = 0.85 on: faces whose solid corners average below -2 cells stay.
  s.MarkSolids([](const Vec3D<double>& p) { return 0.85 - p.x; });
  EGrid<double, double>& u = s.Face(0);
  const EGrid<float, double>& open = s.Open(0);
  for (std::int64_t q = 0; q < u.count; ++q) u.cells[q] = open.cells[q] > 0.0f ? 1.0 : kUnknown;
  GridExtrapolation e;
  Extrapolate(s, e, s.solver.get(), 12);
  const EGrid<double, double>& solid = *s.solver->boundary.GetSolidGrid();
  const double deep = -2.0 * double(float(kCell));
  int kept = 0;
  for (LONG i = 1; i < u.nx - 1; ++i) {
    double mean = 0.0;
    for (int dz = 0; dz < 2; ++dz)
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) mean += solid.At(i + dx, 7 + dy, 7 + dz);
    const bool isDeep = mean * 0.125 < deep;
    kept += isDeep;
    EXPECT_EQ(u.At(i, 7, 7) == kUnknown, isDeep) << i;
  }
  EXPECT_GT(kept, 0);
}

TEST(GridExtrapolation, ScalarChannelFromCellsAboveItsDefault) {
  StandIn s(12, 2);
  ScalarChannelD& density = s.solver->divergence;  // a fitted scalar channel, default 0
  EGrid<double, double>& g = *density.GetGrid(0);
  g.FillCells(0.0);
  g.At(5, 5, 5) = 4.0;
  GridExtrapolation e;
  e.SetScalarChannel(&density);
  e.SetLayers(1);
  e.SetActiveGrid(GridExtrapolation::kScalarGrid);
  while (e.NextIteration()) {
    if (e.GetIterationIndex() == 0) e.Prepare(0);
    s.pool.RunOnce(&e);
  }
  e.Finish();
  EXPECT_EQ(g.At(4, 5, 5), 4.0);
  EXPECT_EQ(g.At(5, 6, 5), 4.0);
  EXPECT_EQ(g.At(3, 5, 5), 0.0);
  EXPECT_EQ(g.At(4, 4, 5), 0.0);
}

TEST(GridExtrapolation, LiquidExtendsFromFacesNextToLiquid) {
  StandIn s(12, 2);
  s.MarkSolids();
  LiquidOwner liquid(*s.solver, 5);
  EGrid<double, double>& v = s.Face(1);
  for (LONG j = 0; j < v.ny; ++j) v.At(5, j, 5) = j <= 5 ? double(j) : kUnknown;
  GridExtrapolation e;
  Extrapolate(s, e, &liquid, 2, true);
  // Faces up to y 5 touch the liquid (cell 4 below them); 6 and 7 take the value below.
  for (LONG j = 2; j <= 5; ++j) EXPECT_EQ(v.At(5, j, 5), double(j)) << j;
  EXPECT_EQ(v.At(5, 6, 5), 5.0);
  EXPECT_EQ(v.At(5, 7, 5), 5.0);
  EXPECT_EQ(v.At(5, 8, 5), kUnknown);
}

// The one-pass marking of all three components gives every face the flag of the liquid rule: open
// and liquid at the face's cell or one step back along its axis.
TEST(GridExtrapolation, OnePassMarksEveryComponentForLiquids) {
  StandIn s(10, 1);
  s.MarkSolids([](const Vec3D<double>& p) { return Length(p - Vec3D<double>(0.5, 0.3, 0.5)) - 0.2; });
  LiquidOwner liquid(*s.solver, 4);
  GridExtrapolation e;
  e.SetSolver(&liquid);
  e.SetLayers(1);
  e.SetLiquidMode(true);
  ASSERT_TRUE(e.NextIteration());
  e.Prepare(0);
  e.MarkLiquidComponents(VecInt3D(0, 0, 0), VecInt3D(1000, 1000, 1000));
  const EGrid<double, double>& phi = *liquid.GetSurfaceGrid();
  const VecInt3D cells = phi.Resolution();
  auto wet = [&](LONG i, LONG j, LONG k) {
    return i >= 0 && j >= 0 && k >= 0 && i < cells.x && j < cells.y && k < cells.z && float(phi.At(i, j, k)) < 0.0f;
  };
  for (std::int32_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    const GridExtrapolation::FlagGrid* known = e.GetKnownFlags(c);
    ASSERT_NE(known, nullptr);
    const EGrid<float, double>& open = *s.solver->fractions.GetFractionGrid(c, Grid_VolumeFractions::kKindFace);
    const VecInt3D o(c == 0, c == 1, c == 2);
    int marked = 0, closed = 0;
    for (LONG k = 0; k < known->nz; ++k)
      for (LONG j = 0; j < known->ny; ++j)
        for (LONG i = 0; i < known->nx; ++i) {
          const bool want = open.At(i, j, k) > 0.0f && (wet(i, j, k) || wet(i - o.x, j - o.y, k - o.z));
          ASSERT_EQ(known->At(i, j, k) != 0, want) << i << " " << j << " " << k;
          marked += want;
          closed += open.At(i, j, k) <= 0.0f;
        }
    EXPECT_GT(marked, 100);
    EXPECT_GT(closed, 10) << "the solid closes faces";
  }
  // A slab leaves the faces outside it alone.
  GridExtrapolation slab;
  slab.SetSolver(&liquid);
  slab.SetLayers(1);
  ASSERT_TRUE(slab.NextIteration());
  slab.Prepare(0);
  slab.MarkLiquidComponents(VecInt3D(0, 0, 0), VecInt3D(1000, 1000, 3));
  for (std::int32_t c = 0; c < 3; ++c) {
    const GridExtrapolation::FlagGrid* known = slab.GetKnownFlags(c);
    for (LONG k = 0; k < known->nz; ++k)
      EXPECT_EQ(known->At(2, 1, k), k < 3 ? e.GetKnownFlags(c)->At(2, 1, k) : 0) << c << " " << k;
  }
}

TEST(GridExtrapolation, SameBitsForAnyWorkerCount) {
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    StandIn s(16, workers);
    s.MarkSolids([](const Vec3D<double>& p) { return Length(p - Vec3D<double>(0.8, 0.8, 0.8)) - 0.45; });
    s.RandomVelocities(17);
    GridExtrapolation e;
    Extrapolate(s, e, s.solver.get(), 3);
    const std::vector<double> got = s.Velocities();
    if (first.empty()) first = got;
    EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(double)), 0) << workers;
  }
}

TEST(GridExtrapolation, CopyKeepsItsFlags) {
  StandIn s(8, 1);
  s.MarkSolids();
  GridExtrapolation e;
  e.SetSolver(s.solver.get());
  e.SetLayers(2);
  e.NextIteration();
  e.Prepare(0);
  ASSERT_NE(e.GetKnownFlags(2), nullptr);
  GridExtrapolation copy(e);
  ASSERT_NE(copy.GetKnownFlags(2), e.GetKnownFlags(2));
  EXPECT_EQ(copy.GetKnownFlags(2)->Resolution(), e.GetKnownFlags(2)->Resolution());
  EXPECT_EQ(copy.GetKnownFlags(2)->GetStorageSize(), e.GetKnownFlags(2)->count + 24);
  GridExtrapolation assigned;
  assigned = e;
  EXPECT_NE(assigned.GetKnownFlags(0), nullptr);
  e.Finish();
  EXPECT_EQ(e.GetKnownFlags(0), nullptr);
}

}  // namespace
