// A grid force gated by "CS::Distance To Object" on real worker threads: every worker queries the
// constraint's nearest-point tree through its own slot, and the force grids come out bit for bit
// the same for any number of workers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "constraints/constraint_voxel_distance.h"
#include "core/worker_threads.h"
#include "forces/dual_force_test_support.h"
#include "forces/grid_force_cells.h"

namespace {

using namespace dual_forces;

constexpr LONG kDistanceNode = 1300018;

struct CellPassRunner {
  GridForceCells pass;
  void Execute(QUARN_TOLUM::MPdata& slab) { EvaluateGridForceCells(pass, slab, slab.slabStart, slab.slabEnd); }
};

TEST(DistanceGatedForce, WorkersAgreeBitForBit) {
  const VecInt3D n{16, 16, 16};
  const std::vector<EngineClassRow> extra = {{kDistanceNode, MakeEngineObject<VoxelDistanceConstraint>}};
  std::vector<double> first[3];
  for (const LONG workers : {1, 2, 3, 8}) {
    DualScene s(kCell, 100.0, extra);
    BaseObject* vortex = s.scene.Add(kVortexNode, "vortex");
    vortex->SetMg(MatrixMove(Vector(80, 80, 0)) * MatrixRotX(0.4));
    // A bent three-point spline through the grid, measured to its nearest segment.
    SplineObject* spline = SplineObject::Alloc(3, 0);
    spline->GetPointW()[0] = Vector(0, 0, 0);
    spline->GetPointW()[1] = Vector(80, 120, 40);
    spline->GetPointW()[2] = Vector(160, 40, 160);
    s.scene.doc.doc()->InsertObject(spline, nullptr, nullptr);
    BaseObject* distance = s.scene.Add(kDistanceNode, "distance");
    hostkit::SetLinkParam(distance, VoxelDistanceConstraint::kParamObject, spline);
    hostkit::SetParam(distance, VoxelDistanceConstraint::kParamDistance, GeData(60.0));
    hostkit::SetParam(distance, Constraint::kParamInputMaximum, GeData(60.0));
    hostkit::AddToList(vortex, kForceParamConstraints, distance);
    s.Build();
    s.scene.scene->SetThreads(workers);
    auto* gate = s.scene.As<VoxelDistanceConstraint>(distance);
    ASSERT_NE(gate, nullptr);
    ASSERT_TRUE(gate->ReadParameters(0));
    ASSERT_TRUE(gate->ResolveLinks(0));
    ASSERT_EQ(gate->GetPoints().size(), 3u);
    std::vector<iObject*> forces = {s.scene.As<iObject>(vortex)};
    forces[0]->Prepare(0);
    ASSERT_TRUE(forces[0]->HasState(kStateDataReady));

    DGrid force[3] = {DGrid(n, Vec3D<double>{1.6, 1.6, 1.6}, 0.1f, 60, {}),
                      DGrid(n, Vec3D<double>{1.6, 1.6, 1.6}, 0.1f, 60, {}),
                      DGrid(n, Vec3D<double>{1.6, 1.6, 1.6}, 0.1f, 60, {})};
    for (DGrid& f : force) f.Fill(0.0);
    CellPassRunner runner;
    runner.pass.forces = &forces;
    runner.pass.resolution = n;
    runner.pass.cellSize = kCell;
    runner.pass.hostFactor = Vec3D<double>{100, 100, 100};
    for (int a = 0; a < 3; ++a) runner.pass.force[a] = &force[a];
    ScalarGridControlThread<QUARN_TOLUM::ScalarGridThread<CellPassRunner>, QUARN_TOLUM::MPdata> pool;
    ASSERT_TRUE(pool.Configure(&runner, n, FALSE, VecInt3D(), VecInt3D(), workers, FALSE));
    ASSERT_TRUE(pool.StartAndWait());
    forces[0]->Finish();

    // Gated somewhere, open somewhere: the distance reaches into the grid but does not cover it.
    std::size_t zero = 0, open = 0;
    for (int a = 0; a < 3; ++a) {
      const std::vector<double> cells = Cells(force[a]);
      for (const double v : cells) {
        ASSERT_TRUE(std::isfinite(v)) << workers;
        (v == 0.0 ? zero : open) += 1;
      }
      if (first[a].empty()) first[a] = cells;
      EXPECT_EQ(cells, first[a]) << workers;
    }
    EXPECT_GT(zero, 0u);
    EXPECT_GT(open, 0u);
  }
}

}  // namespace
