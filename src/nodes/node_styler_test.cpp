/*
 * Calls the styler's tree callbacks directly, most of the time without a window, on a node group
 * whose element list is written by hand. The fixture makes that group active and builds the rows;
 * a test then finds a row by name, runs a callback on it and reads the group's store for the
 * styling left behind. The callbacks find the group through the document's active object, so
 * clearing it must turn each of the tested calls into a refusal. The last test goes through the
 * opener and a dialog instead, to cover closing, reopening and refreshing.
 */
#include "nodes/node_styler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/input.h"
#include "hostkit/hostkit.h"
#include "nodebase/tolum_node.h"
#include "nodes/icon_test_node.h"
#include "nodes/node_group.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using Element = TreeView_Element<int>;
using System = TreeViewDialog<DescriptionElement>::System;

// The two type ids differ, yet a driver of the first may drive an entry of the second; the driver
// test relies on that exception.
constexpr LONG kLinkType = 133, kInExclude = 1009290;

// `parent` is the id of the enclosing group, with -1 for the top level. It has to agree with the
// row's place between its group and the matching stop row.
DescriptionElement Row(const char* name, LONG id, LONG dtype, LONG parent, GeListNode* node = nullptr) {
  DescriptionElement r;
  r.name = name;
  r.id = id;
  r.dtype = dtype;
  r.parent = parent;
  r.node = node;
  r.count = 1;
  return r;
}

// A node group, active, whose element list is a tab (5) holding the groups "Inner" (7) with five
// parameters and "Other" (9).
struct Styler {
  Styler() : types({ID_TOLUM_NODE_GROUP}) {
    // Uses EXPECT because a fatal assertion cannot be used in a constructor.
    EXPECT_TRUE(hostkit::RegisterTestType(ID_TOLUM_NODE_GROUP, hostimpl::NodeKind::Object,
                                          hostkit::AllocData<C4D_Group_Object>, 0, TRUE));
    op = f.Add(ID_TOLUM_NODE_GROUP, "group");
    f.doc()->SetActiveObject(op);
    group = dynamic_cast<C4D_Group_Object*>(op->GetNodeData());
    // A stop row closes the innermost open group. In the list below the first one ends Inner after
    // Apply, the second ends Other and the third ends Tab.
    const DescriptionElement stop = Row("Folder Stop", -1, DTYPE_GROUP, -1);
    group->store.elementList = {Row("Tab", 5, DTYPE_GROUP, -1),       Row("Inner", 7, DTYPE_GROUP, 5),
                                Row("Size", 50001, DA_REAL, 7),       Row("Strength", 50002, DA_REAL, 7),
                                Row("Count", 50003, DA_LONG, 7),      Row("Link", 50004, kLinkType, 7),
                                Row("List", 50005, kInExclude, 7),    Row("Apply", 50006, DTYPE_BUTTON, 7),
                                stop,                                 Row("Other", 9, DTYPE_GROUP, 5),
                                stop,                                 stop};
    // The list has twelve entries, and the three stops make no row, which leaves 9.
    group->store.elementCount = 9;  // the rows a build makes
    // The viewer shows no rows for a group whose values were not pulled; the last test clears this
    // to see the tree empty itself.
    group->store.valuesPulled = TRUE;
    store.BuildAll(group->store.elementList, 0);
  }
  // An unknown name gives null, which the callbacks accept quietly, so a misspelt row shows up as
  // an unmet expectation rather than a crash.
  Element* R(const char* name) {
    for (Element* e : store.elements)
      if (e->name.Std() == name) return e;
    return nullptr;
  }
  // The menu starts empty, so the result is just what the callback added, in order, each entry as
  // its id, a space and its text.
  std::vector<std::string> Menu(const char* row) {
    BaseContainer menu;
    fn.CreateContextMenu(&store, doc(), R(row), kColumnTree, &menu);
    std::vector<std::string> out;
    for (LONG i = 0; i < menu.GetCount(); ++i)
      out.push_back(std::to_string(menu.GetIndexId(i)) + " " + menu.GetString(menu.GetIndexId(i)).Std());
    return out;
  }
  // Calls the entry without asking whether the menu would offer it, so a test has to check Menu()
  // separately.
  void Call(LONG entry, const char* row) { EXPECT_TRUE(fn.ContextMenuCall(entry, &store, doc(), R(row), kColumnTree)); }
  BaseDocument* doc() { return f.doc(); }

  // Declared before the document fixture, so the type scope is set up first and torn down after
  // the document and its nodes are gone.
  hostkit::NodeTypeScope types;
  hostkit::DocFixture f;
  BaseObject* op = nullptr;
  C4D_Group_Object* group = nullptr;
  System store;
  C4D_TreeView_NodeGroup fn;
};

TEST(NodeStyler, GroupsMoveOnlyIntoOtherGroupsOfNoGreaterId) {
  Styler s;
  hostimpl::ClearLogs();
  struct Case {
    const char* target;
    LONG dragType;
    const char* dragged;
    LONG want;
    // Whether the call logs its two lines. Only a group refused over another group does; an
    // accepted drop and a mix with a parameter log nothing.
    bool lines;
  };
  // With Tab 5, Inner 7 and Other 9, Inner cannot go under Other because 9 is greater than 7, nor
  // under Tab because 5 is its group already. Other fits under Inner: 7 is less than 9, and its
  // own group is 5.
  const Case cases[] = {
      {"Other", kRowGroup, "Inner", INSERT_NONE, true},  // a greater id
      {"Tab", kRowGroup, "Inner", INSERT_NONE, true},    // already its group
      {"Inner", kRowGroup, "Other", INSERT_UNDER, false},
      {"Inner", kRowItem, "Other", INSERT_NONE, false},
      {"Size", kRowGroup, "Other", INSERT_NONE, false},
  };
  for (const Case& c : cases) {
    hostimpl::ClearLogs();
    Bool copy = FALSE;
    EXPECT_EQ(s.fn.AcceptDragObject(&s.store, s.doc(), s.R(c.target), c.dragType, s.R(c.dragged), copy), c.want)
        << c.target << " " << c.dragged;
    EXPECT_EQ(hostimpl::ConsoleLines().size(), c.lines ? 2u : 0u) << c.target << " " << c.dragged;
  }
  hostimpl::ClearLogs();
  Bool copy = FALSE;
  s.fn.AcceptDragObject(&s.store, s.doc(), s.R("Tab"), kRowGroup, s.R("Inner"), copy);
  // Each line gives the parent's id, then the row's own: the target Tab is -1 and 5, the dragged
  // Inner is 5 and 7. Console and status bar get the same text.
  const std::vector<std::string> lines{"Mouse Group ID: -1 / Mouse Element ID: 5",
                                       "Drag Group ID: 5 / Drag Element ID: 7"};
  EXPECT_EQ(hostimpl::ConsoleLines(), lines);
  EXPECT_EQ(hostimpl::StatusLines(), lines);

  EXPECT_EQ(s.fn.DragStart(&s.store, s.doc(), s.R("Tab")), 0);  // a top-level tab
  EXPECT_EQ(s.fn.DragStart(&s.store, s.doc(), s.R("Size")), 0);
  EXPECT_EQ(s.fn.DragStart(&s.store, s.doc(), s.R("Other")), 1);
  EXPECT_EQ(hostimpl::StatusLines().back(), "Group ID: 5 / Element ID: 9");

  // The count is taken before the drop, because only its growth tells that the group was asked to
  // build its description again.
  const ULONG dirty = s.op->GetDirty(DIRTYFLAGS_DESCRIPTION);
  s.fn.InsertObject(&s.store, s.doc(), s.R("Inner"), kRowGroup, s.R("Other"), INSERT_UNDER, FALSE);
  EXPECT_EQ(s.group->store.FindElement(9)->parentGroup, 7);
  EXPECT_GT(s.op->GetDirty(DIRTYFLAGS_DESCRIPTION), dirty);
}

TEST(NodeStyler, FlagCellsToggleAndAPlainElementGoesAway) {
  Styler s;
  auto draw = [&](const char* row, LONG col) {
    TreeViewCanvas cell;
    DrawInfo info{&cell, 0, 0, 16, 16};
    s.fn.DrawCell(&s.store, s.doc(), s.R(row), col, &info, GeData());
    return cell.ops;
  };
  // An unset flag draws no filling, so the extra steps checked further down come from the flag
  // alone.
  EXPECT_EQ(draw("Size", kColumnHide).size(), 4u);  // black edges only, pen back to 1000
  EXPECT_TRUE(s.fn.MouseDown(&s.store, s.doc(), s.R("Size"), kColumnHide, BaseContainer(), FALSE));
  // Bit 1 is the hide flag. TestFlag takes a bit number, not a mask.
  EXPECT_TRUE(s.group->TestFlag(50001, 1));
  const auto ops = draw("Size", kColumnHide);
  // A set flag adds two steps, the coloured pen and the square drawn with it. In a cell of 16
  // pixels the square covers 6 to 9, which leaves 6 on either side.
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[3].colour, Vector(0.9, 0.2, 0.0));
  EXPECT_EQ(std::vector<LONG>({ops[4].x1, ops[4].y1, ops[4].x2, ops[4].y2}), (std::vector<LONG>{6, 6, 9, 9}));
  GeData text;
  // A hidden entry gets grey text. The colour for the selected state may be null and is then left
  // out.
  s.fn.GetColors(&s.store, s.doc(), s.R("Size"), &text, nullptr);
  EXPECT_EQ(text.GetVector(), Vector(0.3, 0.3, 0.3));

  // dabl is "untitled" (bit 3) on a group row, "disabled" (bit 2) on a parameter.
  EXPECT_TRUE(s.fn.MouseDown(&s.store, s.doc(), s.R("Inner"), kColumnDabl, BaseContainer(), FALSE));
  EXPECT_TRUE(s.fn.MouseDown(&s.store, s.doc(), s.R("Count"), kColumnDabl, BaseContainer(), FALSE));
  EXPECT_TRUE(s.group->TestFlag(7, 3));
  EXPECT_TRUE(s.group->TestFlag(50003, 2));

  // The second click clears the flag, and an element left with no styling at all is taken out of
  // the store, hence the null.
  EXPECT_TRUE(s.fn.MouseDown(&s.store, s.doc(), s.R("Size"), kColumnHide, BaseContainer(), FALSE));
  EXPECT_EQ(s.group->store.FindElement(50001), nullptr);
  // A name override counts as styling, so clearing the disabled flag below must not drop this
  // element.
  s.group->GetElement(50003).overrides.SetString(DESC_NAME, "N");
  EXPECT_TRUE(s.fn.MouseDown(&s.store, s.doc(), s.R("Count"), kColumnDabl, BaseContainer(), FALSE));
  EXPECT_NE(s.group->store.FindElement(50003), nullptr);  // still renamed
  // FALSE tells the tree that the click was not used, so clicks in the name column keep their
  // normal effect.
  EXPECT_FALSE(s.fn.MouseDown(&s.store, s.doc(), s.R("Count"), kColumnTree, BaseContainer(), FALSE));
  // The root may be null, since the click is resolved through the document and the row.
  EXPECT_TRUE(s.fn.MouseDown(nullptr, s.doc(), s.R("Count"), kColumnHide, BaseContainer(), FALSE));
}

TEST(NodeStyler, DoubleClickRenamesOrWithControlMakesATab) {
  Styler s;
  hostkit::DialogScope dialogs;
  hostkit::AnswerRename("Speed");
  EXPECT_TRUE(s.fn.DoubleClick(&s.store, s.doc(), s.R("Strength"), kColumnTree, BaseContainer()));
  const QUARN_GLOBAL::ElementSettings* e = s.group->store.FindElement(50002);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->overrides.GetString(DESC_NAME).Std(), "Speed");
  // A rename sets both the long and the short name, so the entry reads the same wherever either is
  // shown.
  EXPECT_EQ(e->overrides.GetString(DESC_SHORT_NAME).Std(), "Speed");
  // A cancelled prompt still counts as a handled double click, but it must not leave an empty
  // element in the store.
  hostkit::CancelRename();
  EXPECT_TRUE(s.fn.DoubleClick(&s.store, s.doc(), s.R("Size"), kColumnTree, BaseContainer()));
  EXPECT_EQ(s.group->store.FindElement(50001), nullptr);

  // The key is taken from the input state and not from the mouse container, which is empty here.
  ASSERT_TRUE(hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_CONTROL, TRUE));
  const ULONG dirty = s.op->GetDirty(DIRTYFLAGS_DESCRIPTION);
  EXPECT_TRUE(s.fn.DoubleClick(&s.store, s.doc(), s.R("Other"), kColumnTree, BaseContainer()));
  // The held key is global state, so it is released at once and cannot reach later checks or
  // tests.
  hostimpl::ReleaseAllInput();
  EXPECT_EQ(s.group->store.FindElement(9)->parentGroup, 1000491);
  EXPECT_GT(s.op->GetDirty(DIRTYFLAGS_DESCRIPTION), dirty);
}

TEST(NodeStyler, DriverMenusFollowTheDriverState) {
  Styler s;
  using V = std::vector<std::string>;
  // Outside the driver mode a plain parameter offers only to become a driver. Groups and buttons
  // hold no value to pass on and offer nothing.
  EXPECT_EQ(s.Menu("Size"), V{"900010 Set Driver"});
  EXPECT_EQ(s.Menu("Inner"), V{});
  EXPECT_EQ(s.Menu("Apply"), V{});
  s.Call(kMenuSetDriver, "Size");
  EXPECT_TRUE(s.fn.driverMode);
  EXPECT_EQ(s.Menu("Strength"), (V{"900011 Set Driven", "900015 End Driver Mode"}));
  EXPECT_EQ(s.Menu("Count"), V{"900015 End Driver Mode"});  // another type
  EXPECT_EQ(s.Menu("Size"), V{"900015 End Driver Mode"});
  s.Call(kMenuSetDriven, "Strength");
  // A link is stored at both ends: the driven element keeps the driver's id under key 2, and the
  // driver keeps a 1 under the driven id. Code that changes one end has to change the other.
  EXPECT_EQ(s.group->store.FindElement(50002)->links.GetLong(2), 50001);
  EXPECT_EQ(s.group->store.FindElement(50001)->links.GetLong(50002), 1);
  // An entry that is already driven is no longer offered as driven or as a driver; its link has to
  // be removed first.
  EXPECT_EQ(s.Menu("Strength"), (V{"900013 Remove Driven State", "900015 End Driver Mode"}));
  GeData background;
  s.fn.GetBackgroundColor(&s.store, s.doc(), s.R("Strength"), 0, &background);
  EXPECT_EQ(background.GetVector(), Vector(0.0, 0.2, 0.0));
  // Ending the mode forgets the chosen driver but leaves the links, which is why both rows offer
  // their removal afterwards.
  s.Call(kMenuEndDriverMode, "Size");
  EXPECT_FALSE(s.fn.driverMode);
  EXPECT_EQ(s.fn.driverId, -1);
  EXPECT_EQ(s.Menu("Strength"), V{"900013 Remove Driven State"});
  EXPECT_EQ(s.Menu("Size"), (V{"900014 Restart Driving", "900012 Remove Driver and associated driven"}));

  // A link driver may drive an in/exclude list; restarting takes the driver's own type.
  s.Call(kMenuSetDriver, "Link");
  EXPECT_EQ(s.Menu("List"), (V{"900011 Set Driven", "900015 End Driver Mode"}));
  // Restarting replaces the driver chosen before, here Link by Size, so the accepted type changes
  // and the list no longer fits.
  s.Call(kMenuRestartDriving, "Size");
  EXPECT_EQ(s.fn.driverType, DA_REAL);
  EXPECT_EQ(s.Menu("List"), V{"900015 End Driver Mode"});
  EXPECT_EQ(s.Menu("Link"), V{"900015 End Driver Mode"});  // itself a driver

  // Removing the driven state clears both ends: the driven element's link and the driver's entry
  // for 50002.
  s.Call(kMenuRemoveDriven, "Strength");
  EXPECT_EQ(s.group->store.FindElement(50002)->links.GetCount(), 0);
  EXPECT_FALSE(s.group->HasLink(50001, 50002));
  // The restart above left Size as the active driver, so Strength can be linked again without
  // choosing one. Removing the driver then has to clear its driven entries as well.
  s.Call(kMenuSetDriven, "Strength");
  s.Call(kMenuRemoveDriver, "Size");
  EXPECT_EQ(s.group->store.FindElement(50002)->links.GetCount(), 0);
  EXPECT_EQ(s.group->store.FindElement(50001)->links.GetCount(), 0);
}

// Hiding and showing again an element that drives, is driven or was moved leaves that state as it was.
TEST(NodeStyler, HideThenShowKeepsDriverLinksAndMoves) {
  Styler s;
  s.Call(kMenuSetDriver, "Size");
  s.Call(kMenuSetDriven, "Strength");
  s.Call(kMenuEndDriverMode, "Size");
  // GetElement creates the element when the store has none, whereas FindElement returns null, so
  // writes go through the former and checks through the latter.
  s.group->GetElement(9).parentGroup = 7;
  s.group->GetElement(50003).placement = 2;
  for (const char* row : {"Size", "Strength", "Other", "Count"}) {
    SCOPED_TRACE(row);
    const LONG col = std::string(row) == "Other" ? kColumnDabl : kColumnHide;
    EXPECT_TRUE(s.fn.MouseDown(&s.store, s.doc(), s.R(row), col, BaseContainer(), FALSE));
    // The second click is the critical one: it clears the flag and then drops the element if
    // nothing else is set. Links, a moved parent and a placement must therefore all count as
    // styling.
    EXPECT_TRUE(s.fn.MouseDown(&s.store, s.doc(), s.R(row), col, BaseContainer(), FALSE));
  }
  ASSERT_NE(s.group->store.FindElement(50002), nullptr);
  EXPECT_EQ(s.group->store.FindElement(50002)->links.GetLong(2), 50001);
  EXPECT_TRUE(s.group->HasLink(50001, 50002));
  ASSERT_NE(s.group->store.FindElement(9), nullptr);
  EXPECT_EQ(s.group->store.FindElement(9)->parentGroup, 7);
  ASSERT_NE(s.group->store.FindElement(50003), nullptr);
  EXPECT_EQ(s.group->store.FindElement(50003)->placement, 2);
  EXPECT_EQ(s.group->store.FindElement(50002)->flags, 0);
}

TEST(NodeStyler, WithoutAnActiveGroupNothingHappens) {
  Styler s;
  // The group stays in the document and its rows stay valid; only the selection that the callbacks
  // depend on is gone.
  s.doc()->SetActiveObject(nullptr);
  Bool copy = FALSE;
  Element* inner = s.R("Inner");
  EXPECT_EQ(s.fn.AcceptDragObject(&s.store, s.doc(), inner, kRowGroup, s.R("Other"), copy), INSERT_NONE);
  EXPECT_EQ(s.fn.GetDragType(&s.store, s.doc(), inner), 0);
  EXPECT_EQ(s.fn.DragStart(&s.store, s.doc(), s.R("Other")), 0);
  EXPECT_FALSE(s.fn.MouseDown(&s.store, s.doc(), s.R("Size"), kColumnHide, BaseContainer(), FALSE));
  EXPECT_FALSE(s.fn.DoubleClick(&s.store, s.doc(), s.R("Size"), kColumnTree, BaseContainer()));
  EXPECT_TRUE(s.Menu("Size").empty());
  EXPECT_FALSE(s.fn.ContextMenuCall(kMenuSetDriver, &s.store, s.doc(), s.R("Size"), kColumnTree));
  EXPECT_FALSE(s.fn.driverMode);
  EXPECT_EQ(s.fn.GetColumnWidth(&s.store, s.doc(), nullptr, kColumnHide, nullptr), 0);
  // A refused call must not create elements on the way, not even empty ones.
  EXPECT_TRUE(s.group->store.elements.empty());
  // Null rows too.
  s.doc()->SetActiveObject(s.op);
  EXPECT_EQ(s.fn.AcceptDragObject(&s.store, s.doc(), nullptr, kRowGroup, inner, copy), INSERT_NONE);
  EXPECT_FALSE(s.fn.DoubleClick(&s.store, s.doc(), nullptr, kColumnTree, BaseContainer()));
}

TEST(NodeStyler, EveryRowShowsTheGroupsIcon) {
  // Declared before the fixture, so the icon types are destroyed after the document that holds a
  // node of them.
  icon_test::Types types;
  Styler s;
  auto icon = [&](const char* row) {
    TreeViewCanvas cell;
    DrawInfo info{&cell, 0, 0, 16, 12};
    s.fn.DrawCell(&s.store, s.doc(), s.R(row), kColumnIcon, &info, GeData());
    return cell.ops;
  };
  EXPECT_EQ(icon("Size").size(), 1u);  // no icon of its own: the pen only
  // The group takes the icon of an inner node of the chosen type.
  BaseObject* inner = s.f.Add(icon_test::kIconNode, "inner", s.op);
  // The group knows its inner nodes through its records, so the child needs one here besides being
  // inserted under the group.
  QUARN_GLOBAL::InnerNodeRecord record;
  record.link.SetLink(inner);
  s.group->store.records.push_back(record);
  hostkit::SetParam(s.op, TLGROUP_ICON, GeData(icon_test::kIconNode));
  for (const char* row : {"Tab", "Inner", "Size", "Other"}) {
    const std::vector<CanvasOp> ops = icon(row);
    ASSERT_EQ(ops.size(), 2u) << row;
    // The bitmap comes first, then the pen goes back to the background colour, so the icon's
    // drawing state does not carry over.
    EXPECT_EQ(ops[0].kind, CanvasOp::Bitmap) << row;
    EXPECT_EQ(ops[0].mode, BMP_ALLOWALPHA) << row;
    UWORD r = 0, g = 0, b = 0;
    ops[0].bitmap->GetPixel(0, 0, &r, &g, &b);
    EXPECT_EQ(r, 255) << row;
    EXPECT_EQ(ops[1].id, COLOR_BG) << row;
  }
}

TEST(NodeStyler, NullRowsAnswerNothingAndAViewerNeverOpenedIgnoresItsEvents) {
  Styler s;
  Bool copy = FALSE;
  GeData text, background;
  s.fn.GetColors(&s.store, s.doc(), nullptr, &text, nullptr);
  s.fn.GetBackgroundColor(&s.store, s.doc(), nullptr, 0, &background);
  // An untouched GeData is of type DA_NIL, so this shows that the colour callbacks wrote nothing.
  EXPECT_EQ(text.GetType(), DA_NIL);
  EXPECT_EQ(background.GetType(), DA_NIL);
  TreeViewCanvas cell;
  DrawInfo info{&cell, 0, 0, 16, 12};
  for (LONG col : {kColumnIcon, kColumnHide, kColumnDabl}) {
    s.fn.DrawCell(&s.store, s.doc(), nullptr, col, &info, GeData());
    s.fn.DrawCell(&s.store, s.doc(), s.R("Size"), col, nullptr, GeData());
  }
  EXPECT_TRUE(cell.ops.empty());
  EXPECT_FALSE(s.fn.DrawHeaderCell(&s.store, s.doc(), kColumnHide, nullptr));
  EXPECT_EQ(s.fn.GetDragType(&s.store, s.doc(), nullptr), 0);
  EXPECT_EQ(s.fn.DragStart(&s.store, s.doc(), nullptr), 0);
  EXPECT_EQ(s.fn.AcceptDragObject(&s.store, s.doc(), s.R("Inner"), kRowGroup, nullptr, copy), INSERT_NONE);
  s.fn.InsertObject(&s.store, s.doc(), nullptr, kRowGroup, s.R("Other"), INSERT_UNDER, FALSE);
  s.fn.InsertObject(&s.store, s.doc(), s.R("Inner"), kRowGroup, nullptr, INSERT_UNDER, FALSE);
  EXPECT_FALSE(s.fn.MouseDown(&s.store, s.doc(), nullptr, kColumnHide, BaseContainer(), FALSE));
  BaseContainer menu;
  // An entry of the host is already in the menu; a null row must neither add to it nor clear it.
  menu.SetString(1, "host entry");
  s.fn.CreateContextMenu(&s.store, s.doc(), nullptr, kColumnTree, &menu);
  EXPECT_EQ(menu.GetCount(), 1);
  EXPECT_FALSE(s.fn.ContextMenuCall(kMenuSetDriver, &s.store, s.doc(), nullptr, kColumnTree));
  EXPECT_FALSE(s.fn.driverMode);
  EXPECT_TRUE(s.group->store.elements.empty());

  // This dialog has no layout, so it has neither functions nor a tree, and events that arrive
  // early must not create or use them.
  C4D_NodeGroupViewer_UI never;
  EXPECT_FALSE(never.CoreMessage(EVMSG_DOCUMENTRECALCULATED, BaseContainer()));
  hostkit::SendDialogMessage(never, BFM_ACTIVATE_WINDOW);
  EXPECT_EQ(never.functions, nullptr);
  EXPECT_TRUE(never.store.elements.empty());
}

TEST(NodeStyler, TheOpenerShowsTheGroupAndRefreshesOnDialogMessages) {
  Styler s;
  C4D_NodeGroupViewer_Opener opener;
  ASSERT_TRUE(opener.Execute(s.doc()));
  C4D_NodeGroupViewer_UI& dlg = opener.dialog;
  EXPECT_EQ(dlg.state().pluginid, ID_NODE_STYLER);
  EXPECT_EQ(dlg.state().height, 700);
  EXPECT_EQ(dlg.state().title, "Node Styler");
  TreeViewCustomGui* tv = hostkit::FindTreeView(dlg);
  ASSERT_NE(tv, nullptr);
  EXPECT_EQ(tv->userdata, s.doc());
  ASSERT_EQ(tv->rows.size(), 1u);  // rows start closed
  EXPECT_EQ(tv->rows[0].name, "Tab");
  ASSERT_TRUE(hostkit::OpenRow(*tv, 0, true));
  // Tab itself and the two groups inside it; the groups are still closed.
  ASSERT_EQ(tv->rows.size(), 3u);
  // Set a driver through the menu, close and reopen: the driver mode and the open tab stay.
  const int size = (hostkit::OpenRow(*tv, 1, true), hostkit::RowNamed(*tv, "Size"));
  hostkit::ContextMenu(*tv, size, kColumnTree, kMenuSetDriver);
  dlg.Close();
  ASSERT_TRUE(opener.RestoreLayout(nullptr));
  // Closing drops the gadget, so the tree must be fetched again; the old pointer belongs to the
  // closed window.
  tv = hostkit::FindTreeView(dlg);
  EXPECT_TRUE(static_cast<C4D_TreeView_NodeGroup*>(dlg.functions.get())->driverMode);
  // More than three rows means that Inner is still open too, not just Tab.
  EXPECT_GT(tv->rows.size(), 3u);
  const LONG refreshes = tv->refreshes;
  hostkit::SendDialogMessage(dlg, BFM_ACTIVATE_WINDOW);
  EXPECT_GT(tv->refreshes, refreshes);
  s.group->store.valuesPulled = FALSE;
  // The dialog listens for its own id as the refresh event. It collects again, finds the values
  // not pulled and ends up with no rows.
  SpecialEventAdd(ID_NODE_STYLER);
  EXPECT_TRUE(tv->rows.empty());
}

}  // namespace
