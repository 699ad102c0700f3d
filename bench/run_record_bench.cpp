// The run record's hashing and checking of a frame's files beside the frames themselves: the dam
// break surface example recorded by tolum (Release) and then played, each frame's time read from its
// progress line; the hash of each frame's files as the record takes it, and the check of them before
// the frame plays. Goals: the hash under 5% of recording a frame, the check under 10% of playing it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "../apps/tolum/run_record.h"
#include "tolum_runs.h"

namespace {

namespace fs = std::filesystem;
using benchsupport::Mean;

constexpr int kFrames = 6;

struct Runs {
  fs::path out;
  std::map<int, double> recorded, played;
  tolum::RunRecord record;
};

const Runs& Data() {
  static Runs* runs = [] {
    auto* r = new Runs;
    r->out = fs::temp_directory_path() / "run_record_bench";
    const fs::path scene = fs::path(TOLUM_BENCH_EXAMPLES) / "dam_break_surface.json";
    r->recorded = benchsupport::RunFrames(TOLUM_BENCH_EXE, scene, kFrames, r->out, "--overwrite");
    r->played = benchsupport::RunFrames(TOLUM_BENCH_EXE, scene, kFrames, r->out, "");
    std::string why;
    if (tolum::ReadRunRecord(r->out, r->record, why) != tolum::RecordRead::Read) std::fprintf(stderr, "%s\n", why.c_str());
    return r;
  }();
  return *runs;
}

// Every file of every frame hashed, as the record takes them after each frame and as the check
// before a played frame reads them (one read and hash each); its share of a frame recorded and of
// a frame played.
void BM_HashFramesFiles(benchmark::State& state) {
  const Runs& runs = Data();
  double bytes = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f)
      for (const tolum::RecordedFile& file : runs.record.FilesOf(f)) {
        tolum::RecordedFile digest;
        std::string why;
        if (!tolum::FileDigest(runs.out / file.path, digest, why) || digest.hash != file.hash)
          state.SkipWithError(("a file is not as recorded: " + file.path).c_str());
        bytes += double(digest.size);
      }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double frames = double(state.iterations()) * kFrames, perFrame = seconds / frames;
  state.counters["MB_per_frame"] = bytes / frames / 1e6;
  state.counters["hash_ms_per_frame"] = perFrame * 1e3;
  state.counters["record_ms_per_frame"] = Mean(runs.recorded) * 1e3;
  state.counters["play_ms_per_frame"] = Mean(runs.played) * 1e3;
  state.counters["hash_pct_of_record"] = 100.0 * perFrame / Mean(runs.recorded);
  state.counters["check_pct_of_play"] = 100.0 * perFrame / Mean(runs.played);
}
BENCHMARK(BM_HashFramesFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
