#include "geometry/voxeliser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "geometry/geometry_test_shapes.h"
#include "geometry/test_sphere_mesh.h"
#include "host/threads.h"

namespace {

using namespace QUARN_GLOBAL;
using DGrid = EGrid<double, double>;

constexpr double kLargest = std::numeric_limits<double>::max();

struct GridDeleter {
  void operator()(DGrid* g) const { gDelete(g); }
};
using GridPtr = std::unique_ptr<DGrid, GridDeleter>;

// Fixes the host's processor count for one test.
class VoxeliserTest : public ::testing::Test {
 protected:
  void TearDown() override { hostimpl::SetCPUCount(0); }
};

// A record as the mesh volume configures it before each run.
void Configure(VolumeVoxeliser& vox, LONG threads, double shell = 1.0, bool invert = false) {
  vox.invert = invert;
  vox.band = 3;
  vox.shellFraction = shell;
  vox.word = 1;
  vox.distanceRange = -1e7;
  vox.workerValues.assign(std::size_t(threads), 0.0);
}

Vec3D<double> NodePosition(const DGrid& g, int i, int j, int k) {
  const GridSpace& p = g.placement;
  return Vec3D<double>(p.scaledOrigin.x + i * p.cellSizeAxis.x, p.scaledOrigin.y + j * p.cellSizeAxis.y,
                       p.scaledOrigin.z + k * p.cellSizeAxis.z);
}

std::vector<double> Cells(const DGrid& g) { return std::vector<double>(g.cells, g.cells + g.count); }

const Vec3D<double> kCentre(0.013, -0.021, 0.007);

// ---- failures and binding ----

TEST_F(VoxeliserTest, RefusesMissingInputAndLeavesTheGridUntouched) {
  TriMesh empty;
  TriMesh box = geometry_test::MakeBoxMesh(Vector(1, 1, 1));
  GridPtr grid(DGrid::Create(VecInt3D(5, 5, 5), Vec3D<double>(4, 4, 4), 1.0f, 14, Vec3D<double>(-2, -2, -2)));
  ASSERT_TRUE(grid);
  grid->Fill(7.0);
  VolumeVoxeliser vox;
  struct Case {
    const char* name;
    const TriMesh* mesh;
    VolumeVoxeliser* record;
    DGrid* grid;
  } cases[] = {
      {"mesh without vertices", &empty, &vox, grid.get()},
      {"no mesh", nullptr, &vox, grid.get()},
      {"no grid", &box, &vox, nullptr},
      {"no record", &box, nullptr, grid.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VolumeVoxeliser::Voxelise(c.mesh, c.record, c.grid, true, 2));
    for (double v : Cells(*grid)) ASSERT_EQ(v, 7.0);
    EXPECT_EQ(vox.mesh, nullptr);
  }
}

TEST_F(VoxeliserTest, MeshWithoutTrianglesLeavesEveryNodeAtTheLargestDouble) {
  TriMesh mesh;
  mesh.Resize(0, 3);
  GridPtr grid(DGrid::Create(VecInt3D(4, 4, 4), Vec3D<double>(3, 3, 3), 1.0f, 14, Vec3D<double>()));
  VolumeVoxeliser vox;
  Configure(vox, 2);
  EXPECT_TRUE(VolumeVoxeliser::Voxelise(&mesh, &vox, grid.get(), true, 2));
  for (double v : Cells(*grid)) ASSERT_EQ(v, kLargest);
  EXPECT_EQ(vox.distanceRange, -1e7);  // pass 2 never ran
}

TEST_F(VoxeliserTest, AttachGridSizesTheIndexGridsToTheNodes) {
  VolumeVoxeliser vox;
  GridPtr grid(DGrid::Create(VecInt3D(3, 4, 5), Vec3D<double>(2, 3, 4), 1.0f, 14, Vec3D<double>()));
  VolumeVoxeliser::AttachGrid(&vox, grid.get());
  EXPECT_EQ(vox.grid, grid.get());
  for (const VoxelIndexGrid* g : {&vox.closestTriangle, &vox.crossingCounts}) {
    EXPECT_EQ(g->Resolution(), VecInt3D(3, 4, 5));
    EXPECT_EQ(g->layout, 3);
  }
  for (std::int64_t n = 0; n < 60; ++n) {
    EXPECT_EQ(vox.closestTriangle.cells[n], -1);
    EXPECT_EQ(vox.crossingCounts.cells[n], 0);
  }
  EXPECT_EQ(vox.GetClosestTriangle(0), -1);
  EXPECT_EQ(vox.GetClosestTriangle(-1), -1);
  EXPECT_EQ(vox.GetClosestTriangle(60), -1);

  // A grid without nodes rebinds the record but keeps the index grids.
  DGrid none;
  VolumeVoxeliser::AttachGrid(&vox, &none);
  EXPECT_EQ(vox.grid, &none);
  EXPECT_EQ(vox.closestTriangle.Resolution(), VecInt3D(3, 4, 5));
  EXPECT_EQ(vox.crossingCounts.Resolution(), VecInt3D(3, 4, 5));
}

// ---- workers ----

TEST_F(VoxeliserTest, SweepCodesAreDealtRoundRobinToAtMostEightWorkers) {
  struct Case {
    LONG workers;
    std::vector<std::vector<std::int32_t>> codes;  // per worker
  } cases[] = {
      {1, {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {2, {{0, 2, 4, 6}, {1, 3, 5, 7}}},
      {3, {{0, 3, 6}, {1, 4, 7}, {2, 5, 8}}},
      {5, {{0, 5}, {1, 6}, {2, 7}, {3, 8}, {4, 9}}},
      {8, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}},
      {12, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workers);
    for (LONG w = 0; w < c.workers; ++w) {
      const SweepCodeList list = VoxeliserControlThread::SweepCodesFor(w, c.workers);
      EXPECT_EQ(std::vector<std::int32_t>(list.codes, list.codes + list.count), c.codes[std::size_t(w)]);
    }
  }
}

TEST_F(VoxeliserTest, PreparedWorkersOfEachPass) {
  hostimpl::SetCPUCount(8);
  TriMesh box = geometry_test::MakeBoxMesh(Vector(1, 1, 1));  // 12 triangles
  GridPtr grid(DGrid::Create(VecInt3D(6, 6, 5), Vec3D<double>(5, 5, 4), 1.0f, 14, Vec3D<double>()));
  VolumeVoxeliser vox;
  VolumeVoxeliser::AttachGrid(&vox, grid.get());
  vox.mesh = &box;

  VoxeliserControlThread control;
  EXPECT_STREQ(control.GetThreadName(), "Voxelise");
  EXPECT_STREQ(control.GetWorker(0).GetThreadName(), "Voxeliser Thread");
  control.Setup(&vox, 3, nullptr);

  ASSERT_TRUE(control.PreparePass(1));
  ASSERT_EQ(control.GetWorkerCount(), 3);
  const std::vector<std::int32_t> expected[3] = {{0, 3, 6}, {1, 4, 7}, {2, 5, 8}};
  for (LONG w = 0; w < 3; ++w) {
    const SweepCodeList& l = control.GetWorker(w).GetThreadData().sweepCodes;
    EXPECT_EQ(std::vector<std::int32_t>(l.codes, l.codes + l.count), expected[w]);
    EXPECT_EQ(control.GetWorker(w).GetThreadData().pass, 1);
  }
  // A run with these workers leaves the grid as it was: no work state was bound.
  EXPECT_TRUE(control.RunPass());

  // Pass 0 slices the triangles, the last worker taking the rest.
  ASSERT_TRUE(control.PreparePass(0));
  ASSERT_EQ(control.GetWorkerCount(), 3);
  const std::int32_t slices[3][2] = {{0, 4}, {4, 8}, {8, 12}};
  for (LONG w = 0; w < 3; ++w) {
    EXPECT_EQ(control.GetWorker(w).GetThreadData().firstTriangle, slices[w][0]);
    EXPECT_EQ(control.GetWorker(w).GetThreadData().endTriangle, slices[w][1]);
  }

  // Slab passes split the 5 node layers along z: 1, 1 and the remaining 3.
  control.Setup(&vox, 3, nullptr);
  ASSERT_TRUE(control.PreparePass(2));
  const std::int32_t slabs[3][2] = {{0, 1}, {1, 2}, {2, 5}};
  for (LONG w = 0; w < 3; ++w) {
    const CompatibilityStructure& d = control.GetWorker(w).GetThreadData();
    EXPECT_EQ(d.startNode, VecInt3D(0, 0, slabs[w][0]));
    EXPECT_EQ(d.endNode, VecInt3D(6, 6, slabs[w][1]));
  }
  // More workers than layers: one per layer.
  control.Setup(&vox, 0, nullptr);
  ASSERT_TRUE(control.PreparePass(3));
  EXPECT_EQ(control.GetWorkerCount(), 5);
  // More workers than triangles: one per triangle.
  hostimpl::SetCPUCount(64);
  control.Setup(&vox, 0, nullptr);
  ASSERT_TRUE(control.PreparePass(0));
  EXPECT_EQ(control.GetWorkerCount(), 12);
}

TEST_F(VoxeliserTest, WorkerCountIsTheHostCountLimitedByTheRequest) {
  struct Case {
    LONG cpus, requested, workers;
  } cases[] = {
      {4, 12, 4}, {4, 2, 2}, {4, 0, 4}, {4, -3, 4}, {8, 12, 8}, {64, 100, 64}, {1, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cpus << " processors, " << c.requested << " requested");
    hostimpl::SetCPUCount(c.cpus);
    EXPECT_EQ(VoxeliserControlThread::BaseWorkerCount(c.requested), c.workers);
  }
  // Pass 0 runs exactly that many workers when there are enough triangles.
  hostimpl::SetCPUCount(6);
  TriMesh sphere = geometry_test::MakeIcosphere(1.0, 1, kCentre);
  GridPtr grid(geometry_test::MakeCornerGrid(8, sphere.GetBoundsMin(), sphere.GetBoundsMax(), 1));
  VolumeVoxeliser vox;
  VolumeVoxeliser::AttachGrid(&vox, grid.get());
  vox.mesh = &sphere;
  VoxeliserControlThread control;
  for (LONG requested : {0, 4, 12}) {
    control.Setup(&vox, requested, nullptr);
    ASSERT_TRUE(control.PreparePass(0));
    EXPECT_EQ(control.GetWorkerCount(), requested == 4 ? 4 : 6) << requested;
  }
}

// ---- signs ----

// A box reaching out of the grid on the low x side: its crossing there lies below x node 0 and
// still makes the nodes from 0 to its far face inside.
TEST_F(VoxeliserTest, CrossingBelowTheGridCountsOnNodeZero) {
  // Box x in [-5, 2.5], y and z in [1.5, 3.5]; grid nodes 0..5 on every axis.
  TriMesh box = geometry_test::MakeBoxMesh(
      Vector(7.5, 2, 2), Matrix(Vector(-1.25, 2.5, 2.5), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  GridPtr grid(DGrid::Create(VecInt3D(6, 6, 6), Vec3D<double>(5, 5, 5), 1.0f, 14, Vec3D<double>()));
  VolumeVoxeliser vox;
  Configure(vox, 1);
  ASSERT_TRUE(VolumeVoxeliser::Voxelise(&box, &vox, grid.get(), true, 1));
  for (int k = 0; k < 6; ++k)
    for (int j = 0; j < 6; ++j) {
      const bool through = (j == 2 || j == 3) && (k == 2 || k == 3);
      EXPECT_EQ(vox.crossingCounts.At(0, j, k), through ? 1 : 0) << j << " " << k;
      EXPECT_EQ(vox.crossingCounts.At(3, j, k), through ? 1 : 0) << j << " " << k;
      for (int i = 0; i < 6; ++i) {
        const bool inside = through && i <= 2;
        EXPECT_EQ(grid->At(i, j, k) < 0.0, inside) << i << " " << j << " " << k;
      }
    }
  // The exact distances of the nodes inside: to the faces at y, z = 1.5 / 3.5 and x = 2.5.
  EXPECT_DOUBLE_EQ(grid->At(0, 2, 2), -0.5);
  EXPECT_DOUBLE_EQ(grid->At(2, 3, 2), -0.5);
  EXPECT_DOUBLE_EQ(vox.distanceRange, 0.5);
}

TEST_F(VoxeliserTest, InvertFlagSwapsInsideAndOutside) {
  TriMesh sphere = geometry_test::MakeIcosphere(1.0, 3, kCentre);
  GridPtr plain(geometry_test::MakeCornerGrid(24, sphere.GetBoundsMin(), sphere.GetBoundsMax(), 3));
  GridPtr inverted(geometry_test::MakeCornerGrid(24, sphere.GetBoundsMin(), sphere.GetBoundsMax(), 3));
  VolumeVoxeliser a, b;
  Configure(a, 2, 1.0, false);
  Configure(b, 2, 1.0, true);
  ASSERT_TRUE(VolumeVoxeliser::Voxelise(&sphere, &a, plain.get(), true, 2));
  ASSERT_TRUE(VolumeVoxeliser::Voxelise(&sphere, &b, inverted.get(), true, 2));
  std::int64_t interior = 0;
  for (std::int64_t n = 0; n < plain->count; ++n) {
    ASSERT_EQ(inverted->cells[n], -plain->cells[n]) << n;
    interior += plain->cells[n] < 0.0;
  }
  EXPECT_GT(interior, 1000);
  EXPECT_EQ(a.distanceRange, b.distanceRange);  // the deepest interior distance either way
  const std::int64_t centre = plain->Index(12, 12, 12);
  EXPECT_GT(inverted->cells[centre], 0.9);
  EXPECT_LT(inverted->cells[0], 0.0);
}

// ---- shell ----

TEST_F(VoxeliserTest, ShellFractionHollowsTheSolid) {
  TriMesh sphere = geometry_test::MakeIcosphere(1.0, 3, kCentre);
  struct Case {
    double shell;
    bool hollow;
  } cases[] = {{0.5, true}, {0.25, true}, {1.0, false}, {1.5, false}};
  VolumeVoxeliser solidVox;
  GridPtr solid(geometry_test::MakeCornerGrid(32, sphere.GetBoundsMin(), sphere.GetBoundsMax(), 3));
  Configure(solidVox, 3);
  ASSERT_TRUE(VolumeVoxeliser::Voxelise(&sphere, &solidVox, solid.get(), true, 3));
  const double M = solidVox.distanceRange;
  EXPECT_NEAR(M, 1.0, 2.0 * solid->placement.cellSize);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    VolumeVoxeliser vox;
    Configure(vox, 3, c.shell);
    GridPtr grid(geometry_test::MakeCornerGrid(32, sphere.GetBoundsMin(), sphere.GetBoundsMax(), 3));
    ASSERT_TRUE(VolumeVoxeliser::Voxelise(&sphere, &vox, grid.get(), true, 3));
    EXPECT_EQ(vox.distanceRange, M);
    if (!c.hollow) {
      for (std::int64_t n = 0; n < grid->count; ++n) ASSERT_EQ(grid->cells[n], solid->cells[n]);
      continue;
    }
    const double w = c.shell * M;
    for (std::int64_t n = 0; n < grid->count; ++n) {
      const double d = solid->cells[n];
      const double v = grid->cells[n];
      if (d > -w / 2) {
        ASSERT_EQ(v, d);  // outside and the outer half of the wall: unchanged
      } else if (d > -w) {
        ASSERT_EQ(v, -w - d);  // the inner half mirrored, still inside
      } else {
        ASSERT_EQ(v, -(d + w));  // beyond the wall: outside
      }
      ASSERT_EQ(v < 0.0, d < 0.0 && d > -w) << n;  // the wall is exactly the band (-w, 0)
    }
    // The centre is positive, at its distance to the inner surface.
    const std::int64_t centre =
        std::int64_t(std::min_element(solid->cells, solid->cells + solid->count) - solid->cells);
    EXPECT_NEAR(grid->cells[centre], M - w, 1e-12);
    EXPECT_GT(grid->cells[centre], 0.0);
  }
}

TEST_F(VoxeliserTest, WithoutFullOnlyTheBandAndTheShellPassRun) {
  TriMesh sphere = geometry_test::MakeIcosphere(1.0, 3, kCentre);
  GridPtr grid(geometry_test::MakeCornerGrid(40, sphere.GetBoundsMin(), sphere.GetBoundsMax(), 3));
  VolumeVoxeliser vox;
  Configure(vox, 2, 1.0);
  ASSERT_TRUE(VolumeVoxeliser::Voxelise(&sphere, &vox, grid.get(), false, 2));
  std::int64_t band = 0, untouched = 0;
  for (std::int64_t n = 0; n < grid->count; ++n) {
    ASSERT_GE(grid->cells[n], 0.0);  // no sign pass
    (grid->cells[n] == kLargest ? untouched : band) += 1;
  }
  EXPECT_GT(band, 0);
  EXPECT_GT(untouched, 0);  // no sweeps: the centre and the corners stay unreached
  EXPECT_EQ(grid->cells[grid->Index(grid->nx / 2, grid->ny / 2, grid->nz / 2)], kLargest);
  EXPECT_EQ(vox.distanceRange, -1e7);
}

// ---- the sphere ----

struct SphereRun {
  GridPtr grid;
  VolumeVoxeliser vox;
};

SphereRun VoxeliseSphere(const TriMesh& mesh, int cells, LONG threads) {
  SphereRun r;
  r.grid.reset(geometry_test::MakeCornerGrid(cells, mesh.GetBoundsMin(), mesh.GetBoundsMax(), 3));
  Configure(r.vox, threads);
  EXPECT_TRUE(VolumeVoxeliser::Voxelise(&mesh, &r.vox, r.grid.get(), true, threads));
  return r;
}

// How far the faces of the icosphere lie inside the sphere through its vertices.
double Sagitta(const TriMesh& mesh) {
  double worst = 0.0;
  for (const VecInt3D& t : mesh.GetTriangles()) {
    const auto& v = mesh.GetVertices();
    const Vec3D<double> n = Cross(v[t.y] - v[t.x], v[t.z] - v[t.x]);
    worst = std::max(worst, 1.0 - Dot(n / Length(n), v[t.x] - kCentre));
  }
  return worst;
}

// The closed sphere of 20,480 triangles at 64 and 128 cells:
// distances within one cell of the analytic distance (in the band they are exact up to how far
// the flat faces lie inside the sphere), the sign right at every node farther from the sphere than
// the faces can be (nodes nearer may lie on either side of the mesh and are only held to a small
// distance), and the same bits from 1, 2, 3 and 8 threads.
class VoxeliserSphere : public VoxeliserTest, public ::testing::WithParamInterface<int> {};

TEST_P(VoxeliserSphere, MatchesTheAnalyticDistanceForAnyNumberOfThreads) {
  const int cells = GetParam();
  const TriMesh sphere = geometry_test::MakeIcosphere(1.0, 5, kCentre);
  ASSERT_EQ(sphere.GetTriangleCount(), 20480);
  const double sag = Sagitta(sphere);
  ASSERT_LT(sag, 1e-3);
  hostimpl::SetCPUCount(8);
  SphereRun run = VoxeliseSphere(sphere, cells, 1);
  const DGrid& g = *run.grid;
  const double h = g.placement.cellSize;
  double worstBand = 0.0, worstFar = 0.0;
  for (int k = 0; k < g.nz; ++k)
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
        const double exact = geometry_test::SphereDistance(NodePosition(g, i, j, k), kCentre, 1.0);
        const double v = g.At(i, j, k);
        ASSERT_TRUE(std::isfinite(v));
        if (std::fabs(exact) > sag + 1e-12) {
          ASSERT_EQ(v < 0.0, exact < 0.0) << i << " " << j << " " << k;
        } else {
          ASSERT_LE(std::fabs(v), std::fabs(exact) + sag + 1e-12);
        }
        double& worst = std::fabs(exact) <= 3.0 * h ? worstBand : worstFar;
        worst = std::max(worst, std::fabs(v - exact));
      }
  EXPECT_LE(worstBand, h);
  EXPECT_LE(worstBand, sag + 1e-9);  // far better: exact distances to the flat faces
  EXPECT_LE(worstFar, h);
  EXPECT_NEAR(run.vox.distanceRange, 1.0, std::sqrt(3.0) * h);
  for (std::int64_t n = 0; n < g.count; ++n) {
    const std::int32_t t = run.vox.GetClosestTriangle(n);
    ASSERT_TRUE(t >= 0 && t < sphere.GetTriangleCount()) << n;
  }

  for (LONG threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    SphereRun other = VoxeliseSphere(sphere, cells, threads);
    ASSERT_EQ(other.grid->count, g.count);
    EXPECT_EQ(std::memcmp(other.grid->cells, g.cells, std::size_t(g.count) * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(other.vox.closestTriangle.cells, run.vox.closestTriangle.cells,
                          std::size_t(g.count) * sizeof(std::int32_t)),
              0);
    EXPECT_EQ(std::memcmp(other.vox.crossingCounts.cells, run.vox.crossingCounts.cells,
                          std::size_t(g.count) * sizeof(std::int32_t)),
              0);
    EXPECT_EQ(other.vox.distanceRange, run.vox.distanceRange);
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, VoxeliserSphere, ::testing::Values(64, 128));

// ---- meshes that are not clean ----

TEST_F(VoxeliserTest, OpenMeshGivesFiniteDistancesAndKeepsSignsAwayFromTheHole) {
  const TriMesh closed = geometry_test::MakeIcosphere(1.0, 3, kCentre);
  // Cut out the triangles around the top pole (z near +1).
  TriMesh open = closed;
  auto& tris = open.GetTriangles();
  const auto& v = open.GetVertices();
  std::erase_if(tris, [&](const VecInt3D& t) { return v[t.x].z - kCentre.z > 0.9 && v[t.y].z - kCentre.z > 0.9; });
  ASSERT_LT(open.GetTriangleCount(), closed.GetTriangleCount());
  open.SetBounds(closed.GetBoundsMin(), closed.GetBoundsMax());

  const double sag = Sagitta(closed);
  SphereRun a = VoxeliseSphere(closed, 32, 4);
  SphereRun b = VoxeliseSphere(open, 32, 4);
  const DGrid& g = *b.grid;
  std::int64_t compared = 0;
  for (int k = 0; k < g.nz; ++k)
    for (int j = 0; j < g.ny; ++j) {
      // Rows whose x-ray passes well clear of the hole cross the same triangles.
      const Vec3D<double> p = NodePosition(g, 0, j, k) - kCentre;
      const bool clear = p.z < 0.5;
      for (int i = 0; i < g.nx; ++i) {
        const double v = g.At(i, j, k);
        ASSERT_TRUE(std::isfinite(v));
        // Every value is a distance to some triangle, which lies between the spheres of radius
        // 1 - sagitta and 1.
        const double exact = geometry_test::SphereDistance(NodePosition(g, i, j, k), kCentre, 1.0);
        ASSERT_GE(std::fabs(v), std::fabs(exact) - sag - 1e-12);
        if (clear) {
          ASSERT_EQ(v < 0.0, a.grid->At(i, j, k) < 0.0) << i << " " << j << " " << k;
          ++compared;
        }
      }
    }
  EXPECT_GT(compared, g.count / 2);
}

// Triangles without area, with repeated or missing corners, or with a corner that is not a
// number add nothing: the result is the clean mesh's.
TEST_F(VoxeliserTest, BadTrianglesChangeNothing) {
  const TriMesh clean = geometry_test::MakeIcosphere(1.0, 3, kCentre);
  SphereRun reference = VoxeliseSphere(clean, 32, 3);
  const VecInt3D t0 = clean.GetTriangles()[0];
  const std::int32_t nv = clean.GetVertexCount();
  struct Case {
    const char* name;
    VecInt3D triangle;
    bool nanVertex;
  } cases[] = {
      {"two corners the same", VecInt3D(t0.x, t0.x, t0.y), false},
      {"all corners the same", VecInt3D(t0.y, t0.y, t0.y), false},
      {"corner beyond the vertices", VecInt3D(t0.x, t0.y, nv + 5), false},
      {"negative corner", VecInt3D(-1, t0.y, t0.z), false},
      {"corner not a number", VecInt3D(t0.x, t0.y, nv), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TriMesh mesh = clean;
    if (c.nanVertex) mesh.GetVertices().push_back(Vec3D<double>(std::nan(""), 0.0, 0.0));
    // Put the bad triangle first and last, where it is met before and after the good ones.
    auto& tris = mesh.GetTriangles();
    tris.insert(tris.begin(), c.triangle);
    tris.push_back(c.triangle);
    mesh.SetBounds(clean.GetBoundsMin(), clean.GetBoundsMax());
    SphereRun run = VoxeliseSphere(mesh, 32, 3);
    const DGrid& g = *run.grid;
    for (std::int64_t n = 0; n < g.count; ++n) {
      ASSERT_TRUE(std::isfinite(g.cells[n]));
      ASSERT_NEAR(g.cells[n], reference.grid->cells[n], 1e-12) << n;
    }
  }
}

// Collinear corners, a sliver and a needle placed across the sphere: finite values everywhere and
// a parity that is still the sphere's.
TEST_F(VoxeliserTest, DegenerateTrianglesAcrossTheVolumeStayFinite) {
  TriMesh mesh = geometry_test::MakeIcosphere(1.0, 3, kCentre);
  auto& v = mesh.GetVertices();
  const auto base = std::int32_t(v.size());
  v.push_back(kCentre + Vec3D<double>(-0.5, 0.1, 0.2));
  v.push_back(kCentre + Vec3D<double>(0.0, 0.1, 0.2));
  v.push_back(kCentre + Vec3D<double>(0.5, 0.1, 0.2));                  // collinear with the two above
  v.push_back(kCentre + Vec3D<double>(0.5, 0.1 + 1e-13, 0.2 + 1e-13));  // a needle's tip
  mesh.GetTriangles().push_back(VecInt3D(base, base + 1, base + 2));
  mesh.GetTriangles().push_back(VecInt3D(base, base + 2, base + 3));
  mesh.SetBounds(mesh.GetBoundsMin(), mesh.GetBoundsMax());
  SphereRun run = VoxeliseSphere(mesh, 32, 2);
  const DGrid& g = *run.grid;
  const double h = g.placement.cellSize;
  for (int k = 0; k < g.nz; ++k)
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
        const double exact = geometry_test::SphereDistance(NodePosition(g, i, j, k), kCentre, 1.0);
        ASSERT_TRUE(std::isfinite(g.At(i, j, k)));
        if (std::fabs(exact) > h) {
          ASSERT_EQ(g.At(i, j, k) < 0.0, exact < 0.0) << i << " " << j << " " << k;
        }
      }
}

}  // namespace
