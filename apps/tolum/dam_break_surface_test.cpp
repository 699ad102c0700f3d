// The dam break with the surface operators (surface properties with frames, surface tension, weak
// springs) run as a user runs it, in processes of their own: at 32 cells a side, without its mesher
// and over the first frames that move the column, no particle or grid value turns non-finite, the
// water keeps its particles inside the container, and the statistics are alike for 1, 2, 3 and 8
// workers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Bounds;
using tolum_process::DamBreakCiScene;
using tolum_process::ExampleRun;
using tolum_process::FirstFramesUnlike;
using tolum_process::Lines;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/dam_break_surface.json";
// Frame 2 is the first whose particles have moved; two more show the operators on a moving column.
constexpr int kFrames = 4;
constexpr double kSide = 6.4;

TEST(DamBreakSurface, StaysFiniteAndAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "DamBreakSurface";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / "dam_break_surface_ci.json";
  std::ofstream(scene) << DamBreakCiScene(kScene, kFrames, false);

  const ExampleRun first = RunExample(TOLUM_EXE, scene.string(), dir, 1, kFrames);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string water = "Dam Break Surface/Water type 2: ";
  const double count = NumberAfter(LineStartingWith(first.particles[0], water), water);
  ASSERT_GT(count, 20000.0) << first.particles[0];
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::string particles = LineStartingWith(first.particles[f], water);
    ASSERT_FALSE(particles.empty()) << first.particles[f];
    EXPECT_EQ(NumberAfter(particles, water), count) << particles;
    for (const std::string& line : Lines(first.particles[f]))
      EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;
    for (const std::string& line : Lines(first.grids[f]))
      EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;
    for (double v : Bounds(particles)) {
      EXPECT_GE(v, 0.0) << particles;
      EXPECT_LE(v, kSide) << particles;
    }
  }
  EXPECT_EQ(RunsUnlike(first, TOLUM_EXE, scene.string(), dir, {8}), std::vector<std::string>{});
  EXPECT_EQ(FirstFramesUnlike(first, 3, TOLUM_EXE, scene.string(), dir, {2, 3}), std::vector<std::string>{});
}

}  // namespace
