// "POP::Particle Converter" as the plug-in registers it: defaults, description rules and buttons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodes/particle_group_node.h"
#include "nodes/particle_operator_nodes.h"
#include "nodes/property_nodes.h"
#include "nodes/settings_nodes.h"
#include "particles/particle_properties.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using QUARN_GLOBAL::QUARN_TOLUM::ParticlePropertyPopupEntries;

constexpr LONG kConverter = ID_TLPARTICLECONVERTER;
// The two outside particle sources, as plain objects of their types.
constexpr LONG kOutsideObject = 1027133, kHostGroup = 1001381;

// The types are registered once for the suite. Each test has its own document, root and dialog
// scope, so links and popup answers set by one test are not carried on through these members.
class ParticleConverterNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kOutsideObject, kHostGroup>(
        Filename(PTL_FOLDER), {kConverter, ID_TLPARTICLEGROUP, ID_TLPROPERTY_SCALAR_NODE, ID_TLPEMISSION_NODE});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    // The suite set-up cannot stop single tests by itself here, so its success is asserted before
    // the first object is made.
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(ParticleConverterNode, NewNodesHoldTheirDefaults) {
  BaseObject* op = f.Add(kConverter, "converter", root);
  ASSERT_NE(op, nullptr);
  const struct {
    LONG id;
    GeData value;
  } cases[] = {
      {1001, GeData(LONG(0))}, {1003, GeData(LONG(1))}, {1005, GeData(FALSE)}, {1006, GeData(TRUE)},
      {1008, GeData(0.8)},     {1009, GeData(1.0)},     {1010, GeData(1.0)},   {1011, GeData(1.0)},
      {1013, GeData(1.0)},
  };
  const BaseContainer* bc = op->GetDataInstance();
  for (const auto& c : cases) {
    const GeData* stored = bc->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.id;
    EXPECT_TRUE(*stored == c.value) << c.id;
  }
  // Creation stores no value for this id. A stored one would take the place of the engine's own
  // default.
  EXPECT_EQ(bc->GetDataPointer(1019), nullptr) << "the engine's default applies";
  Description d;
  ASSERT_TRUE(BuildNodeDescription(op, &d));
  // Checks the other direction too: an id that creation stores must have a description entry, or
  // its value could not be reached in the interface.
  for (LONG i = 0; i < bc->GetCount(); ++i)
    EXPECT_NE(d.GetParameterI(DescID(bc->GetIndexId(i))), nullptr) << bc->GetIndexId(i);
  // The converter makes no visible geometry of its own but still returns an object, an empty
  // polygon object. The caller owns it and frees it below.
  BaseObject* shown = static_cast<ObjectData*>(op->GetNodeData())->GetVirtualObjects(op, nullptr);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(static_cast<PolygonObject*>(shown)->GetPointCount(), 0);
  BaseObject::Free(shown);
}

TEST_F(ParticleConverterNode, TheTargetTypeDecidesWhatShows) {
  BaseObject* op = f.Add(kConverter, "converter", root);
  // Types 0, 1 and 2 each open one group of settings, and 3 opens none of them. Type 100 removes
  // particles, so the target and the properties have no use and are hidden.
  const struct {
    LONG type;
    bool passive, vorticity, liquid, removal;  // 2003, 2004, 2000 shown; the removal set hidden
  } cases[] = {
      {0, true, false, false, false}, {1, false, true, false, false}, {2, false, false, true, false},
      {3, false, false, false, false}, {100, false, false, false, true},
  };
  for (const auto& c : cases) {
    hostkit::SetParam(op, TLPCONVERTER_TARGET_TYPE, GeData(c.type));
    EXPECT_EQ(Hidden(op, ID_TLPCONVERTER_PASSIVE_GROUP), !c.passive) << c.type;
    EXPECT_EQ(Hidden(op, ID_TLPCONVERTER_VORTICITY_GROUP), !c.vorticity) << c.type;
    EXPECT_EQ(Hidden(op, ID_TLPCONVERTER_LIQUID_GROUP), !c.liquid) << c.type;
    // These ids are hidden or shown together, hence the one flag for the whole set.
    for (LONG id : {ID_TLPCONVERTER_PROPERTIES_GROUP, TLPCONVERTER_TARGET, TLPCONVERTER_TARGET_LINK,
                    TLPCONVERTER_PROPERTIES, TLPCONVERTER_PROPERTIES_LINK})
      EXPECT_EQ(Hidden(op, id), c.removal) << c.type << " " << id;
    EXPECT_FALSE(Hidden(op, TLPCONVERTER_SOURCE)) << c.type;
  }
}

TEST_F(ParticleConverterNode, ReuseShowsUnlessTheTargetIsAGroupOfOurs) {
  BaseObject* op = f.Add(kConverter, "converter", root);
  // Only a particle group of the plug-in hides the parameter. An empty link and both outside kinds
  // leave it visible.
  const struct {
    BaseObject* target;
    bool hidden;
  } cases[] = {
      {nullptr, false},
      {f.Add(ID_TLPARTICLEGROUP, "group", root), true},
      {f.Add(kOutsideObject, "outside", root), false},
      {f.Add(kHostGroup, "host group", root), false},
  };
  for (const auto& c : cases) {
    hostkit::SetLinkParam(op, TLPCONVERTER_TARGET, c.target);
    EXPECT_EQ(Hidden(op, TLPCONVERTER_REUSE_OUTSIDE), c.hidden) << (c.target ? c.target->GetName().Std() : "none");
  }
}

TEST_F(ParticleConverterNode, ButtonsListTheScenesMatchingNodes) {
  BaseObject* op = f.Add(kConverter, "converter", root);
  f.Add(ID_TLPARTICLEGROUP, "group", root);
  f.Add(ID_TLPEMISSION_NODE, "emission", root);
  f.Add(ID_TLPROPERTY_SCALAR_NODE, "heat", root);
  ASSERT_NE(SceneOf(f, op), nullptr);
  // The expected menu starts with the scene's own property and goes on with the kinds that can be
  // created, each written as a plus sign and its id. Taking the kinds from the engine's table
  // keeps the test in step with it.
  std::vector<std::string> properties = {"heat"};
  // Entries with id 0 stand for no property kind, so they are left out of the expected menu.
  for (const auto& e : ParticlePropertyPopupEntries())
    if (e.id) properties.push_back("+" + std::to_string(e.id));
  const struct {
    LONG button;
    std::vector<std::string> menu;
  } cases[] = {
      {TLPCONVERTER_SOURCE_LINK, {"group", "+1300036"}},
      {TLPCONVERTER_TARGET_LINK, {"group", "+1300036"}},
      {TLPCONVERTER_SETTINGS_LINK, {"emission", "+1300026"}},
      {TLPCONVERTER_PROPERTIES_LINK, properties},
  };
  // The popup is cancelled in each round, so no choice changes the scene and the later menus still
  // list the same nodes.
  for (const auto& c : cases) {
    hostkit::CancelPopup();
    EXPECT_TRUE(Press(op, c.button)) << c.button;
    EXPECT_EQ(LastMenu(), c.menu) << c.button;
  }
  // A chosen property joins the list.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  // The first menu id belongs to the first scene node listed, "heat", so this press adds an
  // existing node and creates none.
  Press(op, TLPCONVERTER_PROPERTIES_LINK);
  const auto* list = static_cast<const InExcludeData*>(
      op->GetDataInstance()->GetCustomDataType(TLPCONVERTER_PROPERTIES, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetObjectCount(), 1);
  EXPECT_EQ(list->ObjectFromIndex(f.doc(), 0)->GetName(), String("heat"));
}

}  // namespace
