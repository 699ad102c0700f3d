// The sand step on a liquid container (water_test_fixture.h): the yield rule, the phase schedule,
// rigid regions (their shape, their order, their motion), sliding and wall friction, a gas
// container, and the same bits for any worker count.
#include "fluids/grid_sand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "fluids/water_test_fixture.h"

namespace {

using namespace water_test;

constexpr LONG kSandNode = 1300146;
constexpr LONG kGasNode = 1300002;

inline constexpr EngineClassRow kSandRows[] = {
    {kLiquidContainer, MakeEngineObject<WaterSolver>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {water_test::kAdvectionNode, MakeEngineObject<ParticleAdvection>},
    {kBoxNode, MakeEngineObject<EmittingBox>},
    {kSandNode, MakeEngineObject<Grid_Sand>},
    {kGasNode, MakeEngineObject<FluidSolver>},
    {grid_ops::kScalarNode, MakeEngineObject<ScalarGridChannel<double, DGrid>>},
    {grid_ops::kCutNode, MakeEngineObject<grid_ops::CutConstraint>},
};

// A liquid container of n cells a side (with its liquid below `height` cells and left of `width`)
// and a sand node with the host node's initial values linked to it.
struct SandScene {
  explicit SandScene(LONG workers = 1, std::int32_t n = 8, std::int32_t height = 4, std::int32_t width = 1000)
      : w(workers, n) {
    w.factory = EngineFactory(kSandRows);
    RegisterPlainNode(kSandNode);
    RegisterPlainNode(kGasNode);
    RegisterPlainNode(grid_ops::kScalarNode);
    RegisterPlainNode(grid_ops::kCutNode);
    sand = w.doc.Add(kSandNode, "sand", w.root);
    hostkit::SetParam(sand, Grid_Sand::kParamSolver, GeData(static_cast<BaseList2D*>(w.container)));
    for (const auto& [id, value] : {std::pair<LONG, double>{Grid_Sand::kParamFriction, 0.9},
                                    {Grid_Sand::kParamCohesion, 0.1},
                                    {Grid_Sand::kParamYieldSlope, 50.0},
                                    {Grid_Sand::kParamWallFriction, 0.9}})
      hostkit::SetParam(sand, id, GeData(value));
    w.FillLattice([height, width](const VecInt3D& c) { return c.y < height && c.x < width; });
    w.Sync();
  }

  Grid_Sand* Sand() const { return dynamic_cast<Grid_Sand*>(w.scene->GetContainer(kCategoryOperator).Find(sand)); }
  WaterSolver* Solver() const { return w.Solver(); }
  DGrid& Face(int c) const { return *Solver()->GetVelocityChannel()->GetGrid(c); }
  EGrid<float, double>& Open(int c) const {
    return *Solver()->GetSolidFractions()->GetFractionGrid(c, Grid_VolumeFractions::kKindFace);
  }
  DGrid& Surface() const { return *Solver()->GetSurfaceGrid(); }
  std::vector<double>& Pressure() const {
    return Solver()->GetFreeSurfaceProjection().GetCGSolver().GetSolution();
  }
  VecInt3D Cells() const { return Face(0).Resolution() - VecInt3D(1, 0, 0); }

  // After one substep the solver holds its grids; a test then sets them as it likes: no liquid,
  // every face open, pressure 1, no motion.
  void Blank() {
    ASSERT_TRUE(w.Substep());
    const VecInt3D n = Cells();
    ASSERT_EQ(Surface().Resolution(), n);
    ASSERT_EQ(std::int64_t(Pressure().size()), std::int64_t(n.x) * n.y * n.z);
    Surface().FillCells(1.0);
    std::fill(Pressure().begin(), Pressure().end(), 1.0);
    for (int c = 0; c < 3; ++c) {
      Face(c).FillCells(0.0);
      Open(c).FillCells(1.0f);
    }
  }
  void Liquid(std::int32_t i, std::int32_t j, std::int32_t k) { Surface().At(i, j, k) = -1.0; }

  // One step of the sand alone, as the scene's iterative pool runs it; `inspect` sees the step's
  // grids before they are freed.
  void Step(LONG workers, const std::function<void(const Grid_Sand&)>& inspect = {}) {
    Grid_Sand& s = *Sand();
    w.scene->SetThreads(workers);
    ASSERT_TRUE(s.ReadParameters(0));
    ASSERT_TRUE(s.ResolveLinks(0));
    s.MarkDirty(false);
    s.Prepare(0);
    s.PrepareExecute(0);
    ASSERT_TRUE(s.HasState(kStateDataReady));
    while (s.NextIteration()) grid_ops::RunPoolPass(s, workers);
    if (inspect) inspect(s);
    s.Finish();
  }

  SandScene(const SandScene&) = delete;
  LiquidScene w;
  BaseObject* sand = nullptr;
};

std::vector<double> Faces(const SandScene& s) {
  std::vector<double> all;
  for (int c = 0; c < 3; ++c) all.insert(all.end(), s.Face(c).cells, s.Face(c).cells + s.Face(c).count);
  return all;
}

TEST(SandCell, YieldRule) {
  const double a = 0.9, b = 45.0, d = 0.1, s = -1000.0;
  const double shear[6] = {0, 0, 0, 2.0, 0, 0};
  const double none[6] = {0, 0, 0, 0, 0, 0};
  const struct {
    const char* name;
    const double* D;
    double p, factor, cohesion;
    std::int32_t state;
  } cases[] = {
      {"zero strain rate: rigid with the defaults", none, 5.0, 1.0, d, Grid_Sand::kRigid},
      {"pressure exactly 0: rigid whatever the stress", shear, 0.0, 1.0, d, Grid_Sand::kRigid},
      {"shear under pressure slides", shear, 5.0, 1.0, d, Grid_Sand::kSliding},
      {"a small constraint factor keeps it rigid", shear, 5.0, 1e-6, d, Grid_Sand::kRigid},
      {"no strain rate and no cohesion slides without stress", none, 5.0, 1.0, 0.0, Grid_Sand::kSliding},
  };
  for (const auto& c : cases) {
    double out[6];
    EXPECT_EQ(Grid_Sand::ClassifyCell(c.D, s, c.p, c.factor, a, b, c.cohesion, out), c.state) << c.name;
    for (int q = 0; q < 6; ++q) {
      const double norm = std::sqrt(2.0 * 2.0 * 2.0);
      const double want = c.state == Grid_Sand::kRigid ? s * c.D[q]
                          : c.D == none                ? 0.0
                                                       : -std::sqrt(3.0) * a * c.p * c.D[q] / norm;
      EXPECT_DOUBLE_EQ(out[q], want) << c.name << ", component " << q;
      EXPECT_TRUE(std::isfinite(out[q])) << c.name;
    }
  }
}

TEST(Sand, EngineObjectAndParameters) {
  SandScene s;
  Grid_Sand& sand = *s.Sand();
  EXPECT_EQ(sand.GetTypeId(), 0);
  EXPECT_EQ(sand.GetCategory(), kCategoryOperator);
  ULONG flags = 0;
  sand.GetDataFlags(flags);
  EXPECT_EQ(flags, 64u);
  EXPECT_TRUE(sand.IsIterative());
  EXPECT_FALSE(sand.IsSerial());
  EXPECT_FALSE(sand.PrepareEachIteration());
  EXPECT_EQ(sand.GetStageMask(), 1u << kStageFlip);
  EXPECT_EQ(sand.GetPriority(), 0);
  EXPECT_EQ(sand.GetIterationCount(), 4);
  ASSERT_TRUE(sand.ReadParameters(0));
  EXPECT_EQ(sand.GetFriction(), 0.9);
  EXPECT_EQ(sand.GetYieldScale(), 50.0 * 0.9);
  EXPECT_EQ(sand.GetWallFriction(), 0.9);
  EXPECT_EQ(sand.GetCohesion(), 0.1);
  EXPECT_EQ(sand.GetDensity(), 1.0);
  ASSERT_TRUE(sand.ResolveLinks(0));
  EXPECT_EQ(sand.GetDensity(), 1000.0);  // the liquid's
  EXPECT_EQ(sand.GetPorts().GetPort(Grid_Sand::SandPortData::kVelocity), s.Solver()->GetVelocityChannel());
  EXPECT_EQ(sand.GetPorts().GetPort(Grid_Sand::SandPortData::kDensity), nullptr);
  // Parameters the node lacks read as 0.
  BaseObject* bare = s.w.doc.Add(kSandNode, "bare", s.w.root);
  s.w.Sync();
  auto* other = dynamic_cast<Grid_Sand*>(s.w.scene->GetContainer(kCategoryOperator).Find(bare));
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->ReadParameters(0));
  EXPECT_EQ(other->GetFriction(), 0.0);
  EXPECT_EQ(other->GetYieldScale(), 0.0);
  // Without a solver, or at simulation time 0, the step is not ready.
  ASSERT_TRUE(other->ResolveLinks(0));
  other->Prepare(0);
  EXPECT_FALSE(other->HasState(kStateDataReady));
  s.w.scene->GetFrameTime().simulatedTime = 0.0;
  sand.Prepare(0);
  EXPECT_FALSE(sand.HasState(kStateDataReady));
}

// Which passes a step runs, and whether the rigid work runs.
TEST(Sand, PhaseSchedule) {
  const struct {
    const char* name;
    bool liquid, sliding;
    std::int32_t passes;
    bool rigidWork;
  } cases[] = {
      {"no liquid: no rigid cell, no region work, no sliding pass", false, false, 4, false},
      {"liquid at rest: rigid, no sliding pass", true, false, 4, true},
      {"liquid under shear: the sliding pass runs", true, true, 5, true},
  };
  for (const auto& c : cases) {
    SandScene s;
    s.Blank();
    const VecInt3D n = s.Cells();
    if (c.liquid)
      for (std::int32_t k = 1; k + 1 < n.z; ++k)
        for (std::int32_t j = 1; j + 1 < n.y; ++j)
          for (std::int32_t i = 1; i + 1 < n.x; ++i) s.Liquid(i, j, k);
    // A shear in the middle layer: u grows with y there.
    if (c.sliding)
      for (std::int32_t k = 0; k < n.z; ++k)
        for (std::int32_t i = 0; i <= n.x; ++i) s.Face(0).At(i, n.y / 2, k) = 5.0;
    s.Step(1, [&](const Grid_Sand& sand) {
      EXPECT_EQ(sand.GetPassCount(), c.passes) << c.name;
      EXPECT_EQ(sand.RanRigidWork(), c.rigidWork) << c.name;
      EXPECT_EQ(sand.GetSlidingCellCount() > 0, c.sliding) << c.name;
    });
  }
}

// Regions by repeated sweeps, as a reference for order and shape: labels of the rigid cells.
std::vector<Grid_Sand::Region> SweptRegions(const Grid<std::int32_t>& states) {
  std::vector<std::int32_t> st(states.cells, states.cells + states.count);
  const std::int32_t nx = states.nx, ny = states.ny, nz = states.nz;
  std::vector<Grid_Sand::Region> regions;
  auto idx = [&](std::int32_t i, std::int32_t j, std::int32_t k) { return (std::int64_t(k) * ny + j) * nx + i; };
  for (std::int32_t k = 0; k < nz; ++k)
    for (std::int32_t j = 0; j < ny; ++j)
      for (std::int32_t i = 0; i < nx; ++i) {
        if (st[std::size_t(idx(i, j, k))] != Grid_Sand::kRigid) continue;
        const std::int32_t L = -1 - std::int32_t(regions.size());
        regions.push_back({{i, j, k, std::int32_t(idx(i, j, k))}});
        st[std::size_t(idx(i, j, k))] = L;
        for (bool changed = true; changed;) {
          changed = false;
          for (std::int32_t z = 1; z + 1 < nz; ++z)
            for (std::int32_t y = 1; y + 1 < ny; ++y)
              for (std::int32_t x = 1; x + 1 < nx; ++x) {
                const std::int64_t c = idx(x, y, z);
                if (st[std::size_t(c)] != Grid_Sand::kRigid) continue;
                const std::int64_t around[6] = {c - 1, c + 1, c - nx, c + nx, c - std::int64_t(nx) * ny,
                                                c + std::int64_t(nx) * ny};
                if (std::none_of(std::begin(around), std::end(around),
                                 [&](std::int64_t a) { return st[std::size_t(a)] == L; }))
                  continue;
                st[std::size_t(c)] = L;
                regions.back().push_back({x, y, z, std::int32_t(c)});
                changed = true;
              }
        }
      }
  return regions;
}

bool SameRegions(const std::vector<Grid_Sand::Region>& a, const std::vector<Grid_Sand::Region>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t r = 0; r < a.size(); ++r) {
    if (a[r].size() != b[r].size()) return false;
    for (std::size_t c = 0; c < a[r].size(); ++c)
      if (a[r][c].index != b[r][c].index || a[r][c].x != b[r][c].x || a[r][c].y != b[r][c].y || a[r][c].z != b[r][c].z)
        return false;
  }
  return true;
}

TEST(SandRegions, EdgeContactTwoRegionsFaceContactOne) {
  const struct {
    const char* name;
    std::vector<VecInt3D> cells;
    std::size_t regions;
  } cases[] = {
      {"along an edge", {{2, 2, 2}, {3, 3, 2}}, 2},
      {"at a corner", {{2, 2, 2}, {3, 3, 3}}, 2},
      {"on a face", {{2, 2, 2}, {3, 2, 2}}, 1},
      {"a bent row", {{2, 2, 2}, {3, 2, 2}, {3, 3, 2}, {3, 3, 3}}, 1},
  };
  for (const auto& c : cases) {
    SandScene s;
    s.Blank();
    for (const VecInt3D& cell : c.cells) s.Liquid(cell.x, cell.y, cell.z);
    s.Step(1, [&](const Grid_Sand& sand) {
      EXPECT_EQ(sand.GetRigidCellCount(), std::int32_t(c.cells.size())) << c.name;
      EXPECT_EQ(sand.GetRegions().size(), c.regions) << c.name;
    });
  }
}

// The fill keeps the order of repeated sweeps on a random lattice of rigid cells, and ends with
// hundreds of regions.
TEST(SandRegions, FillKeepsTheSweepOrderAndEndsWithManyRegions) {
  const struct {
    const char* name;
    std::function<bool(std::int32_t, std::int32_t, std::int32_t, std::mt19937&)> liquid;
    std::size_t atLeast;
  } cases[] = {
      {"random, 60% liquid", [](std::int32_t, std::int32_t, std::int32_t, std::mt19937& g) { return g() % 10 < 6; }, 2},
      {"isolated cells", [](std::int32_t i, std::int32_t j, std::int32_t k, std::mt19937&) {
         return i % 2 == 1 && j % 2 == 1 && k % 2 == 1;
       }, 300},
      {"a block with a notch and a hole", [](std::int32_t i, std::int32_t j, std::int32_t k, std::mt19937&) {
         return i >= 2 && i < 11 && j >= 2 && j < 9 && k >= 3 && k < 10 && !(i < 5 && j < 4) && !(i == 7 && j == 5);
       }, 1},
      {"a diagonal staircase", [](std::int32_t i, std::int32_t j, std::int32_t k, std::mt19937&) {
         return (i + j == 12 || i + j == 13) && k >= 2 && k < 5;
       }, 1},
  };
  // Three workers join their slabs' cells apart, then across the slabs.
  for (const auto& c : cases)
    for (LONG workers : {1, 3}) {
      SandScene s(1, 14);
      s.Blank();
      const VecInt3D n = s.Cells();
      std::mt19937 gen(7);
      for (std::int32_t k = 1; k + 1 < n.z; ++k)
        for (std::int32_t j = 1; j + 1 < n.y; ++j)
          for (std::int32_t i = 1; i + 1 < n.x; ++i)
            if (c.liquid(i, j, k, gen)) s.Liquid(i, j, k);
      s.Step(workers, [&](const Grid_Sand& sand) {
        EXPECT_GE(sand.GetRegions().size(), c.atLeast) << c.name;
        EXPECT_TRUE(SameRegions(sand.GetRegions(), SweptRegions(*sand.GetCellStates()))) << c.name << " on " << workers;
        std::size_t cells = 0;
        for (std::size_t r = 0; r < sand.GetRegions().size(); ++r)
          for (const Grid_Sand::RegionCell& cell : sand.GetRegions()[r]) {
            EXPECT_EQ(sand.GetRegionLabels()->cells[cell.index], std::int32_t(r));
            ++cells;
          }
        EXPECT_EQ(std::int32_t(cells), sand.GetRigidCellCount()) << c.name;
      });
    }
}

// A rigid block that moves as a body keeps its motion: translation and a turn about each axis.
TEST(SandRegions, ARigidBlockKeepsItsMotion) {
  const struct {
    const char* name;
    Vec3D<double> V, omega;
  } cases[] = {
      {"translation", {0.3, -0.2, 0.1}, {}},
      {"turn about z", {}, {0, 0, 2.0}},
      {"turn about x and translation", {0.1, 0, 0}, {1.5, 0, 0}},
  };
  for (const auto& c : cases) {
    SandScene s(1, 10);
    s.Blank();
    const VecInt3D n = s.Cells();
    const double h = s.Face(0).placement.cellSizeAxis.x;
    const Vec3D<double> o = s.Face(0).placement.scaledOrigin;
    // The block's cells 3..6 on every axis; its centre of mass.
    const Vec3D<double> X = o + Vec3D<double>(5.0 * h, 5.0 * h, 5.0 * h);
    auto field = [&](const Vec3D<double>& p) {
      const Vec3D<double> r = p - X;
      return c.V + Vec3D<double>(c.omega.y * r.z - c.omega.z * r.y, c.omega.z * r.x - c.omega.x * r.z,
                                 c.omega.x * r.y - c.omega.y * r.x);
    };
    const Vec3D<double> at[3] = {{0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
    for (int a = 0; a < 3; ++a) {
      DGrid& f = s.Face(a);
      for (std::int32_t k = 0; k < f.nz; ++k)
        for (std::int32_t j = 0; j < f.ny; ++j)
          for (std::int32_t i = 0; i < f.nx; ++i)
            f.At(i, j, k) = field(o + Vec3D<double>((i + at[a].x) * h, (j + at[a].y) * h, (k + at[a].z) * h))[a];
    }
    for (std::int32_t k = 3; k < 7; ++k)
      for (std::int32_t j = 3; j < 7; ++j)
        for (std::int32_t i = 3; i < 7; ++i) s.Liquid(i, j, k);
    ASSERT_LT(6, n.x - 1);
    const std::vector<double> before = Faces(s);
    s.Step(1, [&](const Grid_Sand& sand) {
      EXPECT_EQ(sand.GetRigidCellCount(), 64) << c.name;
      EXPECT_EQ(sand.GetRegions().size(), 1u) << c.name;
    });
    const std::vector<double> after = Faces(s);
    double worst = 0.0;
    for (std::size_t q = 0; q < before.size(); ++q) worst = std::max(worst, std::abs(after[q] - before[q]));
    EXPECT_LT(worst, 1e-12) << c.name;
  }
}

// Every face of a sliding cell keeps its sign and loses speed, down to a stop; faces at rest
// stay at rest.
TEST(SandFriction, SlidingNeverReverses) {
  SandScene s(1, 10);
  s.Blank();
  const VecInt3D n = s.Cells();
  // Every liquid cell slides: no yield slope, no cohesion, a high pressure.
  hostkit::SetParam(s.sand, Grid_Sand::kParamYieldSlope, GeData(0.0));
  hostkit::SetParam(s.sand, Grid_Sand::kParamCohesion, GeData(0.0));
  std::fill(s.Pressure().begin(), s.Pressure().end(), 2e4);
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> speed(-1.0, 1.0);
  for (int a = 0; a < 3; ++a)
    for (std::int64_t q = 0; q < s.Face(a).count; ++q) s.Face(a).cells[q] = q % 7 == 0 ? 0.0 : speed(gen);
  for (std::int32_t k = 1; k + 1 < n.z; ++k)
    for (std::int32_t j = 1; j + 1 < n.y; ++j)
      for (std::int32_t i = 1; i + 1 < n.x; ++i) s.Liquid(i, j, k);
  const std::vector<double> before = Faces(s);
  s.Step(1, [&](const Grid_Sand& sand) {
    EXPECT_EQ(sand.GetRigidCellCount(), 0);
    EXPECT_GT(sand.GetSlidingCellCount(), 0);
  });
  const std::vector<double> after = Faces(s);
  std::int64_t stopped = 0, slowed = 0;
  for (std::size_t q = 0; q < before.size(); ++q) {
    EXPECT_GE(after[q] * before[q], 0.0) << q;
    EXPECT_LE(std::abs(after[q]), std::abs(before[q])) << q;
    if (before[q] == 0.0) {
      EXPECT_EQ(after[q], 0.0) << q;
    }
    stopped += before[q] != 0.0 && after[q] == 0.0;
    slowed += after[q] != 0.0 && std::abs(after[q]) < std::abs(before[q]);
  }
  EXPECT_GT(stopped, 0);
  EXPECT_GT(slowed, 0);
}

// A closed u face loses speed by the tangential speed of the open faces around it, and keeps it
// when none is open.
TEST(SandFriction, WallFaces) {
  const double u = 1.0, vSpeed = 0.3, wSpeed = 0.1, mu = 0.9;
  const struct {
    const char* name;
    bool vOpen, wOpen;
    double after;
  } cases[] = {
      {"no open neighbour keeps its speed", false, false, u},
      {"v open", true, false, u * (1.0 - vSpeed * mu / u)},
      {"w open", false, true, u * (1.0 - wSpeed * mu / u)},
      {"both open: their mean", true, true, u * (1.0 - 0.5 * (vSpeed + wSpeed) * mu / u)},
  };
  for (const auto& c : cases) {
    SandScene s;
    s.Blank();
    s.Face(0).FillCells(u);
    s.Face(1).FillCells(vSpeed);
    s.Face(2).FillCells(wSpeed);
    s.Open(0).FillCells(0.0f);
    s.Open(1).FillCells(c.vOpen ? 1.0f : 0.0f);
    s.Open(2).FillCells(c.wOpen ? 1.0f : 0.0f);
    // Only the u faces are closed when a neighbour is open: the v and w faces then keep theirs.
    s.Step(1);
    const VecInt3D n = s.Cells();
    EXPECT_NEAR(s.Face(0).At(3, 3, 3), c.after, 1e-12) << c.name;
    // A face whose stencil would leave the grid is left alone.
    EXPECT_EQ(s.Face(0).At(n.x, 3, 3), u) << c.name;
    EXPECT_EQ(s.Face(0).At(3, 0, 3), u) << c.name;
  }
}

// A density channel on cells of its own is sampled at the liquid's cell centres, wherever its grid
// lies: a uniform 500 gives the rigid stress -500 dx^2 / dt D, and no read leaves its grid.
TEST(Sand, DensityChannelIsSampledAtTheCellCentres) {
  const struct {
    const char* name;
    int coarsen;   // cells of the liquid's per channel cell
    int extent;    // channel cells a side; 0: the liquid's box
  } cases[] = {
      {"the liquid's cells", 1, 0},
      {"coarser cells", 2, 0},
      {"a small grid in a corner", 1, 2},
  };
  for (const auto& c : cases) {
    SandScene s;
    BaseObject* node = s.w.doc.Add(grid_ops::kScalarNode, "density", s.w.root);
    hostkit::SetParam(s.sand, Grid_Sand::kParamDensityChannel, GeData(static_cast<BaseList2D*>(node)));
    s.w.Sync();
    s.Blank();
    auto* channel = dynamic_cast<ScalarChannelD*>(
        s.w.scene->FindObject(node, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny));
    ASSERT_NE(channel, nullptr);
    const GridSpace& p = s.Face(0).placement;
    const VecInt3D n = c.extent ? VecInt3D(c.extent, c.extent, c.extent)
                                : VecInt3D(p.resolution.x / c.coarsen, p.resolution.y / c.coarsen,
                                           p.resolution.z / c.coarsen);
    const Vec3D<double> size = c.extent ? p.spacing * double(c.extent) : p.size;
    std::unique_ptr<DGrid, void (*)(DGrid*)> domain(DGrid::Create(n, size, p.cellSize * float(c.coarsen), 60, p.origin),
                                                    [](DGrid* g) { gDelete(g); });
    ASSERT_TRUE(domain);
    ASSERT_TRUE(channel->SetResolution(domain.get(), 60, 500.0));
    // A slow shear of the one liquid cell keeps it rigid: D_xy = 0.5e-6 / dx.
    for (std::int32_t k = 0; k < s.Face(0).nz; ++k)
      for (std::int32_t j = 0; j < s.Face(0).ny; ++j)
        for (std::int32_t i = 0; i < s.Face(0).nx; ++i) s.Face(0).At(i, j, k) = 1e-6 * j;
    s.Liquid(4, 4, 4);
    const double dx = double(float(kCell)), dt = s.w.scene->GetFrameTime().step;  // cell sizes are single
    s.Step(1, [&](const Grid_Sand& sand) {
      EXPECT_EQ(sand.GetRigidCellCount(), 1) << c.name;
      EXPECT_NEAR(sand.GetStressGrid(Grid_Sand::kXY)->At(4, 4, 4), -500.0 * dx * dx / dt * 0.5e-6 / dx, 1e-12)
          << c.name;
    });
  }
}

// A constraint that answers 0 leaves a cell without sand (its strain rate kept); it is asked at
// the cell's centre in the scene, the grid's origin included.
TEST(Sand, ConstraintsGateCellsAtTheirCentres) {
  SandScene s;
  BaseObject* cut = s.w.doc.Add(grid_ops::kCutNode, "cut", s.w.root);
  hostkit::SetParam(cut, grid_ops::kParamCutBelow, GeData(0.3));
  hostkit::AddToList(s.sand, Grid_Sand::kParamConstraints, cut);
  s.w.Sync();
  s.Blank();
  const Vec3D<double> o = s.Face(0).placement.scaledOrigin;
  const double h = s.Face(0).placement.cellSizeAxis.x;
  for (std::int32_t i = 1; i < 6; ++i) s.Liquid(i, 3, 3);
  for (std::int32_t i = 0; i <= s.Cells().x; ++i) s.Face(0).At(i, 3, 3) = 0.01 * i;  // D_xx = 0.1 / dx
  ASSERT_LT(o.x, 0.0);  // the wall layer: without the origin cell 3 would pass
  s.Step(1, [&](const Grid_Sand& sand) {
    std::int32_t open = 0;
    for (std::int32_t i = 1; i < 6; ++i) {
      const bool gated = o.x + (i + 0.5) * h < 0.3;
      open += !gated;
      if (gated) {
        EXPECT_EQ(sand.GetCellStates()->At(i, 3, 3), Grid_Sand::kNoSand) << i;
        EXPECT_NEAR(sand.GetStressGrid(Grid_Sand::kXX)->At(i, 3, 3), 0.01 / double(float(kCell)), 1e-9) << i;
      } else {
        EXPECT_NE(sand.GetCellStates()->At(i, 3, 3), Grid_Sand::kNoSand) << i;
      }
    }
    EXPECT_EQ(open, 2);
    EXPECT_EQ(sand.GetRigidCellCount() + sand.GetSlidingCellCount(), open);
  });
}

TEST(Sand, GasContainerIsNotReadyAndSaysSoOnce) {
  SandScene s;
  BaseObject* gas = s.w.doc.Add(kGasNode, "gas", s.w.root);
  hostkit::SetParam(s.sand, Grid_Sand::kParamSolver, GeData(static_cast<BaseList2D*>(gas)));
  s.w.Sync();
  hostimpl::ClearLogs();
  Grid_Sand& sand = *s.Sand();
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(sand.ResolveLinks(0));
    sand.Prepare(0);
    EXPECT_FALSE(sand.HasState(kStateDataReady));
    sand.Finish();
  }
  std::int32_t lines = 0;
  for (const std::string& line : hostimpl::ConsoleLines()) lines += line.find("sand needs a liquid") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// Through the scene: a falling column with sand gives the same bits for 1, 2, 3 and 8 workers,
// with rigid and sliding cells on the way.
TEST(Sand, SameBitsForAnyWorkerCount) {
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    SandScene s(workers, 10, 6, 4);
    // Enough cohesion that slowly moving cells stay rigid.
    hostkit::SetParam(s.sand, Grid_Sand::kParamCohesion, GeData(200.0));
    s.w.Sync();
    std::int32_t rigid = 0, sliding = 0;
    for (int step = 0; step < 4; ++step) {
      ASSERT_TRUE(s.w.Substep());
      rigid += s.Sand()->GetRigidCellCount();
      sliding += s.Sand()->GetSlidingCellCount();
    }
    EXPECT_GT(rigid, 0) << workers;
    EXPECT_GT(sliding, 0) << workers;
    const std::vector<double> state = s.w.State();
    if (first.empty()) {
      first = state;
    } else {
      EXPECT_TRUE(state == first) << workers << " workers";
    }
  }
}

}  // namespace
