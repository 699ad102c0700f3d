// The plug-in force per sample beside "PF::Acceleration": both add a constant push to 10^6
// rigid-body records (no group, so no particle lookup), one thread; the plug-in's node writes its
// accumulator through the published record. The difference is the record's hand-over: zeroing and
// filling 208 bytes, the call into the node and adding its accumulator back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "core/force_evaluation_record.h"
#include "core/scene.h"
#include "core/scene_test_fixture.h"
#include "forces/force_acceleration.h"
#include "forces/plugin_force.h"
#include "hostkit/doc_fixture.h"
#include "nodebase/api/tl_plugin_node_data.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_API::PluginForceRecord;
using QUARN_API::TLForceNodeData;

constexpr LONG kAccelerationNode = 1300055;
constexpr LONG kOutsideNode = 1399350;
constexpr int kSamples = 1000000;

// Stands for a force supplied from outside the engine. It adds to the y component, scaled by the
// sample's weight, and keeps what the accumulator already holds.
class Push : public TLForceNodeData {
 public:
  Bool Prepare(BaseSceneHook*) override { return TRUE; }
  void Execute(PluginForceRecord& r) override { r.particle.accumulator[1] += -0.327 * r.particle.weight; }
};

constexpr EngineClassRow kRows[] = {
    {kAccelerationNode, MakeEngineObject<ParticleForce_Acceleration>},
    {kPluginForceId, MakeEngineObject<PluginForce>},
};

// Builds one scene with both forces and the records they share. Node types are registered before
// the nodes that use them, and the engine objects are looked up after the syncs.
struct Forces {
  Forces() {
    scene_fixture::RegisterNodeType(kAccelerationNode);
    hostimpl::NodeType t;
    t.id = kOutsideNode;
    t.name = "Outside push";
    t.alloc = hostkit::AllocData<Push>;
    // kRows has no row for kOutsideNode; this base id is what ties the node to the PluginForce
    // row.
    t.bases = {kPluginForceId};
    hostimpl::RegisterNodeType(t);
    f.scene->SetFactory(&factory);
    BaseObject* a = f.AddNode(kAccelerationNode, "acceleration");
    hostkit::SetParam(a, ParticleForce_Acceleration::kParamStrength, GeData(-9.81));
    hostkit::SetParam(a, ParticleForce_Acceleration::kParamDirection, GeData(Vector(0, 1, 0)));
    BaseObject* p = f.AddNode(kOutsideNode, "plug-in");
    f.Sync();
    f.SyncDirty();
    acceleration = dynamic_cast<iObject*>(f.Obj(a));
    plugin = dynamic_cast<iObject*>(f.Obj(p));
    // Run calls Execute directly, so the steps that come before it are done here, once per force
    // and in this order.
    for (iObject* o : {acceleration, plugin}) {
      o->ReadParameters(0);
      o->ResolveLinks(0);
      o->Prepare(0);
      o->PrepareExecute(0);
    }
    records.resize(kSamples);
    EvaluationThreadData worker;
    for (int i = 0; i < kSamples; ++i) {
      records[i] = ForceEvaluationRecord::ForBody(worker);
      // Positions run along x from 0 to 999.999.
      records[i].particle.position = {0.001 * i, 0.0, 0.0};
    }
  }
  scene_fixture::SceneFixture f;
  EngineFactory factory{kRows};
  iObject* acceleration = nullptr;
  iObject* plugin = nullptr;
  std::vector<ForceEvaluationRecord> records;
};

// main makes the first call, which keeps the set-up out of the measurements. Both benchmarks then
// use the same records.
Forces& TheForces() {
  static Forces forces;
  return forces;
}

void Run(benchmark::State& state, iObject* force) {
  std::vector<ForceEvaluationRecord>& records = TheForces().records;
  for (auto _ : state) {
    for (ForceEvaluationRecord& r : records) {
      // Clearing stops the pushes from piling up over iterations. Its cost falls on both forces
      // alike, so it pulls the printed ratio slightly towards 1.
      r.particle.accumulator = {};
      force->Execute(r);
    }
    // Makes the last result observable, so the compiler cannot discard the loop's work.
    benchmark::DoNotOptimize(records.back().particle.accumulator.y);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_Acceleration(benchmark::State& state) { Run(state, TheForces().acceleration); }
void BM_PluginForce(benchmark::State& state) { Run(state, TheForces().plugin); }
BENCHMARK(BM_Acceleration)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PluginForce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  TheForces();
  const std::map<std::string, double> medians = benchsupport::RunForMedians(argc, argv, 5);
  // Without results there is nothing to look up, and at() below needs both names present.
  if (medians.empty()) return 1;
  // A median covers a full sweep over the records, so 2,000,000 ns comes out as 2 ns per sample.
  const double a = medians.at("BM_Acceleration") / kSamples, p = medians.at("BM_PluginForce") / kSamples;
  std::printf("\nper sample, 1 thread: PF::Acceleration %.2f ns, plug-in force %.2f ns, plug-in / acceleration %.2f\n",
              a, p, p / a);
  return 0;
}
