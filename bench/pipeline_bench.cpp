// Cost of one substep of the stage pipeline (stages 2 to 16) with 100 enabled engine objects that
// do nothing, spread over the twelve stages that run objects and over six categories: once with
// serial objects on the scene thread, once with pool objects on 8 evaluation workers. Beside it
// the bare dispatch of the same control thread with 8 idle workers, and the set-up of a pass's
// pool. Prints medians, the cost per stage group and the ratio to the bare dispatch.
#include <benchmark/benchmark.h>

#include "bench_nodes.h"
#include "bench_support.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine_factory.h"
#include "core/evaluation_pool.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr int kObjects = 100;
constexpr int kWorkers = 8;
constexpr LONG kIdleNode = 1399900;
constexpr LONG kParamSerial = 9001;
constexpr LONG kParamStage = 9002;
constexpr LONG kParamCategory = 9003;
// The stages of a substep that run objects.
constexpr LONG kObjectStages[] = {3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int kGroups = int(std::size(kObjectStages));  // one mode, no run-alone: one group each
constexpr LONG kCategories[] = {kCategoryChannel,  kCategoryGeometry, kCategoryEmitter,
                                kCategoryOperator, kCategoryParticle, kCategoryForce};

// Does nothing, every substep: dirty, and it follows the scene box with a unit box of its own.
class Idle : public iObject {
 public:
  Idle(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
    serial_ = handle_.GetBool(kParamSerial, false);
    category_ = handle_.GetLong(kParamCategory, kCategoryOperator);
    SetClassDefaults(1u << handle_.GetLong(kParamStage, 5), 0);
  }
  iBase* Clone() const override { return CloneAs(*this); }
  int GetCategory() const override { return category_; }
  bool IsSerial() const override { return serial_; }
  bool IsDirty() const override { return true; }
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override {
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], -1.0);
      max[a] = std::max(max[a], 1.0);
    }
  }
  void Execute(EvaluationThreadData& data) override { benchmark::DoNotOptimize(data.threadIndex); }

 private:
  bool serial_ = false;
  LONG category_ = 0;
};

constexpr EngineClassRow kRows[] = {{kIdleNode, MakeEngineObject<Idle>}};

// A document with a root and 100 idle nodes, executed once so the scene holds their objects.
struct Bench {
  explicit Bench(bool serial, LONG workers) : factory(kRows) {
    benchsupport::RegisterNodeType(kSceneRootType);
    benchsupport::RegisterNodeType(kIdleNode);
    hostimpl::SetCPUCount(workers);
    root = doc.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(100.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(0.25));
    hostkit::SetParam(root, kRootEndFrame, GeData(LONG(100)));
    hostkit::SetParam(root, kRootThreadLimit, GeData(workers));
    for (int i = 0; i < kObjects; ++i) {
      BaseObject* op = doc.Add(kIdleNode, ("idle " + std::to_string(i)).c_str(), root);
      hostkit::SetParam(op, kParamSerial, GeData(Bool(serial)));
      hostkit::SetParam(op, kParamStage, GeData(kObjectStages[i % kGroups]));
      hostkit::SetParam(op, kParamCategory, GeData(kCategories[i % std::size(kCategories)]));
    }
    scene = std::make_unique<TolumScene>(root);
    scene->SetFactory(&factory);
    scene->ExecuteFrame(nullptr, false);
    // Past the first frame, so the substep broadcast of stage 2 runs as well.
    scene->GetFrameTime().simulatedTime = 1.0;
    hostimpl::ClearLogs();
  }
  ~Bench() { hostimpl::SetCPUCount(0); }

  hostkit::DocFixture doc;
  EngineFactory factory;
  BaseObject* root = nullptr;
  std::unique_ptr<TolumScene> scene;
};

void RunSubsteps(benchmark::State& state, bool serial, LONG workers) {
  Bench b(serial, workers);
  if (b.scene->GetThreadCount() != workers) {
    state.SkipWithError("thread count not taken");
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.scene->RunSimulationPass(false));
    // The headless status bar keeps every line; drop them now and then.
    if ((++n & 1023) == 0) hostimpl::ClearLogs();
  }
  hostimpl::ClearLogs();
}

void BM_SubstepSerial(benchmark::State& state) { RunSubsteps(state, true, 1); }
BENCHMARK(BM_SubstepSerial)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SubstepPool8(benchmark::State& state) { RunSubsteps(state, false, kWorkers); }
BENCHMARK(BM_SubstepPool8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The bare dispatch: the same control thread over 8 idle workers, started and waited for.
struct IdleWorker : C4DThread {
  EvaluationThreadData data;
  EvaluationThreadData& GetThreadData() { return data; }
  void Main() override {}
  const CHAR* GetThreadName() override { return "Idle"; }
};

void BM_BareDispatch8(benchmark::State& state) {
  CustomControlThread<IdleWorker, EvaluationThreadData> control;
  if (!control.Start({}, kWorkers)) {
    state.SkipWithError("control thread not ready");
    return;
  }
  for (auto _ : state) control.StartAndWait();
}
BENCHMARK(BM_BareDispatch8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What every pass pays once: its pool of 64 worker records, set up for 8.
void BM_PassPoolSetup8(benchmark::State& state) {
  for (auto _ : state) {
    auto pool = std::make_unique<EvaluationPool>();
    benchmark::DoNotOptimize(pool->Start({}, kWorkers));
  }
}
BENCHMARK(BM_PassPoolSetup8)->UseRealTime()->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
  const auto medians = benchsupport::RunForMedians(argc, argv, 9);
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second * 1e-3;
  };
  const double serial = median("BM_SubstepSerial"), pool = median("BM_SubstepPool8"),
               dispatch = median("BM_BareDispatch8"), setup = median("BM_PassPoolSetup8");
  if (serial > 0 && pool > 0 && dispatch > 0) {
    std::printf("\n%d objects, %d stage groups per substep (median microseconds)\n", kObjects, kGroups);
    std::printf("  substep, serial objects:      %8.2f  (%.2f per group)\n", serial, serial / kGroups);
    std::printf("  substep, pool on %d workers:   %8.2f  (%.2f per group)\n", kWorkers, pool, pool / kGroups);
    std::printf("  bare dispatch, %d workers:     %8.2f\n", kWorkers, dispatch);
    std::printf("  pass pool set-up, %d workers:  %8.2f\n", kWorkers, setup);
    // The pipeline's own work per group is what a serial substep costs per group; a pool group adds
    // one dispatch to it.
    std::printf("pipeline work per group / dispatch:        %.2f  (goal < 2)\n", serial / kGroups / dispatch);
    std::printf("pool group less dispatch, over dispatch:   %.2f  (goal < 2)\n",
                (pool / kGroups - dispatch) / dispatch);
  }
  return 0;
}
