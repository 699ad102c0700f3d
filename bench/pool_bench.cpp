// Dispatch cost of the host pool beside its peers: one start-and-wait of 8 workers that do
// nothing, against TBB's parallel_for over 8 empty chunks and against spawning and joining 8
// std::threads. Prints the medians and the ratios ours / TBB and spawn / ours.
#include <benchmark/benchmark.h>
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
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;  // nanoseconds

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians[r.run_name.function_name] = r.GetAdjustedRealTime() * ToNanoseconds(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  static double ToNanoseconds(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1.0;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Medians over repetitions unless the caller asks otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=15", aggregates = "--benchmark_report_aggregates_only=true";
  bool repsGiven = false;
  for (int i = 1; i < argc; ++i) repsGiven |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!repsGiven) {
    args.push_back(reps.data());
    args.push_back(aggregates.data());
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto median = [&](const char* name) {
    auto it = reporter.medians.find(name);
    return it == reporter.medians.end() ? 0.0 : it->second;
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
