// The vortex plume example (swirling and a vortex on the smoke plume) run as a user runs it, in a
// process of its own, with cells twice as large (16 a side) for the first 8 of its 24 frames: every
// grid stays finite, the statistics are alike for 1, 2, 3 and 8 workers, and the two forces change
// the flow.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Lines;
using tolum_process::ReadFile;

constexpr int kFrames = 8;
const std::string kFrameRange = "--frames 0.." + std::to_string(kFrames - 1);

// Replaces `from` by `to` in `text`; false when `text` holds no `from`.
bool Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// The example with cells twice as large; without its swirling and vortex when `plain`.
fs::path CoarsePlume(const fs::path& dir, bool plain) {
  std::string text = ReadFile(std::string(TOLUM_EXAMPLES) + "/vortex_plume.json");
  if (!Replace(text, "\"TLSERVER_VOXELSIZE\": 0.2", "\"TLSERVER_VOXELSIZE\": 0.4")) return {};
  if (plain && !Replace(text, ", [\"swirling\", 0], [\"vortex\", 0]", "")) return {};
  const fs::path scene = dir / (plain ? "plain_plume_16.json" : "vortex_plume_16.json");
  std::ofstream(scene, std::ios::binary) << text;
  return scene;
}

TEST(VortexPlume, FiniteAndAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "VortexPlume";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = CoarsePlume(dir, false), plain = CoarsePlume(dir, true);
  ASSERT_FALSE(scene.empty() || plain.empty()) << "the example no longer states its cell size or forces as expected";

  const tolum_process::ExampleRun first = tolum_process::RunExample(TOLUM_EXE, scene.string(), dir, 1, kFrames, kFrameRange);
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(first.grids.size(), std::size_t(kFrames));
  for (int f = 0; f < kFrames; ++f) {
    const std::vector<std::string> lines = Lines(first.grids[f]);
    // Two channels and three face grids.
    ASSERT_EQ(lines.size(), 5u) << "frame " << f << "\n" << first.grids[f];
    for (const std::string& l : lines)
      EXPECT_EQ(tolum_process::NumberAfter(l, "non-finite "), 0.0) << "frame " << f << ": " << l;
  }
  // The two forces take part: without them the gas moves otherwise.
  fs::create_directories(dir / "plain");
  const tolum_process::ExampleRun without =
      tolum_process::RunExample(TOLUM_EXE, plain.string(), dir / "plain", 1, kFrames, kFrameRange);
  ASSERT_EQ(without.code, 0) << without.err;
  ASSERT_EQ(without.grids.size(), std::size_t(kFrames));
  EXPECT_NE(tolum_process::LineStartingWith(without.grids.back(), "Vortex Plume/Gas u faces"),
            tolum_process::LineStartingWith(first.grids.back(), "Vortex Plume/Gas u faces"));

  EXPECT_EQ(tolum_process::RunsUnlike(first, TOLUM_EXE, scene.string(), dir, {2, 3, 8}, kFrameRange), std::vector<std::string>{});
}

}  // namespace
