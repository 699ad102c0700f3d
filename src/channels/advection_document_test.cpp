// A document stepped by the frame driver: a density blob carried two cells per substep by a
// stand-in gas solver's uniform velocity (MacCormack, second-order trace) and faded by a
// dissipation node, one substep per frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "channels/document_test_fixture.h"
#include "nodebase/tolum_node.h"

namespace {

using namespace grid_ops;

constexpr double kLower = 0.2, kUpper = 1.2, kRate = 0.5;
constexpr LONG kFrames = 6;

struct SimRun {
  std::vector<std::vector<double>> frames;  // the channel's cells after each frame
};

class AdvectionDocument : public DocumentTest {
 protected:
  // Builds a fresh document, steps it kFrames times and returns the cells after each frame. Each
  // frame is checked against the one before it, so an error shows at the frame where it arises. A
  // missing grid ends the run early with fewer frames, which the caller's size checks catch.
  SimRun Simulate(LONG workers) {
    hostimpl::SetCPUCount(workers);
    hostkit::DocFixture f;
    BaseObject* root = AddRoot(f, 30, kCell);

    BaseObject* channel = f.Add(kScalarNode, "density", root);
    hostkit::SetParam(channel, kChannelParamMinimum, GeData(kLower));
    hostkit::SetParam(channel, kChannelParamMaximum, GeData(kUpper));
    hostkit::SetParam(channel, kChannelParamInitial, GeData(kLower));
    hostkit::SetParam(channel, kChannelParamKeepPrevious, GeData(TRUE));
    BaseObject* solver = f.Add(kSolverNode, "gas", root);
    hostkit::SetParam(solver, kParamBoxMin, GeData(Vector(0.0)));
    hostkit::SetParam(solver, kParamBoxMax, GeData(Vector(2.4, 1.2, 1.2)));
    // A shift of whole cells lets the trace end on a cell's own sample point, so the expected
    // value is a single earlier cell with no interpolation between neighbours.
    hostkit::SetParam(solver, kParamCellsPerStep, GeData(Vector(2.0, 0.0, 0.0)));
    BaseObject* box = f.Add(kBoxNode, "bounds", root);
    hostkit::SetParam(box, kParamBoxMin, GeData(Vector(0.0)));
    hostkit::SetParam(box, kParamBoxMax, GeData(Vector(2.4, 1.2, 1.2)));
    BaseObject* advection = f.Add(kAdvectionNode, "advection", root);
    hostkit::SetLinkParam(advection, GridAdvection::kParamChannel, channel);
    hostkit::SetLinkParam(advection, GridAdvection::kParamSolver, solver);
    hostkit::SetParam(advection, GridAdvection::kParamScheme, GeData(LONG(1)));
    hostkit::SetParam(advection, GridAdvection::kParamTraceOrder, GeData(LONG(1)));
    hostkit::SetParam(advection, GridAdvection::kParamStrength, GeData(1.0));
    BaseObject* dissipation = f.Add(kDissipationNode, "dissipation", root);
    hostkit::SetLinkParam(dissipation, GridDissipate::kParamChannel, channel);
    hostkit::SetParam(dissipation, GridDissipate::kParamRate, GeData(kRate));

    SimRun run;
    std::vector<double> expected;
    for (LONG frame = 0; frame < kFrames; ++frame) {
      f.doc()->SetTime(BaseTime(frame, 30));
      EXPECT_TRUE(f.Step());
      TolumScene* scene = SceneOf(f, root);
      auto* density = scene ? dynamic_cast<ScalarGridChannelD*>(scene->FindObject(
                                  channel, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny))
                            : nullptr;
      // A gtest ASSERT cannot be used in a function that returns a value, so the failure is
      // recorded and the run returned by hand.
      if (!density || !density->GetGrid(0)) {
        ADD_FAILURE() << "no channel grid after frame " << frame;
        return run;
      }
      // Without this check the comparison between worker counts could pass while every run used
      // the same number of threads.
      EXPECT_EQ(scene->GetThreadCount(), workers);
      DGrid& g = *density->GetGrid(0);
      if (frame == 0) {
        // The blob, away from the border, after the first frame.
        EXPECT_EQ(g.Resolution(), (VecInt3D{24, 12, 12}));
        // Overwrites what the first step left, so the comparison starts from known values. The
        // hash gives neighbouring cells different values, which makes a shift by the wrong number
        // of cells visible.
        FillGrid(g, [](auto i, auto j, auto k) {
          const bool in = i >= 3 && i < 9 && j >= 3 && j < 9 && k >= 4 && k < 8;
          return in ? kLower + 0.3 + 0.7 * Hash(i, j, k) : kLower;
        });
      } else {
        const double dt = scene->GetFrameTime().step;
        const double amount = (kUpper - kLower) * kRate * dt;
        // This reference into run.frames is valid only until the push_back below, which may move
        // the elements.
        const std::vector<double>& before = run.frames.back();
        double worst = 0.0;
        for (std::int32_t k = 0; k < g.nz; ++k)
          for (std::int32_t j = 0; j < g.ny; ++j)
            for (std::int32_t i = 0; i < g.nx; ++i) {
              const std::int64_t c = g.Index(i, j, k);
              const bool border = i == 0 || j == 0 || k == 0 || i == g.nx - 1 || j == g.ny - 1 || k == g.nz - 1;
              // Border cells are expected to keep their previous value; only interior cells are
              // moved and faded.
              double want = before[c];
              if (!border) {
                // Cell i takes its value from i - 2. For i = 1 that would be -1, so the index is
                // held at the first cell.
                const double from = before[g.Index(std::max(i - 2, 0), j, k)];
                // The fade stops at the minimum, and a value already there stays as it is.
                want = from > kLower ? std::max(from - amount, kLower) : from;
              }
              worst = std::max(worst, std::abs(g.cells[c] - want));
            }
        EXPECT_LE(worst, 1e-9 * kUpper) << "frame " << frame << ", " << workers << " workers";
      }
      run.frames.push_back(Cells(g));
    }
    return run;
  }

  // The document's node types are this test's own, whatever ran before it in the process.
  hostkit::NodeTypeScope types_{kSceneRootType, ID_TOLUM_SCENE_HOOK, kScalarNode,     kSolverNode,
                                kBoxNode,       kAdvectionNode,      kDissipationNode};
};

TEST_F(AdvectionDocument, BlobMovesTwoCellsAndFadesEverySubstepForAnyWorkerCount) {
  const SimRun reference = Simulate(1);
  // Must hold before the last frame is read below. The cell read there is (13, 5, 5), which starts
  // at kLower and receives the value of cell (3, 5, 5) after five moves.
  ASSERT_EQ(reference.frames.size(), std::size_t(kFrames));
  // The blob really moved: its first cells left the start.
  EXPECT_GT(reference.frames.back()[std::size_t((5 * 12 + 5) * 24 + 13)], kLower);
  for (const LONG workers : {2, 3, 8}) {
    const SimRun run = Simulate(workers);
    ASSERT_EQ(run.frames.size(), reference.frames.size());
    // Compared exactly, without a tolerance: splitting the work among threads must not change even
    // the rounding.
    for (std::size_t f = 0; f < run.frames.size(); ++f) EXPECT_EQ(run.frames[f], reference.frames[f]) << workers << " frame " << f;
  }
}

}  // namespace
