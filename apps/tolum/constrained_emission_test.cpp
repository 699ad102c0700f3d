// The constrained emission example run as a user runs it, in a process of its own: a box emits
// into a density channel through a box falloff and an off-centre ball volume, so the density rises
// less than the unconstrained amount and only where the chain lets it; every frame's grid
// statistics are alike on 1, 2, 3 and 8 workers. A flat falloff box (a zero size) and a field
// spacing of 0 gate everything and write nothing that is not a number.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/constrained_emission.json";
constexpr int kFrames = 3;
// 0.25 a frame, unconstrained.
constexpr double kPerFrame = 0.25;
const std::string kDensity = "Constrained Emission/Density:";

fs::path FreshDir(const char* name) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(ConstrainedEmission, TheChainHoldsTheDensityBelowTheAmountAndIsAlikeForAnyWorkerCount) {
  const fs::path dir = FreshDir("ConstrainedEmission");
  const ExampleRun first = RunExample(TOLUM_EXE, kScene, dir, 1, kFrames);
  ASSERT_EQ(first.code, 0) << first.err;
  for (int f = 0; f < kFrames; ++f) {
    const std::string line = LineStartingWith(first.grids[f], kDensity);
    ASSERT_FALSE(line.empty()) << first.grids[f];
    EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;
    EXPECT_EQ(NumberAfter(line, "min "), 0.0) << line;
    // The box falloff is below 1 at every cell centre: no cell gets the whole amount.
    const double max = NumberAfter(line, "max ");
    EXPECT_GT(max, 0.5 * kPerFrame * (f + 1)) << line;
    EXPECT_LT(max, kPerFrame * (f + 1)) << line;
  }
  EXPECT_EQ(RunsUnlike(first, TOLUM_EXE, kScene, dir, {2, 3, 8}), std::vector<std::string>{});
}

TEST(ConstrainedEmission, AFlatFalloffGatesEverythingAndNothingIsNotANumber) {
  const fs::path dir = FreshDir("ConstrainedEmissionFlat");
  std::string text = ReadFile(kScene);
  const std::string size = "\"TLCSFALLOFF_SIZE\": [50, 50, 50]";
  const std::size_t at = text.find(size);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, size.size(), "\"TLCSFALLOFF_SIZE\": [0, 50, 50], \"TLCONSTRAINT_SPACING\": 0");
  const fs::path scene = dir / "flat.json";
  {
    std::ofstream(scene) << text;
  }
  const ExampleRun run = RunExample(TOLUM_EXE, scene.string(), dir, 3, 1);
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string line = LineStartingWith(run.grids[0], kDensity);
  ASSERT_FALSE(line.empty()) << run.grids[0];
  EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;
  EXPECT_EQ(NumberAfter(line, "max "), 0.0) << line;
}

}  // namespace
