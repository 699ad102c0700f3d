/*
 * Checks the noise constraint from its ramp and shaping functions up to whole evaluations in a
 * scene, and the preview bitmap drawn from the same parameters. NoiseScene builds a scene with one
 * noise node; a test changes the node's parameters, calls Sync to get the engine object with those
 * values read, then runs Prepare, Evaluate and Finish. Expected values come from a separate
 * C4DNoise with the matching seed, so both the sample position and the shaping are compared with
 * an independent calculation.
 */
#include "constraints/constraint_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "constraints/noise_preview.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "host/base_bitmap.h"
#include "host/gradient.h"
#include "host/threads.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

// Rows with hi equal to lo pin the order of the ramp's tests: 0.3 above 0.2 gives 1, while 0.2 at
// 0.2 gives 0. Between the clips, 0.75 from 0.5 to 1 is 0.25 / 0.5 = 0.5.
TEST(LinearRamp, Table) {
  const struct {
    double x, hi, lo, expected;
  } cases[] = {
      {0.5, 1, 0, 0.5},  {0, 1, 0, 0},          {1, 1, 0, 1},     {0.3, 0.2, 0.2, 1}, {0.2, 0.2, 0.2, 0},
      {-1, 1, 0, 0},     {0.75, 1, 0.5, 0.5},   {2, 1, 0, 1},     {std::nan(""), 1, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LinearRamp(c.x, c.hi, c.lo), c.expected) << c.x << " " << c.hi << " " << c.lo;
}

// The host object's defaults: clips 0 and 1, brightness 0, contrast 1.
NoiseShape HostDefaults() {
  NoiseShape s;
  s.type = NOISE_DEFAULT;
  s.octaves = 3;
  s.absolute = false;
  // The struct's own brightness 1 and contrast 0 would shape every sample to 0.5, so both must be
  // replaced for the noise to come through.
  s.brightness = 0.0;
  s.contrast = 1.0;
  return s;
}

TEST(NoiseConstraint, Shaping) {
  const NoiseShape defaults = HostDefaults();
  // Taking 0.5 away and adding it back can round the last bits, hence a tolerance instead of
  // equality.
  for (double n : {0.01, 0.3, 0.5, 0.99}) EXPECT_NEAR(ShapeNoise(defaults, n), n, 1e-15) << n;
  NoiseShape flat = defaults;
  flat.contrast = 0.0;
  NoiseShape bright = defaults;
  bright.brightness = 1.0;
  NoiseShape steep = defaults;
  steep.contrast = 4.0;
  // Contrast 0 leaves only the centre, 0.5. Brightness 1 lifts each sample to at least 1, where
  // the limit holds it: (1 - 0.5) * 1 + 0.5 = 1.
  for (double n : {0.1, 0.6, 1.0}) {
    EXPECT_EQ(ShapeNoise(flat, n), 0.5) << n;
    EXPECT_EQ(ShapeNoise(bright, n), 1.0) << n;
  }
  // After the contrast nothing limits the value.
  EXPECT_DOUBLE_EQ(ShapeNoise(steep, 0.9), 2.1);
  // (0.1 - 0.5) * 4 + 0.5 = -1.1, so a steep contrast can go below 0 as well as above 1.
  EXPECT_DOUBLE_EQ(ShapeNoise(steep, 0.1), -1.1);
}

// Opens the scene's thread count to the tests, since Prepare sizes its generator list from it.
class ThreadsScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

constexpr LONG kNoiseNode = 1399410;
constexpr EngineClassRow kRows[] = {{kNoiseNode, MakeEngineObject<NoiseConstraint>}};

struct NoiseScene {
  explicit NoiseScene(LONG threads = 1) : factory(kRows) {
    scene_fixture::RegisterNodeType(kNoiseNode);
    // Replaces the fixture's scene with one on the same root whose thread count can be set.
    auto scene = std::make_unique<ThreadsScene>(f.root);
    scene->SetThreads(threads);
    f.scene = std::move(scene);
    f.scene->SetFactory(&factory);
    // With this domain NoisePoint halves a simulation coordinate, which the position test relies
    // on.
    f.scene->UpdateDomain(1.0, 2.0, 0.5);  // host units x 2
    op = f.AddNode(kNoiseNode, "noise");
    // The host object's stored defaults.
    const struct {
      LONG id;
      GeData value;
    } params[] = {
        {NoiseConstraint::kParamType, GeData(LONG(NOISE_DEFAULT))},
        {NoiseConstraint::kParamScale, GeData(1.0)},
        {NoiseConstraint::kParamAxisScale, GeData(Vector(1.0))},
        {NoiseConstraint::kParamOctaves, GeData(3.0)},
        {NoiseConstraint::kParamContrast, GeData(1.0)},
        {NoiseConstraint::kParamSpeed, GeData(0.0)},
        {NoiseConstraint::kParamSeed, GeData(LONG(0))},
        {NoiseConstraint::kParamBrightness, GeData(0.0)},
        {NoiseConstraint::kParamRepeat, GeData(LONG(0))},
        {NoiseConstraint::kParamLowClip, GeData(0.0)},
        {NoiseConstraint::kParamHighClip, GeData(1.0)},
        {NoiseConstraint::kParamDetailAttenuation, GeData(1.0)},
        {NoiseConstraint::kParamSampleRadius, GeData(1.0)},
        {NoiseConstraint::kParamAbsolute, GeData(FALSE)},
        {Constraint::kParamClampBelow, GeData(TRUE)},
        {Constraint::kParamClampAbove, GeData(TRUE)},
    };
    for (const auto& p : params) hostkit::SetParam(op, p.id, p.value);
  }
  // Reads the parameters again after the fixture's sync. That also resets the reference and the
  // reciprocal scale, so Prepare has to follow before positions mean anything. The scene keeps the
  // object; the reference must not outlive this NoiseScene.
  NoiseConstraint& Sync() {
    f.Sync();
    auto* c = dynamic_cast<NoiseConstraint*>(f.Obj(op));
    EXPECT_NE(c, nullptr);
    c->ReadParameters(0);
    return *c;
  }

  // Declared before the fixture so that it is destroyed after it: the scene is given the factory's
  // address.
  EngineFactory factory;
  scene_fixture::SceneFixture f;
  BaseObject* op = nullptr;
};

TEST(NoiseConstraint, TheHostNoiseOfTheShiftedSeedAtTheHostPosition) {
  NoiseScene s(3);
  hostkit::SetParam(s.op, NoiseConstraint::kParamSeed, GeData(LONG(1008)));
  // The axis scales are powers of two, so multiplying by their reciprocals is exact and the
  // positions can be compared with EXPECT_EQ.
  hostkit::SetParam(s.op, NoiseConstraint::kParamAxisScale, GeData(Vector(2.0, 4.0, 0.5)));
  s.op->SetMg(Matrix(Vector(3, 1, -2), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  NoiseConstraint& c = s.Sync();
  int owner = 0;
  c.Prepare(&owner);
  EXPECT_EQ(c.GetGeneratorCount(&owner), std::max<LONG>(GeGetCPUCount(), 3));
  EXPECT_EQ(c.GetReferencePosition(), V(3, 1, -2));
  C4DNoise reference(1008 + NoiseConstraint::kSeedOffset);
  for (const V& p : {V(0.3, 1.7, -0.4), V(5.25, -2.5, 7.0), V(-11.0, 0.125, 3.5)}) {
    // Simulation to host units (x 1/2), then per axis over the scale, then moved by the object.
    const V q(p.x / 2 / 2 + 3, p.y / 2 / 4 + 1, p.z / 2 / 0.5 - 2);
    EXPECT_EQ(c.NoisePoint(p), q);
    const double n = reference.Noise(NOISE_DEFAULT, FALSE, Vector(q.x, q.y, q.z), 0.0, 3.0, FALSE, 1.0, 1.0, 0);
    // A sample of 0 would stop the chain, and the comparisons below would then not hold.
    ASSERT_GT(n, 0.0);
    // Workers 0 and 2 have separate generators with the same seed, so they must agree; three scene
    // threads guarantee that index 2 exists.
    for (LONG thread : {0, 2}) {
      // Starting at 1.5 shows that the factor multiplies the value and does not replace it.
      double value = 1.5;
      EXPECT_TRUE(c.Evaluate(p, value, &owner, thread));
      // Written out in the order ShapeNoise computes it, so that rounding matches exactly.
      EXPECT_EQ(value, 1.5 * ((n - 0.5) * 1.0 + 0.5)) << thread;  // the host defaults pass n itself
    }
  }
  c.Finish();
  EXPECT_EQ(c.GetGeneratorCount(&owner), 0);
}

// Neutral means true with the value untouched; stopping means false with the value set to 0. The
// start value 0.5 tells the two apart.
TEST(NoiseConstraint, NeutralAndStoppingCases) {
  NoiseScene s;
  NoiseConstraint& c = s.Sync();
  int owner = 0, other = 0;
  double value = 0.5;
  EXPECT_TRUE(c.Evaluate(V(1, 2, 3), value, &owner, 0));  // nobody prepared
  EXPECT_EQ(value, 0.5);
  c.Prepare(&owner);
  EXPECT_TRUE(c.Evaluate(V(1, 2, 3), value, &other, 0));  // this owner did not prepare
  EXPECT_EQ(value, 0.5);
  // Relies on the host having at most 4096 processors, because Prepare makes at least one
  // generator for each.
  EXPECT_TRUE(c.Evaluate(V(1, 2, 3), value, &owner, 4096));  // no generator of that worker
  EXPECT_EQ(value, 0.5);
  // A copy shares no generators.
  std::unique_ptr<iBase> clone(c.Clone());
  EXPECT_EQ(static_cast<NoiseConstraint*>(clone.get())->GetGeneratorCount(&owner), 0);

  // A position without noise (beyond the noise lattice or no number) stops the chain.
  for (double x : {1e300, std::numeric_limits<double>::quiet_NaN()}) {
    // Halved by the domain, 1e300 is still far beyond 2^52, and a coordinate that is no number
    // fails every comparison; both sample as 0.
    value = 0.5;
    EXPECT_FALSE(c.Evaluate(V(x, 0, 0), value, &owner, 0)) << x;
    EXPECT_EQ(value, 0.0) << x;
  }
  // Without this the next Prepare would find the owner's generators and return before restoring
  // the scale and reference that ReadParameters resets.
  c.Finish();

  // Shaped to 0 (every value under the low clip): 0 and false.
  hostkit::SetParam(s.op, NoiseConstraint::kParamLowClip, GeData(1.0));
  c.ReadParameters(0);
  c.Prepare(&owner);
  value = 0.5;
  // Both clips are now 1, so a sample up to 1 ramps to 0 and is shaped to (0 - 0.5) * 1 + 0.5 = 0.
  EXPECT_FALSE(c.Evaluate(V(1, 2, 3), value, &owner, 0));
  EXPECT_EQ(value, 0.0);
  c.Finish();

  // A scale of 0 or less: neutral everywhere.
  hostkit::SetParam(s.op, NoiseConstraint::kParamScale, GeData(0.0));
  c.ReadParameters(0);
  c.Prepare(&owner);
  value = 0.5;
  // The scale is tested before any sampling, so the zero reciprocals are not used.
  EXPECT_TRUE(c.Evaluate(V(1, 2, 3), value, &owner, 0));
  EXPECT_EQ(value, 0.5);
  c.Finish();
}

// Settings no one should type still give a factor in [0, 1] or a neutral answer, never a crash.
TEST(NoiseConstraint, BadSettings) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // The cases end in different ways. A scale that is no number is neutral, since it is not above
  // 0. The tiny axis and the infinite speed give an infinite coordinate or time, which samples as
  // 0. A low clip of 2 ramps samples up to 2 to 0, and a contrast that is no number fails the test
  // for a positive result.
  const struct {
    const char* name;
    LONG id;
    GeData value;
  } cases[] = {
      {"octaves far too many", NoiseConstraint::kParamOctaves, GeData(1e9)},
      {"negative octaves", NoiseConstraint::kParamOctaves, GeData(-4.0)},
      {"negative repeat", NoiseConstraint::kParamRepeat, GeData(LONG(-5))},
      {"huge repeat", NoiseConstraint::kParamRepeat, GeData(LONG(2147483647))},
      {"scale no number", NoiseConstraint::kParamScale, GeData(nan)},
      {"an axis of scale 0", NoiseConstraint::kParamAxisScale, GeData(Vector(1.0, 0.0, 1.0))},
      {"a tiny axis", NoiseConstraint::kParamAxisScale, GeData(Vector(1e-320, 1.0, 1.0))},
      {"infinite speed", NoiseConstraint::kParamSpeed, GeData(inf)},
      {"unknown type", NoiseConstraint::kParamType, GeData(LONG(-77))},
      {"fractal type", NoiseConstraint::kParamType, GeData(LONG(3))},
      {"clips crossed", NoiseConstraint::kParamLowClip, GeData(2.0)},
      {"contrast no number", NoiseConstraint::kParamContrast, GeData(nan)},
  };
  for (const auto& c : cases) {
    NoiseScene s;
    // A time other than 0 lets the speed case produce an infinite time.
    s.f.scene->GetFrameTime().simulatedTime = 0.5;
    hostkit::SetParam(s.op, c.id, c.value);
    NoiseConstraint& k = s.Sync();
    int owner = 0;
    k.Prepare(&owner);
    for (const V& p : {V(0.5, 0.25, 3.0), V(-40.0, 1e6, 0.0)}) {
      double value = 1.0;
      const bool result = k.Evaluate(p, value, &owner, 0);
      EXPECT_TRUE(value >= 0.0 && value <= 1.0) << c.name << ": " << value;
      // A neutral answer keeps the starting 1 and returns true; a stop leaves 0 and returns false.
      EXPECT_EQ(result, value != 0.0) << c.name;
    }
    k.Finish();
    // The same settings go through the preview, where only a bitmap is required and no pixel is
    // compared.
    BaseContainer bc = *s.op->GetDataInstance();
    BaseBitmap* bmp = RenderNoisePreview(bc);
    EXPECT_NE(bmp, nullptr) << c.name;
    BaseBitmap::Free(bmp);
  }
}

// The preview takes the seed itself and limits after the contrast.
TEST(NoiseConstraint, Preview) {
  BaseContainer bc;
  bc.SetLong(NoiseConstraint::kParamType, NOISE_DEFAULT);
  bc.SetReal(NoiseConstraint::kParamScale, 2.0);
  bc.SetVector(NoiseConstraint::kParamAxisScale, Vector(1.0, 0.5, 3.0));
  bc.SetReal(NoiseConstraint::kParamOctaves, 3.0);
  bc.SetReal(NoiseConstraint::kParamContrast, 5.0);
  bc.SetLong(NoiseConstraint::kParamSeed, 1008);
  bc.SetReal(NoiseConstraint::kParamBrightness, 0.1);
  bc.SetReal(NoiseConstraint::kParamHighClip, 1.0);
  BaseBitmap* bmp = RenderNoisePreview(bc);
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->GetBw(), 200);
  EXPECT_EQ(bmp->GetBh(), 80);
  C4DNoise noise(1008);
  int clipped = 0;
  // Steps of 13 and 9 check 7 x 23 = 161 pixels. Pixel (9, 13) is sampled at (0.1125 / 0.02,
  // 0.1625 / 0.01) = (5.625, 16.25).
  for (LONG y = 0; y < 80; y += 13)
    for (LONG x = 0; x < 200; x += 9) {
      // Pixel (x, y) is the noise at (x, y) / 80 over the scale 2 x (1, 0.5) x 0.01.
      const double n = noise.Noise(NOISE_DEFAULT, TRUE, Vector(x / 80.0 / 0.02, y / 80.0 / 0.01, 0), 0.0, 3.0, FALSE,
                                   1.0, 1.0, 0);
      // A sample of 0.7 gives (0.8 - 0.5) * 5 + 0.5 = 2, which the clamp below brings to 1.
      const double shaped = (std::min(n + 0.1, 1.0) - 0.5) * 5.0 + 0.5;
      const double r = std::clamp(shaped, 0.0, 1.0);
      clipped += r != shaped;
      UWORD red = 0, green = 0, blue = 0;
      bmp->GetPixel(x, y, &red, &green, &blue);
      EXPECT_EQ(red, UWORD(r * 255.0)) << x << " " << y;
      EXPECT_EQ(blue, red);
    }
  // At least one checked pixel must have needed the clamp, or the limit after the contrast would
  // go untested.
  EXPECT_GT(clipped, 0);
  BaseBitmap::Free(bmp);

  // With a gradient the value picks its colour; a scale of 0 shows the noise at the origin.
  Gradient red;
  // The knots run from black to pure red, so the red channel carries the value and green stays 0.
  red.InsertKnot(GradientKnot{Vector(0.0), 1.0, 0.0, 0.5});
  red.InsertKnot(GradientKnot{Vector(1.0, 0.0, 0.0), 1.0, 1.0, 0.5});
  NoisePreviewSettings flat = NoisePreviewFromContainer(bc);
  flat.reciprocalScale = V(0, 0, 0);
  BaseBitmap* coloured = DrawNoisePreview(4, 3, flat, &red);
  ASSERT_TRUE(coloured);
  const double v = NoisePreviewValue(noise, flat, 0, 0);
  // The first and last columns must match, because a zero reciprocal takes every pixel to the same
  // point.
  for (LONG x : {0, 3}) {
    UWORD r = 0, g = 0, b = 0;
    coloured->GetPixel(x, 2, &r, &g, &b);
    EXPECT_EQ(r, UWORD(v * 255.0));
    EXPECT_EQ(g, 0);
  }
  BaseBitmap::Free(coloured);
  // A bitmap without width gives null, so there is nothing to free.
  EXPECT_EQ(DrawNoisePreview(0, 80, flat, nullptr), nullptr);
}

}  // namespace
