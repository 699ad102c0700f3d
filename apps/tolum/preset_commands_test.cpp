// The ten preset commands through tolum: each inserts its scene root (and the gas material, said to
// be on no object) into a document without objects, and the document runs alike on any worker count.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tolum_process::ReadFile;

// Runs the program through the shell, so callers quote the paths inside args. Both output files in
// dir are overwritten by each call, and -1 stands for a run that did not exit normally, which no
// expected code matches.
int Tolum(const std::string& args, const fs::path& dir) {
  const std::string cmd = "'" + std::string(TOLUM_EXE) + "' " + args + " >'" + (dir / "stdout.txt").string() + "' 2>'" +
                          (dir / "stderr.txt").string() + "'";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lines of frame statistics that count non-finite values.
std::vector<std::string> NonFinite(const std::vector<std::string>& frames) {
  // Needs a digit from 1 to 9 right after the space: "non-finite 0" passes, "non-finite 12" is
  // caught.
  static const std::regex bad("non-finite [1-9]");
  std::vector<std::string> out;
  for (const std::string& f : frames)
    for (const std::string& l : tolum_process::Lines(f))
      if (std::regex_search(l, bad)) out.push_back(l);
  return out;
}

TEST(PresetCommands, EachInsertsItsRootAndTheDocumentRunsAlikeOnAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "PresetCommands";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path empty = dir / "empty.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a command reads it. Frames 0 to 2 match the range run below.
  std::ofstream(empty) << R"({ "document": { "fps": 30, "minFrame": 0, "maxFrame": 2 }, "objects": [] })";
  const struct {
    int id;
    const char* root;
    // Decides three expectations below: the note on stderr, the single material, and the absence
    // of particles.
    bool gas;
  } presets[] = {
      {1300067, "Liquid", false},
      {1300101, "Variable Density Liquid", false},
      {1300068, "Viscous Liquid", false},
      {1300102, "Variable Viscosity Liquid", false},
      {1300069, "Wind Driven Liquid", false},
      {1300070, "Viscous Liquid On Obstacle", false},
      {1300071, "Open Water Wake", false},
      {1300103, "Wind-Driven Smoke", true},
      {1300104, "Temperature-Driven Smoke Rising", true},
      {1300105, "Fire", true},
  };
  for (const auto& p : presets) {
    SCOPED_TRACE(p.root);
    const fs::path out = dir / std::to_string(p.id);
    fs::create_directories(out);
    ASSERT_EQ(Tolum("command " + std::to_string(p.id) + " '" + empty.string() + "' --out '" + out.string() + "'", out),
              0)
        << ReadFile(out / "stderr.txt");
    // The gas presets' material is on no object, so their pictures would show nothing: one line says so.
    const std::string said = ReadFile(out / "stderr.txt");
    // Compared as a bool, so the note must be there for a gas preset and must be missing for a
    // liquid. The text was read before the convert call, which overwrites stderr.txt in the same
    // folder.
    EXPECT_EQ(said.find("tolum: note: the material \"Gas Renderer\" is on no object") != std::string::npos, p.gas)
        << said;
    // Any further line fails too: a gas preset may print the note alone, a liquid nothing at all.
    EXPECT_EQ(tolum_process::Lines(said).size(), p.gas ? 1u : 0u) << said;
    const fs::path doc = out / "document.doc";
    // Converting to JSON lets the checks look inside the saved document, and shows that the
    // program can read back what it saved.
    ASSERT_EQ(Tolum("convert '" + doc.string() + "' '" + (out / "document.json").string() + "'", out), 0)
        << ReadFile(out / "stderr.txt");
    const Json file = Json::parse(ReadFile(out / "document.json"));
    // Fatal on a mismatch, because the checks below index element 0, which is undefined on an
    // empty const array.
    ASSERT_EQ(file["objects"].size(), 1u);
    EXPECT_EQ(file["objects"][0]["type"], "Tolum Scene");
    EXPECT_EQ(file["objects"][0]["name"], p.root);
    EXPECT_FALSE(file["objects"][0].value("children", Json::array()).empty());
    // A missing key counts as an empty list, so a liquid's document may leave out its materials
    // altogether.
    const Json materials = file.value("materials", Json::array());
    ASSERT_EQ(materials.size(), p.gas ? 1u : 0u);
    if (p.gas) {
      EXPECT_EQ(materials[0]["type"], "Gas Renderer");
    }

    fs::create_directories(out / "a");
    fs::create_directories(out / "b");
    // Runs the saved document itself, not its JSON conversion.
    const auto first = tolum_process::RunExample(TOLUM_EXE, doc.string(), out / "a", 1, 3, "--frames 0..2");
    ASSERT_EQ(first.code, 0) << first.err;
    for (const std::string& f : first.grids) EXPECT_FALSE(f.empty());
    // Only the liquids have particles.
    for (const std::string& f : first.particles) EXPECT_EQ(f.empty(), p.gas);
    // Compared with an empty vector rather than tested with empty(), so a failure prints the
    // offending lines.
    EXPECT_EQ(NonFinite(first.grids), std::vector<std::string>{});
    EXPECT_EQ(NonFinite(first.particles), std::vector<std::string>{});
    std::vector<std::string> unlike;
    // Apart from its output folder, this run differs from the first only in using 3 workers
    // instead of 1, so whatever RunUnlike puts into the list comes from the worker count.
    const auto again = tolum_process::RunExample(TOLUM_EXE, doc.string(), out / "b", 3, 3, "--frames 0..2");
    tolum_process::RunUnlike(first, again, "3 workers", unlike);
    EXPECT_EQ(unlike, std::vector<std::string>{});
  }
}

TEST(PresetCommands, BadCommandLinesSaveNothing) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "PresetCommandsBad";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path empty = dir / "empty.json", out = dir / "out";
  std::ofstream(empty) << R"({ "document": { "fps": 30, "minFrame": 0, "maxFrame": 2 }, "objects": [] })";
  const std::string scene = " '" + empty.string() + "'", to = " --out '" + out.string() + "'";
  // The expected codes keep two kinds of failure apart: 2 when --out is missing or the --sub entry
  // does not exist, 1 when the id or the scene file is no good.
  const struct {
    std::string args;
    int code;
  } cases[] = {
      {"command 1390001" + scene + to, 1},                    // no such command
      {"command 1300067 '" + (dir / "none.json").string() + "'" + to, 1},  // no scene
      {"command Liquid" + scene + to, 1},                     // not an id
      {"command 1300067" + scene, 2},                         // no --out
      {"command 1300067" + scene + " --sub 0" + to, 2},       // no such entry
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tolum(c.args, dir), c.code) << c.args;
    // The cases share one output folder that the test never creates. A document saved by one case
    // would therefore also fail the cases after it.
    EXPECT_FALSE(fs::exists(out / "document.doc")) << c.args;
  }
}

// A link planted as document.doc in the output folder is not written through: one line, exit 1,
// and the file it names stays.
TEST(PresetCommands, APlantedDocumentLinkIsNotWrittenThrough) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "PresetCommandsLink";
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  const fs::path empty = dir / "empty.json", outside = dir / "outside.doc";
  std::ofstream(empty) << R"({ "document": { "fps": 30, "minFrame": 0, "maxFrame": 2 }, "objects": [] })";
  // The link gets a real target with known text, so a write through it would show up as changed
  // content.
  std::ofstream(outside) << "outside";
  fs::create_symlink(outside, dir / "out" / "document.doc");
  // The first test expects this same id on a scene like this one to exit with 0, so the planted
  // link is what makes the difference here.
  EXPECT_EQ(Tolum("command 1300067 '" + empty.string() + "' --out '" + (dir / "out").string() + "'", dir), 1);
  EXPECT_EQ(ReadFile(outside), "outside");
  const std::string err = ReadFile(dir / "stderr.txt");
  // Exit code 1 is also what an unknown id or a missing scene gives, so the message is needed to
  // show that the link was the reason.
  EXPECT_NE(err.find("document.doc is a symbolic link: not written through"), std::string::npos) << err;
}

}  // namespace
