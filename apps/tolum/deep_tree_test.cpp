// A particle group as deep below its scene root as a scene file may put it, through the real tolum:
// converted to a document, that document written back as a scene file and run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ReadFile;
using tolum_process::RunCommand;

// The levels of children a scene file may have below its top object.
constexpr int kDeepest = 1000;

std::string DeepScene() {
  std::string nulls, closing;
  for (int i = 1; i < kDeepest; ++i) {
    nulls += R"({"id": "n)" + std::to_string(i) + R"(", "type": "Null", "children": [)";
    closing += "]}";
  }
  return R"({"document": {"fps": 30, "minFrame": 0, "maxFrame": 0},
             "objects": [{"id": "sim", "type": "Tolum Scene",
                          "params": {"TLSERVER_DOMAIN": 4, "TLSERVER_VOXELSIZE": 0.5}, "children": [)" +
         nulls + R"({"id": "water", "type": "Particle Group", "name": "Water"})" + closing + "]}]}";
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DeepTree, AGroupAtTheDeepestLevelConvertsBothWaysAndRuns) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "DeepTree";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / "deep.json", doc = dir / "deep.doc", back = dir / "back.json", out = dir / "out";
  std::ofstream(scene) << DeepScene();
  const std::string tolum = "'" + std::string(TOLUM_EXE) + "' ";
  auto q = [](const fs::path& p) { return " '" + p.string() + "'"; };

  tolum_process::CommandResult r = RunCommand(tolum + "convert" + q(scene) + q(doc), dir);
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunCommand(tolum + "convert" + q(doc) + q(back), dir);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string written = ReadFile(back);
  EXPECT_EQ(Count(written, "\"children\": ["), std::size_t(kDeepest));
  EXPECT_EQ(Count(written, "\"type\": \"Particle Group\""), 1u);

  r = RunCommand(tolum + "run" + q(doc) + " --particle-stats --out" + q(out), dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(out / "particles" / "0000.txt").rfind("sim/Water type 0: 0 particles", 0), 0u)
      << ReadFile(out / "particles" / "0000.txt");
}

}  // namespace
