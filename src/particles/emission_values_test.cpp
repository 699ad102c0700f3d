/*
 * Checks the emission value and settings objects from their host parameters up to the particles
 * they cause. SettingsScene registers the node types and gives the scene a factory, and Make adds
 * a node and has its engine object built. From there a test sets parameters on the host object,
 * ReadParameters copies them into fields, and ResolveLinks turns link parameters into pointers
 * that last until ReleaseLinks. The dirt tests repeat resolve, sync and release over three frames,
 * with linked objects ahead of the settings that follow them. Scenes are built anew inside the
 * tests, while the factory is shared by them.
 */
#include <gtest/gtest.h>

#include "core/direction_source.h"
#include "core/duration.h"
#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "particles/emission_rate.h"
#include "particles/grid_emission_settings.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_factory.h"
#include "particles/property_objects.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::Vec3D;
using V = Vec3D<double>;

// These ids tie three places together: the factory rows, the registration loop in SettingsScene
// and the calls to Make. A new node type has to be added to all of them.
constexpr LONG kValueNode = 1300011, kGridSettingsNode = 1300024, kDurationNode = 1028240, kIntPropertyNode = 1300039,
               kParticleSettingsNode = 1300026, kDirectionNode = 1399020;

// A category-11 direction source that answers one direction everywhere.
class ConstantDirection : public iBase, public iDirectionSource {
 public:
  using iBase::iBase;
  // The category decides whether the direction link accepts an object: this one resolves, while an
  // EmissionRate in the same link gives null.
  int GetCategory() const override { return kCategorySettings; }
  iBase* Clone() const override { return CloneAs(*this); }
  V GetDirectionAt(const V&, std::int64_t) override { return direction; }
  // Public so that a test can change it between emissions without linking another source.
  V direction;
};

constexpr EngineClassRow kRows[] = {
    {kValueNode, MakeEngineObject<EmissionRate>},
    {kGridSettingsNode, MakeEngineObject<GridEmissionSettings>},
    {kDurationNode, MakeEngineObject<Duration>},
    {kIntPropertyNode, MakeEngineObject<Property<int>>},
    {kParticleSettingsNode, MakeEngineObject<ParticleEmissionSettings>},
    {kDirectionNode, MakeEngineObject<ConstantDirection>},
};

// A function-local static is built on first use and lives until the program ends, so it outlasts
// the scenes that receive its address.
const EngineFactory& Factory() {
  static const EngineFactory factory(kRows);
  return factory;
}

// A scene over the settings classes with their node types registered.
struct SettingsScene : scene_fixture::SceneFixture {
  // Node types are registered before a test adds nodes of them, and the factory is set before Make
  // asks the scene for an object.
  SettingsScene() {
    for (LONG id : {kValueNode, kGridSettingsNode, kDurationNode, kIntPropertyNode, kParticleSettingsNode, kDirectionNode})
      scene_fixture::RegisterNodeType(id);
    scene->SetFactory(&Factory());
  }
  // Adds a node, has the scene build its engine object and casts that to T. The cast gives null
  // when the node has no object or one of another class, so callers check the pointer before using
  // it.
  template <class T>
  T* Make(LONG type, const char* name) {
    BaseObject* op = AddNode(type, name);
    // EXPECT rather than ASSERT, since a fatal gtest assertion needs a function that returns void.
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
  // These are the constructor's values. A read replaces them even when the parameters are absent,
  // as the zeros further down show.
  EXPECT_EQ(rate->scalar, 1.0);
  EXPECT_EQ(rate->integer, 10);
  EXPECT_EQ(rate->GetVector(), V(1, 1, 1));
  ULONG built = 0;
  rate->GetDataFlags(built);
  // Kind 0 is none of the stored kinds; it holds until the first read and gives 1 << 0 = 1.
  EXPECT_EQ(built, 1u);  // kind 0

  struct Case {
    LONG kind;  // -1: absent
    ULONG flags;
  };
  // The host's choice is translated to a bit number before the shift: 0 becomes kind 1 and flag 2,
  // 1 becomes kind 2 and flag 4, anything else kind 4 and flag 16. The absent case has to come
  // first, because the cases share one node and a parameter once set stays on it.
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
  // Bit 6 of the mask; the particle settings below answer bit 7, so the two can be told apart by
  // flags.
  EXPECT_EQ(flags, 0x40u);
  EXPECT_EQ(settings->GetTypeId(), 10);

  // Absent parameters: add, per second, constant weight, interpolate, 1 and (1,1,1).
  settings->writeMode = 9;
  // Both fields are spoiled beforehand, so the checks below prove that the read restores the
  // defaults and does not merely leave the constructor's values alone.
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
  // With no value object resolved yet, the amount is the settings' own value from parameter 1013.
  EXPECT_EQ(settings->GetAmount(), 0.25);

  hostkit::SetLinkParam(op, GridEmissionSettings::kParamCapValue, cap->GetHostObject());
  hostkit::SetLinkParam(op, GridEmissionSettings::kParamTimeWindow, window->GetHostObject());
  hostkit::SetLinkParam(op, GridEmissionSettings::kParamLinkedSettings, amount->GetHostObject());
  // Set on the object directly, without a read; the settings reach it through the resolved
  // pointer.
  amount->scalar = 4.0;
  ASSERT_TRUE(settings->ResolveLinks(0));
  EXPECT_EQ(settings->capValue, cap);
  EXPECT_EQ(settings->timeWindow, window);
  EXPECT_EQ(settings->GetValueObject(), amount);
  EXPECT_EQ(settings->GetAmount(), 4.0);  // the value object replaces the own value
  // Dropping the links also drops the replacement, so the amount falls back from 4.0 to the
  // settings' own 0.25.
  settings->ReleaseLinks();
  EXPECT_EQ(settings->capValue, nullptr);
  EXPECT_EQ(settings->timeWindow, nullptr);
  EXPECT_EQ(settings->GetAmount(), 0.25);

  // Links to objects of the wrong kind resolve to none.
  hostkit::SetLinkParam(op, GridEmissionSettings::kParamCapValue, window->GetHostObject());
  hostkit::SetLinkParam(op, GridEmissionSettings::kParamTimeWindow, cap->GetHostObject());
  // A link of the wrong kind counts as no link, not as a failure: the call still answers true.
  ASSERT_TRUE(settings->ResolveLinks(0));
  EXPECT_EQ(settings->capValue, nullptr);
  EXPECT_EQ(settings->timeWindow, nullptr);

  // Without a host object nothing is read.
  GridEmissionSettings embedded;
  // Both calls report failure for settings built without a host, and the constructor's defaults
  // stay in place.
  EXPECT_FALSE(embedded.ReadParameters(0));
  EXPECT_FALSE(embedded.ResolveLinks(0));
  EXPECT_EQ(embedded.writeMode, kEmissionModeAdd);
  EXPECT_TRUE(embedded.interpolate);
}

// Runs the same three frames twice, in a fresh scene each time, so that dirt from the cap and dirt
// from the window are seen separately.
TEST(EmissionValues, GridSettingsFollowTheirCapAndWindowIntoDirt) {
  for (const bool changeCap : {true, false}) {
    SCOPED_TRACE(changeCap ? "cap" : "window");
    SettingsScene f;
    auto* settings = f.Make<GridEmissionSettings>(kGridSettingsNode, "settings");
    auto* cap = f.Make<EmissionRate>(kValueNode, "cap");
    auto* window = f.Make<Duration>(kDurationNode, "window");
    hostkit::SetLinkParam(settings->GetHostObject(), GridEmissionSettings::kParamCapValue, cap->GetHostObject());
    hostkit::SetLinkParam(settings->GetHostObject(), GridEmissionSettings::kParamTimeWindow, window->GetHostObject());
    // The settings come last, so that the cap and the window have synced their own state for the
    // frame before the settings look at them.
    iBase* const order[] = {cap, window, settings};
    // Frame 1: all new. Frame 2: nothing changed. Frame 3: only the linked object changed.
    for (int frame = 1; frame <= 3; ++frame) {
      // The change is made on the linked node alone; no parameter of the settings is touched, so
      // their dirt in frame 3 can come from the link only.
      if (frame == 3) hostkit::SetParam(changeCap ? cap->GetHostObject() : window->GetHostObject(), 5001, GeData(2.0));
      for (iBase* obj : order) {
        ASSERT_TRUE(obj->ResolveLinks(0));
        obj->SyncDirtyState();
      }
      EXPECT_EQ(settings->IsDirty(), frame != 2) << frame;
      // Links last for one frame: they are released here and resolved afresh at the top of the
      // next.
      for (iBase* obj : order) obj->ReleaseLinks();
    }
  }
}

TEST(EmissionValues, IntegerRadiusOfThreeVoxelsAtATenthIsZero) {
  SettingsScene f;
  // The domain has to be set before ReadParameters, which already stores the scaled value.
  f.scene->UpdateDomain(10.0, 1.0, 0.1);
  auto* radius = f.Make<Property<int>>(kIntPropertyNode, "radius");
  ASSERT_NE(radius, nullptr);
  hostkit::SetParam(radius->GetHostObject(), 2001, GeData(LONG(0)));
  hostkit::SetParam(radius->GetHostObject(), 1000, GeData(3.0));
  ASSERT_TRUE(radius->ReadParameters(0));
  EXPECT_EQ(radius->value, 0);  // floor(3.5 x 0.1)
}

TEST(EmissionValues, ParticleSettingsReadTheirParametersAndLinks) {
  SettingsScene f;
  auto* settings = f.Make<ParticleEmissionSettings>(kParticleSettingsNode, "settings");
  auto* rate = f.Make<EmissionRate>(kValueNode, "count");
  auto* window = f.Make<Duration>(kDurationNode, "window");
  auto* direction = f.Make<ConstantDirection>(kDirectionNode, "direction");
  ASSERT_TRUE(settings && rate && window && direction);
  EXPECT_EQ(settings->GetTypeId(), 11);
  EXPECT_EQ(settings->GetCategory(), kCategoryEmission);
  ULONG flags = 0;
  settings->GetDataFlags(flags);
  EXPECT_EQ(flags, 0x80u);
  // The constructor's jitter differs from the value an absent parameter gives, so merely reading
  // an untouched node turns it from 1 to 0.
  EXPECT_EQ(settings->jitter, 1.0);  // until read

  // Absent parameters: no jitter, per second, one particle, no curve.
  ASSERT_TRUE(settings->ReadParameters(0));
  EXPECT_EQ(settings->jitter, 0.0);
  EXPECT_FALSE(settings->perSubstep);
  EXPECT_EQ(settings->count, 1);
  EXPECT_EQ(settings->curve, nullptr);
  BaseObject* op = settings->GetHostObject();
  hostkit::SetParam(op, ParticleEmissionSettings::kParamJitter, GeData(0.5));
  hostkit::SetParam(op, ParticleEmissionSettings::kParamPerSubstep, GeData(Bool(TRUE)));
  hostkit::SetParam(op, ParticleEmissionSettings::kParamCount, GeData(LONG(7)));
  hostkit::SetCurve(op, ParticleEmissionSettings::kParamCurve, {{0.0, 0.0}, {1.0, 1.0}});
  ASSERT_TRUE(settings->ReadParameters(0));
  EXPECT_EQ(settings->jitter, 0.5);
  EXPECT_TRUE(settings->perSubstep);
  EXPECT_EQ(settings->count, 7);
  EXPECT_NE(settings->curve, nullptr);

  // The value object comes from 1001; 1002 is the time window here.
  hostkit::SetLinkParam(op, ParticleEmissionSettings::kParamValueObject, rate->GetHostObject());
  hostkit::SetLinkParam(op, ParticleEmissionSettings::kParamTimeWindow, window->GetHostObject());
  hostkit::SetLinkParam(op, ParticleEmissionSettings::kParamDirectionSource, direction->GetHostObject());
  ASSERT_TRUE(settings->ResolveLinks(0));
  EXPECT_EQ(settings->GetValueObject(), rate);
  // The object linked at 1002 is the time window and must not turn up as linked settings too.
  EXPECT_EQ(settings->GetLinkedSettings(), nullptr);
  EXPECT_EQ(settings->timeWindow, window);
  EXPECT_EQ(settings->directionSource, direction);
  // Copied while the links are resolved: the copy takes over the pointers along with the
  // parameters and needs no ResolveLinks of its own to answer them.
  ParticleEmissionSettings copy(*settings);
  EXPECT_EQ(copy.GetValueObject(), rate);
  EXPECT_EQ(copy.directionSource, direction);
  EXPECT_EQ(copy.count, 7);
  settings->ReleaseLinks();
  EXPECT_EQ(settings->GetValueObject(), nullptr);
  EXPECT_EQ(settings->timeWindow, nullptr);
  EXPECT_EQ(settings->directionSource, nullptr);

  // Links to objects of the wrong category resolve to none.
  hostkit::SetLinkParam(op, ParticleEmissionSettings::kParamValueObject, window->GetHostObject());
  hostkit::SetLinkParam(op, ParticleEmissionSettings::kParamDirectionSource, rate->GetHostObject());
  hostkit::SetLinkParam(op, ParticleEmissionSettings::kParamTimeWindow, rate->GetHostObject());
  // Each link now holds an existing object that does not fit it, a window as value object and a
  // value as direction and as window. All three become null and the call still succeeds.
  ASSERT_TRUE(settings->ResolveLinks(0));
  EXPECT_EQ(settings->GetValueObject(), nullptr);
  EXPECT_EQ(settings->directionSource, nullptr);
  EXPECT_EQ(settings->timeWindow, nullptr);

  // No host object stands behind this one, so there is nothing to read parameters or links from
  // and both calls answer false.
  ParticleEmissionSettings orphan;
  EXPECT_FALSE(orphan.ReadParameters(0));
  EXPECT_FALSE(orphan.ResolveLinks(0));
}

// The count per substep is the rate times the step, cut toward zero: 10 x 0.04 = 0.4 gives 0 and
// 100 x 0.015 = 1.5 gives 1. A per-substep count is taken as it is.
TEST(EmissionValues, ParticleCountsPerSubstepTruncate) {
  SettingsScene f;
  auto* settings = f.Make<ParticleEmissionSettings>(kParticleSettingsNode, "settings");
  auto* rate = f.Make<EmissionRate>(kValueNode, "count");
  ASSERT_TRUE(settings && rate);
  struct Case {
    const char* name;
    std::int32_t count;
    bool perSubstep;
    LONG valueObject;  // -1: none, else its integer
    double step;
    std::int32_t expected;
  };
  // The last two rows leave the 32-bit range, with products of 2e10 and -2e10, and expect its
  // ends. The lower end is written as a difference because 2147483648 does not fit an int literal
  // before the minus sign applies.
  const Case cases[] = {
      {"10 per second at 0.04 s", 10, false, -1, 0.04, 0},
      {"100 per second at 0.015 s", 100, false, -1, 0.015, 1},
      {"per substep ignores the step", 7, true, -1, 0.015, 7},
      {"the value object's integer replaces the count", 10, false, 1000, 0.015, 15},
      {"far beyond the 32-bit range stays at its top", 2000000000, false, -1, 10.0, 2147483647},
      {"a negative step gives the lower end, not a wrap", 2000000000, false, -1, -10.0, -2147483647 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseObject* op = settings->GetHostObject();
    hostkit::SetParam(op, ParticleEmissionSettings::kParamCount, GeData(LONG(c.count)));
    hostkit::SetParam(op, ParticleEmissionSettings::kParamPerSubstep, GeData(Bool(c.perSubstep)));
    // The cases share one node, so a case without a value object has to write a null link to
    // remove the one an earlier case left.
    hostkit::SetLinkParam(op, ParticleEmissionSettings::kParamValueObject,
                          c.valueObject >= 0 ? rate->GetHostObject() : nullptr);
    hostkit::SetParam(rate->GetHostObject(), EmissionRate::kParamKind, GeData(LONG(2)));
    hostkit::SetParam(rate->GetHostObject(), EmissionRate::kParamInteger, GeData(c.valueObject));
    // The value object is read before the count is asked for, since the settings take the integer
    // from its field and not from the host parameter.
    ASSERT_TRUE(rate->ReadParameters(0));
    ASSERT_TRUE(settings->ReadParameters(0));
    ASSERT_TRUE(settings->ResolveLinks(0));
    EXPECT_EQ(settings->ParticlesPerSubstep(c.step), c.expected);
    settings->ReleaseLinks();
  }
}

// Follows the gate through its states: no window linked, a time outside the window, a time inside
// it, and a window that is switched off.
TEST(EmissionValues, ParticleSettingsGateByTheirWindow) {
  SettingsScene f;
  auto* settings = f.Make<ParticleEmissionSettings>(kParticleSettingsNode, "settings");
  auto* window = f.Make<Duration>(kDurationNode, "window");
  ASSERT_TRUE(settings && window);
  // Taken as start 1 and length 2, the window has not opened at 0.5, and at 2.0 it stands at (2 -
  // 1) / 2 = 0.5.
  window->SetWindow(1.0, 2.0, 0.0, 0);
  double factor = 0.5;
  EXPECT_TRUE(settings->WindowFactor(0.0, factor));  // no window: open, factor untouched
  EXPECT_EQ(factor, 0.5);
  hostkit::SetLinkParam(settings->GetHostObject(), ParticleEmissionSettings::kParamTimeWindow, window->GetHostObject());
  ASSERT_TRUE(settings->ResolveLinks(0));
  EXPECT_FALSE(settings->WindowFactor(0.5, factor));
  EXPECT_TRUE(settings->WindowFactor(2.0, factor));
  EXPECT_DOUBLE_EQ(factor, 0.5);  // halfway through the linear fade
  // A disabled window no longer gates: time 0.5, refused a moment ago, now passes.
  window->SetState(kStateEnabled, false);
  EXPECT_TRUE(settings->WindowFactor(0.5, factor));
}

// Dirt from the window reaches the settings only when a value object is linked as well. Someone
// who changes the dirt rules has to keep both runs in mind, for the run without a value object
// expects clean settings in frame 3.
TEST(EmissionValues, ParticleSettingsWithoutAValueObjectIgnoreTheirWindowsDirt) {
  for (const bool withValue : {false, true}) {
    SCOPED_TRACE(withValue ? "with a value object" : "without");
    SettingsScene f;
    auto* settings = f.Make<ParticleEmissionSettings>(kParticleSettingsNode, "settings");
    auto* rate = f.Make<EmissionRate>(kValueNode, "count");
    auto* window = f.Make<Duration>(kDurationNode, "window");
    BaseObject* op = settings->GetHostObject();
    hostkit::SetLinkParam(op, ParticleEmissionSettings::kParamTimeWindow, window->GetHostObject());
    if (withValue) hostkit::SetLinkParam(op, ParticleEmissionSettings::kParamValueObject, rate->GetHostObject());
    // The value object is synced in both runs, linked or not, and again ahead of the settings.
    iBase* const order[] = {rate, window, settings};
    // Frame 1: all new. Frame 2: nothing changed. Frame 3: only the window changed.
    for (int frame = 1; frame <= 3; ++frame) {
      if (frame == 3) hostkit::SetParam(window->GetHostObject(), Duration::kParamLength, GeData(3.0));
      for (iBase* obj : order) {
        ASSERT_TRUE(obj->ResolveLinks(0));
        obj->SyncDirtyState();
      }
      // Frame 1 is dirty in both runs because everything is new, frame 2 in neither, and frame 3
      // in the run with a value object.
      EXPECT_EQ(settings->IsDirty(), frame == 1 || (frame == 3 && withValue)) << frame;
      for (iBase* obj : order) obj->ReleaseLinks();
    }
  }
}

// Emits one particle per case through the handler and reads the direction back from the stored
// particle, which covers the way from the linked source to the particle's property.
TEST(EmissionValues, NewVorticityParticlesTakeTheirSourcesDirection) {
  SettingsScene f;
  auto* settings = f.Make<ParticleEmissionSettings>(kParticleSettingsNode, "settings");
  auto* direction = f.Make<ConstantDirection>(kDirectionNode, "direction");
  ASSERT_TRUE(settings && direction);
  hostkit::SetLinkParam(settings->GetHostObject(), ParticleEmissionSettings::kParamDirectionSource,
                        direction->GetHostObject());
  ASSERT_TRUE(settings->ResolveLinks(0));
  ParticleFactory factory;
  // The factory gets its cells before the handler puts particles into it.
  factory.ResizeCells(1, false);
  ParticleEmissionHandler handler(&factory);
  BaseParticleData record;
  record.flags = 0x1103;  // type 1
  struct Case {
    V given, expected;
  };
  // Directions are stored at unit length: (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0). A zero
  // direction cannot be normalised and stays zero, where a plain division would give NaN.
  const Case cases[] = {{V(0, 0, 2), V(0, 0, 1)}, {V(3, 4, 0), V(3.0 / 5.0, 4.0 / 5.0, 0)}, {V(), V()}};
  for (std::int32_t i = 0; i < 3; ++i) {
    // The settings keep their resolved pointer to this object, so the new direction takes effect
    // without resolving again.
    direction->direction = cases[i].given;
    handler.EmitParticle(record, V(1, 2, 3), settings, i);
    V out;
    // Particle i is the one just emitted, as the factory starts empty and each pass adds one. The
    // property has to be present for the zero direction too, stored as a zero vector and not left
    // out.
    ASSERT_TRUE(factory.GetParticle(i)->GetVectorIfPresent(ParticlePropertyId::Vorticity, out));
    for (int a = 0; a < 3; ++a) EXPECT_DOUBLE_EQ(out[a], cases[i].expected[a]) << i;
  }
}

}  // namespace
