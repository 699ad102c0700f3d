// The boids example run as a user runs it, in a process of its own with the build's plug-in
// folder, on 1, 2, 3 and 8 workers for its first 24 frames (the predators reach the flock and
// catch some of it by then): the two filled groups fly, nothing turns non-finite, caught prey
// leaves the flock, and every frame's statistics are alike for every worker count. With its shapes'
// variations on, the shapes, pictures and cache files are alike on 1 and 8 workers too.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::FolderFiles;
using tolum_process::FirstFramesUnlike;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/boids.json";
constexpr int kFrames = 24;
const std::string kOptions = "--frames 0..23";
// Both groups fly from the first frame; 2 and 3 workers are compared over these.
constexpr int kHeadFrames = 6;

TEST(Boids, FlockFleesIsCaughtAndIsAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "Boids";
  fs::remove_all(dir);
  fs::create_directories(dir);

  const ExampleRun first = RunExample(TOLUM_EXE, kScene, dir, 1, kFrames, kOptions);
  ASSERT_EQ(first.code, 0) << first.err;

  const std::string flock = "Boids/Flock type 0: ", predators = "Boids/Predators type 0: ";
  for (int f = 0; f < kFrames; ++f)
    for (const std::string& group : {flock, predators}) {
      const std::string line = LineStartingWith(first.particles[f], group);
      ASSERT_FALSE(line.empty()) << "frame " << f << ":\n" << first.particles[f];
      EXPECT_EQ(NumberAfter(line, "non-finite "), 0.0) << "frame " << f << ": " << line;
    }
  const std::string flockFirst = LineStartingWith(first.particles[0], flock);
  const std::string flockLast = LineStartingWith(first.particles[kFrames - 1], flock);
  const std::string huntersFirst = LineStartingWith(first.particles[0], predators);
  const std::string huntersLast = LineStartingWith(first.particles[kFrames - 1], predators);
  EXPECT_GT(NumberAfter(flockFirst, flock), 0.0) << flockFirst;
  EXPECT_GT(NumberAfter(huntersFirst, predators), 0.0) << huntersFirst;
  // Caught prey leaves the flock; the predators are never removed.
  EXPECT_LT(NumberAfter(flockLast, flock), NumberAfter(flockFirst, flock)) << flockLast;
  EXPECT_EQ(NumberAfter(huntersLast, predators), NumberAfter(huntersFirst, predators)) << huntersLast;
  // Both groups fly: the predators at up to their maximum speed (10 voxels of 0.1 a second).
  EXPECT_GT(NumberAfter(flockLast, "speed max "), 0.0) << flockLast;
  EXPECT_GT(NumberAfter(huntersLast, "speed max "), 0.5) << huntersLast;
  EXPECT_LE(NumberAfter(huntersLast, "speed max "), 1.0 + 1e-6) << huntersLast;

  EXPECT_EQ(RunsUnlike(first, TOLUM_EXE, kScene, dir, {8}, kOptions), std::vector<std::string>{});
  EXPECT_EQ(FirstFramesUnlike(first, kHeadFrames, TOLUM_EXE, kScene, dir, {2, 3}, kOptions), std::vector<std::string>{});
}

// The example's first two frames at 64 x 48, both shape nodes at scale variation 0.5 and turned
// about every axis with the full rotation variation: every copy has a size and a turn of its own.
std::string VariedScene() {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(kScene));
  scene["document"]["maxFrame"] = 1;
  scene["render"]["width"] = 64;
  scene["render"]["height"] = 48;
  int varied = 0;
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    for (auto& child : object["children"]) {
      if (child["type"] != "Particle Geometry") continue;
      child["params"]["TLPOPGEOMETRY_SCALE_VARIATION"] = 0.5;
      child["params"]["TLPOPGEOMETRY_ROTATION"] = {40, 30, 20};
      child["params"]["TLPOPGEOMETRY_ROTATION_VARIATION"] = 1.0;
      ++varied;
    }
  }
  EXPECT_EQ(varied, 2);
  return scene.dump(2);
}

// What a user keeps of a run: its pictures, its shapes and its cache files (the run's own record,
// which holds times, left out).
std::map<std::string, std::string> Kept(const fs::path& out) {
  std::map<std::string, std::string> kept;
  for (auto& [name, bytes] : FolderFiles(out))
    if (name.rfind("render/", 0) == 0 || name.rfind("geometry/", 0) == 0 || name.ends_with(".cache"))
      kept[name] = std::move(bytes);
  return kept;
}

TEST(Boids, VariedShapesAreAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "BoidsVaried";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / "boids.json";
  std::ofstream(scene) << VariedScene();
  const ExampleRun one = RunExample(TOLUM_EXE, scene.string(), dir, 1, 2, "--render --geometry");
  ASSERT_EQ(one.code, 0) << one.err;
  const std::map<std::string, std::string> first = Kept(one.out);
  for (const char* name : {"render/0000.png", "render/0001.png", "geometry/Flock_Shapes_0000.obj",
                           "boids_particles00000.cache", "boids_particles00001.cache"})
    EXPECT_TRUE(first.contains(name)) << name;
  const ExampleRun eight = RunExample(TOLUM_EXE, scene.string(), dir, 8, 2, "--render --geometry");
  ASSERT_EQ(eight.code, 0) << eight.err;
  const std::map<std::string, std::string> second = Kept(eight.out);
  ASSERT_EQ(second.size(), first.size());
  for (const auto& [name, bytes] : first) {
    const auto it = second.find(name);
    ASSERT_NE(it, second.end()) << name;
    EXPECT_TRUE(it->second == bytes) << name << " differs on 8 workers";
  }
}

}  // namespace
