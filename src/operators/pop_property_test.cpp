// The property operator over a group of a scene built from host nodes under the real plug-in ids,
// run as the scene's pool runs it (substep 0.04).
#include "operators/pop_property.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "channels/grid_operator_test_fixture.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kOperatorNode = 1300154, kGroupNode = 1300036;
constexpr LONG kScalarNode = 1300037, kVectorNode = 1300038, kStateNode = 13000391;
constexpr LONG kType = 2;
// The ids pick the kind in KindOfProperty: 3 and 6 are scalars, 25 and 34 vectors, 50 a state.
// Tests use one id of a kind as target and another as source, so reading the wrong property
// changes the result.
constexpr std::int32_t kDensity = 3, kTemperature = 6, kColor = 25, kNormal = 34, kState = 50;

// Adds the operator, the group and the three property classes to the fixture's own rows, so that
// the scene can make engine objects for those node ids.
std::vector<EngineClassRow> PropertyRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kOperatorNode, MakeEngineObject<POP_Property>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kScalarNode, MakeEngineObject<Property<double>>});
  rows.push_back({kVectorNode, MakeEngineObject<Property<V>>});
  rows.push_back({kStateNode, MakeEngineObject<Property<bool>>});
  return rows;
}

// The operator on type 2 of one group, with a target property node of kind `targetNode`.
struct PropertyScene {
  // Only nodes and links are set up here. The tests add their remaining parameters and sources
  // first and then call Build, before they use Op or Group.
  PropertyScene(LONG targetNode, std::int32_t targetId, LONG operation) : rows(PropertyRows()), scene(rows) {
    node = scene.Add(kOperatorNode, "property");
    groupNode = scene.Add(kGroupNode, "group");
    target = AddProperty(targetNode, targetId, "target");
    hostkit::SetLinkParam(node, POP_Property::kParamGroup, groupNode);
    hostkit::SetLinkParam(node, POP_Property::kParamTarget, target);
    hostkit::SetParam(node, POP_Property::kParamType, GeData(kType));
    hostkit::SetParam(node, POP_Property::kParamOperation, GeData(operation));
  }
  BaseObject* AddProperty(LONG kind, std::int32_t id, const char* name) {
    BaseObject* op = scene.Add(kind, name);
    hostkit::SetParam(op, iProperty::kParamPropertyId, GeData(LONG(id)));
    return op;
  }
  void LinkSource(BaseObject* source) { hostkit::SetLinkParam(node, POP_Property::kParamSource, source); }
  ParticleGroup& Group() { return *scene.As<ParticleGroup>(groupNode); }
  POP_Property& Op() { return *scene.As<POP_Property>(node); }
  TolumParticle* Add() { return Group().NewParticle(kType); }
  // Prepare takes the number of runs from the scene's thread count, so it has to match the workers
  // of the pool. The dirty flag is set by hand because Prepare and Execute both return without it.
  void Run(LONG workers = 1) {
    scene.scene->SetThreads(workers);
    Op().SetState(kStateDirty, true);
    RunPool(Op(), workers);
  }

  // Has to stay above scene: members are initialised in declaration order, and scene is
  // constructed from rows.
  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* groupNode = nullptr;
  BaseObject* target = nullptr;
};

TEST(POPProperty, IdentityLinksAndFallbacks) {
  PropertyScene s(kScalarNode, kDensity, 0);
  s.scene.Build();
  POP_Property& op = s.Op();
  EXPECT_EQ(op.GetTypeId(), 108);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  EXPECT_TRUE(op.HasDataFlag(kDataBitParticles));
  EXPECT_EQ(op.GetPriority(), 20);
  EXPECT_TRUE(op.RunsInStage(kStageOperators));
  // Engine fallbacks for the constant: 5001 0.0, 5002 zero.
  EXPECT_EQ(op.GetConstant().scalar, 0.0);
  EXPECT_EQ(op.GetConstant().vector, V{});
  // No group or no target: the links fail.
  hostkit::SetLinkParam(s.node, POP_Property::kParamTarget, nullptr);
  // Drops the ports of the earlier resolve, so the next one starts from empty ports and its result
  // rests on the links as they are now.
  op.ReleaseLinks();
  EXPECT_FALSE(op.ResolveLinks(0));
  // The target is put back before the group is cut, so the second failure can come only from the
  // missing group.
  hostkit::SetLinkParam(s.node, POP_Property::kParamTarget, s.target);
  hostkit::SetLinkParam(s.node, POP_Property::kParamGroup, nullptr);
  op.ReleaseLinks();
  EXPECT_FALSE(op.ResolveLinks(0));
}

// Runs the operations against the constant, then operation 1 with a source of each kind. The
// sources add 0.25, the length 5 of (3, 4, 0), and 1 for a true state, giving 2.25, 7 and 3. These
// numbers are exact in binary, so plain equality is enough.
TEST(POPProperty, ScalarTargets) {
  const double a = 2.0, constant = 3.0;
  struct Case {
    const char* name;
    LONG operation;
    LONG sourceKind;  // 0: none
    double expected;
  };
  const Case cases[] = {
      {"0 without source writes the constant", 0, 0, constant},
      {"1 adds", 1, 0, a + constant},
      {"2 subtracts", 2, 0, a - constant},
      {"3 multiplies", 3, 0, a * constant},
      {"4 multiplies as 3 on scalars", 4, 0, a * constant},
      {"5 the smaller", 5, 0, a},
      {"6 the larger", 6, 0, constant},
      {"7 leaves a", 7, 0, a},
      {"a scalar source", 1, kScalarNode, a + 0.25},
      {"a vector source gives its length", 1, kVectorNode, a + 5.0},
      {"a state source gives 1", 1, kStateNode, a + 1.0},
  };
  for (const Case& c : cases) {
    PropertyScene s(kScalarNode, kDensity, c.operation);
    // The constant is set in the source cases too: an operator that ignored its source would give
    // 2 + 3 = 5, which none of them expects.
    hostkit::SetParam(s.node, EmissionRate::kParamScalar, GeData(constant));
    if (c.sourceKind == kScalarNode) s.LinkSource(s.AddProperty(kScalarNode, kTemperature, "source"));
    if (c.sourceKind == kVectorNode) s.LinkSource(s.AddProperty(kVectorNode, kNormal, "source"));
    if (c.sourceKind == kStateNode) s.LinkSource(s.AddProperty(kStateNode, kState, "source"));
    s.scene.Build();
    TolumParticle* p = s.Add();
    p->SetScalar(a, kDensity);
    p->SetScalar(0.25, kTemperature);
    p->SetVector(V{3, 4, 0}, kNormal);
    p->SetState(true, kState);
    // This particle gets no density, so it shows that the operator writes only where the target
    // already exists.
    TolumParticle* without = s.Add();
    s.Run();
    EXPECT_EQ(p->GetScalar(-1.0, kDensity), c.expected) << c.name;
    // Never created.
    EXPECT_FALSE(without->HasProperty(kDensity)) << c.name;
  }
}

TEST(POPProperty, EqualValuesPickTheirSide) {
  // -0 and +0 are equal: 5 gives b, 6 gives a.
  for (const LONG operation : {5, 6}) {
    PropertyScene s(kScalarNode, kDensity, operation);
    hostkit::SetParam(s.node, EmissionRate::kParamScalar, GeData(-0.0));
    s.scene.Build();
    TolumParticle* p = s.Add();
    p->SetScalar(0.0, kDensity);
    s.Run();
    // Equality cannot tell -0 from +0, so the sign bit is checked. With a = +0 and b = -0,
    // operation 5 has to leave the bit set and operation 6 has to leave it clear; the weight of 1
    // keeps the sign.
    EXPECT_EQ(std::signbit(p->GetScalar(1.0, kDensity)), operation == 5) << operation;
  }
}

// The negative middle component makes minimum and maximum take their components from different
// sides: the minimum of (1, 2, 3) and (4, -5, 6) is (1, -5, 3). The dot product is 4 - 10 + 18 =
// 12.
TEST(POPProperty, VectorTargets) {
  const V a{1, 2, 3}, constant{4, -5, 6};
  struct Case {
    const char* name;
    LONG operation;
    LONG source;  // 0 none, a property node kind, or kDirectionNode
    V expected;
  };
  const Case cases[] = {
      {"0 the constant", 0, 0, constant},
      {"1 adds", 1, 0, a + constant},
      {"3 per component", 3, 0, V{4, -10, 18}},
      {"4 the dot product in all three", 4, 0, V{12, 12, 12}},
      {"5 per-component minimum", 5, 0, V{1, -5, 3}},
      {"6 per-component maximum", 6, 0, V{4, 2, 6}},
      {"9 leaves a", 9, 0, a},
      {"a scalar source, three times", 1, kScalarNode, a + V{0.5, 0.5, 0.5}},
      {"a vector source", 0, kVectorNode, V{7, 8, 9}},
      {"the alignment vector's direction", 0, kDirectionNode, V{0, 0, 2}},
  };
  for (const Case& c : cases) {
    PropertyScene s(kVectorNode, kColor, c.operation);
    hostkit::SetParam(s.node, EmissionRate::kParamVector, GeData(ToVector(constant)));
    if (c.source == kScalarNode) s.LinkSource(s.AddProperty(kScalarNode, kTemperature, "source"));
    if (c.source == kVectorNode) s.LinkSource(s.AddProperty(kVectorNode, kNormal, "source"));
    // A direction node goes through the same source link as a property; ResolveLinks puts it on
    // the alignment port because it is no property object.
    if (c.source == kDirectionNode) {
      BaseObject* dir = s.scene.Add(kDirectionNode, "direction");
      // Length 2 rather than 1, so the expected (0, 0, 2) also shows that the direction is used
      // without being normalised.
      hostkit::SetParam(dir, kParamFixedDirection, GeData(Vector(0, 0, 2)));
      s.LinkSource(dir);
    }
    s.scene.Build();
    TolumParticle* p = s.Add();
    p->SetVector(a, kColor);
    p->SetScalar(0.5, kTemperature);
    p->SetVector(V{7, 8, 9}, kNormal);
    s.Run();
    V got;
    p->GetVector(got, V{}, kColor);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Separates two outcomes that look alike: weight 0 inside the window writes 0 unless the skip
// switch is on, while a time outside the window stops the run in Prepare and leaves the 2. Halfway
// through, the factor 0.5 turns 2 into 1.
TEST(POPProperty, WeightsSkipSwitchAndStateTargets) {
  struct Case {
    const char* name;
    bool cut, skip;
    double time;  // in a window [0, 1) with the linear envelope
    double expected;
  };
  // a = 2, operation 7 (leaves a), so the weight shows alone.
  const Case cases[] = {
      {"full weight", false, false, 0.0, 2.0},
      {"halfway through the window", false, false, 0.5, 1.0},
      {"weight 0 writes 0", true, false, 0.0, 0.0},
      {"weight 0 with the skip switch leaves it", true, true, 0.0, 2.0},
      {"outside the window nothing runs", false, false, 1.5, 2.0},
  };
  for (const Case& c : cases) {
    PropertyScene s(kScalarNode, kDensity, 7);
    hostkit::SetParam(s.node, POP_Property::kParamSkipZeroWeight, GeData(c.skip ? TRUE : FALSE));
    BaseObject* window = s.scene.Add(kDurationNode, "window");
    hostkit::SetParam(window, Duration::kParamStart, GeData(0.0));
    hostkit::SetParam(window, Duration::kParamLength, GeData(1.0));
    hostkit::SetLinkParam(s.node, POP_Property::kParamTimeWindow, window);
    if (c.cut) {
      BaseObject* cut = s.scene.Add(kCutNode, "cut");
      hostkit::SetParam(cut, kParamCutBelow, GeData(10.0));
      hostkit::AddToList(s.node, POP_Property::kParamConstraints, cut);
    }
    s.scene.Build();
    // Set before Run, because Prepare reads this time when it asks the window for its factor.
    s.scene.scene->GetFrameTime().simulatedTime = c.time;
    TolumParticle* p = s.Add();
    p->SetScalar(2.0, kDensity);
    s.Run();
    // The fallback -1 is not among the expected values, so a property that had gone missing would
    // fail the check.
    EXPECT_EQ(p->GetScalar(-1.0, kDensity), c.expected) << c.name;
  }
  // A state target is never written.
  PropertyScene s(kStateNode, kState, 0);
  s.scene.Build();
  TolumParticle* p = s.Add();
  p->SetState(true, kState);
  s.Run();
  EXPECT_TRUE(p->GetState(false, kState));
}

// The single-worker pass comes first and becomes the reference for 2, 3 and 8 workers. The dot
// product rounds, so a difference in how a particle is computed could show in the last bits.
TEST(POPProperty, WorkersAgreeBitForBit) {
  std::vector<V> first;
  for (const LONG workers : {1, 2, 3, 8}) {
    PropertyScene s(kVectorNode, kColor, 4);
    s.LinkSource(s.AddProperty(kVectorNode, kNormal, "source"));
    BaseObject* cut = s.scene.Add(kCutNode, "cut");
    hostkit::SetParam(cut, kParamCutBelow, GeData(0.3));
    hostkit::AddToList(s.node, POP_Property::kParamConstraints, cut);
    s.scene.Build();
    // 1001 is not divisible by 2, 3 or 8, so the runs cannot all have the same length, and a
    // particle skipped or handled twice at a border can show up.
    for (int i = 0; i < 1001; ++i) {
      TolumParticle* p = s.Add();
      // The values depend only on i, so the scenes of all worker counts start from identical
      // particles.
      p->position = V{Hash(i, 1, 2), Hash(i, 3, 4), Hash(i, 5, 6)};
      p->SetVector(V{Hash(i, 7, 8), Hash(i, 9, 1), 0.5}, kColor);
      p->SetVector(V{Hash(i, 2, 3), 1.0 / (i + 1), -0.25}, kNormal);
    }
    s.Run(workers);
    std::vector<V> out;
    for (TolumParticle* p : s.Group().GetFactory(kType)->cells[0]) {
      V v;
      out.push_back(p->GetVector(v, V{}, kColor));
    }
    if (first.empty()) first = out;
    // Stops the test on a size mismatch, since memcmp would otherwise read past the shorter
    // vector.
    ASSERT_EQ(out.size(), first.size());
    // Compares bytes instead of values, so even -0 against +0 counts as a difference.
    EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(V)), 0) << workers;
  }
}

}  // namespace
