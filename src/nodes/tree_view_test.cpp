/*
 * Tests the row store behind a tree view, the view-only callbacks that read it, the icon drawing
 * and the dialog that ties them to a gadget. Small builders make flat record lists in which a
 * group opens a level and a stop closes it; BuildAll turns such a list into linked elements, which
 * the tests read back through their links or in pool order. The callbacks take the store as their
 * first argument, so most tests call them directly on a local one. The dialog tests instead
 * collect records from a list that is edited between updates.
 */
#include "nodes/tree_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkit/doc_fixture.h"
#include "hostkit/tree_view_kit.h"
#include "nodes/icon_test_node.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using Element = TreeView_Element<int>;
using Rows = std::vector<DescriptionElement>;
using System = TreeView_System<Rows, Element, DataBitmap>;
using ViewOnly = C4D_TreeView_ViewOnly<System, Element>;

DescriptionElement Group(const char* name, LONG id) {
  DescriptionElement r;
  r.name = name;
  r.id = id;
  r.dtype = DTYPE_GROUP;
  return r;
}
// A leaf: its type is not DTYPE_GROUP, and the built tree shows it as kind 3, where a group is
// kind 1.
DescriptionElement Item(const char* name, LONG id) {
  DescriptionElement r;
  r.name = name;
  r.id = id;
  r.dtype = DA_REAL;
  return r;
}
// Has the same type as Group(), so just the name and the id of -1 set it apart. It closes the
// innermost open level; with none open it becomes a row of kind 2.
DescriptionElement Stop() {
  DescriptionElement r;
  r.name = "Folder Stop";
  r.id = -1;
  r.dtype = DTYPE_GROUP;
  return r;
}
// Record ids start at 10 to differ from element ids, which follow the position: the sixth record
// has id 15, its element id 5.
Rows Items(int n) {
  Rows rows;
  for (int i = 0; i < n; ++i) rows.push_back(Item(("p" + std::to_string(i)).c_str(), 10 + i));
  return rows;
}

// The tree as "name:kind" lines, indented by depth, through the links.
void Shape(const Element* e, int depth, std::vector<std::string>& out) {
  // Siblings by loop, children by recursion, so a parent comes before its children and a wrong
  // next or down link shows as a missing or misplaced line. The pred and parent links are not
  // read.
  for (; e; e = e->next) {
    out.push_back(std::string(std::size_t(depth), ' ') + e->name.Std() + ":" + std::to_string(e->kind));
    Shape(e->down, depth + 1, out);
  }
}
std::vector<std::string> Shape(const System& s) {
  std::vector<std::string> out;
  // The pool's first element is also the first top-level row, so the walk from it reaches the
  // whole tree.
  if (!s.elements.empty()) Shape(s.elements.front(), 0, out);
  return out;
}
// Counts flags over the whole pool instead of trusting s.current, so a row that was left selected
// by mistake is found.
int SelectedCount(const System& s) {
  int n = 0;
  for (const Element* e : s.elements) n += (e->flags & kElementSelected) ? 1 : 0;
  return n;
}

TEST(TreeViewElement, ANewElementIsUnknownAndUnlinked) {
  Element e;
  EXPECT_EQ(e.name.Std(), "Unknown");
  EXPECT_EQ(e.id, 0);
  EXPECT_EQ(e.kind, 0);
  EXPECT_EQ(e.flags, 0u);
  EXPECT_TRUE(!e.data && !e.parent && !e.pred && !e.next && !e.down && e.values.empty());
}

TEST(TreeViewSystem, ARebuildReusesElementsByPositionWithTheirOpenedBits) {
  for (ULONG options : {kTreeRowsStartOpened, 0u}) {
    System s;
    ASSERT_TRUE(s.BuildAll(Items(5), options));
    const std::vector<Element*> first = s.elements;
    // Rows 1 and 3 now differ from the state a new row would get, whichever option is in use, so a
    // rebuild that reset the bits would be noticed.
    s.elements[1]->flags ^= kElementOpened;
    s.elements[3]->flags ^= kElementOpened;
    std::vector<ULONG> opened;
    for (Element* e : s.elements) opened.push_back(e->flags & kElementOpened);

    ASSERT_TRUE(s.BuildAll(Items(5), options));
    EXPECT_EQ(s.elements, first);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(s.elements[i]->flags & kElementOpened, opened[i]) << i;

    // One record more: the five old elements keep their addresses and a sixth is appended.
    ASSERT_TRUE(s.BuildAll(Items(6), options));
    ASSERT_EQ(s.elements.size(), 6u);
    EXPECT_EQ(std::vector<Element*>(s.elements.begin(), s.elements.begin() + 5), first);
    EXPECT_EQ(s.elements[5]->id, 5);
    // Comparing the two directly relies on kElementOpened and kTreeRowsStartOpened being the same
    // bit.
    EXPECT_EQ(s.elements[5]->flags & kElementOpened, options & kTreeRowsStartOpened);
  }
}

TEST(TreeViewSystem, RecordsBecomeATreeAndOnlyTopLevelStopsMakeRows) {
  System s;
  // The first two stops close h and g and leave no row. The third finds no open level and becomes
  // a row, so nine records give seven elements.
  ASSERT_TRUE(s.BuildAll({Group("g", 1), Item("a", 2), Group("h", 3), Item("b", 4), Stop(), Stop(), Item("c", 5),
                          Stop(), Item("d", 6)},
                         0));
  EXPECT_EQ(Shape(s), (std::vector<std::string>{"g:1", " a:3", " h:1", "  b:3", "c:3", "Folder Stop:2", "d:3"}));
  EXPECT_EQ(s.elements.size(), 7u);
  // The rows' data is their record, kept until the next build.
  EXPECT_EQ(static_cast<DescriptionElement*>(s.elements[3]->data)->id, 4);
  // A list ending inside a level stops the walk.
  ASSERT_TRUE(s.BuildAll({Group("g", 1), Item("a", 2)}, 0));
  EXPECT_EQ(Shape(s), (std::vector<std::string>{"g:1", " a:3"}));
  ASSERT_TRUE(s.BuildAll({}, 0));
  EXPECT_TRUE(s.elements.empty());
  ViewOnly f;
  EXPECT_EQ(f.GetFirst(&s, nullptr), nullptr);
}

TEST(TreeViewSystem, SelectionIsOneRowAndFollowsARemovedRow) {
  System s;
  ASSERT_TRUE(s.BuildAll({Group("g", 1), Item("a", 2), Item("b", 3), Stop(), Item("c", 4)}, 0));
  EXPECT_EQ(s.elements[0]->flags & kElementSelected, kElementSelected);  // the first build selects row 0
  ViewOnly f;
  // The old row must be cleared on either side of the new one: the selection goes from 0 forward
  // to 2, back to 1, then forward to 3.
  for (int i : {2, 1, 3}) {
    f.Select(&s, nullptr, s.elements[std::size_t(i)], 0);
    EXPECT_EQ(SelectedCount(s), 1);
    EXPECT_EQ(s.current, i);
  }
  // b goes: its previous sibling a; then a: no siblings, its parent g; then g: its next sibling c.
  f.Select(&s, nullptr, s.elements[2], 0);
  // Held as pointers because each removal below shifts the pool positions behind it.
  Element* g = s.elements[0];
  Element* a = s.elements[1];
  Element* c = s.elements[3];
  ASSERT_TRUE(s.RemoveRow(s.elements[2]));
  EXPECT_EQ(s.current, a->id);
  EXPECT_TRUE(a->flags & kElementSelected);
  ASSERT_TRUE(s.RemoveRow(a));
  EXPECT_EQ(s.current, g->id);
  EXPECT_EQ(g->down, nullptr);
  ASSERT_TRUE(s.RemoveRow(g));
  EXPECT_EQ(s.current, c->id);
  EXPECT_EQ(Shape(s), (std::vector<std::string>{"c:3"}));
  // A row that is not in the store is refused.
  Element stranger;
  EXPECT_FALSE(s.RemoveRow(&stranger));
}

// Removing a row shifts the pool's positions; selecting afterwards still clears the selected row.
TEST(TreeViewSystem, ASelectionAfterARemovedRowLeavesOneRowSelected) {
  System s;
  ASSERT_TRUE(s.BuildAll(Items(5), 0));
  ViewOnly f;
  Element* third = s.elements[3];
  f.Select(&s, nullptr, third, 0);
  // The selected element moves from position 3 to 2. Clearing by its old position would hit the
  // last row instead and leave two rows selected after the next Select.
  ASSERT_TRUE(s.RemoveRow(s.elements[1]));
  f.Select(&s, nullptr, s.elements[0], 0);
  EXPECT_EQ(SelectedCount(s), 1);
  EXPECT_FALSE(third->flags & kElementSelected);
  EXPECT_EQ(s.current, s.elements[0]->id);
}

TEST(TreeViewFunctionsViewOnly, NullRowsAnswerNothing) {
  ViewOnly f;
  System s;
  EXPECT_EQ(f.GetFirst(nullptr, nullptr), nullptr);
  EXPECT_EQ(f.GetDown(&s, nullptr, nullptr), nullptr);
  EXPECT_EQ(f.GetNext(&s, nullptr, nullptr), nullptr);
  EXPECT_EQ(f.GetPred(&s, nullptr, nullptr), nullptr);
  EXPECT_FALSE(f.IsSelected(&s, nullptr, nullptr));
  EXPECT_FALSE(f.IsOpened(&s, nullptr, nullptr));
  EXPECT_EQ(f.GetName(&s, nullptr, nullptr).Std(), "");
  EXPECT_EQ(f.GetId(&s, nullptr, nullptr), 0);
  EXPECT_EQ(f.GetDragType(&s, nullptr, nullptr), -1);
  // Neither call returns a value to compare; the check is that a null row passes through them
  // without a crash.
  f.Open(&s, nullptr, nullptr, TRUE);
  f.Select(&s, nullptr, nullptr, 0);
  TreeViewCanvas area;
  // The icon and prio columns have a width even without a row, while the tree column answers 0.
  EXPECT_EQ(f.GetColumnWidth(&s, nullptr, nullptr, kColumnIcon, &area), 16);
  EXPECT_EQ(f.GetColumnWidth(&s, nullptr, nullptr, kColumnPrio, &area), 28);
  EXPECT_EQ(f.GetColumnWidth(&s, nullptr, nullptr, kColumnTree, &area), 0);
}

TEST(TreeViewIcons, ANodesIconIsCentredAtMost32WithItsAlphaWhenItAsks) {
  icon_test::Types types;
  hostkit::DocFixture f;
  BaseObject* iconed = f.Add(icon_test::kIconNode, "iconed");
  BaseObject* opaque = f.Add(icon_test::kIconNode, "opaque");
  hostkit::SetParam(opaque, icon_test::kIconOpaque, GeData(TRUE));
  BaseObject* plain = f.Add(Onull, "plain");
  // Rectangles are x1, y1, x2, y2 in a cell whose corner is at 100, 24. A 16 by 12 cell is below
  // the limit of 32 and is filled, ending at 116, 36. In a 40 by 36 cell the icon is capped at 32
  // by 32, so it starts 4 right and 2 down and ends at 136, 58.
  const struct {
    BaseObject* node;
    LONG w, h;
    std::vector<LONG> rect;  // empty: nothing drawn
    LONG mode;
  } cases[] = {
      {iconed, 16, 12, {100, 24, 116, 36}, BMP_ALLOWALPHA},
      {opaque, 40, 36, {104, 26, 136, 58}, BMP_NORMAL},  // 8 and 4 pixels to spare, halved
      {plain, 16, 12, {}, 0},
      {nullptr, 16, 12, {}, 0},
  };
  for (const auto& c : cases) {
    TreeViewCanvas cell;
    DrawNodeIcon(cell, DrawInfo{&cell, 100, 24, c.w, c.h}, c.node);
    if (c.rect.empty()) {
      EXPECT_TRUE(cell.ops.empty()) << c.w;
      continue;
    }
    ASSERT_EQ(cell.ops.size(), 1u) << c.w;
    const CanvasOp& op = cell.ops[0];
    EXPECT_EQ(op.kind, CanvasOp::Bitmap);
    EXPECT_EQ(std::vector<LONG>({op.x1, op.y1, op.x2, op.y2}), c.rect);
    EXPECT_EQ(op.mode, c.mode);
    UWORD r = 0, g = 0, b = 0;
    op.bitmap->GetPixel(0, 0, &r, &g, &b);
    EXPECT_EQ(r, 255) << "the node's own drawing";
  }
}

// A dialog fed by the test: CollectData hands out a copy of rows, counts its calls and returns ok,
// so clearing ok plays a failed collection.
class Viewer : public TreeViewDialog<DescriptionElement> {
 public:
  Bool CreateLayout() override {
    AddTreeView(2000);
    return TreeViewDialog::CreateLayout();
  }
  Bool CollectData(Rows& list, LONG& count) override {
    ++collects;
    list = rows;
    // The rows a build makes: inner folder stops make none.
    count = LONG(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.id >= 0; }));
    return ok;
  }
  Rows rows;
  bool ok = true;
  int collects = 0;
};

TEST(TreeViewDialog, UpdatesKeepStatesWhileTheShapeHolds) {
  hostkit::DocFixture f;
  Viewer v;
  EXPECT_FALSE(v.UpdateTree());  // no gadget yet
  EXPECT_EQ(v.collects, 0);
  // Four records but three rows, since the stop just closes g.
  v.rows = {Group("g", 1), Item("a", 2), Stop(), Item("b", 3)};
  ASSERT_TRUE(v.Open(DLG_TYPE_ASYNC, 1300151, -1, -1, 400, 700));
  TreeViewCustomGui& tv = *hostkit::FindTreeView(v);
  EXPECT_EQ(tv.settings.GetCount(), 4);
  EXPECT_EQ(hostkit::RowNamed(tv, "a"), -1);  // new rows start closed
  ASSERT_TRUE(hostkit::OpenRow(tv, 0, true));
  ASSERT_TRUE(hostkit::SelectRow(tv, hostkit::RowNamed(tv, "b")));
  f.doc()->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);  // "drcl" rebuilds
  // Once on opening and once for this pass.
  EXPECT_EQ(v.collects, 2);
  // g, a and b: a is listed because g stayed open through the rebuild.
  ASSERT_EQ(tv.rows.size(), 3u);
  EXPECT_TRUE(tv.rows[0].opened);
  EXPECT_TRUE(tv.rows[2].selected);

  // A fourth row changes the shape, so the opened state is not carried over. The visible count is
  // three before and after, which is why the opened flag of g is checked too.
  v.rows.push_back(Item("c", 4));
  SpecialEventAdd(1300129);
  ASSERT_EQ(tv.rows.size(), 3u);  // closed again: g, b, c
  EXPECT_FALSE(tv.rows[0].opened);

  // A failed collection must not leave old rows behind, neither in the gadget nor in the store.
  v.ok = false;
  EXPECT_FALSE(v.UpdateTree());
  EXPECT_TRUE(tv.rows.empty());
  EXPECT_TRUE(v.store.elements.empty());
  v.Close();
  EXPECT_EQ(v.gadget, nullptr);
  EXPECT_EQ(v.functions, nullptr);
}

TEST(TreeViewDialog, ADialogNeverOpenedFreesItsRows) {
  // No window is opened here, so Close() never runs and the destructor has to release everything.
  const std::size_t before = hostimpl::LiveAllocationCount();
  {
    auto* v = gNew(Viewer);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->store.BuildAll(Items(3), kTreeRowsStartOpened));
    // The store takes over the icon and its bitmap: the test frees neither itself.
    auto* icon = gNew(DataBitmap);
    icon->bitmap = BaseBitmap::Alloc();
    v->store.icons.push_back(icon);
    // Proves that the counter sees these allocations; otherwise the final comparison could pass
    // without meaning anything.
    EXPECT_GT(hostimpl::LiveAllocationCount(), before);
    gDelete(v);
  }
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before);
}

}  // namespace
