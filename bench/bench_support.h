// Shared driver of the benchmarks that report ratios against a peer.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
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

// Runs the registered benchmarks, repeated `repetitions` times with medians unless the command line
// asks otherwise, and answers the medians in nanoseconds (empty when the arguments were refused).
inline std::map<std::string, double> RunForMedians(int argc, char** argv, int repetitions) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool repsGiven = false;
  for (int i = 1; i < argc; ++i) repsGiven |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!repsGiven) {
    args.push_back(reps.data());
    args.push_back(aggregates.data());
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return {};
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.medians;
}

}  // namespace benchsupport
