// A grid force gated by the flow rotation and the strain constraints, read from the solver's own
// velocity, in the solver's grid-force cell pass on real worker threads: the same bits for any
// number of workers.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "constraints/constraint_flow.h"
#include "core/worker_threads.h"
#include "forces/dual_force_test_support.h"
#include "forces/grid_force_cells.h"

namespace {

using namespace dual_forces;

// Fills a solver's face velocities with a known swirling flow, then runs one vortex force through
// the cell pass, with both constraints in its list. The order matters: Build creates the solver,
// the velocity is written next, Prepare readies the force and its constraints, and only then do
// the workers start. Each round repeats this in a new scene and compares its three output grids
// with those of the one-worker round.
constexpr LONG kStrainNode = 1300147;
constexpr LONG kRotationNode = 1300148;

struct CellPassRunner {
  GridForceCells pass;
  void Execute(QUARN_TOLUM::MPdata& slab) { EvaluateGridForceCells(pass, slab, slab.slabStart, slab.slabEnd); }
};

// An ABC flow over the unit box, with a little of each face's indices in it.
double Abc(int axis, double x, double y, double z, std::int32_t i, std::int32_t j, std::int32_t k) {
  // The flow repeats after one unit, which is 8 cells of 0.125, while the grid spans 16. The index
  // noise, at most 0.05 in size, breaks that repetition, so a value read 8 cells away would
  // differ.
  const double t = 2.0 * std::numbers::pi;
  const double noise = 0.05 * std::sin(double(i * 7 + j * 13 + k * 29 + axis));
  switch (axis) {
    case 0: return std::sin(t * z) + std::cos(t * y) + noise;
    case 1: return std::sin(t * x) + std::cos(t * z) + noise;
    default: return std::sin(t * y) + std::cos(t * x) + noise;
  }
}

TEST(FlowGatedForce, WorkersAgreeBitForBit) {
  const VecInt3D n{16, 16, 16};
  const std::vector<EngineClassRow> extra = {{kStrainNode, MakeEngineObject<StrainConstraint>},
                                             {kRotationNode, MakeEngineObject<RotationConstraint>}};
  std::vector<double> first[3];
  for (const LONG workers : {1, 2, 3, 8}) {
    DualScene s(kExactCell, 1.0, extra);
    BaseObject* solver = s.scene.AddSolver("gas", n);
    BaseObject* rotation = s.scene.Add(kRotationNode, "rotation");
    hostkit::SetLinkParam(rotation, Constraint::kParamLink, solver);
    // Slow turning stops the chain: below 4 the clamped measure normalises to 0.
    hostkit::SetParam(rotation, Constraint::kParamInputMinimum, GeData(4.0));
    hostkit::SetParam(rotation, Constraint::kParamInputMaximum, GeData(12.0));
    BaseObject* strain = s.scene.Add(kStrainNode, "strain");
    hostkit::SetLinkParam(strain, Constraint::kParamLink, solver);
    hostkit::SetParam(strain, StrainConstraint::kParamMode, GeData(LONG(StrainConstraint::kModeShear)));
    hostkit::SetParam(strain, Constraint::kParamInputMaximum, GeData(2.5));
    BaseObject* vortex = s.scene.Add(kVortexNode, "vortex");
    // The grid is 16 * 0.125 = 2 units wide and one host unit is one simulation unit, so the
    // vortex sits at its centre.
    vortex->SetMg(MatrixMove(Vector(1, 1, 1)) * MatrixRotX(0.4));
    hostkit::AddToList(vortex, kForceParamConstraints, rotation);
    hostkit::AddToList(vortex, kForceParamConstraints, strain);
    s.Build();
    // The channel is fetched after Build and filled before Prepare, so the flow is in place when
    // the constraints are made ready.
    VelocityChannel& v = *s.scene.Solver(solver)->GetVelocityChannel();
    for (int a = 0; a < 3; ++a)
      FillGrid(*v.GetGrid(a), [a](std::int32_t i, std::int32_t j, std::int32_t k) {
        const double h = kExactCell;
        double p[3] = {(i + 0.5) * h, (j + 0.5) * h, (k + 0.5) * h};
        // A component lives on the faces across its own axis, half a cell before the centre. For
        // the x grid at i = 3, 3.5 * 0.125 = 0.4375 becomes 0.375, which is 3 * h.
        p[a] -= 0.5 * h;
        return Abc(a, p[0], p[1], p[2], i, j, k);
      });
    auto* force = s.scene.As<iObject>(vortex);
    force->Prepare(0);
    ASSERT_TRUE(force->HasState(kStateDataReady));
    // Nothing here prepares the constraints directly; preparing the force has to leave them ready
    // as well.
    for (BaseObject* c : {rotation, strain}) ASSERT_TRUE(s.scene.Obj(c)->HasState(kStateDataReady));

    const Vec3D<double> size{n.x * kExactCell, n.y * kExactCell, n.z * kExactCell};
    DGrid out[3] = {DGrid(n, size, float(kExactCell), 60, {}), DGrid(n, size, float(kExactCell), 60, {}),
                    DGrid(n, size, float(kExactCell), 60, {})};
    for (DGrid& g : out) g.Fill(0.0);
    std::vector<iObject*> forces = {force};
    CellPassRunner runner;
    runner.pass.forces = &forces;
    runner.pass.resolution = n;
    runner.pass.cellSize = kExactCell;
    for (int a = 0; a < 3; ++a) runner.pass.force[a] = &out[a];
    ScalarGridControlThread<QUARN_TOLUM::ScalarGridThread<CellPassRunner>, QUARN_TOLUM::MPdata> pool;
    ASSERT_TRUE(pool.Configure(&runner, n, FALSE, VecInt3D(), VecInt3D(), workers, FALSE));
    ASSERT_TRUE(pool.StartAndWait());
    force->Finish();

    // Gated: of the visited cells some keep their force and some lose it.
    std::int64_t zero = 0, kept = 0;
    // The outermost layer is left out, because its zeros would be counted as gated cells. That
    // leaves 14 * 14 * 14 = 2744 cells, and only the x component is counted.
    for (std::int32_t k = 1; k < n.z - 1; ++k)
      for (std::int32_t j = 1; j < n.y - 1; ++j)
        for (std::int32_t i = 1; i < n.x - 1; ++i) {
          const double f = out[0].At(i, j, k);
          ASSERT_TRUE(std::isfinite(f)) << workers;
          (f == 0.0 ? zero : kept) += 1;
        }
    // Both counts must pass 100 of the 2744 cells. A gate that is open or shut nearly everywhere
    // would agree between rounds without testing the constraints.
    EXPECT_GT(kept, 100) << workers;
    EXPECT_GT(zero, 100) << workers;
    for (int a = 0; a < 3; ++a) {
      if (first[a].empty()) first[a] = Cells(out[a]);
      EXPECT_EQ(Cells(out[a]), first[a]) << workers;
    }
  }
}

}  // namespace
