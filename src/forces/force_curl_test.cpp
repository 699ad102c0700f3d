// The curl force: its potential from cloned constraints, the stencil, and a spacing it refuses.
#include "forces/force_curl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "forces/dual_force_test_support.h"

namespace {

using namespace dual_forces;

constexpr double kStep = 0.04;

struct CurlScene : DualScene {
  explicit CurlScene(double hostFactor = 1.0, bool withStrength = true) : DualScene(kExactCell, hostFactor) {
    node = scene.Add(kCurlNode, "curl");
    if (withStrength) hostkit::SetParam(node, Force_Curl::kParamStrength, GeData(10.0));
  }
  // A field constraint in the curl's list.
  BaseObject* AddField(double gain, double base, const V& amplitude, const V& frequency) {
    BaseObject* c = scene.Add(kFieldNode, "field");
    hostkit::SetParam(c, kParamFieldGain, GeData(gain));
    hostkit::SetParam(c, kParamFieldBase, GeData(base));
    hostkit::SetParam(c, kParamFieldAmplitude, GeData(ToVector(amplitude)));
    hostkit::SetParam(c, kParamFieldFrequency, GeData(ToVector(frequency)));
    hostkit::AddToList(node, kForceParamConstraints, c);
    return c;
  }
  Force_Curl& F() { return *scene.As<Force_Curl>(node); }
  BaseObject* node = nullptr;
};

double Length(const V& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

TEST(ForceCurl, IdentityAndFallbacks) {
  CurlScene s(1.0, false);
  s.Build();
  Force_Curl& f = s.F();
  EXPECT_EQ(f.GetTypeId(), 40);
  EXPECT_EQ(f.GetCategory(), kCategoryForce);
  EXPECT_TRUE(f.HasDataFlag(kDataBitGrid));
  EXPECT_TRUE(f.HasDataFlag(kDataBitParticles));
  EXPECT_EQ(f.GetStrength(), 80.0 * kExactCell);
  EXPECT_EQ(f.GetSpacing(), 1.0 * kExactCell);
  // No constraints: nothing to take the curl of.
  ExpectVec(s.Cell(f, {0.3, 0.3, 0.3}), {}, "no constraints");
  f.Prepare(0);
  EXPECT_FALSE(f.HasState(kStateDataReady));
  f.Finish();
}

TEST(ForceCurl, FieldCases) {
  struct Case {
    const char* name;
    V amplitude, frequency;
    bool adds;
    bool noX;  // the curl has no x component
  };
  const Case cases[] = {
      {"a constant potential", {}, {}, false, false},
      {"varying only along x", {0.5, 0, 0}, {3, 0, 0}, true, true},
      {"varying along every axis", {0.5, 0.3, 0.2}, {3, 5, 7}, true, false},
  };
  for (const Case& c : cases) {
    V once;
    for (const double gain : {1.0, 2.0}) {
      CurlScene s;
      s.AddField(gain, 2.0, c.amplitude, c.frequency);
      s.Build();
      const V d = s.Cell(s.F(), {0.31, 0.42, 0.53}, 0.5);
      if (!c.adds) {
        ExpectVec(d, {}, c.name);
        continue;
      }
      // A unit direction times strength x dt x weight.
      EXPECT_NEAR(Length(d), 10.0 * kExactCell * kStep * 0.5, 1e-12) << c.name;
      if (c.noX) {
        EXPECT_EQ(d.x, 0.0) << c.name;
        EXPECT_NE(d.y, 0.0) << c.name;
      }
      // Doubling the potential changes nothing.
      if (gain == 1.0)
        once = d;
      else
        ExpectVec(d, once, c.name, 1e-15);
    }
  }
}

// Component k is read at the six neighbours of P that it needs, each shifted by offset k on every
// axis; the offsets are host lengths in simulation units.
TEST(ForceCurl, TwelveStencilPointsAtTheComponentOffsets) {
  CurlScene s(100.0);  // the scene root's default: 0.01 simulation units per host unit
  BaseObject* field = s.AddField(1.0, 2.0, {0.5, 0.3, 0.2}, {3, 5, 7});
  hostkit::SetParam(s.node, Force_Curl::kParamSpacing, GeData(2.0));
  s.Build();
  Force_Curl& f = s.F();
  ExpectVec(f.GetOffsets(), {9.3143, 2.234, 4.5432}, "offsets", 1e-14);
  f.Prepare(0);
  ASSERT_TRUE(f.HasState(kStateDataReady));
  ASSERT_EQ(f.GetPortData().constraints.size(), 1u);
  auto* clone = dynamic_cast<FieldConstraint*>(f.GetPortData().constraints[0]);
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(clone, s.scene.As<FieldConstraint>(field));  // workers never share the scene's own
  clone->record = true;
  const V p{0.5, 0.6, 0.7};
  const double h = 2.0 * kExactCell;
  f.CurlAt(p, 0);
  std::vector<V> expected;
  const int needs[3][2] = {{1, 2}, {0, 2}, {0, 1}};  // component k varies along these axes
  for (int k = 0; k < 3; ++k)
    for (int axis : needs[k])
      for (double step : {h, -h}) {
        V q = p;
        q[axis] += step;
        expected.push_back(q + V{1, 1, 1} * f.GetOffsets()[k]);
      }
  ASSERT_EQ(clone->seen.size(), 12u);
  auto order = [](const V& a, const V& b) { return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.z < b.z; };
  std::sort(expected.begin(), expected.end(), order);
  std::sort(clone->seen.begin(), clone->seen.end(), order);
  for (std::size_t i = 0; i < expected.size(); ++i) ExpectVec(clone->seen[i], expected[i], "stencil point", 1e-12);
  f.Finish();
  EXPECT_TRUE(f.GetPortData().constraints.empty());
}

TEST(ForceCurl, ParticlesBodiesAndCopies) {
  CurlScene s;
  s.AddField(1.0, 2.0, {0.5, 0.3, 0.2}, {3, 5, 7});
  BaseObject* groupNode = s.scene.Add(kGroupNode, "group");
  s.Build();
  auto* group = s.scene.As<ParticleGroup>(groupNode);
  group->NewParticle(2);
  const V p{0.2, 0.3, 0.4};
  const V cell = s.Cell(s.F(), p, 0.25);
  ExpectVec(s.Particle(s.F(), group, 0, p, 0.25), cell, "a particle as a cell");
  ExpectVec(s.Particle(s.F(), group, 1, p), {}, "no such particle");
  ExpectVec(s.Particle(s.F(), nullptr, -1, p), {}, "rigid body");

  // A copy made while clones are live owns none of them.
  s.F().Prepare(0);
  {
    Force_Curl copy(s.F());
    EXPECT_TRUE(copy.GetPortData().constraints.empty());
  }
  EXPECT_EQ(s.F().GetPortData().constraints.size(), 1u);
  s.F().ReleaseLinks();
  EXPECT_TRUE(s.F().GetPortData().constraints.empty());
}

// A spacing that is not a positive finite length would step forever or reach no point: the force
// is off, says so once naming its node, and comes back when the spacing is sound.
TEST(ForceCurl, SpacingNotAboveZeroIsRefusedWithOneLine) {
  for (const double spacing : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    CurlScene s;
    s.node->SetName("Swirl Maker");
    s.AddField(1.0, 2.0, {0.5, 0.3, 0.2}, {3, 5, 7});
    hostkit::SetParam(s.node, Force_Curl::kParamSpacing, GeData(spacing));
    s.Build();
    hostimpl::ClearLogs();
    for (int step = 0; step < 3; ++step) ExpectVec(s.Cell(s.F(), {0.3, 0.3, 0.3}), {}, "refused spacing");
    const std::vector<std::string> lines = hostimpl::ConsoleLines();
    ASSERT_EQ(lines.size(), 1u) << spacing;
    EXPECT_NE(lines[0].find("Swirl Maker"), std::string::npos) << lines[0];
    EXPECT_TRUE(s.F().GetPortData().constraints.empty());

    hostkit::SetParam(s.node, Force_Curl::kParamSpacing, GeData(1.0));
    ASSERT_TRUE(s.F().ReadParameters(0));
    EXPECT_GT(Length(s.Cell(s.F(), {0.3, 0.3, 0.3})), 0.0);
    EXPECT_EQ(hostimpl::ConsoleLines().size(), 1u);
  }
}

TEST(ForceCurl, TimeWindowOutsideItsSpanAddsNothing) {
  CurlScene s;
  s.AddField(1.0, 2.0, {0.5, 0.3, 0.2}, {3, 5, 7});
  BaseObject* window = s.scene.Add(kDurationNode, "window");
  hostkit::SetParam(window, Duration::kParamStart, GeData(1.0));
  hostkit::SetParam(window, Duration::kParamLength, GeData(1.0));
  hostkit::SetLinkParam(s.node, Force_Curl::kParamTimeWindow, window);
  s.Build();
  ExpectVec(s.Cell(s.F(), {0.3, 0.3, 0.3}), {}, "before the window");
  EXPECT_TRUE(s.F().GetPortData().constraints.empty());
}

}  // namespace
