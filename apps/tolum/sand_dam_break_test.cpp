// The dam break example with "GOP::Sand" on its liquid, run as a user runs it, in processes of
// their own: at a small CI size the sand column ends higher and its particles slower than the
// plain liquid's, every frame keeps its particles finite, and the statistics are alike for 1, 2,
// 3 and 8 workers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Bounds;
using tolum_process::DamBreakCiScene;
using tolum_process::ExampleRun;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;

constexpr const char* kScene = TOLUM_EXAMPLES "/dam_break.json";
constexpr int kFrames = 8;

// The example at the CI size without mesher, caches or reconstruction; with a sand node on the
// liquid when `sand` is set.
std::string CiScene(bool sand) {
  nlohmann::json scene = nlohmann::json::parse(DamBreakCiScene(kScene, kFrames, false));
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    auto& children = object["children"];
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](const nlohmann::json& c) {
                                    const std::string type = c["type"];
                                    return type == "POP::Cacher" || type == "Surface Reconstructor" ||
                                           type == "POP::Volume Properties";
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
  double top = 0.0;    // highest particle of the last frame
  double front = 0.0;  // farthest particle along x over the run
  double speed = 0.0;  // fastest particle of the last frame
};

Column Measure(const ExampleRun& run) {
  const std::string water = "Dam Break/Water type 2: ";
  Column c;
  double count = -1.0;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::string line = LineStartingWith(run.particles[std::size_t(f)], water);
    EXPECT_FALSE(line.empty()) << run.particles[std::size_t(f)];
    if (line.empty()) return c;
    if (count < 0.0) count = NumberAfter(line, water);
    EXPECT_EQ(NumberAfter(line, water), count) << line;
    EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;
    const std::vector<double> b = Bounds(line);
    EXPECT_EQ(b.size(), 6u) << line;
    if (b.size() != 6u) return c;
    c.front = std::max(c.front, b[3]);
    if (f == kFrames - 1) {
      c.top = b[4];
      c.speed = NumberAfter(line, "speed max ");
    }
  }
  EXPECT_GT(count, 10000.0);
  return c;
}

TEST(SandDamBreak, TheSandColumnEndsHigherAndSlowerAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "SandDamBreak";
  fs::remove_all(dir);
  fs::create_directories(dir / "plain");
  const fs::path plainScene = dir / "plain" / "dam_break_plain.json";
  const fs::path sandScene = dir / "dam_break_sand.json";
  std::ofstream(plainScene) << CiScene(false);
  std::ofstream(sandScene) << CiScene(true);

  const ExampleRun plain = RunExample(TOLUM_EXE, plainScene.string(), dir / "plain", 8, kFrames);
  ASSERT_EQ(plain.code, 0) << plain.err;
  const ExampleRun sand = RunExample(TOLUM_EXE, sandScene.string(), dir, 1, kFrames);
  ASSERT_EQ(sand.code, 0) << sand.err;
  const Column p = Measure(plain), s = Measure(sand);
  std::printf("plain: top %.3f front %.3f speed %.3f; sand: top %.3f front %.3f speed %.3f\n", p.top, p.front,
              p.speed, s.top, s.front, s.speed);
  EXPECT_GT(s.top, p.top);
  EXPECT_LT(s.speed, p.speed);
  EXPECT_LE(s.front, p.front);

  EXPECT_EQ(RunsUnlike(sand, TOLUM_EXE, sandScene.string(), dir, {2, 3, 8}), std::vector<std::string>{});
}

}  // namespace
