/*
 * Checks the solid level set that a grid solver queries, on a box of 10 cells of 0.1, so 11 nodes
 * per axis. The first tests overwrite the nodes with a plane, so expected positions can be worked
 * out by hand; the later ones run the threaded marking and check walls, clamping and collisions.
 * Both fixtures need the same order: host parameters first, then ReadParameters, then FitToBounds,
 * and marking only on a fitted grid.
 */
#include "solvers/grid_boundary.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/scene_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr double kCell = 0.1;

// A boundary fitted to a 10-cell box whose world and simulation units agree.
struct BoundaryFixture {
  BoundaryFixture() {
    f.scene->UpdateDomain(1.0, 1.0, kCell);
    host = f.AddProbe("container");
  }
  // Kept out of the constructor so that a test can set host parameters before the side mask is
  // read, or skip the fit altogether.
  GridBoundary& Fit() {
    boundary = std::make_unique<GridBoundary>(host, f.scene.get());
    boundary->ReadParameters(0);
    EXPECT_TRUE(boundary->FitToBounds(Vec3D<double>{0, 0, 0}, Vec3D<double>{1.0, 1.0, 1.0}));
    return *boundary;
  }
  // Solid where x < wall: the level set is the signed distance to that plane.
  void PlaneSolid(double wall) {
    // The walls are not marked here, so the plane alone decides. With wall = 0.3, node 2 holds
    // -0.1 and node 3 about 0, so x = 0.25 reads -0.05.
    EGrid<double, double>* g = boundary->GetSolidGrid();
    for (std::int32_t k = 0; k < g->nz; ++k)
      for (std::int32_t j = 0; j < g->ny; ++j)
        for (std::int32_t i = 0; i < g->nx; ++i) g->At(i, j, k) = i * kCell - wall;
  }

  // Declared first, so it is destroyed last: the boundary is built from its scene and from a host
  // it created.
  scene_fixture::SceneFixture f;
  BaseObject* host = nullptr;
  std::unique_ptr<GridBoundary> boundary;
};

TEST(GridBoundary, FitsACornerLevelSetAtTheLargestValueClosedOnEverySide) {
  BoundaryFixture b;
  GridBoundary& boundary = b.Fit();
  EXPECT_EQ(boundary.GetSideMask(), GridBoundary::kAllSides);
  const EGrid<double, double>* g = boundary.GetSolidGrid();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->layout, GridBoundary::kCornerLayout);
  // The placement counts cells while Resolution() counts nodes: 10 cells have 11 corners.
  EXPECT_EQ(g->placement.resolution, (VecInt3D{10, 10, 10}));
  EXPECT_EQ(g->Resolution(), (VecInt3D{11, 11, 11}));
  // Marking keeps the smaller of the new distance and the stored one, so the largest double gives
  // way to any real distance.
  EXPECT_EQ(g->At(3, 4, 5), std::numeric_limits<double>::max());
}

TEST(GridBoundary, OpenBorderLayerFollowsTheSideMask) {
  const double x = (11 - 1.5) * kCell;  // 11 nodes: the middle of the last cell
  for (const bool open : {true, false}) {
    BoundaryFixture b;
    // Must come before Fit, which reads the mask. The x of 0.95 lies in cell 9, the last one, and
    // counts as border only while the high side is open.
    hostkit::SetParam(b.host, GridBoundary::kParamHighX, GeData(LONG(open ? 0 : 1)));
    GridBoundary& boundary = b.Fit();
    EXPECT_EQ(boundary.IsInWallAt(x, 0.5, 0.5), open);
    EXPECT_FALSE(boundary.IsInWallAt(0.5, 0.5, 0.5));
  }
}

TEST(GridBoundary, PushOutOfSolidWithoutAGridLeavesThePointAndSaysNotMoved) {
  BoundaryFixture b;
  // No Fit, hence no grid. The point lies far outside the box, so any clamping would show as a
  // changed x.
  GridBoundary boundary(b.host, b.f.scene.get());
  Vec3D<double> p{-5.0, 0.0, 0.0};
  EXPECT_FALSE(boundary.PushOutOfSolid(p, true, 0.001));
  EXPECT_EQ(p, (Vec3D<double>{-5.0, 0.0, 0.0}));
  EXPECT_EQ(boundary.GetSolidCornerMask(p), 0);
  EXPECT_EQ(boundary.SolidDistanceAt(p), 0.0);
}

TEST(GridBoundary, PushOutOfSolidCases) {
  struct Case {
    const char* name;
    Vec3D<double> in;
    bool local;
    Vec3D<double> out;
    bool moved;
  };
  const double inset = static_cast<double>(float(kCell) * 1.001f);
  // With the plane at 0.3 and an offset of 0.001, the solid point at 0.25 ends at 0.299, where the
  // level set reads -0.001: just on the solid side of the surface.
  const Case cases[] = {
      {"free point stays", {0.5, 0.5, 0.5}, true, {0.5, 0.5, 0.5}, false},
      {"border point comes in", {0.5, 0.0, 0.5}, true, {0.5, inset, 0.5}, true},
      {"solid point ends at -offset", {0.25, 0.5, 0.5}, true, {0.3 - 0.001, 0.5, 0.5}, true},
      {"solver space", {0.25 + 2.0, 0.5 + 2.0, 0.5 + 2.0}, false, {0.299 + 2.0, 2.5, 2.5}, true},
  };
  for (const Case& c : cases) {
    BoundaryFixture b;
    b.Fit();
    b.PlaneSolid(0.3);
    if (!c.local) {
      EGrid<double, double>* g = b.boundary->GetSolidGrid();
      // Only the origin moves and the node values stay, so 2.25 in solver space is the same spot
      // as 0.25 grid-local.
      g->placement.scaledOrigin = Vec3D<double>{2.0, 2.0, 2.0};
    }
    Vec3D<double> p = c.in;
    EXPECT_EQ(b.boundary->PushOutOfSolid(p, c.local, 0.001), c.moved) << c.name;
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], c.out[a], 1e-8) << c.name << " axis " << a;
  }
}

TEST(GridBoundary, SolidCornerMask) {
  BoundaryFixture b;
  b.Fit();
  b.PlaneSolid(0.3);  // nodes with i <= 2 are solid; truncation puts -0.05 in cell 0
  EXPECT_EQ(b.boundary->GetSolidCornerMask({0.15, 0.55, 0.55}), 0xff);  // cell 1: both x layers solid
  // Nodes at i = 3 read zero up to rounding, which is not negative, so the bits from 16 up stay
  // clear.
  EXPECT_EQ(b.boundary->GetSolidCornerMask({0.25, 0.55, 0.55}), 0x0f);  // cell 2: only the low x corners
  EXPECT_EQ(b.boundary->GetSolidCornerMask({0.35, 0.55, 0.55}), 0x00);
  EXPECT_EQ(b.boundary->GetSolidCornerMask({0.05, 0.95, 0.55}), 0xff);  // the last cell still has its corners
  EXPECT_EQ(b.boundary->GetSolidCornerMask({0.05, 1.05, 0.55}), 0x00);  // beyond the last node
  // -0.15 is -1.5 cells and truncates to -1, the first index outside.
  EXPECT_EQ(b.boundary->GetSolidCornerMask({-0.15, 0.5, 0.5}), 0x00);
}

}  // namespace

// ---- walls, collisions

#include <cstring>

#include "core/worker_threads.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using Pool = ScalarGridControlThread<ScalarGridThread<iObject>, MPdata>;

struct WallFixture {
  explicit WallFixture(LONG openSide = 0) {
    f.scene->UpdateDomain(1.0, 1.0, 0.1);
    host = f.AddProbe("container");
    if (openSide) hostkit::SetParam(host, openSide, GeData(LONG(0)));
    boundary = std::make_unique<GridBoundary>(host, f.scene.get());
    boundary->ReadParameters(0);
    EXPECT_TRUE(boundary->FitToBounds(Vec3D<double>{0, 0, 0}, Vec3D<double>{1.0, 1.0, 1.0}));
  }
  // The pool is configured in cells, one fewer per axis than the nodes. A failed ASSERT_TRUE
  // leaves only this helper, and the calling test goes on with unmarked nodes.
  void Mark(LONG workers) {
    Pool pool;
    const EGrid<double, double>* g = boundary->GetSolidGrid();
    ASSERT_TRUE(pool.Configure(nullptr, g->Resolution() - VecInt3D(1, 1, 1), FALSE, {}, {}, workers, TRUE));
    pool.RunOnce(boundary.get());
  }
  scene_fixture::SceneFixture f;
  BaseObject* host = nullptr;
  std::unique_ptr<GridBoundary> boundary;
};

// Each case opens one side and leaves the opposite one closed, so swapping low and high fails at
// both ends. That matters most for y, whose mask bits run the other way round.
TEST(GridBoundaryWalls, ClosedSidesAreNegativeOpenSidesPositive) {
  const struct {
    LONG openParam;
    int axis;
    bool high;
  } cases[] = {{GridBoundary::kParamLowX, 0, false}, {GridBoundary::kParamHighX, 0, true},
               {GridBoundary::kParamLowY, 1, false}, {GridBoundary::kParamHighY, 1, true},
               {GridBoundary::kParamLowZ, 2, false}, {GridBoundary::kParamHighZ, 2, true}};
  for (const auto& c : cases) {
    WallFixture w(c.openParam);
    w.Mark(3);
    const EGrid<double, double>& g = *w.boundary->GetSolidGrid();
    const int n = g.Resolution()[c.axis];
    auto node = [&](int along) {
      int idx[3] = {5, 5, 5};
      idx[c.axis] = along;
      return g.At(idx[0], idx[1], idx[2]);
    };
    const int open = c.high ? n - 1 : 0, closed = c.high ? 0 : n - 1;
    EXPECT_GT(node(open), 0.0) << c.openParam;
    EXPECT_LT(node(closed), 0.0) << c.openParam;
    EXPECT_GT(node(n / 2), 0.0);
  }
}

TEST(GridBoundaryWalls, MarkingIsTheSameForAnyWorkerCount) {
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    WallFixture w(GridBoundary::kParamHighY);
    w.Mark(workers);
    const EGrid<double, double>& g = *w.boundary->GetSolidGrid();
    std::vector<double> got(g.cells, g.cells + g.count);
    // An untouched node still holds about 1.8e308, so the 1e300 limit catches it.
    for (double v : got) ASSERT_LT(v, 1e300) << "every node marked";
    if (first.empty())
      first = got;
    else
      EXPECT_EQ(std::memcmp(first.data(), got.data(), got.size() * sizeof(double)), 0) << workers;
  }
}

TEST(GridBoundaryWalls, ClampToDomainUsesTheSideTable) {
  // A closed floor (low y) under an open top (high y).
  WallFixture w(GridBoundary::kParamHighY);
  // Summed in float, so it is off from 0.1 by about 1.5e-9, well within the 1e-6 tolerance below.
  const double lo = double(0.1f + 0.0f);
  const struct {
    Vec3D<double> p;
    bool collided;
    Vec3D<double> position, normal;
  } cases[] = {
      {{0.5, 0.01, 0.5}, true, {0.5, lo, 0.5}, {0, 1, 0}},   // below the floor: up
      {{0.5, 0.99, 0.5}, false, {0.5, 0.99, 0.5}, {0, 0, 0}},  // above the open top: through
      {{0.99, 0.5, 0.5}, true, {1.0 - lo, 0.5, 0.5}, {-1, 0, 0}},  // one cell in from the 10-cell box
  };
  for (const auto& c : cases) {
    BoundaryCollision r;
    EXPECT_EQ(w.boundary->ClampToDomain(c.p, r, 0.0f), c.collided);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(r.position[a], c.position[a], 1e-6);
      EXPECT_EQ(r.normal[a], c.normal[a]);
    }
  }
}

TEST(GridBoundaryWalls, ResolveCollisionWithoutAGridSaysNo) {
  scene_fixture::SceneFixture f;
  GridBoundary boundary(f.AddProbe("container"), f.scene.get());
  BoundaryCollision r;
  // Stale values go in to show that the record is reset even when there is no grid to ask.
  r.collided = true;
  r.depth = 7.0;
  const Vec3D<double> p{0.3, -2.0, 0.4};
  EXPECT_FALSE(boundary.ResolveCollision(p, true, r, 0.01));
  EXPECT_FALSE(r.collided);
  EXPECT_EQ(r.position, p);
  EXPECT_EQ(r.depth, 0.0);
  EXPECT_FALSE(boundary.HasSolidGrid());
}

TEST(GridBoundaryWalls, ResolveCollisionAgainstASolid) {
  WallFixture w;
  w.Mark(2);
  // A solid half space x < 0.4 on top of the walls.
  EGrid<double, double>& g = *w.boundary->GetSolidGrid();
  // Taking the minimum joins the half space to the marked walls. At x = 0.35 the nodes -0.1 and 0
  // blend to -0.05, so the point moves 0.05 to reach 0.4.
  for (int k = 0; k < g.nz; ++k)
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) g.At(i, j, k) = std::min(g.At(i, j, k), i * 0.1 - 0.4);
  BoundaryCollision r;
  EXPECT_TRUE(w.boundary->ResolveCollision({0.35, 0.5, 0.5}, false, r, 0.0));
  EXPECT_NEAR(r.position.x, 0.4, 1e-6);
  EXPECT_NEAR(r.normal.x, 1.0, 1e-9);
  // The record is reused from the hit above, so its x normal has to be overwritten: a miss reports
  // (0, 1, 0).
  EXPECT_FALSE(w.boundary->ResolveCollision({0.6, 0.5, 0.5}, false, r, 0.0));
  EXPECT_EQ(r.normal, (Vec3D<double>{0, 1, 0}));
}

}  // namespace
