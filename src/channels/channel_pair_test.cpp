/*
 * Checks how the channel records resolve their host links, and how the scripted channel operator
 * is built, fed and cloned. PairScene gives each test a scene whose factory knows the node types
 * used here, and Make adds a host node and has the scene build its engine object. The table-driven
 * tests then rewrite link parameters on one host object, resolve, compare the pointers with the
 * expected engine objects, and release before the next case.
 */
#include "channels/channel_pair.h"

#include <gtest/gtest.h>

#include <memory>

#include "channels/channel_operator_coffee.h"
#include "core/channel.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "particles/grid_emission_settings.h"
#include "particles/property_objects.h"
#include "solvers/fluid_step_test_owner.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::EGrid;
using QUARN_GLOBAL::Vec3D;
using V = Vec3D<double>;
using GridD = EGrid<double, double>;

// A node type used with Make needs an entry both in kRows, so that the factory can build it, and
// in the list PairScene registers.
constexpr LONG kPairNode = 1300012, kValueNode = 1300013, kSettingsNode = 1300024, kScalarNode = 1300027,
               kVectorNode = 1300030, kFireNode = 1300029, kScriptNode = 1300059, kSolverNode = 1300002,
               kScalarPropertyNode = 1300037, kVectorPropertyNode = 1300038, kStatePropertyNode = 13000391;

// The solver row builds a test solver that the tests cast to iFluidStepOwner, to learn which
// channels a link to it should give.
constexpr EngineClassRow kRows[] = {
    {kPairNode, MakeEngineObject<ChannelPair>},
    {kSettingsNode, MakeEngineObject<GridEmissionSettings>},
    {kScalarNode, MakeEngineObject<ScalarGridChannel<double, GridD>>},
    {kVectorNode, MakeEngineObject<VectorGridChannel<Vec3D<double>, GridD>>},
    {kFireNode, MakeEngineObject<FireGridChannel<double, GridD>>},
    {kScriptNode, MakeEngineObject<ChannelOperator_Coffee>},
    {kValueNode, MakeEngineObject<ChannelValue>},
    {kSolverNode, MakeEngineObject<fluid_test::StandInSolver>},
    {kScalarPropertyNode, MakeEngineObject<Property<double>>},
    {kVectorPropertyNode, MakeEngineObject<Property<Vec3D<double>>>},
    {kStatePropertyNode, MakeEngineObject<Property<bool>>},
};

// The scenes keep only a pointer to the factory. The function-local static outlives them all and
// is shared between the tests.
const EngineFactory& Factory() {
  static const EngineFactory factory(kRows);
  return factory;
}

struct PairScene : scene_fixture::SceneFixture {
  PairScene() {
    for (LONG id : {kPairNode, kValueNode, kSettingsNode, kScalarNode, kVectorNode, kFireNode, kScriptNode, kSolverNode,
                    kScalarPropertyNode, kVectorPropertyNode, kStatePropertyNode})
      scene_fixture::RegisterNodeType(id);
    scene->SetFactory(&Factory());
  }
  // A failed build is reported by EXPECT and doesn't end the test, so a caller should assert the
  // returned pointer before using it.
  iBase* Make(LONG type, const char* name) {
    BaseObject* op = AddNode(type, name);
    EXPECT_TRUE(scene->CreateObject(op, type));
    return Obj(op);
  }
};

TEST(ChannelPairs, ResolveTheirChannelAndSettings) {
  PairScene f;
  auto* pair = dynamic_cast<ChannelPair*>(f.Make(kPairNode, "pair"));
  iBase* channel = f.Make(kFireNode, "fire");
  iBase* vector = f.Make(kVectorNode, "vector");
  iBase* settings = f.Make(kSettingsNode, "settings");
  iBase* solver = f.Make(kSolverNode, "gas");
  ASSERT_TRUE(pair && channel && vector && settings && solver);
  EXPECT_EQ(pair->GetTypeId(), 98);
  EXPECT_EQ(pair->GetCategory(), kCategoryEmission);
  ULONG flags = 0;
  pair->GetDataFlags(flags);
  // 0x40 is bit 6 alone, so this also pins the value of kDataBitGrid.
  EXPECT_EQ(flags, 0x40u);
  iBase* solverChannel = dynamic_cast<iFluidStepOwner*>(solver)->GetDivergenceSource();

  // The three pointers are what the getters must return right after ResolveLinks, even when it
  // fails, because a failed resolve can leave a channel set.
  struct Case {
    const char* name;
    iBase* channelLink;
    iBase* settingsLink;
    bool resolved;
    iBase* scalar;
    iBase* vector;
    iBase* settings;
  };
  const Case cases[] = {
      {"scalar channel", channel, settings, true, channel, nullptr, settings},
      {"vector channel", vector, settings, true, nullptr, vector, settings},
      {"a solver stands for its own scalar channel", solver, settings, true, solverChannel, nullptr, settings},
      // The channel is already set when the settings link names no settings object.
      {"settings link without settings", channel, vector, false, channel, nullptr, nullptr},
      {"channel link without a channel", settings, settings, false, nullptr, nullptr, nullptr},
      {"no settings link: fails before any channel", channel, nullptr, false, nullptr, nullptr, nullptr},
      {"no links", nullptr, nullptr, false, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseObject* op = pair->GetHostObject();
    // Both links are written in every case, with null where there is none, so that no link carries
    // over from the case before.
    hostkit::SetLinkParam(op, ChannelPair::kParamChannel, c.channelLink ? c.channelLink->GetHostObject() : nullptr);
    hostkit::SetLinkParam(op, ChannelPair::kParamSettings, c.settingsLink ? c.settingsLink->GetHostObject() : nullptr);
    EXPECT_EQ(pair->ResolveLinks(0), c.resolved);
    EXPECT_EQ(pair->GetScalarChannel(), c.scalar);
    EXPECT_EQ(pair->GetVectorChannel(), c.vector);
    // No case expects both channels at once, so this checks the fallback to the vector channel but
    // not which one wins.
    EXPECT_EQ(pair->GetChannel(), c.scalar ? c.scalar : c.vector);
    EXPECT_EQ(pair->GetSettingsObject(), c.settings);
    // GetSettings returns the derived type. The cast to iBase lets it be compared with the
    // expected object, and a null stays null.
    EXPECT_EQ(static_cast<iBase*>(pair->GetSettings()), c.settings);
    pair->ReleaseLinks();
    // Releasing must clear the pointers after a failed resolve as well, as in the case where the
    // channel was found but the settings were not.
    EXPECT_EQ(pair->GetChannel(), nullptr);
    EXPECT_EQ(pair->GetSettings(), nullptr);
  }
  // A default-constructed record has neither host object nor scene, so its links come back null
  // and the resolve must fail without a crash.
  ChannelPair orphan;
  EXPECT_FALSE(orphan.ResolveLinks(0));
}

TEST(ChannelValues, TakeTheContainerChannelOfTheirMode) {
  PairScene f;
  auto* value = dynamic_cast<ChannelValue*>(f.Make(kValueNode, "value"));
  iBase* scalar = f.Make(kScalarNode, "scalar");
  iBase* vector = f.Make(kVectorNode, "vector");
  iBase* solver = f.Make(kSolverNode, "gas");
  ASSERT_TRUE(value && scalar && vector && solver);
  EXPECT_EQ(value->GetTypeId(), 99);
  EXPECT_EQ(value->GetCategory(), kCategoryEmission);
  ULONG flags = 0;
  value->GetDataFlags(flags);
  // 0x440 is 0x400 + 0x40, bits 10 and 6: the property bit on top of the grid bit that ChannelPair
  // also sets.
  EXPECT_EQ(flags, 0x440u);
  auto* owner = dynamic_cast<iFluidStepOwner*>(solver);
  // The expected channels are taken from the solver itself, so the cases check that the record
  // hands on those very objects and not merely some channel.
  iBase* velocity = owner->GetVelocityChannel();
  iBase* own = owner->GetDivergenceSource();

  struct Case {
    const char* name;
    iBase* link;
    LONG mode;  // -1: absent
    bool resolved;
    iBase* scalar;
    iBase* vector;
  };
  // The solver rows change only the mode, to show which channel it selects. The two channel rows
  // use modes that would not select their kind on a solver, to show that a direct link ignores the
  // mode.
  const Case cases[] = {
      {"gas container, mode 2: its velocity", solver, 2, true, nullptr, velocity},
      {"gas container, mode 0: its scalar channel", solver, 0, true, own, nullptr},
      {"gas container, no mode reads as 0", solver, -1, true, own, nullptr},
      {"gas container, mode 1: neither", solver, 1, false, nullptr, nullptr},
      {"scalar channel in any mode", scalar, 2, true, scalar, nullptr},
      {"vector channel in any mode", vector, 1, true, nullptr, vector},
      {"no link", nullptr, 0, false, nullptr, nullptr},
  };
  BaseObject* op = value->GetHostObject();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostkit::SetLinkParam(op, ChannelValue::kParamChannel, c.link ? c.link->GetHostObject() : nullptr);
    // For -1 the parameter is removed, not set, so that ResolveLinks falls back to its default,
    // kModeScalar. Without the removal the mode 0 of the case before would remain and hide a wrong
    // default.
    if (c.mode >= 0) hostkit::SetParam(op, ChannelValue::kParamMode, GeData(c.mode));
    else op->GetDataInstance()->RemoveData(ChannelValue::kParamMode);
    EXPECT_EQ(value->ResolveLinks(0), c.resolved);
    EXPECT_EQ(value->GetScalarChannel(), c.scalar);
    EXPECT_EQ(value->GetVectorChannel(), c.vector);
    // Link 1004 is empty: no property, and no failure.
    EXPECT_EQ(value->GetScalarProperty(), nullptr);
    EXPECT_EQ(value->GetVectorProperty(), nullptr);
    EXPECT_EQ(value->GetStateProperty(), nullptr);
    value->ReleaseLinks();
    EXPECT_EQ(value->GetScalarChannel(), nullptr);
    EXPECT_EQ(value->GetVectorChannel(), nullptr);
  }
  ChannelValue orphan;
  EXPECT_FALSE(orphan.ResolveLinks(0));
}

TEST(ChannelValues, FindPropertiesByKindAndKeepTheirConstants) {
  PairScene f;
  auto* value = dynamic_cast<ChannelValue*>(f.Make(kValueNode, "value"));
  iBase* scalar = f.Make(kScalarNode, "scalar");
  ASSERT_TRUE(value && scalar);
  BaseObject* op = value->GetHostObject();
  // The channel link is set once and stays for the whole test. Without it ResolveLinks would
  // return false before it looks at the property link.
  hostkit::SetLinkParam(op, ChannelValue::kParamChannel, scalar->GetHostObject());

  struct Case {
    LONG node;
    int kind;  // 0 scalar, 1 vector, 2 state
  };
  // Each pass overwrites the property link with a new object of another kind. Only the pointer of
  // that kind may be filled; the other two must stay null, which shows that the three lookups tell
  // the value types apart.
  for (const Case c : {Case{kScalarPropertyNode, 0}, Case{kVectorPropertyNode, 1}, Case{kStatePropertyNode, 2}}) {
    SCOPED_TRACE(c.node);
    iBase* property = f.Make(c.node, "property");
    ASSERT_NE(property, nullptr);
    hostkit::SetLinkParam(op, ChannelValue::kParamProperty, property->GetHostObject());
    ASSERT_TRUE(value->ResolveLinks(0));
    EXPECT_EQ(value->GetScalarProperty(), c.kind == 0 ? property : nullptr);
    EXPECT_EQ(value->GetVectorProperty(), c.kind == 1 ? property : nullptr);
    EXPECT_EQ(value->GetStateProperty(), c.kind == 2 ? property : nullptr);
    value->ReleaseLinks();
    EXPECT_EQ(value->GetScalarProperty(), nullptr);
    EXPECT_EQ(value->GetVectorProperty(), nullptr);
    EXPECT_EQ(value->GetStateProperty(), nullptr);
  }

  // Engine defaults when the host object lacks the parameters, else its values.
  ASSERT_TRUE(value->ReadParameters(0));
  EXPECT_EQ(value->scalarValue, 0.0);
  EXPECT_EQ(value->vectorValue, V());
  EXPECT_FALSE(value->GetStateFlag());
  EXPECT_EQ(value->offsetValue, 0.0);
  hostkit::SetParam(op, ChannelValue::kParamScalar, GeData(1.5));
  hostkit::SetParam(op, ChannelValue::kParamVector, GeData(Vector(1, 2, 3)));
  hostkit::SetParam(op, ChannelValue::kParamState, GeData(Bool(TRUE)));
  hostkit::SetParam(op, ChannelValue::kParamOffset, GeData(0.25));
  ASSERT_TRUE(value->ReadParameters(0));
  V v;
  value->GetVectorValue(v);
  EXPECT_EQ(value->scalarValue, 1.5);
  EXPECT_EQ(v, V(1, 2, 3));
  EXPECT_TRUE(value->GetStateFlag());
  EXPECT_EQ(value->offsetValue, 0.25);

  // A copy keeps the constants but not the offset, which comes with the next read.
  ChannelValue copy(*value);
  // The source holds an offset of 0.25 here, so the 0.0 expected below can only come from the
  // member's initializer.
  EXPECT_EQ(copy.scalarValue, 1.5);
  EXPECT_EQ(copy.vectorValue, V(1, 2, 3));
  EXPECT_TRUE(copy.GetStateFlag());
  EXPECT_EQ(copy.offsetValue, 0.0);
}

TEST(ScriptedChannelOperator, IsBuiltWithAnEmptyScriptAndKeepsOnlyVectorChannelsAsVectorInput) {
  PairScene f;
  auto* op = dynamic_cast<ChannelOperator_Coffee*>(f.Make(kScriptNode, "script"));
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->GetTypeId(), 115);
  EXPECT_EQ(op->GetCategory(), kCategorySettings);
  ULONG flags = 0;
  op->GetDataFlags(flags);
  EXPECT_EQ(flags, 0x40u);
  ASSERT_NE(op->GetScriptHost(), nullptr);
  // The script host exists from construction on, even though it has no script text yet.
  EXPECT_FALSE(op->GetScriptHost()->GetScript().Content());
  EXPECT_EQ(op->GetInput(), nullptr);
  EXPECT_EQ(op->GetVectorInput(), nullptr);
  EXPECT_TRUE(op->GetConstraints().empty());
  EXPECT_EQ(op->GetIntensity(), 1.0);

  // The vector flag tells whether GetVectorInput should return the input as well. GetInput must
  // return it for every kind of channel.
  struct Case {
    LONG node;  // 0: velocity channel, built directly
    bool vector;
  };
  for (const Case c : {Case{kScalarNode, false}, Case{kFireNode, false}, Case{kVectorNode, true}, Case{0, true}}) {
    SCOPED_TRACE(c.node);
    // A new operator for each case keeps an earlier vector input from showing up in a later scalar
    // case.
    ChannelOperator_Coffee fresh(op->GetHostObject(), f.scene.get());
    std::unique_ptr<iBase> velocity;
    iBase* input = nullptr;
    if (c.node) {
      input = f.Make(c.node, "input");
    } else {
      // The factory table has no row for velocity channels, so this one is built by hand on a
      // plain null object. The operator gets only a raw pointer; the unique_ptr keeps the channel
      // alive through the checks.
      velocity = std::make_unique<VelocityGridChannel<V, GridD>>(f.AddNode(Onull, "solver"), f.scene.get());
      input = velocity.get();
    }
    fresh.SetInput(input);
    EXPECT_EQ(fresh.GetInput(), input);
    EXPECT_EQ(fresh.GetVectorInput(), c.vector ? input : nullptr);
    fresh.SetInput(nullptr);  // changes nothing
    EXPECT_EQ(fresh.GetInput(), input);
  }

  // A copy has a script host of its own.
  std::unique_ptr<iBase> copy(op->Clone());
  auto* c = dynamic_cast<ChannelOperator_Coffee*>(copy.get());
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->GetScriptHost(), nullptr);
  // Comparing the addresses shows that the clone did not simply take over the original's pointer,
  // which would leave both operators working on one script host.
  EXPECT_NE(c->GetScriptHost(), op->GetScriptHost());
}

}  // namespace
