// The follow-spline example run as a user runs it, in processes of their own with the build's
// plug-in folder: travellers steer onto a circle and ride it, drifters are pulled towards it by the
// force; nothing turns non-finite, and a second run on as many workers gives the same statistics
// frame for frame (the random anchors are drawn per worker).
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
using tolum_process::RunExample;
using tolum_process::RunsUnlike;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/follow_spline.json";
constexpr int kFrames = 16;
const std::string kOptions = "--frames 0..15";

TEST(FollowSpline, BothGroupsHeadForTheCircleAndRepeatRunForRun) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "FollowSpline";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const int workers : {1, 3}) {
    const ExampleRun first = RunExample(TOLUM_EXE, kScene, dir, workers, kFrames, kOptions);
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string travellers = "Follow Spline/Travellers type 0: ", drifters = "Follow Spline/Drifters type 0: ";
    for (int f = 0; f < kFrames; ++f)
      for (const std::string& group : {travellers, drifters}) {
        const std::string line = LineStartingWith(first.particles[f], group);
        ASSERT_FALSE(line.empty()) << "frame " << f << ":\n" << first.particles[f];
        EXPECT_GT(NumberAfter(line, group), 0.0) << line;
        EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << "frame " << f << ": " << line;
      }
    // Both are emitted at rest and have picked up speed by the last frame.
    for (const std::string& group : {travellers, drifters}) {
      const double early = NumberAfter(LineStartingWith(first.particles[0], group), "speed max ");
      const double late = NumberAfter(LineStartingWith(first.particles[kFrames - 1], group), "speed max ");
      EXPECT_LT(early, late) << group;
      EXPECT_GT(late, 0.1) << group;
    }
    EXPECT_EQ(RunsUnlike(first, TOLUM_EXE, kScene, dir, {workers}, kOptions), std::vector<std::string>{}) << workers;
  }
}

}  // namespace
