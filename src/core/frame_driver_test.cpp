/*
 * Drives whole frames of a scene through the pipeline fixture and checks what its probes, status
 * texts and time records saw: steps, substep counts, resets, worker slices, breaks, the domain and
 * the rigid-body world. Probe objects log their calls into the fixture's recorder, so a test
 * clears it just before the frame it wants to judge. A scene keeps its time from frame to frame,
 * so the order of the frames matters and many tests run 0 and 1 before looking at frame 2. The
 * frame controller is also tested alone, on a bare document.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "core/pipeline_test_fixture.h"
#include "core/worker_threads.h"

namespace {

using namespace pipeline_fixture;

constexpr ULONG Stage(LONG s) { return 1u << s; }

// Runs frames 0, 1 and then `frame`, and answers the substep records the probe "p" saw there.
std::vector<FrameTimeRecord> SubstepsAt(Fixture& f, LONG frame) {
  f.Frame(0);
  f.Frame(1);
  // Frames 0 and 1 run one substep each, however many the settings ask for, so their records are
  // dropped and only those of the frame under test are left.
  f.rec.Clear();
  f.Frame(frame);
  return f.rec.substeps["p"];
}

// The status lines one substep leaves: its number, the fifteen stages 2 to 16 and the closing
// line, 17 in all. Stages 19 to 23 come after the substeps, in the visual pass.
std::vector<std::string> SubstepStatus(LONG n) {
  std::vector<std::string> out{"Substep: " + std::to_string(n)};
  for (LONG s = 2; s <= 16; ++s) out.push_back(std::string("PipelineStage: ") + StageName(s));
  out.push_back("PipelineStage: Finish Framework sub-stepping");
  return out;
}

// ---- Frame controller

TEST(FrameController, TimeToFrameFloorsTheNumeratorAndTruncatesTheQuotient) {
  struct Case {
    BaseTime time;
    double fps;
    LONG want;
  };
  // The negative rows tell truncation from flooring: -1/60 s at 30 fps is -30 / 60 = -0.5 and
  // gives 0, where a floor would give -1.
  const Case cases[] = {
      {BaseTime(7, 30), 30.0, 7},  {BaseTime(1, 3), 25.0, 8}, {BaseTime(-1, 30), 30.0, -1},
      {BaseTime(-1, 60), 30.0, 0}, {BaseTime(0, 1), 30.0, 0}, {BaseTime(90, 30), 30.0, 90},
  };
  for (const Case& c : cases) EXPECT_EQ(FrameController::TimeToFrame(c.time, c.fps), c.want) << c.time.Get();
}

TEST(FrameController, RangeComesFromTheDocumentOrTheSettingsInOrder) {
  hostkit::DocFixture doc;
  doc.doc()->SetFps(30);
  doc.doc()->SetMinTime(BaseTime(0, 30));
  doc.doc()->SetMaxTime(BaseTime(90, 30));
  doc.doc()->SetTime(BaseTime(12, 30));
  FrameController fc;
  fc.SetDocument(doc.doc());

  // The 5 and 7 are ignored when the document's range is asked for. Its last frame 90 belongs to
  // the range, so the exclusive end is 91.
  fc.Update(5, 7, true);
  EXPECT_EQ(fc.GetStartFrame(), 0);
  EXPECT_EQ(fc.GetEndFrame(), 91);
  EXPECT_EQ(fc.GetCurrentFrame(), 12);
  EXPECT_EQ(fc.GetRelativeFrame(), 12);

  // The swap comes before the relative frame is taken: 12 - 10 = 2, not 12 - 40 = -28.
  fc.Update(40, 10, false);  // reversed
  EXPECT_EQ(fc.GetStartFrame(), 10);
  EXPECT_EQ(fc.GetEndFrame(), 40);
  EXPECT_EQ(fc.GetRelativeFrame(), 2);
  fc.SetFrame(-1);
  EXPECT_EQ(fc.GetFrame(), 2);
  fc.SetFrame(6);
  EXPECT_EQ(fc.GetFrame(), 6);

  fc.Commit();
  EXPECT_EQ(fc.GetLastSimulatedFrame(), 12);
  EXPECT_DOUBLE_EQ(fc.GetPreviousTime(), 12.0 / 30.0);
  fc.Reset();
  EXPECT_EQ(fc.GetLastSimulatedFrame(), -1);
  EXPECT_EQ(fc.GetRelativeFrame(), 0);
  EXPECT_EQ(fc.GetTimeSeconds(), 0.0);
  EXPECT_EQ(fc.GetPreviousTime(), -0.033);
  EXPECT_EQ(fc.GetTime(0.01), BaseTime());  // no time yet
}

TEST(FrameController, MotionBlurSampleFromTheRenderSettings) {
  hostkit::DocFixture doc;
  doc.doc()->SetFps(32);
  FrameController fc;
  fc.SetDocument(doc.doc());
  LONG a = -7, b = -7;
  fc.GetMotionBlurSample(a, b);  // no motion-blur video post: untouched
  EXPECT_EQ(a, -7);
  EXPECT_EQ(b, -7);

  BaseVideoPost* vp = BaseVideoPost::Alloc(VPmotionblur);
  vp->GetDataInstance()->SetLong(1000, 2);
  doc.doc()->GetActiveRenderData()->InsertVideoPost(vp);
  struct Case {
    BaseTime time;
    LONG wantIndex, wantSamples;
  };
  // At 32 fps these times and the frame boundary are exact in binary, so the quarter frame gives
  // 0.25 * 16 = 4 and cannot round down to 3.
  const Case cases[] = {{BaseTime(2, 32), 0, 16}, {BaseTime(9, 128), 4, 16}};  // frame 2, frame 2 + 1/4
  for (const Case& c : cases) {
    doc.doc()->SetTime(c.time);
    fc.Update(0, 100, false);
    fc.GetMotionBlurSample(a, b);
    EXPECT_EQ(a, c.wantIndex);
    EXPECT_EQ(b, c.wantSamples);
  }
}

// ---- Time parameters

TEST(FrameDriver, StepOfEachModeFromTheTimeParameters) {
  Fixture f;
  const double F = 0.04;
  struct Case {
    LONG mode, substeps, sample, samples;
    double want;
  };
  // Mode 1 scales a sample against the whole frame: sample 1 of 16 wants 0.04 / 16, and sample 4
  // of 16 wants 0.04 * 4 / 16 = 0.01, the same as a plain quarter. Mode 2 scales its own substep:
  // 0.2 / 4 * 2 / 8 = 0.0125. A sample count of 0 leaves the step unscaled.
  const Case cases[] = {
      {0, 4, 0, 0, F},      {1, 4, 0, 0, F / 4},          {1, 1, 0, 0, F},
      {1, 4, 4, 16, F / 4}, {1, 4, 1, 16, F / 16},        {2, 4, 0, 0, 0.2 / 4},
      {2, 1, 0, 0, 0.2},    {2, 4, 2, 8, 0.2 / 4 * 0.25}, {7, 4, 0, 0, 0.123},
  };
  for (const Case& c : cases) {
    // Set before each call, so that the row of mode 7 can show that an unknown mode leaves the
    // step as it was.
    f.scene->GetFrameTime().step = 0.123;
    f.scene->SetTimeParameters(3, 0.5, F, c.mode, 2.0, 0.2, c.substeps, 1, 25, c.sample, c.samples);
    const FrameTimeRecord& ft = f.scene->GetFrameTime();
    EXPECT_DOUBLE_EQ(ft.step, c.want) << "mode " << c.mode << " sample " << c.sample;
    EXPECT_EQ(ft.frame, 3);
    EXPECT_EQ(ft.substepCount, c.substeps);
    EXPECT_DOUBLE_EQ(ft.stepFraction, 1.0 / c.substeps);
    EXPECT_EQ(f.scene->GetTimeStepMode(), c.mode);
    EXPECT_EQ(f.scene->GetCflNumber(), 2.0);
  }
}

// ---- Substeps

TEST(FrameDriver, FixedCountGivesEqualSubstepsWithFallingRemainder) {
  Fixture f;
  f.SetRoot(kRootTimeStepMode, LONG(1));
  // The setting is one less than the number of substeps: 3 gives 4, each F / 4 long.
  f.SetRoot(kRootSubsteps, LONG(3));
  f.AddProbe("p", {.stageMask = Stage(5)});
  std::vector<FrameTimeRecord> steps = SubstepsAt(f, 2);

  const double F = f.FrameDuration();
  ASSERT_EQ(steps.size(), 4u);
  const double remaining[] = {0.75, 0.5, 0.25, 0.0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(steps[i].substepNumber, LONG(i + 1));
    EXPECT_EQ(steps[i].substepCount, 4);
    EXPECT_DOUBLE_EQ(steps[i].step, F / 4);
    EXPECT_DOUBLE_EQ(steps[i].remainingFraction, remaining[i]);
    EXPECT_DOUBLE_EQ(steps[i].elapsed, F / 4 * double(i + 1));
    EXPECT_EQ(steps[i].lastSubstep, i == 3);
  }
  // Frame 1 ran its one substep with the fixed step, yet counts whole: frame 2 starts a frame on.
  EXPECT_DOUBLE_EQ(steps[0].simulatedTime, F);
  EXPECT_DOUBLE_EQ(f.scene->GetFrameTime().simulatedTime, F + F);
}

// A frame executed right after the start (as when the frames between play from a cache) starts
// from the time the frames before it would have left, to the bit, in either time step mode.
TEST(FrameDriver, AFrameAfterSkippedOnesStartsFromTheirTime) {
  for (const LONG mode : {LONG(0), LONG(1)}) {
    SCOPED_TRACE(mode == 0 ? "adaptive" : "fixed count");
    std::vector<std::vector<FrameTimeRecord>> seen;
    for (const std::vector<LONG>& frames : {std::vector<LONG>{0, 1, 2, 3, 4, 5}, std::vector<LONG>{0, 5}}) {
      Fixture f;
      f.SetRoot(kRootTimeStepMode, mode);
      f.SetRoot(kRootSubsteps, LONG(3));
      f.AddProbe("p", {.stageMask = Stage(5)});
      for (LONG frame : frames) {
        f.rec.Clear();
        ASSERT_TRUE(f.Frame(frame));
      }
      seen.push_back(f.rec.substeps["p"]);
      ASSERT_FALSE(seen.back().empty());
      EXPECT_DOUBLE_EQ(seen.back().front().simulatedTime, 4 * f.FrameDuration());
    }
    ASSERT_EQ(seen[0].size(), seen[1].size());
    // EXPECT_EQ asks for equal doubles, where EXPECT_DOUBLE_EQ would let a difference of up to 4
    // units in the last place pass.
    for (std::size_t i = 0; i < seen[0].size(); ++i) EXPECT_EQ(seen[0][i].simulatedTime, seen[1][i].simulatedTime) << i;
  }
}

TEST(FrameDriver, AdaptiveStepsCoverTheFrameAndShareAShortRest) {
  struct Case {
    LONG substeps;              // setting 1005
    double squaredSpeed;        // of the one solver
    std::vector<double> steps;  // in frames
  };
  // Cell 0.25, CFL 1, F = 1/32: a squared speed of 64 r^2 limits the step to F / r.
  const Case cases[] = {
      {9, 64 * 2.2 * 2.2, {1 / 2.2, 0.6 / 2.2, 0.6 / 2.2}},  // 1.2 steps left: two halves
      {9, 64 * 1.9 * 1.9, {1 / 1.9, 0.9 / 1.9}},             // 0.9 steps left: one step
      {9, 64 * 4.0 * 4.0, {0.25, 0.25, 0.25, 0.25}},
      {3, 1e12, {0.25, 0.25, 0.25, 0.25}},  // never below F / 4
      {3, 0.0, {1.0}},                      // never above F
      {INT_MAX, 0.0, {1.0}},
  };
  // A setting of 3 holds the smallest step at F / 4, so the squared speed of 1e12 still ends after
  // four steps. INT_MAX has no successor in a LONG, and its row expects one whole-frame step all
  // the same.
  for (const Case& c : cases) {
    Fixture f;
    f.SetRoot(kRootSubsteps, c.substeps);
    f.AddProbe("p", {.stageMask = Stage(5)});
    BaseObject* solver = f.AddProbe("solver", {.category = kCategorySolver, .type = kTypeFluidSolver});
    // The parameter is the square of the speed. For r = 2.2 the speed is 8 * 2.2 = 17.6, and a
    // step of one cell takes 0.25 / 17.6 = 0.0142 s, or F / 2.2. That leaves 1.2 / 2.2 of the
    // frame, which is shared as two steps of 0.6 / 2.2 so that no tiny last step remains.
    hostkit::SetParam(solver, kParamSpeedBound, GeData(c.squaredSpeed));
    std::vector<FrameTimeRecord> steps = SubstepsAt(f, 2);

    const double F = f.FrameDuration();
    ASSERT_EQ(steps.size(), c.steps.size()) << c.squaredSpeed;
    double covered = 0.0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_NEAR(steps[i].step / F, c.steps[i], 1e-9) << c.squaredSpeed << " step " << i;
      EXPECT_EQ(steps[i].substepNumber, LONG(i + 1));
      EXPECT_EQ(steps[i].lastSubstep, i + 1 == steps.size());
      covered += steps[i].step;
    }
    EXPECT_NEAR(covered, F, 1e-12);
    EXPECT_NEAR(steps.back().remainingFraction, 0.0, 1e-9);
  }
}

// Each substep of the last advancing frame with its step and step x speed / half a cell.
TEST(FrameDriver, SubstepLogHoldsEachStepAndItsCflMeasure) {
  struct Case {
    LONG mode, substeps;
    double squaredSpeed;
    std::vector<double> steps, measures;  // steps in frames
  };
  // Cell 0.25 (half 0.125), CFL 1, F = 1/32.
  const Case cases[] = {
      {0, 9, 64 * 2.2 * 2.2, {1 / 2.2, 0.6 / 2.2, 0.6 / 2.2}, {2.0, 1.2, 1.2}},
      {0, 3, 1e4, {0.25, 0.25, 0.25, 0.25}, {6.25, 6.25, 6.25, 6.25}},  // the smallest step holds no CFL
      {1, 1, 64 * 16.0, {0.5, 0.5}, {4.0, 4.0}},
      {1, 1, 0.0, {0.5, 0.5}, {0.0, 0.0}},
  };
  // The measure is in half cells, so a step at exactly CFL 1 reads 2: 17.6 * F / 2.2 = 0.25, and
  // 0.25 / 0.125 = 2. At speed 100 the smallest step, 1/128 s, covers 0.78125 and reads 6.25. In
  // the fixed mode speed 32 over 1/64 s covers 0.5 and reads 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.squaredSpeed);
    Fixture f;
    f.SetRoot(kRootTimeStepMode, c.mode);
    f.SetRoot(kRootSubsteps, c.substeps);
    f.AddProbe("p", {.stageMask = Stage(5)});
    BaseObject* solver = f.AddProbe("solver", {.category = kCategorySolver, .type = kTypeFluidSolver});
    hostkit::SetParam(solver, kParamSpeedBound, GeData(c.squaredSpeed));
    SubstepsAt(f, 2);
    const std::vector<SubstepRecord>& log = f.scene->GetSubstepLog();
    const double F = f.FrameDuration();
    ASSERT_EQ(log.size(), c.steps.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_NEAR(log[i].dt / F, c.steps[i], 1e-6) << "substep " << i;
      EXPECT_NEAR(log[i].cflMeasure, c.measures[i], 1e-5) << "substep " << i;
    }
  }
  // A frame outside the range runs no substep and logs none.
  Fixture f;
  f.AddProbe("p", {.stageMask = Stage(5)});
  f.Frame(0);
  f.Frame(1);
  EXPECT_EQ(f.scene->GetSubstepLog().size(), 1u);
  // An idle frame must also empty the log, or the single record of frame 1 would be shown as if
  // frame 500 had stepped.
  f.Frame(500);
  EXPECT_TRUE(f.scene->GetSubstepLog().empty());
}

TEST(FrameDriver, OneSubstepAtTheStartAndOnTheFirstFrameAfterAReset) {
  Fixture f;
  f.SetRoot(kRootTimeStepMode, LONG(1));
  f.SetRoot(kRootSubsteps, LONG(3));
  f.AddProbe("p", {.stageMask = Stage(5)});
  struct Step {
    LONG frame;
    double cellSize;  // changing it rebuilds the domain
    std::size_t substeps;
  };
  // Setting 3 asks for four substeps, but a reset brings back the single one. Going back to frame
  // 0 costs two such frames, 0 and 1; the new cell size at frame 3 costs just that one, and frame
  // 4 has four again.
  const Step sequence[] = {
      {0, 0.25, 1}, {1, 0.25, 1}, {2, 0.25, 4}, {3, 0.25, 4},  //
      {0, 0.25, 1}, {1, 0.25, 1}, {2, 0.25, 4},                // back to the start: reset
      {3, 0.5, 1},  {4, 0.5, 4},                               // new domain: reset
  };
  for (const Step& s : sequence) {
    f.SetRoot(kRootCellSize, s.cellSize);
    f.rec.Clear();
    EXPECT_TRUE(f.Frame(s.frame));
    EXPECT_EQ(f.rec.substeps["p"].size(), s.substeps) << "frame " << s.frame;
  }
}

TEST(FrameDriver, SubstepSettingsNeverLoopWithoutEnd) {
  struct Case {
    LONG mode, substeps;
    std::size_t want;
  };
  // The count is the setting plus one, so 255 gives 256 and 256 gives 257. At -1 the sum is 0 and
  // at INT_MIN far below it, and both still run one substep. Mode 9 is unknown, but counts its
  // substeps like the others.
  const Case cases[] = {
      {1, 255, 256},  // a byte counter would wrap here and never reach the count
      {1, 256, 257}, {1, -1, 1}, {1, INT_MIN, 1}, {2, 255, 256}, {2, -9, 1}, {9, 3, 4},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.SetRoot(kRootTimeStepMode, c.mode);
    f.SetRoot(kRootSubsteps, c.substeps);
    f.SetRoot(kRootMinSubsteps, LONG(INT_MAX));  // the smallest count only limits the adaptive mode
    f.SetRoot(kRootStepLength, 0.5);
    f.AddProbe("p", {.stageMask = Stage(5)});
    std::vector<FrameTimeRecord> steps = SubstepsAt(f, 2);
    ASSERT_EQ(steps.size(), c.want) << "mode " << c.mode << " 1005 = " << c.substeps;
    EXPECT_EQ(steps.back().substepNumber, LONG(c.want));
    EXPECT_TRUE(steps.back().lastSubstep);
  }
}

TEST(FrameDriver, TimeScaleZeroOrBelowRunsNoSubstep) {
  // NaN is neither above nor below zero, so a test for a scale at or below 0 alone would let it
  // through.
  for (double scale : {0.0, -1.0, std::nan("")}) {
    Fixture f;
    f.SetRoot(kRootTimeScale, scale);
    f.AddProbe("p", {.stageMask = Stage(5) | Stage(19)});
    EXPECT_TRUE(f.Frame(0));
    EXPECT_TRUE(f.Frame(1));
    EXPECT_EQ(f.rec.Count("p:Execute"), 0);
    const std::vector<std::string> want = {"PipelineStage: Start Simulation Stage", "PipelineStage: Load Cache",
                                           "PipelineStage: Finish Visual Stage", "PipelineStage: Save Cache"};
    std::vector<std::string> status = f.TakeStatus();
    EXPECT_EQ(std::vector<std::string>(status.end() - 4, status.end()), want) << scale;
    EXPECT_EQ(f.scene->GetFrameController().GetLastSimulatedFrame(), 1);  // the frame is committed
  }
}

TEST(FrameDriver, FramesOutsideTheRangeSimulateNothing) {
  Fixture f;
  f.SetRoot(kRootStartFrame, LONG(10));
  f.SetRoot(kRootEndFrame, LONG(20));
  f.AddProbe("p", {.stageMask = Stage(5)});
  struct Case {
    LONG frame;
    LONG resets;
  };
  // The end frame 20 is exclusive, so it is as idle as 25.
  const Case cases[] = {{5, 1}, {20, 0}, {25, 0}};  // before the start every object is reset
  for (const Case& c : cases) {
    f.rec.Clear();
    EXPECT_TRUE(f.Frame(c.frame));
    EXPECT_EQ(f.rec.Count("p:Execute"), 0) << c.frame;
    EXPECT_EQ(f.rec.Count("p:Reset"), c.resets) << c.frame;
  }
  f.Frame(10);
  EXPECT_EQ(f.rec.Count("p:Execute"), 1);
}

TEST(FrameDriver, StatusShowsTheStagesOfAFrameInOrder) {
  Fixture f;
  f.SetRoot(kRootTimeStepMode, LONG(1));
  f.SetRoot(kRootSubsteps, LONG(1));
  f.AddProbe("p", {.stageMask = Stage(7)});
  f.Frame(0);
  f.Frame(1);
  f.TakeStatus();
  f.rec.Clear();
  ASSERT_TRUE(f.Frame(2));

  std::vector<std::string> want = {"PipelineStage: Start Simulation Stage", "PipelineStage: Load Cache",
                                   "PipelineStage: Start Simulation Stage"};
  // Setting 1 means two substeps, so the block of 17 lines comes twice and the probe of stage 7
  // runs twice.
  for (LONG n : {1, 2}) {
    std::vector<std::string> sub = SubstepStatus(n);
    want.insert(want.end(), sub.begin(), sub.end());
  }
  want.push_back("");  // the substep text is cleared before the visual pass
  for (LONG s = 19; s <= 23; ++s) want.push_back(std::string("PipelineStage: ") + StageName(s));
  want.push_back("PipelineStage: Save Cache");
  EXPECT_EQ(f.TakeStatus(), want);
  EXPECT_EQ(f.rec.stages["p"], (std::vector<LONG>{7, 7}));
}

TEST(FrameDriver, ReevaluationRunsOnlyObjectsOfUnchangedFrames) {
  Fixture f;
  f.AddProbe("cached", {.stageMask = Stage(5), .behaviour = kAlwaysDirty | kCached});
  f.AddProbe("plain", {.stageMask = Stage(5)});
  f.AddProbe("follower", {.category = kCategoryChannel, .behaviour = kAlwaysDirty | kExtends});
  f.AddProbe("group", {.category = kCategoryParticle, .type = kTypeParticleGroup});
  f.Frame(0);
  f.Frame(1);
  f.Frame(2);
  EXPECT_GT(f.rec.Count("follower:ExtendBounds"), 0);
  EXPECT_GT(f.rec.Count("group:UpdateValueRange"), 0);
  f.rec.Clear();
  f.TakeStatus();

  ASSERT_TRUE(f.Frame(2));  // the same time again
  EXPECT_EQ(f.rec.Count("cached:Execute"), 1);
  EXPECT_EQ(f.rec.Count("plain:Execute"), 0);
  EXPECT_EQ(f.rec.Count("follower:ExtendBounds"), 0);   // stage 4 skipped
  // Stage 16 skipped: the group's bounds are taken once, at the visual pass's end.
  EXPECT_EQ(f.rec.Count("group:UpdateValueRange"), 1);
  std::vector<std::string> status = f.TakeStatus();
  EXPECT_NE(std::find(status.begin(), status.end(), "PipelineStage: Update"), status.end());
  EXPECT_EQ(std::count_if(status.begin(), status.end(), [](const std::string& s) { return s.starts_with("Substep"); }),
            0);
  EXPECT_EQ(status.back(), "PipelineStage: Save Cache");
}

TEST(FrameDriver, ReevaluationWithoutChangesOnlyBroadcasts) {
  Fixture f;
  // Without kAlwaysDirty the cached probe is clean when the same time comes again, so there is
  // nothing to execute and the status shows no Save Cache.
  f.AddProbe("p", {.stageMask = Stage(5), .behaviour = kCached});  // dirty only when its node changes
  f.Frame(0);
  f.Frame(1);
  f.rec.Clear();
  f.TakeStatus();
  ASSERT_TRUE(f.Frame(1));
  EXPECT_EQ(f.rec.Count("p:Execute"), 0);
  EXPECT_EQ(f.TakeStatus(),
            (std::vector<std::string>{"PipelineStage: Start Simulation Stage", "PipelineStage: Load Cache",
                                      "PipelineStage: Update", "PipelineStage: Finish Visual Stage"}));
  EXPECT_EQ(f.rec.Count("p:ReleaseLinks"), 1);  // stage 23
}

TEST(FrameDriver, ThreadCountFollowsTheCpusAndTheLimit) {
  struct Case {
    LONG cpus, limit, want;
  };
  // The limit only lowers the count: 100 on 16 processors gives 16, and 0 or less sets no limit.
  // 64 is the ceiling either way, for 64 processors with a limit of 1000 as for 200 without one.
  const Case cases[] = {{16, 2, 2}, {16, 0, 16}, {16, -3, 16}, {16, 100, 16}, {1, 4, 1}, {64, 1000, 64}, {200, 0, 64}};
  for (const Case& c : cases) {
    Fixture f;
    hostimpl::SetCPUCount(c.cpus);
    f.SetRoot(kRootThreadLimit, c.limit);
    f.AddProbe("p", {.stageMask = Stage(5)});
    f.Frame(0);
    EXPECT_EQ(f.scene->GetThreadCount(), c.want) << c.cpus << " cpus, limit " << c.limit;
    // Workers log in whatever order they get to run, so the indices are compared as a multiset:
    // each of 0 to count - 1 once, neither missing nor doubled.
    std::multiset<LONG> want;
    for (LONG i = 0; i < c.want; ++i) want.insert(i);
    EXPECT_EQ(f.rec.threads["p"], want);
  }
}

// Sums i * i over [0, 1000) in slices by thread index, and counts every element it visits.
constexpr LONG kSliceNode = 1399101;
// A worker writes just to its own entry of partial_ and its own slice of visits, so the workers
// need no lock. Prepare clears the entries before a run and Finish adds them up after it; the 64
// entries match the largest worker count.
class SliceProbe : public iObject {
 public:
  static constexpr LONG kCount = 1000;
  static inline LLONG result = 0;
  static inline std::vector<int> visits;

  SliceProbe(BaseObject* host, TolumScene* scene) : iObject(host, scene) { SetClassDefaults(Stage(6), 0); }
  iBase* Clone() const override { return CloneAs(*this); }
  int GetCategory() const override { return kCategoryOperator; }
  bool IsDirty() const override { return true; }
  void Prepare(int) override { std::fill(partial_, partial_ + 64, 0); }
  void Execute(EvaluationThreadData& data) override {
    const LONG n = GetScene()->GetThreadCount();
    // Each end is the next worker's begin, so integer division leaves no gap: with 3 workers the
    // slices are 0 to 333, 333 to 666 and 666 to 1000, ends exclusive.
    const LONG begin = kCount * data.threadIndex / n, end = kCount * (data.threadIndex + 1) / n;
    for (LONG i = begin; i < end; ++i) {
      partial_[data.threadIndex] += LLONG(i) * i;
      ++visits[i];
    }
  }
  // Starts from result, so the sums of successive substeps pile up, and its type makes the
  // addition 64-bit.
  void Finish() override { result = std::accumulate(partial_, partial_ + 64, result); }

 private:
  LLONG partial_[64] = {};
};

TEST(FrameDriver, ResultsDoNotDependOnTheWorkerCount) {
  static constexpr EngineClassRow rows[] = {{kSliceNode, MakeEngineObject<SliceProbe>}};
  EngineFactory factory(rows);
  scene_fixture::RegisterNodeType(kSliceNode);
  LLONG expected = 0;
  for (LLONG i = 0; i < SliceProbe::kCount; ++i) expected += i * i;
  for (LONG workers : {1, 3, 8, 64}) {
    Fixture f;
    f.scene->SetFactory(&factory);
    hostimpl::SetCPUCount(64);
    f.SetRoot(kRootThreadLimit, workers);
    f.SetRoot(kRootTimeStepMode, LONG(1));
    f.SetRoot(kRootSubsteps, LONG(2));
    f.doc.Add(kSliceNode, "slices", f.root);
    // Both are static and outlive the fixture of a round, so each worker count starts them afresh.
    SliceProbe::result = 0;
    SliceProbe::visits.assign(SliceProbe::kCount, 0);
    f.Frame(0);
    f.Frame(1);
    f.Frame(2);  // 1 + 1 + 3 substeps
    EXPECT_EQ(f.scene->GetThreadCount(), workers);
    // Five substeps each add the squares of 0 to 999, 332833500 in all. The visit counts then show
    // that no element was skipped or done twice, which a sum alone could hide.
    EXPECT_EQ(SliceProbe::result, 5 * expected) << workers << " workers";
    EXPECT_EQ(std::count(SliceProbe::visits.begin(), SliceProbe::visits.end(), 5), SliceProbe::kCount);
  }
}

// A document thread as the host runs one: its break test is the Escape key.
class DocumentThread : public C4DThread {
 public:
  DocumentThread(Fixture& f, LONG frame) : f_(f), frame_(frame) {}
  // Ends the thread while the derived members still exist; by the time of the base destructor Main
  // could still be using f_ and frame_.
  ~DocumentThread() override { End(TRUE); }
  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  void Main() override { result = f_.Frame(frame_, Get()); }
  const CHAR* GetThreadName() override { return "Document"; }
  bool result = true;

 private:
  Fixture& f_;
  LONG frame_;
};

TEST(FrameDriver, ABreakEndsThePassAndStillFinishesTheFrame) {
  struct Case {
    const char* what;
    LONG behaviour;
  };
  // The serial breaker presses Escape, which the break test of a DocumentThread answers to; the
  // pool breaker ends the host thread handed to the frame. The frame must notice either way.
  const Case cases[] = {{"Escape in a serial group", kAlwaysDirty | kSerial | kPressEscape},
                        {"host break in a pool group", kAlwaysDirty | kEndThread}};
  for (const Case& c : cases) {
    Fixture f;
    f.AddProbe("breaker", {.stageMask = Stage(5), .behaviour = c.behaviour});
    f.AddProbe("sibling", {.stageMask = Stage(5), .priority = 1, .behaviour = kAlwaysDirty | kSerial});
    f.AddProbe("later", {.stageMask = Stage(6)});
    f.AddProbe("visual", {.stageMask = Stage(19)});
    bool result = true;
    if (c.behaviour & kPressEscape) {
      DocumentThread thread(f, 0);
      ASSERT_TRUE(thread.Start());
      thread.Wait();
      result = thread.result;
    } else {
      BaseThread host;
      f.rec.breakThread = &host;
      result = f.Frame(0, &host);
    }
    EXPECT_FALSE(result) << c.what;
    EXPECT_EQ(f.rec.Count("breaker:Finish"), 1) << c.what;  // the interrupted group is finished
    EXPECT_EQ(f.rec.Count("later:Prepare"), 0) << c.what;
    EXPECT_EQ(f.rec.Count("visual:Prepare"), 0) << c.what;
    std::vector<std::string> status = f.TakeStatus();
    ASSERT_GE(status.size(), 2u);
    // The closing stage and the cache write come even after a break, and the frame is committed,
    // so a broken frame is not taken as never run.
    EXPECT_EQ(status[status.size() - 2], "PipelineStage: Finish Visual Stage") << c.what;
    EXPECT_EQ(status.back(), "PipelineStage: Save Cache") << c.what;
    EXPECT_EQ(f.scene->GetFrameController().GetLastSimulatedFrame(), 0) << c.what;
  }
}

// ---- Domain

TEST(FrameDriver, ADegenerateScaleLeavesAFiniteStableDomain) {
  struct Case {
    double size, scale, cell;
    double wantEdge, wantCell;
  };
  // The finite rows fit size * cell / scale: 100 * 0.5 / 2 = 25. With a scale of 0 that would be
  // infinite, or NaN with size 0 as well, and the edge is wanted as 0. A cell size that is NaN or
  // infinite gives an empty domain of cell size 0.
  const Case cases[] = {
      {100.0, 1.0, 0.25, 25.0, 0.25}, {100.0, 2.0, 0.5, 25.0, 0.5},         {100.0, 0.0, 0.25, 0.0, 0.25},
      {0.0, 0.0, 0.25, 0.0, 0.25},    {100.0, 1.0, std::nan(""), 0.0, 0.0}, {100.0, 1.0, HUGE_VAL, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.SetRoot(kRootDomainSize, c.size);
    f.SetRoot(kRootScale, c.scale);
    f.SetRoot(kRootCellSize, c.cell);
    f.AddProbe("p", {.stageMask = Stage(5)});
    f.Frame(0);
    const GridSpace& d = f.scene->GetDomain();
    EXPECT_EQ(d.size, Vec3D<double>(c.wantEdge, c.wantEdge, c.wantEdge)) << c.scale << " " << c.cell;
    EXPECT_EQ(d.cellSize, float(c.wantCell));
    EXPECT_TRUE(std::isfinite(f.scene->GetHalfCellSize()));
    EXPECT_TRUE(f.scene->HasSceneState(kSceneDomainChanged));
    f.rec.Clear();
    f.Frame(1);
    // The settings are the same as in frame 0, so nothing may count as changed. A NaN kept in the
    // domain would differ from itself in each frame and reset the objects again and again.
    EXPECT_FALSE(f.scene->HasSceneState(kSceneDomainChanged));
    EXPECT_EQ(f.rec.Count("p:Reset"), 0) << "a stable domain does not reset";
  }
}

TEST(FrameDriver, ASceneWithoutRootObjectRunsOnDefaults) {
  TolumScene scene;
  EXPECT_TRUE(scene.ExecuteFrame(nullptr, false));
  EXPECT_TRUE(scene.ExecuteFrame(nullptr, true));
  EXPECT_EQ(scene.GetDomain().size, Vec3D<double>(0.0, 0.0, 0.0));
  EXPECT_GE(scene.GetThreadCount(), 1);
}

// ---- Rigid-body world

struct WorldLog {
  std::vector<std::string> calls;
  double step = 0.0;
  LONG substeps = 0;
  Vec3D<double> gravity;
  LONG broadphase = -1, iterations = -1;
};

// Logs each call of the step sequence twice, into its own list and into the recorder shared with
// the probes, which puts world and volume calls in one order. The log and the recorder are
// borrowed, and a clone writes into the same ones.
class RecordingWorld : public iPhysicsWorld {
 public:
  RecordingWorld(WorldLog* log, Recorder* rec) : log_(log), rec_(rec) {}
  iPhysicsWorld* Clone() const override { return new RecordingWorld(log_, rec_); }
  void SetBroadphaseMode(LONG mode) override { log_->broadphase = mode; }
  void SetSolverIterations(LONG n) override { log_->iterations = n; }
  void Reset() override { Log("Reset"); }
  void BeforeStep() override { Log("BeforeStep"); }
  bool StepSimulation(double step, LONG substeps, const Vec3D<double>& gravity) override {
    Log("Step");
    log_->step = step;
    log_->substeps = substeps;
    log_->gravity = gravity;
    return true;
  }
  void AfterStep() override { Log("AfterStep"); }

 private:
  void Log(const char* what) {
    log_->calls.push_back(what);
    rec_->Log("world", what);
  }
  WorldLog* log_;
  Recorder* rec_;
};

TEST(FrameDriver, TheWorldStepsOncePerAdvancingSubstepBeforeTheVolumeStage) {
  Fixture f;
  WorldLog log;
  f.scene->SetPhysicsWorld(std::make_unique<RecordingWorld>(&log, &f.rec));
  f.SetRoot(kRootTimeStepMode, LONG(1));
  f.SetRoot(kRootSubsteps, LONG(1));
  f.SetRoot(kRootRigidIterations, LONG(12));
  f.SetRoot(kRootRigidSubsteps, LONG(7));
  f.SetRoot(kRootRigidBroadphase, LONG(1));
  f.SetRoot(kRootGravity, Vector(0.0, 0.0, 1.0));
  f.AddProbe("volume", {.stageMask = Stage(3)});

  f.Frame(0);  // reset; time has not advanced yet
  EXPECT_EQ(log.calls, std::vector<std::string>{"Reset"});
  EXPECT_EQ(log.broadphase, 1);
  EXPECT_EQ(log.iterations, 12);
  f.Frame(1);  // the first frame after the reset: one substep from time 0
  // Still the one Reset: the first substep after it starts at time 0 and does not step the world.
  EXPECT_EQ(log.calls.size(), 1u);

  f.rec.Clear();
  f.Frame(2);
  // One substep: the world has moved before the volume stage 3 is prepared, so volumes find the
  // bodies at their new places.
  const std::vector<std::string> substep = {
      "world:BeforeStep",      "world:Step",     "world:AfterStep", "volume:Prepare",
      "volume:PrepareExecute", "volume:Execute", "volume:Finish"};
  const std::set<std::string> shown = {"world:BeforeStep",      "world:Step",     "world:AfterStep", "volume:Prepare",
                                       "volume:PrepareExecute", "volume:Execute", "volume:Finish"};
  std::vector<std::string> events;
  for (const std::string& e : f.rec.events)
    if (shown.count(e)) events.push_back(e);
  std::vector<std::string> want = substep;
  want.insert(want.end(), substep.begin(), substep.end());
  EXPECT_EQ(events, want);
  // The world gets the length of one substep, F / 2, and the 7 as a separate argument; the step is
  // not divided by it beforehand.
  EXPECT_DOUBLE_EQ(log.step, f.FrameDuration() / 2);
  EXPECT_EQ(log.substeps, 7);
  EXPECT_EQ(log.gravity, Vec3D<double>(0.0, 0.0, 1.0));

  log.calls.clear();
  f.Frame(2);  // re-evaluated: no step
  EXPECT_TRUE(log.calls.empty());
}

TEST(FrameDriver, ScenesBuildTheirWorldThroughTheInstalledMaker) {
  static WorldLog log;
  static Recorder rec;
  InstallPhysicsWorldMaker([]() -> iPhysicsWorld* { return new RecordingWorld(&log, &rec); });
  {
    Fixture f;
    EXPECT_EQ(f.scene->GetPhysicsWorld(), nullptr);  // until a body needs it
    ASSERT_NE(f.scene->RequirePhysicsWorld(), nullptr);
    EXPECT_EQ(f.scene->RequirePhysicsWorld(), f.scene->GetPhysicsWorld());
    // A copied scene gets a world of its own; a shared one would be stepped by both scenes.
    TolumScene copy(*f.scene);
    EXPECT_NE(copy.GetPhysicsWorld(), nullptr);
    EXPECT_NE(copy.GetPhysicsWorld(), f.scene->GetPhysicsWorld());
  }
  // The maker outlasts the scenes built with it, so it is taken out again before another scene
  // asks for a world.
  InstallPhysicsWorldMaker(nullptr);
  Fixture f;
  EXPECT_EQ(f.scene->RequirePhysicsWorld(), nullptr);
  f.Frame(0);  // and steps without one
}

}  // namespace
