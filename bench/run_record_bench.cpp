// The run record's hashing and checking of a frame's files beside the frames themselves: the dam
// break surface example recorded by tolum (Release) and then played, each frame's time read from its
// progress line; the hash of each frame's files as the record takes it, and the check of them before
// the frame plays. Goals: the hash under 5% of recording a frame, the check under 10% of playing it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../apps/tolum/run_record.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 6;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each frame's seconds from the progress lines "tolum: frame N (...): ..., 1.234 s[, about ... left]".
std::map<int, double> FrameSeconds(const std::string& said) {
  static const std::regex line(R"(^tolum: frame (\d+) \(.*, (\d+\.\d{3}) s(, about .*)?$)");
  std::map<int, double> seconds;
  std::istringstream in(said);
  for (std::string text; std::getline(in, text);)
    if (std::smatch m; std::regex_match(text, m, line)) seconds[std::stoi(m[1])] = std::stod(m[2]);
  return seconds;
}

struct Runs {
  fs::path out;
  std::map<int, double> recorded, played;
  tolum::RunRecord record;
};

const Runs& Data() {
  static Runs* runs = [] {
    auto* r = new Runs;
    r->out = fs::temp_directory_path() / "run_record_bench";
    const std::string base = "HOST_CPU_COUNT=2 '" TOLUM_BENCH_EXE "' run '" TOLUM_BENCH_EXAMPLES
                             "/dam_break_surface.json' --frames 0.." + std::to_string(kFrames - 1) + " --out '" +
                             r->out.string() + "' ";
    const fs::path said = r->out.string() + ".txt";
    if (std::system((base + "--overwrite >'" + said.string() + "' 2>&1").c_str()) != 0)
      std::fprintf(stderr, "the recording failed: %s\n", Slurp(said).c_str());
    r->recorded = FrameSeconds(Slurp(said));
    if (std::system((base + ">'" + said.string() + "' 2>&1").c_str()) != 0)
      std::fprintf(stderr, "the playing run failed: %s\n", Slurp(said).c_str());
    r->played = FrameSeconds(Slurp(said));
    std::string why;
    if (tolum::ReadRunRecord(r->out, r->record, why) != tolum::RecordRead::Read) std::fprintf(stderr, "%s\n", why.c_str());
    return r;
  }();
  return *runs;
}

double Mean(const std::map<int, double>& seconds) {
  double sum = 0;
  for (const auto& [frame, s] : seconds) sum += s;
  return seconds.empty() ? 0.0 : sum / double(seconds.size());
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
