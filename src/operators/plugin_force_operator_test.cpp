// The plug-in force and operator against nodes built on the published node classes, as another
// plug-in builds them: what a sample's record carries to the node and back, the private face
// indices, and the calls a node does not get (operator not dirty, host object gone).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/force_evaluation_record.h"
#include "core/scene.h"
#include "core/scene_test_fixture.h"
#include "forces/plugin_force.h"
#include "hostkit/doc_fixture.h"
#include "nodebase/api/tl_plugin_node_data.h"
#include "operators/plugin_operator.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_API::PluginForceRecord;
using QUARN_API::PluginOperatorRecord;
using QUARN_API::TLForceNodeData;
using QUARN_API::TLOperatorNodeData;

constexpr LONG kForceNode = 1399310;
constexpr LONG kOperatorNode = 1399311;

std::vector<std::string> g_calls;

// Keeps a copy of the last record and adds (1, 2, 3) to its accumulator; scribbles over the faces.
class RecordingForce : public TLForceNodeData {
 public:
  Bool Prepare(BaseSceneHook*) override {
    g_calls.push_back("prepare");
    return TRUE;
  }
  void Execute(PluginForceRecord& r) override {
    last = r;
    if (r.kind == PluginForceRecord::kCell) faces.assign(r.cell.faceBegin, r.cell.faceEnd);
    double* acc = r.kind == PluginForceRecord::kCell ? r.cell.accumulator : r.particle.accumulator;
    acc[0] += 1.0;
    acc[1] += 2.0;
    acc[2] += 3.0;
    if (r.kind == PluginForceRecord::kCell) r.cell.faceBegin[0] = 999;
  }
  void Finish() override { g_calls.push_back("finish"); }
  PluginForceRecord last{};
  std::vector<std::uint32_t> faces;
};

class CountingOperator : public TLOperatorNodeData {
 public:
  Bool IsDirty() override { return dirty; }
  Bool Prepare(BaseSceneHook*) override {
    g_calls.push_back("prepare");
    return TRUE;
  }
  void Execute(PluginOperatorRecord& r) override { g_calls.push_back("execute " + std::to_string(r.threadIndex)); }
  void Finish() override { g_calls.push_back("finish"); }
  void ReleaseLinks() override { g_calls.push_back("release"); }
  Bool dirty = FALSE;
};

constexpr EngineClassRow kRows[] = {
    {kPluginOperatorId, MakeEngineObject<PluginOperator>},
    {kPluginForceId, MakeEngineObject<PluginForce>},
};

void Register(LONG id, hostimpl::DataAllocator alloc, LONG base) {
  hostimpl::NodeType t;
  t.id = id;
  t.name = "Outside " + LongToString(id);
  t.alloc = alloc;
  t.bases = {base};
  hostimpl::RegisterNodeType(t);
}

struct Outside {
  Outside() {
    Register(kForceNode, hostkit::AllocData<RecordingForce>, kPluginForceId);
    Register(kOperatorNode, hostkit::AllocData<CountingOperator>, kPluginOperatorId);
    f.scene->SetFactory(&factory);
    g_calls.clear();
  }
  template <class Engine>
  Engine* Add(LONG type, BaseObject*& host) {
    host = f.AddNode(type, "outside");
    f.Sync();
    f.SyncDirty();
    auto* e = dynamic_cast<Engine*>(f.Obj(host));
    if (e) {
      e->ReadParameters(0);
      e->ResolveLinks(0);
    }
    g_calls.clear();
    return e;
  }
  hostkit::NodeTypeScope types{kForceNode, kOperatorNode};
  scene_fixture::SceneFixture f;
  EngineFactory factory{kRows};
};

TEST(PluginForce, ACellReachesTheNodeAsItsRecordAndTheNodesChangeComesBack) {
  Outside o;
  BaseObject* host = nullptr;
  PluginForce* force = o.Add<PluginForce>(kForceNode, host);
  ASSERT_NE(force, nullptr);
  force->Prepare(0);
  force->PrepareExecute(0);
  ASSERT_TRUE(force->HasState(kStateDataReady));

  EvaluationThreadData worker;
  worker.threadIndex = 3;
  worker.lastThread = TRUE;
  ForceEvaluationRecord r = ForceEvaluationRecord::For(worker, ForceEvaluationRecord::kCell);
  const std::int32_t slab[6] = {1, 2, 3, 7, 8, 9};
  std::memcpy(r.cell.slab, slab, sizeof slab);
  r.cell.cellIndex = 321;
  r.cell.faceIndex[0] = 10;
  r.cell.faceIndex[1] = 11;
  r.cell.faceIndex[2] = 12;
  r.cell.faceWeight[1] = 0.5;
  r.cell.position = {0.1, 0.2, 0.3};
  r.cell.hostPosition = {10, 20, 30};
  r.cell.accumulator = {0.5, 0, 0};
  force->Execute(r);

  const RecordingForce& node = *static_cast<RecordingForce*>(host->GetNodeData());
  const PluginForceRecord& got = node.last;
  EXPECT_EQ(got.kind, PluginForceRecord::kCell);
  EXPECT_EQ(got.threadIndex, 3);
  EXPECT_EQ(got.headerFlag, 1);
  EXPECT_EQ(std::vector<std::int32_t>(got.cell.slab, got.cell.slab + 6), std::vector<std::int32_t>(slab, slab + 6));
  EXPECT_EQ(got.cell.cellIndex, 321);
  EXPECT_EQ(node.faces, (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(got.cell.faceOpenness[1], 0.5);
  EXPECT_EQ(got.cell.weight, 1.0);
  EXPECT_EQ(got.cell.position[2], 0.3);
  EXPECT_EQ(got.cell.hostPosition[1], 20.0);
  EXPECT_EQ(got.cell.unused, 0u);
  EXPECT_EQ(got.pad0[0] | got.pad0[1] | got.pad0[2], 0);
  // The node's change joins the caller's sum; its scribbles on the faces stay its own.
  EXPECT_EQ(r.cell.accumulator.x, 1.5);
  EXPECT_EQ(r.cell.accumulator.z, 3.0);
  EXPECT_EQ(r.cell.faceIndex[0], 10u);

  // A rigid body: no group, index -1, type 255, the caller's weight as it is.
  ForceEvaluationRecord body = ForceEvaluationRecord::ForBody(worker);
  body.particle.weight = 0.25;
  body.particle.position = {1, 2, 3};
  force->Execute(body);
  EXPECT_EQ(node.last.kind, PluginForceRecord::kParticle);
  EXPECT_EQ(node.last.source, nullptr);
  EXPECT_EQ(node.last.particle.index, -1);
  EXPECT_EQ(node.last.particle.index3, -1);
  EXPECT_EQ(node.last.particle.type, 255);
  EXPECT_EQ(node.last.particle.weight, 0.25);
  EXPECT_EQ(node.last.particle.position[1], 2.0);
  EXPECT_EQ(body.particle.accumulator.y, 2.0);

  // A zero weight ends at the gate: no call.
  ForceEvaluationRecord zero = ForceEvaluationRecord::ForBody(worker);
  zero.particle.weight = 0.0;
  zero.particle.position = {7, 7, 7};
  force->Execute(zero);
  EXPECT_EQ(node.last.particle.position[0], 1.0);
  EXPECT_EQ(zero.particle.accumulator.x, 0.0);

  force->Finish();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"prepare", "finish"}));
}

TEST(PluginOperator, ANodeThatIsNotDirtyOrGoneGetsNoCall) {
  Outside o;
  BaseObject* host = nullptr;
  PluginOperator* op = o.Add<PluginOperator>(kOperatorNode, host);
  ASSERT_NE(op, nullptr);
  CountingOperator& node = *static_cast<CountingOperator*>(host->GetNodeData());
  EXPECT_TRUE(op->RunsInStage(kStageOperators));
  EXPECT_EQ(op->GetPriority(), PluginOperator::kPriority);
  EvaluationThreadData worker;
  worker.threadIndex = 1;
  const auto step = [&] {
    op->Prepare(0);
    op->PrepareExecute(0);
    op->Execute(worker);
    op->Finish();
  };

  // Fresh from the document: dirty.
  ASSERT_TRUE(op->IsDirty());
  step();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"prepare", "execute 1", "finish"}));

  // Nothing changed, time stood still, the node says no: nothing reaches it.
  const auto resync = [&] {
    g_calls.clear();
    op->ReleaseLinks();
    g_calls.clear();
    op->SyncDirtyState();
    op->ReadParameters(0);
    op->ResolveLinks(0);
  };
  resync();
  ASSERT_FALSE(op->IsDirty());
  step();
  EXPECT_EQ(g_calls, std::vector<std::string>{});

  // The node says it changed.
  node.dirty = TRUE;
  resync();
  ASSERT_TRUE(op->IsDirty());
  step();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"prepare", "execute 1", "finish"}));

  // Taken out of the document: neither releasing nor finishing calls it.
  g_calls.clear();
  host->Remove();
  op->ReleaseLinks();
  step();
  EXPECT_EQ(g_calls, std::vector<std::string>{});
  BaseObject::Free(host);
}

}  // namespace
