// Dispatch cost of the host pool beside its peers: one start-and-wait of 8 workers that do
// nothing, against TBB's parallel_for over 8 empty chunks and against spawning and joining 8
// std::threads. Prints the medians and the ratios ours / TBB and spawn / ours.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/worker_threads.h"
#include "host/host.h"

namespace {

constexpr int kWorkers = 8;

class Idle : public C4DThread {
 public:
  void Main() override {}
  const CHAR* GetThreadName() override { return "Idle"; }
};

void BM_HostPoolStartWait(benchmark::State& state) {
  Idle workers[kWorkers];
  C4DThread* ptrs[kWorkers];
  for (int i = 0; i < kWorkers; ++i) ptrs[i] = &workers[i];
  MPThreadPool pool;
  if (pool.Init(nullptr, kWorkers, ptrs) != 1) {
    state.SkipWithError("pool refused the workers");
    return;
  }
  for (auto _ : state) {
    pool.Start();
    pool.Wait();
  }
}
BENCHMARK(BM_HostPoolStartWait)->UseRealTime();

void BM_TbbParallelFor(benchmark::State& state) {
  for (auto _ : state) {
    tbb::parallel_for(
        tbb::blocked_range<int>(0, kWorkers, 1),
        [](const tbb::blocked_range<int>& r) { benchmark::DoNotOptimize(r.begin()); }, tbb::simple_partitioner());
  }
}
BENCHMARK(BM_TbbParallelFor)->UseRealTime();

void BM_SpawnJoinThreads(benchmark::State& state) {
  for (auto _ : state) {
    std::thread threads[kWorkers];
    for (auto& t : threads) t = std::thread([] {});
    for (auto& t : threads) t.join();
  }
}
BENCHMARK(BM_SpawnJoinThreads)->UseRealTime();

// The engine's path: a control thread started on the host, which runs the pool and waits for it.
struct IdleWorker : C4DThread {
  QUARN_GLOBAL::QUARN_TOLUM::EvaluationThreadData data;
  QUARN_GLOBAL::QUARN_TOLUM::EvaluationThreadData& GetThreadData() { return data; }
  void Main() override {}
  const CHAR* GetThreadName() override { return "Idle"; }
};

void BM_ControlThreadStartAndWait(benchmark::State& state) {
  QUARN_GLOBAL::CustomControlThread<IdleWorker, QUARN_GLOBAL::QUARN_TOLUM::EvaluationThreadData> control;
  if (!control.Start({}, kWorkers)) {
    state.SkipWithError("control thread not ready");
    return;
  }
  for (auto _ : state) control.StartAndWait();
}
BENCHMARK(BM_ControlThreadStartAndWait)->UseRealTime();

// Keeps the median of every benchmark besides printing as usual.

}  // namespace

int main(int argc, char** argv) {
  const auto medians = benchsupport::RunForMedians(argc, argv, 15);
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  const double ours = median("BM_HostPoolStartWait"), tbb = median("BM_TbbParallelFor"),
               spawn = median("BM_SpawnJoinThreads"), control = median("BM_ControlThreadStartAndWait");
  if (ours > 0 && tbb > 0 && spawn > 0) {
    std::printf("\nmedian ns: host pool %.0f, tbb parallel_for %.0f, spawn+join %.0f", ours, tbb, spawn);
    if (control > 0) std::printf(", control thread %.0f", control);
    std::printf("\nratio host pool / tbb:   %.2f  (goal <= 2)\n", ours / tbb);
    std::printf("ratio spawn / host pool: %.1f  (goal >= 10)\n", spawn / ours);
  }
  return 0;
}
