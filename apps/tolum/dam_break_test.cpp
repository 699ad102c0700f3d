// The dam break example run as a user runs it, in a process of its own with the build's plug-in
// folder: a liquid column at the low-x wall of a closed container collapses. At the example's CI
// size (its cell size doubled: 32 cells a side, about 25,000 particles, 16 frames) every frame
// keeps its particles, inside the container and finite, the liquid's surface keeps its volume,
// the grid speeds stay below the column's fall speed, and the statistics are alike for 1, 2, 3
// and 8 workers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Bounds;
using tolum_process::ExampleRun;
using tolum_process::Lines;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;

constexpr const char* kScene = TOLUM_EXAMPLES "/dam_break.json";
constexpr int kFrames = 16;
// The container, 640 host units a side at the minimum corner: 6.4 simulation units.
constexpr double kSide = 6.4;
// The column's height (240 host units) and the speed a particle falling from it reaches, twice.
constexpr double kHeight = 2.4;
constexpr double kGravity = 9.81;
const double kSpeedLimit = 2.0 * std::sqrt(2.0 * kGravity * kHeight);

// The example at the CI size: twice the cell size, the first 16 frames.
fs::path WriteCiScene(const fs::path& dir) {
  std::ifstream in(kScene);
  nlohmann::json scene = nlohmann::json::parse(in);
  scene["document"]["maxFrame"] = kFrames - 1;
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") object["params"]["TLSERVER_VOXELSIZE"] = 0.2;
  const fs::path path = dir / "dam_break_ci.json";
  std::ofstream(path) << scene.dump(2);
  return path;
}

TEST(DamBreak, CollapsesKeepingItsParticlesAndVolumeAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "DamBreak";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string scene = WriteCiScene(dir).string();

  const ExampleRun first = RunExample(TOLUM_EXE, scene, dir, 1, kFrames);
  ASSERT_EQ(first.code, 0) << first.err;

  const std::string water = "Dam Break/Water type 2: ";
  const std::string surface = "Dam Break/Liquid surface: ";
  const double count = NumberAfter(LineStartingWith(first.particles[0], water), water);
  ASSERT_GT(count, 20000.0) << first.particles[0];
  double inside = 0.0;  // the surface's liquid cells in the first frame that has any
  double worst = 0.0;
  int worstFrame = -1;
  double front = 0.0;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::string particles = LineStartingWith(first.particles[f], water);
    ASSERT_FALSE(particles.empty()) << first.particles[f];
    EXPECT_EQ(NumberAfter(particles, water), count) << particles;
    EXPECT_EQ(NumberAfter(particles, "non-finite "), 0.0) << particles;
    const std::vector<double> b = Bounds(particles);
    ASSERT_EQ(b.size(), 6u) << particles;
    for (double v : b) {
      EXPECT_GE(v, 0.0) << particles;
      EXPECT_LE(v, kSide) << particles;
    }
    front = std::max(front, b[3]);
    for (const std::string& line : Lines(first.grids[f]))
      EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;

    const std::string level = LineStartingWith(first.grids[f], surface);
    ASSERT_FALSE(level.empty()) << first.grids[f];
    const double cells = NumberAfter(level, "interior below 0 ");
    if (inside == 0.0) inside = cells;
    if (inside > 0.0) {
      const double off = std::abs(cells - inside) / inside;
      EXPECT_LE(off, 0.10) << level;
      if (off >= worst) {
        worst = off;
        worstFrame = f;
      }
    }
    // The grid the particles take their velocity from: its largest speed, from each component's
    // range.
    double squared = 0.0;
    for (const char* c : {"u", "v", "w"}) {
      const std::string faces = LineStartingWith(first.grids[f], std::string("Dam Break/Liquid ") + c + " faces: ");
      if (faces.empty()) continue;
      const double m = std::max(std::abs(NumberAfter(faces, "min ")), std::abs(NumberAfter(faces, "max ")));
      squared += m * m;
    }
    EXPECT_LT(std::sqrt(squared), kSpeedLimit);
  }
  EXPECT_GT(inside, 0.0);
  EXPECT_GT(front, 2.0) << "the column spreads beyond its 1.6 units";
  std::printf("surface cells below 0: %.0f at first, worst frame %d off by %.1f%%\n", inside, worstFrame, 100.0 * worst);

  EXPECT_EQ(RunsUnlike(first, TOLUM_EXE, scene, dir, {2, 3, 8}), std::vector<std::string>{});
}

}  // namespace
