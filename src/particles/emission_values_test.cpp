#include <gtest/gtest.h>

#include "core/duration.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "particles/emission_rate.h"
#include "particles/grid_emission_settings.h"
#include "particles/property_objects.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::Vec3D;
using V = Vec3D<double>;

constexpr LONG kValueNode = 1300011, kGridSettingsNode = 1300024, kDurationNode = 1028240, kIntPropertyNode = 1300039;

constexpr EngineClassRow kRows[] = {
    {kValueNode, MakeEngineObject<EmissionRate>},
    {kGridSettingsNode, MakeEngineObject<GridEmissionSettings>},
    {kDurationNode, MakeEngineObject<Duration>},
    {kIntPropertyNode, MakeEngineObject<Property<int>>},
};

const EngineFactory& Factory() {
  static const EngineFactory factory(kRows);
  return factory;
}

// A scene over the settings classes with their node types registered.
struct SettingsScene : scene_fixture::SceneFixture {
  SettingsScene() {
    for (LONG id : {kValueNode, kGridSettingsNode, kDurationNode, kIntPropertyNode})
      scene_fixture::RegisterNodeType(id);
    scene->SetFactory(&Factory());
  }
  template <class T>
  T* Make(LONG type, const char* name) {
    BaseObject* op = AddNode(type, name);
    EXPECT_TRUE(scene->CreateObject(op, type));
    return dynamic_cast<T*>(Obj(op));
  }
};

TEST(EmissionValues, TheValueNodeIsBuiltAsOneAndReadsItsKind) {
  SettingsScene f;
  auto* rate = f.Make<EmissionRate>(kValueNode, "value");
  ASSERT_NE(rate, nullptr);
  EXPECT_EQ(rate->GetTypeId(), 0);
  EXPECT_EQ(rate->GetCategory(), kCategoryEmission);
  EXPECT_EQ(rate->scalar, 1.0);
  EXPECT_EQ(rate->integer, 10);
  EXPECT_EQ(rate->GetVector(), V(1, 1, 1));
  ULONG built = 0;
  rate->GetDataFlags(built);
  EXPECT_EQ(built, 1u);  // kind 0

  struct Case {
    LONG kind;  // -1: absent
    ULONG flags;
  };
  for (const Case c : {Case{-1, 2}, Case{0, 2}, Case{1, 4}, Case{2, 16}, Case{7, 16}}) {
    SCOPED_TRACE(c.kind);
    if (c.kind >= 0) hostkit::SetParam(rate->GetHostObject(), EmissionRate::kParamKind, GeData(c.kind));
    ASSERT_TRUE(rate->ReadParameters(0));
    ULONG flags = 0;
    rate->GetDataFlags(flags);
    EXPECT_EQ(flags, c.flags);
  }
  // Absent values read as zero; present ones as given.
  EXPECT_EQ(rate->scalar, 0.0);
  EXPECT_EQ(rate->GetVector(), V());
  hostkit::SetParam(rate->GetHostObject(), EmissionRate::kParamScalar, GeData(2.5));
  hostkit::SetParam(rate->GetHostObject(), EmissionRate::kParamVector, GeData(Vector(1, 0, 0)));
  hostkit::SetParam(rate->GetHostObject(), EmissionRate::kParamInteger, GeData(LONG(100)));
  ASSERT_TRUE(rate->ReadParameters(0));
  EXPECT_EQ(rate->scalar, 2.5);
  EXPECT_EQ(rate->GetVector(), V(1, 0, 0));
  std::int32_t n = 0;
  rate->GetIntValue(n);
  EXPECT_EQ(n, 100);
}

TEST(EmissionValues, GridSettingsReadTheirParametersAndLinks) {
  SettingsScene f;
  auto* settings = f.Make<GridEmissionSettings>(kGridSettingsNode, "settings");
  auto* cap = f.Make<EmissionRate>(kValueNode, "cap");
  auto* amount = f.Make<EmissionRate>(kValueNode, "amount");
  auto* window = f.Make<Duration>(kDurationNode, "window");
  ASSERT_TRUE(settings && cap && amount && window);
  ULONG flags = 0;
  settings->GetDataFlags(flags);
  EXPECT_EQ(flags, 0x40u);
  EXPECT_EQ(settings->GetTypeId(), 10);

  // Absent parameters: add, per second, constant weight, interpolate, 1 and (1,1,1).
  settings->writeMode = 9;
  settings->interpolate = false;
  ASSERT_TRUE(settings->ReadParameters(0));
  EXPECT_EQ(settings->writeMode, kEmissionModeAdd);
  EXPECT_FALSE(settings->perSubstep);
  EXPECT_EQ(settings->weightMode, 0);
  EXPECT_EQ(settings->weightCurve, nullptr);
  EXPECT_TRUE(settings->interpolate);
  EXPECT_EQ(settings->value, 1.0);
  EXPECT_EQ(settings->vectorValue, V(1, 1, 1));

  BaseObject* op = settings->GetHostObject();
  hostkit::SetParam(op, 1000, GeData(LONG(2)));
  hostkit::SetParam(op, 1001, GeData(true));
  hostkit::SetParam(op, 1006, GeData(LONG(1)));
  hostkit::SetParam(op, 1012, GeData(false));
  hostkit::SetParam(op, 1013, GeData(0.25));
  hostkit::SetParam(op, 1014, GeData(Vector(0, 2, 0)));
  hostkit::SetCurve(op, 1005, {{0.0, 0.0}, {1.0, 1.0}});
  ASSERT_TRUE(settings->ReadParameters(0));
  EXPECT_EQ(settings->writeMode, kEmissionModeAddUpToLimit);
  EXPECT_TRUE(settings->perSubstep);
  EXPECT_EQ(settings->weightMode, 1);
  EXPECT_NE(settings->weightCurve, nullptr);
  EXPECT_FALSE(settings->interpolate);
  EXPECT_EQ(settings->vectorValue, V(0, 2, 0));
  EXPECT_EQ(settings->GetAmount(), 0.25);

  hostkit::SetLinkParam(op, GridEmissionSettings::kParamCapValue, cap->GetHostObject());
  hostkit::SetLinkParam(op, GridEmissionSettings::kParamTimeWindow, window->GetHostObject());
  hostkit::SetLinkParam(op, GridEmissionSettings::kParamLinkedSettings, amount->GetHostObject());
  amount->scalar = 4.0;
  ASSERT_TRUE(settings->ResolveLinks(0));
  EXPECT_EQ(settings->capValue, cap);
  EXPECT_EQ(settings->timeWindow, window);
  EXPECT_EQ(settings->GetValueObject(), amount);
  EXPECT_EQ(settings->GetAmount(), 4.0);  // the value object replaces the own value
  settings->ReleaseLinks();
  EXPECT_EQ(settings->capValue, nullptr);
  EXPECT_EQ(settings->timeWindow, nullptr);
  EXPECT_EQ(settings->GetAmount(), 0.25);

  // Links to objects of the wrong kind resolve to none.
  hostkit::SetLinkParam(op, GridEmissionSettings::kParamCapValue, window->GetHostObject());
  hostkit::SetLinkParam(op, GridEmissionSettings::kParamTimeWindow, cap->GetHostObject());
  ASSERT_TRUE(settings->ResolveLinks(0));
  EXPECT_EQ(settings->capValue, nullptr);
  EXPECT_EQ(settings->timeWindow, nullptr);

  // Without a host object nothing is read.
  GridEmissionSettings embedded;
  EXPECT_FALSE(embedded.ReadParameters(0));
  EXPECT_FALSE(embedded.ResolveLinks(0));
  EXPECT_EQ(embedded.writeMode, kEmissionModeAdd);
  EXPECT_TRUE(embedded.interpolate);
}

TEST(EmissionValues, GridSettingsFollowTheirCapAndWindowIntoDirt) {
  for (const bool changeCap : {true, false}) {
    SCOPED_TRACE(changeCap ? "cap" : "window");
    SettingsScene f;
    auto* settings = f.Make<GridEmissionSettings>(kGridSettingsNode, "settings");
    auto* cap = f.Make<EmissionRate>(kValueNode, "cap");
    auto* window = f.Make<Duration>(kDurationNode, "window");
    hostkit::SetLinkParam(settings->GetHostObject(), GridEmissionSettings::kParamCapValue, cap->GetHostObject());
    hostkit::SetLinkParam(settings->GetHostObject(), GridEmissionSettings::kParamTimeWindow, window->GetHostObject());
    iBase* const order[] = {cap, window, settings};
    // Frame 1: all new. Frame 2: nothing changed. Frame 3: only the linked object changed.
    for (int frame = 1; frame <= 3; ++frame) {
      if (frame == 3) hostkit::SetParam(changeCap ? cap->GetHostObject() : window->GetHostObject(), 5001, GeData(2.0));
      for (iBase* obj : order) {
        ASSERT_TRUE(obj->ResolveLinks(0));
        obj->SyncDirtyState();
      }
      EXPECT_EQ(settings->IsDirty(), frame != 2) << frame;
      for (iBase* obj : order) obj->ReleaseLinks();
    }
  }
}

TEST(EmissionValues, IntegerRadiusOfThreeVoxelsAtATenthIsZero) {
  SettingsScene f;
  f.scene->UpdateDomain(10.0, 1.0, 0.1);
  auto* radius = f.Make<Property<int>>(kIntPropertyNode, "radius");
  ASSERT_NE(radius, nullptr);
  hostkit::SetParam(radius->GetHostObject(), 2001, GeData(LONG(0)));
  hostkit::SetParam(radius->GetHostObject(), 1000, GeData(3.0));
  ASSERT_TRUE(radius->ReadParameters(0));
  EXPECT_EQ(radius->value, 0);  // floor(3.5 x 0.1)
}

}  // namespace
