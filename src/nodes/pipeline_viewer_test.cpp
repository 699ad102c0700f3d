/*
 * Calls the pipeline tree's callbacks directly, without a window, and checks their answers, the
 * node parameters they write and the operations they record on a test canvas. The tests for drags,
 * cells, icons and null rows share a Pipeline, which sets up a scene, runs a frame and fills a row
 * store by hand. The stage-group test instead lets CollectPipelineRows derive the records from
 * real node masks. The last test opens the dialog through its command and walks the recorded
 * layout.
 */
#include "nodes/pipeline_viewer.h"

#include <gtest/gtest.h>

#include "core/pipeline_test_fixture.h"
#include "nodes/icon_test_node.h"

// Rows are listed as {host, code[, payload]}: the name cache starts empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace pipeline_fixture;
using Element = TreeView_Element<int>;
using System = TreeViewDialog<DataElement>::System;

constexpr LONG kGasContainer = 1300002;
// Both types make the same engine object, so a test that treats the gas container differently from
// a probe can owe that to the node type alone.
constexpr EngineClassRow kRows[] = {{kStageProbeNode, MakeEngineObject<StageProbe>},
                                    {kGasContainer, MakeEngineObject<StageProbe>}};

// Stage 3 with a (mask 8, priority 5), an empty stage 5, stage 6 with b, the gas container and
// `high` (mask above bit 23).
struct Pipeline {
  // The order counts: the factory and the gas type are in place before the nodes that need them,
  // and the frame runs before f.Obj is asked for the engine objects that the rows carry.
  Pipeline() {
    f.factory = EngineFactory(kRows);
    scene_fixture::RegisterNodeType(kGasContainer);
    // Mask 8 is 1 << 3, which is stage 3. Priority 5 is the reference from which the drop test
    // expects 4 and 6.
    a = f.AddProbe("a", {.stageMask = 8, .priority = 5});
    b = f.AddProbe("b", {.stageMask = 1u << 6, .priority = 2});
    // Bit 24 does not match stage 6, where the row list below puts this node by hand. The drop
    // test needs such a row to show that the node's mask decides.
    high = f.AddProbe("high", {.stageMask = 1u << 24, .priority = 1});
    gas = f.doc.Add(kGasContainer, "gas", f.root);
    // This node does not come from AddProbe, so its stage has to be written separately, and before
    // the frame runs.
    scene_fixture::WriteConfig(gas, {.stageMask = 1 << 6});
    f.Frame(0);
    // A null host with a stage number opens a group, and a null host with the closing code ends
    // it. Records between the two are node rows, so every opening record here needs its closing
    // one.
    store.BuildAll({{nullptr, 3},
                    {a, 3, f.Obj(a)},
                    {nullptr, kPipelineClosingCode},
                    {nullptr, 5},
                    {nullptr, kPipelineClosingCode},
                    {nullptr, 6},
                    {b, 6, f.Obj(b)},
                    {gas, 6, f.Obj(gas)},
                    {high, 6, f.Obj(high)},
                    {nullptr, kPipelineClosingCode}},
                   kTreeRowsStartOpened);
  }
  // Stage rows are found by their StageName text, node rows by node name. An unknown name gives
  // null, which the callbacks take as "no row", so a renamed node must be renamed in the test
  // tables too.
  Element* Row(const char* name) {
    for (Element* e : store.elements)
      if (e->name.Std() == name) return e;
    return nullptr;
  }
  Fixture f;
  BaseObject *a = nullptr, *b = nullptr, *high = nullptr, *gas = nullptr;
  // Members are destroyed in reverse order, so the rows go before the fixture that owns the nodes
  // and engine objects they point to.
  System store;
  C4D_TreeView_Pipeline fn;
};

// The table pairs near-identical drags so that one property decides: the same target takes "b" but
// not "gas", and "a" takes "b" as an item but not as a group.
TEST(PipelineViewer, DropsGoAfterANodeOfALowStageAndNeverTakeAFluidContainer) {
  Pipeline p;
  // The case table keeps c_str() pointers into these strings, so they must outlive it.
  const std::string stage3 = StageName(3), stage5 = StageName(5);
  ASSERT_NE(p.Row(stage3.c_str()), nullptr);
  struct Case {
    const char* target;
    LONG dragType;
    const char* dragged;
    LONG want;
  };
  const Case cases[] = {
      {stage3.c_str(), kRowItem, "b", INSERT_AFTER},  // its first child runs in stage 3 (mask 8)
      {"a", kRowItem, "b", INSERT_AFTER},
      {stage3.c_str(), kRowItem, "gas", INSERT_NONE},
      {stage5.c_str(), kRowItem, "b", INSERT_NONE},  // a stage without a node
      {"a", kRowGroup, "b", INSERT_NONE},
      {"high", kRowItem, "b", INSERT_NONE},
      {"a", kRowItem, stage3.c_str(), INSERT_NONE},
  };
  for (const Case& c : cases) {
    Bool copy = FALSE;
    EXPECT_EQ(p.fn.AcceptDragObject(&p.store, nullptr, p.Row(c.target), c.dragType, p.Row(c.dragged), copy), c.want)
        << c.target << " " << c.dragged << " " << c.dragType;
  }
  // A null target stands for a drop beside the rows, which is refused even for a node that may be
  // dragged.
  Bool copy = FALSE;
  EXPECT_EQ(p.fn.AcceptDragObject(&p.store, nullptr, nullptr, kRowItem, p.Row("b"), copy), INSERT_NONE);
  // A node row may start a drag and a stage row may not. The kRowGroup type reported for the stage
  // row is the one refused in the table above.
  EXPECT_EQ(p.fn.DragStart(&p.store, nullptr, p.Row("b")), 1);
  EXPECT_EQ(p.fn.DragStart(&p.store, nullptr, p.Row(stage3.c_str())), 0);
  EXPECT_EQ(p.fn.GetDragType(&p.store, nullptr, p.Row(stage3.c_str())), kRowGroup);
}

// Both expected priorities come from "a", which has 5. A drop on the stage row goes before its
// first child, 5 - 1 = 4, and a drop on "a" itself goes after it, 5 + 1 = 6. The second case
// starts with "b" already in stage 3 at priority 4, so it also shows that the old value of "b" has
// no influence.
TEST(PipelineViewer, ADropWritesTheReferenceStageAndPriority) {
  Pipeline p;
  const std::string stage3 = StageName(3);
  struct Case {
    const char* target;
    LONG priority;
  };
  for (const Case& c : {Case{stage3.c_str(), 4}, Case{"a", 6}}) {
    // The counter is compared with its value before the call because building the scene may have
    // raised it. One drop must add exactly one event.
    const LONG before = hostimpl::DocumentChangeEvents();
    p.fn.InsertObject(&p.store, nullptr, p.Row(c.target), kRowItem, p.Row("b"), INSERT_AFTER, FALSE);
    EXPECT_EQ(p.b->GetDataInstance()->GetLong(kParamStage), 3) << c.target;
    EXPECT_EQ(p.b->GetDataInstance()->GetLong(kParamPriority), c.priority) << c.target;
    EXPECT_EQ(hostimpl::DocumentChangeEvents(), before + 1);
  }
  // Another mode changes nothing.
  p.fn.InsertObject(&p.store, nullptr, p.Row("high"), kRowItem, p.Row("b"), INSERT_UNDER, FALSE);
  // 6 is what the drop on "a" left behind, so this value shows that the INSERT_UNDER call wrote
  // nothing.
  EXPECT_EQ(p.b->GetDataInstance()->GetLong(kParamPriority), 6);
}

TEST(PipelineViewer, NodeCellsShowPriorityAndCacheState) {
  Pipeline p;
  iBase* a = p.f.Obj(p.a);
  TreeViewCanvas area;
  // The priority column is as wide as four digits on the given canvas, while the cache column is a
  // fixed 16. Without a canvas there is no text to measure, and the header answers 0. The tree
  // column answers -1 instead of a width.
  EXPECT_EQ(p.fn.GetColumnWidth(&p.store, nullptr, nullptr, kColumnPrio, &area), area.DrawGetTextWidth("8888"));
  EXPECT_EQ(p.fn.GetColumnWidth(&p.store, nullptr, nullptr, kColumnCach, &area), 16);
  EXPECT_EQ(p.fn.GetHeaderColumnWidth(&p.store, nullptr, kColumnPrio, nullptr), 0);
  EXPECT_EQ(p.fn.GetHeaderColumnWidth(&p.store, nullptr, kColumnPrio, &area), area.DrawGetTextWidth("Priority"));
  EXPECT_EQ(p.fn.GetHeaderColumnWidth(&p.store, nullptr, kColumnTree, &area), -1);
  for (bool cached : {true, false}) {
    // The state is set on the engine object and not on the row, so the cell must read it through
    // the row's pointer at the moment it draws.
    a->SetState(kStateLoadedFromCache, cached);
    TreeViewCanvas cell;
    DrawInfo info{&cell, 100, 24, 16, 16};
    p.fn.DrawCell(&p.store, nullptr, p.Row("a"), kColumnCach, &info, GeData());
    ASSERT_EQ(cell.ops.size(), 3u);
    EXPECT_EQ(cell.ops[0].colour, cached ? Vector(0.1, 0.7, 0.1) : Vector(0.7, 0.0, 0.0));
    // The cell starts at (100, 24) and is 16 by 16. The mark starts 6 further in, at 106 and 30,
    // and ends at 109 and 33. Counting both ends it is 4 wide, which leaves 6 on either side.
    EXPECT_EQ(std::vector<LONG>({cell.ops[1].x1, cell.ops[1].y1, cell.ops[1].x2, cell.ops[1].y2}),
              (std::vector<LONG>{106, 30, 109, 33}));
    // After the mark the pen goes back to the background colour, which is the third and last
    // recorded operation.
    EXPECT_EQ(cell.ops[2].id, COLOR_BG);
  }
  TreeViewCanvas cell;
  DrawInfo info{&cell, 0, 0, 28, 12};
  // The colour passed as the last argument must come back as the background of the text.
  p.fn.DrawCell(&p.store, nullptr, p.Row("a"), kColumnPrio, &info, GeData(Vector(0.2, 0.2, 0.2)));
  ASSERT_EQ(cell.ops.size(), 3u);
  EXPECT_EQ(cell.ops[0].id, COLOR_TEXT_SELECTED);
  EXPECT_EQ(cell.ops[0].background, Vector(0.2, 0.2, 0.2));
  EXPECT_EQ(cell.ops[1].text, LongToString(a->GetPriority()).Std());
  GeData text, background, none;
  p.fn.GetColors(&p.store, nullptr, p.Row("a"), &text, nullptr);
  p.fn.GetBackgroundColor(&p.store, nullptr, p.Row("a"), 0, &background);
  EXPECT_EQ(text.GetVector(), Vector(0.44, 0.67, 0.9));
  EXPECT_EQ(background.GetVector(), Vector(0.2, 0.2, 0.2));
  // The first row is the stage 3 group and not a node, so the output is left unset and stays nil.
  p.fn.GetBackgroundColor(&p.store, nullptr, p.store.elements[0], 0, &none);
  EXPECT_EQ(none.GetType(), DA_NIL);
}

TEST(PipelineViewer, IconCellsShowTheHostsIconWhileItIsInTheDocument) {
  // Declared before the pipeline so that the icon type is still registered while the pipeline's
  // nodes are destroyed.
  icon_test::Types types;
  Pipeline p;
  BaseObject* host = p.f.doc.Add(icon_test::kIconNode, "iconed", p.f.root);
  // The host was added after the fixture's frame, so this row gets an engine object of its own
  // instead of one from f.Obj.
  StageProbe probe(host, p.f.scene.get());
  System store;
  ASSERT_TRUE(store.BuildAll({{nullptr, 3}, {host, 3, &probe}, {nullptr, kPipelineClosingCode}}, kTreeRowsStartOpened));
  // Takes the store as an argument because p.Row searches p.store only. It returns just the kinds
  // of operation, so the tests compare whether a bitmap was drawn and not where.
  auto icon = [&](System& s, const char* row) {
    TreeViewCanvas cell;
    DrawInfo info{&cell, 0, 0, 16, 12};
    Element* e = nullptr;
    for (Element* x : s.elements)
      if (x->name.Std() == row) e = x;
    p.fn.DrawCell(&s, nullptr, e, kColumnIcon, &info, GeData());
    std::vector<CanvasOp::Kind> kinds;
    for (const CanvasOp& op : cell.ops) kinds.push_back(op.kind);
    return kinds;
  };
  using K = std::vector<CanvasOp::Kind>;
  // A bitmap followed by the pen reset means that an icon was drawn. The reset alone means that
  // there was none.
  EXPECT_EQ(icon(store, "iconed"), (K{CanvasOp::Bitmap, CanvasOp::PenId}));
  EXPECT_EQ(icon(store, StageName(3)), K{CanvasOp::PenId});
  EXPECT_EQ(icon(p.store, "a"), K{CanvasOp::PenId});  // a node type without icon
  // The row still points to the node after it has left the document, so the cell must check this
  // on every draw.
  host->Remove();
  EXPECT_EQ(icon(store, "iconed"), K{CanvasOp::PenId});
  // Remove() leaves the node without an owner. Putting it back lets the document free it at the
  // end.
  p.f.doc.doc()->InsertObject(host, p.f.root, nullptr);
}

TEST(PipelineViewer, NullRowsAnswerNothingAndAViewerNeverOpenedIgnoresItsEvents) {
  Pipeline p;
  Bool copy = FALSE;
  EXPECT_EQ(p.fn.GetDragType(&p.store, nullptr, nullptr), 0);
  EXPECT_EQ(p.fn.DragStart(&p.store, nullptr, nullptr), 0);
  EXPECT_EQ(p.fn.AcceptDragObject(&p.store, nullptr, p.Row("a"), kRowItem, nullptr, copy), INSERT_NONE);
  EXPECT_FALSE(p.fn.DoubleClick(&p.store, nullptr, nullptr, kColumnTree, BaseContainer()));
  EXPECT_EQ(p.fn.GetColumnWidth(&p.store, nullptr, nullptr, kColumnPrio, nullptr), 0);
  GeData text, background;
  p.fn.GetColors(&p.store, nullptr, nullptr, &text, nullptr);
  p.fn.GetBackgroundColor(&p.store, nullptr, nullptr, 0, &background);
  EXPECT_EQ(text.GetType(), DA_NIL);
  EXPECT_EQ(background.GetType(), DA_NIL);
  TreeViewCanvas cell;
  DrawInfo info{&cell, 0, 0, 16, 12};
  // The first call has a canvas but no row and must record nothing. The second has a row but no
  // draw info and simply has to return.
  for (LONG col : {kColumnIcon, kColumnPrio, kColumnCach}) {
    p.fn.DrawCell(&p.store, nullptr, nullptr, col, &info, GeData());
    p.fn.DrawCell(&p.store, nullptr, p.Row("a"), col, nullptr, GeData());
  }
  EXPECT_TRUE(cell.ops.empty());
  EXPECT_FALSE(p.fn.DrawHeaderCell(&p.store, nullptr, kColumnPrio, nullptr));
  // The default of -99 tells a missing priority from a stored one, and the same default is used
  // for the comparison below.
  const LONG priority = p.b->GetDataInstance()->GetLong(kParamPriority, -99);
  p.fn.InsertObject(&p.store, nullptr, nullptr, kRowItem, p.Row("b"), INSERT_AFTER, FALSE);
  p.fn.InsertObject(&p.store, nullptr, p.Row("a"), kRowItem, nullptr, INSERT_AFTER, FALSE);
  EXPECT_EQ(p.b->GetDataInstance()->GetLong(kParamPriority, -99), priority);

  // A dialog that was never opened has no callbacks and no rows. Both entry points must answer
  // FALSE without creating either.
  C4D_PipelineViewer_UI never;
  EXPECT_FALSE(never.CoreMessage(EVMSG_DOCUMENTRECALCULATED, BaseContainer()));
  EXPECT_FALSE(never.UpdateTree());
  EXPECT_EQ(never.functions, nullptr);
  EXPECT_TRUE(never.store.elements.empty());
}

// The records as text: "(s" opens stage s, ")" closes, a node by its name.
std::string Records(const std::vector<DataElement>& list) {
  std::string out;
  for (const DataElement& r : list) {
    if (!out.empty()) out += ' ';
    // The host is tested first because a node record also carries its stage in code. Stage 8 with
    // one node reads "(8 n8 )".
    if (r.host) out += r.host->GetName().Std();
    else out += r.code == kPipelineClosingCode ? ")" : "(" + std::to_string(r.code);
  }
  return out;
}

// The group of stage 8 stays open across stages 9 to 12 and is closed when a node of stage 13 or
// later comes up. The row count takes opening records and nodes but no closing ones: stages 8, 9,
// 12 and 13 with a node each give 4 + 4 = 8.
TEST(PipelineViewer, StagesNineToTwelveSitInsideStageEightsGroup) {
  const struct {
    std::vector<LONG> stages;  // one node "n<stage>" in each
    const char* records;
    LONG rows;
  } cases[] = {
      {{8, 9, 12, 13}, "(8 n8 (9 n9 ) (12 n12 ) ) (13 n13 )", 8},
      {{8, 13}, "(8 n8 ) (13 n13 )", 4},                  // opened and closed without inner stages
      {{8, 10}, "(8 n8 (10 n10 )", 4},                    // nothing from 13 on: it stays open
      {{9, 12, 14}, "(9 n9 ) (12 n12 ) (14 n14 )", 6},   // no stage 8: no group to sit in
      {{2, 5, 17, 18, 22, 23}, "(5 n5 ) (22 n22 )", 4},  // 17 and 18 never, nor beyond 3 to 22
  };
  for (const auto& c : cases) {
    pipeline_fixture::Fixture f;
    // Just bit s is set, so a node can turn up in one stage at most and its name tells which one
    // it came from.
    for (LONG s : c.stages) f.AddProbe(("n" + std::to_string(s)).c_str(), {.stageMask = 1u << s});
    f.Frame(0);
    std::vector<DataElement> list;
    LONG rows = 0;
    ASSERT_TRUE(CollectPipelineRows(*f.scene, f.doc.doc(), list, rows));
    EXPECT_EQ(Records(list), c.records);
    EXPECT_EQ(rows, c.rows) << c.records;
  }
}

TEST(PipelineViewer, TheOpenerOpensTheViewerLaidOut) {
  hostkit::DocFixture f;
  C4D_PipelineViewer_Opener opener;
  EXPECT_EQ(opener.GetState(f.doc()), CMD_ENABLED);
  ASSERT_TRUE(opener.Execute(f.doc()));
  const GeDialog::State& s = opener.dialog.state();
  EXPECT_EQ(s.pluginid, ID_PIPELINE_VIEWER);
  EXPECT_EQ(s.width, 400);
  EXPECT_EQ(s.height, 600);
  EXPECT_EQ(s.title, "Pipeline Viewer");
  // Asserted and not merely expected, because the next line indexes the second child.
  ASSERT_EQ(s.root.children.size(), 2u);
  const GeDialog::Widget& outer = s.root.children[1];
  EXPECT_EQ(outer.id, 1999);
  EXPECT_EQ(outer.groupflags, 0x10000);
  EXPECT_EQ(outer.children[0].space[0], 5);
  EXPECT_EQ(outer.children[0].children[0].border, BORDER_THIN_IN);
  EXPECT_EQ(outer.children[0].children[0].children[0].id, 2000);
  EXPECT_EQ(outer.children[1].id, 2001);
  EXPECT_NE(opener.dialog.gadget, nullptr);
  EXPECT_TRUE(opener.dialog.store.elements.empty());  // no scene: nothing to show
  opener.dialog.Close();
  // The dialog is closed first, so that being open afterwards can only come from RestoreLayout,
  // which reuses the opener's own dialog.
  EXPECT_TRUE(opener.RestoreLayout(nullptr));
  EXPECT_TRUE(opener.dialog.IsOpen());
}

}  // namespace

#pragma GCC diagnostic pop
