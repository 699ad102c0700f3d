// The vortex force on cell, particle and rigid-body records, built by a scene from host nodes.
#include "forces/force_vortex.h"

#include <gtest/gtest.h>

#include "forces/dual_force_test_support.h"

namespace {

using namespace dual_forces;

constexpr double kStep = 0.04;

TEST(ForceVortex, IdentityAndStrengthFallback) {
  DualScene s(0.2);
  BaseObject* node = s.scene.Add(kVortexNode, "vortex");
  Force_Vortex unread(node, s.scene.scene.get());
  EXPECT_EQ(unread.GetStrength(), 1.0);
  s.Build();
  Force_Vortex& f = *s.scene.As<Force_Vortex>(node);
  EXPECT_EQ(f.GetTypeId(), 39);
  EXPECT_EQ(f.GetCategory(), kCategoryForce);
  EXPECT_TRUE(f.HasDataFlag(kDataBitGrid));
  EXPECT_TRUE(f.HasDataFlag(kDataBitParticles));
  EXPECT_EQ(f.GetStageMask(), 0u);
  // Without a stored 1000 the engine takes 80 (the host object's Init stores 1.0), times the voxel
  // size as the scene keeps it (single precision).
  EXPECT_EQ(f.GetStrength(), 80.0 * double(0.2f));
}

TEST(ForceVortex, CellCases) {
  struct Case {
    const char* name;
    Matrix mg;
    V point;  // simulation units = host units here
    double weight;
    V expected;  // in units of strength * 2pi/628 * dt
  };
  const Matrix rotated(Vector(1, 2, 3), Vector(0, 0, 1), Vector(1, 0, 0), Vector(0, 1, 0));  // local y = world x
  const Case cases[] = {
      {"on the axis", Matrix(), {0, 0, 5}, 1.0, {}},
      {"local (1, 0, z): along y", Matrix(), {1, 0, 7}, 1.0, {0, 1, 0}},
      {"twice as far, half weight", Matrix(), {0, -2, 0}, 0.5, {2, 0, 0}},
      {"along the object's own y axis", rotated, {1, 2, 4}, 1.0, {1, 0, 0}},
      {"on a moved object's axis", MatrixMove(Vector(3, 3, 0)), {3, 3, -1}, 1.0, {}},
  };
  for (const Case& c : cases) {
    DualScene s(0.2);
    BaseObject* node = s.scene.Add(kVortexNode, "vortex");
    node->SetMg(c.mg);
    hostkit::SetParam(node, Force_Vortex::kParamStrength, GeData(80.0));
    s.Build();
    Force_Vortex& f = *s.scene.As<Force_Vortex>(node);
    // Stored strength 80 x 0.2 = 16.
    const double unit = 80.0 * double(0.2f) * 0.010005072145190424 * kStep * c.weight;
    // The voxel size in single precision makes the host factor a hair off 1.
    ExpectVec(s.Cell(f, c.point, c.weight), c.expected * unit, c.name, 1e-9);
  }
}

// A uniform scale shrinks the local point and stretches the axes by the same amount.
TEST(ForceVortex, UniformScaleChangesNothingForHostPoints) {
  V reference;
  for (const double scale : {1.0, 3.0, 0.25}) {
    DualScene s(0.1, 100.0);
    BaseObject* node = s.scene.Add(kVortexNode, "vortex");
    node->SetMg(MatrixMove(Vector(10, 0, 0)) * MatrixRotY(0.3) * MatrixScale(Vector(scale)));
    s.Build();
    const V d = s.Cell(*s.scene.As<Force_Vortex>(node), {0.4, 0.25, -0.1});
    if (scale == 1.0) {
      reference = d;
      EXPECT_GT(std::fabs(d.y), 0.0);
    }
    ExpectVec(d, reference, "scaled", 1e-12);
  }
}

TEST(ForceVortex, ParticlesBodiesConstraintsAndTimeWindow) {
  DualScene s(0.2);
  BaseObject* node = s.scene.Add(kVortexNode, "vortex");
  hostkit::SetParam(node, Force_Vortex::kParamStrength, GeData(80.0));
  BaseObject* probe = s.scene.Add(kProbeNode, "probe");
  hostkit::AddToList(node, kForceParamConstraints, probe);
  BaseObject* groupNode = s.scene.Add(kGroupNode, "group");
  s.Build();
  Force_Vortex& f = *s.scene.As<Force_Vortex>(node);
  auto* group = s.scene.As<ParticleGroup>(groupNode);
  TolumParticle* p = group->NewParticle(2);
  auto* c = s.scene.As<ProbeConstraint>(probe);
  const double unit = 80.0 * double(0.2f) * 0.010005072145190424 * kStep;

  ExpectVec(s.Particle(f, group, 0, {1, 0, 0}, 0.5), V{0, 0.5, 0} * unit, "particle", 1e-9);
  EXPECT_EQ(c->seen, p);
  ExpectVec(s.Particle(f, group, 3, {1, 0, 0}), {}, "no such particle");
  ExpectVec(s.Particle(f, nullptr, -1, {1, 0, 0}), {}, "rigid body");
  // A false answer ends the chain although the factor is not 0.
  hostkit::SetParam(probe, kParamProbeAnswer, GeData(FALSE));
  c->ReadParameters(0);
  ExpectVec(s.Particle(f, group, 0, {1, 0, 0}), {}, "constraint says no");
  // Cells go through the position chain, which the probe leaves alone.
  ExpectVec(s.Cell(f, {1, 0, 0}), V{0, 1, 0} * unit, "cell", 1e-9);

  BaseObject* window = s.scene.Add(kDurationNode, "window");
  hostkit::SetParam(window, Duration::kParamStart, GeData(1.0));
  hostkit::SetParam(window, Duration::kParamLength, GeData(1.0));
  hostkit::SetLinkParam(node, Force_Vortex::kParamTimeWindow, window);
  s.Build();
  Force_Vortex& windowed = *s.scene.As<Force_Vortex>(node);
  ExpectVec(s.Cell(windowed, {1, 0, 0}), {}, "before the window");
  EXPECT_FALSE(windowed.HasState(kStateDataReady));
}

}  // namespace
