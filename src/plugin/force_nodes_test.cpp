// The force host objects as the plug-in registers them: "GF::External" on the grid base and
// "DF::Buoyancy" on the dual base, with their descriptions, handles and link buttons.
#include "forces/force_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugin/scene_rows_fixture.h"

namespace {

using namespace scene_rows;

constexpr LONG kGravity = ID_TLFORCE_GRAVITY, kBuoyancy = ID_TLFORCE_BUOYANCY;
constexpr LONG kScalar = 1300027, kTemperature = 1300112, kFuel = 1300028, kParticleGroup = 1300036,
               kAlignment = 1300010, kSettings = 1300024, kDuration = 1028240;

class ForceNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kScalar, kTemperature, kFuel, kParticleGroup, kAlignment, kSettings, kDuration>(
        Filename(PTL_FOLDER), {kGravity, kBuoyancy});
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
  hostkit::SetParam(op, TLFORCE_FIELD, GeData(TRUE));
  ASSERT_EQ(data->GetHandleCount(op), 3);
  const Vector expected[] = {Vector(25, 0, 0), Vector(0, 25, 0), Vector(0, 0, 25)};
  for (LONG i = 0; i < 3; ++i) {
    HandleInfo h;
    data->GetHandle(op, i, h);
    EXPECT_EQ(h.position, expected[i]) << i;
    EXPECT_EQ(h.direction, expected[i] * (1.0 / 25.0)) << i;
    EXPECT_EQ(h.type, 0);
  }

  struct Drag {
    LONG handle;
    Vector to;
    Vector region;
  };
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
  EXPECT_EQ(data->GetHandleCount(op), 0);
}

TEST_F(ForceNodes, DualForceAnswersAsAParticleForceWhileActingOnParticles) {
  BaseObject* op = f.Add(kBuoyancy, "buoyancy", root);
  auto* data = static_cast<ObjectData*>(op->GetNodeData());
  hostkit::SetParam(op, TLFORCE_FIELD, GeData(TRUE));
  EXPECT_EQ(data->GetHandleCount(op), 3);
  EXPECT_TRUE(Enabled(op, TLFORCE_REGION));
  EXPECT_TRUE(Hidden(op, TLFORCE_PARTICLEGROUP));
  EXPECT_FALSE(Hidden(op, TLFORCE_SPACING));

  hostkit::SetParam(op, TLFORCE_ONPARTICLES, GeData(TRUE));
  ASSERT_EQ(data->GetHandleCount(op), 1);
  HandleInfo h;
  data->GetHandle(op, 0, h);
  EXPECT_EQ(h.position, Vector(25, 0, 0));
  data->SetHandle(op, 0, Vector(-4, 9, 9), h);
  EXPECT_EQ(op->GetDataInstance()->GetVector(TLFORCE_REGION), Vector(0, 25, 25));
  data->SetHandle(op, 1, Vector(0, 90, 0), h);  // a particle force has one handle only
  EXPECT_EQ(op->GetDataInstance()->GetVector(TLFORCE_REGION), Vector(0, 25, 25));

  // The particle display needs a particle group; the group link itself only the field.
  EXPECT_FALSE(Enabled(op, TLFORCE_REGION));
  EXPECT_TRUE(Enabled(op, TLFORCE_PARTICLEGROUP));
  BaseObject* group = f.Add(kParticleGroup, "group", root);
  hostkit::SetLinkParam(op, TLFORCE_PARTICLEGROUP, group);
  EXPECT_TRUE(Enabled(op, TLFORCE_REGION));
  EXPECT_TRUE(Enabled(op, TLFORCE_PARTICLETYPE));
  hostkit::SetParam(op, TLFORCE_FIELD, GeData(FALSE));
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
  BaseObject::Free(alignment);
  EXPECT_FALSE(Hidden(gravity, TLFORCEGRAVITY_DIRECTION));

  // A refused description request fails and leaves the description alone.
  Description d;
  LONG flags = DESCFLAGS_DESC_RECURSIONLOCK;
  EXPECT_FALSE(gravity->GetNodeData()->GetDDescription(gravity, &d, flags));
  EXPECT_EQ(d.GetCount(), 0);
}

TEST_F(ForceNodes, TemperatureButtonListsScalarBeforeTemperatureChannels) {
  BaseObject* force = f.Add(kBuoyancy, "buoyancy", root);
  f.Add(kTemperature, "heat", root);
  f.Add(kScalar, "smoke", root);
  f.Add(kFuel, "fuel", root);
  ASSERT_NE(SceneOf(f, force), nullptr);

  struct Case {
    LONG button;
    std::vector<std::string> menu;
  };
  const Case cases[] = {
      {TLFORCEBUOYANCY_TEMPERATURE_LINK, {"smoke", "heat", "+1300027", "+1300112"}},
      {TLFORCEBUOYANCY_FUEL_LINK, {"fuel", "+1300028"}},
      {TLFORCEBUOYANCY_DENSITY_LINK, {"smoke", "+1300027"}},
      {TLFORCEBUOYANCY_DURATION_LINK, {"+1028240"}},
  };
  for (const Case& c : cases) {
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
  hostkit::ChoosePopupId(kDuration);
  Press(force, TLFORCEBUOYANCY_DURATION_LINK, true);
  BaseObject* made = force->GetDown();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetType(), kDuration);
  EXPECT_NE(made->GetTag(Tmarker), nullptr);
  EXPECT_EQ(force->GetDataInstance()->GetLink(TLFORCEBUOYANCY_DURATION, f.doc()), made);
}

}  // namespace
