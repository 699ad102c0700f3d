// The force host objects as the plug-in registers them: "GF::External", "GF::Swirling" and
// "GF::Particle Turbulence" on the grid base, "DF::Buoyancy", "DF::Field Curl", "DF::TrigoWave" and
// "DF::Vortex" on the dual base, with their descriptions, handles, link buttons and gizmos.
#include "forces/force_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;

// Drives force objects through the same calls the host makes: reading containers, building
// descriptions, dragging handles, pressing link buttons and drawing. Parameter and button tests
// work under the fixture's simulation root, whereas the gizmo tests build a separate document
// holding a single force, so that the recorded lines belong to it alone. The gizmo helpers read
// those lines by position, which ties them to the drawing order: axis arrow first, then radial
// arrows or curves, then the ring. The last part draws the force field itself and checks that the
// engine object's state is unchanged.
constexpr LONG kGravity = ID_TLFORCE_GRAVITY, kBuoyancy = ID_TLFORCE_BUOYANCY, kSwirling = ID_TLFORCE_SWIRLING,
               kTurbulence = ID_TLFORCE_TURBULENCE, kCurl = ID_TLFORCE_CURL, kWave = ID_TLFORCE_TRIGOWAVE,
               kVortex = ID_TLFORCE_VORTEX;
// These are the types the forces link to. The same numbers appear as text in the expected menus,
// where "+1300027" is the entry that creates a node of type kScalar.
constexpr LONG kScalar = 1300027, kTemperature = 1300112, kFuel = 1300028, kParticleGroup = 1300036,
               kAlignment = 1300010, kSettings = 1300024, kDuration = 1028240, kKernel = 1300066;

class ForceNodes : public ::testing::Test {
 protected:
  // The template arguments are the types that link buttons list or create, and the braced list
  // holds the forces under test. A test that needs a new link target must have its type registered
  // here.
  static void SetUpTestSuite() {
    SceneRows::Register<kScalar, kTemperature, kFuel, kParticleGroup, kAlignment, kSettings, kDuration, kKernel>(
        Filename(PTL_FOLDER), {kGravity, kBuoyancy, kSwirling, kTurbulence, kCurl, kWave, kVortex});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(ForceNodes, NewForcesHoldTheirDefaultsAndTheDisplayDefaults) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  // The table mixes values of the single forces with values from their shared bases. LONG(...) is
  // needed for the integer and switch entries, because a plain 1.0 would build a real value.
  const Case cases[] = {
      {kGravity, TLFORCEGRAVITY_DIRECTION, GeData(Vector(0, -9.81, 0))},
      {kGravity, TLFORCEGRAVITY_STRENGTH, GeData(1.0)},
      {kBuoyancy, TLFORCEBUOYANCY_DIRECTION, GeData(Vector(0, 1, 0))},
      {kBuoyancy, TLFORCEBUOYANCY_TEMPERATURE_FACTOR, GeData(0.0015)},
      {kBuoyancy, TLFORCEBUOYANCY_DENSITY_FACTOR, GeData(-0.008)},
      {kGravity, TLFORCE_DISPLAY, GeData(LONG(1))},
      {kBuoyancy, TLFORCE_COLOR, GeData(Vector(1.0, 1.0, 0.05))},
      {kGravity, TLFORCE_REGION, GeData(Vector(25, 25, 25))},
      {kBuoyancy, TLFORCE_FIELD, GeData(LONG(0))},
      {kGravity, TLFORCE_SPACING, GeData(1.0)},
      {kBuoyancy, TLFORCE_PARTICLETYPE, GeData(LONG(2))},
      {kBuoyancy, TLFORCE_ONPARTICLES, GeData(LONG(0))},
      {kGravity, TLFORCE_WITHCONSTRAINTS, GeData(LONG(0))},
      {kGravity, TLFORCE_REALLENGTH, GeData(LONG(1))},
      {kBuoyancy, TLBASE_STAGE, GeData(LONG(0))},
      {kGravity, TLBASE_PRIORITY, GeData(LONG(0))},
      {kBuoyancy, TLBASE_ITERATIONS, GeData(LONG(0))},
      {kGravity, TLBASE_RUNALONE, GeData(LONG(1))},
  };
  for (const Case& c : cases) {
    BaseObject* op = f.Add(c.type, "force", root);
    ASSERT_NE(op, nullptr);
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    // A default that was not written stops the test here, before the pointer is used.
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << " " << c.id;
  }
  // Empty links are written, so the parameters exist.
  const struct {
    LONG type;
    std::vector<LONG> links;
  } links[] = {
      {kGravity, {TLFORCE_PARTICLEGROUP, TLFORCEGRAVITY_ALIGNMENT, TLFORCEGRAVITY_SETTINGS}},
      {kBuoyancy,
       {TLFORCE_PARTICLEGROUP, TLFORCEBUOYANCY_TEMPERATURE, TLFORCEBUOYANCY_FUEL, TLFORCEBUOYANCY_DENSITY,
        TLFORCEBUOYANCY_DURATION}},
  };
  for (const auto& l : links) {
    BaseObject* op = f.Add(l.type, "force", root);
    const BaseContainer* bc = op->GetDataInstance();
    // The two checks together tell an empty link from a missing one: the entry must exist, yet
    // resolve to no object in this document.
    for (LONG link : l.links) {
      EXPECT_NE(bc->GetDataPointer(link), nullptr) << link;
      EXPECT_EQ(bc->GetLink(link, f.doc()), nullptr) << link;
    }
    EXPECT_NE(bc->GetCustomDataType(TLBASE_CONSTRAINTS, CUSTOMDATATYPE_INEXCLUDE_LIST), nullptr);
    EXPECT_TRUE(op->IsInstanceOf(ID_TLFORCE_DESCRIPTION_BASE));
    EXPECT_TRUE(op->IsInstanceOf(ID_TOLUM_SCENE_ROOT));
    EXPECT_FALSE(op->IsInstanceOf(1300131));
    // No geometry of its own, on every call.
    BaseObject* geometry = static_cast<ObjectData*>(op->GetNodeData())->GetVirtualObjects(op, nullptr);
    // The result has to be a real object with zero points, not null. The caller owns what is
    // returned, hence the Free below.
    ASSERT_NE(geometry, nullptr);
    auto* poly = dynamic_cast<PolygonObject*>(geometry);
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->GetPointCount(), 0);
    BaseObject::Free(geometry);
  }
}

TEST_F(ForceNodes, GridHandlesSpanTheRegionAndNeverGoNegative) {
  BaseObject* op = f.Add(kGravity, "force", root);
  auto* data = static_cast<ObjectData*>(op->GetNodeData());
  // The field display is off in a new force.
  EXPECT_EQ(data->GetHandleCount(op), 0);
  // The handles belong to the field display, so the field is switched on before they are counted.
  hostkit::SetParam(op, TLFORCE_FIELD, GeData(TRUE));
  ASSERT_EQ(data->GetHandleCount(op), 3);
  const Vector expected[] = {Vector(25, 0, 0), Vector(0, 25, 0), Vector(0, 0, 25)};
  for (LONG i = 0; i < 3; ++i) {
    HandleInfo h;
    data->GetHandle(op, i, h);
    EXPECT_EQ(h.position, expected[i]) << i;
    // The direction is the unit axis of the handle: for handle 1, (0, 25, 0) times 1/25 gives (0,
    // 1, 0).
    EXPECT_EQ(h.direction, expected[i] * (1.0 / 25.0)) << i;
    EXPECT_EQ(h.type, 0);
  }

  struct Drag {
    LONG handle;
    Vector to;
    Vector region;
  };
  // The drags act on one object in turn, so each row starts from the region the previous one left.
  // From (25, 25, 25) the region goes to (25, 40, 25), (0, 40, 25) and (0, 40, 1e20), and the NaN
  // then sets y to 0. Reordering the rows changes the expected values.
  const Drag drags[] = {
      {1, Vector(7, 40, -3), Vector(25, 40, 25)},    // only the handle's own component moves
      {0, Vector(-12, 5, 5), Vector(0, 40, 25)},     // past the origin: 0
      {2, Vector(0, 0, 1e30), Vector(0, 40, 1e20)},  // no further than 1e20
      {1, Vector(0, std::nan(""), 0), Vector(0, 0, 1e20)},
  };
  for (const Drag& d : drags) {
    HandleInfo h;
    data->GetHandle(op, d.handle, h);
    data->SetHandle(op, d.handle, d.to, h);
    EXPECT_EQ(op->GetDataInstance()->GetVector(TLFORCE_REGION), d.region) << d.handle;
  }

  // The display switch takes the handles away.
  hostkit::SetParam(op, TLFORCE_DISPLAY, GeData(FALSE));
  // The field switch is still on here, so this shows that the display switch alone is enough to
  // remove the handles.
  EXPECT_EQ(data->GetHandleCount(op), 0);
}

// One object is taken through both roles by changing parameters step by step. Each block relies on
// the settings left by the one before, from grid display to particle display and then to no field
// at all.
TEST_F(ForceNodes, DualForceAnswersAsAParticleForceWhileActingOnParticles) {
  BaseObject* op = f.Add(kBuoyancy, "buoyancy", root);
  auto* data = static_cast<ObjectData*>(op->GetNodeData());
  hostkit::SetParam(op, TLFORCE_FIELD, GeData(TRUE));
  EXPECT_EQ(data->GetHandleCount(op), 3);
  EXPECT_TRUE(Enabled(op, TLFORCE_REGION));
  EXPECT_TRUE(Hidden(op, TLFORCE_PARTICLEGROUP));
  EXPECT_FALSE(Hidden(op, TLFORCE_SPACING));

  // Acting on particles reduces the three box handles to one, although the region parameter keeps
  // its three components.
  hostkit::SetParam(op, TLFORCE_ONPARTICLES, GeData(TRUE));
  ASSERT_EQ(data->GetHandleCount(op), 1);
  HandleInfo h;
  data->GetHandle(op, 0, h);
  EXPECT_EQ(h.position, Vector(25, 0, 0));
  // Only x follows the handle. The -4 is raised to 0, and the 9s given for y and z are ignored,
  // leaving (0, 25, 25).
  data->SetHandle(op, 0, Vector(-4, 9, 9), h);
  EXPECT_EQ(op->GetDataInstance()->GetVector(TLFORCE_REGION), Vector(0, 25, 25));
  // In the grid role this index would move y. Here it is out of range and must leave the region as
  // it is.
  data->SetHandle(op, 1, Vector(0, 90, 0), h);  // a particle force has one handle only
  EXPECT_EQ(op->GetDataInstance()->GetVector(TLFORCE_REGION), Vector(0, 25, 25));

  // The particle display needs a particle group; the group link itself only the field.
  EXPECT_FALSE(Enabled(op, TLFORCE_REGION));
  // With the field on and no group linked, the link field has to stay enabled, or the user could
  // not supply the group that the other display fields wait for.
  EXPECT_TRUE(Enabled(op, TLFORCE_PARTICLEGROUP));
  BaseObject* group = f.Add(kParticleGroup, "group", root);
  hostkit::SetLinkParam(op, TLFORCE_PARTICLEGROUP, group);
  EXPECT_TRUE(Enabled(op, TLFORCE_REGION));
  EXPECT_TRUE(Enabled(op, TLFORCE_PARTICLETYPE));
  hostkit::SetParam(op, TLFORCE_FIELD, GeData(FALSE));
  // The group is still linked, so it is the field switch that disables these entries. The force's
  // own direction does not depend on the display and stays enabled.
  EXPECT_FALSE(Enabled(op, TLFORCE_REGION));
  EXPECT_FALSE(Enabled(op, TLFORCE_PARTICLEGROUP));
  EXPECT_TRUE(Enabled(op, TLFORCEBUOYANCY_DIRECTION));

  for (LONG id : {TLFORCE_PARTICLEGROUP, TLFORCE_PARTICLEGROUP_MENU, TLFORCE_PARTICLETYPE, TLFORCE_ONPARTICLES})
    EXPECT_FALSE(Hidden(op, id)) << id;
  EXPECT_TRUE(Hidden(op, TLFORCE_SPACING));
}

TEST_F(ForceNodes, DescriptionsShowTheDisplayOptionsAndHideTheBaseGroup) {
  BaseObject* gravity = f.Add(kGravity, "gravity", root);
  BaseObject* buoyancy = f.Add(kBuoyancy, "buoyancy", root);
  struct Case {
    BaseObject* op;
    LONG id;
    bool hidden;
  };
  // Gravity is on the grid base and hides the particle options, while buoyancy on the dual base
  // shows the switch between the two roles. Both hide the base group.
  const Case cases[] = {
      {gravity, TLBASE_GROUP, true},          {gravity, TLFORCE_WITHCONSTRAINTS, false},
      {gravity, TLFORCE_REALLENGTH, false},   {gravity, TLFORCE_ONPARTICLES, true},
      {gravity, TLFORCE_PARTICLETYPE, true},  {gravity, TLFORCEGRAVITY_DIRECTION, false},
      {buoyancy, TLFORCE_ONPARTICLES, false}, {buoyancy, TLFORCE_REALLENGTH, false},
      {buoyancy, TLBASE_GROUP, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Hidden(c.op, c.id), c.hidden) << c.op->GetName().Std() << " " << c.id;

  // An alignment linked in 1001 gives the direction; 1000 goes.
  BaseObject* alignment = f.Add(kAlignment, "alignment", root);
  hostkit::SetLinkParam(gravity, TLFORCEGRAVITY_ALIGNMENT, alignment);
  EXPECT_TRUE(Hidden(gravity, TLFORCEGRAVITY_DIRECTION));
  // Freeing the linked object leaves the link resolving to nothing. The direction has to come back
  // at the next description, without the parameter being cleared first.
  BaseObject::Free(alignment);
  EXPECT_FALSE(Hidden(gravity, TLFORCEGRAVITY_DIRECTION));

  // A refused description request fails and leaves the description alone.
  Description d;
  // Held in a variable because the call takes the flags by reference.
  LONG flags = DESCFLAGS_DESC_RECURSIONLOCK;
  EXPECT_FALSE(gravity->GetNodeData()->GetDDescription(gravity, &d, flags));
  EXPECT_EQ(d.GetCount(), 0);
}

TEST_F(ForceNodes, TemperatureButtonListsScalarBeforeTemperatureChannels) {
  // The heat channel is added before the smoke channel, yet the menu must put smoke first, so the
  // order of creation does not decide the order of the menu.
  BaseObject* force = f.Add(kBuoyancy, "buoyancy", root);
  f.Add(kTemperature, "heat", root);
  f.Add(kScalar, "smoke", root);
  f.Add(kFuel, "fuel", root);
  ASSERT_NE(SceneOf(f, force), nullptr);

  struct Case {
    LONG button;
    std::vector<std::string> menu;
  };
  // Plain names are nodes already in the scene, and "+" entries create a new one. The density
  // button accepts scalars only, so "heat" is absent there, and the duration button has no
  // candidate and offers creation alone.
  const Case cases[] = {
      {TLFORCEBUOYANCY_TEMPERATURE_LINK, {"smoke", "heat", "+1300027", "+1300112"}},
      {TLFORCEBUOYANCY_FUEL_LINK, {"fuel", "+1300028"}},
      {TLFORCEBUOYANCY_DENSITY_LINK, {"smoke", "+1300027"}},
      {TLFORCEBUOYANCY_DURATION_LINK, {"+1028240"}},
  };
  for (const Case& c : cases) {
    // Cancelling keeps the links empty from one case to the next. A choice is scripted only after
    // the loop.
    hostkit::CancelPopup();
    EXPECT_TRUE(Press(force, c.button)) << c.button;
    EXPECT_EQ(LastMenu(), c.menu) << c.button;
  }

  // Choosing the second candidate links the temperature channel.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID + 1);
  Press(force, TLFORCEBUOYANCY_TEMPERATURE_LINK);
  const BaseList2D* linked = force->GetDataInstance()->GetLink(TLFORCEBUOYANCY_TEMPERATURE, f.doc());
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->GetName(), String("heat"));
}

TEST_F(ForceNodes, ExternalForceOffersAlignmentsAndEmissionSettings) {
  BaseObject* force = f.Add(kGravity, "gravity", root);
  // Three nodes of different types share the scene, so each menu below also shows that the other
  // two are filtered out.
  f.Add(kAlignment, "up", root);
  f.Add(kSettings, "emission", root);
  f.Add(kParticleGroup, "particles", root);
  ASSERT_NE(SceneOf(f, force), nullptr);
  hostkit::CancelPopup();
  Press(force, TLFORCEGRAVITY_ALIGNMENT_LINK);
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"up", "+1300010"}));
  hostkit::CancelPopup();
  Press(force, TLFORCEGRAVITY_SETTINGS_LINK);
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"emission", "+1300024"}));

  // The base's particle-group button, answered without going on.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  EXPECT_TRUE(Press(force, TLFORCE_PARTICLEGROUP_MENU));
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"particles", "+1300036"}));
  const BaseList2D* group = force->GetDataInstance()->GetLink(TLFORCE_PARTICLEGROUP, f.doc());
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->GetName(), String("particles"));
}

TEST_F(ForceNodes, AButtonOutsideASimulationDoesNothing) {
  // This force lies at the top level of the document, outside the root. A valid scene and a
  // matching scalar node exist beside it, so the empty result must come from the place of the
  // force and not from a lack of candidates.
  BaseObject* loose = f.Add(kBuoyancy, "loose");
  BaseObject* inside = f.Add(kGravity, "inside", root);
  f.Add(kScalar, "smoke", root);
  ASSERT_NE(SceneOf(f, inside), nullptr);
  for (LONG button :
       {LONG(TLFORCEBUOYANCY_TEMPERATURE_LINK), LONG(TLFORCEBUOYANCY_DURATION_LINK), LONG(TLFORCE_PARTICLEGROUP_MENU)})
    EXPECT_TRUE(Press(loose, button));
  EXPECT_TRUE(hostkit::PopupRequests().empty());
  EXPECT_EQ(loose->GetDown(), nullptr);
}

TEST_F(ForceNodes, ButtonsOfANodeGroupsCopyCreateMarkedNodes) {
  BaseObject* force = f.Add(kBuoyancy, "buoyancy", root);
  ASSERT_NE(SceneOf(f, force), nullptr);
  // The answer is a type id and not an offset from LINKMENU_FIRST_ID, so it selects the creation
  // entry. The new node is expected as the child of the force.
  hostkit::ChoosePopupId(kDuration);
  // The last argument marks the press as coming from a node group's copy. That is what makes the
  // created node carry the marker tag, which is checked below together with the link.
  Press(force, TLFORCEBUOYANCY_DURATION_LINK, true);
  BaseObject* made = force->GetDown();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetType(), kDuration);
  EXPECT_NE(made->GetTag(Tmarker), nullptr);
  EXPECT_EQ(force->GetDataInstance()->GetLink(TLFORCEBUOYANCY_DURATION, f.doc()), made);
}

TEST_F(ForceNodes, TheSecondForcesHoldTheirDefaults) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  const Case cases[] = {
      {kSwirling, TLFORCESWIRLING_STRENGTH, GeData(0.8)},
      {kSwirling, TLFORCESWIRLING_SUBTRACT_MEAN, GeData(LONG(1))},
      {kSwirling, TLFORCESWIRLING_FLOW_MODE, GeData(LONG(0))},
      {kTurbulence, TLFORCETURBULENCE_STRENGTH, GeData(0.2)},
      {kTurbulence, TLFORCETURBULENCE_RADIUS, GeData(4.0)},
      {kTurbulence, TLFORCETURBULENCE_MIN_VORTICITY, GeData(0.002)},
      {kTurbulence, TLFORCETURBULENCE_MAX_VORTICITY, GeData(0.01)},
      {kTurbulence, TLFORCETURBULENCE_KERNEL_TYPE, GeData(LONG(1))},
      {kTurbulence, TLFORCETURBULENCE_KERNEL_PARAMETER, GeData(1.0)},
      {kTurbulence, TLFORCETURBULENCE_FLOW_SCALE, GeData(LONG(0))},
      {kCurl, TLFORCECURL_STRENGTH, GeData(1.0)},
      {kCurl, TLFORCECURL_SPACING, GeData(1.0)},
      {kWave, TLFORCEWAVE_AMPLITUDE, GeData(80.0)},
      {kWave, TLFORCEWAVE_SPEED, GeData(50.0)},
      {kWave, TLFORCEWAVE_WAVELENGTH, GeData(200.0)},
      {kWave, TLFORCEWAVE_TYPE, GeData(LONG(4))},
      {kWave, TLFORCEWAVE_PROFILE, GeData(LONG(0))},
      {kWave, TLFORCEWAVE_PHASE, GeData(0.0)},
      {kWave, TLFORCEWAVE_SCALE, GeData(Vector(1, 1, 1))},
      {kWave, TLFORCEWAVE_ANIMATE, GeData(LONG(1))},  // the engine's own fallback is false
      {kWave, TLFORCEWAVE_TIME, GeData(0.0)},
      {kVortex, TLFORCEVORTEX_STRENGTH, GeData(1.0)},  // the engine falls back to 80
      // The display and node base values of the bases.
      {kSwirling, TLFORCE_REGION, GeData(Vector(25, 25, 25))},
      {kTurbulence, TLFORCE_FIELD, GeData(LONG(0))},
      {kCurl, TLFORCE_ONPARTICLES, GeData(LONG(0))},
      {kWave, TLFORCE_REALLENGTH, GeData(LONG(1))},
      {kVortex, TLBASE_RUNALONE, GeData(LONG(1))},
  };
  for (const Case& c : cases) {
    // Each row reads a newly added force, so no value can come from an earlier case.
    BaseObject* op = f.Add(c.type, "force", root);
    ASSERT_NE(op, nullptr) << c.type;
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << " " << c.id;
  }
  const struct {
    LONG type;
    std::vector<LONG> links;
  } links[] = {
      {kSwirling, {TLFORCESWIRLING_DURATION}},
      {kTurbulence, {TLFORCETURBULENCE_PARTICLEGROUP, TLFORCETURBULENCE_KERNEL, TLFORCETURBULENCE_DURATION}},
      {kCurl, {TLFORCECURL_DURATION}},
      {kWave, {TLFORCEWAVE_DURATION}},
      {kVortex, {TLFORCEVORTEX_DURATION}},
  };
  for (const auto& l : links) {
    BaseObject* op = f.Add(l.type, "force", root);
    // Only the presence of the entry is checked here; the link has not been set.
    for (LONG link : l.links) EXPECT_NE(op->GetDataInstance()->GetDataPointer(link), nullptr) << l.type << " " << link;
    EXPECT_TRUE(op->IsInstanceOf(ID_TLFORCE_DESCRIPTION_BASE)) << l.type;
  }

  // The kernel curve: four knots, the middle two set.
  BaseObject* turbulence = f.Add(kTurbulence, "turbulence", root);
  const auto* curve = static_cast<const SplineData*>(
      turbulence->GetDataInstance()->GetCustomDataType(TLFORCETURBULENCE_CURVE, CUSTOMDATATYPE_SPLINE));
  ASSERT_NE(curve, nullptr);
  // The count is asserted first because knots 1 and 2 are then read by index. Counting starts at
  // 0, so these are the middle two of the four.
  ASSERT_EQ(curve->GetKnotCount(), 4);
  EXPECT_EQ(curve->GetKnot(1)->vPos, Vector(0.2, 1.0, 0.0));
  EXPECT_EQ(curve->GetKnot(2)->vPos, Vector(0.7, 0.0, 0.0));
}

TEST_F(ForceNodes, TurbulenceShowsOnlyWhatItsKernelUses) {
  BaseObject* op = f.Add(kTurbulence, "turbulence", root);
  struct Case {
    LONG kernelType;
    bool parameterHidden, curveHidden;
  };
  // The rows are applied to the same object, so fields must also hide again. Type 9 shows the
  // parameter, 12 hides it and shows the curve, and 11 hides both. Types that need neither extra
  // field leave both hidden.
  const Case cases[] = {{1, true, true}, {9, false, true}, {12, true, false}, {11, true, true}, {0, true, true}};
  for (const Case& c : cases) {
    hostkit::SetParam(op, TLFORCETURBULENCE_KERNEL_TYPE, GeData(c.kernelType));
    EXPECT_EQ(Hidden(op, TLFORCETURBULENCE_KERNEL_PARAMETER), c.parameterHidden) << c.kernelType;
    EXPECT_EQ(Hidden(op, ID_TLFORCETURBULENCE_CURVE_GROUP), c.curveHidden) << c.kernelType;
    EXPECT_FALSE(Hidden(op, TLFORCETURBULENCE_KERNEL_TYPE)) << c.kernelType;
  }
  EXPECT_TRUE(Hidden(op, TLBASE_GROUP));
  EXPECT_FALSE(Hidden(op, TLFORCE_WITHCONSTRAINTS));

  // A kernel object replaces the built-in kernel's type.
  BaseObject* kernel = f.Add(kKernel, "kernel", root);
  // The type field disappears while the kernel link resolves and returns when the kernel object is
  // freed, although the parameter itself is not reset.
  hostkit::SetLinkParam(op, TLFORCETURBULENCE_KERNEL, kernel);
  EXPECT_TRUE(Hidden(op, TLFORCETURBULENCE_KERNEL_TYPE));
  BaseObject::Free(kernel);
  EXPECT_FALSE(Hidden(op, TLFORCETURBULENCE_KERNEL_TYPE));
}

TEST_F(ForceNodes, EachButtonOffersItsCandidatesAndWhatItCreates) {
  BaseObject* swirling = f.Add(kSwirling, "swirling", root);
  BaseObject* turbulence = f.Add(kTurbulence, "turbulence", root);
  BaseObject* curl = f.Add(kCurl, "curl", root);
  BaseObject* wave = f.Add(kWave, "wave", root);
  BaseObject* vortex = f.Add(kVortex, "vortex", root);
  f.Add(kDuration, "window", root);
  f.Add(kParticleGroup, "particles", root);
  f.Add(kKernel, "kernel", root);
  // No button below accepts a scalar, so this node must not turn up in any of the expected menus.
  f.Add(kScalar, "smoke", root);
  ASSERT_NE(SceneOf(f, swirling), nullptr);

  struct Case {
    BaseObject* op;
    LONG button, link;
    std::vector<std::string> menu;
  };
  const std::vector<std::string> durations = {"window", "+1028240"};
  const Case cases[] = {
      {swirling, TLFORCESWIRLING_DURATION_LINK, TLFORCESWIRLING_DURATION, durations},
      {turbulence, TLFORCETURBULENCE_PARTICLEGROUP_LINK, TLFORCETURBULENCE_PARTICLEGROUP, {"particles", "+1300036"}},
      {turbulence, TLFORCETURBULENCE_KERNEL_LINK, TLFORCETURBULENCE_KERNEL, {"kernel", "+1300066"}},
      {turbulence, TLFORCETURBULENCE_DURATION_LINK, TLFORCETURBULENCE_DURATION, durations},
      {curl, TLFORCECURL_DURATION_LINK, TLFORCECURL_DURATION, durations},
      {wave, TLFORCEWAVE_DURATION_LINK, TLFORCEWAVE_DURATION, durations},
      {vortex, TLFORCEVORTEX_DURATION_LINK, TLFORCEVORTEX_DURATION, durations},
  };
  for (const Case& c : cases) {
    const std::string label = c.op->GetName().Std() + " " + std::to_string(c.button);
    // Picks the first entry, which is an existing node in every row. The linked object's name must
    // therefore equal the front of the expected menu.
    hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
    Press(c.op, c.button);
    EXPECT_EQ(LastMenu(), c.menu) << label;
    const BaseList2D* linked = c.op->GetDataInstance()->GetLink(c.link, f.doc());
    ASSERT_NE(linked, nullptr) << label;
    EXPECT_EQ(linked->GetName().Std(), c.menu.front()) << label;
  }
  // The dual forces still answer the display's particle-group button.
  hostkit::CancelPopup();
  // The earlier cases left a choice scripted, so it is cancelled before this press, which only
  // looks at the menu.
  EXPECT_TRUE(Press(vortex, TLFORCE_PARTICLEGROUP_MENU));
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"particles", "+1300036"}));
}

TEST_F(ForceNodes, ANodeGroupsPressCreatesAMarkedTimeWindow) {
  const struct {
    LONG type, button, link;
  } cases[] = {
      {kSwirling, TLFORCESWIRLING_DURATION_LINK, TLFORCESWIRLING_DURATION},
      {kTurbulence, TLFORCETURBULENCE_DURATION_LINK, TLFORCETURBULENCE_DURATION},
      {kCurl, TLFORCECURL_DURATION_LINK, TLFORCECURL_DURATION},
      {kWave, TLFORCEWAVE_DURATION_LINK, TLFORCEWAVE_DURATION},
      {kVortex, TLFORCEVORTEX_DURATION_LINK, TLFORCEVORTEX_DURATION},
  };
  for (const auto& c : cases) {
    BaseObject* force = f.Add(c.type, "force", root);
    ASSERT_NE(SceneOf(f, force), nullptr) << c.type;
    // The same force is pressed twice, first directly and then as if from a node group's copy.
    // Only the second press may leave a marker tag on the new node.
    for (bool fromGroup : {false, true}) {
      hostkit::ChoosePopupId(kDuration);
      Press(force, c.button, fromGroup);
      BaseObject* made = force->GetDown();
      ASSERT_NE(made, nullptr) << c.type;
      EXPECT_EQ(made->GetType(), kDuration);
      EXPECT_EQ(made->GetTag(Tmarker) != nullptr, fromGroup) << c.type;
      EXPECT_EQ(force->GetDataInstance()->GetLink(c.link, f.doc()), made) << c.type;
      // Freed before the next turn, so that GetDown finds the node made by the next press and not
      // this one, and the link is empty again.
      BaseObject::Free(made);
    }
  }
}

// ---- gizmos

struct Segment {
  Vector from, to;
};

// The lines the document's objects drew, in world space.
std::vector<Segment> DrawnLines(BaseDocument* doc) {
  BaseDraw bd;
  hostkit::DrawDocument(doc, bd);
  std::vector<Segment> out;
  for (const hostkit::DrawRecord& r : hostkit::Drawn(bd, hostkit::DrawKind::Line)) {
    // Pen and pass are checked here for each line, so the gizmo tests that use this helper need
    // not repeat it. EXPECT is used because the fatal ASSERT form cannot be used in a function
    // that returns a value.
    EXPECT_EQ(r.pen, Vector(1, 1, 0));
    EXPECT_EQ(r.pass, DRAWPASS_HANDLES);
    // Each record keeps the matrix it was drawn with. Converting the points through it lets lines
    // drawn in different spaces be compared in one.
    const std::vector<Vector> p = hostkit::WorldPoints(bd, r);
    out.push_back({p[0], p[1]});
  }
  return out;
}

void ExpectNear(const Vector& a, const Vector& b, const std::string& what) {
  EXPECT_NEAR((a - b).GetLength(), 0.0, 1e-9) << what << ": (" << a.x << ", " << a.y << ", " << a.z << ") against ("
                                              << b.x << ", " << b.y << ", " << b.z << ")";
}

constexpr Real kDegree = 3.141592653589793 / 180.0;

// An object off the origin, turned, so that world and local axes differ.
Matrix Placed(Real scale = 1.0) {
  // The scale is applied first, then the rotation, then the move. The origin therefore stays at
  // (10, -20, 30) for any scale, while the axis vectors take the length of the scale.
  return MatrixMove(Vector(10, -20, 30)) * HPBToMatrix(Vector(30 * kDegree, 20 * kDegree, 0)) *
         MatrixScale(Vector(scale, scale, scale));
}

// The axis arrow, 150 to 200 along the object's axis, with its 3-line head.
void ExpectAxisArrow(const std::vector<Segment>& lines, const Matrix& mg) {
  // The arrow takes four lines, the shaft at index 0 and three for its head. A failure here
  // returns from the helper only, and the calling test goes on.
  ASSERT_GE(lines.size(), 4u);
  // The axis is normalised, so the distances 150 and 200 do not change with the object's scale.
  const Vector z = mg.v3.GetNormalized();
  ExpectNear(lines[0].from, mg.off + 150.0 * z, "axis arrow start");
  ExpectNear(lines[0].to, mg.off + 200.0 * z, "axis arrow end");
}

// Four arrows of 200 from the ring centre, across the axis and 90 degrees apart.
void ExpectRadialArrows(const std::vector<Segment>& lines, std::size_t first, const Matrix& mg) {
  // Each arrow is a shaft and three head lines, so four arrows take 16 lines and shaft k is at
  // first + 4 * k.
  ASSERT_GE(lines.size(), first + 16);
  const Vector z = mg.v3.GetNormalized();
  const Vector centre = mg.off + 250.0 * z;
  std::vector<Vector> directions;
  for (std::size_t k = 0; k < 4; ++k) {
    const Segment& shaft = lines[first + 4 * k];
    ExpectNear(shaft.from, centre, "radial arrow start");
    const Vector d = shaft.to - shaft.from;
    EXPECT_NEAR(d.GetLength(), 200.0, 1e-9);
    // The product of two vectors is the dot product, so zero means that the arrow stands at right
    // angles to the axis.
    EXPECT_NEAR(d * z, 0.0, 1e-9);
    directions.push_back(d.GetNormalized());
  }
  // Each direction is compared with the next one, and the modulo closes the circle by comparing
  // the fourth with the first.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(directions[k] * directions[(k + 1) % 4], 0.0, 1e-9) << k;
}

// 16 lines on a circle of radius 180 in the object's axes (unnormalised) from its x axis, each
// `step` degrees on, then a 3-line arrowhead 50 long at the end.
void ExpectRing(const std::vector<Segment>& lines, std::size_t first, const Matrix& mg, Real step) {
  // The ring must be the last thing drawn: 16 arc lines and 3 head lines have to end the list
  // exactly.
  ASSERT_EQ(lines.size(), first + 19);
  const Vector centre = mg.off + 250.0 * mg.v3.GetNormalized();
  for (std::size_t i = 0; i < 16; ++i) {
    // Line i ends at step i + 1. With a step of 9 degrees the first line ends at 9 and the last at
    // 144 degrees, and a step of 8 ends at 128, so the ring stays open.
    const Real a = Real(i + 1) * step * kDegree;
    ExpectNear(lines[first + i].to, centre + 180.0 * std::cos(a) * mg.v1 + 180.0 * std::sin(a) * mg.v2,
               "ring point " + std::to_string(i + 1));
    if (i > 0) ExpectNear(lines[first + i].from, lines[first + i - 1].to, "ring joined");
  }
  ExpectNear(lines[first].from, centre + 180.0 * mg.v1, "ring start");
  const Vector end = lines[first + 15].to;
  // The head points along the last arc line and not along the true tangent. Its second and third
  // lines meet at the tip, 50 further on, and the first starts 10 away from the end of the arc.
  const Vector d = (end - lines[first + 15].from).GetNormalized();
  ExpectNear(lines[first + 17].to, end + 50.0 * d, "ring head tip");
  ExpectNear(lines[first + 18].to, end + 50.0 * d, "ring head tip");
  EXPECT_NEAR((lines[first + 16].from - end).GetLength(), 10.0, 1e-9);
}

TEST_F(ForceNodes, AHiddenGizmoSkipsTheObjectPassAndDrawsNothing) {
  for (LONG type : {kVortex, kWave}) {
    // The force is placed without a simulation root, so the gizmo is shown to work from the object
    // alone.
    hostkit::DocFixture doc;
    BaseObject* op = doc.Add(type, "force");
    hostkit::SetParam(op, ID_BASEOBJECT_VISIBILITY_EDITOR, GeData(LONG(MODE_OFF)));
    BaseDraw bd;
    BaseDrawHelp bh(&bd, doc.doc());
    auto* data = static_cast<ObjectData*>(op->GetNodeData());
    // Visibility is answered in the object pass, although the lines themselves belong to the
    // handle pass. Hidden gives SKIP and visible gives OK, with no line recorded for either in
    // this pass.
    EXPECT_EQ(data->Draw(op, DRAWPASS_OBJECT, &bd, &bh), DRAWRESULT_SKIP) << type;
    EXPECT_TRUE(DrawnLines(doc.doc()).empty()) << type;
    hostkit::SetParam(op, ID_BASEOBJECT_VISIBILITY_EDITOR, GeData(LONG(MODE_ON)));
    EXPECT_EQ(data->Draw(op, DRAWPASS_OBJECT, &bd, &bh), DRAWRESULT_OK) << type;
    EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Line), 0u) << "the object pass draws nothing";
    EXPECT_FALSE(DrawnLines(doc.doc()).empty()) << type;
  }
}

TEST_F(ForceNodes, TheVortexGizmoIsAnAxisArrowFourRadialArrowsAndARing) {
  hostkit::DocFixture doc;
  BaseObject* op = doc.Add(kVortex, "vortex");
  op->SetMg(Placed());
  const std::vector<Segment> lines = DrawnLines(doc.doc());
  // Five arrows of 4 lines, 16 ring lines and 3 for the ring's head make 39.
  ASSERT_EQ(lines.size(), 5u * 4 + 16 + 3);
  ExpectAxisArrow(lines, Placed());
  ExpectRadialArrows(lines, 4, Placed());
  // The ring starts at index 20, after the axis arrow's 4 lines and the radial arrows' 16.
  ExpectRing(lines, 20, Placed(), 9.0);

  // The drawing matrix goes back to the object's.
  BaseDraw bd;
  BaseDrawHelp bh(&bd, doc.doc());
  hostimpl::SetDrawHelpMatrix(bh, Placed());
  static_cast<ObjectData*>(op->GetNodeData())->Draw(op, DRAWPASS_HANDLES, &bd, &bh);
  // This extra line has no length and serves only to record the matrix in force after Draw
  // returns. It must carry the object's matrix, while the gizmo's first line was drawn under the
  // identity.
  bd.DrawLine(Vector(), Vector(), 0);
  EXPECT_EQ(hostimpl::DrawRecords(bd).back().matrix, Placed());
  EXPECT_EQ(hostimpl::DrawRecords(bd).front().matrix, Matrix());
}

TEST_F(ForceNodes, TheWaveGizmoFollowsTheWaveType) {
  struct Case {
    LONG type;
    std::size_t lines;
    bool radialArrows;
    Real ringStep;  // 0: no ring
  };
  // The totals follow from the parts: type 2 is 4 + 16 = 20, type 3 adds a ring of 19 for 39, and
  // type 4 is 4 + 48 + 19 = 71. A type outside the known values, here -1, draws just the axis
  // arrow.
  const Case cases[] = {
      {0, 4, false, 0.0}, {1, 4, false, 0.0},  {2, 20, true, 0.0}, {3, 39, true, 9.0},
      {4, 71, false, 8.0}, {5, 68, false, 0.0}, {6, 4, false, 0.0}, {-1, 4, false, 0.0},
  };
  for (const Case& c : cases) {
    hostkit::DocFixture doc;
    BaseObject* op = doc.Add(kWave, "wave");
    op->SetMg(Placed());
    hostkit::SetParam(op, TLFORCEWAVE_TYPE, GeData(c.type));
    const std::vector<Segment> lines = DrawnLines(doc.doc());
    ASSERT_EQ(lines.size(), c.lines) << c.type;
    ExpectAxisArrow(lines, Placed());
    if (c.radialArrows) ExpectRadialArrows(lines, 4, Placed());
    // The ring is counted back from the end because what precedes it varies: it starts at 20 for
    // type 3 and at 52 for type 4.
    if (c.ringStep > 0.0) ExpectRing(lines, c.lines - 19, Placed(), c.ringStep);
  }
}

TEST_F(ForceNodes, ANewWaveDrawsFourSmoothStepsRisingAHundredOverTwoHundred) {
  hostkit::DocFixture doc;
  BaseObject* op = doc.Add(kWave, "wave");
  op->SetMg(Placed());
  const std::vector<Segment> lines = DrawnLines(doc.doc());
  // The type is not set here: a new wave holds type 4, whose picture is the axis arrow, four
  // curves of 12 lines and the ring.
  ASSERT_EQ(lines.size(), 4u + 4 * 12 + 16 + 3);
  const Matrix mg = Placed();
  const Vector z = mg.v3.GetNormalized();
  const Vector centre = mg.off + 250.0 * z;
  std::vector<Vector> ends;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t first = 4 + 12 * k;
    ExpectNear(lines[first].from, centre, "curve start");
    // The curve runs from t = 0 to t = 1 in steps of 1/11, and line i ends at t = i/11. The first
    // line therefore starts and ends at the centre, and the twelfth ends at the full rise.
    ExpectNear(lines[first].to, centre, "the first line has no length");
    for (std::size_t i = 1; i < 12; ++i) ExpectNear(lines[first + i].from, lines[first + i - 1].to, "curve joined");
    const Vector rise = lines[first + 11].to - centre;
    // The end lies 200 out and 100 up, so its distance from the centre is the square root of
    // 50000, about 223.6.
    EXPECT_NEAR(rise.GetLength(), std::sqrt(200.0 * 200.0 + 100.0 * 100.0), 1e-6);
    EXPECT_NEAR(rise * z, 0.0, 1e-9) << "across the axis";
    // Halfway along, the smooth step is halfway up: t = 5 / 11 and 6 / 11 lie symmetric about it.
    const Vector a = lines[first + 5].to - centre, b = lines[first + 6].to - centre;
    // Outward the two points add up to 200 * (5/11 + 6/11) = 200, and their heights add up to 100,
    // so their sum must be the end point itself.
    EXPECT_NEAR((a + b - rise).GetLength(), 0.0, 1e-4);
    ends.push_back(rise);
  }
  // The ends have equal length, so a dot product equal to minus the squared length, -50000, is
  // possible only if curves k and k + 2 point in opposite directions.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(ends[k] * ends[(k + 2) % 4], -ends[k] * ends[k], 1e-6) << k;
  ExpectRing(lines, 52, mg, 8.0);
}

TEST_F(ForceNodes, ScalingTheObjectScalesTheRingButNotTheArrows) {
  hostkit::DocFixture doc;
  BaseObject* op = doc.Add(kVortex, "vortex");
  op->SetMg(Placed(2.0));
  const std::vector<Segment> lines = DrawnLines(doc.doc());
  ASSERT_EQ(lines.size(), 39u);
  ExpectAxisArrow(lines, Placed(2.0));
  ExpectRadialArrows(lines, 4, Placed(2.0));
  ExpectRing(lines, 20, Placed(2.0), 9.0);
  // Taken from the unscaled placement on purpose: the origin and the normalised axis are the same
  // for both, so the ring's centre must not move with the scale.
  const Vector centre = Placed().off + 250.0 * Placed().v3.GetNormalized();
  // The radius uses the unnormalised axes, so a scale of 2 turns 180 into 360. The arrow on the
  // next line keeps its length of 200 - 150 = 50.
  EXPECT_NEAR((lines[20].from - centre).GetLength(), 360.0, 1e-9);
  EXPECT_NEAR((lines[0].to - lines[0].from).GetLength(), 50.0, 1e-9);
}

TEST(WaveCurves, ASinglePointCurveStaysAtItsStart) {
  const Matrix frame = MatrixMove(Vector(1, 2, 3));
  for (bool noise : {false, true}) {
    BaseDraw bd;
    // A count of zero or below must draw no line at all.
    for (LONG n : {0, -3}) (noise ? DrawNoiseCurve : DrawSmoothStepCurve)(frame, &bd, 200.0, n);
    EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Line), 0u);
    (noise ? DrawNoiseCurve : DrawSmoothStepCurve)(frame, &bd, 200.0, 1);
    const auto lines = hostkit::Drawn(bd, hostkit::DrawKind::Line);
    // With one point the usual step of 1/(n - 1) would divide by zero. The curve must still draw
    // one line from the frame's origin and end at a finite point.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].points[0], Vector(1, 2, 3)) << noise;
    const Vector end = lines[0].points[1];
    EXPECT_TRUE(std::isfinite(end.x) && std::isfinite(end.y) && std::isfinite(end.z)) << noise;
    // The smooth step starts flat; the noise lifts the point along the frame's x axis only.
    if (!noise) {
      EXPECT_EQ(end, Vector(1, 2, 3));
    }
    EXPECT_EQ(end.y, 2.0);
    EXPECT_EQ(end.z, 3.0);
  }
}

}  // namespace

// ---- field display

namespace {

// Calls the node's field drawing directly in the object pass. The -1 for an object without such
// node data cannot be mistaken for the results 1 and 2 that the test expects.
LONG DrawField(BaseObject* op, BaseDraw& bd, BaseDocument* doc) {
  BaseDrawHelp bh(&bd, doc);
  auto* node = dynamic_cast<QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLNodeData*>(op->GetNodeData());
  return node ? node->DrawNode(op, DRAWPASS_OBJECT, &bd, &bh) : -1;
}

TEST_F(ForceNodes, TheFieldDrawsFromACopyAndWithoutTheFieldOnlyThePenIsSet) {
  BaseObject* force = f.Add(kGravity, "force", root);
  force->SetMg(MatrixMove(Vector(1, 2, 3)));
  BaseContainer* bc = force->GetDataInstance();
  // A region of zero size shrinks the sample lattice to one point at the object's position, which
  // makes the count and place of the sample predictable.
  bc->SetVector(TLFORCE_REGION, Vector(0, 0, 0));
  bc->SetVector(TLFORCE_COLOR, Vector(0.5, 0.25, 1));
  QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene = SceneOf(f, force);
  ASSERT_NE(scene, nullptr);
  // The engine's counterpart of the host object is looked up so that its state can be compared
  // before and after the drawing.
  QUARN_GLOBAL::QUARN_TOLUM::iBase* engine =
      scene->FindObject(force, QUARN_GLOBAL::QUARN_TOLUM::kCategoryForce, QUARN_GLOBAL::QUARN_TOLUM::kDataBitGrid,
                        QUARN_GLOBAL::QUARN_TOLUM::kDataBitAny, QUARN_GLOBAL::QUARN_TOLUM::kTypeAny);
  ASSERT_NE(engine, nullptr);
  const ULONG stateBefore = engine->GetState();

  // 8102 off (the default): no field, the pen 8100 x 1103, which forces leave unset: black.
  BaseDraw off;
  // The result is 2 when only the pen is set and 1 when the field is drawn.
  EXPECT_EQ(DrawField(force, off, f.doc()), 2);
  EXPECT_TRUE(hostimpl::DrawRecords(off).empty());
  EXPECT_EQ(off.GetPen(), Vector(0, 0, 0));
  bc->SetReal(1103, 2.0);
  EXPECT_EQ(DrawField(force, off, f.doc()), 2);
  // The colour (0.5, 0.25, 1) times 2 is (1, 0.5, 2), and the last component is limited to 1.
  EXPECT_EQ(off.GetPen(), Vector(1, 0.5, 1));

  // 8102 on: one sample at the object, pointing down half a cell, and the region's box.
  bc->SetBool(TLFORCE_FIELD, TRUE);
  BaseDraw on;
  EXPECT_EQ(DrawField(force, on, f.doc()), 1);
  const auto handles = hostkit::Drawn(on, hostkit::DrawKind::Handle);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].points[0], Vector(1, 2, 3));
  EXPECT_EQ(handles[0].pen, Vector(0.5, 0.25, 1));
  const auto lines = hostkit::Drawn(on, hostkit::DrawKind::Line);
  // One line is the sample's arrow and twelve are the edges of the box, which are drawn even
  // though the region has no extent. The arrow comes first, so index 0 is read below.
  ASSERT_EQ(lines.size(), 1u + 12u);
  // The sample starts at y = 2, so a smaller y at its end means that it points down, and the
  // unchanged x shows that it does not lean sideways.
  EXPECT_LT(lines[0].points[1].y, 2.0);
  EXPECT_EQ(lines[0].points[1].x, 1.0);
  // The scene's own force was neither prepared nor finished by the drawing.
  EXPECT_EQ(engine->GetState(), stateBefore);
}

}  // namespace
