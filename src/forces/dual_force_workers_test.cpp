// The vortex, curl and wave forces in the solver's grid-force cell pass on real worker threads:
// the same bits for any number of workers, and every force grid finite, a wave with a zero scale
// component included.
#include <gtest/gtest.h>

#include <vector>

#include "core/worker_threads.h"
#include "forces/dual_force_test_support.h"
#include "forces/grid_force_cells.h"

namespace {

using namespace dual_forces;

// Builds the same scene afresh for 1, 2, 3 and 8 workers, prepares four forces once, lets the pool
// run the cell pass and then finishes the forces. Each slab evaluates its own range of layers into
// three shared force grids, one per axis. The grids of the one-worker round are the reference for
// the later rounds, so that count has to stay first in the list.
struct CellPassRunner {
  GridForceCells pass;
  void Execute(QUARN_TOLUM::MPdata& slab) { EvaluateGridForceCells(pass, slab, slab.slabStart, slab.slabEnd); }
};

TEST(DualForcesInTheCellPass, WorkersAgreeBitForBitAndGridsStayFinite) {
  const VecInt3D n{16, 16, 16};
  std::vector<double> first[3];
  for (const LONG workers : {1, 2, 3, 8}) {
    DualScene s(kCell, 100.0);
    s.scene.scene->GetFrameTime().simulatedTime = 0.7;
    BaseObject* vortex = s.scene.Add(kVortexNode, "vortex");
    vortex->SetMg(MatrixMove(Vector(80, 80, 0)) * MatrixRotX(0.4));
    BaseObject* curl = s.scene.Add(kCurlNode, "curl");
    BaseObject* field = s.scene.Add(kFieldNode, "field");
    // Gain and base stay at 1, so the factor is 1 + 0.5 sin(3x) + 0.3 sin(5y) + 0.2 sin(7z). The
    // amplitudes add up to 1, which keeps it between 0 and 2.
    hostkit::SetParam(field, kParamFieldAmplitude, GeData(Vector(0.5, 0.3, 0.2)));
    hostkit::SetParam(field, kParamFieldFrequency, GeData(Vector(3, 5, 7)));
    hostkit::AddToList(curl, kForceParamConstraints, field);
    BaseObject* wave = s.scene.Add(kWaveNode, "wave");  // the engine's defaults: a spiral
    hostkit::SetParam(wave, Force_TrigoWave::kParamAmplitude, GeData(20.0));
    wave->SetMg(MatrixMove(Vector(60, 70, 80)));
    BaseObject* flat = s.scene.Add(kWaveNode, "flat wave");
    // Should the wave divide by this zero, an infinity or NaN would enter the summed grids and
    // fail the finite check below.
    hostkit::SetParam(flat, Force_TrigoWave::kParamScale, GeData(Vector(0, 1, 1)));
    s.Build();
    std::vector<iObject*> forces = {s.scene.As<iObject>(vortex), s.scene.As<iObject>(curl), s.scene.As<iObject>(wave),
                                    s.scene.As<iObject>(flat)};
    for (iObject* f : forces) f->Prepare(0);
    for (iObject* f : forces) ASSERT_TRUE(f->HasState(kStateDataReady));

    DGrid force[3] = {DGrid(n, Vec3D<double>{1.6, 1.6, 1.6}, 0.1f, 60, {}),
                      DGrid(n, Vec3D<double>{1.6, 1.6, 1.6}, 0.1f, 60, {}),
                      DGrid(n, Vec3D<double>{1.6, 1.6, 1.6}, 0.1f, 60, {})};
    for (DGrid& f : force) f.Fill(0.0);
    CellPassRunner runner;
    // The pass holds the addresses of the vector and the grids, so both must stay in place until
    // the pool is done.
    runner.pass.forces = &forces;
    runner.pass.resolution = n;
    runner.pass.cellSize = kCell;
    runner.pass.hostFactor = Vec3D<double>{100, 100, 100};
    for (int a = 0; a < 3; ++a) runner.pass.force[a] = &force[a];
    ScalarGridControlThread<QUARN_TOLUM::ScalarGridThread<CellPassRunner>, QUARN_TOLUM::MPdata> pool;
    ASSERT_TRUE(pool.Configure(&runner, n, FALSE, VecInt3D(), VecInt3D(), workers, FALSE));
    ASSERT_TRUE(pool.StartAndWait());
    for (iObject* f : forces) f->Finish();

    // Sums magnitudes, so that opposite forces cannot cancel. Without this sum, grids full of
    // zeros would agree and pass.
    double size = 0.0;
    for (int a = 0; a < 3; ++a) {
      for (const double v : Cells(force[a])) {
        ASSERT_TRUE(std::isfinite(v)) << workers;
        size += std::fabs(v);
      }
      if (first[a].empty()) first[a] = Cells(force[a]);
      EXPECT_EQ(Cells(force[a]), first[a]) << workers;
    }
    EXPECT_GT(size, 0.0);
  }
}

}  // namespace
