// The viscous dam break example run as a user runs it, in processes of their own: the dam break
// in a "Viscous Liquid (Low to highly viscous)" container with viscosity 50. At a small CI size
// (16 cells a side, a third of a second, no surface, mesh or caches) its statistics stay finite, it keeps
// its particles, its front stays behind the plain dam break's, and its statistics are alike for 1,
// 2, 3 and 8 workers; a negative viscosity is said once and runs as without.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Bounds;
using tolum_process::DamBreakCiScene;
using tolum_process::ExampleRun;
using tolum_process::FirstFramesUnlike;
using tolum_process::Lines;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/viscous_dam_break.json";
constexpr int kFrames = 10;
// The frames over which 2 and 3 workers are compared: the water moves from frame 2.
constexpr int kHeadFrames = 4;
constexpr const char* kWater = "Viscous Dam Break/Water type 2: ";

// The example at the CI size with only what moves the water; `patch` then changes the scene
// (container type, viscosity, further nodes such as a sand step).
std::string CiScene(const std::function<void(nlohmann::json& liquid, nlohmann::json& children)>& patch = {},
                    int frames = kFrames) {
  nlohmann::json scene = nlohmann::json::parse(DamBreakCiScene(kScene, frames, false));
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
    auto& children = object["children"];
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](const nlohmann::json& c) {
                                    return c["type"] == "Surface Reconstructor" || c["type"] == "POP::Cacher";
                                  }),
                   children.end());
    for (auto& child : children)
      if (child["id"] == "liquid" && patch) patch(child, children);
  }
  return scene.dump(2);
}

fs::path Write(const fs::path& dir, const std::string& name, const std::string& text) {
  fs::create_directories(dir);
  std::ofstream(dir / name) << text;
  return dir / name;
}

// The particle statistics line of every frame; fails the test when a frame has none.
std::vector<std::string> WaterLines(const ExampleRun& run) {
  std::vector<std::string> out;
  for (int f = 0; f < kFrames; ++f) {
    out.push_back(LineStartingWith(run.particles[std::size_t(f)], kWater));
    EXPECT_FALSE(out.back().empty()) << "frame " << f << ":\n" << run.particles[std::size_t(f)];
  }
  return out;
}

TEST(ViscousDamBreak, FlowsBehindThePlainDamBreakAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ViscousDamBreak";
  fs::remove_all(dir);
  const std::string scene = Write(dir, "viscous.json", CiScene()).string();
  const ExampleRun first = RunExample(TOLUM_EXE, scene, dir, 1, kFrames);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::vector<std::string> water = WaterLines(first);
  const double count = NumberAfter(water[0], kWater);
  ASSERT_GT(count, 2000.0) << water[0];
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    EXPECT_EQ(NumberAfter(water[std::size_t(f)], kWater), count);
    EXPECT_EQ(NumberAfter(water[std::size_t(f)], "non-finite "), 0.0);
    for (const std::string& line : Lines(first.grids[std::size_t(f)]))
      EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;
  }

  // The same scene in the plain liquid container.
  const fs::path plainDir = dir / "plain";
  const std::string plainScene = Write(plainDir, "plain.json", CiScene([](nlohmann::json& liquid, nlohmann::json&) {
                                         liquid["type"] = "Liquid Dynamics";
                                         liquid["params"].erase("TLFLUID_VISCOSITY");
                                       })).string();
  const ExampleRun plain = RunExample(TOLUM_EXE, plainScene, plainDir, 8, kFrames);
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::string last = LineStartingWith(plain.particles[kFrames - 1], kWater);
  const std::vector<double> thick = Bounds(water[kFrames - 1]), thin = Bounds(last);
  ASSERT_EQ(thick.size(), 6u) << water[kFrames - 1];
  ASSERT_EQ(thin.size(), 6u) << last;
  EXPECT_LT(thick[3] + 0.1, thin[3]) << "viscous front " << thick[3] << ", plain front " << thin[3];
  std::printf("front after %d frames: viscous %.3f, plain %.3f\n", kFrames, thick[3], thin[3]);

  EXPECT_EQ(RunsUnlike(first, TOLUM_EXE, scene, dir, {8}), std::vector<std::string>{});
  EXPECT_EQ(FirstFramesUnlike(first, kHeadFrames, TOLUM_EXE, scene, dir, {2, 3}), std::vector<std::string>{});
}

TEST(ViscousDamBreak, NegativeViscositySaysSoOnceAndRuns) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ViscousDamBreakNegative";
  fs::remove_all(dir);
  const int frames = 2;
  const std::string scene = Write(dir, "negative.json", CiScene([](nlohmann::json& liquid, nlohmann::json&) {
                                    liquid["params"]["TLFLUID_VISCOSITY"] = -1;
                                  }, frames)).string();
  const ExampleRun run = RunExample(TOLUM_EXE, scene, dir, 2, frames);
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string out = ReadFile(dir / "stdout.txt");
  // The scene reader already holds the value to its minimum and says so; the container would too.
  std::size_t told = 0;
  for (const std::string& line : Lines(out))
    told += line.find("(1019): -1 is below its minimum 0") != std::string::npos ||
            line.find("a viscosity below 0 counts as 0") != std::string::npos;
  EXPECT_EQ(told, 1u) << out;
  for (int f = 0; f < frames; ++f) {
    const std::string line = LineStartingWith(run.particles[std::size_t(f)], kWater);
    EXPECT_GT(NumberAfter(line, kWater), 2000.0) << line;
    EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << line;
  }
}

}  // namespace
