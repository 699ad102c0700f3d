// The position-based dam break example run as a user runs it, in a process of its own with the
// build's plug-in folder, for its first 25 frames (half a second): the column of 144 liquid particles
// collapses inside its inverted box, none is lost or turns non-finite, and every frame's
// statistics are alike for 1, 2, 3 and 8 workers.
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

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/pbf_dam_break.json";
constexpr int kFrames = 25;
const std::string kOptions = "--frames 0..24";
// The tank in simulation units, from the origin; the column's particles start up to 2.75 out.
constexpr double kTank[3] = {8.0, 5.0, 2.0};
constexpr double kColumnFront = 2.75;

TEST(PbfDamBreak, ColumnCollapsesInsideItsTankAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "PbfDamBreak";
  fs::remove_all(dir);
  fs::create_directories(dir);

  const ExampleRun first = RunExample(TOLUM_EXE, kScene, dir, 1, kFrames, kOptions);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string liquid = "PBF Dam Break/Water type 2: ";
  for (int f = 0; f < kFrames; ++f) {
    const std::string line = LineStartingWith(first.particles[f], liquid);
    ASSERT_FALSE(line.empty()) << "frame " << f << ":\n" << first.particles[f];
    EXPECT_EQ(NumberAfter(line, liquid), 144.0) << "frame " << f << ": " << line;
    EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << "frame " << f << ": " << line;
    const std::vector<double> b = Bounds(line);
    ASSERT_EQ(b.size(), 6u) << line;
    for (int a = 0; a < 3; ++a) {
      EXPECT_GE(b[a], 0.0) << "frame " << f << ": " << line;
      EXPECT_LE(b[3 + a], kTank[a]) << "frame " << f << ": " << line;
    }
  }
  const std::string last = LineStartingWith(first.particles[kFrames - 1], liquid);
  EXPECT_GT(Bounds(last)[3], kColumnFront + 0.25) << "the front runs out: " << last;

  EXPECT_EQ(RunsUnlike(first, TOLUM_EXE, kScene, dir, {2, 3, 8}, kOptions), std::vector<std::string>{});
}

}  // namespace
