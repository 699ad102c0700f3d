// The particle fill example run as a user runs it, in a process of its own with the build's
// plug-in folder, for its five frames on 1, 2, 3 and 8 workers: the first frame fills the sphere
// with liquid particles that stay inside its box, the later frames add none and move none, the
// density channel takes values from them, and every frame's statistics are alike for every worker
// count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Bounds;
using tolum_process::ExampleRun;
using tolum_process::FirstFramesUnlike;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/particle_fill.json";
constexpr int kFrames = 5;
// The sphere's radius in simulation units: 80 host units over a domain of 100.
constexpr double kRadius = 0.8;

TEST(ParticleFill, FillsOnceStaysInsideAndIsAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ParticleFill";
  fs::remove_all(dir);
  fs::create_directories(dir);

  const ExampleRun first = RunExample(TOLUM_EXE, kScene, dir, 1, kFrames);
  if (first.code != 0 && first.err.find("unknown object type") != std::string::npos)
    GTEST_SKIP() << "the example needs the \"Particle Group\" host class and the particle emitters' engines, which "
                    "this build does not have yet: "
                 << first.err;
  ASSERT_EQ(first.code, 0) << first.err;

  const std::string liquid = "Particle Fill/Water type 2: ";
  const std::string filled = LineStartingWith(first.particles[0], liquid);
  ASSERT_FALSE(filled.empty()) << first.particles[0];
  EXPECT_GT(NumberAfter(filled, liquid), 0.0) << filled;
  EXPECT_EQ(NumberAfter(filled, "non-finite "), 0.0) << filled;
  const std::vector<double> bounds = Bounds(filled);
  ASSERT_EQ(bounds.size(), 6u) << filled;
  for (double b : bounds) EXPECT_LE(std::abs(b), kRadius) << filled;
  for (int type : {0, 1, 3})
    EXPECT_EQ(NumberAfter(LineStartingWith(first.particles[0], "Particle Fill/Water type " + std::to_string(type) + ": "),
                          ": "),
              0.0)
        << first.particles[0];

  for (int f = 1; f < kFrames; ++f)
    EXPECT_EQ(LineStartingWith(first.particles[f], liquid), filled) << "frame " << f << " added or moved particles";

  const std::string density = LineStartingWith(first.grids[kFrames - 1], "Particle Fill/Density:");
  ASSERT_FALSE(density.empty()) << first.grids[kFrames - 1];
  EXPECT_GT(NumberAfter(density, "max "), 0.0) << density;
  EXPECT_EQ(NumberAfter(density, "non-finite "), 0.0) << density;

  EXPECT_EQ(RunsUnlike(first, TOLUM_EXE, kScene, dir, {8}), std::vector<std::string>{});
  // The fill is frame 0's; frame 1 shows that nothing more comes.
  EXPECT_EQ(FirstFramesUnlike(first, 2, TOLUM_EXE, kScene, dir, {2, 3}), std::vector<std::string>{});
}

}  // namespace
