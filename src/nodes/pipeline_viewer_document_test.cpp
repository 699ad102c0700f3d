// The Pipeline Viewer over a smoke plume with a cooling operator: the stages with their nodes, and
// the cooling dropped onto an advection node, which the next frame runs right after the advections
// and the tree rebuilt after it shows there.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "fluids/gas_plume_fixture.h"
#include "nodebase/bit_search.h"
#include "nodes/pipeline_viewer.h"

namespace {

using namespace gas_plume;
using Element = TreeView_Element<int>;

// Which node the scene prepared, in which frame and stage, in the order it did.
struct Ran {
  LONG frame = 0, stage = 0;
  std::string name;
};

std::vector<Ran>*& Sink() {
  static std::vector<Ran>* sink = nullptr;
  return sink;
}

// A plume class that notes each of its runs: the scene prepares every enabled node of a stage in
// run order before it executes it. Classes that never run (settings, pairs) stay as they are.
template <class T>
class NotedObject : public T {
 public:
  using T::T;
  iBase* Clone() const override { return iBase::CloneAs(*this); }
  void Prepare(int flags) override {
    if (Sink() && this->GetScene() && this->GetFrameTime())
      Sink()->push_back({this->GetFrameTime()->frame, this->GetScene()->GetStage(), this->GetName().Std()});
    T::Prepare(flags);
  }
};
template <class T>
using Noted = std::conditional_t<std::is_base_of_v<iObject, T>, NotedObject<T>, T>;

std::vector<std::string> Lines(const TreeViewCustomGui& tv) {
  std::vector<std::string> out;
  for (const auto& r : tv.rows) out.push_back(std::string(std::size_t(r.depth), ' ') + r.name);
  return out;
}

const Element* RowElement(const TreeViewCustomGui& tv, std::size_t i) { return static_cast<Element*>(tv.rows[i].obj); }

// The name of the stage row above row `i`, or "".
std::string StageOfRow(const TreeViewCustomGui& tv, int i) {
  for (int r = i - 1; r >= 0; --r)
    if (tv.rows[std::size_t(r)].depth < tv.rows[std::size_t(i)].depth) return tv.rows[std::size_t(r)].name;
  return {};
}

// The stages in which `name` ran in `frame`, one entry a run, each with the node run before it.
std::vector<std::string> RunsOf(const std::vector<Ran>& runs, const std::string& name, LONG frame) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (runs[i].frame == frame && runs[i].name == name)
      out.push_back(std::string(StageName(runs[i].stage)) +
                    (i ? ", after " + runs[i - 1].name + " in " + StageName(runs[i - 1].stage) : ", first"));
  return out;
}

class PipelineViewerDocument : public ::testing::Test {
 protected:
  void TearDown() override { Sink() = nullptr; }
  PlumeRegistry registry_{RowsWith<Noted>({kCoolingRow<Noted>})};
};

TEST_F(PipelineViewerDocument, ListsThePlumeByStageAndRunsACoolingDroppedOnAnAdvectionRightAfterIt) {
  std::vector<Ran> runs;
  Sink() = &runs;
  PlumeDocument p(8, {.iterations = 20, .coolingRate = 0.5});
  p.f.doc()->SetActiveObject(p.root);
  C4D_PipelineViewer_Opener opener;
  ASSERT_TRUE(opener.Execute(p.f.doc()));
  ASSERT_TRUE(p.StepFrame(0));  // "drcl" builds the tree from the scene
  TreeViewCustomGui& tv = *hostkit::FindTreeView(opener.dialog);
  const std::vector<std::string> lines = Lines(tv);
  ASSERT_FALSE(lines.empty()) << ::testing::PrintToString(lines);

  // Every stage row has nodes below it; stages 17 and 18 never show.
  for (std::size_t i = 0; i < tv.rows.size(); ++i) {
    const Element* e = RowElement(tv, i);
    if (e->kind == kRowGroup && e->name.Std() != StageName(8)) {
      EXPECT_NE(e->down, nullptr) << e->name.Std();
      EXPECT_TRUE(i + 1 < tv.rows.size() && tv.rows[i + 1].depth > tv.rows[i].depth) << e->name.Std();
    }
    EXPECT_NE(e->name.Std(), StageName(17));
  }
  // Node rows are named after their nodes and sit inside their stage.
  for (std::size_t i = 0; i < tv.rows.size(); ++i) {
    if (RowElement(tv, i)->kind == kRowItem) {
      EXPECT_GT(tv.rows[i].depth, 0) << tv.rows[i].name;
    }
  }
  const int advection = hostkit::RowNamed(tv, "advection");
  const int cooling = hostkit::RowNamed(tv, "cooling");
  const int gas = hostkit::RowNamed(tv, "gas");
  ASSERT_GE(advection, 0) << ::testing::PrintToString(lines);
  ASSERT_GE(cooling, 0) << ::testing::PrintToString(lines);
  ASSERT_GE(gas, 0) << ::testing::PrintToString(lines);
  EXPECT_EQ(StageOfRow(tv, advection), StageName(kStageAdvection));
  EXPECT_EQ(StageOfRow(tv, cooling), StageName(GridCooling::kStage));
  // Frame 0 only starts the simulation; frame 1 runs the cooling in its own stage, as written.
  ASSERT_TRUE(p.StepFrame(1));
  const std::vector<std::string> before = RunsOf(runs, "cooling", 1);
  ASSERT_FALSE(before.empty()) << "the cooling did not run in frame 1";
  for (const std::string& s : before) EXPECT_EQ(s.substr(0, s.find(',')), StageName(GridCooling::kStage)) << s;
  EXPECT_EQ(hostkit::DragRow(tv, gas, advection), INSERT_NONE);  // a fluid container stays

  // The cooling dropped onto the first advection node takes its stage and priority + 1.
  auto* target = static_cast<iBase*>(RowElement(tv, std::size_t(advection))->data);
  auto* dragged = static_cast<iBase*>(RowElement(tv, std::size_t(cooling))->data);
  const LONG priority = target->GetPriority();
  ASSERT_EQ(FindNextSetBit(target->GetStageMask(), 0, 32), kStageAdvection);
  BaseObject* host = dragged->GetHostObject();
  ASSERT_EQ(hostkit::DragRow(tv, cooling, advection), INSERT_AFTER);
  EXPECT_EQ(host->GetDataInstance()->GetLong(kParamStage), kStageAdvection);
  EXPECT_EQ(host->GetDataInstance()->GetLong(kParamPriority), priority + 1);

  // The next frame runs it right after the advections (they share one priority), in each substep.
  ASSERT_TRUE(p.StepFrame(2));
  const std::vector<std::string> seen = RunsOf(runs, "cooling", 2);
  ASSERT_FALSE(seen.empty()) << "the cooling did not run in frame 2";
  const std::string advectionStage = StageName(kStageAdvection);
  for (const std::string& s : seen) EXPECT_EQ(s, advectionStage + ", after advection in " + advectionStage);

  // The rebuilt tree shows it in the advection stage, right after the last advection row, and its
  // old stage, now empty, no longer.
  const std::vector<std::string> after = Lines(tv);
  const int moved = hostkit::RowNamed(tv, "cooling");
  ASSERT_GT(moved, 0) << ::testing::PrintToString(after);
  EXPECT_EQ(tv.rows[std::size_t(moved - 1)].name, "advection") << ::testing::PrintToString(after);
  EXPECT_EQ(StageOfRow(tv, moved), StageName(kStageAdvection)) << ::testing::PrintToString(after);
  EXPECT_EQ(hostkit::RowNamed(tv, StageName(GridCooling::kStage)), -1) << ::testing::PrintToString(after);
  opener.dialog.Close();
}

}  // namespace
