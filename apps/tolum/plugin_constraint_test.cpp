// Another plug-in's constraint in a simulation run by tolum: the test plug-in "tc", built from the
// published node classes alone, loads from a plug-in folder of its own beside the build's, and its
// "Test Half Constraint" gates the acceleration of a few resting particles. What the node leaves in
// the value is the force's weight, whatever it answers; a node on the plug-in constraint base
// without the interface is reported once and leaves the force alone. Any worker count gives the same
// particles. Plug-ins lying beside the document are never loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ExampleRun;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;
using tolum_process::RunExample;

const std::string kScene = std::string(PTL_TESTDATA_DIR) + "/scenes/plugin_constraint.json";
constexpr int kFrames = 3;
const std::string kWater = "Plug-in Constraint/Water type 2:";
const std::string kMissing = "Plug-in constraint Half: its node has no constraint interface";
const std::string kBothFolders =
    "--plugins '" + std::string(TOLUM_PLUGIN_DIR) + "' --plugins '" + std::string(TOLUM_CONSTRAINT_PLUGINS) + "'";

fs::path FreshDir(const std::string& name) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The scene with `edit` applied to its text (each pair: the text, its replacement), written into `dir`.
fs::path EditedScene(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string text = ReadFile(kScene);
  for (const auto& [from, to] : edits) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  const fs::path scene = dir / "scene.json";
  std::ofstream(scene) << text;
  return scene;
}

// The largest particle speed of each frame.
std::vector<double> Speeds(const ExampleRun& run) {
  std::vector<double> out;
  for (const std::string& frame : run.particles) out.push_back(NumberAfter(LineStartingWith(frame, kWater), "speed max "));
  return out;
}

std::size_t LinesWith(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (const std::string& line : tolum_process::Lines(text)) n += line.find(what) != std::string::npos;
  return n;
}

TEST(PluginConstraint, TheOutsideNodeWeighsTheForceItGates) {
  const std::string node = "{ \"id\": \"half\", \"type\": \"Test Half Constraint\", \"name\": \"Half\" }";
  const std::string list = "\"TLBASE_CONSTRAINTS\": { \"list\": [[\"half\", 0]] }";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;
    double ratio;         // of every frame's largest speed to the ungated run's
    std::size_t missing;  // console lines about a missing interface
  };
  const auto withParams = [&](const std::string& params) {
    return std::pair{node, "{ \"id\": \"half\", \"type\": \"Test Half Constraint\", \"name\": \"Half\", \"params\": " +
                               params + " }"};
  };
  const Case cases[] = {
      {"Ungated", {{list, "\"TLBASE_CONSTRAINTS\": { \"list\": [] }"}}, 1.0, 0},
      {"HalfAnsweringFalse", {}, 0.5, 0},
      {"HalfAnsweringTrue", {withParams("{ \"TC_HALF_ANSWER\": true }")}, 0.5, 0},
      {"ZeroStopsTheChain", {withParams("{ \"TC_HALF_FACTOR\": 0 }")}, 0.0, 0},
      {"WithoutTheInterface", {{"Test Half Constraint", "Test Bare Constraint"}}, 1.0, 1},
  };
  std::vector<double> ungated;
  for (const Case& c : cases) {
    const fs::path dir = FreshDir(std::string("PluginConstraint") + c.name);
    const ExampleRun run = RunExample(TOLUM_EXE, EditedScene(dir, c.edits).string(), dir, 2, kFrames, kBothFolders);
    ASSERT_EQ(run.code, 0) << c.name << ": " << run.err;
    const std::vector<double> speeds = Speeds(run);
    if (ungated.empty()) {
      ungated = speeds;
      // The force acts from the second frame on (the particles come in the first).
      ASSERT_GT(ungated.back(), 0.0) << run.particles.back();
    }
    for (int f = 0; f < kFrames; ++f) EXPECT_DOUBLE_EQ(speeds[f], c.ratio * ungated[f]) << c.name << ", frame " << f;
    EXPECT_EQ(LinesWith(ReadFile(run.out / "log.txt"), kMissing), c.missing) << c.name;
  }
}

TEST(PluginConstraint, TheGatedRunIsAlikeForAnyWorkerCount) {
  const fs::path dir = FreshDir("PluginConstraintWorkers");
  const ExampleRun first = RunExample(TOLUM_EXE, kScene, dir, 1, kFrames, kBothFolders);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(tolum_process::RunsUnlike(first, TOLUM_EXE, kScene, dir, {2, 3, 8}, kBothFolders),
            std::vector<std::string>{});
}

TEST(PluginConstraint, PlugInsBesideTheDocumentAreNotLoaded) {
  const fs::path dir = FreshDir("PluginConstraintBesideTheDocument");
  const fs::path scene = EditedScene(dir, {});
  // Beside the scene file, in the output folder (the document's own) and in a plug-in folder there.
  const fs::path out = dir / "workers2";
  for (const fs::path& at : {dir / "tc", out / "tc", out / "plugins" / "tc"}) {
    fs::create_directories(at);
    fs::copy(fs::path(TOLUM_CONSTRAINT_PLUGINS) / "tc", at, fs::copy_options::recursive);
  }
  const ExampleRun run =
      RunExample(TOLUM_EXE, scene.string(), dir, 2, kFrames, "--plugins '" + std::string(TOLUM_PLUGIN_DIR) + "'");
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.err.find("Test Half Constraint"), std::string::npos) << run.err;
}

}  // namespace
