// A run that goes on from a recording whose last frame holds the whole state, against simulating
// the same frames: the smoke plume example at 32 cells a side, its grid cache holding gas, smoke and
// temperature, recorded for frames 0..5, then run by tolum (Release) for frames 6..7 with --resume
// (the scene's start executed, frame 5 played, 6 and 7 simulated) and for frames 0..7 into an empty
// folder (every frame simulated). Goal: the resume's frames cost the start, one play (frame 5 played
// after the start, as a run of frame 5 alone measures it) and the frames simulated, never the
// frames before the one it plays; the frames' seconds are those tolum prints on each frame's line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

// The seconds of each frame line tolum printed ("tolum: frame N (...): ..., 1.234 s"), on the way
// back as in the main loop, in order; those of frame `only` alone when it is given.
std::vector<double> LineSeconds(const std::string& said, int only = -1) {
  static const std::regex line(R"(^tolum: frame (\d+) \(.*, (\d+\.\d{3}) s(, about .*)?$)");
  std::vector<double> out;
  std::istringstream in(said);
  for (std::string text; std::getline(in, text);)
    if (std::smatch m; std::regex_match(text, m, line) && (only < 0 || std::stoi(m[1]) == only)) out.push_back(std::stod(m[2]));
  return out;
}

double Sum(const std::vector<double>& seconds) {
  double sum = 0;
  for (double s : seconds) sum += s;
  return sum;
}

// `exe run` of the scene for `first`..`last` into `out` with `extra`; what it said.
std::string Run(const fs::path& scene, int first, int last, const fs::path& out, const std::string& extra) {
  const fs::path said = out.string() + ".txt";
  const std::string command = "HOST_CPU_COUNT=2 '" + std::string(TOLUM_BENCH_EXE) + "' run '" + scene.string() +
                              "' --frames " + std::to_string(first) + ".." + std::to_string(last) + " --out '" +
                              out.string() + "' " + extra + " >'" + said.string() + "' 2>&1";
  const bool ok = std::system(command.c_str()) == 0;
  const std::string text = benchsupport::Slurp(said);
  if (!ok) std::fprintf(stderr, "tolum run failed: %s\n", text.c_str());
  return text;
}

struct Setup {
  fs::path dir, scene, recorded;
  std::map<int, double> unbroken;  // each frame's seconds, every frame simulated
  double play = 0;                 // frame 5 played after the start, in the main loop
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
    Run(s->scene, 0, kRecorded - 1, s->recorded, "");
    s->unbroken = benchsupport::RunFrames(TOLUM_BENCH_EXE, s->scene, kFrames, s->dir / "unbroken", "");
    const fs::path played = s->dir / "played";
    fs::copy(s->recorded, played, fs::copy_options::recursive);
    const std::vector<double> last = LineSeconds(Run(s->scene, kRecorded - 1, kRecorded - 1, played, "--resume"), kRecorded - 1);
    s->play = last.empty() ? -1 : last.back();
    return s;
  }();
  return *setup;
}

double g_resumeLines = -1;  // the frame lines of the last resume, summed

// One process per iteration: frames kRecorded.. into a copy of the recording with --resume, or
// every frame into an empty folder.
void BM_Run(benchmark::State& state, bool resume) {
  Setup& s = Data();
  const fs::path out = s.dir / "out";
  std::string said;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    if (resume) fs::copy(s.recorded, out, fs::copy_options::recursive);
    state.ResumeTiming();
    said = Run(s.scene, resume ? kRecorded : 0, kFrames - 1, out, resume ? "--resume" : "");
  }
  if (resume) g_resumeLines = Sum(LineSeconds(said));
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
  const double start = s.unbroken.count(0) ? s.unbroken.at(0) : 0;
  const double resume = m["BM_Run/resume_after_a_whole_frame"] * 1e-9, whole = m["BM_Run/simulate_every_frame"] * 1e-9;
  std::printf("\nsmoke plume, 32 cells a side: frames %d..%d simulated in %.3f s, frames 0..%d in %.3f s (frame 0 %.3f s)\n",
              kRecorded, kFrames - 1, simulated, kRecorded - 1, before, start);
  std::printf("a run of frames %d..%d: resumed %.3f s, every frame simulated %.3f s\n", kRecorded, kFrames - 1, resume, whole);
  const double goal = start + s.play + simulated;
  std::printf("the resume's frames %.3f s against the start, one play (%.3f s) and the frames simulated: %.3f s, %.2f "
              "times (goal 1)\n",
              g_resumeLines, s.play, goal, g_resumeLines / goal);
  std::error_code ec;
  fs::remove_all(s.dir, ec);
  return 0;
}
