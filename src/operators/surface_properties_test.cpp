// The surface properties operator over a particle group of a scene at cell size 0.1, run as the
// scene runs an iterative pool node.
#include "operators/surface_properties.h"

#include <gtest/gtest.h>

#include <cmath>

#include "operators/surface_operator_test_fixture.h"

namespace {

using namespace surface_ops;
using Props = PSurface_Properties;

// Each position depends only on the particle's index and fixed numbers, so two scenes filled with
// the same n start out identical. The worker-count test needs this, because it compares results
// from separately built scenes. All points fall in a small cube near the middle, whose side is
// about two cells when Hash stays within 0 to 1.
void FillBlob(SurfaceScene& s, int n) {
  for (int i = 0; i < n; ++i)
    s.Put(V{0.4 + 0.2 * Hash(i, 1, 2), 0.4 + 0.2 * Hash(i, 3, 4), 0.4 + 0.2 * Hash(i, 5, 6)});
}

// Passes -9 on each axis as the fallback. A vector the particle doesn't carry then reads as (-9,
// -9, -9) and can't be mistaken for a neutral zero vector or a neutral axis.
V Vector(const TolumParticle* p, std::int32_t id) {
  V v{-9, -9, -9};
  p->GetVector(v, v, id);
  return v;
}

bool Finite(const V& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

TEST(SurfaceProperties, IdentityAndFallbacks) {
  SurfaceScene s(kPropertiesNode);
  s.Build();
  Props& op = s.Op<Props>();
  EXPECT_EQ(op.GetTypeId(), 112);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  EXPECT_TRUE(op.IsIterative());
  EXPECT_TRUE(op.RunsOnCachedFrame());
  EXPECT_EQ(op.GetPriority(), 10);
  EXPECT_EQ(op.GetStageMask(), 1u << kStageOperators);
  EXPECT_EQ(op.GetIterationCount(), 4);
  EXPECT_EQ(op.GetNormalRadius(), 2.0);
  EXPECT_EQ(op.GetCurvatureMode(), 1);
  EXPECT_TRUE(op.ComputesNormals());
  EXPECT_TRUE(op.ComputesFrames());
  EXPECT_EQ(op.GetParticleType(), 2);
  // An empty group link must make the re-read fail, since the operator has nothing to work on
  // without a group.
  s.Set(Props::kParamGroup, GeData(static_cast<BaseList2D*>(nullptr)));
  EXPECT_FALSE(s.Reread());
}

// The three own radii are set to different numbers, so a getter that returned the wrong one would
// show up.
TEST(SurfaceProperties, CommonRadiusReplacesTheOthers) {
  struct Case {
    double common;
    double normal, curvature, frame;
  };
  // A common radius of 3.0 replaces all three. At 0.0 and -1.0 it isn't above 0, so 1.5, 2.0 and
  // 4.0 stay in force.
  const Case cases[] = {{3.0, 3.0, 3.0, 3.0}, {0.0, 1.5, 2.0, 4.0}, {-1.0, 1.5, 2.0, 4.0}};
  for (const Case& c : cases) {
    SurfaceScene s(kPropertiesNode);
    s.Set(Props::kParamCommonRadius, GeData(c.common));
    s.Set(Props::kParamNormalRadius, GeData(1.5));
    s.Set(Props::kParamCurvatureRadius, GeData(2.0));
    s.Set(Props::kParamFrameRadius, GeData(4.0));
    s.Build();
    EXPECT_EQ(s.Op<Props>().GetNormalRadius(), c.normal) << c.common;
    EXPECT_EQ(s.Op<Props>().GetCurvatureRadius(), c.curvature) << c.common;
    EXPECT_EQ(s.Op<Props>().GetFrameRadius(), c.frame) << c.common;
  }
}

// Walks the iterations without executing them, and checks which step indices a combination of
// curvature mode and normals switch visits.
TEST(SurfaceProperties, StepsTakenByModeAndSwitches) {
  struct Case {
    LONG mode;
    bool normals;
    std::vector<LONG> steps;
    bool normalsOn;
  };
  // Mode 0 without normals goes straight from step 0 to step 2. Mode 1 turns normals on even when
  // the switch is off, yet still stops after step 2; in this table only modes 2 and 3 reach step
  // 3.
  const Case cases[] = {
      {0, false, {0, 2}, false},    {0, true, {0, 1, 2}, true},     {1, false, {0, 1, 2}, true},
      {2, false, {0, 1, 2, 3}, true}, {3, true, {0, 1, 2, 3}, true},
  };
  for (const Case& c : cases) {
    SurfaceScene s(kPropertiesNode);
    s.Set(Props::kParamCurvatureMode, GeData(c.mode));
    s.Set(Props::kParamComputeNormals, GeData(c.normals));
    s.Build();
    Props& op = s.Op<Props>();
    EXPECT_EQ(op.ComputesNormals(), c.normalsOn) << c.mode;
    std::vector<LONG> steps;
    while (op.NextIteration()) steps.push_back(op.GetIterationIndex());
    EXPECT_EQ(steps, c.steps) << "mode " << c.mode << " normals " << c.normals;
    // Once the last step is done the index is back at -1, so the next walk starts from the
    // beginning again.
    EXPECT_EQ(op.GetIterationIndex(), -1);
  }
}

// One probe particle goes through the situations that must give neutral values, plus one that must
// not. The neutral set is a zero normal, zero curvature, the unit axes, scales of 0.55 and a
// flatness of 1.
TEST(SurfaceProperties, EdgeCases) {
  struct Case {
    const char* what;
    LONG mode;
    double density;  // of the probe; <0: none (1.0)
    bool alone;
    bool excluded;
    bool surface;  // normal of length 1, a frame of its own
  };
  const Case cases[] = {
      {"alone, mode 1", 1, 0.3, true, false, false},
      {"alone, mode 2", 2, 0.3, true, false, false},
      {"alone, mode 3", 3, 0.3, true, false, false},
      {"denser than the window", 3, 0.9, false, false, false},
      {"no density counts as 1", 1, -1.0, false, false, false},
      {"excluded by a constraint", 2, 0.3, false, true, false},
      {"a surface particle", 2, 0.3, false, false, true},
  };
  for (const Case& c : cases) {
    SurfaceScene s(kPropertiesNode);
    s.Set(Props::kParamCurvatureMode, GeData(c.mode));
    // At cell size 0.1 this is a radius of 0.25. The three neighbours placed below lie about 0.08
    // from the probe, so all of them are well inside it.
    s.Set(Props::kParamCommonRadius, GeData(2.5));
    if (c.excluded) {
      BaseObject* cut = s.scene.Add(kCutNode, "cut");
      // Of the probe's coordinates only x = 0.4 is below 0.45, and no neighbour has a coordinate
      // below it, so the cut takes out the probe alone.
      hostkit::SetParam(cut, kParamCutBelow, GeData(0.45));
      hostkit::AddToList(s.node, Props::kParamConstraints, cut);
    }
    TolumParticle* probe = s.Put(V{0.4, 0.5, 0.5});
    // A negative density in the table leaves the property unset. The probe then counts as density
    // 1, which is above the window's upper end.
    if (c.density >= 0.0) probe->SetScalar(c.density, ParticlePropertyId::Density);
    if (!c.alone) {
      s.Put(V{0.48, 0.5, 0.5})->SetScalar(0.3, ParticlePropertyId::Density);
      s.Put(V{0.45, 0.56, 0.5})->SetScalar(0.3, ParticlePropertyId::Density);
      s.Put(V{0.46, 0.47, 0.55})->SetScalar(0.3, ParticlePropertyId::Density);
    }
    s.Build();
    s.Run(2);
    const V normal = Vector(probe, ParticlePropertyId::Normal);
    const double curvature = probe->GetScalar(-9.0, ParticlePropertyId::Curvature);
    const V scales = Vector(probe, 33);
    const double flatness = probe->GetScalar(-9.0, ParticlePropertyId::Anisotropy);
    EXPECT_EQ((probe->flags & ParticleFlag::Surface) != 0, c.excluded) << c.what;
    if (c.excluded) {
      // Step 0 skipped it, so nothing was made, and step 2 writes only what is there.
      EXPECT_FALSE(probe->HasProperty(ParticlePropertyId::Normal)) << c.what;
      continue;
    }
    if (c.surface) {
      EXPECT_NEAR(Length(normal), 1.0, 1e-12) << c.what;
      // All three neighbours sit at a larger x than the probe, so a normal that points away from
      // them has a negative x.
      EXPECT_LT(normal.x, 0.0) << c.what << ": away from the neighbours";
      EXPECT_NE(curvature, 0.0) << c.what;
      EXPECT_NE(scales, (V{0.55, 0.55, 0.55})) << c.what;
      EXPECT_TRUE(Finite(scales)) << c.what;
      continue;
    }
    EXPECT_EQ(normal, V{}) << c.what;
    EXPECT_EQ(curvature, 0.0) << c.what;
    EXPECT_EQ(Vector(probe, ParticlePropertyId::AxisX), (V{1, 0, 0})) << c.what;
    EXPECT_EQ(Vector(probe, ParticlePropertyId::AxisZ), (V{0, 0, 1})) << c.what;
    // Alone, itself is its only neighbour: no spread, the same scales as the neutral frame.
    EXPECT_EQ(scales, (V{0.55, 0.55, 0.55})) << c.what;
    EXPECT_EQ(flatness, 1.0) << c.what;
  }
}

// Counterpart of the excluded row in EdgeCases. There the probe carried no properties and none
// were made; here it already carries them, and they must be overwritten with the neutral values.
TEST(SurfaceProperties, ExcludedParticlesGetNeutralValuesTheyAlreadyCarry) {
  SurfaceScene s(kPropertiesNode);
  s.Set(Props::kParamCurvatureMode, GeData(LONG(3)));
  BaseObject* cut = s.scene.Add(kCutNode, "cut");
  hostkit::SetParam(cut, kParamCutBelow, GeData(0.45));
  hostkit::AddToList(s.node, Props::kParamConstraints, cut);
  TolumParticle* probe = s.Put(V{0.4, 0.5, 0.5});
  probe->SetScalar(0.3, ParticlePropertyId::Density);
  // Each preset value differs from its neutral one, so a property that was left alone fails its
  // check below.
  probe->SetVector(V{0, 1, 0}, ParticlePropertyId::Normal);
  probe->SetScalar(5.0, ParticlePropertyId::Curvature);
  probe->SetScalar(0.1, ParticlePropertyId::Anisotropy);
  probe->SetVector(V{2, 0, 0}, ParticlePropertyId::AxisX);
  probe->SetVector(V{2, 2, 2}, 33);
  s.Put(V{0.48, 0.5, 0.5})->SetScalar(0.3, ParticlePropertyId::Density);
  s.Put(V{0.45, 0.56, 0.5})->SetScalar(0.3, ParticlePropertyId::Density);
  s.Build();
  s.Run(1);
  EXPECT_EQ(Vector(probe, ParticlePropertyId::Normal), V{});
  EXPECT_EQ(probe->GetScalar(-1.0, ParticlePropertyId::Curvature), 0.0);
  EXPECT_EQ(probe->GetScalar(-1.0, ParticlePropertyId::Anisotropy), 1.0);
  EXPECT_EQ(Vector(probe, ParticlePropertyId::AxisX), (V{1, 0, 0}));
  EXPECT_EQ(Vector(probe, 33), (V{0.55, 0.55, 0.55}));
  // The others were not excluded.
  EXPECT_NEAR(Length(Vector(s.At(1), ParticlePropertyId::Normal)), 1.0, 1e-12);
}

// A radius of zero must produce one message and leave the particle data exactly as it was.
TEST(SurfaceProperties, EachRadiusAtZeroSaysSoAndLeavesTheParticles) {
  struct Case {
    LONG param;
    LONG mode;
    bool frames;
    const char* line;
  };
  // Mode and frames switch are chosen per row so that the zeroed radius is one the operator really
  // uses: normals in mode 1, curvature in mode 2, frames in mode 0.
  const Case cases[] = {
      {Props::kParamNormalRadius, 1, false, "props: the normal radius must be above 0"},
      {Props::kParamCurvatureRadius, 2, false, "props: the curvature radius must be above 0"},
      {Props::kParamFrameRadius, 0, true, "props: the frame radius must be above 0"},
  };
  for (const Case& c : cases) {
    hostimpl::ClearLogs();
    SurfaceScene s(kPropertiesNode, "props");
    s.Set(Props::kParamCommonRadius, GeData(0.0));
    s.Set(Props::kParamNormalRadius, GeData(2.0));
    s.Set(Props::kParamCurvatureRadius, GeData(2.0));
    s.Set(Props::kParamFrameRadius, GeData(2.0));
    // Has to come after the three 2.0 settings, because it overwrites one of them. The common
    // radius of 0 above keeps the individual radii in use.
    s.Set(c.param, GeData(0.0));
    s.Set(Props::kParamCurvatureMode, GeData(c.mode));
    s.Set(Props::kParamComputeNormals, GeData(false));
    s.Set(Props::kParamComputeFrames, GeData(c.frames));
    FillBlob(s, 30);
    s.Build();
    const std::vector<std::uint64_t> before = s.State();
    s.Run(2);
    // The second run shows that the message isn't repeated; the line count below must still be 1.
    s.Run(2);
    EXPECT_EQ(LinesWith(c.line), 1) << c.line;
    EXPECT_EQ(hostimpl::ConsoleLines().size(), 1u) << c.line;
    EXPECT_EQ(s.State(), before) << c.line;
  }
}

// A scale of 0 must not multiply the curvature down to zero: some particles still have to end with
// a positive value, and every value must be finite.
TEST(SurfaceProperties, ACurvatureScaleOfZeroScalesNothing) {
  for (LONG mode : {1, 2}) {
    SurfaceScene s(kPropertiesNode);
    s.Set(Props::kParamCurvatureMode, GeData(mode));
    s.Set(Props::kParamCurvatureScale, GeData(0.0));
    FillBlob(s, 40);
    for (std::int32_t i = 0; i < s.Count(); ++i) s.At(i)->SetScalar(0.3, ParticlePropertyId::Density);
    s.Build();
    s.Run(2);
    int curved = 0;
    for (std::int32_t i = 0; i < s.Count(); ++i) {
      const double c = s.At(i)->GetScalar(-1.0, ParticlePropertyId::Curvature);
      EXPECT_TRUE(std::isfinite(c)) << mode;
      // The fallback of -1 keeps a particle without curvature from being counted as curved.
      curved += c > 0.0;
    }
    EXPECT_GT(curved, 0) << mode;
  }
}

// Compares the whole particle state bit for bit, not within a tolerance, so even a changed order
// of summation between worker counts would fail.
TEST(SurfaceProperties, SameBitsForAnyWorkerCount) {
  for (LONG mode : {1, 3}) {
    std::vector<std::uint64_t> first;
    // The single-worker run must stay first in this list, because its state is the reference for
    // the others. Each count gets a fresh scene, so no earlier result leaks in.
    for (LONG workers : {1, 2, 3, 8}) {
      SurfaceScene s(kPropertiesNode);
      s.Set(Props::kParamCurvatureMode, GeData(mode));
      s.Set(Props::kParamGradientKernel, GeData(mode == 1 ? LONG(2) : LONG(0)));
      s.Set(Props::kParamDensityLow, GeData(0.05));
      FillBlob(s, 200);
      // Every fourth particle gets 0.9 and the rest 0.4, so of 200 particles 50 are denser than
      // the other 150 and both kinds occur throughout the index range.
      for (std::int32_t i = 0; i < s.Count(); ++i)
        s.At(i)->SetScalar(i % 4 == 0 ? 0.9 : 0.4, ParticlePropertyId::Density);
      s.Build();
      s.Run(workers);
      if (workers == 1) {
        first = s.State();
        continue;
      }
      EXPECT_EQ(s.State(), first) << "mode " << mode << ", " << workers << " workers";
    }
  }
}

}  // namespace
