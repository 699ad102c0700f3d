/*
 * Checks the voxeliser by reading error returns and worker shares directly, by comparing boxes and
 * icospheres with their known geometry, and by comparing each node with a slow single-threaded
 * computation of the same rules in namespace plain. A typical test builds a mesh, creates a grid,
 * sets the record with Configure, calls Voxelise and then reads the grid and the record's index
 * grids. Configure precedes each run that gets past the input checks, since it resets
 * distanceRange and sizes workerValues. GridPtr owns the grids; the record only points to them.
 * The processor count limits the requested threads, so tests that depend on a worker count set it
 * first.
 */
#include "geometry/voxeliser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "geometry/geometry_test_shapes.h"
#include "geometry/test_sphere_mesh.h"
#include "host/threads.h"

namespace {

using namespace QUARN_GLOBAL;
using DGrid = EGrid<double, double>;

// The value of a node that no triangle has reached. It is stored and compared exactly, so tests
// can tell an untouched node from a far one with ==.
constexpr double kLargest = std::numeric_limits<double>::max();

// Create and MakeCornerGrid hand out raw pointers that go back through gDelete, so a unique_ptr
// with the default delete would be the wrong match.
struct GridDeleter {
  void operator()(DGrid* g) const { gDelete(g); }
};
using GridPtr = std::unique_ptr<DGrid, GridDeleter>;

// Fixes the host's processor count for one test.
class VoxeliserTest : public ::testing::Test {
 protected:
  // Runs also after an ASSERT has left a test early, so a processor count set by one test does not
  // carry over to the next.
  void TearDown() override { hostimpl::SetCPUCount(0); }
};

// A record as the mesh volume configures it before each run.
void Configure(VolumeVoxeliser& vox, LONG threads, double shell = 1.0, bool invert = false) {
  // A shell of 1.0 leaves the solid unhollowed, because only fractions below 1.0 fold the
  // distances. distanceRange starts far below any depth, so the deepest distance of the run
  // replaces it, and finding -1e7 afterwards proves that the sign pass did not run. workerValues
  // needs a slot for each worker, and a positive request is an upper limit on their number.
  vox.invert = invert;
  vox.band = 3;
  vox.shellFraction = shell;
  vox.word = 1;
  vox.distanceRange = -1e7;
  vox.workerValues.assign(std::size_t(threads), 0.0);
}

// Holds for corner-sampled grids only, where node 0 lies on the origin itself. A cell-centred grid
// would need half a cell added on each axis, as the node lambda in plain::Voxelise does.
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
  // Five nodes on an axis span four cells, so an extent of 4 gives cells of size 1. Layout 14 is
  // the corner-sampled one; plain::Voxelise tests for the same number.
  GridPtr grid(DGrid::Create(VecInt3D(5, 5, 5), Vec3D<double>(4, 4, 4), 1.0f, 14, Vec3D<double>(-2, -2, -2)));
  ASSERT_TRUE(grid);
  // A value no run would leave everywhere, so a write made before the input checks shows up in the
  // loop below.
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
    // The mesh pointer must stay null even where a valid box was passed, so the inputs have to be
    // checked before anything is bound to the record.
    EXPECT_EQ(vox.mesh, nullptr);
  }
}

TEST_F(VoxeliserTest, MeshWithoutTrianglesLeavesEveryNodeAtTheLargestDouble) {
  TriMesh mesh;
  mesh.Resize(0, 3);
  GridPtr grid(DGrid::Create(VecInt3D(4, 4, 4), Vec3D<double>(3, 3, 3), 1.0f, 14, Vec3D<double>()));
  VolumeVoxeliser vox;
  Configure(vox, 2);
  // The result is true although no pass has a triangle to work on: the mesh has vertices, and the
  // return value reports missing input only. A caller can therefore not take true as proof that
  // distances were written.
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
  // 60 is 3 * 4 * 5, the number of nodes. The start values matter to the passes: -1 stands for no
  // triangle yet, and the crossing counts are added to, so they have to begin at 0.
  for (std::int64_t n = 0; n < 60; ++n) {
    EXPECT_EQ(vox.closestTriangle.cells[n], -1);
    EXPECT_EQ(vox.crossingCounts.cells[n], 0);
  }
  // The result -1 has two sources here: node 0 exists but has no triangle, while -1 and 60 lie
  // just outside the valid range 0 to 59.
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
  // With n = min(workers, 8), worker w receives w, w + n, w + 2n and so on for ceil(8 / n) rounds.
  // Three workers need 3 rounds, so worker 2 gets 2, 5 and 8; five workers need 2 rounds, so
  // worker 4 gets 4 and 9. The codes 8 and 9 name no sweep. Twelve workers count as n = 8, one
  // round, which leaves the last four with empty lists.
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
  // Eight processors are more than the 3 workers requested below, so the request decides the count
  // and the expected shares do not depend on the machine.
  hostimpl::SetCPUCount(8);
  TriMesh box = geometry_test::MakeBoxMesh(Vector(1, 1, 1));  // 12 triangles
  GridPtr grid(DGrid::Create(VecInt3D(6, 6, 5), Vec3D<double>(5, 5, 4), 1.0f, 14, Vec3D<double>()));
  VolumeVoxeliser vox;
  VolumeVoxeliser::AttachGrid(&vox, grid.get());
  // Set by hand because Voxelise, which normally does it, is not called here. The triangle slices
  // of pass 0 are computed from this mesh.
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
  // Each worker gets 12 / 3 = 4 triangles. The end index is exclusive, so neighbouring slices meet
  // without sharing a triangle.
  const std::int32_t slices[3][2] = {{0, 4}, {4, 8}, {8, 12}};
  for (LONG w = 0; w < 3; ++w) {
    EXPECT_EQ(control.GetWorker(w).GetThreadData().firstTriangle, slices[w][0]);
    EXPECT_EQ(control.GetWorker(w).GetThreadData().endTriangle, slices[w][1]);
  }

  // Slab passes split the 5 node layers along z: 1, 1 and the remaining 3.
  control.Setup(&vox, 3, nullptr);
  ASSERT_TRUE(control.PreparePass(2));
  // The share is 5 / 3 rounded down, 1 layer, and the last worker ends at 5 whatever the division
  // leaves over. The slabs are half open along z and full size in x and y, so each node belongs to
  // exactly one worker.
  const std::int32_t slabs[3][2] = {{0, 1}, {1, 2}, {2, 5}};
  for (LONG w = 0; w < 3; ++w) {
    const CompatibilityStructure& d = control.GetWorker(w).GetThreadData();
    EXPECT_EQ(d.startNode, VecInt3D(0, 0, slabs[w][0]));
    EXPECT_EQ(d.endNode, VecInt3D(6, 6, slabs[w][1]));
  }
  // More workers than layers: one per layer.
  control.Setup(&vox, 0, nullptr);
  // A request of 0 sets no limit, so the 8 processors would allow 8 workers; the 5 layers bring
  // this down to 5.
  ASSERT_TRUE(control.PreparePass(3));
  EXPECT_EQ(control.GetWorkerCount(), 5);
  // More workers than triangles: one per triangle.
  hostimpl::SetCPUCount(64);
  control.Setup(&vox, 0, nullptr);
  ASSERT_TRUE(control.PreparePass(0));
  EXPECT_EQ(control.GetWorkerCount(), 12);
}

TEST_F(VoxeliserTest, WorkerCountIsTheHostCountLimitedByTheRequest) {
  // The expected count is the smaller of processors and request, except that a request of 0 or
  // below sets no limit: both {4, 0} and {4, -3} give 4.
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
  // One subdivision of the 20 faces gives 80 triangles, far more than the 6 workers, so the
  // triangle count cannot be what limits pass 0 here.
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
  // AttachGrid was not called on this record. The crossing counts read below therefore rely on
  // Voxelise having sized the index grids itself.
  ASSERT_TRUE(VolumeVoxeliser::Voxelise(&box, &vox, grid.get(), true, 1));
  for (int k = 0; k < 6; ++k)
    for (int j = 0; j < 6; ++j) {
      // A row through the box crosses at x = -5, counted on node 0, and at x = 2.5, counted on
      // node 3, the next node up. The running total is then 1 on nodes 0 to 2, which is odd and
      // inside, and 2 from node 3 on, which is outside. Two of the four rows also hit the diagonal
      // of the square face, so a count of 1 shows that an edge shared by two triangles is counted
      // once.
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
  // The 12 inside nodes all have y and z at 2 or 3, half a cell from a face, so none is deeper
  // than 0.5. The range is a positive depth although the nodes themselves hold negative values.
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
    // Compared without tolerance: the flag may change the sign only, never the magnitude of a
    // distance.
    ASSERT_EQ(inverted->cells[n], -plain->cells[n]) << n;
    interior += plain->cells[n] < 0.0;
  }
  // Guards against an empty check: if no node were inside, the comparison above would say nothing
  // about the interior.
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
  // The deepest node need not fall on the sphere's centre, and the facets lie slightly inside the
  // sphere, hence a tolerance of two cells instead of equality.
  EXPECT_NEAR(M, 1.0, 2.0 * solid->placement.cellSize);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    VolumeVoxeliser vox;
    Configure(vox, 3, c.shell);
    GridPtr grid(geometry_test::MakeCornerGrid(32, sphere.GetBoundsMin(), sphere.GetBoundsMax(), 3));
    ASSERT_TRUE(VolumeVoxeliser::Voxelise(&sphere, &vox, grid.get(), true, 3));
    // The range stays the depth of the solid after hollowing. The wall thickness below is taken
    // from it, so a range measured after the fold would give a different wall.
    EXPECT_EQ(vox.distanceRange, M);
    if (!c.hollow) {
      for (std::int64_t n = 0; n < grid->count; ++n) ASSERT_EQ(grid->cells[n], solid->cells[n]);
      continue;
    }
    // The wall is w thick, measured inwards from the surface. With M = 1 and a shell of 0.5, w is
    // 0.5: -0.2 stays as it is, -0.4 becomes -0.1 because the inner surface is now nearer, and
    // -0.7 becomes 0.2, in the cavity. At exactly -w the result is zero, which does not count as
    // inside.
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
    // The smallest solid value is -M, and folding gives -(-M + w) = M - w. The small tolerance
    // covers the rounding of that arithmetic.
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
    // Distances leave the band pass unsigned, so without the sign pass even nodes inside the
    // sphere are not negative.
    ASSERT_GE(grid->cells[n], 0.0);  // no sign pass
    (grid->cells[n] == kLargest ? untouched : band) += 1;
  }
  EXPECT_GT(band, 0);
  EXPECT_GT(untouched, 0);  // no sweeps: the centre and the corners stay unreached
  EXPECT_EQ(grid->cells[grid->Index(grid->nx / 2, grid->ny / 2, grid->nz / 2)], kLargest);
  // Only the sign pass measures the interior depth, so without it the record keeps the value from
  // Configure.
  EXPECT_EQ(vox.distanceRange, -1e7);
}

// A placement of infinite extent (a domain cell near the largest double) puts NaN grid coordinates
// on finite vertices: every triangle is left out before its coordinates become node numbers.
TEST_F(VoxeliserTest, GridCoordinatesThatAreNotNumbersLeaveTheTrianglesOut) {
  const TriMesh sphere = geometry_test::MakeIcosphere(1.0, 1, kCentre);
  const double inf = std::numeric_limits<double>::infinity();
  GridPtr grid(DGrid::Create(VecInt3D(4, 4, 4), Vec3D<double>(inf, inf, inf), 1.0f, 14, Vec3D<double>(-inf, -inf, -inf)));
  // Makes sure the setup really yields NaN. With an ordinary origin the test would pass or fail
  // for unrelated reasons. Converting NaN to an integer is undefined in C++, which is why the
  // coordinates must be tested before they become node numbers.
  ASSERT_TRUE(std::isnan(grid->placement.scaledOrigin.x));
  VolumeVoxeliser vox;
  Configure(vox, 2);
  EXPECT_TRUE(VolumeVoxeliser::Voxelise(&sphere, &vox, grid.get(), true, 2));
  for (double v : Cells(*grid)) ASSERT_EQ(v, kLargest);
}

// ---- the sphere ----

struct SphereRun {
  // The record holds bare pointers to grid and mesh, so the run keeps the grid beside it. The grid
  // is declared first and so destroyed last. The mesh stays with the caller and has to outlive any
  // use of the record's pointer to it.
  GridPtr grid;
  VolumeVoxeliser vox;
};

SphereRun VoxeliseSphere(const TriMesh& mesh, int cells, LONG threads) {
  SphereRun r;
  r.grid.reset(geometry_test::MakeCornerGrid(cells, mesh.GetBoundsMin(), mesh.GetBoundsMax(), 3));
  Configure(r.vox, threads);
  // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. The grid is placed from the mesh's stored bounds, so two meshes
  // with equal bounds get nodes at the same positions.
  EXPECT_TRUE(VolumeVoxeliser::Voxelise(&mesh, &r.vox, r.grid.get(), true, threads));
  return r;
}

// How far the faces of the icosphere lie inside the sphere through its vertices.
double Sagitta(const TriMesh& mesh) {
  // The dot product of a face's unit normal with any of its corners, taken from the centre, is the
  // distance of the face's plane from the centre; 1 minus that is the gap to the unit sphere. This
  // needs outward winding: a face wound inwards would give a negative product and a gap above 1.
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
        // Between the facets and the sphere a node can be inside the sphere yet outside the mesh,
        // so the sign is compared only beyond that gap. Nearer nodes get a bound instead: the mesh
        // is at most sag farther away than the sphere.
        if (std::fabs(exact) > sag + 1e-12) {
          ASSERT_EQ(v < 0.0, exact < 0.0) << i << " " << j << " " << k;
        } else {
          ASSERT_LE(std::fabs(v), std::fabs(exact) + sag + 1e-12);
        }
        // A reference, so the maximum below updates whichever of the two errors applies. Nodes
        // within 3 cells are in the exact band; farther ones get their triangle from the sweeps,
        // which may carry one that is not quite the nearest, so they are held to one cell only.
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
    // Compares bits, which is stricter than ==: it would also notice 0.0 against -0.0. A tie
    // between equally near triangles decided by worker timing would show up in the closest
    // triangles.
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
  // Only triangles are removed; the vertices stay, so v and the remaining corner indices keep
  // their meaning. Two corners above 0.9 are enough, so the hole can reach somewhat below that
  // height.
  std::erase_if(tris, [&](const VecInt3D& t) { return v[t.x].z - kCentre.z > 0.9 && v[t.y].z - kCentre.z > 0.9; });
  ASSERT_LT(open.GetTriangleCount(), closed.GetTriangleCount());
  // Both meshes need identical bounds, otherwise the two grids could be placed differently and the
  // node by node comparison of signs would be meaningless.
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
      // The x-ray runs along a row of fixed j and k, so the height of the row alone decides
      // whether it can meet the hole.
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
  // One past the last vertex. The index is invalid by itself, and becomes the NaN vertex in the
  // case that appends one.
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
    // Inserting at the front shifts the index of each good triangle by one, so the distances can
    // be compared with the reference but the closest triangle numbers cannot.
    tris.insert(tris.begin(), c.triangle);
    tris.push_back(c.triangle);
    // Restores the bounds of the unmodified mesh, so the grid matches the reference and the NaN
    // vertex has no part in placing it.
    mesh.SetBounds(clean.GetBoundsMin(), clean.GetBoundsMax());
    SphereRun run = VoxeliseSphere(mesh, 32, 3);
    const DGrid& g = *run.grid;
    for (std::int64_t n = 0; n < g.count; ++n) {
      ASSERT_TRUE(std::isfinite(g.cells[n]));
      // The triangles with repeated corners lie on an edge or a corner of triangle 0, so they are
      // no nearer than the surface itself; the tolerance leaves room for rounding.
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
  // Both added triangles run along x, the direction of the ray. Seen that way the first shrinks to
  // a point and the second to a segment, and by the rules of InTriangle2D below neither encloses a
  // ray, so the parity stays that of the sphere.
  mesh.GetTriangles().push_back(VecInt3D(base, base + 1, base + 2));
  mesh.GetTriangles().push_back(VecInt3D(base, base + 2, base + 3));
  // The added points are about 0.55 from the centre, well inside the unit sphere, so the old
  // bounds still enclose the mesh.
  mesh.SetBounds(mesh.GetBoundsMin(), mesh.GetBoundsMax());
  SphereRun run = VoxeliseSphere(mesh, 32, 2);
  const DGrid& g = *run.grid;
  const double h = g.placement.cellSize;
  for (int k = 0; k < g.nz; ++k)
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
        const double exact = geometry_test::SphereDistance(NodePosition(g, i, j, k), kCentre, 1.0);
        ASSERT_TRUE(std::isfinite(g.At(i, j, k)));
        // Only the sign is compared with the sphere's: near the added triangles the distance is to
        // them and not to the sphere.
        if (std::fabs(exact) > h) {
          ASSERT_EQ(g.At(i, j, k) < 0.0, exact < 0.0) << i << " " << j << " " << k;
        }
      }
}

}  // namespace

// ---- against a plain reading of the rules ----

// The voxeliser's rules written out the slow way, on one thread: every triangle's band and
// crossings in index order, the eight sweeps one after another in code order, then the sign and
// the shell. No bound, cache or schedule: what the passes must give to the bit.
namespace plain {

using V3 = Vec3D<double>;

// The three vectors share the grid's linear node index, so entry n of each describes the same
// node.
struct Result {
  std::vector<double> values;
  std::vector<std::int32_t> closest, crossings;
  double distanceRange = 0.0;
};

// t is the weight of x1, so 1 means x1 and 0 means x2. On a line with x1 = 0, x2 = 4 and x0 = 1 it
// is 3 * 4 / 16 = 0.75, which gives the point 1. Equal end points make 0 / 0; the NaN is caught
// before the clamp, which would let it through, and the distance to x2 remains.
double SegmentDistance(const V3& x0, const V3& x1, const V3& x2) {
  double t = Dot(x2 - x0, x2 - x1) / Dot(x2 - x1, x2 - x1);
  t = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
  return Length(x0 - (x1 * t + x2 * (1.0 - t)));
}

double TriangleDistance(const V3& x0, const V3& x1, const V3& x2, const V3& x3) {
  const V3 e13 = x1 - x3, e23 = x2 - x3, e03 = x0 - x3;
  const double m13 = Dot(e13, e13), m23 = Dot(e23, e23), m = Dot(e13, e23);
  // The determinant is the squared length of the cross product of the two edges, zero for a
  // triangle without area. The floor keeps the division finite. The results are compared to the
  // bit, so regrouping these expressions, though equal on paper, can break the comparison.
  const double inv = 1.0 / std::max(m13 * m23 - m * m, 1e-30);
  const double a = Dot(e13, e03), b = Dot(e23, e03);
  const double w23 = inv * (m23 * a - m * b), w31 = inv * (m13 * b - m * a), w12 = 1.0 - w23 - w31;
  if (w23 >= 0.0 && w31 >= 0.0 && w12 >= 0.0) return Length(x0 - (x1 * w23 + x2 * w31 + x3 * w12));
  // The projection falls outside the triangle. A positive weight of x1 rules out the opposite edge
  // x2 x3, so two edges are left to test. When neither x1 nor x2 has a positive weight, x3 must,
  // since the weights sum to 1, and the last line tests the two edges that meet there.
  if (w23 > 0.0) return std::min(SegmentDistance(x0, x1, x3), SegmentDistance(x0, x1, x2));
  if (w31 > 0.0) return std::min(SegmentDistance(x0, x2, x3), SegmentDistance(x0, x1, x2));
  return std::min(SegmentDistance(x0, x2, x3), SegmentDistance(x0, x1, x3));
}

// Gives the turn from a to b around the origin, with area receiving twice the signed triangle
// area. Zero areas are decided by y, then by x, so only identical points return 0. Swapping the
// points flips the sign in every branch: two neighbouring triangles see their shared edge in
// opposite directions, and a ray exactly on it counts for one of them only.
int Orientation(double xa, double ya, double xb, double yb, double& area) {
  area = ya * xb - xa * yb;
  if (area != 0.0) return area > 0.0 ? 1 : -1;
  if (yb != ya) return yb > ya ? 1 : -1;
  if (xa != xb) return xa > xb ? 1 : -1;
  return 0;
}

bool InTriangle2D(double x0, double y0, double x1, double y1, double x2, double y2, double x3, double y3,
                  double w[3]) {
  x1 -= x0, y1 -= y0, x2 -= x0, y2 -= y0, x3 -= x0, y3 -= y0;
  // With the ray moved to the origin, it is inside when all three edges turn the same way. Each w
  // is built from the two other corners and so becomes the weight of its own corner after division
  // by the sum. The signs agree, so a zero sum means three zero areas, and skipping the division
  // avoids NaN.
  const int sa = Orientation(x2, y2, x3, y3, w[0]);
  if (sa == 0 || Orientation(x3, y3, x1, y1, w[1]) != sa || Orientation(x1, y1, x2, y2, w[2]) != sa) return false;
  const double sum = w[0] + w[1] + w[2];
  if (sum != 0.0)
    for (int c = 0; c < 3; ++c) w[c] /= sum;
  return true;
}

Result Voxelise(const TriMesh& mesh, const DGrid& g, std::int32_t band, double shellFraction, bool invert,
                double distanceRange) {
  const GridSpace& p = g.placement;
  const bool corners = g.layout == 14;
  // A node lies at origin + i cells on a corner grid and at origin + (i + 0.5) cells otherwise.
  // toGrid takes off the same half cell, so a point on node i gets coordinate i: with cells of
  // 0.1, a point 0.05 from the origin gives 0.
  const double offset = corners ? 0.0 : 0.5, shift = corners ? 0.0 : double(p.halfCellSize);
  const VecInt3D nodes = g.Resolution();
  auto node = [&](int i, int j, int k) {
    return V3(p.scaledOrigin.x + (i + offset) * p.cellSizeAxis.x, p.scaledOrigin.y + (j + offset) * p.cellSizeAxis.y,
              p.scaledOrigin.z + (k + offset) * p.cellSizeAxis.z);
  };
  auto toGrid = [&](const V3& v) {
    V3 f;
    for (int a = 0; a < 3; ++a) f[a] = (v[a] - p.scaledOrigin[a] - shift) * p.invCellSize[a];
    return f;
  };
  // Clamps while the value is still a double, so a triangle far outside the grid never converts to
  // an integer out of range. Such a triangle ends up on the border layer instead of being skipped.
  auto clampNode = [&](double v, int a) { return int(std::clamp(v, 0.0, double(nodes[a] - 1))); };
  Result r;
  r.values.assign(std::size_t(g.count), kLargest);
  r.closest.assign(std::size_t(g.count), -1);
  r.crossings.assign(std::size_t(g.count), 0);
  const auto& verts = mesh.GetVertices();
  const auto& tris = mesh.GetTriangles();
  // Corner indices are used unchecked, so this version needs a mesh with valid indices and finite
  // vertices. Triangles without area are allowed.
  auto corner = [&](std::int32_t t, int c) { return verts[std::size_t(tris[std::size_t(t)][c])]; };

  // Pass 0.
  for (std::int32_t t = 0; t < mesh.GetTriangleCount(); ++t) {
    const V3 x1 = corner(t, 0), x2 = corner(t, 1), x3 = corner(t, 2);
    const V3 f[3] = {toGrid(x1), toGrid(x2), toGrid(x3)};
    int lower[3], upper[3], crossLower[3], crossUpper[3];
    for (int a = 0; a < 3; ++a) {
      const double lo = std::min({f[0][a], f[1][a], f[2][a]}), hi = std::max({f[0][a], f[1][a], f[2][a]});
      // With a band of 3, a triangle from 4.3 to 5.8 covers nodes 4 - 3 = 1 to 5 + 3 + 1 = 9; the
      // extra 1 makes up for the truncation of the upper end. The crossing range takes only whole
      // coordinates within the triangle, here just 5. From 4.3 to 4.8 it would be 5 to 4, and the
      // loop does not run.
      lower[a] = clampNode(std::trunc(lo) - band, a);
      upper[a] = clampNode(std::trunc(hi) + band + 1, a);
      crossLower[a] = clampNode(std::ceil(lo), a);
      crossUpper[a] = clampNode(std::floor(hi), a);
    }
    for (int k = lower[2]; k <= upper[2]; ++k)
      for (int j = lower[1]; j <= upper[1]; ++j)
        for (int i = lower[0]; i <= upper[0]; ++i) {
          const std::size_t n = std::size_t(g.Index(i, j, k));
          const double d = TriangleDistance(node(i, j, k), x1, x2, x3);
          // The strict comparison lets the lowest triangle index win when distances are equal. The
          // closest triangles are compared exactly, so <= would change the result.
          if (d < r.values[n]) r.values[n] = d, r.closest[n] = t;
        }
    for (int k = crossLower[2]; k <= crossUpper[2]; ++k)
      for (int j = crossLower[1]; j <= crossUpper[1]; ++j) {
        double w[3];
        if (!InTriangle2D(j, k, f[0].y, f[0].z, f[1].y, f[1].z, f[2].y, f[2].z, w)) continue;
        // The first node at or after the crossing: 2.5 is counted on node 3, and 3.0 also on node
        // 3. Crossings before the grid go to node 0, since they affect the whole row; those past
        // the last node are dropped, as no node lies behind them.
        const double I = std::ceil(w[0] * f[0].x + w[1] * f[1].x + w[2] * f[2].x);
        if (I < 0.0)
          ++r.crossings[std::size_t(g.Index(0, j, k))];
        else if (I < nodes.x)
          ++r.crossings[std::size_t(g.Index(int(I), j, k))];
      }
  }

  // Pass 1.
  const int steps[8][3] = {{1, 1, 1},  {-1, -1, -1}, {1, 1, -1},  {-1, -1, 1},
                           {1, -1, 1}, {-1, 1, -1},  {1, -1, -1}, {-1, 1, 1}};
  for (const auto& s : steps) {
    const int di = s[0], dj = s[1], dk = s[2];
    // Starts one node in from the edge, because each step reads the node behind it. With 5 nodes
    // and a step of -1 the loop runs from 3 to 0 and reads 4 first. An axis of one node ends
    // before it begins.
    auto first = [&](int step, int a) { return step > 0 ? 1 : nodes[a] - 2; };
    auto done = [&](int v, int step, int a) { return step > 0 ? v > nodes[a] - 1 : v < 0; };
    for (int k = first(dk, 2); !done(k, dk, 2); k += dk)
      for (int j = first(dj, 1); !done(j, dj, 1); j += dj)
        for (int i = first(di, 0); !done(i, di, 0); i += di) {
          const std::size_t n = std::size_t(g.Index(i, j, k));
          // The seven neighbours behind the current node in sweep direction, already visited in
          // this sweep, so a triangle can travel across the whole grid in one go. Their order
          // matters: at equal distance the first one keeps its triangle.
          const int around[7][3] = {{i - di, j, k},      {i, j - dj, k},      {i - di, j - dj, k},     {i, j, k - dk},
                                    {i - di, j, k - dk}, {i, j - dj, k - dk}, {i - di, j - dj, k - dk}};
          for (const auto& m : around) {
            const std::int32_t t = r.closest[std::size_t(g.Index(m[0], m[1], m[2]))];
            if (t < 0) continue;
            // The distance is computed afresh from the neighbour's triangle and not added up from
            // cell steps, so each stored value is a real distance to some triangle.
            const double d = TriangleDistance(node(i, j, k), corner(t, 0), corner(t, 1), corner(t, 2));
            if (d < r.values[n]) r.values[n] = d, r.closest[n] = t;
          }
        }
  }

  // Pass 2.
  double deepest = 0.0;
  for (int k = 0; k < nodes.z; ++k)
    for (int j = 0; j < nodes.y; ++j) {
      // Starts again in each row, since parity only means something along a single x-ray.
      std::int64_t total = 0;
      for (int i = 0; i < nodes.x; ++i) {
        const std::size_t n = std::size_t(g.Index(i, j, k));
        total += r.crossings[n];
        const bool inside = total % 2 != 0;
        // Read before the line below changes the sign, while the value is still a plain distance.
        // Nodes are negated where inside and invert differ, so invert negates the outside ones.
        if (inside) deepest = std::max(deepest, r.values[n]);
        if (inside != invert) r.values[n] = -r.values[n];
      }
    }
  r.distanceRange = std::max(distanceRange, deepest);

  // Pass 3.
  if (shellFraction < 1.0) {
    const double w = r.distanceRange * shellFraction;
    for (double& d : r.values) {
      // The deeper test must come first, because a value at or below -w is also below -w / 2 and
      // would be mirrored instead of turned positive.
      if (d <= -w)
        d = -(d + w);
      else if (d <= -w / 2)
        d = -w - d;
    }
  }
  return r;
}

}  // namespace plain

// Small meshes on small grids, every node's distance, closest triangle and crossing count equal
// to the plain rules' for 1, 2, 3 and 8 threads.
TEST_F(VoxeliserTest, PassesGiveWhatThePlainRulesGiveAtEveryNode) {
  // Boxes get their bounds (and keep their outward winding) from OrientOutward.
  TriMesh box = geometry_test::MakeBoxMesh(Vector(1.3, 0.9, 1.1));
  geometry_test::OrientOutward(box, [](const Vec3D<double>& q) { return q; });
  const Vec3D<double> middle(0.01, 0.02, -0.03);
  TriMesh turned = geometry_test::MakeBoxMesh(
      Vector(1.0, 1.4, 0.8), Matrix(Vector(middle.x, middle.y, middle.z), Vector(0.8, 0.6, 0), Vector(-0.6, 0.8, 0),
                                    Vector(0, 0, 1)));
  geometry_test::OrientOutward(turned, [&](const Vec3D<double>& q) { return q - middle; });
  const TriMesh sphere = geometry_test::MakeIcosphere(1.0, 2, kCentre);  // 320 triangles
  TriMesh holed = sphere;
  std::erase_if(holed.GetTriangles(), [&](const VecInt3D& t) {
    const auto& v = holed.GetVertices();
    return v[t.x].z - kCentre.z > 0.7 && v[t.y].z - kCentre.z > 0.7;
  });
  TriMesh degenerate = geometry_test::MakeIcosphere(1.0, 1, kCentre);
  {
    auto& v = degenerate.GetVertices();
    const auto b = std::int32_t(v.size());
    for (const Vec3D<double>& q : {Vec3D<double>(-0.6, 0.1, 0.2), Vec3D<double>(0.0, 0.1, 0.2),
                                   Vec3D<double>(0.6, 0.1, 0.2), Vec3D<double>(0.6, 0.1 + 1e-13, 0.2 + 1e-13),
                                   Vec3D<double>(0.05, -0.7, 0.33)})
      v.push_back(kCentre + q);
    const std::int32_t t0 = degenerate.GetTriangles()[0].x, t1 = degenerate.GetTriangles()[0].y;
    // In order: a collinear triangle, a needle, a single point, an edge of the surface given as a
    // triangle, and a segment inside the sphere. All indices are valid, as plain::Voxelise
    // requires.
    for (const VecInt3D& t : {VecInt3D(b, b + 1, b + 2), VecInt3D(b, b + 2, b + 3), VecInt3D(b + 4, b + 4, b + 4),
                              VecInt3D(t0, t0, t1), VecInt3D(b + 4, b + 1, b + 1)})
      degenerate.GetTriangles().push_back(t);
  }
  // A cell-centred grid that cuts the sphere on every side: crossings below node 0 and beyond the last.
  auto centred = [] {
    // On x the cells run from -0.55 to 0.85 while the sphere reaches from about -0.99 to 1.01, and
    // y and z are cut in the same way. A layout other than 14 takes the half-cell branch of
    // plain::Voxelise.
    return DGrid::Create(VecInt3D(14, 17, 12), Vec3D<double>(1.4, 1.7, 1.2), 0.1f, 60,
                         Vec3D<double>(-0.55, -0.9, -0.45));
  };
  auto around = [](const TriMesh& m, int cells, int margin) {
    return [&m, cells, margin] { return geometry_test::MakeCornerGrid(cells, m.GetBoundsMin(), m.GetBoundsMax(), margin); };
  };
  struct Case {
    const char* name;
    const TriMesh* mesh;
    // A factory and not a grid, because Voxelise overwrites the distances and each thread count
    // needs a fresh grid of the same placement.
    std::function<DGrid*()> grid;
    std::int32_t band;
    double shell;
    bool invert;
  } cases[] = {
      {"box on node planes", &box, around(box, 12, 2), 3, 1.0, false},
      {"turned box", &turned, around(turned, 14, 3), 3, 1.0, false},
      {"sphere", &sphere, around(sphere, 20, 3), 3, 1.0, false},
      {"sphere, band 1, shell 0.5", &sphere, around(sphere, 16, 2), 1, 0.5, false},
      {"sphere, inverted", &sphere, around(sphere, 14, 3), 2, 1.0, true},
      {"sphere with a hole", &holed, around(sphere, 16, 3), 3, 1.0, false},
      {"degenerate triangles", &degenerate, around(degenerate, 16, 3), 3, 1.0, false},
      {"sphere cut by a cell-centred grid", &sphere, centred, 3, 1.0, false},
  };
  // Without this a host with fewer processors would limit the request, and the runs for 3 and 8
  // threads could end up using the same number of workers.
  hostimpl::SetCPUCount(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Supplies only size and placement to the plain computation, which takes it as const and keeps
    // its own arrays.
    GridPtr shape(c.grid());
    ASSERT_TRUE(shape);
    const plain::Result expected = plain::Voxelise(*c.mesh, *shape, c.band, c.shell, c.invert, -1e7);
    for (LONG threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      GridPtr grid(c.grid());
      VolumeVoxeliser vox;
      Configure(vox, threads, c.shell, c.invert);
      // Configure has just set a band of 3, so the band of the case has to be written after it.
      vox.band = c.band;
      ASSERT_TRUE(VolumeVoxeliser::Voxelise(c.mesh, &vox, grid.get(), true, threads));
      ASSERT_EQ(grid->count, std::int64_t(expected.values.size()));
      std::int64_t differ = 0, first = -1;
      for (std::int64_t n = 0; n < grid->count; ++n) {
        const std::size_t s = std::size_t(n);
        const bool same = std::memcmp(&grid->cells[n], &expected.values[s], sizeof(double)) == 0 &&
                          vox.closestTriangle.cells[n] == expected.closest[s] &&
                          vox.crossingCounts.cells[n] == expected.crossings[s];
        // Counts all differing nodes but remembers only the first, so a broken pass gives one
        // failure with a starting point instead of one per node.
        if (!same && differ++ == 0) first = n;
      }
      EXPECT_EQ(differ, 0) << "first at node " << first << ": " << (first < 0 ? 0.0 : grid->cells[first]) << " / "
                           << (first < 0 ? 0.0 : expected.values[std::size_t(first)]) << ", triangle "
                           << (first < 0 ? 0 : vox.closestTriangle.cells[first]) << " / "
                           << (first < 0 ? 0 : expected.closest[std::size_t(first)]);
      EXPECT_EQ(vox.distanceRange, expected.distanceRange);
    }
  }
}
