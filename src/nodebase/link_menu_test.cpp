/*
 * Tests a popup menu that links a node to an existing object, or creates a new object and links
 * that. A test fills the owner's container, scripts a choice through hostkit (none counts as a
 * cancel), calls a menu function, then reads back the recorded popup, the link or list, the undo
 * steps and the change events. Entry ids are 900000 plus the index over candidates and further
 * objects together, and a hidden object still uses up its index. The choice has to be set before
 * the call, because the menu function returns with the result already applied.
 */
#include "nodebase/link_menu.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/object_collector.h"
#include "core/scene_test_fixture.h"
#include "host/base_document.h"
#include "hostkit/hostkit.h"

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::iBase;
using scene_fixture::ProbeObject;

constexpr LONG kOwner = 1399501;           // a node with a link field and an object list
constexpr LONG kScalarProperty = 1300037;  // the node the property commands stand for
// As a create entry this command makes a kScalarProperty node that holds property 2 and is named
// "Age".
constexpr LONG kAgeCommand = 1300043;
constexpr LONG kLink = 1000;
constexpr LONG kList = 1001;
// This suite registers no type under this id, so choosing it shows what happens when an object
// cannot be created.
constexpr LONG kUnknownPlugin = 1399599;

// Remembers the documents it was prepared for.
class PropertyNode : public ObjectData {
 public:
  Bool Message(GeListNode* node, LONG type, void* data) override {
    if (type == MSG_MENUPREPARE) prepared.push_back(static_cast<BaseDocument*>(data));
    return TRUE;
  }
  std::vector<BaseDocument*> prepared;
};

// Gives a test one owner and four top-level host objects in a fresh document, with helpers that
// read the menu and the owner's parameters back.
class LinkMenu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(hostkit::RegisterTestType(kOwner, hostimpl::NodeKind::Object, nullptr));
    ASSERT_TRUE(
        hostkit::RegisterTestType(kScalarProperty, hostimpl::NodeKind::Object, hostkit::AllocData<PropertyNode>));
  }
  void SetUp() override {
    // Change events and held keys are kept outside the fixture, so what an earlier test left there
    // would shift the counts and the place of insertion.
    hostimpl::ClearDocumentChangeEvents();
    hostimpl::ReleaseAllInput();
    owner = f.Add(kOwner, "owner");
    for (const char* name : {"a", "b", "c", "d"}) hosts.push_back(f.Add(Onull, name));
  }
  void TearDown() override { hostimpl::ReleaseAllInput(); }

  // An engine object standing for `host` (null: an object whose host is gone).
  iBase* Candidate(BaseObject* host) {
    // The vector owns the probe and the caller gets a plain pointer. That pointer stays valid when
    // the vector grows, since growth moves the unique_ptr and not the object it holds.
    objects.push_back(std::make_unique<ProbeObject>(host, nullptr));
    return objects.back().get();
  }
  // Null while the container has no list at kList, for example after FlushAll; callers check for
  // that before they use it.
  InExcludeData* List() {
    return static_cast<InExcludeData*>(
        owner->GetDataInstance()->GetCustomDataType(kList, CUSTOMDATATYPE_INEXCLUDE_LIST));
  }
  // Gives the listed objects in list order. A missing list and an empty one both give an empty
  // vector, so a test that cares about the difference asks List() itself.
  std::vector<BaseList2D*> ListedObjects() {
    std::vector<BaseList2D*> out;
    if (InExcludeData* l = List())
      for (LONG i = 0; i < l->GetObjectCount(); ++i) out.push_back(l->ObjectFromIndex(f.doc(), i));
    return out;
  }
  BaseList2D* Linked() { return owner->GetDataInstance()->GetLink(kLink, f.doc()); }
  // Reads the latest popup, so at least one menu must have been opened before the call: back() on
  // an empty request list is undefined.
  std::vector<LONG> ShownIds() {
    std::vector<LONG> ids;
    for (const auto& e : hostimpl::PopupEntries(hostkit::PopupRequests().back().menu)) ids.push_back(e.id);
    return ids;
  }
  // Counts the top-level objects, plus one for each that has a child, however many children there
  // are. That is enough to notice one created object: the owner and four hosts give 5, and a new
  // sibling or a first child of the owner gives 6.
  LONG CountObjects() {
    LONG n = 0;
    for (BaseObject* op = f.doc()->GetFirstObject(); op; op = op->GetNext()) n += 1 + (op->GetDown() ? 1 : 0);
    return n;
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* owner = nullptr;
  std::vector<BaseObject*> hosts;
  // Declared last and so destroyed first: the probes go before the document whose objects they
  // were built on.
  std::vector<std::unique_ptr<ProbeObject>> objects;
};

TEST_F(LinkMenu, OffersWhatIsNotLinkedYetAndTheCreateEntriesOfItsMode) {
  // The middle kind has id 0 and is expected to produce no entry, so a full create section shows
  // two ids and not three.
  const std::vector<LinkMenuEntry> kinds = {{1300036, "Particle Group"}, {0, ""}, {Onull, "Null"}};
  // With the visible objects the candidates are hosts[0], a gone host, the owner and the linked
  // hosts[1], at indices 0 to 3, and the further objects take 4 and 5. Hence 900000, 900004 and
  // 900005 are shown. The last two rows use the same mode and differ in whether an object is
  // visible, which decides if the create entries appear.
  const struct {
    Bool inExclude;
    LONG mode;
    bool onlyHidden;  // every candidate is left out: gone, the owner itself, or linked
    std::vector<LONG> shown;
  } cases[] = {
      {TRUE, LINKMENU_CREATE_NONE, false, {900000, 900004, 900005}},
      {FALSE, LINKMENU_CREATE_ALWAYS, false, {900000, 900004, 900005, 1300036, Onull}},
      {TRUE, LINKMENU_CREATE_IF_NONE_SHOWN, false, {900000, 900004, 900005}},
      {FALSE, LINKMENU_CREATE_IF_NONE_SHOWN, true, {1300036, Onull}},
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.inExclude) + " mode " + std::to_string(c.mode);
    BaseContainer* bc = owner->GetDataInstance();
    // Drops the link or list of the previous case, so that one object is linked in the mode under
    // test.
    bc->FlushAll();
    if (c.inExclude)
      hostkit::AddToList(owner, kList, hosts[1]);
    else
      bc->SetLink(kLink, hosts[1]);
    std::vector<iBase*> candidates = {Candidate(nullptr), Candidate(owner), Candidate(hosts[1])};
    std::vector<BaseList2D*> further;
    if (!c.onlyHidden) {
      // Goes to the front, so the three hidden candidates lie between the visible ones and a menu
      // that numbered just the shown entries would give 900001 where 900004 is expected.
      candidates.insert(candidates.begin(), Candidate(hosts[0]));
      further = {hosts[2], hosts[3]};
    }
    // The create section takes the first id after the objects, hidden ones included: 900000 + 4 +
    // 2 = 900006 with visible objects, 900000 + 3 = 900003 without.
    const LONG createId = 900000 + LONG(candidates.size() + further.size());
    // A copy, not a reference: the comparison after the cancelled menu needs the values from
    // before the call.
    const BaseContainer before = *bc;
    const ULONG dirty = owner->GetDirty(DIRTYFLAGS_DATA);

    EXPECT_FALSE(
        ShowLinkMenu(FALSE, candidates, further, owner, bc, c.inExclude ? kList : kLink, kinds, c.inExclude, c.mode, 0))
        << label;
    ASSERT_FALSE(hostkit::PopupRequests().empty());
    const hostimpl::PopupRequest req = hostkit::PopupRequests().back();
    EXPECT_EQ(req.flags, 136);
    EXPECT_EQ(ShownIds(), c.shown) << label;
    EXPECT_EQ(req.menu.GetType(0), DA_STRING) << "a separator follows the objects";
    const BaseContainer* create = req.menu.GetContainerInstance(createId);
    // Onull closes the expected ids exactly when create entries are due, so it doubles as the flag
    // for the section.
    EXPECT_EQ(create != nullptr, c.shown.back() == Onull) << label;
    if (create) {
      EXPECT_EQ(create->GetString(POPUPMENU_TITLE), String("Create.."));
      EXPECT_EQ(create->GetString(1300036), String("CMD"));
    }
    // Cancelled: nothing changes.
    EXPECT_EQ(*bc, before) << label;
    EXPECT_EQ(owner->GetDirty(DIRTYFLAGS_DATA), dirty) << label;
    // A failing undo shows that the cancelled menu did not even open an empty undo step.
    EXPECT_FALSE(f.doc()->DoUndo()) << label;
    EXPECT_EQ(hostimpl::DocumentChangeEvents(), 0) << label;
  }
  // The first request is the one of the first case, where hosts[0] leads the candidates.
  const auto entries = hostimpl::PopupEntries(hostkit::PopupRequests().front().menu);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].text, "a&i5140&") << "the name, then the type for the icon";
}

TEST_F(LinkMenu, AChosenEntryLinksTheCandidateOfItsOwnIndexInOneUndoStep) {
  for (Bool inExclude : {TRUE, FALSE}) {
    BaseContainer* bc = owner->GetDataInstance();
    bc->FlushAll();
    if (inExclude)
      hostkit::AddToList(owner, kList, hosts[1]);
    else
      bc->SetLink(kLink, hosts[1]);
    // The ids are 900000, 900001 and 900002, and the middle one is hidden because hosts[1] is
    // linked. Shown entry 1 therefore has id 900002 and must lead to hosts[2]; taking the shown
    // position as the candidate index would link hosts[1] again.
    const std::vector<iBase*> candidates = {Candidate(hosts[0]), Candidate(hosts[1]), Candidate(hosts[2])};
    hostkit::ChoosePopupEntry(1);  // the second shown entry: c, since b is linked already
    // Cleared after the setup, so the single event expected below belongs to the menu call.
    hostimpl::ClearDocumentChangeEvents();

    EXPECT_TRUE(
        ShowNodeLinkMenu(FALSE, candidates, owner, inExclude ? kList : kLink, {}, inExclude, LINKMENU_CREATE_NONE, 4));
    EXPECT_EQ(ShownIds(), (std::vector<LONG>{900000, 900002}));
    if (inExclude) {
      EXPECT_EQ(ListedObjects(), (std::vector<BaseList2D*>{hosts[1], hosts[2]}));
      // The new entry sits at index 1, behind the one already listed, and carries the 4 passed to
      // the menu as its entry flags.
      EXPECT_EQ(List()->GetFlags(1), 4);
    } else {
      EXPECT_EQ(Linked(), hosts[2]);
    }
    EXPECT_EQ(hostimpl::DocumentChangeEvents(), 1);

    ASSERT_TRUE(f.doc()->DoUndo());
    if (inExclude)
      EXPECT_EQ(ListedObjects(), (std::vector<BaseList2D*>{hosts[1]}));
    else
      EXPECT_EQ(Linked(), hosts[1]);
    // A second undo finds nothing, so the change of the link or list was not split over several
    // steps.
    EXPECT_FALSE(f.doc()->DoUndo()) << "one step";
  }
}

TEST_F(LinkMenu, ChosenKindsAreCreatedBesideTheNodeAndLinked) {
  const std::vector<LinkMenuEntry> kinds = {{kAgeCommand, "PP::Age"}, {Onull, "Null"}, {kUnknownPlugin, "None"}};
  // The rows cross the insertion key with the node group flag, so that neither can stand in for
  // the other. A value of -1 means the object gets no property value, and its name is then not
  // checked.
  const struct {
    LONG chosen;
    bool keyHeld, fromNodeGroup;
    LONG type;  // 0: nothing is created
    LONG value;
    const char* name;
  } cases[] = {
      {kAgeCommand, false, false, kScalarProperty, 2, "Age"},
      {kAgeCommand, true, true, kScalarProperty, 2, "Age"},
      {Onull, false, true, Onull, -1, nullptr},
      {Onull, true, false, Onull, -1, nullptr},
      {kUnknownPlugin, false, false, 0, -1, nullptr},
  };
  for (const auto& c : cases) {
    hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, LINKMENU_INSERT_AFTER_KEY, c.keyHeld);
    hostimpl::ClearDocumentChangeEvents();
    const LONG objectsBefore = CountObjects();
    hostkit::ChoosePopupId(c.chosen);
    // Answers TRUE for the unknown plugin as well: the result tells that an entry was chosen, not
    // that an object was made.
    EXPECT_TRUE(ShowNodeLinkMenu(c.fromNodeGroup, {}, owner, kLink, kinds, FALSE, LINKMENU_CREATE_ALWAYS));
    const std::string label = std::to_string(c.chosen) + (c.keyHeld ? " after" : " under");
    if (!c.type) {
      EXPECT_EQ(CountObjects(), objectsBefore) << label;
      // The link is still null here because the cases before were undone, each taking its own link
      // away.
      EXPECT_EQ(Linked(), nullptr) << label;
      EXPECT_EQ(hostimpl::DocumentChangeEvents(), 0) << label;
      continue;
    }
    // With the key held the new object is the owner's next sibling, ahead of hosts[0]; without it,
    // the owner's first child. The owner is at the top level, so a sibling has no parent.
    BaseObject* made = c.keyHeld ? owner->GetNext() : owner->GetDown();
    ASSERT_NE(made, nullptr) << label;
    EXPECT_EQ(made->GetType(), c.type) << label;
    EXPECT_EQ(made->GetUp(), c.keyHeld ? nullptr : owner) << label;
    EXPECT_EQ(Linked(), made) << label;
    const BaseContainer* data = made->GetDataInstance();
    if (c.value >= 0) {
      // The default of -7 occurs in no row, so a missing value cannot pass for an expected one.
      EXPECT_EQ(data->GetLong(CREATEHOSTOBJECT_VALUE_ID, -7), c.value) << label;
      EXPECT_EQ(made->GetName(), String(c.name)) << label;
      // The node must have been told about the document exactly once, which the one-element vector
      // checks along with the pointer.
      auto* node = dynamic_cast<PropertyNode*>(made->GetNodeData());
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->prepared, (std::vector<BaseDocument*>{f.doc()})) << label;
    } else {
      EXPECT_EQ(data->GetType(CREATEHOSTOBJECT_VALUE_ID), DA_NIL) << label;
    }
    BaseTag* tag = made->GetFirstTag();
    // Holds in both directions: the tag is there when the menu comes from a node group, and is not
    // the first tag otherwise.
    EXPECT_EQ(tag && tag->GetType() == LINKMENU_NODE_GROUP_TAG, c.fromNodeGroup) << label;
    // Creating the object and linking it are announced together, as one change.
    EXPECT_EQ(hostimpl::DocumentChangeEvents(), 1) << label;

    // One undo takes the object and the link away again.
    ASSERT_TRUE(f.doc()->DoUndo()) << label;
    EXPECT_EQ(CountObjects(), objectsBefore) << label;
    EXPECT_EQ(Linked(), nullptr) << label;
  }
}

// Materials have no place in the object tree: their menus put new objects at the top level,
// whatever keys are held.
TEST_F(LinkMenu, AtTopLevelCreatesFirstInTheDocumentWhateverTheKeys) {
  const std::vector<LinkMenuEntry> kinds = {{kAgeCommand, "PP::Age"}, {Onull, "Null"}};
  const struct {
    LONG chosen;
    bool keyHeld;
    LONG type, value;
  } cases[] = {
      {kAgeCommand, false, kScalarProperty, 2},
      {Onull, true, Onull, -1},
  };
  for (const auto& c : cases) {
    hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, LINKMENU_INSERT_AFTER_KEY, c.keyHeld);
    hostkit::ChoosePopupId(c.chosen);
    // The closing TRUE asks for the top level. It overrides the key, which is held in the second
    // row and would otherwise put the object after the owner.
    EXPECT_TRUE(ShowLinkMenu(FALSE, {}, {}, owner, owner->GetDataInstance(), kLink, kinds, FALSE,
                             LINKMENU_CREATE_ALWAYS, 0, TRUE));
    BaseObject* made = f.doc()->GetFirstObject();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetType(), c.type);
    EXPECT_EQ(made->GetUp(), nullptr);
    EXPECT_EQ(owner->GetDown(), nullptr);
    EXPECT_EQ(Linked(), made);
    // For the null object -1 is the default handed to GetLong, so that row passes when no value is
    // stored.
    EXPECT_EQ(made->GetDataInstance()->GetLong(CREATEHOSTOBJECT_VALUE_ID, -1), c.value);
    ASSERT_TRUE(f.doc()->DoUndo());
    EXPECT_EQ(Linked(), nullptr);
  }
}

TEST_F(LinkMenu, NothingOpensWithoutAnActiveDocument) {
  SetActiveDocument(nullptr);
  // Scripts a choice that would link hosts[0] if a popup did open, so the null link at the end is
  // a real check.
  hostkit::ChoosePopupEntry(0);
  EXPECT_FALSE(ShowNodeLinkMenu(FALSE, {Candidate(hosts[0])}, owner, kLink, {}, FALSE, LINKMENU_CREATE_ALWAYS));
  EXPECT_TRUE(hostkit::PopupRequests().empty());
  EXPECT_EQ(Linked(), nullptr);
  // Makes the fixture's document active again before the fixture is torn down.
  SetActiveDocument(f.doc());
}

}  // namespace

TEST_F(LinkMenu, SetObjectLinkParameterLinksOrAddsToAnExistingList) {
  // Link mode replaces what was linked; the entry flags play no part.
  owner->GetDataInstance()->SetLink(kLink, hosts[0]);
  // The 7 has nowhere to go in link mode, as a plain link holds no entry flags.
  SetObjectLinkParameter(owner, hosts[1], kLink, FALSE, 7);
  EXPECT_EQ(Linked(), hosts[1]);

  // List mode on a node without that list leaves the node alone.
  SetObjectLinkParameter(owner, hosts[2], kList, TRUE, 2);
  EXPECT_EQ(List(), nullptr);

  // With a list the object joins the entries already there, with its flags.
  hostkit::AddToList(owner, kList, hosts[0], 1);
  SetObjectLinkParameter(owner, hosts[2], kList, TRUE, 2);
  EXPECT_EQ(ListedObjects(), (std::vector<BaseList2D*>{hosts[0], hosts[2]}));
  ASSERT_NE(List(), nullptr);
  EXPECT_EQ(List()->GetFlags(1), 2);

  // A null node is a no-op.
  SetObjectLinkParameter(nullptr, hosts[3], kLink, FALSE, 0);
}

TEST_F(LinkMenu, HostObjectMenuOffersTheDocumentsSplinesButNotTheNodeOrItsLink) {
  // A node that is a spline itself, linking one spline already.
  constexpr LONG kSplineNode = 1399502;
  // Registered with the spline flag, so the collector picks the node up by that flag although its
  // type is not Ospline.
  ASSERT_TRUE(hostkit::RegisterTestType(kSplineNode, hostimpl::NodeKind::Object, nullptr, OBJECT_ISSPLINE));
  BaseObject* inner = f.Add(Ospline, "inner", hosts[0]);
  BaseObject* nested = f.Add(Ospline, "nested", inner);
  BaseObject* node = f.Add(kSplineNode, "follow", hosts[1]);
  BaseObject* linked = f.Add(Ospline, "linked");
  BaseObject* last = f.Add(Ospline, "last", hosts[3]);
  node->GetDataInstance()->SetLink(kLink, linked);

  std::vector<BaseObject*> splines;
  CollectHostObjectsOfType(f.doc(), splines, OBJECT_ISSPLINE, Ospline, nullptr);
  // The order is depth first, parents before children and siblings in turn. The ids expected below
  // rest on it: inner is 0, nested 1, the node 2, last 3 and linked 4.
  ASSERT_EQ(splines, (std::vector<BaseObject*>{inner, nested, node, last, linked}));
  const std::vector<BaseList2D*> candidates(splines.begin(), splines.end());
  const std::vector<LinkMenuEntry> kinds = {{5175, "Spline"}, {5176, "Spline"}, {1300155, "Particle Tracer"}};

  // Id 900003 is the candidate at index 3, last, although it is the third entry shown.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID + 3);
  EXPECT_TRUE(BuildLinkPopupEx(FALSE, candidates, {hosts[2], nullptr}, node, node->GetDataInstance(), kLink, kinds,
                               FALSE, LINKMENU_CREATE_ALWAYS, 0));
  // The node (index 2) and the linked spline (index 4) keep their ids unshown; the further
  // entries go on from 900005, a null one unshown.
  EXPECT_EQ(ShownIds(), (std::vector<LONG>{900000, 900001, 900003, 900005, 5175, 5176, 1300155}));
  // Five candidates and two further entries, the null one included, put the section at 900000 + 7.
  EXPECT_NE(hostkit::PopupRequests().back().menu.GetContainerInstance(900007), nullptr) << "the create section";
  EXPECT_EQ(node->GetDataInstance()->GetLink(kLink, f.doc()), last);

  // Nothing to offer: only the create section.
  hostkit::CancelPopup();
  EXPECT_FALSE(BuildLinkPopupEx(TRUE, {}, {}, node, node->GetDataInstance(), kLink, kinds, FALSE,
                                LINKMENU_CREATE_ALWAYS, 0));
  EXPECT_EQ(ShownIds(), (std::vector<LONG>{5175, 5176, 1300155}));

  // In list mode the listed objects are left out; a choice joins the list with its flags.
  hostkit::AddToList(node, kList, inner);
  // Candidate 1 is nested. The single link plays no part in list mode, so last, which it now
  // holds, is offered as well.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID + 1);
  BuildLinkPopupEx(FALSE, candidates, {}, node, node->GetDataInstance(), kList, kinds, TRUE, LINKMENU_CREATE_NONE, 2);
  EXPECT_EQ(ShownIds(), (std::vector<LONG>{900001, 900003, 900004}));
  const auto* list =
      static_cast<InExcludeData*>(node->GetDataInstance()->GetCustomDataType(kList, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetObjectCount(), 2);
  EXPECT_EQ(list->ObjectFromIndex(f.doc(), 1), nested);
  EXPECT_EQ(list->GetFlags(1), 2);
}
