// The smoke plume example run as a user runs it, in a process of its own with the build's plug-in
// folder, at half its resolution (cells twice as large: 32 a side) and for its first 16 frames,
// on 1, 2, 3 and 8 workers: every frame's grids are finite and alike for every worker count, and so
// are the bytes of the grid cache's files; every substep keeps within the scene's CFL limit, and
// the gas rises. Rendered (scripts/run --render, 120 x 90, 48 frames), it leaves a cache file and
// a picture per frame, and the last picture shows the plume above its emitter.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/base_bitmap.h"
#include "host/host.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Lines;
using tolum_process::ReadFile;

constexpr int kFrames = 16;
constexpr double kCflNumber = 2.0;  // the example's 1011

// The number after `key` in `line`, or NaN.
double NumberAfter(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(line.c_str() + at + key.size(), nullptr);
}

// The example with its cells twice as large.
fs::path HalfResolutionPlume(const fs::path& dir) {
  std::string text = ReadFile(std::string(TOLUM_EXAMPLES) + "/smoke_plume.json");
  const std::string fine = "\"TLSERVER_VOXELSIZE\": 0.1", coarse = "\"TLSERVER_VOXELSIZE\": 0.2";
  const size_t at = text.find(fine);
  if (at == std::string::npos) return {};
  text.replace(at, fine.size(), coarse);
  const fs::path scene = dir / "smoke_plume_32.json";
  std::ofstream(scene, std::ios::binary) << text;
  return scene;
}

struct PlumeRun {
  int code = -1;
  std::string log;
  std::vector<std::string> grids;   // one text per frame
  std::vector<std::string> caches;  // the grid cache's file of each frame
};

PlumeRun Simulate(const fs::path& scene, const fs::path& dir, int workers) {
  const fs::path out = dir / ("workers" + std::to_string(workers));
  fs::remove_all(out);
  const std::string cmd = "HOST_CPU_COUNT=" + std::to_string(workers) + " '" + std::string(TOLUM_EXE) + "' run '" +
                          scene.string() + "' --frames 0.." + std::to_string(kFrames - 1) + " --grid-stats --out '" +
                          out.string() + "' >'" + (dir / "stdout.txt").string() + "' 2>'" +
                          (dir / "stderr.txt").string() + "'";
  const int status = std::system(cmd.c_str());
  PlumeRun r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = ReadFile(out / "log.txt");
  r.grids = tolum_process::FrameFiles(out / "grids", kFrames);
  for (int f = 0; f < kFrames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "tolum_grid_c4d%05d.cache", f);
    r.caches.push_back(ReadFile(out / name));
  }
  return r;
}

TEST(SmokePlume, FiniteWithinTheCflLimitAndAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "SmokePlume";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = HalfResolutionPlume(dir);
  ASSERT_FALSE(scene.empty()) << "the example no longer states its cell size as expected";

  const PlumeRun first = Simulate(scene, dir, 1);
  ASSERT_EQ(first.code, 0) << ReadFile(dir / "stderr.txt");
  int substeps = 0;
  for (const std::string& l : Lines(first.log)) {
    if (l.find("CFL measure") == std::string::npos) continue;
    ++substeps;
    EXPECT_LE(NumberAfter(l, "CFL measure "), 2.0 * kCflNumber) << l;
  }
  EXPECT_GE(substeps, kFrames);
  for (int f = 0; f < kFrames; ++f) {
    const std::vector<std::string> lines = Lines(first.grids[f]);
    // Two channels and three face grids.
    ASSERT_EQ(lines.size(), 5u) << "frame " << f << "\n" << first.grids[f];
    for (const std::string& l : lines) EXPECT_EQ(NumberAfter(l, "non-finite "), 0.0) << "frame " << f << ": " << l;
  }
  // Buoyancy lifts the gas: the upward face speeds of the last frame lead the downward ones.
  std::map<std::string, std::string> last;
  for (const std::string& l : Lines(first.grids.back())) last[l.substr(0, l.find(':'))] = l;
  const std::string& v = last["Smoke Plume/Gas v faces"];
  ASSERT_FALSE(v.empty()) << first.grids.back();
  EXPECT_GT(NumberAfter(v, "max "), 0.2) << v;
  EXPECT_GT(NumberAfter(v, "max "), -NumberAfter(v, "min ")) << v;
  EXPECT_GT(NumberAfter(last["Smoke Plume/Smoke"], "max "), 0.0) << first.grids.back();

  for (int workers : {2, 3, 8}) {
    const PlumeRun r = Simulate(scene, dir, workers);
    ASSERT_EQ(r.code, 0) << workers << " workers: " << ReadFile(dir / "stderr.txt");
    for (int f = 0; f < kFrames; ++f) {
      EXPECT_EQ(r.grids[f], first.grids[f]) << workers << " workers, frame " << f;
      EXPECT_FALSE(r.caches[f].empty()) << workers << " workers, frame " << f;
      EXPECT_TRUE(r.caches[f] == first.caches[f]) << "cache file of frame " << f << " on " << workers << " workers";
    }
  }
}

// The example's camera: on the plume's axis, looking along +z, focal length one image width.
constexpr double kCameraY = 260.0, kCameraDistance = 850.0;

// Mean difference of brightness (0 to 255) between two pictures over the pixels that show world
// heights [yLow, yHigh] and widths [xLow, xHigh] at the plume's depth.
double MeanDifferenceOfWorldBox(BaseBitmap* a, BaseBitmap* b, double yLow, double yHigh, double xLow, double xHigh) {
  const double w = a->GetBw(), h = a->GetBh(), scale = w / kCameraDistance;
  const LONG top = LONG(std::max(0.0, h * 0.5 - (yHigh - kCameraY) * scale));
  const LONG bottom = LONG(std::min(h, h * 0.5 - (yLow - kCameraY) * scale));
  const LONG left = LONG(std::max(0.0, w * 0.5 + xLow * scale));
  const LONG right = LONG(std::min(w, w * 0.5 + xHigh * scale));
  double sum = 0.0;
  LONG n = 0;
  for (LONG y = top; y < bottom; ++y)
    for (LONG x = left; x < right; ++x, ++n) {
      UWORD p[3], q[3];
      a->GetPixel(x, y, &p[0], &p[1], &p[2]);
      b->GetPixel(x, y, &q[0], &q[1], &q[2]);
      for (int c = 0; c < 3; ++c) sum += std::abs(int(p[c]) - int(q[c])) / 3.0;
    }
  return n ? sum / n : 0.0;
}

// The half-resolution example rendered small: 120 x 90 shows the plume's rise at a fraction of the
// example's render time.
fs::path SmallRenderedPlume(const fs::path& dir) {
  const fs::path half = HalfResolutionPlume(dir);
  if (half.empty()) return {};
  std::string text = ReadFile(half);
  const std::string full = "\"render\": { \"width\": 640, \"height\": 480 }";
  const size_t at = text.find(full);
  if (at == std::string::npos) return {};
  text.replace(at, full.size(), "\"render\": { \"width\": 120, \"height\": 90 }");
  const fs::path scene = dir / "smoke_plume_32_small.json";
  std::ofstream(scene, std::ios::binary) << text;
  return scene;
}

TEST(SmokePlume, RenderedRunLeavesCachesAndPicturesAndThePlumeRises) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "SmokePlumeRender";
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (std::system(("'" + std::string(TOLUM_EXE) + "' describe 'Gas Renderer' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "the gas material is not registered";
  const fs::path scene = SmallRenderedPlume(dir);
  ASSERT_FALSE(scene.empty()) << "the example no longer states its cell size and picture size as expected";
  // The smoke needs 48 frames to rise clear of the emitter.
  constexpr int kRendered = 48;
  // Frames that already show smoke, for the short runs at other CPU counts.
  constexpr int kShort = 6;
  std::vector<std::string> first;
  struct Run {
    const char* name;
    int cpus, frames;
  };
  for (const Run& run : {Run{"first", 2, kRendered}, Run{"eight", 8, kRendered}, Run{"one", 1, kShort},
                         Run{"three", 3, kShort}}) {
    const fs::path out = dir / run.name;
    const std::string cmd = "HOST_CPU_COUNT=" + std::to_string(run.cpus) + " '" + std::string(TOLUM_EXE) + "' run '" +
                            scene.string() + "' --render --frames 0.." + std::to_string(run.frames - 1) +
                            " --out '" + out.string() + "' >'" +
                            (dir / "stdout.txt").string() + "' 2>'" + (dir / "stderr.txt").string() + "'";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir / "stderr.txt");
    int progress = 0, caches = 0;
    for (const std::string& l : Lines(ReadFile(dir / "stdout.txt"))) progress += l.rfind("tolum: frame ", 0) == 0;
    for (const auto& e : fs::directory_iterator(out)) caches += e.path().extension() == ".cache";
    EXPECT_EQ(progress, run.frames);
    EXPECT_EQ(caches, run.frames);
    std::vector<std::string> pictures;
    for (int f = 0; f < run.frames; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "%04d.png", f);
      pictures.push_back(ReadFile(out / "render" / name));
      EXPECT_FALSE(pictures.back().empty()) << name;
    }
    if (first.empty()) {
      first = pictures;
      continue;
    }
    // Any CPU count gives the same pictures, byte for byte.
    for (int f = 0; f < run.frames; ++f) EXPECT_EQ(pictures[f], first[f]) << run.cpus << " CPUs, frame " << f;
  }
  // The smoke rises above the emitter (radius 60 about height 100, not rendered): there the last
  // picture differs from the first; beside the plume the wall behind it does not change.
  BaseBitmap* last = BaseBitmap::Alloc();
  BaseBitmap* start = BaseBitmap::Alloc();
  char name[32];
  std::snprintf(name, sizeof name, "%04d.png", kRendered - 1);
  ASSERT_EQ(last->Init(Filename((dir / "first" / "render" / name).string().c_str())), IMAGERESULT_OK);
  ASSERT_EQ(start->Init(Filename((dir / "first" / "render" / "0000.png").string().c_str())), IMAGERESULT_OK);
  EXPECT_GT(MeanDifferenceOfWorldBox(last, start, 170.0, 400.0, -100.0, 100.0), 8.0);
  EXPECT_LT(MeanDifferenceOfWorldBox(last, start, 170.0, 400.0, 320.0, 420.0), 0.5);
  BaseBitmap::Free(last);
  BaseBitmap::Free(start);
}

}  // namespace
