#include "channels/channel_pair.h"

#include <gtest/gtest.h>

#include <memory>

#include "channels/channel_operator_coffee.h"
#include "core/channel.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "particles/grid_emission_settings.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::EGrid;
using QUARN_GLOBAL::Vec3D;
using V = Vec3D<double>;
using GridD = EGrid<double, double>;

constexpr LONG kPairNode = 1300012, kSettingsNode = 1300024, kScalarNode = 1300027, kVectorNode = 1300030,
               kFireNode = 1300029, kScriptNode = 1300059;

constexpr EngineClassRow kRows[] = {
    {kPairNode, MakeEngineObject<ChannelPair>},
    {kSettingsNode, MakeEngineObject<GridEmissionSettings>},
    {kScalarNode, MakeEngineObject<ScalarGridChannel<double, GridD>>},
    {kVectorNode, MakeEngineObject<VectorGridChannel<Vec3D<double>, GridD>>},
    {kFireNode, MakeEngineObject<FireGridChannel<double, GridD>>},
    {kScriptNode, MakeEngineObject<ChannelOperator_Coffee>},
};

const EngineFactory& Factory() {
  static const EngineFactory factory(kRows);
  return factory;
}

struct PairScene : scene_fixture::SceneFixture {
  PairScene() {
    for (LONG id : {kPairNode, kSettingsNode, kScalarNode, kVectorNode, kFireNode, kScriptNode})
      scene_fixture::RegisterNodeType(id);
    scene->SetFactory(&Factory());
  }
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
  iBase* settings = f.Make(kSettingsNode, "settings");
  ASSERT_TRUE(pair && channel && settings);
  EXPECT_EQ(pair->GetTypeId(), 98);
  EXPECT_EQ(pair->GetCategory(), kCategoryEmission);

  struct Case {
    const char* name;
    iBase* channelLink;
    iBase* settingsLink;
    iBase* channel;
    iBase* settings;
  };
  const Case cases[] = {
      {"both", channel, settings, channel, settings},
      {"swapped links name nothing usable", settings, channel, nullptr, nullptr},
      {"no links", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseObject* op = pair->GetHostObject();
    hostkit::SetLinkParam(op, ChannelPair::kParamChannel, c.channelLink ? c.channelLink->GetHostObject() : nullptr);
    hostkit::SetLinkParam(op, ChannelPair::kParamSettings, c.settingsLink ? c.settingsLink->GetHostObject() : nullptr);
    ASSERT_TRUE(pair->ResolveLinks(0));
    EXPECT_EQ(pair->GetChannel(), c.channel);
    EXPECT_EQ(static_cast<iBase*>(pair->GetSettings()), c.settings);
    pair->ReleaseLinks();
    EXPECT_EQ(pair->GetChannel(), nullptr);
    EXPECT_EQ(pair->GetSettings(), nullptr);
  }
  ChannelPair orphan;
  EXPECT_FALSE(orphan.ResolveLinks(0));
}

TEST(ScriptedChannelOperator, IsBuiltWithoutAScriptEngineAndKeepsOnlyVectorChannelsAsVectorInput) {
  PairScene f;
  auto* op = dynamic_cast<ChannelOperator_Coffee*>(f.Make(kScriptNode, "script"));
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->GetTypeId(), 115);
  EXPECT_EQ(op->GetCategory(), kCategorySettings);
  ULONG flags = 0;
  op->GetDataFlags(flags);
  EXPECT_EQ(flags, 0x40u);
  ASSERT_NE(op->GetScriptHost(), nullptr);
  EXPECT_FALSE(op->GetScriptHost()->GetScript().Content());
  EXPECT_EQ(op->GetInput(), nullptr);
  EXPECT_EQ(op->GetVectorInput(), nullptr);
  EXPECT_TRUE(op->GetStepRecords().empty());
  EXPECT_EQ(op->GetFactor(), 1.0);

  struct Case {
    LONG node;  // 0: velocity channel, built directly
    bool vector;
  };
  for (const Case c : {Case{kScalarNode, false}, Case{kFireNode, false}, Case{kVectorNode, true}, Case{0, true}}) {
    SCOPED_TRACE(c.node);
    ChannelOperator_Coffee fresh(op->GetHostObject(), f.scene.get());
    std::unique_ptr<iBase> velocity;
    iBase* input = nullptr;
    if (c.node) {
      input = f.Make(c.node, "input");
    } else {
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
  EXPECT_NE(c->GetScriptHost(), op->GetScriptHost());
}

}  // namespace
