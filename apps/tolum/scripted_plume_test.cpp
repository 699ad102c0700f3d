// The scripted plume example run as a user runs it, in a process of its own: its scripted lift
// ("GF::Coffee" returning (0, 1, 0) at intensity s) moves the gas exactly as "GF::External" along
// (0, 1, 0) at strength s, its scripted cell operator keeps the smoke finite, and a script that
// does not compile is reported with its line and column while the run goes on.
#include <gtest/gtest.h>

#include <algorithm>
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

constexpr int kFrames = 16;

// The example with `from` replaced by `to` (and, with `coarse`, cells twice as large: 16 a side);
// empty when the example no longer holds what is replaced.
fs::path Variant(const fs::path& dir, const std::string& name, const std::string& from, const std::string& to,
                 bool coarse = false) {
  std::string text = ReadFile(std::string(TOLUM_EXAMPLES) + "/scripted_plume.json");
  const size_t at = text.find(from);
  if (at == std::string::npos) return {};
  text.replace(at, from.size(), to);
  const std::string fine = "\"TLSERVER_VOXELSIZE\": 0.2";
  if (coarse) {
    const size_t cell = text.find(fine);
    if (cell == std::string::npos) return {};
    text.replace(cell, fine.size(), "\"TLSERVER_VOXELSIZE\": 0.4");
  }
  const fs::path scene = dir / (name + ".json");
  std::ofstream(scene, std::ios::binary) << text;
  return scene;
}

const std::string kLift =
    R"({ "id": "lift", "type": "GF::Coffee", "name": "Lift", "params": { "TLFORCECOFFEE_INTENSITY": 2.5, )"
    R"("TLCOFFEE_SCRIPT": "main(op)\n{\n  return vector(0, 1, 0);\n}" } })";
const std::string kFade = R"("main(op)\n{\n  return cell_value * intensity + 0.01 * Noise(physical_pos);\n}")";

TEST(ScriptedPlume, ScriptedLiftMatchesTheExternalForceAndCellsStayFinite) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ScriptedPlume";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // 16 cells a side keep the two 16-frame runs short under the sanitizers.
  const fs::path scripted = Variant(dir, "scripted", kLift, kLift, true);
  const fs::path external =
      Variant(dir, "external", kLift,
              R"({ "id": "lift", "type": "GF::External", "name": "Lift", )"
              R"("params": { "TLFORCEGRAVITY_DIRECTION": [0, 1, 0], "TLFORCEGRAVITY_STRENGTH": 2.5 } })",
              true);
  ASSERT_FALSE(scripted.empty() || external.empty()) << "the example no longer states its lift or cells as expected";
  const std::string frames = "--frames 0.." + std::to_string(kFrames - 1);
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");

  const tolum_process::ExampleRun a = tolum_process::RunExample(TOLUM_EXE, scripted.string(), dir / "a", 1, kFrames, frames);
  ASSERT_EQ(a.code, 0) << a.err;
  for (int f = 0; f < kFrames; ++f) {
    ASSERT_FALSE(a.grids[f].empty()) << "frame " << f;
    for (const std::string& l : Lines(a.grids[f]))
      EXPECT_EQ(tolum_process::NumberAfter(l, "non-finite "), 0.0) << "frame " << f << ": " << l;
  }
  const std::string smoke = tolum_process::LineStartingWith(a.grids.back(), "Scripted Plume/Smoke");
  EXPECT_GT(tolum_process::NumberAfter(smoke, "max "), 0.0) << a.grids.back();
  // The lift leaves its trace on the gas (in a closed box the pressure takes up most of a uniform
  // force, so the trace is small; nothing else here moves the gas).
  const std::string v = tolum_process::LineStartingWith(a.grids.back(), "Scripted Plume/Gas v faces");
  EXPECT_GT(tolum_process::NumberAfter(v, "max "), 0.0) << a.grids.back();

  const tolum_process::ExampleRun b = tolum_process::RunExample(TOLUM_EXE, external.string(), dir / "b", 1, kFrames, frames);
  ASSERT_EQ(b.code, 0) << b.err;
  for (int f = 0; f < kFrames; ++f) EXPECT_EQ(a.grids[f], b.grids[f]) << "frame " << f;
}

TEST(ScriptedPlume, ABrokenScriptIsReportedAndTheRunGoesOn) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ScriptedPlumeBroken";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = Variant(dir, "broken", kFade, R"("main(op)\n{\n  return cell_value +;\n}")");
  ASSERT_FALSE(scene.empty()) << "the example no longer states its cell script as expected";
  const tolum_process::ExampleRun r = tolum_process::RunExample(TOLUM_EXE, scene.string(), dir, 1, 2, "--frames 0..1");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(r.grids[1].empty());
  // Printed once, though every substep compiles the script again.
  const std::string expected = "Fade: script error, line 3, column 22: ";
  auto count = [&](const std::string& text) {
    int n = 0;
    for (size_t at = text.find(expected); at != std::string::npos; at = text.find(expected, at + 1)) ++n;
    return n;
  };
  const std::string out = ReadFile(dir / "stdout.txt"), log = ReadFile(r.out / "log.txt");
  EXPECT_EQ(std::max(count(out), count(log)), 1) << out << log;
}

}  // namespace
