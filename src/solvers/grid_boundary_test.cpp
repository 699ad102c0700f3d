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
  GridBoundary& Fit() {
    boundary = std::make_unique<GridBoundary>(host, f.scene.get());
    boundary->ReadParameters(0);
    EXPECT_TRUE(boundary->FitToBounds(Vec3D<double>{0, 0, 0}, Vec3D<double>{1.0, 1.0, 1.0}));
    return *boundary;
  }
  // Solid where x < wall: the level set is the signed distance to that plane.
  void PlaneSolid(double wall) {
    EGrid<double, double>* g = boundary->GetSolidGrid();
    for (std::int32_t k = 0; k < g->nz; ++k)
      for (std::int32_t j = 0; j < g->ny; ++j)
        for (std::int32_t i = 0; i < g->nx; ++i) g->At(i, j, k) = i * kCell - wall;
  }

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
  EXPECT_EQ(g->placement.resolution, (VecInt3D{10, 10, 10}));
  EXPECT_EQ(g->Resolution(), (VecInt3D{11, 11, 11}));
  EXPECT_EQ(g->At(3, 4, 5), std::numeric_limits<double>::max());
}

TEST(GridBoundary, OpenBorderLayerFollowsTheSideMask) {
  const double x = (11 - 1.5) * kCell;  // 11 nodes: the middle of the last cell
  for (const bool open : {true, false}) {
    BoundaryFixture b;
    hostkit::SetParam(b.host, GridBoundary::kParamHighX, GeData(LONG(open ? 0 : 1)));
    GridBoundary& boundary = b.Fit();
    EXPECT_EQ(boundary.IsInWallAt(x, 0.5, 0.5), open);
    EXPECT_FALSE(boundary.IsInWallAt(0.5, 0.5, 0.5));
  }
}

TEST(GridBoundary, PushOutOfSolidWithoutAGridLeavesThePointAndSaysNotMoved) {
  BoundaryFixture b;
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
  EXPECT_EQ(b.boundary->GetSolidCornerMask({0.25, 0.55, 0.55}), 0x0f);  // cell 2: only the low x corners
  EXPECT_EQ(b.boundary->GetSolidCornerMask({0.35, 0.55, 0.55}), 0x00);
  EXPECT_EQ(b.boundary->GetSolidCornerMask({0.05, 0.95, 0.55}), 0xff);  // the last cell still has its corners
  EXPECT_EQ(b.boundary->GetSolidCornerMask({0.05, 1.05, 0.55}), 0x00);  // beyond the last node
  EXPECT_EQ(b.boundary->GetSolidCornerMask({-0.15, 0.5, 0.5}), 0x00);
}

}  // namespace
