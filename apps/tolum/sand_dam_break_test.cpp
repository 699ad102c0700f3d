// The viscous dam break example with "GOP::Sand" on its liquid, run as a user runs it, in processes
// of their own: at the small CI size of the viscous example's own test (16 cells a side, a third of
// a second, only what moves the water) the sand column ends higher and its particles slower than
// the viscous liquid's, every frame keeps its particles finite, and the statistics are alike for
// 1, 2, 3 and 8 workers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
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
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/viscous_dam_break.json";
constexpr int kFrames = 10;
constexpr const char* kWater = "Viscous Dam Break/Water type 2: ";

// The example at the CI size without surface, mesh or caches; with a sand node on the liquid when
// `sand` is set.
std::string CiScene(bool sand) {
  nlohmann::json scene = nlohmann::json::parse(DamBreakCiScene(kScene, kFrames, false));
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
    auto& children = object["children"];
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](const nlohmann::json& c) {
                                    return c["type"] == "Surface Reconstructor" || c["type"] == "POP::Cacher";
                                  }),
                   children.end());
    if (sand)
      children.push_back({{"id", "sand"},
                          {"type", "GOP::Sand"},
                          {"name", "Sand"},
                          {"params", {{"TLGRIDSAND_SOLVER", {{"link", "liquid"}}}}}});
  }
  return scene.dump(2);
}

struct Column {
  double drop = 0.0;     // how far the highest particle came down over the run
  double advance = 0.0;  // how far the front moved along x over the run
  double speed = 0.0;    // fastest particle of the last frame
};

Column Measure(const ExampleRun& run) {
  Column c;
  double count = -1.0;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::string line = LineStartingWith(run.particles[std::size_t(f)], kWater);
    EXPECT_FALSE(line.empty()) << run.particles[std::size_t(f)];
    if (line.empty()) return c;
    if (count < 0.0) count = NumberAfter(line, kWater);
    EXPECT_EQ(NumberAfter(line, kWater), count) << line;
    EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;
    const std::vector<double> b = Bounds(line);
    EXPECT_EQ(b.size(), 6u) << line;
    if (b.size() != 6u) return c;
    if (f == 0) {
      c.drop = b[4];
      c.advance = -b[3];
    }
    if (f == kFrames - 1) {
      c.drop -= b[4];
      c.advance += b[3];
      c.speed = NumberAfter(line, "speed max ");
    }
  }
  EXPECT_GT(count, 2000.0);
  return c;
}

TEST(SandDamBreak, TheSandColumnEndsHigherAndSlowerThanTheViscousOneAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "SandDamBreak";
  fs::remove_all(dir);
  fs::create_directories(dir / "viscous");
  const fs::path viscousScene = dir / "viscous" / "viscous.json";
  const fs::path sandScene = dir / "sand.json";
  std::ofstream(viscousScene) << CiScene(false);
  std::ofstream(sandScene) << CiScene(true);

  const ExampleRun viscous = RunExample(TOLUM_EXE, viscousScene.string(), dir / "viscous", 8, kFrames);
  ASSERT_EQ(viscous.code, 0) << viscous.err;
  const ExampleRun sand = RunExample(TOLUM_EXE, sandScene.string(), dir, 1, kFrames);
  ASSERT_EQ(sand.code, 0) << sand.err;
  const Column v = Measure(viscous), s = Measure(sand);
  std::printf("viscous: top down %.3f, front on %.3f, speed %.3f; sand: top down %.3f, front on %.3f, speed %.3f\n",
              v.drop, v.advance, v.speed, s.drop, s.advance, s.speed);
  // The sand comes down and spreads clearly less (about half at this size), and moves slower.
  EXPECT_GT(v.drop, 0.0);
  EXPECT_LT(s.drop, 0.8 * v.drop);
  EXPECT_LT(s.advance, 0.8 * v.advance);
  EXPECT_LT(s.speed, 0.8 * v.speed);

  EXPECT_EQ(RunsUnlike(sand, TOLUM_EXE, sandScene.string(), dir, {2, 3, 8}), std::vector<std::string>{});
}

}  // namespace
