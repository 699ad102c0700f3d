/*
 * Checks registration from single rows up to the driver, mostly by registering small test classes
 * and reading the result back from the host through FindPlugin. The Registering fixture clears the
 * host's plug-ins and descriptions around each test, but node types and late factories outlast it,
 * so the tests use ids of their own. Two further checks look at the shipped tables and at the
 * factories that build node data.
 */
#include "plugin/registrations.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host/base_bitmap.h"
#include "host/description.h"
#include "host/file_system.h"
#include "host/host.h"
#include "host/resources.h"
#include "plugin/factories.h"
#include "plugin/node_registration.h"
#include "ptl_paths.h"

namespace {

using namespace ptl;

// Ids of this file's test classes; node types stay registered for the process.
enum : LONG {
  ID_ACCEPTED = 1398000,
  ID_REFUSED = 1398001,
  ID_COMMAND = 1398002,
  ID_KRAKATOA = 1398003,
  ID_XNODE = 1398004,
  ID_NODE = 1398005,
  ID_NODE_NO_DESCRIPTION = 1398006,
  ID_FACTORY = 1398007,
  // Nothing removes an entry from the late-factory table, so no other test may install one under
  // this id: the late-factory test first expects to find none.
  ID_LATE = 1398008,
};

class TestNode : public ObjectData {
 public:
  // The empty body matters: with a defaulted constructor, `new TestNode()` would zero the member
  // itself, and the factory test could no longer tell that the memory was zeroed beforehand.
  TestNode() {}  // leaves `untouched` alone
  LONG untouched;
};

class ThrowingNode : public ObjectData {
 public:
  // Lets the factory test see what happens when construction fails after the memory has been
  // obtained.
  ThrowingNode() { throw std::runtime_error("no"); }
};

class TestCommand : public CommandData {};

// The centre pixel stands for the whole image, since the icons under test are filled with one
// colour. The bitmap must not be null.
Bool RGBIs(const BaseBitmap* bmp, LONG r, LONG g, LONG b) {
  UWORD pr = 0, pg = 0, pb = 0;
  bmp->GetPixel(12, 12, &pr, &pg, &pb);
  return bmp->GetBw() == 24 && bmp->GetBh() == 24 && pr == r && pg == g && pb == b;
}

class Registering : public ::testing::Test {
 protected:
  void SetUp() override {
    hostimpl::SetPluginPath(Filename(PTL_FOLDER));
    hostimpl::ResetDescriptions();
    hostimpl::ReleasePlugins();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
    // plug-in's resources.
    ASSERT_TRUE(res.Init(Filename(PTL_FOLDER)));
  }
  void TearDown() override {
    hostimpl::ReleasePlugins();
    hostimpl::ResetDescriptions();
  }
  GeResource res;
};

// Of the four rows, the second names a description that does not exist and the fourth has no
// factory. The command's missing icon file does not count against it, which leaves 2 accepted.
TEST_F(Registering, ARefusedClassLeavesOnlyItselfOut) {
  const ClassRow rows[] = {
      Node(ID_ACCEPTED, "Accepted", "tl_base", nullptr, "TestNode", MakeNode<TestNode>),
      Node(ID_REFUSED, "Refused", "tl_not_there", nullptr, "TestNode", MakeNode<TestNode>),
      Command(ID_COMMAND, "Command", "no_such_icon.tif", "TestCommand", MakeInstance<TestCommand>),
      Node(1300000, "Tolum Scene", "tl_server", "tolum.tif", "C4D_Server_Object"),  // not built: skipped
  };
  EXPECT_EQ(RegisterClassRows(rows), 2);
  EXPECT_NE(FindPlugin(ID_ACCEPTED, PLUGINTYPE_OBJECT), nullptr);
  EXPECT_EQ(FindPlugin(ID_REFUSED, PLUGINTYPE_OBJECT), nullptr);
  BasePlugin* command = FindPlugin(ID_COMMAND, PLUGINTYPE_COMMAND);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->GetIcon(), nullptr) << "a missing icon file registers without one";
  // The row gives no help text, so the display name takes its place.
  EXPECT_EQ(command->GetHelp(), String("Command"));
  EXPECT_EQ(command->GetInfo(), PLUGINFLAG_HIDEPLUGINMENU);
  EXPECT_EQ(FindPlugin(1300000, PLUGINTYPE_OBJECT), nullptr);
}

TEST_F(Registering, KrakatoaRowsBelongToTheKrakatoaBuildOnly) {
  const ClassRow rows[] = {
      Material(ID_KRAKATOA, "Krakatoa Preview", nullptr, PLUGINFLAG_HIDE, "TestNode", MakeNode<TestNode>, TRUE),
  };
  // The same row is offered twice and only the build flag changes, so the flag alone accounts for
  // going from 0 to 1.
  EXPECT_EQ(RegisterClassRows(rows, FALSE), 0);
  EXPECT_EQ(FindPlugin(ID_KRAKATOA, PLUGINTYPE_MATERIAL), nullptr);
  EXPECT_EQ(RegisterClassRows(rows, TRUE), 1);
  EXPECT_EQ(FindPlugin(ID_KRAKATOA, PLUGINTYPE_MATERIAL)->GetInfo(), PLUGINFLAG_HIDE);
}

TEST_F(Registering, AClasslessRowTakesTheFactoryItsBuildInstalls) {
  const LONG id = ID_LATE;
  const ClassRow rows[] = {
      Material(id, "Late Material", nullptr, 0, "TestNode", nullptr, TRUE),
  };
  // The build flag is on here, so the 0 comes from the missing factory alone. After the
  // installation the flag is turned off once, to show that both conditions are needed.
  EXPECT_EQ(RegisterClassRows(rows, TRUE), 0);
  EXPECT_EQ(LateFactory(id), nullptr);
  InstallLateFactory(id, MakeNode<TestNode>);
  EXPECT_TRUE(HasLateFactories());
  EXPECT_EQ(RegisterClassRows(rows, FALSE), 0);  // still only in its build
  EXPECT_EQ(RegisterClassRows(rows, TRUE), 1);
  EXPECT_NE(FindPlugin(id, PLUGINTYPE_MATERIAL), nullptr);
}

TEST_F(Registering, TheDriverRunsTheStepsInItsOrder) {
  // Each override records its number from the interface, where the steps are declared 0 to 8. The
  // expected list differs from that count only in that 4, the commands, runs directly after 0.
  struct Recorder : Registrations {
    std::vector<int> steps;
    Bool Step(int s) {
      steps.push_back(s);
      return TRUE;
    }
    Bool RegisterGraphViewBase() override { return Step(0); }
    Bool RegisterObjects() override { return Step(1); }
    Bool RegisterShadersAndMaterials() override { return Step(2); }
    Bool RegisterTagsAndNodes() override { return Step(3); }
    Bool RegisterCommands() override { return Step(4); }
    Bool RegisterSceneHooks() override { return Step(5); }
    Bool RegisterVideoPosts() override { return Step(6); }
    Bool RegisterOther() override { return Step(7); }
    Bool RegisterTools() override { return Step(8); }
  } recorder;
  RunRegistrations(&recorder);
  EXPECT_EQ(recorder.steps, (std::vector<int>{0, 4, 1, 2, 3, 5, 6, 7, 8}));
}

TEST_F(Registering, TheXPressoClassAndGroupsLiveWithTheRegistrationObject) {
  Registrations_Tolum reg;
  // The answer is left unchecked because it also covers the rows of this step; the test is about
  // the class and groups only.
  reg.RegisterGraphViewBase();
  const auto classes = hostimpl::XPressoClasses();
  ASSERT_EQ(classes.size(), 1u);
  // Comparing addresses, not contents, shows that the host kept the object's own record and not a
  // copy.
  EXPECT_EQ(classes[0], &reg.OperatorClassRecord());
  EXPECT_EQ(classes[0]->id, 1023622);
  EXPECT_EQ(classes[0]->name(), String("Tolum"));
  EXPECT_TRUE(RGBIs(classes[0]->icon(), 0, 0, 200));

  const struct {
    LONG id;
    const char* name;
  } groups[] = {{1023623, "General"}, {1024056, "Particles"}, {1024057, "Modifiers"}};
  const auto registered = hostimpl::XPressoGroups();
  ASSERT_EQ(registered.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The records are found by position, so index 1 is Particles with id 1024056.
    EXPECT_EQ(registered[i], &reg.GroupRecords().at(LONG(i)));
    EXPECT_EQ(registered[i]->id, groups[i].id);
    EXPECT_EQ(registered[i]->name(), String(groups[i].name));
    EXPECT_TRUE(RGBIs(registered[i]->icon(), 200, 0, 0));
  }

  // XPresso nodes join the class with the shared green icon.
  const ClassRow node[] = {XPressoNode(ID_XNODE, "Node", nullptr, ID_GROUP_MODIFIERS, "TestNode", MakeNode<TestNode>)};
  // The row names no icon, class or owner; RegisterClassRow supplies all three, and they are
  // checked below.
  ASSERT_EQ(RegisterClassRows(node), 1);
  BasePlugin* p = FindPlugin(ID_XNODE, PLUGINTYPE_GV_OPERATOR);
  EXPECT_EQ(p->GetOperatorClass(), 1023622);
  EXPECT_EQ(p->GetOperatorOwner(), 1001142);
  EXPECT_TRUE(RGBIs(p->GetIcon(), 100, 200, 0));
  hostimpl::ReleasePlugins();  // the host lets go of the records before they go
}

TEST_F(Registering, TheTableKeepsTheIdsDocumentsStore) {
  ASSERT_FALSE(ObjectRows().empty());
  EXPECT_EQ(ObjectRows()[0].id, 1300000) << "the scene root object is registered first";
  std::vector<LONG> objectIds, krakatoa;
  for (const auto& r : ObjectRows()) objectIds.push_back(r.id);
  // Rows are collected in the order the tables are listed here, and the final comparison depends
  // on it. Moving a Krakatoa row to another table can therefore fail the test even if its id stays
  // the same.
  for (auto rows : {GraphViewBaseRows(), CommandRows(), ObjectRows(), ShaderAndMaterialRows(), TagAndNodeRows(),
                    SceneHookRows(), VideoPostRows(), ToolRows()})
    for (const auto& r : rows)
      if (r.krakatoaOnly) krakatoa.push_back(r.id);
  // These ids have eight digits where the scene root's has seven. They look like typing slips, but
  // shortening them would change the stored ids.
  for (LONG eightDigits : {13000141, 13000391})
    EXPECT_NE(std::find(objectIds.begin(), objectIds.end(), eightDigits), objectIds.end()) << eightDigits;
  EXPECT_EQ(krakatoa, (std::vector<LONG>{1300113, 991472782}));
}

TEST_F(Registering, NodesAreAlwaysGeneratorsAndNeverDeformers) {
  // Calls the registration function directly, because the Node row builder would add
  // OBJECT_GENERATOR by itself. Only the modifier flag is passed, yet the record must show the
  // generator hook and none of the others.
  ASSERT_TRUE(RegisterTolumNodePlugin(ID_NODE, "Node", LONG(PLUGINFLAG_HIDEPLUGINMENU) | OBJECT_MODIFIER,
                                      MakeNode<TestNode>, "tl_base", nullptr, 26055));
  BasePlugin* p = FindPlugin(ID_NODE, PLUGINTYPE_OBJECT);
  ASSERT_NE(p, nullptr);
  const ObjectPluginRecord& rec = p->GetObjectRecord();
  EXPECT_TRUE(rec.hookGetVirtualObjects);
  EXPECT_FALSE(rec.hookModifyObject || rec.hookGetContour || rec.hookModifyParticles);
  EXPECT_EQ(p->GetDiskLevel(), 26055);
  EXPECT_EQ(p->GetDescriptionName(), String("tl_base"));
  // The host's node type has to agree with the plug-in record, so the hook is checked there as
  // well.
  EXPECT_TRUE(hostimpl::FindNodeType(ID_NODE)->hookGetVirtualObjects);

  // The flags are the ordinary ones this time, so the refusal can only come from the missing
  // description.
  EXPECT_FALSE(RegisterTolumNodePlugin(ID_NODE_NO_DESCRIPTION, "Node", NODE_INFO, MakeNode<TestNode>, "tl_not_there",
                                       nullptr, 26055));
  EXPECT_EQ(FindPlugin(ID_NODE_NO_DESCRIPTION, PLUGINTYPE_OBJECT), nullptr);
}

TEST(Factories, BuildOnZeroedHostMemory) {
  TestNode* node = AllocZeroed<TestNode>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->untouched, 0);
  delete node;  // as the host frees it

  // Counted after the first node is deleted, so the comparison covers the throwing constructor
  // alone. The factory has to turn the exception into a null result and not let it reach the
  // caller.
  const size_t before = hostimpl::LiveAllocationCount();
  EXPECT_EQ(AllocZeroed<ThrowingNode>(), nullptr);
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before) << "a failed constructor gives the memory back";
}

TEST_F(Registering, TheHostMakesNodesThroughTheFactory) {
  // A null description is accepted, unlike the name of a missing one, which gets a node refused in
  // the tests above.
  const ClassRow rows[] = {Node(ID_FACTORY, "Made", nullptr, nullptr, "TestNode", MakeNode<TestNode>)};
  ASSERT_EQ(RegisterClassRows(rows), 1);
  BaseObject* op = BaseObject::Alloc(ID_FACTORY);
  ASSERT_NE(op, nullptr);
  // The dynamic cast proves that the node data came from this row's factory, which a non-null
  // object alone would not show.
  EXPECT_NE(dynamic_cast<TestNode*>(op->GetNodeData()), nullptr);
  BaseObject::Free(op);
}

}  // namespace
