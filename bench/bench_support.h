// Shared driver of the benchmarks that report ratios against a peer.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

// Collects each benchmark's median real time, in nanoseconds, by function name and by function name
// with its arguments ("BM_X/128/8").
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        const double ns = r.GetAdjustedRealTime() * ToNanoseconds(r.time_unit);
        medians[r.run_name.function_name] = ns;
        if (!r.run_name.args.empty()) medians[r.run_name.function_name + "/" + r.run_name.args] = ns;
      }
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

// A fixed load beside a benchmark: `count` threads that spin until the object goes, as a viewport,
// a render or a farm neighbour would keep cores busy.
class Spinners {
 public:
  explicit Spinners(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        volatile unsigned long sink = 0;
        while (!stop_.load(std::memory_order_relaxed)) sink = sink + 1;
      });
  }
  ~Spinners() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The prefix of a busy run's medians.
inline const std::string kBusy = "busy ";

// The runs a result map holds: "" (quiet) and, after a busy run, kBusy.
inline std::vector<std::string> Modes(const std::map<std::string, double>& medians) {
  std::vector<std::string> modes{""};
  for (const auto& [name, ns] : medians)
    if (name.rfind(kBusy, 0) == 0) return {"", kBusy};
  return modes;
}

// Runs the registered benchmarks, repeated `repetitions` times with medians unless the command line
// asks otherwise, and answers the medians in nanoseconds (empty when the arguments were refused).
// With --busy=N (or PTL_BENCH_BUSY=N) every benchmark runs twice: quiet, then with N threads
// spinning beside it; the busy medians come back under kBusy + name, and a table sets each beside
// its quiet one.
inline std::map<std::string, double> RunForMedians(int argc, char** argv, int repetitions) {
  int busy = 0;
  if (const char* env = std::getenv("PTL_BENCH_BUSY")) busy = std::atoi(env);
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--busy=", 0) == 0)
      busy = std::atoi(argv[i] + 7);
    else
      args.push_back(argv[i]);
  }
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool repsGiven = false;
  for (std::size_t i = 1; i < args.size(); ++i) repsGiven |= std::string(args[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!repsGiven) {
    args.push_back(reps.data());
    args.push_back(aggregates.data());
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return {};
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::map<std::string, double> medians = reporter.medians;
  if (busy > 0) {
    std::printf("\nThe same with %d threads spinning beside each benchmark:\n", busy);
    MedianReporter busyReporter;
    {
      Spinners load(busy);
      benchmark::RunSpecifiedBenchmarks(&busyReporter);
    }
    std::printf("\nQuiet and busy (%d spinning threads), median ms:\n", busy);
    for (const auto& [name, ns] : busyReporter.medians) {
      medians[kBusy + name] = ns;
      const auto quiet = reporter.medians.find(name);
      if (quiet != reporter.medians.end())
        std::printf("%-40s quiet %10.3f  busy %10.3f  busy / quiet %.2f\n", name.c_str(), quiet->second * 1e-6,
                    ns * 1e-6, ns / quiet->second);
    }
  }
  benchmark::Shutdown();
  return medians;
}

}  // namespace benchsupport
