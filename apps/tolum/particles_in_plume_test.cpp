// The particles-in-plume example run as a user runs it, in a process of its own, for its sixteen
// frames on 1, 2, 3 and 8 workers: liquid tracers filled into the emitter sphere ride the plume's
// velocity, stay finite and inside the container in every frame, rise, and every frame's
// statistics are alike for every worker count.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Bounds;
using tolum_process::ExampleRun;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/particles_in_plume.json";
constexpr int kFrames = 16;
// The container: 640 host units a side over a domain of 100, its pivot at the bottom centre.
constexpr double kHalfWidth = 3.2, kHeight = 6.4;

TEST(ParticlesInPlume, TracersRiseInsideTheContainerAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ParticlesInPlume";
  fs::remove_all(dir);
  fs::create_directories(dir);

  const ExampleRun first = RunExample(TOLUM_EXE, kScene, dir, 1, kFrames);
  ASSERT_EQ(first.code, 0) << first.err;

  const std::string tracers = "Particles In Plume/Tracers type 2: ";
  std::vector<std::vector<double>> bounds;  // per frame
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::string line = LineStartingWith(first.particles[f], tracers);
    ASSERT_FALSE(line.empty()) << first.particles[f];
    EXPECT_GT(NumberAfter(line, tracers), 0.0) << line;
    EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;
    bounds.push_back(Bounds(line));
    const std::vector<double>& b = bounds.back();
    ASSERT_EQ(b.size(), 6u) << line;
    for (int a : {0, 2}) {
      EXPECT_GE(b[a], -kHalfWidth) << line;
      EXPECT_LE(b[a + 3], kHalfWidth) << line;
    }
    EXPECT_GE(b[1], 0.0) << line;
    EXPECT_LE(b[4], kHeight) << line;
  }
  // The statistics carry no mean, so the rise shows in the bounds: the lowest tracer and the
  // middle of the range are higher in the sixteenth frame than in the fourth.
  const auto middle = [](const std::vector<double>& b) { return 0.5 * (b[1] + b[4]); };
  EXPECT_GT(bounds[kFrames - 1][1], bounds[3][1]);
  EXPECT_GT(middle(bounds[kFrames - 1]), middle(bounds[3]));

  const std::string temperature = LineStartingWith(first.grids[kFrames - 1], "Particles In Plume/Temperature:");
  EXPECT_GT(NumberAfter(temperature, "max "), 0.0) << first.grids[kFrames - 1];

  EXPECT_EQ(RunsUnlike(first, TOLUM_EXE, kScene, dir, {2, 3, 8}), std::vector<std::string>{});
}

}  // namespace
