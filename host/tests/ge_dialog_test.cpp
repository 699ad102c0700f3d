#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ge_data.h"
#include "host/ge_dialog.h"
#include "host/messages.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/tree_view_kit.h"

namespace {

// A tree kept as nodes with links; row kinds double as drag types.
struct Node {
  std::string name;
  Node *down = nullptr, *next = nullptr;
  // Nodes start opened, so children appear as rows without a prior click.
  bool opened = true, selected = false;
  // As a dragged row's type -1 means it can't be dragged, and as a drop target 1 makes the dragged
  // row go under it instead of after it.
  LONG kind = 3;
};

struct Calls {
  std::vector<std::string> log;
};

class Functions : public TreeViewFunctions {
 public:
  explicit Functions(Calls& c) : calls(c) {}
  // The root is itself the first row, not an invisible parent. Its next links therefore give
  // further top-level rows.
  void* GetFirst(void* root, void*) override { return root; }
  void* GetDown(void*, void*, void* obj) override { return static_cast<Node*>(obj)->down; }
  void* GetNext(void*, void*, void* obj) override { return static_cast<Node*>(obj)->next; }
  Bool IsSelected(void*, void*, void* obj) override { return static_cast<Node*>(obj)->selected; }
  Bool IsOpened(void*, void*, void* obj) override { return static_cast<Node*>(obj)->opened; }
  String GetName(void*, void*, void* obj) override { return static_cast<Node*>(obj)->name; }
  void Select(void*, void*, void* obj, LONG) override { static_cast<Node*>(obj)->selected = true; }
  void Open(void*, void*, void* obj, Bool onoff) override { static_cast<Node*>(obj)->opened = onoff; }
  LONG GetColumnWidth(void*, void*, void*, LONG col, TreeViewCanvas* area) override {
    // The user column is as wide as four digits in the canvas font, so its width depends on the
    // host's text measure. With 7 pixels a character it comes to 28.
    return col == 2 ? area->DrawGetTextWidth("8888") : 16;
  }
  // The four calls give four recorded operations in this order: pen, rectangle, font, text. Later
  // tests index them by position, so a call added or moved here shifts those indices.
  void DrawCell(void*, void*, void* obj, LONG col, DrawInfo* info, const GeData&) override {
    info->frame->DrawSetPen(Vector(0.1, 0.7, 0.1));
    // The far corner is inclusive, hence the - 1. A cell at x 16 with width 28 ends at 43.
    info->frame->DrawRectangle(info->xpos, info->ypos, info->xpos + info->width - 1, info->ypos + info->height - 1);
    info->frame->DrawSetFont(FONT_BOLD);
    info->frame->DrawText(static_cast<Node*>(obj)->name, info->xpos, info->ypos);
  }
  LONG GetDragType(void*, void*, void* obj) override { return static_cast<Node*>(obj)->kind; }
  LONG DragStart(void*, void*, void* obj) override {
    calls.log.push_back("start " + static_cast<Node*>(obj)->name);
    // Zero refuses the drag, so node "c" can't be dragged even though its type would allow it.
    return static_cast<Node*>(obj)->name != "c";
  }
  LONG AcceptDragObject(void*, void*, void* obj, LONG type, void* dragged, Bool&) override {
    calls.log.push_back("accept " + static_cast<Node*>(obj)->name + " " + std::to_string(type));
    // The answer depends on the target's kind, and it comes back as the mode passed to
    // InsertObject.
    return static_cast<Node*>(obj)->kind == 1 ? INSERT_UNDER : INSERT_AFTER;
  }
  // Only the call is logged and the links stay as they are. Row numbers therefore remain valid
  // from one drag to the next.
  void InsertObject(void*, void*, void* obj, LONG, void* dragged, LONG mode, Bool) override {
    calls.log.push_back("insert " + static_cast<Node*>(dragged)->name + " " + static_cast<Node*>(obj)->name + " " +
                        std::to_string(mode));
  }
  Bool DoubleClick(void*, void*, void* obj, LONG col, const BaseContainer&) override {
    calls.log.push_back("double " + static_cast<Node*>(obj)->name + " " + std::to_string(col));
    return TRUE;
  }
  Bool MouseDown(void*, void*, void* obj, LONG col, const BaseContainer&, Bool right) override {
    calls.log.push_back("down " + static_cast<Node*>(obj)->name + " " + std::to_string(col) + (right ? " r" : ""));
    return TRUE;
  }
  void DeletePressed(void*, void*) override { calls.log.push_back("delete"); }
  // The entry's id 7 is what ContextMenuCall receives when the entry is chosen.
  void CreateContextMenu(void*, void*, void*, LONG, BaseContainer* menu) override { menu->SetString(7, "Seven"); }
  Bool ContextMenuCall(LONG entry, void*, void*, void* obj, LONG) override {
    calls.log.push_back("menu " + std::to_string(entry) + " " + static_cast<Node*>(obj)->name);
    return TRUE;
  }
  Calls& calls;
};

class Viewer : public GeDialog {
 public:
  // Builds a with children b and c, followed by d at the top level. Node a alone gets kind 1, so
  // it is the only row that takes drops under itself.
  Viewer() : functions(calls) {
    a.down = &b;
    b.next = &c;
    a.next = &d;
    a.kind = 1;
  }
  Bool CreateLayout() override {
    SetTitle("Viewer");
    MenuFlushAll();
    MenuSubBegin("File");
    MenuAddCommand(12097);
    MenuSubEnd();
    MenuFinished();
    GroupBegin(10, BFH_SCALEFIT | BFV_SCALEFIT, 1, 0, "", 0);
    GroupBorderNoTitle(BORDER_THIN_IN);
    GroupBorderSpace(2, 3, 4, 5);
    GroupSpace(6, 7);
    AddStaticText(11, BFH_LEFT, 0, 0, "Stages", 0);
    BaseContainer settings;
    settings.SetBool(TREEVIEW_HAS_HEADER, TRUE);
    tree = static_cast<TreeViewCustomGui*>(
        AddCustomGui(12, CUSTOMGUI_TREEVIEW, "", BFH_SCALEFIT | BFV_SCALEFIT, 0, 0, settings));
    GroupEnd();
    // Keys are column ids and values are column types: column 1 is the tree, drawn by the host,
    // and column 2 is drawn through DrawCell.
    BaseContainer layout;
    layout.SetLong(1, LV_TREE);
    layout.SetLong(2, LV_USER);
    // A missing gadget stops the chain before it is used, and any failed step makes the layout
    // fail as a whole.
    return tree && tree->SetLayout(2, layout) && tree->SetRoot(&a, &functions, this);
  }
  Bool InitValues() override {
    // The rows are built here, after CreateLayout has set columns and root. Without it the gadget
    // would still have no rows when Open returns.
    tree->Refresh();
    return TRUE;
  }
  Bool CoreMessage(LONG id, const BaseContainer& msg) override {
    events.push_back(id);
    return TRUE;
  }
  LONG Message(const BaseContainer& msg, BaseContainer&) override {
    messages.push_back(msg.GetId());
    return 1;
  }
  void DestroyWindow() override {
    destroyed++;
    // The gadget goes with the window, so the pointer is dropped and a later Open fetches a new
    // one in CreateLayout.
    tree = nullptr;
  }
  Node a{"a"}, b{"b"}, c{"c"}, d{"d"};
  // The log is declared before functions, which keeps a reference to it, so it is constructed
  // first and destroyed last.
  Calls calls;
  Functions functions;
  TreeViewCustomGui* tree = nullptr;
  std::vector<LONG> events, messages;
  int destroyed = 0;
};

std::vector<std::string> Names(const TreeViewCustomGui& tv) {
  std::vector<std::string> out;
  // One leading space for each level makes the nesting visible in a flat list, so " b" is a child
  // of "a".
  for (const auto& r : tv.rows) out.push_back(std::string(std::size_t(r.depth), ' ') + r.name);
  return out;
}

TEST(GeDialog, LayoutBecomesAWidgetTreeAndCloseDestroysTheWindow) {
  Viewer v;
  ASSERT_TRUE(v.Open(DLG_TYPE_ASYNC, 1300129, -1, -1, 400, 600));
  const GeDialog::State& s = v.state();
  EXPECT_TRUE(v.IsOpen());
  EXPECT_EQ(s.pluginid, 1300129);
  EXPECT_EQ(s.width, 400);
  EXPECT_EQ(s.height, 600);
  EXPECT_EQ(s.title, "Viewer");
  ASSERT_EQ(s.root.children.size(), 2u);
  const auto& menu = s.root.children[0];
  EXPECT_EQ(menu.kind, "menu");
  EXPECT_EQ(menu.text, "File");
  ASSERT_EQ(menu.children.size(), 1u);
  EXPECT_EQ(menu.children[0].id, 12097);
  const auto& group = s.root.children[1];
  EXPECT_EQ(group.kind, "group");
  // 63 is the value of the two scale-fit flags combined in CreateLayout.
  EXPECT_EQ(group.flags, 63);
  EXPECT_EQ(group.cols, 1);
  EXPECT_EQ(group.border, BORDER_THIN_IN);
  // The first four numbers come from GroupBorderSpace and the last two from GroupSpace, kept in
  // one array.
  EXPECT_EQ(std::vector<LONG>(group.space, group.space + 6), (std::vector<LONG>{2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(group.children.size(), 2u);
  EXPECT_EQ(group.children[0].text, "Stages");
  EXPECT_EQ(group.children[1].pluginid, CUSTOMGUI_TREEVIEW);
  EXPECT_TRUE(group.children[1].settings.GetBool(TREEVIEW_HAS_HEADER));
  EXPECT_EQ(hostkit::FindTreeView(v), v.tree);
  EXPECT_EQ(hostimpl::OpenDialogs(), std::vector<GeDialog*>{&v});

  EXPECT_TRUE(v.Close());
  EXPECT_FALSE(v.IsOpen());
  EXPECT_EQ(v.destroyed, 1);
  EXPECT_TRUE(hostimpl::OpenDialogs().empty());
  // A dialog that was closed can come back through RestoreLayout, and it returns as an
  // asynchronous one without a call to Open.
  EXPECT_TRUE(v.RestoreLayout(1300129, 0, nullptr));
  EXPECT_EQ(v.state().type, DLG_TYPE_ASYNC);
  EXPECT_TRUE(v.IsOpen());
}

TEST(GeDialog, OpenDialogsHearRecalculationsAndCoreEventsAndMessages) {
  hostkit::DocFixture f;
  Viewer v, modal;
  ASSERT_TRUE(v.Open(DLG_TYPE_ASYNC, 1300129));
  ASSERT_TRUE(modal.Open(DLG_TYPE_MODAL, 1300151));
  // Opening a modal dialog succeeds, yet it is already closed when Open returns. That is why it
  // hears nothing of the events below.
  EXPECT_FALSE(modal.IsOpen());
  f.doc()->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);
  SpecialEventAdd(1300129, 1, 0);
  EXPECT_EQ(v.events, (std::vector<LONG>{EVMSG_DOCUMENTRECALCULATED, 1300129}));
  EXPECT_TRUE(modal.events.empty());
  for (LONG id : {BFM_ACTIVATE_WINDOW, BFM_DRAW, BFM_INTERACTSTART}) EXPECT_EQ(hostkit::SendDialogMessage(v, id), 1);
  EXPECT_EQ(v.messages, (std::vector<LONG>{0x62414347, 0x62445241, 0x696E7461}));
  v.Close();
  f.doc()->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);
  // The recalculation after Close adds nothing to the two events already heard.
  EXPECT_EQ(v.events.size(), 2u);
}

TEST(TreeViewGadget, RowsFollowOpenedStatesAndCellsAreRecorded) {
  Viewer v;
  ASSERT_TRUE(v.Open(DLG_TYPE_ASYNC, 1));
  TreeViewCustomGui& tv = *v.tree;
  EXPECT_EQ(Names(tv), (std::vector<std::string>{"a", " b", " c", "d"}));
  ASSERT_EQ(tv.columns.size(), 2u);
  EXPECT_EQ(tv.columns[0].width, 16);
  EXPECT_EQ(tv.columns[1].width, 28);  // four characters of 7 pixels
  // The tree column is the host's; a user column is drawn by the functions.
  const auto& cell = tv.rows[1].cells;
  EXPECT_TRUE(cell[0].ops.empty());
  ASSERT_EQ(cell[1].ops.size(), 4u);
  EXPECT_EQ(cell[1].ops[1].kind, CanvasOp::Rect);
  // The second row starts at y 12 and is 12 high, and the first column takes 16 pixels, which
  // gives the rectangle 16, 12 to 43, 23.
  EXPECT_EQ(std::vector<LONG>({cell[1].ops[1].x1, cell[1].ops[1].y1, cell[1].ops[1].x2, cell[1].ops[1].y2}),
            (std::vector<LONG>{16, 12, 43, 23}));
  EXPECT_EQ(cell[1].ops[3].text, "b");
  EXPECT_EQ(cell[1].ops[3].id, FONT_BOLD);

  EXPECT_TRUE(hostkit::OpenRow(tv, 0, false));
  EXPECT_EQ(Names(tv), (std::vector<std::string>{"a", "d"}));
  EXPECT_TRUE(hostkit::SelectRow(tv, 1));
  EXPECT_TRUE(tv.rows[1].selected);
  // Closing "a" left two rows, so index 2 is past the end and is refused.
  EXPECT_FALSE(hostkit::SelectRow(tv, 2));
  EXPECT_FALSE(tv.SetLayout(0, BaseContainer()));
  BaseContainer one;
  one.SetLong(1, LV_TREE);
  // The layout names one column while two are asked for, and a count of 0 is refused as well.
  EXPECT_FALSE(tv.SetLayout(2, one));
}

TEST(TreeViewGadget, ReplaysDragsClicksAndMenus) {
  Viewer v;
  ASSERT_TRUE(v.Open(DLG_TYPE_ASYNC, 1));
  TreeViewCustomGui& tv = *v.tree;
  const int b = hostkit::RowNamed(tv, "b"), a = hostkit::RowNamed(tv, "a"), d = hostkit::RowNamed(tv, "d");
  EXPECT_EQ(hostkit::DragRow(tv, d, a), INSERT_UNDER);
  EXPECT_EQ(hostkit::DragRow(tv, d, b), INSERT_AFTER);
  // The drag still starts and is logged, but type -1 ends it before any target is asked. The log
  // therefore shows "start d" with no "accept" after it.
  v.d.kind = -1;
  EXPECT_EQ(hostkit::DragRow(tv, d, b), INSERT_NONE);
  EXPECT_EQ(hostkit::DragRow(tv, hostkit::RowNamed(tv, "c"), a), INSERT_NONE);
  EXPECT_TRUE(hostkit::DoubleClickRow(tv, b, 1));
  EXPECT_TRUE(hostkit::MouseDownCell(tv, b, 2, true));
  const BaseContainer menu = hostkit::ContextMenu(tv, a, 1, 7);
  EXPECT_EQ(menu.GetString(7).Std(), "Seven");
  const LONG refreshes = tv.refreshes;
  EXPECT_TRUE(hostkit::PressDelete(tv));
  // Deleting refreshes the gadget exactly once, even though the callback here removes nothing.
  EXPECT_EQ(tv.refreshes, refreshes + 1);
  EXPECT_EQ(v.calls.log, (std::vector<std::string>{"start d", "accept a 3", "insert d a 4", "start d", "accept b 3",
                                                   "insert d b 2", "start d", "start c", "double b 1", "down b 2 r",
                                                   "menu 7 a", "delete"}));
  tv.ShowObject(&v.d);
  EXPECT_EQ(tv.shown, &v.d);
  EXPECT_EQ(hostkit::RowNamed(tv, "none"), -1);
  // A row number past the end gives no insertion and reaches no callback.
  EXPECT_EQ(hostkit::DragRow(tv, 9, 0), INSERT_NONE);
}

}  // namespace
