// The particle count and particle distance constraints over a real particle group: the factor
// tables, the cap on counting, the neutral answers and the parameters and link read from nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "constraints/constraint_particle_count.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

// A liquid group (type 2) with `n` particles inside a sphere of radius 0.5 around the origin and
// one far away.
std::unique_ptr<ParticleGroup> GroupAround(int n, LONG type = 2) {
  auto g = std::make_unique<ParticleGroup>(nullptr, nullptr);
  for (int i = 0; i < n; ++i) g->NewParticle(type)->position = V(0.1 * std::cos(i), 0.1 * std::sin(i), 0.01 * i);
  g->NewParticle(type)->position = V(50, 50, 50);
  return g;
}

double Factor(Constraint& c, const V& p, bool* passed = nullptr) {
  double value = 1.0;
  const bool r = c.Evaluate(p, value, nullptr, 0);
  if (passed) *passed = r;
  return value;
}

TEST(ParticleCountConstraint, FactorsWithTheHostDefaultsAndTheModes) {
  struct Case {
    int particles;
    std::int32_t mode;
    bool proportional;
    double factor;
  };
  // Minimum 0, maximum 5.
  const Case cases[] = {
      {0, 1, true, 0.0},  {3, 1, true, 0.6},  {7, 1, true, 1.0},  {5, 1, true, 1.0},
      {7, 2, true, 0.0},  {1, 1, false, 1.0}, {7, 0, false, 1.0}, {100, 1, true, 1.0},
  };
  for (const Case& c : cases) {
    auto g = GroupAround(c.particles);
    ParticleCountConstraint k;
    k.SetSource(g.get(), 2, 1.0);
    k.SetCounting(0, 5, c.mode, c.proportional);
    k.Prepare(nullptr);
    ASSERT_TRUE(k.HasState(kStateDataReady));
    bool passed = false;
    EXPECT_DOUBLE_EQ(Factor(k, V(0, 0, 0), &passed), c.factor) << c.particles << " mode " << c.mode;
    EXPECT_EQ(passed, c.factor != 0.0);
  }
}

TEST(ParticleCountConstraint, CountsAtMost72AndTheRawMeasureBeyondTheMaximum) {
  auto g = GroupAround(100);
  ParticleCountConstraint k;
  k.SetSource(g.get(), 2, 1.0);
  k.SetCounting(0, 100, 0, true);  // keep counts above the maximum
  k.Prepare(nullptr);
  EXPECT_DOUBLE_EQ(Factor(k, V(0, 0, 0)), 0.72);
  // Mode 0 with an empty range: infinite before the remap, 1 after its upper clamp.
  k.SetCounting(3, 3, 0, true);
  k.SetRemap(RemapSettings::kClampBelow | RemapSettings::kClampAbove, 0.0, 1.0, 0.0, 1.0);
  k.Prepare(nullptr);
  EXPECT_TRUE(std::isinf(k.Measure(7)));
  EXPECT_EQ(Factor(k, V(0, 0, 0)), 1.0);
  EXPECT_EQ(k.Measure(2), 0.0);  // raised to the minimum
}

TEST(ParticleDistanceConstraint, FactorsFromTheNearestParticle) {
  auto g = std::make_unique<ParticleGroup>(nullptr, nullptr);
  g->NewParticle(0)->position = V(1, 0, 0);
  g->NewParticle(0)->position = V(3, 0, 0);
  ParticleDistanceConstraint k;
  k.SetSource(g.get(), 0, 2.0);
  struct Case {
    V at;
    double raw;  // before the remap's clamps
  };
  const Case cases[] = {
      {V(0, 0, 0), 0.5},            // half the radius
      {V(1, 0, 0), 0.0},            // on a particle
      {V(-5, 0, 0), 1.0 + 1 / 2.0}, // none within: (radius + 1) / radius
      {V(2, 0, 0), 0.5},
  };
  for (bool clamped : {true, false}) {
    k.SetRemap(clamped ? RemapSettings::kClampBelow | RemapSettings::kClampAbove : 0, 0.0, 1.0, 0.0, 1.0);
    k.Prepare(nullptr);
    for (const Case& c : cases) {
      bool passed = true;
      const double want = clamped ? std::min(c.raw, 1.0) : c.raw;
      EXPECT_DOUBLE_EQ(Factor(k, c.at, &passed), want) << c.at.x;
      EXPECT_EQ(passed, want != 0.0);
    }
  }
  // A type without particles has no tree: every position is alone.
  k.SetSource(g.get(), 1, 2.0);
  k.SetRemap(0, 0.0, 1.0, 0.0, 1.0);
  k.Prepare(nullptr);
  EXPECT_DOUBLE_EQ(Factor(k, V(1, 0, 0)), 1.5);
}

TEST(ParticleNeighbourConstraints, NeutralWithoutGroupOrWithARadiusNotAbove0) {
  auto g = GroupAround(3);
  ParticleCountConstraint count;
  ParticleDistanceConstraint distance;
  count.SetCounting(0, 5, 1, true);
  for (ParticleNeighbourConstraint* k : {static_cast<ParticleNeighbourConstraint*>(&count),
                                         static_cast<ParticleNeighbourConstraint*>(&distance)}) {
    for (double radius : {1.0, 0.0, -1.0, std::nan("")}) {
      k->SetSource(radius == 1.0 ? nullptr : g.get(), 2, radius);
      k->Prepare(nullptr);
      EXPECT_FALSE(k->HasState(kStateDataReady)) << radius;
      bool passed = false;
      EXPECT_EQ(Factor(*k, V(0, 0, 0), &passed), 1.0) << radius;
      EXPECT_TRUE(passed);
    }
  }
}

// Scenes that make groups and the two constraints from nodes.
constexpr LONG kGroupNode = 1399150, kCountNode = 1399151, kDistanceNode = 1399152;
constexpr EngineClassRow kRows[] = {
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kCountNode, MakeEngineObject<ParticleCountConstraint>},
    {kDistanceNode, MakeEngineObject<ParticleDistanceConstraint>},
};

TEST(ParticleNeighbourConstraints, ParametersInCellsAndTheLinkedGroup) {
  static const EngineFactory factory(kRows);
  for (LONG id : {kGroupNode, kCountNode, kDistanceNode}) scene_fixture::RegisterNodeType(id);
  scene_fixture::SceneFixture f;
  f.scene->SetFactory(&factory);
  ASSERT_TRUE(f.scene->UpdateDomain(10.0, 1.0, 0.25));
  BaseObject* groupNode = f.AddNode(kGroupNode, "group");
  BaseObject* countNode = f.AddNode(kCountNode, "count");
  BaseObject* distanceNode = f.AddNode(kDistanceNode, "distance");
  BaseObject* other = f.AddNode(kCountNode, "not a group");
  hostkit::SetParam(countNode, ParticleNeighbourConstraint::kParamRadius, GeData(4.0));
  hostkit::SetParam(countNode, ParticleNeighbourConstraint::kParamParticleType, GeData(LONG(0)));
  hostkit::SetParam(countNode, ParticleCountConstraint::kParamMinimum, GeData(LONG(1)));
  hostkit::SetParam(countNode, ParticleCountConstraint::kParamMaximum, GeData(LONG(3)));
  hostkit::SetParam(distanceNode, ParticleNeighbourConstraint::kParamRadius, GeData(8.0));
  hostkit::SetParam(distanceNode, ParticleNeighbourConstraint::kParamParticleType, GeData(LONG(0)));
  hostkit::SetLinkParam(countNode, ParticleNeighbourConstraint::kParamGroup, groupNode);
  hostkit::SetLinkParam(distanceNode, ParticleNeighbourConstraint::kParamGroup, other);
  f.Sync();
  auto* group = dynamic_cast<ParticleGroup*>(f.Obj(groupNode));
  auto* count = dynamic_cast<ParticleCountConstraint*>(f.Obj(countNode));
  auto* distance = dynamic_cast<ParticleDistanceConstraint*>(f.Obj(distanceNode));
  ASSERT_TRUE(group && count && distance);
  for (double x : {0.1, 0.2, 0.3, 0.4}) group->NewParticle(0)->position = V(x, 0, 0);
  group->MarkNeighbourTreeDirty(0);

  ASSERT_TRUE(count->ReadParameters(0));
  EXPECT_DOUBLE_EQ(count->GetRadius(), 1.0);  // 4 cells of 0.25
  ASSERT_TRUE(count->ResolveLinks(0));
  EXPECT_EQ(count->GetGroup(), group);
  count->Prepare(nullptr);
  // 4 within 1.0 of the origin, limited to the maximum 3: (3 - 1) / (3 - 1).
  EXPECT_DOUBLE_EQ(Factor(*count, V(0, 0, 0)), 1.0);
  EXPECT_DOUBLE_EQ(Factor(*count, V(1.25, 0, 0)), 0.5);  // 0.3 and 0.4 within
  // Copies keep the group.
  std::unique_ptr<iBase> clone(count->Clone());
  EXPECT_EQ(static_cast<ParticleCountConstraint*>(clone.get())->GetGroup(), group);

  // A link to something that is no group fails, and so does an emptied link; neither keeps a group.
  ASSERT_TRUE(distance->ReadParameters(0));
  EXPECT_DOUBLE_EQ(distance->GetRadius(), 2.0);
  EXPECT_FALSE(distance->ResolveLinks(0));
  EXPECT_EQ(distance->GetGroup(), nullptr);
  hostkit::SetLinkParam(countNode, ParticleNeighbourConstraint::kParamGroup, nullptr);
  count->ReleaseLinks();
  EXPECT_FALSE(count->ResolveLinks(0));
  EXPECT_EQ(count->GetGroup(), nullptr);
  count->Prepare(nullptr);
  EXPECT_EQ(Factor(*count, V(0, 0, 0)), 1.0);
}

// The tree a distance constraint leaves behind (two neighbours per query) must not cap a count
// prepared after it.
TEST(ParticleNeighbourConstraints, ACountAfterADistanceOnTheSameTreeStillCounts) {
  auto g = GroupAround(10);
  ParticleDistanceConstraint distance;
  distance.SetSource(g.get(), 2, 1.0);
  distance.Prepare(nullptr);
  ParticleCountConstraint count;
  count.SetSource(g.get(), 2, 1.0);
  count.SetCounting(0, 20, 1, true);
  count.Prepare(nullptr);
  EXPECT_DOUBLE_EQ(Factor(count, V(0, 0, 0)), 0.5);
}

}  // namespace
