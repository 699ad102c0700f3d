// Pictures of a run show each frame's simulation, played or simulated: the smoke plume at 16 cells
// a side, 8 frames rendered (its smoke first moves in frame 3). Without its grid cache a picture
// differs from the one before exactly when the smoke does; with the cache, the pictures of the run
// that records it and of the run that plays it back are those of the run without it, byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ReadFile;

constexpr int kFrames = 8;

// The plume at the CI size, with its grid cache recording and playing when `cached`.
fs::path Plume(const fs::path& dir, bool cached) {
  nlohmann::json scene =
      nlohmann::json::parse(tolum_process::SmokePlumeCiScene(TOLUM_EXAMPLES "/smoke_plume.json", kFrames));
  if (cached)
    for (auto& object : scene["objects"])
      if (object["type"] == "Tolum Scene")
        object["children"].push_back(
            {{"id", "cache"},
             {"type", "GOP::Cacher"},
             {"name", "Grid Cache"},
             {"params", {{"TLCACHE_MODE", 2}, {"TLCACHE_OBJECTS", {{"list", {"gas", "smoke", "temperature"}}}}}}});
  const fs::path file = dir / (cached ? "cached.json" : "plain.json");
  std::ofstream(file, std::ios::binary) << scene.dump(2);
  return file;
}

std::vector<std::string> Pictures(const fs::path& out) {
  std::vector<std::string> pictures;
  for (int f = 0; f < kFrames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.png", f);
    pictures.push_back(ReadFile(out / "render" / name));
  }
  return pictures;
}

TEST(FreshRender, EveryPictureShowsItsFramesStateWithOrWithoutACache) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "FreshRender";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto run = [&](const fs::path& scene, const fs::path& out, const char* options = "--render") {
    return tolum_process::RunFrames(TOLUM_EXE, scene, 0, kFrames - 1, out, 2, options);
  };
  const fs::path plain = dir / "plain", cached = dir / "cached";
  ASSERT_EQ(run(Plume(dir, false), plain, "--render --grid-stats"), 0) << ReadFile(plain.string() + ".stdout.txt");
  const std::vector<std::string> simulated = Pictures(plain);
  const std::vector<std::string> grids = tolum_process::FrameFiles(plain / "grids", kFrames);
  int changes = 0;
  for (int f = 0; f < kFrames; ++f) ASSERT_FALSE(simulated[size_t(f)].empty()) << f;
  for (int f = 1; f < kFrames; ++f) {
    const std::string smoke = tolum_process::LineStartingWith(grids[size_t(f)], "Smoke Plume/Smoke:");
    ASSERT_FALSE(smoke.empty()) << grids[size_t(f)];
    const bool moved = smoke != tolum_process::LineStartingWith(grids[size_t(f - 1)], "Smoke Plume/Smoke:");
    changes += moved;
    EXPECT_EQ(simulated[size_t(f)] != simulated[size_t(f - 1)], moved)
        << "frame " << f << (moved ? " shows frame " : " differs from frame ") << f - 1;
  }
  EXPECT_GE(changes, 4);

  const fs::path scene = Plume(dir, true);
  ASSERT_EQ(run(scene, cached), 0) << ReadFile(cached.string() + ".stdout.txt");
  const std::vector<std::string> recorded = Pictures(cached);
  ASSERT_EQ(run(scene, cached), 0) << ReadFile(cached.string() + ".stdout.txt");
  const std::string said = ReadFile(cached.string() + ".stdout.txt");
  ASSERT_NE(said.find("tolum: frame 7 (8 of 8): played from 1 file (tolum_grid_c4d00007.cache)"), std::string::npos) << said;
  const std::vector<std::string> played = Pictures(cached);
  for (int f = 0; f < kFrames; ++f) {
    EXPECT_TRUE(recorded[size_t(f)] == simulated[size_t(f)]) << "frame " << f << " of the recording run";
    EXPECT_TRUE(played[size_t(f)] == simulated[size_t(f)]) << "frame " << f << " played";
  }
}

}  // namespace
