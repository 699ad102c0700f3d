// "GOP::Sand" in a document with a scene root: its defaults and its two link buttons. The engine
// rows are the test's own.
#include "nodes/sand_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine_factory.h"
#include "core/scene.h"
#include "fluids/grid_sand.h"
#include "host/popup_menu.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;

// The factory of these tests knows this one class, so the sand node is the only one here that it
// can turn into an engine step.
const EngineClassRow kRows[] = {
    {ID_TLGRIDSAND, MakeEngineObject<Grid_Sand>},
};

class SandNode : public ::testing::Test {
 protected:
  // Runs once for the suite. The scope object comes first and names the same three types that are
  // then registered; resetting it after the last test ends the scope.
  static void SetUpTestSuite() {
    types = std::make_unique<hostkit::NodeTypeScope>(
        std::initializer_list<LONG>{kSceneRootType, ID_TOLUM_SCENE_HOOK, ID_TLGRIDSAND});
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(
        hostkit::RegisterTestType(ID_TLGRIDSAND, NodeKind::Object, hostkit::AllocData<C4D_Sand_Object>, 0, TRUE));
  }
  static void TearDownTestSuite() { types.reset(); }
  void SetUp() override {
    hostimpl::ClearPopups();
    // The installed factory is shared beyond the fixture, while `factory_` dies with it. The old
    // pointer is therefore kept and put back in `TearDown`.
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    // The root comes first because the sand node is inserted below it, which puts the node inside
    // a scene.
    root = f.Add(kSceneRootType, "root");
    node = f.Add(ID_TLGRIDSAND, "sand", root);
  }
  void TearDown() override {
    hostimpl::ClearPopups();
    InstallEngineFactory(previous_);
  }

  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* node = nullptr;
};

TEST_F(SandNode, InitWritesItsDefaultsThenTheNodeBase) {
  const BaseContainer* bc = node->GetDataInstance();
  const struct {
    LONG id;
    double value;
  } reals[] = {
      {TLGRIDSAND_FRICTION, 0.9},
      {TLGRIDSAND_COHESION, 0.1},
      {TLGRIDSAND_YIELD_SLOPE, 50.0},
      {TLGRIDSAND_WALL_FRICTION, 0.9},
  };
  // The fallback of -1.0 differs from all four defaults, so a value that was never written fails
  // the comparison.
  for (const auto& r : reals) EXPECT_EQ(bc->GetReal(r.id, -1.0), r.value) << r.id;
  EXPECT_EQ(bc->GetLink(TLGRIDSAND_SOLVER, f.doc()), nullptr);
  EXPECT_EQ(bc->GetLink(TLGRIDSAND_DENSITY, f.doc()), nullptr);
  // The node base's part.
  EXPECT_EQ(bc->GetLong(TLBASE_STAGE, -1), 0);
  EXPECT_EQ(bc->GetLong(TLBASE_PRIORITY, -1), 0);
  EXPECT_EQ(bc->GetBool(TLBASE_RUNALONE, FALSE), TRUE);
}

// The engine step reads what the node wrote: the yield scale is slope times friction.
TEST_F(SandNode, TheEngineStepReadsTheDefaults) {
  // The document is stepped before the scene is asked for the node's engine object.
  ASSERT_TRUE(f.Step());
  TolumScene* scene = FindSceneOfObject(node, f.doc());
  ASSERT_NE(scene, nullptr);
  auto* sand = dynamic_cast<Grid_Sand*>(scene->GetContainer(kCategoryOperator).Find(node));
  ASSERT_NE(sand, nullptr);
  ASSERT_TRUE(sand->ReadParameters(0));
  // The two defaults give 50 times 0.9, which is 45.
  EXPECT_EQ(sand->GetYieldScale(), 50.0 * 0.9);
  EXPECT_EQ(sand->GetCohesion(), 0.1);
  EXPECT_EQ(sand->GetWallFriction(), 0.9);
}

TEST_F(SandNode, ButtonsOpenTheirMenus) {
  ASSERT_TRUE(f.Step());
  // The friction row is a plain parameter and expects no menu, which shows that commands with
  // other ids open nothing.
  const struct {
    LONG button;
    std::size_t menus;
  } cases[] = {{TLGRIDSAND_SOLVER_LINK, 1}, {TLGRIDSAND_DENSITY_LINK, 1}, {TLGRIDSAND_FRICTION, 0}};
  for (const auto& c : cases) {
    // Cleared on each pass, so the log size counts the menus of one press only.
    hostimpl::ClearPopups();
    hostimpl::PushPopupId(0);
    DescriptionCommand cmd;
    cmd.id = DescID(c.button);
    node->Message(MSG_DESCRIPTION_COMMAND, &cmd);
    EXPECT_EQ(hostimpl::PopupLog().size(), c.menus) << c.button;
  }
  // Outside a scene root nothing opens.
  BaseObject* loose = f.Add(ID_TLGRIDSAND, "loose");
  hostimpl::ClearPopups();
  DescriptionCommand cmd;
  cmd.id = DescID(TLGRIDSAND_SOLVER_LINK);
  loose->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  EXPECT_TRUE(hostimpl::PopupLog().empty());
}

}  // namespace
