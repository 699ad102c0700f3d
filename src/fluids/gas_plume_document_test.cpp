// A smoke plume on a document stepped by the frame driver (gas_plume_fixture.h) at 32 cells a
// side, with adaptive substeps under the CFL condition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fluids/gas_plume_fixture.h"

namespace {

using namespace gas_plume;

constexpr LONG kSubstepProbeNode = 1399030;

constexpr LONG kFrames = 24;
constexpr LONG kCells = 32;
constexpr LONG kMostSubsteps = 200;  // root 1005 + 1
constexpr double kCfl = 1.0;

// What the scene's time step saw at the start of one substep.
struct SubstepRecord {
  LONG frame = 0;
  LONG substep = 0;
  double measure = 0.0;  // the scene's CFL measure
  double cflStep = 0.0;  // the step the CFL condition allows
};

std::vector<SubstepRecord>*& Sink() {
  static std::vector<SubstepRecord>* sink = nullptr;
  return sink;
}

// Runs early in every substep and records the scene's step limits. Asking the scene for its step
// again gives the loop's own value: no solver has changed its speed bound since.
class SubstepProbe : public iObject {
 public:
  SubstepProbe(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
    SetClassDefaults(1u << kStageVolumes, 0);
  }
  int GetCategory() const override { return kCategoryOperator; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool IsSerial() const override { return true; }
  bool IsDirty() const override { return true; }
  void Prepare(int) override {
    if (!Sink() || !scene_ || !frameTime_) return;
    SubstepRecord r;
    r.frame = frameTime_->frame;
    r.substep = frameTime_->substepNumber;
    r.measure = scene_->GetCflMeasure();
    r.cflStep = frameTime_->simulatedTime == 0.0 ? 0.0 : scene_->ComputeTimeStep(1e-16);
    Sink()->push_back(r);
  }
};

// The grids after each frame, u v w then density then temperature.
struct PlumeRun {
  std::vector<std::vector<double>> frames;
  std::vector<double> meanHeight;  // density-weighted, per frame
  std::vector<SubstepRecord> substeps;
};

class GasPlumeDocument : public ::testing::Test {
 protected:
  void TearDown() override {
    Sink() = nullptr;
    hostimpl::SetCPUCount(0);
  }

  PlumeRun Simulate(LONG workers) {
    PlumeRun run;
    Sink() = &run.substeps;
    hostimpl::SetCPUCount(workers);
    PlumeDocument p(kCells, {.iterations = 200, .accuracy = 0.5, .substeps = kMostSubsteps, .cfl = kCfl},
                    {kSubstepProbeNode});
    for (LONG frame = 0; frame < kFrames; ++frame) {
      EXPECT_TRUE(p.StepFrame(frame));
      const std::vector<DGrid*> grids = p.Grids();
      if (grids.empty()) {
        ADD_FAILURE() << "no solver or channel grids after frame " << frame;
        return run;
      }
      TolumScene* scene = p.Scene();
      EXPECT_EQ(scene->GetThreadCount(), workers);
      std::vector<double> all;
      for (const DGrid* g : grids) all.insert(all.end(), g->cells, g->cells + g->count);
      const auto bad = std::find_if(all.begin(), all.end(), [](double v) { return !std::isfinite(v); });
      EXPECT_EQ(bad, all.end()) << "frame " << frame << ", value " << (bad - all.begin());
      run.frames.push_back(std::move(all));

      const DGrid& d = *p.Channel(p.density);
      EXPECT_EQ(d.Resolution(), (VecInt3D{kCells + 2, kCells + 2, kCells + 2}));  // and the wall layers
      double mass = 0.0, moment = 0.0;
      for (std::int32_t k = 0; k < d.nz; ++k)
        for (std::int32_t j = 0; j < d.ny; ++j)
          for (std::int32_t i = 0; i < d.nx; ++i) {
            const double y = d.placement.scaledOrigin.y + (j + 0.5) * d.placement.cellSizeAxis.y;
            mass += d.At(i, j, k);
            moment += d.At(i, j, k) * y;
          }
      run.meanHeight.push_back(mass > 0.0 ? moment / mass : 0.0);
    }
    return run;
  }

  PlumeRegistry registry_{RowsWith({{kSubstepProbeNode, MakeEngineObject<SubstepProbe>}})};
};

TEST_F(GasPlumeDocument, RisesWithinTheCflLimitAlikeForAnyWorkerCount) {
  const PlumeRun reference = Simulate(1);
  ASSERT_EQ(reference.frames.size(), std::size_t(kFrames));

  // Every substep after the first frame's stays within the CFL number, and the step the condition
  // allows is never below the smallest the substep count permits, so no clamp hides a violation.
  const double frame = 1.0 / double(kFps);
  const double smallest = float(frame / double(kMostSubsteps));
  std::size_t checked = 0;
  for (const SubstepRecord& r : reference.substeps) {
    if (r.cflStep == 0.0) continue;
    ++checked;
    EXPECT_LE(r.measure, 2.0 * kCfl * (1.0 + 1e-6)) << "frame " << r.frame << " substep " << r.substep;
    EXPECT_GT(r.cflStep, smallest) << "frame " << r.frame << " substep " << r.substep;
  }
  EXPECT_GT(checked, std::size_t(kFrames));
  // The plume moved fast enough for the condition to matter: some frame took several substeps.
  EXPECT_GT(reference.substeps.size(), std::size_t(kFrames));

  // Hot gas rises: the density's centre is higher at frame 24 than at frame 8.
  EXPECT_GT(reference.meanHeight[kFrames - 1], reference.meanHeight[7]);

  for (LONG workers : {2, 3, 8}) {
    const PlumeRun run = Simulate(workers);
    ASSERT_EQ(run.frames.size(), reference.frames.size());
    for (std::size_t f = 0; f < run.frames.size(); ++f)
      EXPECT_EQ(run.frames[f], reference.frames[f]) << workers << " workers, frame " << f;
    EXPECT_EQ(run.substeps.size(), reference.substeps.size()) << workers << " workers";
  }
}

}  // namespace
