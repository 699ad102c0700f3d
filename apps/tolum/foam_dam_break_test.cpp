// The dam break with its reconstructor and mesher and foam, spray and bubbles from both sources (the
// mesher's surface and the liquid particles, side by side in one scene), run as a user runs it in
// processes of their own at 16 cells a side: each worker count repeats itself run for run, foam
// appears from both sources, and a foam node whose subdivision is 0 says so once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;
using tolum_process::RunExample;
using tolum_process::Said;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/foam_dam_break.json";
// Frame 2 is the first whose water moves, and so the first with foam.
constexpr int kFrames = 3;

// The example at the smallest size, with thresholds low enough for foam in the first frames, and a
// third foam node that cannot run.
std::string CiScene() {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(kScene));
  scene["document"]["maxFrame"] = kFrames - 1;
  scene["render"] = {{"width", 160}, {"height", 120}};
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
    auto& children = object["children"];
    for (auto& c : children) tolum_process::LowFoamThresholds(c);
    children.push_back({{"id", "idle foam"},
                        {"type", "Foam, Spray & Bubbles"},
                        {"name", "Idle Foam"},
                        {"params",
                         {{"TLFOAM_LIQUID", {{"link", "water"}}},
                          {"TLFOAM_SOLVER", {{"link", "liquid"}}},
                          {"TLFOAM_SOURCE_MODE", "Liquid Particles"},
                          {"TLFOAM_SUBDIVISION", 0.0}}}});
  }
  return scene.dump(2);
}

TEST(FoamDamBreak, EachWorkerCountRepeatsItself) {
  // A folder of its own: the suite's other tests may run beside it in another shard.
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "FoamDamBreak", "Repeats");
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "second");
  const fs::path scene = dir / "foam_dam_break_ci.json";
  std::ofstream(scene) << CiScene();
  for (int workers : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const ExampleRun first = RunExample(TOLUM_EXE, scene.string(), dir / "first", workers, kFrames);
    ASSERT_EQ(first.code, 0) << first.err;
    const ExampleRun second = RunExample(TOLUM_EXE, scene.string(), dir / "second", workers, kFrames);
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.particles, first.particles);
    for (const char* group : {"Surface Foam", "Particle Foam"}) {
      const std::string key = std::string("Foam Dam Break/") + group + " type 3: ";
      const std::string last = LineStartingWith(first.particles[kFrames - 1], key);
      EXPECT_GT(NumberAfter(last, key), 0.0) << first.particles[kFrames - 1];
      EXPECT_EQ(NumberAfter(last, "non-finite "), 0.0) << last;
    }
    const std::string log = ReadFile(first.out / "log.txt");
    const std::string line = "Idle Foam: the subdivision must be above 0";
    const std::size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said once";
  }
}

// Played frames are drawn as recorded: the example at 16 cells a side with its own caches (which
// hold all it keeps), run with pictures and shapes for frames 0 to 3 (foam is made in frame 2 and
// first moves in frame 3), then the same folder without its pictures and shapes run again with
// --resume: every frame plays, and its pictures and shapes are the recorded frame's byte for byte.
// Foam moves after the shapes are placed, so the files hold it a move further on than the shapes of
// their frame were drawn.
TEST(FoamDamBreak, PlayedFramesDrawTheRecordedShapes) {
  constexpr int kRecorded = 4;
  nlohmann::json scene = nlohmann::json::parse(ReadFile(kScene));
  scene["document"]["maxFrame"] = kRecorded - 1;
  scene["render"] = {{"width", 64}, {"height", 48}};
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
    for (auto& c : object["children"]) tolum_process::LowFoamThresholds(c);
  }
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "FoamDamBreak", "Played");
  const fs::path path = tolum_process::WriteText(scene.dump(2), dir / "scene.json");
  const fs::path recorded = dir / "recorded", played = dir / "played";
  const std::string shown = "--render --geometry --particle-stats";
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, path, 0, kRecorded - 1, recorded, 2, shown), 0) << Said(recorded);
  fs::copy(recorded, played, fs::copy_options::recursive);
  for (const char* shownFolder : {"render", "geometry", "particles"}) fs::remove_all(played / shownFolder);
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, path, 0, kRecorded - 1, played, 2, "--resume " + shown), 0)
      << Said(played);
  const std::string said = Said(played);
  for (int f = 0; f < kRecorded; ++f)
    EXPECT_NE(LineStartingWith(said, "tolum: frame " + std::to_string(f) + " (").find("played from"), std::string::npos)
        << said;
  const auto shapes = [](const fs::path& out) {
    std::map<std::string, std::string> kept;
    for (auto& [name, bytes] : tolum_process::FolderFiles(out))
      if (name.rfind("render/", 0) == 0 || name.rfind("geometry/", 0) == 0 || name.rfind("particles/", 0) == 0)
        kept[name] = std::move(bytes);
    return kept;
  };
  const std::map<std::string, std::string> want = shapes(recorded), got = shapes(played);
  // Foam is drawn in the last frame, where its play and its recording would part.
  const std::string foam = ReadFile(recorded / "geometry" / "Surface_Foam_Shapes_0003.obj");
  EXPECT_NE(foam.find("\nv "), std::string::npos) << "no foam drawn in frame 3";
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, bytes] : want) {
    const auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_TRUE(it->second == bytes) << name << " differs where it played";
  }
}

// Foam is made and moved after the frame's last substep. The example at 16 cells a side with its
// own caches, foam from the surface only and a channel that its foam is splatted into (which reads
// the foam's bounds and neighbours as the frame before left them), run unbroken for frames 0 to 4
// and recorded up to frame 2 and up to frame 3: each recording goes on with --resume, its recorded
// frames play, and every file is the unbroken run's.
TEST(FoamDamBreak, ARunGoingOnFromEachRecordedFrameIsTheUnbrokenRun) {
  constexpr int kLast = 4;
  nlohmann::json scene = nlohmann::json::parse(ReadFile(kScene));
  scene["document"]["maxFrame"] = kLast;
  scene["render"] = {{"width", 40}, {"height", 30}};
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
    auto& children = object["children"];
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [](const nlohmann::json& c) {
                                    const std::string id = c["id"];
                                    return id.rfind("particle foam", 0) == 0;
                                  }),
                   children.end());
    for (auto& c : children) {
      tolum_process::LowFoamThresholds(c);
      if (c["id"] == "kept liquid") c["params"]["TLCACHE_OBJECTS"]["list"].push_back("foam density");
      if (c["id"] == "kept particles")
        c["params"]["TLCACHEPARTICLE_GROUPS"]["list"] =
            nlohmann::json::array({nlohmann::json::array({"water", 2}), nlohmann::json::array({"foam group", 8})});
    }
    children.push_back({{"id", "foam density"},
                        {"type", "Scalar"},
                        {"name", "Foam Density"},
                        {"params", {{"TLCHANNELSCALAR_MAXIMUM", 100}}}});
    children.push_back({{"id", "foam density value"},
                        {"type", "Container::Channel/Value"},
                        {"name", "Foam Density Value"},
                        {"params", {{"TLCHANNELVALUE_SOURCE", {{"link", "foam density"}}}}}});
    const nlohmann::json targets = nlohmann::json::array({nlohmann::json::array({"foam density value", 0})});
    children.push_back({{"id", "foam splat"},
                        {"type", "POP::PointData To Grid"},
                        {"name", "Foam Splat"},
                        {"params",
                         {{"TLPTOGRID_SOURCE", {{"link", "foam group"}}},
                          {"TLPTOGRID_TYPE", "Diffuse"},
                          {"TLPTOGRID_TARGETS", {{"list", targets}}}}}});
  }
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "FoamDamBreak", "GoingOn");
  const fs::path path = tolum_process::WriteText(scene.dump(1), dir / "scene.json");
  const std::string stats = "--grid-stats --particle-stats";
  const fs::path unbroken = dir / "unbroken";
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, path, 0, kLast, unbroken, 2, stats), 0) << Said(unbroken);
  const std::string splatted = LineStartingWith(ReadFile(tolum_process::StatsFile(unbroken / "grids", kLast)),
                                                "Foam Dam Break/Foam Density:");
  EXPECT_GT(NumberAfter(splatted, "max "), 0.0) << splatted;
  const auto want = tolum_process::FolderFiles(unbroken, {"log.txt", "run.txt"});
  for (const int recorded : {2, 3}) {
    SCOPED_TRACE("recorded up to frame " + std::to_string(recorded));
    const fs::path out = dir / ("recorded" + std::to_string(recorded));
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, path, 0, recorded, out, 2), 0) << Said(out);
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, path, 0, kLast, out, 2, "--resume " + stats), 0) << Said(out);
    const std::string said = Said(out);
    for (int f = 0; f <= kLast; ++f)
      EXPECT_TRUE(tolum_process::Has(LineStartingWith(said, "tolum: frame " + std::to_string(f) + " ("),
                                     f <= recorded ? "played from" : "simulated"))
          << said;
    const auto got = tolum_process::FolderFiles(out, {"log.txt", "run.txt"});
    ASSERT_EQ(got.size(), want.size()) << said;
    for (const auto& [name, bytes] : want)
      EXPECT_TRUE(got.count(name) && got.at(name) == bytes) << name << " differs";
  }
}

}  // namespace
