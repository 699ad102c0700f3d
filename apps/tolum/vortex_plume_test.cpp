// The vortex plume example (swirling and a vortex on the smoke plume) run as a user runs it, in a
// process of its own, with cells twice as large (16 a side) for its 24 frames: every grid stays
// finite and the statistics are alike for 1, 2, 3 and 8 workers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Lines;
using tolum_process::ReadFile;

constexpr int kFrames = 24;

fs::path CoarsePlume(const fs::path& dir) {
  std::string text = ReadFile(TOLUM_EXAMPLES "/vortex_plume.json");
  const std::string fine = "\"TLSERVER_VOXELSIZE\": 0.2", coarse = "\"TLSERVER_VOXELSIZE\": 0.4";
  const size_t at = text.find(fine);
  if (at == std::string::npos) return {};
  text.replace(at, fine.size(), coarse);
  const fs::path scene = dir / "vortex_plume_16.json";
  std::ofstream(scene, std::ios::binary) << text;
  return scene;
}

TEST(VortexPlume, FiniteAndAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "VortexPlume";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = CoarsePlume(dir);
  ASSERT_FALSE(scene.empty()) << "the example no longer states its cell size as expected";

  const tolum_process::ExampleRun first = tolum_process::RunExample(TOLUM_EXE, scene.string(), dir, 1, kFrames);
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(first.grids.size(), std::size_t(kFrames));
  for (int f = 0; f < kFrames; ++f) {
    const std::vector<std::string> lines = Lines(first.grids[f]);
    // Two channels and three face grids.
    ASSERT_EQ(lines.size(), 5u) << "frame " << f << "\n" << first.grids[f];
    for (const std::string& l : lines)
      EXPECT_EQ(tolum_process::NumberAfter(l, "non-finite "), 0.0) << "frame " << f << ": " << l;
  }
  // The forces moved the gas sideways as well as up.
  const std::string u = tolum_process::LineStartingWith(first.grids.back(), "Vortex Plume/Gas u faces");
  ASSERT_FALSE(u.empty()) << first.grids.back();
  EXPECT_GT(tolum_process::NumberAfter(u, "max "), 0.0) << u;

  EXPECT_EQ(tolum_process::RunsUnlike(first, TOLUM_EXE, scene.string(), dir, {2, 3, 8}), std::vector<std::string>{});
}

}  // namespace
