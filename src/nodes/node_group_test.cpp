// Node groups publishing the parameters of their inner nodes: the description they build, values
// both ways, the styling and its storage, and the group's messages.
#include "nodes/node_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostkit/hostkit.h"
#include "hostkit/mutation.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace QUARN_GLOBAL;

// Inner node classes: each lays out its own tab after the node base's group.
constexpr LONG kA = 1399301, kB = 1399302, kPorts = 1399303, kNoBase = 1399304;
// Their parameters.
constexpr LONG kTab = 3000, kSize = 3001, kCount = 3002, kApply = 3003, kSub = 3010, kInner = 3011;
// The first two lie in the connections group 2602 and may be gathered into the shared ports group;
// the third sits directly on the tab 2601 and has to stay there.
constexpr LONG kPortIn = 2610, kPortOut = 2611, kPortsOwn = 2620;

const DescID kRootId{DescLevel(DESCID_ROOT)};

DescID Level(LONG id, LONG dtype) { return DescID(DescLevel(id, dtype, 0)); }

// A parent of 0 stands for the root. Any other parent is addressed with the group data type, so it
// must have been added as a group before its entries.
void AddEntry(Description* d, LONG id, LONG dtype, const char* name, LONG parent) {
  BaseContainer bc;
  bc.SetString(DESC_NAME, name);
  d->SetParameter(Level(id, dtype), bc, parent ? Level(parent, DTYPE_GROUP) : kRootId);
}

// One class serves all four inner types and lays out its description by the type of its node. It
// also records the messages it receives, so the tests can check what the group passes on.
class InnerNode : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = NodeContainer(node);
    // Every type gets values for all parameters, including those its own description does not
    // show; a build therefore finds known values to pull.
    bc->SetReal(kSize, 1.0);
    bc->SetLong(kCount, 2);
    bc->SetReal(kInner, 0.5);
    bc->SetLong(kPortIn, 1);
    bc->SetReal(kPortOut, 0.25);
    bc->SetReal(kPortsOwn, 4.0);
    return C4D_TolumNode::Init(node);
  }
  Bool GetDDescription(GeListNode* node, Description* d, LONG& flags) override {
    if (flags & DESCFLAGS_DESC_RECURSIONLOCK) return FALSE;
    const LONG type = static_cast<BaseList2D*>(node)->GetType();
    // The type `kNoBase` loads the host's plain object description, so its tab follows no node
    // base group. Id 1299999 is the base description registered in `SetUpTestSuite`.
    if (!d->LoadDescription(type == kNoBase ? Obase : 1299999)) return FALSE;
    if (type == kPorts) {
      AddEntry(d, 2601, DTYPE_GROUP, "Ports Tab", 0);
      AddEntry(d, 2602, DTYPE_GROUP, "Connections", 2601);
      AddEntry(d, kPortIn, DA_LONG, "In", 2602);
      AddEntry(d, kPortOut, DA_REAL, "Out", 2602);
      AddEntry(d, kPortsOwn, DA_REAL, "Own", 2601);
    } else {
      AddEntry(d, kTab, DTYPE_GROUP, "Settings", 0);
      AddEntry(d, kSize, DA_REAL, "Size", kTab);
      AddEntry(d, kCount, DA_LONG, "Count", kTab);
      AddEntry(d, kApply, DTYPE_BUTTON, "Apply", kTab);
      AddEntry(d, kSub, DTYPE_GROUP, "More", kTab);
      AddEntry(d, kInner, DA_REAL, "Inner", kSub);
    }
    flags |= DESCFLAGS_DESC_LOADED;
    return TRUE;
  }
  // Takes its own button only; counts refreshes and drop checks.
  Bool Message(GeListNode* node, LONG type, void* data) override {
    if (type == MSG_CHANGE) ++changes;
    if (type == MSG_DESCRIPTION_CHECKDRAGANDDROP) ++dropChecks;
    if (type == MSG_DESCRIPTION_COMMAND) {
      const auto* cmd = static_cast<const DescriptionCommand*>(data);
      // Recorded before the answer is decided, so commands the node refuses are seen by the tests
      // too.
      commands.push_back({cmd->id[0].id, cmd->msg.GetId()});
      // Only the Apply button is accepted, and the node base is not asked, so the group's reaction
      // depends on this id alone.
      return cmd->id[0].id == kApply;
    }
    return C4D_TolumNode::Message(node, type, data);
  }
  int changes = 0, dropChecks = 0;
  std::vector<std::pair<LONG, LONG>> commands;  // (id, container id)
};

class NodeGroup : public ::testing::Test {
 protected:
  // Types and descriptions are set up once for the whole suite and shared by its tests; documents
  // are separate, one per test through `f`. The descriptions have to be registered before the
  // first build loads them.
  static void SetUpTestSuite() {
    types = std::make_unique<hostkit::NodeTypeScope>(
        std::initializer_list<LONG>{ID_TOLUM_NODE_GROUP, kA, kB, kPorts, kNoBase});
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_NODE_GROUP, hostimpl::NodeKind::Object,
                                          hostkit::AllocData<C4D_Group_Object>, 0, TRUE));
    for (LONG t : {kA, kB, kPorts, kNoBase})
      ASSERT_TRUE(hostkit::RegisterTestType(t, hostimpl::NodeKind::Object, hostkit::AllocData<InnerNode>, 0, TRUE));
    // The repository root, where the resources are looked up, lies three directories above the
    // test data.
    const Filename repo(fs::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path());
    ASSERT_TRUE(res.Init(repo));
    ASSERT_TRUE(RegisterDescription(1299999, "tl_base", &res));
    ASSERT_TRUE(RegisterDescription(ID_TOLUM_NODE_GROUP, "tl_group", &res));
  }
  static void TearDownTestSuite() {
    types.reset();
    res.Free();
  }

  static C4D_Group_Object* Group(BaseList2D* op) { return dynamic_cast<C4D_Group_Object*>(op->GetNodeData()); }
  static C4D_Dynamic_Description_Interface& Store(BaseList2D* op) { return Group(op)->store; }
  static InnerNode* Inner(BaseList2D* op) { return dynamic_cast<InnerNode*>(op->GetNodeData()); }

  // Building is more than a query: it registers the inner nodes, publishes their entries and pulls
  // values. Several tests call it for these effects and ignore the returned description.
  static Description Build(BaseList2D* group) {
    Description d;
    EXPECT_TRUE(group->GetDescription(&d, DESCFLAGS_DESC_NONE));
    return d;
  }
  // Every element: id -> (parent id, properties).
  static std::map<LONG, std::pair<LONG, BaseContainer>> Elements(const Description& d) {
    std::map<LONG, std::pair<LONG, BaseContainer>> out;
    // The lambda receives itself as an argument so that it can recurse. Siblings are followed by
    // the loop and children by the call. Elements that share an id, such as separators with id 0,
    // overwrite each other in the map.
    auto walk = [&](auto&& self, DescEntry* e) -> void {
      for (; e; e = d.GetNext(e)) {
        const BaseContainer* bc = nullptr;
        DescID id;
        d.GetDescEntry(e, &bc, &id);
        out[id[0].id] = {d.GetParentId(e)[0].id, *bc};
        self(self, d.GetDown(e));
      }
    };
    walk(walk, d.GetFirst());
    return out;
  }
  // Tabs such as 3000 keep the inner id and lie below the first offset, so they do not count as
  // published here.
  static std::set<LONG> PublishedIds(const Description& d) {
    std::set<LONG> ids;
    for (const auto& [id, e] : Elements(d))
      if (id >= PUBLISH_FIRST_OFFSET) ids.insert(id);
    return ids;
  }
  // Goes through the host's editing call, which leads the group to push values to its nodes.
  // Writing the container directly would not test that path.
  void Edit(BaseList2D* op, LONG id, const GeData& value) { EditParameter(op, DescID(id), value, f.doc()); }
  Bool Press(BaseList2D* op, LONG id) {
    DescriptionCommand cmd;
    cmd.id = DescID(id);
    return op->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }
  // The default -1.0 is used by no test as a real value, so it reveals a missing one.
  Real Value(BaseList2D* op, LONG id) { return op->GetDataInstance()->GetReal(id, -1.0); }

  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  static inline GeResource res;
  hostkit::DocFixture f;
};

TEST_F(NodeGroup, InitWritesItsDefaults) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  ASSERT_NE(group, nullptr);
  const BaseContainer* bc = group->GetDataInstance();
  const struct {
    LONG id, value;
  } cases[] = {{TLGROUP_PRESET, 0}, {TLGROUP_NOMEMBERBIT, 0}, {TLGROUP_ICON, 0}, {TLGROUP_PORTS, 1}, {TLGROUP_NESTED, 1}};
  for (const auto& c : cases) {
    // Presence is checked apart from the value, because an absent preset flag means TRUE to the
    // group while an absent number reads as a default. The -1 below likewise keeps a missing entry
    // from passing as 0.
    ASSERT_NE(bc->GetDataPointer(c.id), nullptr) << c.id;
    EXPECT_EQ(bc->GetLong(c.id, -1), c.value) << c.id;
  }
  EXPECT_TRUE(bc->GetBool(TLBASE_RUNALONE)) << "the node base's defaults follow";
}

TEST_F(NodeGroup, WithoutChildrenOnlyItsOwnParametersAndTheOwnIconEntry) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  const Description d = Build(group);
  for (LONG id : {LONG(TLGROUP_NOMEMBERBIT), LONG(TLGROUP_ICON), LONG(TLGROUP_RESET), LONG(TLGROUP_SAVEPRESET),
                  LONG(TLBASE_STAGE)})
    EXPECT_NE(d.GetParameterI(DescID(id)), nullptr) << id;
  EXPECT_TRUE(PublishedIds(d).empty());
  EXPECT_TRUE(Store(group).elementList.empty()) << "nothing follows the node base's group";
  const BaseContainer cycle = d.GetParameterI(DescID(TLGROUP_ICON))->GetContainer(DESC_CYCLE);
  ASSERT_EQ(cycle.GetCount(), 1);
  EXPECT_EQ(cycle.GetIndexId(0), TLGROUP_ICON_OWN);

  // With children: one entry per type, named after the last node of it.
  f.Add(kA, "x", group);
  f.Add(kB, "z", group);
  f.Add(kA, "y", group);
  // Kept in a variable because `icon` points into it.
  const Description built = Build(group);
  const BaseContainer* icon = built.GetParameterI(DescID(TLGROUP_ICON));
  const BaseContainer with = icon->GetContainer(DESC_CYCLE);
  // Three entries for three children: the group's own icon, then one each for `kA` and `kB`. The
  // second node of type `kA` only replaces the name "x" with "y".
  ASSERT_EQ(with.GetCount(), 3);
  EXPECT_EQ(with.GetIndexId(1), kA);
  EXPECT_EQ(with.GetString(kA), String("y"));
  EXPECT_EQ(with.GetString(kB), String("z"));
  EXPECT_EQ(icon->GetContainer(DESC_CYCLEICONS).GetLong(kB), kB);
}

// Registration and publishing are separate steps. The node is a member of the node family and gets
// a record, but without the base group in its description none of its entries is published, not
// even its tab.
TEST_F(NodeGroup, InnerNodesWithoutTheBaseEntryPublishNothing) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  f.Add(kNoBase, "plain", group);
  const Description d = Build(group);
  EXPECT_EQ(Store(group).records.size(), 1u);
  EXPECT_TRUE(PublishedIds(d).empty());
  EXPECT_EQ(d.GetParameterI(DescID(kTab)), nullptr);
  EXPECT_TRUE(Store(group).elementList.empty());
}

TEST_F(NodeGroup, OneTabOfTwoNodesHoldsASubGroupPerNodeAndPullsTheirValues) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  BaseObject* a = f.Add(kA, "first", group);
  BaseObject* b = f.Add(kB, "second", group);
  // Set before the build, so the pull must bring 3.0 for the second node while the first still
  // shows its initial 1.0.
  hostkit::SetParam(b, kSize, GeData(3.0));
  const auto el = Elements(Build(group));
  ASSERT_TRUE(el.count(kTab));
  EXPECT_EQ(el.at(kTab).first, DESCID_ROOT);
  // Published ids are offset plus inner id, with 50000 for the first node and 70000 for the
  // second: Size (3001) becomes 53001 and 73001. The shared tab keeps its plain id 3000, and each
  // node's own tab turns into a sub-group, 53000 or 73000, named after the node.
  const struct {
    LONG id, parent;
    const char* name;
  } cases[] = {{53000, kTab, "first"}, {73000, kTab, "second"}, {53001, 53000, "Size"},
               {73001, 73000, "Size"}, {53010, 53000, "More"},  {73011, 73010, "Inner"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(el.count(c.id)) << c.id;
    EXPECT_EQ(el.at(c.id).first, c.parent) << c.id;
    EXPECT_EQ(el.at(c.id).second.GetString(DESC_NAME), String(c.name)) << c.id;
  }
  EXPECT_EQ(el.at(53010).second.GetLong(DESC_DEFAULT, -7), 0) << "nested groups start closed";
  EXPECT_EQ(Value(group, 53001), 1.0);
  EXPECT_EQ(Value(group, 73001), 3.0);
  EXPECT_EQ(group->GetDataInstance()->GetLong(73002), 2);
  EXPECT_EQ(group->GetDataInstance()->GetDataPointer(53003), nullptr) << "buttons carry no value";
  EXPECT_TRUE(a->GetNBit(63) && b->GetNBit(63));

  // The viewer's list: the tab, a sub-group per node, their entries, each group closed by a stop.
  const auto& rows = Store(group).elementList;
  // Each sub-group contributes six rows: itself, Size, Count, Apply, More and Inner. Two nodes
  // make the 12 that the tab row counts; the closing stop rows are not included.
  auto tab = std::find_if(rows.begin(), rows.end(), [](const PublishedEntryRow& r) { return r.id == kTab; });
  ASSERT_NE(tab, rows.end());
  EXPECT_EQ(tab->name, String("Settings"));
  EXPECT_EQ(tab->count, 12) << "two sub-groups of six entries each";
  EXPECT_EQ(tab->parent, -1);
  EXPECT_EQ(rows.back().name, String("Folder Stop"));
  EXPECT_EQ(rows.back().id, -1);
}

TEST_F(NodeGroup, RemovingTheFirstNodeKeepsTheSecondsOffsetUntilReload) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP, "group");
  BaseObject* a = f.Add(kA, "first", group);
  f.Add(kB, "second", group);
  Build(group);
  a->Remove();
  // Removing and freeing the node empties its link, so the next build purges its record. The
  // second node must stay at offset 70000, since stored values and styling are keyed by the
  // published id.
  BaseObject::Free(a);
  std::set<LONG> ids = PublishedIds(Build(group));
  EXPECT_TRUE(ids.count(73001));
  EXPECT_FALSE(ids.count(53001));
  hostkit::SetParam(group, TLGROUP_NESTED, GeData(FALSE));  // something else to build again for
  EXPECT_TRUE(PublishedIds(Build(group)).count(73001)) << "offsets are not reused";

  std::vector<UCHAR> bytes;
  ASSERT_TRUE(hostimpl::SaveDocumentToMemory(f.doc(), &bytes));
  // Loading assigns offsets afresh in tree order. The only remaining node is now the first, so its
  // Size moves from 73001 to 53001.
  BaseDocument* loaded = hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), SCENEFILTER_OBJECTS);
  ASSERT_NE(loaded, nullptr);
  BaseObject* again = loaded->GetFirstObject();
  const auto el = Elements(Build(again));
  EXPECT_TRUE(el.count(53001));
  EXPECT_FALSE(el.count(73001));
  EXPECT_EQ(el.at(53000).second.GetString(DESC_NAME), String("second"));
  BaseDocument::Free(loaded);
}

TEST_F(NodeGroup, ADrivenParameterRevertsToItsDriversValue) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  BaseObject* a = f.Add(kA, "driver", group);
  BaseObject* b = f.Add(kB, "driven", group);
  Build(group);
  C4D_Dynamic_Description_Interface& store = Store(group);
  // A link is stored on both sides: the driver's entry is marked as a driver and has one key per
  // driven id, and the driven entry names its driver. Here the first node's Size drives the second
  // node's Size.
  store.GetElement(53001).links.SetLong(ELEMENT_LINK_DRIVER, 1);
  store.GetElement(53001).links.SetLong(73001, 1);
  store.GetElement(73001).links.SetLong(ELEMENT_LINK_DRIVEN, 53001);

  // Follows one value through the chain: 5.0 goes from the group to the driver's node, is copied
  // to the driven entry 73001 and is pushed on to the second node.
  Edit(group, 53001, GeData(5.0));  // the first edit pushes every value
  EXPECT_TRUE(store.valuesPushed);
  EXPECT_EQ(Value(a, kSize), 5.0);
  EXPECT_EQ(Value(group, 73001), 5.0);
  EXPECT_EQ(Value(b, kSize), 5.0);
  // Taken after the first edit so that the next check counts only the refreshes caused by editing
  // the driven entry.
  const int changes = Inner(b)->changes;

  // The 9.0 must not survive anywhere: the entry returns to 5.0, the node keeps 5.0, and it is
  // refreshed exactly once.
  Edit(group, 73001, GeData(9.0));  // pushed alone, and back to the driver's value
  EXPECT_EQ(Value(group, 73001), 5.0);
  EXPECT_EQ(Value(b, kSize), 5.0);
  EXPECT_EQ(Inner(b)->changes, changes + 1);
  Edit(group, 73002, GeData(LONG(7)));  // an undriven entry reaches its node
  EXPECT_EQ(b->GetDataInstance()->GetLong(kCount), 7);
}

TEST_F(NodeGroup, PortsOfEveryNodeGatherInOneTwoColumnGroup) {
  // With the option off, port 2610 of the first node stays in that node's own connections group,
  // 50000 + 2602 = 52602. With it on, the ports of both nodes share one parent.
  const struct {
    Bool ports;
    LONG inParent;  // where the first node's port 2610 lands
  } cases[] = {{TRUE, PUBLISH_PORTS_GROUP}, {FALSE, 52602}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ports);
    // A document of its own for each case, so records and offsets of the previous group play no
    // part.
    hostkit::DocFixture doc;
    BaseObject* group = doc.Add(ID_TOLUM_NODE_GROUP);
    doc.Add(kPorts, "p1", group);
    doc.Add(kPorts, "p2", group);
    hostkit::SetParam(group, TLGROUP_PORTS, GeData(c.ports));
    const auto el = Elements(Build(group));
    EXPECT_EQ(el.at(52610).first, c.inParent);
    // The second node's output port, 70000 + 2611, must follow the same rule as the first node's
    // input port.
    EXPECT_EQ(el.at(72611).first, c.ports ? PUBLISH_PORTS_GROUP : 72602);
    EXPECT_EQ(el.at(52620).first, 52601) << "the rest of the tab stays with its node";
    EXPECT_EQ(el.count(PUBLISH_PORTS_GROUP), std::size_t(c.ports));
    if (c.ports) {
      EXPECT_EQ(el.at(PUBLISH_PORTS_GROUP).first, 2601);
      EXPECT_EQ(el.at(PUBLISH_PORTS_GROUP).second.GetString(DESC_NAME), String("Ports"));
      EXPECT_EQ(el.at(PUBLISH_PORTS_GROUP).second.GetLong(DESC_COLUMNS), 2);
      // The emptied port groups of the nodes leave the viewer's list.
      for (const PublishedEntryRow& row : Store(group).elementList) EXPECT_NE(row.id, 52602);
    }
  }
}

// Feeds a handmade description straight to the list step, without any inner nodes, so the rules
// for dropping, naming and counting rows can be checked alone. The base group at the front is not
// listed, because the list starts after it.
TEST_F(NodeGroup, TheElementListDropsGroupsLeftEmpty) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  Description d;
  AddEntry(&d, 10000, DTYPE_GROUP, "Base", 0);
  // Dropping has to work from the inside out: 101 is empty, and once it is gone 100 is empty as
  // well, so neither may appear.
  AddEntry(&d, 100, DTYPE_GROUP, "", 0);  // holds only an empty group
  AddEntry(&d, 101, DTYPE_GROUP, "Empty", 100);
  AddEntry(&d, 102, DA_REAL, "Size", 0);
  AddEntry(&d, 200, DTYPE_GROUP, "", 0);
  AddEntry(&d, 201, DA_REAL, "", 200);
  AddEntry(&d, 0, DTYPE_SEPARATOR, "", 200);
  AddEntry(&d, 202, DTYPE_GROUP, "", 200);
  AddEntry(&d, 203, DA_LONG, "Count", 202);
  C4D_Dynamic_Description_Interface& store = Store(group);
  ASSERT_TRUE(store.Synchronise(group, &d, PUBLISH_ELEMENTLIST, nullptr, FALSE));
  // Group 200 counts four rows below it: 201, the separator, 202 and 203. An unnamed group at the
  // top is called a tab, a nested one a group. The two stop rows close 202 and then 200, have no
  // node and carry the total of 6, which leaves the stop rows themselves out.
  const struct {
    LONG id, dtype, count, parent;
    const char* name;
  } expected[] = {
      {102, DA_REAL, 1, -1, "Size"},
      {200, DTYPE_GROUP, 4, -1, "Unnamed Tab"},
      {201, DA_REAL, 1, 200, "Unnamed Element"},
      {0, DTYPE_SEPARATOR, 1, 200, "Separator"},
      {202, DTYPE_GROUP, 1, 200, "Unnamed Group"},
      {203, DA_LONG, 1, 202, "Count"},
      {-1, DTYPE_GROUP, 6, 200, "Folder Stop"},
      {-1, DTYPE_GROUP, 6, -1, "Folder Stop"},
  };
  ASSERT_EQ(store.elementList.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const PublishedEntryRow& row = store.elementList[i];
    EXPECT_EQ(row.id, expected[i].id);
    EXPECT_EQ(row.dtype, expected[i].dtype);
    EXPECT_EQ(row.count, expected[i].count);
    EXPECT_EQ(row.parent, expected[i].parent);
    EXPECT_EQ(row.name, String(expected[i].name));
    // No record owns these entries, so each real row names the group itself as its node.
    EXPECT_EQ(row.node, expected[i].id == -1 ? nullptr : group);
  }
  EXPECT_EQ(store.elementCount, 6);
}

TEST_F(NodeGroup, TheResetDropsEveryPublishedEntryAndItsStyling) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  BaseObject* a = f.Add(kA, "first", group);
  f.Add(kB, "second", group);
  Build(group);
  // The styling goes on the second node's entry, and the first node is then removed. A plain
  // rebuild keeps both the hidden state and the id 73001, which shows that only the reset discards
  // them.
  Store(group).GetElement(73001).flags = ELEMENT_HIDDEN;
  a->Remove();
  BaseObject::Free(a);
  EXPECT_TRUE(Build(group).GetParameterI(DescID(73001))->GetBool(DESC_HIDE));
  EXPECT_TRUE(Press(group, TLGROUP_RESET));
  EXPECT_TRUE(Store(group).elements.empty());
  EXPECT_TRUE(Store(group).records.empty());
  // After the reset the remaining node is registered first and so gets offset 50000. Its Size is
  // 53001 and visible again, since the styling of 73001 went with the store's elements.
  const Description d = Build(group);
  ASSERT_NE(d.GetParameterI(DescID(53001)), nullptr) << "offsets start at 50000 again";
  EXPECT_FALSE(d.GetParameterI(DescID(53001))->GetBool(DESC_HIDE));
  EXPECT_EQ(d.GetParameterI(DescID(73001)), nullptr);
}

// With nested groups switched off only the inner group's record disappears; the node inside it is
// still found, because the walk goes through the group. With the option on, the expected order is
// tree order, the inner group before its child.
TEST_F(NodeGroup, NestedGroupsArePublishedOnlyWhenAskedTheirNodesAlways) {
  for (Bool nested : {TRUE, FALSE}) {
    SCOPED_TRACE(nested);
    hostkit::DocFixture doc;
    BaseObject* group = doc.Add(ID_TOLUM_NODE_GROUP);
    BaseObject* inner = doc.Add(ID_TOLUM_NODE_GROUP, "inner", group);
    BaseObject* a = doc.Add(kA, "a", inner);
    hostkit::SetParam(group, TLGROUP_NESTED, GeData(nested));
    Build(group);
    std::vector<BaseList2D*> published;
    for (const InnerNodeRecord& r : Store(group).records) published.push_back(r.link.GetLink(doc.doc()));
    const std::vector<BaseList2D*> expected =
        nested ? std::vector<BaseList2D*>{inner, a} : std::vector<BaseList2D*>{a};
    EXPECT_EQ(published, expected);
  }
}

TEST_F(NodeGroup, MarkerTagsAndTheGroupsOptionDecideTheMemberBit) {
  // The two bottom rows of marker value 1 show the difference between refusing and clearing: a
  // kept-out node is not published, and its bit stays set whatever the group's option says. A
  // marker with the value off is published but loses the bit.
  const struct {
    int tag;  // -1 none, else the marker's 1000
    Bool groupOption;
    bool published, bit;  // the bit is set beforehand
  } cases[] = {{-1, FALSE, true, true},  {0, FALSE, true, false}, {1, FALSE, false, true},
               {-1, TRUE, true, false}, {1, TRUE, false, true}};
  for (const auto& c : cases) {
    // Gives each case its own number: -10, 0, 10, -9 and 11.
    SCOPED_TRACE(c.tag * 10 + c.groupOption);
    hostkit::DocFixture doc;
    BaseObject* group = doc.Add(ID_TOLUM_NODE_GROUP);
    BaseObject* a = doc.Add(kA, "a", group);
    // Set in advance so that a cleared bit and an untouched one can be told apart.
    a->SetNBit(63, TRUE);
    if (c.tag >= 0) a->MakeTag(Tmarker)->GetDataInstance()->SetBool(1000, c.tag == 1);
    hostkit::SetParam(group, TLGROUP_NOMEMBERBIT, GeData(c.groupOption));
    Build(group);
    EXPECT_EQ(Store(group).records.size(), std::size_t(c.published));
    EXPECT_EQ(bool(a->GetNBit(63)), c.bit);
  }
}

TEST_F(NodeGroup, TheIconOfTheChosenTypeOrTheGroupsOwn) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  f.Add(kA, "a", group);
  // The icon is looked up among registered nodes, so a build has to come first even for the type
  // that is present.
  Build(group);
  BaseBitmap* bmp = BaseBitmap::Alloc();
  ASSERT_EQ(bmp->Init(16, 16, 32), IMAGERESULT_OK);
  // `filled` shows which path was taken. Choice 0 and a type no inner node has both go to the node
  // base, which leaves the request unfilled; only `kA` finds a node.
  const struct {
    LONG choice;
    bool filled;
  } cases[] = {{0, false}, {kB, false}, {kA, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    hostkit::SetParam(group, TLGROUP_ICON, GeData(c.choice));
    IconData dat{bmp, 0, 0, 16, 16};
    GetCustomIconData request;
    request.dat = &dat;
    group->Message(MSG_GETCUSTOMICON, &request);
    EXPECT_EQ(bool(request.filled), c.filled);
  }
  BaseBitmap::Free(bmp);
}

// Before a build the store has pulled nothing, and the group keeps such messages from its nodes.
// The same drop check is sent again afterwards to show that the build alone makes the difference.
TEST_F(NodeGroup, MessagesBeforeTheFirstBuildGoToTheNodeBaseOnly) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  BaseObject* a = f.Add(kA, "a", group);
  DescriptionCheckDragAndDrop dd;
  dd.id = DescID(53001);
  dd.element = a;
  group->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd);
  Press(group, 53003);
  EXPECT_EQ(Inner(a)->dropChecks, 0);
  EXPECT_TRUE(Inner(a)->commands.empty());
  Build(group);
  group->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd);
  EXPECT_EQ(Inner(a)->dropChecks, 1);
}

TEST_F(NodeGroup, AForwardedButtonThatANodeTakesMakesTheNextBuildPullAgain) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  BaseObject* a = f.Add(kA, "a", group);
  BaseObject* b = f.Add(kB, "b", group);
  // 53002 is the first node's Count, which no node accepts as a button, so the pulled state stays.
  // 73003 is the second node's Apply; accepting it clears the state.
  const struct {
    LONG pressed;
    bool pulledAfter;
  } cases[] = {{53002, true}, {73003, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pressed);
    // Restores the pulled state for each case; without it the press would go to the node base and
    // no node would hear it.
    Build(group);
    Inner(a)->commands.clear();
    Inner(b)->commands.clear();
    // The group reports the press as handled in both cases, so this result does not tell whether a
    // node accepted it; the pulled flag does.
    EXPECT_TRUE(Press(group, c.pressed));
    EXPECT_EQ(bool(Store(group).valuesPulled), c.pulledAfter);
    // Every node hears it under its own id, marked as coming from a group.
    const std::vector<std::pair<LONG, LONG>> toA{{c.pressed - 50000, ID_TOLUM_NODE_GROUP}};
    // The subtraction can give ids the node does not have: 53002 arrives at the second node as
    // -16998. Nodes must ignore ids they do not know.
    const std::vector<std::pair<LONG, LONG>> toB{{c.pressed - 70000, ID_TOLUM_NODE_GROUP}};
    EXPECT_EQ(Inner(a)->commands, toA);
    EXPECT_EQ(Inner(b)->commands, toB);
  }
  // The pull brings the inner value the button changed.
  hostkit::SetParam(b, kSize, GeData(8.0));
  // Relies on the last case of the table having cleared the pulled state. Had it ended with a
  // refused button, this build would keep the old value and 8.0 would not arrive.
  Build(group);
  EXPECT_EQ(Value(group, 73001), 8.0);
}

TEST_F(NodeGroup, ValidationMarksTheInnerNodesOfPresets) {
  // The absent value stands for groups stored without the preset flag and must act like TRUE.
  const struct {
    int preset;  // -1: the value is absent
    bool marked;
  } cases[] = {{0, false}, {1, true}, {-1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    hostkit::DocFixture doc;
    BaseObject* group = doc.Add(ID_TOLUM_NODE_GROUP);
    BaseObject* a = doc.Add(kA, "a", group);
    // A plain object two levels down shows that the marking reaches every depth and is not limited
    // to published nodes.
    BaseObject* deep = doc.Add(Onull, "deep", a);
    // Set beforehand, since the marking clears this bit and the change would otherwise be
    // invisible.
    deep->SetBit(64);
    if (c.preset < 0)
      group->GetDataInstance()->RemoveData(TLGROUP_PRESET);
    else
      hostkit::SetParam(group, TLGROUP_PRESET, GeData(Bool(c.preset)));
    // The message holds a pointer to this id, so the id has to outlive the call.
    const DescID id(TLGROUP_PRESET);
    DescriptionValidate dv;
    dv.doc = doc.doc();
    dv.descid = &id;
    group->Message(MSG_DESCRIPTION_VALIDATE, &dv);
    for (BaseObject* op : {a, deep})
      for (LONG bit : {14, 15, 16, 17}) EXPECT_EQ(bool(op->GetNBit(bit)), c.marked) << bit;
    EXPECT_EQ(bool(deep->GetBit(64)), !c.marked);
    EXPECT_FALSE(group->GetNBit(14)) << "the group itself is left alone";
  }
}

TEST_F(NodeGroup, PresetsHideTheGroupsSettingsAndDisabledEntriesAreDisabled) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  f.Add(kA, "a", group);
  EXPECT_FALSE(Build(group).GetParameterI(DescID(ID_TLGROUP_SETTINGS))->GetBool(DESC_HIDE));
  hostkit::SetParam(group, TLGROUP_PRESET, GeData(TRUE));
  EXPECT_TRUE(Build(group).GetParameterI(DescID(ID_TLGROUP_SETTINGS))->GetBool(DESC_HIDE));
  Store(group).GetElement(53001).flags = ELEMENT_DISABLED;
  // The node data is asked directly. The builds above matter here too, as the store's flags are
  // consulted only after values have been pulled.
  NodeData* data = group->GetNodeData();
  EXPECT_FALSE(data->GetDEnabling(group, DescID(53001), GeData(), 0, nullptr));
  EXPECT_TRUE(data->GetDEnabling(group, DescID(53002), GeData(), 0, nullptr));
}

// Styling, values and published ids survive saving and loading the document.
TEST_F(NodeGroup, StylingAndValuesSurviveSaveAndLoad) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP, "group");
  BaseObject* a = f.Add(kA, "first", group);
  f.Add(kB, "second", group);
  Build(group);
  C4D_Dynamic_Description_Interface& store = Store(group);
  // Uses each kind of styling once: a flag, name overrides and links. A part left out of the
  // stream would then show up as a difference after loading.
  store.GetElement(53002).flags = ELEMENT_HIDDEN;
  store.GetElement(73011).overrides.SetString(DESC_NAME, "Speed");
  store.GetElement(73011).overrides.SetString(DESC_SHORT_NAME, "Speed");
  store.GetElement(53001).links.SetLong(ELEMENT_LINK_DRIVER, 1);
  // One driver with two targets: Size of the second node and Inner of the driver's own node, so
  // links within a node are covered as well.
  for (LONG driven : {73001, 53011}) {
    store.GetElement(53001).links.SetLong(driven, 1);
    store.GetElement(driven).links.SetLong(ELEMENT_LINK_DRIVEN, 53001);
  }
  Edit(group, 53001, GeData(6.0));
  Edit(group, 73002, GeData(LONG(4)));
  EXPECT_EQ(Value(a, kInner), 6.0);
  // Taken after the edits and a further build, so it describes the same settled state that the
  // loaded document is compared with.
  const auto before = Elements(Build(group));

  const fs::path file = fs::path(::testing::TempDir()) / "node_group_round_trip.doc";
  ASSERT_TRUE(SaveDocument(f.doc(), Filename(file), 0));
  BaseDocument* loaded = LoadDocument(Filename(file), SCENEFILTER_OBJECTS);
  // The document is already in memory, so the file can go before any assertion is able to end the
  // test and leave it behind.
  fs::remove(file);
  ASSERT_NE(loaded, nullptr);
  BaseObject* again = loaded->GetFirstObject();
  const auto after = Elements(Build(again));
  std::set<LONG> idsBefore, idsAfter;
  for (const auto& [id, e] : before)
    if (id >= PUBLISH_FIRST_OFFSET) idsBefore.insert(id);
  for (const auto& [id, e] : after)
    if (id >= PUBLISH_FIRST_OFFSET) idsAfter.insert(id);
  EXPECT_EQ(idsAfter, idsBefore);
  // The id sets were found equal, so every id can be looked up in both maps. Parent, properties
  // and the group's stored value are each compared, since they travel separately: styling with the
  // store, values with the node's container.
  for (LONG id : idsBefore) {
    SCOPED_TRACE(id);
    EXPECT_EQ(after.at(id).first, before.at(id).first);
    EXPECT_EQ(after.at(id).second, before.at(id).second);
    EXPECT_EQ(again->GetDataInstance()->GetData(id), group->GetDataInstance()->GetData(id));
  }
  EXPECT_TRUE(after.at(53002).second.GetBool(DESC_HIDE));
  EXPECT_EQ(after.at(73011).second.GetString(DESC_NAME), String("Speed"));
  EXPECT_EQ(Value(again, 73001), 6.0);
  EXPECT_EQ(again->GetDataInstance()->GetLong(73002), 4);
  // The driver still drives both.
  C4D_Dynamic_Description_Interface& reread = Store(again);
  EXPECT_EQ(reread.elements.size(), store.elements.size());
  // An edit after loading proves that the links still work and were not merely stored: the new 2.0
  // has to reach 73001 and the Inner value of the first node.
  EditParameter(again, DescID(53001), GeData(2.0), loaded);
  EXPECT_EQ(Value(again, 73001), 2.0);
  EXPECT_EQ(Value(again->GetDown(), kInner), 2.0);
  BaseDocument::Free(loaded);
}

// ---- the styling stream ----

constexpr LONG kIdent = 'ketl';

// Returns the whole stream including its header, so two stores can be compared byte for byte. The
// cast is needed because `Write` is not const.
std::string StoreBytes(const C4D_Dynamic_Description_Interface& s) {
  HyperFile hf;
  EXPECT_TRUE(hf.OpenMemoryWrite(kIdent));
  EXPECT_TRUE(const_cast<C4D_Dynamic_Description_Interface&>(s).Write(nullptr, &hf));
  hf.Close();
  const auto& m = hf.GetMemory();
  return std::string(m.begin(), m.end());
}

// Fails as well when the header itself cannot be read, which happens with mutated bytes; the store
// is not touched in that case.
Bool ReadBytes(C4D_Dynamic_Description_Interface& s, const std::string& bytes) {
  HyperFile hf;
  if (!hf.OpenMemoryRead(kIdent, bytes.data(), LLONG(bytes.size()))) return FALSE;
  return s.Read(nullptr, &hf, 0);
}

TEST(PublishedStyling, AnEmptyStoreWritesOneZero) {
  C4D_Dynamic_Description_Interface empty;
  HyperFile hf;
  ASSERT_TRUE(hf.OpenMemoryWrite(kIdent));
  // The expected stream is built by hand from a single long, the element count 0, so the format is
  // checked without relying on the store's own writer.
  ASSERT_TRUE(hf.WriteLong(0));
  hf.Close();
  const std::string bytes = StoreBytes(empty);
  EXPECT_EQ(bytes, std::string(hf.GetMemory().begin(), hf.GetMemory().end()));
  C4D_Dynamic_Description_Interface back;
  EXPECT_TRUE(ReadBytes(back, bytes));
  EXPECT_TRUE(back.elements.empty());
}

TEST(PublishedStyling, BadStreamsFailTheRead) {
  // Writes a stream with a valid header and whatever the callback adds, so each case fails or
  // passes by its content alone.
  auto stream = [](auto&& write) {
    HyperFile hf;
    hf.OpenMemoryWrite(kIdent);
    write(hf);
    hf.Close();
    return std::string(hf.GetMemory().begin(), hf.GetMemory().end());
  };
  // An element begins with its id and flags after the count. A negative count reads as no elements
  // and succeeds. A huge one has to fail at the first missing element. Values carry their type in
  // the stream, so a real in place of the flags is refused.
  const struct {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"nothing after the header", stream([](HyperFile&) {}), false},
      {"a negative count", stream([](HyperFile& h) { h.WriteLong(-5); }), true},
      {"a huge count and no element", stream([](HyperFile& h) { h.WriteLong(0x7fffffff); }), false},
      {"an element cut short", stream([](HyperFile& h) { h.WriteLong(1), h.WriteLong(50001), h.WriteLong(2); }), false},
      {"a real where the flags go", stream([](HyperFile& h) { h.WriteLong(1), h.WriteLong(50001), h.WriteReal(2); }),
       false},
  };
  for (const auto& c : cases) {
    C4D_Dynamic_Description_Interface s;
    EXPECT_EQ(bool(ReadBytes(s, c.bytes)), c.ok) << c.what;
  }
}

TEST(PublishedStyling, MutatedStreamsReadOrFailWithoutHarm) {
  C4D_Dynamic_Description_Interface s;
  // Three elements that together fill the flags, overrides, links and parent fields, so mutations
  // can hit every part of the format.
  s.GetElement(53001).flags = ELEMENT_HIDDEN | ELEMENT_UNTITLED;
  s.GetElement(53001).overrides.SetString(DESC_NAME, "Speed");
  s.GetElement(53002).links.SetLong(ELEMENT_LINK_DRIVEN, 53001);
  s.GetElement(2000).parentGroup = ELEMENT_PARENT_TAB;
  const std::vector<std::string> corpus = {StoreBytes(s)};
  {
    C4D_Dynamic_Description_Interface back;
    // Makes sure the unmutated stream reads back and writes the same bytes; otherwise the mutants
    // would only exercise an early failure.
    ASSERT_TRUE(ReadBytes(back, corpus[0]));
    EXPECT_EQ(StoreBytes(back), corpus[0]);
  }
  // A negative number runs all mutants; otherwise only the given one runs, to repeat a single
  // failure.
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 400; ++i) {
    if (only >= 0 && i != only) continue;
    C4D_Dynamic_Description_Interface back;
    // The result is ignored on purpose, since a mutant may read or fail. What counts is that the
    // store stays small: a damaged element count must not create more elements than the few the
    // bytes can describe.
    ReadBytes(back, hostkit::Mutant(corpus, 5401, i));
    EXPECT_LE(back.elements.size(), 4u) << "mutant " << i;
  }
}

}  // namespace
