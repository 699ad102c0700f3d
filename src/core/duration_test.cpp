/*
 * Checks when a time window is open, what factor it yields, and how its values are read from a
 * host node. The plain tests set the window directly and need no scene. The fixture tests put
 * parameters on a node and call ReadParameters, comparing the results with single-precision values
 * because the parameters pass through float. Both routes end in the same queries, so the table of
 * window cases also covers windows that were read from parameters.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "core/scene_test_fixture.h"
#include "host/spline_data.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Lies outside [0, 1], so a factor that was written cannot be mistaken for one left alone.
constexpr double kUntouched = -7.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A row that is active and still expects kUntouched describes a window that never closes: Factor
// returns true there without writing.
struct WindowCase {
  const char* what;
  double start, length, gap;
  LONG count;
  double t;
  bool active;
  double factor;  // kUntouched: the factor is left as the caller set it
};

// Worked row "count 2: later start": length 5 and gap 15 give a period of 20. At t = 50 the
// distance from the start at 10 is 40, so k = floor(40 / 20) = 2, which the count still allows.
// That window opens at 50, the offset is 0 and the factor is 1 - 0 / 5 = 1.
TEST(Duration, WindowsAndFactors) {
  const WindowCase cases[] = {
      {"defaults: start", 0, 25, 25, 0, 0.0, true, 1.0},
      {"defaults: middle", 0, 25, 25, 0, 12.5, true, 0.5},
      {"defaults: end is outside", 0, 25, 25, 0, 25.0, false, kUntouched},
      {"defaults: gap", 0, 25, 25, 0, 40.0, false, kUntouched},
      {"defaults: no second window", 0, 25, 25, 0, 60.0, false, kUntouched},
      {"before start", 0, 25, 25, 0, -0.5, false, kUntouched},
      {"before a later start", 10, 25, 25, 0, 9.99, false, kUntouched},
      {"at a later start", 10, 25, 25, 0, 10.0, true, 1.0},
      {"count 1: second window opens", 0, 25, 25, 1, 50.0, true, 1.0},
      {"count 2: first", 0, 25, 25, 2, 10.0, true, 0.6},
      {"count 2: gap after first", 0, 25, 25, 2, 25.0, false, kUntouched},
      {"count 2: second", 0, 25, 25, 2, 62.5, true, 0.5},
      {"count 2: third", 0, 25, 25, 2, 100.0, true, 1.0},
      {"count 2: third's end", 0, 25, 25, 2, 125.0, false, kUntouched},
      {"count 2: k = 3 is past the count", 0, 25, 25, 2, 150.0, false, kUntouched},
      {"count 2: later start", 10, 5, 15, 2, 50.0, true, 1.0},
      {"length 0: from the start on", 3, 0, 25, 0, 3.0, true, kUntouched},
      {"length 0: forever", 3, 0, 25, 0, 1e9, true, kUntouched},
      {"length 0: before start", 3, 0, 25, 0, 2.0, false, kUntouched},
      {"negative length: as 0", 0, -1, 25, 0, 100.0, true, kUntouched},
      // Length plus gap of 0: every repeat lies on the first window.
      {"period 0: first window", 0, 10, -10, 5, 5.0, true, 0.5},
      {"period 0: after it", 0, 10, -10, 5, 10.0, false, kUntouched},
      {"period 0: far after it", 0, 10, -10, 5, 1e6, false, kUntouched},
      {"negative period", 0, 10, -15, 3, 12.0, false, kUntouched},
      {"a far-off time does not overflow the window number", 0, 25, 25, INT_MAX, 1e300, false, kUntouched},
      {"a huge count keeps repeating", 0, 25, 25, INT_MAX, 5000.0, true, 1.0},
      {"negative count: first window only", 0, 25, 25, -3, 10.0, true, 0.6},
      {"negative count: no repeat", 0, 25, 25, -3, 55.0, false, kUntouched},
      {"NaN time", 0, 25, 25, 2, kNaN, false, kUntouched},
  };
  for (const WindowCase& c : cases) {
    Duration d;
    d.SetWindow(c.start, c.length, c.gap, c.count);
    // Both queries are held to the same column, so they cannot come to disagree about when a
    // window is open.
    EXPECT_EQ(d.IsActive(c.t), c.active) << c.what;
    // Set again for each row; a value left from the previous row would hide a missing or an
    // unwanted write.
    double factor = kUntouched;
    EXPECT_EQ(d.Factor(c.t, factor), c.active) << c.what;
    EXPECT_NEAR(factor, c.factor, 1e-12) << c.what;
  }
}

TEST(Duration, NewWindowIsOpenForTwentyFiveSeconds) {
  Duration d;
  EXPECT_EQ(d.GetStart(), 0.0);
  EXPECT_EQ(d.GetLength(), 25.0);
  EXPECT_EQ(d.GetGap(), 25.0);
  EXPECT_EQ(d.GetRepeatCount(), 0);
  EXPECT_EQ(d.GetEnvelope(), nullptr);
  EXPECT_TRUE(d.IsActive(24.9));
  EXPECT_FALSE(d.IsActive(25.0));
  // Literal ids, not the enumerators, so that renumbering either one fails here.
  EXPECT_EQ(d.GetTypeId(), 56);
  EXPECT_EQ(d.GetCategory(), 11);
}

// With a period of 30, t = 35 falls in the second window, which opens at 30: x = 5 / 20 = 0.25,
// and the curve returns 0.25. The built-in fade would give 0.75, so the test tells the two apart.
TEST(Duration, EnvelopeWeighsEachWindow) {
  SplineData rising;  // y = x
  rising.MakeLinearSplineLinear(2);
  Duration d;
  d.SetWindow(0, 20, 10, 1);
  d.SetEnvelope(&rising);
  struct {
    double t, factor;
  } cases[] = {{0.0, 0.0}, {5.0, 0.25}, {15.0, 0.75}, {30.0, 0.0}, {35.0, 0.25}};
  for (const auto& c : cases) {
    double factor = kUntouched;
    ASSERT_TRUE(d.Factor(c.t, factor)) << c.t;
    EXPECT_NEAR(factor, c.factor, 1e-12) << c.t;
  }
  // 25 lies in the gap between the windows [0, 20) and [30, 50).
  double factor = kUntouched;
  EXPECT_FALSE(d.Factor(25.0, factor));
  EXPECT_EQ(factor, kUntouched);
}

// GoogleTest builds a new fixture for each test, so parameters do not carry over between tests.
// The scene fixture is declared first because op is created from it.
struct DurationParameters : ::testing::Test {
  scene_fixture::SceneFixture f;
  BaseObject* op = f.AddNode(Onull, "window");
  void Set(LONG id, const GeData& v) { hostkit::SetParam(op, id, v); }
};

TEST_F(DurationParameters, SecondsInSinglePrecision) {
  Set(Duration::kParamLength, GeData(0.1));
  Set(Duration::kParamStart, GeData(2.0));
  Set(Duration::kParamGap, GeData(0.3));
  Set(Duration::kParamRepeatCount, GeData(LONG(4)));
  SplineData* curve = hostkit::SetCurve(op, Duration::kParamEnvelope, {{0.0, 0.2}, {1.0, 0.2}});
  // Frame parameters are not read in seconds mode.
  Set(Duration::kParamLengthFrames, GeData(99.0));
  // The window runs from 2.0 to about 2.1, so 2.05 is near its middle, where the fade would give
  // about 0.5. The curve is flat at 0.2, which keeps the expected factor independent of rounding
  // in x.
  Duration d(op, f.scene.get());
  ASSERT_TRUE(d.ReadParameters(0));
  EXPECT_EQ(d.GetLength(), double(0.1f));
  EXPECT_EQ(d.GetStart(), 2.0);
  EXPECT_EQ(d.GetGap(), double(0.3f));
  EXPECT_EQ(d.GetRepeatCount(), 4);
  EXPECT_EQ(d.GetEnvelope(), curve);
  double factor = 0.0;
  ASSERT_TRUE(d.Factor(2.05, factor));
  EXPECT_NEAR(factor, 0.2, 1e-12);
}

// At 24 frames per second, 48 frames last 48 / 24 = 2 seconds. Since 1 / 24 is not exact in single
// precision, each value is compared exactly with the float product and only nearly with the round
// number.
TEST_F(DurationParameters, FramesAtTheScenesFrameRate) {
  struct Case {
    LONG fps;
    double startFrames, lengthFrames, gapFrames;
    double start, length, gap;
  } cases[] = {
      {30, 30, 15, 60, 1.0, 0.5, 2.0},
      {24, 12, 48, 6, 0.5, 2.0, 0.25},
  };
  for (const Case& c : cases) {
    f.scene->GetFrameTime().framesPerSecond = c.fps;
    Set(Duration::kParamInFrames, GeData(TRUE));
    Set(Duration::kParamStartFrames, GeData(c.startFrames));
    Set(Duration::kParamLengthFrames, GeData(c.lengthFrames));
    Set(Duration::kParamGapFrames, GeData(c.gapFrames));
    Set(Duration::kParamRepeatCount, GeData(LONG(2)));
    Set(Duration::kParamLength, GeData(99.0));  // seconds are not read in frames mode
    Duration d(op, f.scene.get());
    ASSERT_TRUE(d.ReadParameters(0));
    // The products are formed in single precision.
    const float rate = float(1.0 / c.fps);
    EXPECT_EQ(d.GetStart(), double(float(c.startFrames) * rate)) << c.fps;
    EXPECT_EQ(d.GetLength(), double(float(c.lengthFrames) * rate)) << c.fps;
    EXPECT_EQ(d.GetGap(), double(float(c.gapFrames) * rate)) << c.fps;
    EXPECT_NEAR(d.GetStart(), c.start, 1e-6) << c.fps;
    EXPECT_NEAR(d.GetLength(), c.length, 1e-6) << c.fps;
    EXPECT_NEAR(d.GetGap(), c.gap, 1e-6) << c.fps;
    EXPECT_EQ(d.GetRepeatCount(), 2);
    EXPECT_EQ(d.GetEnvelope(), nullptr);
  }
}

// 50 frames at the document's 25 per second give 2 seconds; the fallback rate of 30 would give
// about 1.67.
TEST_F(DurationParameters, WithoutSceneTheDocumentsFrameRate) {
  f.doc.doc()->SetFps(25);
  Set(Duration::kParamInFrames, GeData(TRUE));
  Set(Duration::kParamStartFrames, GeData(50.0));
  Duration d(op, nullptr);
  ASSERT_TRUE(d.ReadParameters(0));
  EXPECT_NEAR(d.GetStart(), 2.0, 1e-6);
  // Missing frame parameters give the window of a new object.
  EXPECT_NEAR(d.GetLength(), 25.0, 1e-5);
  // The default is 25 * 25 = 625 frames, scaled back by 1 / 25. The tolerance is wider than for
  // the start because neighbouring floats near 25 are already about 2e-6 apart.
  EXPECT_NEAR(d.GetGap(), 25.0, 1e-5);
}

// ReadParameters returns before it assigns anything, so a failed read keeps the earlier window.
TEST_F(DurationParameters, WithoutHostObjectNothingIsRead) {
  Duration d;
  d.SetWindow(1, 2, 3, 4);
  EXPECT_FALSE(d.ReadParameters(0));
  EXPECT_EQ(d.GetStart(), 1.0);
  EXPECT_EQ(d.GetLength(), 2.0);
  EXPECT_EQ(d.GetGap(), 3.0);
  EXPECT_EQ(d.GetRepeatCount(), 4);
}

// A clone and an assigned copy both point to the same curve as the source, not to a duplicate of
// it.
TEST_F(DurationParameters, CopiesKeepTheWindow) {
  SplineData curve;
  Duration d(op, f.scene.get());
  d.SetWindow(1, 2, 3, 4);
  d.SetEnvelope(&curve);
  iBase* clone = d.Clone();
  ASSERT_NE(clone, nullptr);
  auto* copy = dynamic_cast<Duration*>(clone);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetStart(), 1.0);
  EXPECT_EQ(copy->GetLength(), 2.0);
  EXPECT_EQ(copy->GetGap(), 3.0);
  EXPECT_EQ(copy->GetRepeatCount(), 4);
  EXPECT_EQ(copy->GetEnvelope(), &curve);
  EXPECT_EQ(copy->GetHostObject(), op);
  EXPECT_EQ(copy->GetStoredDirtyCount(), 0u);
  Duration assigned;
  assigned = d;
  EXPECT_EQ(assigned.GetRepeatCount(), 4);
  EXPECT_EQ(assigned.GetEnvelope(), &curve);
  // The caller deletes the clone; the curve on the stack is unaffected, as a Duration does not own
  // its envelope.
  delete clone;
}

}  // namespace
