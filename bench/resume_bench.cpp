// A run that goes on from a recording whose last frame holds the whole state, against simulating
// the same frames: the smoke plume example at 32 cells a side, its grid cache holding gas, smoke and
// temperature, recorded for frames 0..5, then run by tolum (Release) for frames 6..7 with --resume
// (the scene's start executed, frame 5 played, 6 and 7 simulated), and for frames 0..7 into an empty
// folder (every frame simulated). Goal: the resume costs one play plus the frames it simulates, the
// start aside: never the frames before the one it plays.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "tolum_runs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRecorded = 6;  // frames 0..5
constexpr int kFrames = 8;    // frames 6..7 go on from them

// The example with its cache holding every grid, at cells of 0.2 and kFrames frames.
std::string Scene() {
  std::string text = benchsupport::Slurp(fs::path(TOLUM_BENCH_EXAMPLES) / "smoke_plume.json");
  const auto set = [&](const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) std::fprintf(stderr, "the example has no %s\n", from.c_str());
    else text.replace(at, from.size(), to);
  };
  set("\"TLSERVER_VOXELSIZE\": 0.1", "\"TLSERVER_VOXELSIZE\": 0.2");
  set("\"maxFrame\": 99", "\"maxFrame\": " + std::to_string(kFrames - 1));
  return text;
}

struct Setup {
  fs::path dir, scene, recorded;
  std::map<int, double> unbroken;  // each frame's seconds, every frame simulated
};

Setup& Data() {
  static Setup* setup = [] {
    auto* s = new Setup;
    s->dir = fs::temp_directory_path() / ("resume_bench_" + std::to_string(::getpid()));
    fs::remove_all(s->dir);
    fs::create_directories(s->dir);
    s->scene = s->dir / "plume.json";
    std::ofstream(s->scene) << Scene();
    s->recorded = s->dir / "recorded";
    benchsupport::RunFrames(TOLUM_BENCH_EXE, s->scene, kRecorded, s->recorded, "");
    s->unbroken = benchsupport::RunFrames(TOLUM_BENCH_EXE, s->scene, kFrames, s->dir / "unbroken", "");
    return s;
  }();
  return *setup;
}

// What tolum said of a run: the seconds of frame `frame`'s line that holds `what`, or -1.
double LineSeconds(const std::string& said, int frame, const std::string& what) {
  std::istringstream in(said);
  static const std::regex seconds(R"((\d+\.\d{3}) s)");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("tolum: frame " + std::to_string(frame) + " (", 0) != 0 || line.find(what) == std::string::npos)
      continue;
    if (std::smatch m; std::regex_search(line, m, seconds)) return std::stod(m[1]);
  }
  return -1;
}

double g_playSeconds = -1;  // frame 5 played on the way back, as the resume said

// One process per iteration: `first`..kFrames-1 into a copy of the recording with --resume, or
// every frame into an empty folder.
void BM_Run(benchmark::State& state, bool resume) {
  Setup& s = Data();
  const fs::path out = s.dir / "out", said = s.dir / "out.txt";
  const int first = resume ? kRecorded : 0;
  const std::string command = "HOST_CPU_COUNT=2 '" + std::string(TOLUM_BENCH_EXE) + "' run '" + s.scene.string() +
                              "' --frames " + std::to_string(first) + ".." + std::to_string(kFrames - 1) +
                              " --out '" + out.string() + "'" + (resume ? " --resume" : "") + " >'" + said.string() +
                              "' 2>&1";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    if (resume) fs::copy(s.recorded, out, fs::copy_options::recursive);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(benchsupport::Slurp(said).c_str());
      break;
    }
  }
  if (resume) g_playSeconds = LineSeconds(benchsupport::Slurp(said), kRecorded - 1, "played");
}

BENCHMARK_CAPTURE(BM_Run, resume_after_a_whole_frame, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, simulate_every_frame, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto m = benchsupport::RunForMedians(argc, argv, 5);
  if (m.empty()) return 1;
  if (!m.count("BM_Run/resume_after_a_whole_frame") || !m.count("BM_Run/simulate_every_frame")) return 0;
  const Setup& s = Data();
  double simulated = 0, before = 0;
  for (const auto& [frame, seconds] : s.unbroken) (frame >= kRecorded ? simulated : before) += seconds;
  const double resume = m["BM_Run/resume_after_a_whole_frame"] * 1e-9, whole = m["BM_Run/simulate_every_frame"] * 1e-9;
  std::printf("\nsmoke plume, 32 cells a side: frames %d..%d simulated %.3f s, frames 0..%d %.3f s\n", kRecorded,
              kFrames - 1, simulated, kRecorded - 1, before);
  std::printf("resume after frame %d: %.3f s (frame %d played in %.3f s); every frame simulated: %.3f s\n",
              kRecorded - 1, resume, kRecorded - 1, g_playSeconds, whole);
  std::printf("the resume over one play plus the simulated frames: %.2f (goal: 1 and the process's start)\n",
              resume / (g_playSeconds + simulated));
  std::error_code ec;
  fs::remove_all(s.dir, ec);
  return 0;
}
