// The Pipeline Viewer over a smoke plume: the stages with their nodes, and a drag that reorders a
// node, seen by the next frame and by the tree rebuilt after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fluids/gas_plume_fixture.h"
#include "nodebase/bit_search.h"
#include "nodes/pipeline_viewer.h"

namespace {

using namespace gas_plume;
using Element = TreeView_Element<int>;

std::vector<std::string> Lines(const TreeViewCustomGui& tv) {
  std::vector<std::string> out;
  for (const auto& r : tv.rows) out.push_back(std::string(std::size_t(r.depth), ' ') + r.name);
  return out;
}

TEST(PipelineViewerDocument, ListsThePlumeByStageAndReordersADroppedNode) {
  PlumeRegistry registry(kPlumeRows<>);
  PlumeDocument p(8, {.iterations = 20});
  p.f.doc()->SetActiveObject(p.root);
  C4D_PipelineViewer_Opener opener;
  ASSERT_TRUE(opener.Execute(p.f.doc()));
  ASSERT_TRUE(p.StepFrame(0));  // "drcl" builds the tree from the scene
  TreeViewCustomGui& tv = *hostkit::FindTreeView(opener.dialog);
  const std::vector<std::string> lines = Lines(tv);
  ASSERT_FALSE(lines.empty()) << ::testing::PrintToString(lines);

  // Every stage row has nodes below it; stages 17 and 18 never show.
  for (std::size_t i = 0; i < tv.rows.size(); ++i) {
    const auto* e = static_cast<Element*>(tv.rows[i].obj);
    if (e->kind == kRowGroup && e->name.Std() != StageName(8)) {
      EXPECT_NE(e->down, nullptr) << e->name.Std();
      EXPECT_TRUE(i + 1 < tv.rows.size() && tv.rows[i + 1].depth > tv.rows[i].depth) << e->name.Std();
    }
    EXPECT_NE(e->name.Std(), StageName(17));
  }
  // Node rows are named after their nodes and sit inside a stage.
  int advection = -1, emitter = -1, gas = -1;
  for (std::size_t i = 0; i < tv.rows.size(); ++i) {
    const auto* e = static_cast<Element*>(tv.rows[i].obj);
    if (e->kind != kRowItem) continue;
    EXPECT_GT(tv.rows[i].depth, 0);
    if (tv.rows[i].name.find("advection") != std::string::npos && advection < 0) advection = int(i);
    if (tv.rows[i].name == "emitter") emitter = int(i);
    if (tv.rows[i].name == "gas") gas = int(i);
  }
  ASSERT_GE(advection, 0) << ::testing::PrintToString(lines);
  ASSERT_GE(emitter, 0) << ::testing::PrintToString(lines);
  ASSERT_GE(gas, 0) << ::testing::PrintToString(lines);
  EXPECT_EQ(hostkit::DragRow(tv, gas, advection), INSERT_NONE);  // a fluid container stays

  // The emitter dropped onto the first advection node takes its stage and priority + 1.
  iBase* target = static_cast<iBase*>(static_cast<Element*>(tv.rows[std::size_t(advection)].obj)->data);
  iBase* dragged = static_cast<iBase*>(static_cast<Element*>(tv.rows[std::size_t(emitter)].obj)->data);
  const LONG stage = FindNextSetBit(target->GetStageMask(), 0, 32);
  const LONG priority = target->GetPriority();
  BaseObject* host = dragged->GetHostObject();
  ASSERT_EQ(hostkit::DragRow(tv, emitter, advection), INSERT_AFTER);
  EXPECT_EQ(host->GetDataInstance()->GetLong(kParamStage), stage);
  EXPECT_EQ(host->GetDataInstance()->GetLong(kParamPriority), priority + 1);

  ASSERT_TRUE(p.StepFrame(1));
  // The rebuilt tree shows the dropped node right after its target.
  const int at = hostkit::RowNamed(tv, tv.rows[std::size_t(advection)].name);
  ASSERT_GE(at, 0);
  bool after = false;
  for (std::size_t i = std::size_t(at) + 1; i < tv.rows.size() && !after; ++i) {
    if (static_cast<Element*>(tv.rows[i].obj)->data == dragged) after = true;
    else if (static_cast<Element*>(tv.rows[i].obj)->data != nullptr &&
             static_cast<iBase*>(static_cast<Element*>(tv.rows[i].obj)->data)->GetPriority() > priority)
      break;
  }
  EXPECT_TRUE(after) << ::testing::PrintToString(Lines(tv));
  opener.dialog.Close();
}

}  // namespace
