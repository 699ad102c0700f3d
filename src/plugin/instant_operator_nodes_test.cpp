// The instant operator host nodes as the plug-in registers them: their defaults and the engine
// values they make, their link buttons, and the particle type that waits for a target group.
#include "nodes/instant_operator_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scene.h"
#include "core/scene_queries.h"
#include "nodes/particle_group_node.h"
#include "nodes/settings_nodes.h"
#include "operators/instant_operators.h"
#include "plugin/engine_factory_table.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Adds spawn, repulsion, group and duration nodes under a fresh scene root and follows their
// values from the stored container to the engine objects, the link menus and the enabled state of
// the parameters. The rows and the engine factory are installed once for the suite; the document
// and root are made for each test. The engine test adds its nodes first, then asks SceneOf for the
// scene, in which FindSettingsObject looks up the engine object belonging to a node.
class InstantOperatorNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<>(Filename(PTL_FOLDER),
                          {ID_TLIOPSPAWN, ID_TLIOPREPULSION, ID_TLPARTICLEGROUP, ID_TLDURATION_NODE});
    InstallPluginEngineFactory();
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    // The root is itself a registered type, so it is added only after the check that all rows
    // registered.
    root = f.Add(kRoot, "root");
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(InstantOperatorNodes, NewNodesHoldTheirDefaults) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  // The values are wrapped in the type they are stored as, LONG for whole numbers and a real for
  // fractions, because the comparison below is between two GeData.
  const Case cases[] = {
      {ID_TLIOPSPAWN, 1015, GeData(FALSE)},       {ID_TLIOPSPAWN, 1000, GeData(LONG(1000))},
      {ID_TLIOPSPAWN, 1001, GeData(LONG(6))},     {ID_TLIOPSPAWN, 1002, GeData(LONG(15))},
      {ID_TLIOPSPAWN, 1004, GeData(LONG(25))},    {ID_TLIOPSPAWN, 1014, GeData(LONG(0))},
      {ID_TLIOPSPAWN, 1003, GeData(0.3)},         {ID_TLIOPSPAWN, 1005, GeData(0.5)},
      {ID_TLIOPSPAWN, 1006, GeData(1.0471975511965976)},
      {ID_TLIOPSPAWN, 1007, GeData(0.7)},         {ID_TLIOPSPAWN, 1008, GeData(1.0)},
      {ID_TLIOPSPAWN, 1009, GeData(0.5)},         {ID_TLIOPREPULSION, 1000, GeData(0.5)},
  };
  for (const Case& c : cases) {
    BaseObject* op = f.Add(c.type, "node", root);
    // The pointer tells a missing entry (null) from one stored as 0 or FALSE, which a plain getter
    // with its fallback would not.
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << " " << c.id;
  }
  for (LONG type : {ID_TLIOPSPAWN, ID_TLIOPREPULSION}) {
    BaseObject* op = f.Add(type, "node", root);
    // Every value Init writes has its place in the description.
    Description d;
    ASSERT_TRUE(BuildNodeDescription(op, &d)) << type;
    const BaseContainer* bc = op->GetDataInstance();
    // Walks the container by index rather than by a list of ids, so a value that Init gains later
    // is checked as well.
    for (LONG i = 0; i < bc->GetCount(); ++i)
      EXPECT_NE(d.GetParameterI(DescID(bc->GetIndexId(i))), nullptr) << type << ": " << bc->GetIndexId(i);
  }
}

// The engine objects of new nodes take the nodes' values, not their own fallbacks (10 particles
// of age 100 at 0.25 variation, strength 0.2).
TEST_F(InstantOperatorNodes, EnginesReadTheNodesValues) {
  BaseObject* spawn = f.Add(ID_TLIOPSPAWN, "spawn", root);
  BaseObject* repulsion = f.Add(ID_TLIOPREPULSION, "repulsion", root);
  TolumScene* scene = SceneOf(f, spawn);
  ASSERT_NE(scene, nullptr);
  // The cast gives null both when no engine object was found and when it is of another class, so
  // the two asserts below cover either failure.
  auto* s = dynamic_cast<InstantOperator_Spawn*>(FindSettingsObject(scene, spawn));
  auto* r = dynamic_cast<InstantOperator_Repulsion*>(FindSettingsObject(scene, repulsion));
  ASSERT_NE(s, nullptr);
  ASSERT_NE(r, nullptr);
  // These repeat the defaults checked above, for example 6 from entry 1001 and 25 from entry 1004,
  // which is stored as a LONG and read back as 25.0. The comparison is exact, so a fraction must
  // arrive unrounded: 0.3 passed through single precision would come back as about 0.30000001 and
  // fail.
  EXPECT_EQ(s->GetSpawnCount(), 6);
  EXPECT_EQ(s->GetInitialAge(), 25.0);
  EXPECT_EQ(s->GetCountVariation(), 0.3);
  EXPECT_EQ(s->GetParticleType(), 0);
  EXPECT_EQ(s->GetSpeedVariation(), 0.5);
  EXPECT_EQ(s->GetAngleVariation(), 0.7);
  EXPECT_EQ(r->GetStrength(), 0.5);
  // Both are instant operators to the lists that collect them.
  for (iBase* obj : {static_cast<iBase*>(s), static_cast<iBase*>(r)}) {
    EXPECT_EQ(obj->GetCategory(), kCategorySettings);
    // Starts at zero because GetDataFlags fills it by reference; the equality then demands this
    // one bit and no other.
    ULONG mask = 0;
    obj->GetDataFlags(mask);
    EXPECT_EQ(mask, 1u << kDataBitInstantOperator);
  }
}

TEST_F(InstantOperatorNodes, ButtonsListTheScenesMatchingNodes) {
  BaseObject* spawn = f.Add(ID_TLIOPSPAWN, "spawn", root);
  BaseObject* repulsion = f.Add(ID_TLIOPREPULSION, "repulsion", root);
  f.Add(ID_TLPARTICLEGROUP, "group", root);
  f.Add(ID_TLDURATION_NODE, "window", root);
  ASSERT_NE(SceneOf(f, spawn), nullptr);
  // A plain entry names a node already in the scene, and one with a plus carries the id of a type
  // that can be made. Whole menus are compared, so the group must not turn up among the durations,
  // nor the window among the groups.
  const struct {
    BaseObject* op;
    LONG button;
    std::vector<std::string> menu;
  } cases[] = {
      {spawn, TLIOPSPAWN_PARTICLEGROUP_LINK, {"group", "+1300036"}},
      {spawn, TLIOPSPAWN_DURATION_LINK, {"window", "+1028240"}},
      {repulsion, TLIOPREPULSION_DURATION_LINK, {"window", "+1028240"}},
  };
  for (const auto& c : cases) {
    // Set before the press, so the menu opens and is recorded but nothing is chosen or linked.
    hostkit::CancelPopup();
    EXPECT_TRUE(Press(c.op, c.button)) << c.button;
    EXPECT_EQ(LastMenu(), c.menu) << c.op->GetName().Std() << " " << c.button;
  }
}

// The particle type is the target group's: greyed until a group is linked.
TEST_F(InstantOperatorNodes, ParticleTypeWaitsForATargetGroup) {
  BaseObject* spawn = f.Add(ID_TLIOPSPAWN, "spawn", root);
  BaseObject* group = f.Add(ID_TLPARTICLEGROUP, "group", root);
  EXPECT_FALSE(Enabled(spawn, TLIOPSPAWN_TYPE));
  // The count stays enabled without a group, which shows that the greying concerns the type alone.
  EXPECT_TRUE(Enabled(spawn, TLIOPSPAWN_COUNT));
  hostkit::SetLinkParam(spawn, TLIOPSPAWN_PARTICLEGROUP, group);
  EXPECT_TRUE(Enabled(spawn, TLIOPSPAWN_TYPE));
  // Clearing the link must grey the type again: the state follows the present link and does not
  // stick once enabled.
  hostkit::SetLinkParam(spawn, TLIOPSPAWN_PARTICLEGROUP, nullptr);
  EXPECT_FALSE(Enabled(spawn, TLIOPSPAWN_TYPE));
}

}  // namespace
