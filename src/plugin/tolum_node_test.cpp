/*
 * Tests the behaviour that nodes built on C4D_TolumNode share: default parameters, the render
 * flag, storing and cloning particles, the generator cache, and link fields that receive node
 * groups. One fixture registers the node types per suite and gives each test its own document; a
 * second adds a write and read round trip through memory, and a third installs the engine factory,
 * the library and the plugin classes that the popup menus need. A drop is played in two messages,
 * first the check and then the report of the stored value, with the node's dropPending flag
 * carrying the state between them.
 */
#include "nodebase/tolum_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/engine_factory.h"
#include "core/scene_test_fixture.h"
#include "host/plugin_registration.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodes/node_group.h"
#include "plugin/tolum_library.h"
#include "ptl_paths.h"

using QUARN_GLOBAL::QUARN_TOLUM::ParticleFactory;
using QUARN_GLOBAL::QUARN_TOLUM::TolumParticle;

namespace {

constexpr LONG kNode = 1399201;   // a node of the system with a link field
constexpr LONG kTypeA = 1399202;  // node kinds a link field accepts
constexpr LONG kTypeB = 1399203;
constexpr LONG kPlain = 1399204;   // a host object of none of them
constexpr LONG kLink = 1000;       // accepts A and B (and node groups)
constexpr LONG kAnyObject = 1001;  // accepts only the generic object type
constexpr LONG kProbes = 1002;     // accepts the engine probes of the scene tests

// A node whose description has the two link fields.
class LinkNode : public C4D_TolumNode {
 public:
  Bool GetDDescription(GeListNode* node, Description* d, LONG& flags) override {
    // The flag marks a nested request for the description, so the fields are not added again from
    // inside it.
    if (flags & DESCFLAGS_DESC_RECURSIONLOCK) return FALSE;
    // Accepted types are the keys of the DESC_ACCEPT container, kept in the order given here. That
    // order matters: the menu test expects candidates sorted by it.
    auto field = [d](LONG id, std::initializer_list<LONG> types) {
      BaseContainer accept;
      for (LONG t : types) accept.SetString(t, "");
      BaseContainer bc;
      bc.SetContainer(DESC_ACCEPT, accept);
      d->SetParameter(DescID(DescLevel(id, DA_ALIASLINK, 0)), bc, DescID(DESCID_ROOT));
    };
    field(kLink, {ID_TOLUM_NODE_GROUP, kTypeA, kTypeB});
    field(kAnyObject, {Obase});
    // The settings type stands before the probe type, so a settings node is offered first even
    // when a probe precedes it in the tree.
    field(kProbes, {ID_TOLUM_NODE_GROUP, scene_fixture::kProbeSettingsNode, scene_fixture::kProbeNode});
    flags |= DESCFLAGS_DESC_LOADED;
    return TRUE;
  }
};

// Registrations are shared by the suite, while the document in `f` is new for each test. The
// derived fixtures reach the same SetUpTestSuite, so these registrations have to succeed more than
// once in one process.
class NodeBase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(hostkit::RegisterTestType(kNode, hostimpl::NodeKind::Object, hostkit::AllocData<LinkNode>, 0, TRUE));
    // The real node group: other suites of this program register stand-ins under its id.
    groupType = std::make_unique<hostkit::NodeTypeScope>(std::initializer_list<LONG>{ID_TOLUM_NODE_GROUP});
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_NODE_GROUP, hostimpl::NodeKind::Object,
                                          hostkit::AllocData<C4D_Group_Object>, 0, TRUE));
    // These three types get no data allocator. They serve just as objects to be linked or passed
    // over, not as nodes to inspect through Data().
    ASSERT_TRUE(hostkit::RegisterTestType(kTypeA, hostimpl::NodeKind::Object, nullptr));
    ASSERT_TRUE(hostkit::RegisterTestType(kTypeB, hostimpl::NodeKind::Object, nullptr));
    ASSERT_TRUE(hostkit::RegisterTestType(kPlain, hostimpl::NodeKind::Object, nullptr));
  }

  static void TearDownTestSuite() { groupType.reset(); }

  // Gives null when the node data is of another class. `op` itself must not be null.
  static C4D_TolumNode* Data(BaseList2D* op) { return dynamic_cast<C4D_TolumNode*>(op->GetNodeData()); }

  // Fills the first cell of the type-0 factory with particles of these ids, then `kept` objects
  // kept for reuse (free slots trail the live particles).
  static void Fill(C4D_TolumNode* n, std::initializer_list<LONG> ids, LONG kept = 0) {
    // Meant to be called once per node: it appends to the cell but overwrites the free count, so a
    // second call would put live particles behind the kept ones and break the trailing order.
    ParticleFactory* f = n->particles.GetFactory(0);
    for (LONG id : ids) {
      // The id doubles as the x position, so a test can check that a particle's contents came
      // along and not just its id: id 15 must come back with x 15.0.
      auto* p = new TolumParticle(QUARN_GLOBAL::Vec3D<double>(id, 0, 0));
      p->id = id;
      f->cells[0].push_back(p);
    }
    for (LONG k = 0; k < kept; ++k) f->cells[0].push_back(new TolumParticle());
    // freeSlots runs parallel to cells, one count per cell. Fill(a, {11, 13, 15}, 2) leaves five
    // pointers in cell 0 and a count of 2, hence three live particles.
    f->freeSlots.resize(f->cells.size(), 0);
    f->freeSlots[0] = kept;
  }
  static std::vector<LONG> Ids(C4D_TolumNode* n) {
    // Walks the whole cell and not just the live part, so kept objects would show up as extra
    // entries. A null slot is listed as 0.
    std::vector<LONG> ids;
    for (const TolumParticle* p : n->particles.GetFactory(0)->cells[0]) ids.push_back(p ? p->id : 0);
    return ids;
  }

  // Drags `element` onto field `field` of `target`; answers the drop check's result.
  static Bool Drag(BaseObject* target, LONG field, BaseList2D* element) {
    DescriptionCheckDragAndDrop dd;
    dd.id = DescID(field);
    dd.element = element;
    // The message must be answered with TRUE even when the drop is refused; the verdict itself
    // travels in dd.result.
    EXPECT_TRUE(target->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd));
    return dd.result;
  }
  // What the host does after an accepted drop: store the dragged object, then report the change.
  void Drop(BaseObject* target, LONG field, BaseList2D* element) {
    // The value must be stored before the message goes out, because the node looks at what the
    // field holds and may replace it.
    target->SetParameter(DescID(field), GeData(element));
    // A named local, since the message struct holds just its address and needs it alive until
    // Message returns.
    const DescID id(field);
    DescriptionPostSetValue ps;
    ps.doc = f.doc();
    ps.descid = &id;
    target->Message(MSG_DESCRIPTION_POSTSETPARAMETER, &ps);
  }
  // Resolves the link within the test document; an empty field gives null.
  BaseList2D* LinkOf(BaseObject* op, LONG field) { return op->GetDataInstance()->GetLink(field, f.doc()); }

  static inline std::unique_ptr<hostkit::NodeTypeScope> groupType;
  hostkit::DocFixture f;
};

// The expected defaults are those present right after creation, before any evaluation of the
// document.
TEST_F(NodeBase, NewNodeHasTheCommonParameters) {
  BaseObject* op = f.Add(kNode);
  ASSERT_NE(op, nullptr);
  const BaseContainer* bc = op->GetDataInstance();
  const struct {
    LONG id;
    LONG type;
    LONG value;
  } cases[] = {
      {TLBASE_STAGE, DA_LONG, 0},
      {TLBASE_PRIORITY, DA_LONG, 0},
      {TLBASE_ITERATIONS, DA_LONG, 0},
      {TLBASE_RUNALONE, DA_LONG, 1},  // check boxes are integers
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bc->GetType(c.id), c.type) << c.id;
    // The fallback of -7 differs from the expected values, so a missing entry cannot pass for a
    // stored 0.
    EXPECT_EQ(bc->GetLong(c.id, -7), c.value) << c.id;
  }
  EXPECT_TRUE(bc->GetBool(TLBASE_RUNALONE));
  auto* list = static_cast<InExcludeData*>(bc->GetCustomDataType(TLBASE_CONSTRAINTS, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetObjectCount(), 0);
  EXPECT_FALSE(Data(op)->rendering);
  EXPECT_FALSE(Data(op)->dropPending);
}

// A node answers to its own type and also to the scene root type, though it was not registered as
// one. The plain host object shows that this comes from the node data and does not hold for host
// objects in general.
TEST_F(NodeBase, EveryNodeIsAnInstanceOfTheSceneRoot) {
  BaseObject* op = f.Add(kNode);
  EXPECT_TRUE(op->IsInstanceOf(ID_TOLUM_SCENE_ROOT));
  EXPECT_TRUE(op->IsInstanceOf(kNode));
  EXPECT_FALSE(op->IsInstanceOf(kTypeA));
  EXPECT_FALSE(f.Add(kPlain)->IsInstanceOf(ID_TOLUM_SCENE_ROOT));
}

TEST_F(NodeBase, RenderNotificationSetsRenderingOnlyForRendersInTheEditor) {
  const struct {
    LONG start, external;
    Bool before, after;
  } cases[] = {
      {1, 0, FALSE, TRUE},
      {0, 0, TRUE, FALSE},
      {1, 1, FALSE, FALSE},  // external renders leave it
      {0, 1, TRUE, TRUE},
  };
  BaseObject* op = f.Add(kNode);
  for (const auto& c : cases) {
    // The flag is preset for each row, so the external rows prove that it is left alone: an
    // external start does not set it and an external end does not clear it.
    Data(op)->rendering = c.before;
    RenderNotificationData rn;
    rn.doc = f.doc();
    rn.start = c.start;
    rn.external = c.external;
    op->Message(MSG_MULTI_RENDERNOTIFICATION, &rn);
    EXPECT_EQ(Data(op)->rendering, c.after) << c.start << c.external;
  }
  // The last row left the flag TRUE, so a notification without data must be survived and must not
  // clear it.
  op->Message(MSG_MULTI_RENDERNOTIFICATION, nullptr);
  EXPECT_TRUE(Data(op)->rendering);
}

// Adds the path through Write and Read for tests that compare the particles of two nodes.
class NodeStream : public NodeBase {
 protected:
  // Writes `from`'s particle block and reads it into `to` at `level`.
  static Bool RoundTrip(C4D_TolumNode* from, C4D_TolumNode* to, LONG level) {
    // Write is given no level; it is passed to Read alone. The same block can therefore be read as
    // if it came from a file of any level, which is how the threshold at 26000 is tested from both
    // sides.
    HyperFile out;
    EXPECT_TRUE(out.OpenMemoryWrite('test'));
    EXPECT_TRUE(from->Write(nullptr, &out));
    out.Close();
    const std::vector<UCHAR> bytes = out.GetMemory();
    HyperFile in;
    EXPECT_TRUE(in.OpenMemoryRead('test', bytes.data(), LLONG(bytes.size())));
    return to->Read(nullptr, &in, level);
  }
};

// One below the threshold, Read still reports success but takes nothing from the block: the target
// keeps its own particle 7 instead of receiving 11, 12 and 13.
TEST_F(NodeStream, LevelBelow26000RestoresNoParticles) {
  C4D_TolumNode* a = Data(f.Add(kNode));
  C4D_TolumNode* b = Data(f.Add(kNode));
  Fill(a, {11, 12, 13});
  Fill(b, {7});
  EXPECT_TRUE(RoundTrip(a, b, 25999));
  EXPECT_EQ(Ids(b), std::vector<LONG>({7}));
}

TEST_F(NodeStream, Level26000RoundTripsTheLiveParticles) {
  C4D_TolumNode* a = Data(f.Add(kNode));
  C4D_TolumNode* b = Data(f.Add(kNode));
  Fill(a, {11, 13, 15}, 2);  // two objects kept for reuse are not live
  // Seven particles against three stored ones: the surplus has to go, so reading replaces the old
  // content and does not merge with it.
  Fill(b, {1, 2, 3, 4, 5, 6, 7});
  // Particles of other cells and factories are not stored.
  b->particles.ResizeCells(2);
  // The second cell exists only after ResizeCells(2). Its particle must be gone after the read,
  // although the block holds nothing for that cell.
  b->particles.GetFactory(0)->cells[1].push_back(new TolumParticle());
  b->particles.GetFactory(2)->cells[0].push_back(new TolumParticle());
  ASSERT_TRUE(RoundTrip(a, b, 26000));
  EXPECT_EQ(Ids(b), std::vector<LONG>({11, 13, 15}));
  // Three again, not five: the two kept objects of the source were neither counted nor written.
  EXPECT_EQ(b->particles.GetFactory(0)->LiveCount(), 3);
  EXPECT_TRUE(b->particles.GetFactory(0)->cells[1].empty());
  EXPECT_EQ(b->particles.GetFactory(0)->GetParticle(2)->position.x, 15.0);

  C4D_TolumNode* c = Data(f.Add(kNode));
  // The source is now the node that was just filled by Read, so its restored state must be fit for
  // writing again. A level above the threshold takes the same path.
  ASSERT_TRUE(RoundTrip(b, c, 26055));
  EXPECT_EQ(Ids(c), std::vector<LONG>({11, 13, 15}));
}

TEST_F(NodeStream, TruncatedBlockFails) {
  C4D_TolumNode* a = Data(f.Add(kNode));
  HyperFile out;
  ASSERT_TRUE(out.OpenMemoryWrite('test'));
  // The block starts with the particle count. Announcing 3 and supplying one record makes the read
  // run out of data at the second.
  out.WriteLong(3);
  TolumParticle(QUARN_GLOBAL::Vec3D<double>(1, 2, 3)).Write(&out, nullptr, true);  // one record of three
  out.Close();
  const std::vector<UCHAR> bytes = out.GetMemory();
  HyperFile in;
  ASSERT_TRUE(in.OpenMemoryRead('test', bytes.data(), LLONG(bytes.size())));
  EXPECT_FALSE(a->Read(nullptr, &in, 26000));
  // Only a lower bound is checked, because the test does not fix how many entries exist after a
  // failure. The first record was complete, so its position must be intact.
  EXPECT_GE(Ids(a).size(), 1u);  // what was read up to the failure
  EXPECT_EQ(a->particles.GetFactory(0)->GetParticle(0)->position.z, 3.0);
}

TEST_F(NodeStream, ClonesCarryTheirParticles) {
  BaseObject* op = f.Add(kNode);
  Fill(Data(op), {4, 5});
  BaseObject* copy = static_cast<BaseObject*>(op->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Ids(Data(copy)), std::vector<LONG>({4, 5}));
  // Equal ids with different addresses show that the clone owns separate particles, so changing
  // one node's particles does not touch the other's.
  EXPECT_NE(Data(copy)->particles.GetFactory(0)->cells[0][0], Data(op)->particles.GetFactory(0)->cells[0][0]);
  // The clone was never inserted into the document, so the test has to free it itself.
  BaseObject::Free(copy);
}

TEST_F(NodeBase, GeneratorRebuildsAnEmptyPolygonObjectOnlyAfterAChange) {
  BaseObject* op = f.Add(kNode);
  f.Step();
  auto* first = dynamic_cast<PolygonObject*>(op->GetCache());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetPointCount(), 0);
  EXPECT_EQ(first->GetPolygonCount(), 0);
  // Nothing changed since the first evaluation, so the very same cache object must still be there.
  f.Step();
  EXPECT_EQ(op->GetCache(), first);
  // Changing a parameter is what makes the node build a new object at the next evaluation.
  hostkit::SetParam(op, TLBASE_PRIORITY, GeData(LONG(3)));
  f.Step();
  EXPECT_NE(op->GetCache(), nullptr);
  // The old pointer is compared by address and not dereferenced, as its object may no longer
  // exist.
  EXPECT_NE(op->GetCache(), first);
}

TEST_F(NodeBase, HideDescriptionParameterSetsTheHideFlagOfExistingElements) {
  BaseObject* op = f.Add(kNode);
  Description d;
  ASSERT_TRUE(BuildNodeDescription(op, &d));
  HideDescriptionParameter(&d, nullptr, kLink, TRUE);
  ASSERT_NE(d.GetParameterI(DescID(kLink)), nullptr);
  EXPECT_TRUE(d.GetParameterI(DescID(kLink))->GetBool(DESC_HIDE));
  HideDescriptionParameter(&d, nullptr, kLink, FALSE);
  // With TRUE as fallback, a merely missing flag would read as hidden. The check passes only if
  // FALSE was really written.
  EXPECT_FALSE(d.GetParameterI(DescID(kLink))->GetBool(DESC_HIDE, TRUE));
  const LONG before = d.GetCount();
  // An id without an element must not create one, and a null description must be tolerated; the
  // unchanged count confirms the first.
  HideDescriptionParameter(&d, nullptr, 4242, TRUE);
  HideDescriptionParameter(nullptr, nullptr, kLink, TRUE);
  EXPECT_EQ(d.GetCount(), before);
}

// Node groups dropped onto link fields resolve to the matching node inside them.
TEST_F(NodeBase, DroppedNodeGroupResolvesToItsOnlyMatchingNode) {
  BaseObject* target = f.Add(kNode);
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP, "group");
  ASSERT_NE(dynamic_cast<C4D_Group_Object*>(group->GetNodeData()), nullptr);
  // The match sits two levels below the group, under an object of a type the field does not
  // accept, so the search has to descend through such objects.
  BaseObject* inner = f.Add(kPlain, "inner", group);
  BaseObject* match = f.Add(kTypeB, "match", inner);  // found below other objects
  // The check only accepts the drop and marks it pending. The link moves from the group to the
  // inner node when the change is reported, and that also clears the mark.
  ASSERT_TRUE(Drag(target, kLink, group));
  EXPECT_TRUE(Data(target)->dropPending);
  Drop(target, kLink, group);
  EXPECT_EQ(LinkOf(target, kLink), match);
  EXPECT_FALSE(Data(target)->dropPending);
}

TEST_F(NodeBase, NodeGroupWithoutAcceptedNodesIsRefused) {
  BaseObject* target = f.Add(kNode);
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  f.Add(kPlain, nullptr, group);
  DescriptionCheckDragAndDrop dd;
  dd.id = DescID(kLink);
  dd.element = group;
  // Preset to TRUE so that the refusal must be written by the node and cannot be a default left in
  // place. This is why the test builds the message itself instead of calling Drag.
  dd.result = TRUE;
  target->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd);
  EXPECT_FALSE(dd.result);
  EXPECT_FALSE(Data(target)->dropPending);
}

// Any object inside the group is enough for acceptance, but none of them is linked: after the drop
// the field holds neither the group nor its child, and nothing stays pending.
TEST_F(NodeBase, FieldOfTheGenericObjectTypeTakesAnyNonEmptyGroupAndStaysEmpty) {
  BaseObject* target = f.Add(kNode);
  BaseObject* empty = f.Add(ID_TOLUM_NODE_GROUP);
  EXPECT_FALSE(Drag(target, kAnyObject, empty));
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  f.Add(kPlain, nullptr, group);
  ASSERT_TRUE(Drag(target, kAnyObject, group));
  Drop(target, kAnyObject, group);
  EXPECT_EQ(LinkOf(target, kAnyObject), nullptr);
  EXPECT_FALSE(Data(target)->dropPending);
}

// This fixture installs neither the library nor an engine factory, so the choice between two
// candidates cannot be offered. The group then stays in the field and the drop stays open, unlike
// the case of a single match.
TEST_F(NodeBase, SeveralMatchingNodesWithoutTheLinkMenuKeepTheDropPending) {
  BaseObject* target = f.Add(kNode);
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  f.Add(kTypeA, nullptr, group);
  f.Add(kTypeB, nullptr, group);
  ASSERT_TRUE(Drag(target, kLink, group));
  Drop(target, kLink, group);
  EXPECT_EQ(LinkOf(target, kLink), group);
  EXPECT_TRUE(Data(target)->dropPending);
}

TEST_F(NodeBase, OtherDraggedObjectsAndChangesPassUnchanged) {
  BaseObject* target = f.Add(kNode);
  BaseObject* plain = f.Add(kTypeA);
  DescriptionCheckDragAndDrop dd;
  dd.id = DescID(kLink);
  dd.element = plain;
  // Preset to TRUE and expected unchanged: for an object that is not a node group the node answers
  // the message but leaves the verdict as it found it.
  dd.result = TRUE;
  EXPECT_TRUE(target->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd));
  EXPECT_TRUE(dd.result) << "left to the host";
  EXPECT_FALSE(Data(target)->dropPending);

  // A pending drop whose field no longer holds a node group ends without touching the field.
  Data(target)->dropPending = TRUE;
  Drop(target, kLink, plain);
  EXPECT_EQ(LinkOf(target, kLink), plain);
  EXPECT_FALSE(Data(target)->dropPending);
}

// ---- Link menus of the node base: they need scenes, the library and the registered classes.

constexpr LONG kEarly = 1399211;   // a constraint class registered before the scene root object
constexpr LONG kWeight = 1399212;  // constraint classes after it, by description base
constexpr LONG kOther = 1399213;   // a node class that is no constraint
constexpr LONG kAge = 1399214;
constexpr LONG kCount = 1399215;

// Builds the full environment for the menus. Plugin classes and descriptions last for the suite,
// while the engine factory and library are installed and removed around each test.
class NodeLinkMenus : public NodeBase {
 protected:
  // Node types and registrations stay for the process, so the suite registers once.
  static void SetUpTestSuite() {
    NodeBase::SetUpTestSuite();
    hostimpl::SetPluginPath(Filename(PTL_FOLDER));
    hostimpl::ResetDescriptions();
    hostimpl::ReleasePlugins();
    ASSERT_TRUE(pluginRes.Init(Filename(PTL_FOLDER)));
    const std::pair<LONG, const char*> bases[] = {
        {1299999, "tl_base"}, {ID_TOLUM_CONSTRAINT_BASE, "tl_constraint"},
        {ID_TOLUM_CONSTRAINT_PLUGIN_BASE, "tl_constraint_plugin"}};
    for (const auto& [id, name] : bases)
      ASSERT_TRUE(RegisterDescription(id, name, &pluginRes)) << name;
    ASSERT_TRUE(testRes.Init(Filename(String(std::string(PTL_TESTDATA_DIR) + "/constraints"))));
    // Names the ids that this suite registers; it is created before the registrations below and
    // released in TearDownTestSuite.
    types = std::make_unique<hostkit::NodeTypeScope>(std::initializer_list<LONG>{
        kEarly, ID_TOLUM_SCENE_ROOT, kWeight, kOther, kAge, kCount, ID_TOLUM_SCENE_HOOK});
    auto node = [](LONG id, const char* name, const char* description) {
      return RegisterObjectPlugin(id, name, 0, hostkit::AllocData<C4D_TolumNode>, description, nullptr, 0);
    };
    // The order of the chain is part of the test: kEarly comes before the scene root and must be
    // missing from the menu, the others come after it. The chain stops at the first failure.
    // `registered` then stays false, as it also does when an assertion above ends this function
    // early, and SetUp fails every test.
    registered = node(kEarly, "Early", "tl_test_constraint") &&
                 RegisterObjectPlugin(ID_TOLUM_SCENE_ROOT, "Tolum Scene", OBJECT_GENERATOR,
                                      hostkit::AllocData<C4D_Server_Object>, String(),
                                      nullptr, 0) &&
                 node(kWeight, "Weight", "tl_test_constraint") && node(kOther, "Other", "tl_test_node") &&
                 node(kAge, "Age", "tl_test_plugin_constraint") && node(kCount, "Count", "tl_test_constraint");
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook,
                                          hostkit::AllocData<QUARN_GLOBAL::QUARN_TOLUM::TolumHook>));
    scene_fixture::RegisterNodeType(scene_fixture::kProbeNode);
    scene_fixture::RegisterNodeType(scene_fixture::kProbeSettingsNode);
  }
  static void TearDownTestSuite() {
    hostimpl::ReleasePlugins();
    types.reset();
    NodeBase::TearDownTestSuite();
    // Descriptions are reset before the resources are freed, since RegisterDescription was handed
    // the address of pluginRes.
    hostimpl::ResetDescriptions();
    testRes.Free();
    pluginRes.Free();
  }
  void SetUp() override {
    ASSERT_TRUE(registered);
    // The factory and library are members of the fixture and are installed by address. TearDown
    // has to put the previous factory back and uninstall the library before the fixture object
    // goes away.
    previous = QUARN_GLOBAL::QUARN_TOLUM::InstalledEngineFactory();
    QUARN_GLOBAL::QUARN_TOLUM::InstallEngineFactory(&factory);
    BuildTolumLibrary(library);
    ASSERT_TRUE(InstallLibrary(ID_TOLUM_LIBRARY, &library, TOLUM_LIBRARY_VERSION, TOLUM_LIBRARY_SIZE));
  }
  void TearDown() override {
    QUARN_GLOBAL::QUARN_TOLUM::InstallEngineFactory(previous);
    hostimpl::UninstallLibrary(ID_TOLUM_LIBRARY);
  }

  // Adds a probe whose category and flags the engine side reads from its configuration. The
  // defaults give an operator without flags; the constraint test passes the settings category and
  // the constraint bit.
  BaseObject* Probe(const char* name, BaseObject* parent, LONG category = kCategoryOperator, LONG flags = 0) {
    BaseObject* op = f.Add(scene_fixture::kProbeNode, name, parent);
    scene_fixture::WriteConfig(op, {.category = category, .flags = flags});
    return op;
  }
  static std::vector<hostimpl::PopupEntry> LastMenu() {
    // Looks at the latest request only, so a test that opens several menus must read each one
    // before the next. Without a request the result is empty.
    const auto menus = hostkit::PopupRequests();
    return menus.empty() ? std::vector<hostimpl::PopupEntry>() : hostimpl::PopupEntries(menus.back().menu);
  }
  void Press(BaseObject* op, LONG containerId) {
    // The container id tells the node how the button was used: 0 for a plain press,
    // ID_TOLUM_NODE_GROUP for the path that creates a constraint under the node.
    DescriptionCommand cmd;
    cmd.id = DescID(TLBASE_ADDCONSTRAINT);
    cmd.msg.SetId(containerId);
    EXPECT_TRUE(op->Message(MSG_DESCRIPTION_COMMAND, &cmd));
  }
  std::vector<BaseList2D*> Constraints(BaseObject* op) {
    std::vector<BaseList2D*> out;
    auto* list = static_cast<InExcludeData*>(
        op->GetDataInstance()->GetCustomDataType(TLBASE_CONSTRAINTS, CUSTOMDATATYPE_INEXCLUDE_LIST));
    // Keeps the list order. A missing list gives an empty result, the same as a list without
    // entries.
    for (LONG i = 0; list && i < list->GetObjectCount(); ++i) out.push_back(list->ObjectFromIndex(f.doc(), i));
    return out;
  }

  static constexpr LONG kCategoryOperator = QUARN_GLOBAL::QUARN_TOLUM::kCategoryOperator;
  static constexpr LONG kCategorySettings = QUARN_GLOBAL::QUARN_TOLUM::kCategorySettings;
  static constexpr LONG kConstraintKind = 1 << QUARN_GLOBAL::QUARN_TOLUM::kDataBitConstraint;
  static inline GeResource pluginRes, testRes;
  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  static inline bool registered = false;
  hostkit::DialogScope dialogs;
  QUARN_GLOBAL::QUARN_TOLUM::EngineFactory factory{scene_fixture::kProbeRows};
  const QUARN_GLOBAL::QUARN_TOLUM::EngineFactory* previous = nullptr;
  TolumLibrary library;
};

TEST_F(NodeLinkMenus, GroupWithThreeMatchingNodesOpensTheMenuAndCancelLinksTheFirstInAcceptOrder) {
  BaseObject* root = f.Add(ID_TOLUM_SCENE_ROOT, "root");
  BaseObject* target = f.Add(kNode, "target", root);
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP, "group", root);
  BaseObject* p1 = Probe("p1", group);
  // Placed between the two probes on purpose: tree order is p1, s1, p2, whereas the menu must show
  // s1, p1, p2.
  BaseObject* s1 = f.Add(scene_fixture::kProbeSettingsNode, "s1", group);
  BaseObject* p2 = Probe("p2", group);
  ASSERT_TRUE(f.Step());  // the scene hook builds the scene and its engine objects

  const struct {
    LONG choice;  // -1: cancelled
    BaseObject* linked;
  } cases[] = {{-1, s1}, {2, p2}, {0, s1}};
  // Choices index the menu as shown, so 2 means p2 and 0 means s1. Cancelling also links the first
  // entry. Since the link alternates between s1 and p2, each case has to change the field and
  // cannot pass on the result of the one before.
  for (const auto& c : cases) {
    // The answer is queued before the messages are sent, because the menu opens and is answered
    // while they are handled.
    if (c.choice >= 0) hostkit::ChoosePopupEntry(c.choice);
    ASSERT_TRUE(Drag(target, kProbes, group));
    Drop(target, kProbes, group);
    std::vector<std::string> shown;
    // Only the first two characters are compared, which is why the nodes have names of two
    // characters.
    for (const auto& e : LastMenu()) shown.push_back(e.text.substr(0, 2));
    // Settings nodes come first in the accept list, then the probes in tree order.
    EXPECT_EQ(shown, (std::vector<std::string>{"s1", "p1", "p2"})) << c.choice;
    EXPECT_EQ(LinkOf(target, kProbes), c.linked) << c.choice;
    EXPECT_FALSE(Data(target)->dropPending);
  }
  EXPECT_NE(p1, nullptr);
}

TEST_F(NodeLinkMenus, ConstraintButtonOffersEveryConstraintAndTheConstraintClassesByName) {
  BaseObject* root1 = f.Add(ID_TOLUM_SCENE_ROOT, "root1");
  BaseObject* target = f.Add(kNode, "target", root1);
  BaseObject* c1 = Probe("c1", root1, kCategorySettings, kConstraintKind);
  // Carries the constraint bit plus another one. The menu must compare the whole kind, since a
  // test for the bit alone would let this node in.
  Probe("wider", root1, kCategorySettings, kConstraintKind | 1);  // not exactly a constraint
  BaseObject* root2 = f.Add(ID_TOLUM_SCENE_ROOT, "root2");
  BaseObject* c2 = Probe("c2", root2, kCategorySettings, kConstraintKind);
  ASSERT_TRUE(f.Step());

  Press(target, 0);  // cancelled: the menu only
  std::vector<LONG> kinds;
  LONG idOfC2 = 0;
  std::vector<std::string> candidates;
  for (const auto& e : LastMenu()) {
    // Nested entries are the constraint classes and entries at the top level are existing nodes,
    // so depth separates the two groups.
    if (e.depth > 0) {
      kinds.push_back(e.id);
      continue;
    }
    candidates.push_back(e.text.substr(0, 2));
    // The entry id of a node is known only from the menu itself. It is taken from this cancelled
    // press and used to answer the next one.
    if (e.text.starts_with("c2")) idOfC2 = e.id;
  }
  std::sort(candidates.begin(), candidates.end());  // scenes are walked in the hook's own order
  EXPECT_EQ(candidates, (std::vector<std::string>{"c1", "c2"}));
  // Registered as Weight, Age, Count but expected as Age, Count, Weight. kOther is absent because
  // it is no constraint, kEarly because of its place in the registration order.
  EXPECT_EQ(kinds, (std::vector<LONG>{kAge, kCount, kWeight})) << "sorted by name, none before the scene root";
  EXPECT_TRUE(Constraints(target).empty());

  hostkit::ChoosePopupId(idOfC2);
  Press(target, 0);
  // Choosing an existing node lists that node itself, here one from the other scene, and creates
  // nothing.
  EXPECT_EQ(Constraints(target), (std::vector<BaseList2D*>{c2}));

  // Through a node group a new constraint is made under the node, marked and listed.
  hostkit::ChoosePopupId(kWeight);
  Press(target, ID_TOLUM_NODE_GROUP);
  BaseObject* made = target->GetDown();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetType(), kWeight);
  ASSERT_NE(made->GetFirstTag(), nullptr);
  EXPECT_EQ(made->GetFirstTag()->GetType(), 5693);
  // The new constraint is appended, so the entry chosen earlier stays first.
  EXPECT_EQ(Constraints(target), (std::vector<BaseList2D*>{c2, made}));
  EXPECT_NE(c1, nullptr);
}

}  // namespace
