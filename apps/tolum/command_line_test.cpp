// tolum's command line as a user meets it: each command's own help, what a wrong call says, names
// matched regardless of case, converted scene files that read like hand-written ones, and no output
// folder for a scene that is not there.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Lines;
using tolum_process::ReadFile;

// Starts with a space so that it can be appended straight after a command's arguments. Tests that
// leave it out make tolum fall back to the build's plug-in folder.
const std::string kGood = " --plugins " + std::string(TOLUM_TEST_PLUGINS) + "/good";
const std::string kScenes = std::string(PTL_TESTDATA_DIR) + "/scenes";

using Result = tolum_process::CommandResult;

// A plain, case-sensitive substring search. An expected text that ends in a newline or an opening
// quote therefore also pins down what follows it.
bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The folder is named after the running test, so this must be called from inside a test body. It
// is emptied on each call: a second call in the same test would delete what the first one's files
// hold.
fs::path Scratch() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path p = fs::path(TOLUM_SCRATCH) / (std::string("CommandLine.") + info->name());
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Only the program's path is quoted here. `args` reaches the shell as written, so callers put
// their own single quotes around names and paths, as in "describe 'Test Node'".
Result Tolum(const std::string& args, const fs::path& scratch) {
  return tolum_process::RunCommand("'" + std::string(TOLUM_EXE) + "' " + args, scratch);
}

// The stream is a temporary that is destroyed at the end of the statement, so the text is flushed
// and the file closed before a child process opens it. `dir` must already exist.
fs::path Put(const fs::path& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir / name) << text;
  return dir / name;
}

TEST(CommandLine, EachCommandHasItsOwnHelpWithEveryOptionAndItsDefault) {
  struct Row {
    const char* command;
    std::vector<const char*> mentions;
  };
  const std::vector<Row> rows = {
      {"run",
       {"usage: tolum run SCENE", "--out DIR", "default: out/<scene file name", "--frames A..B", "default: the scene's own",
        "--render", "--view", "--geometry", "--grid-stats", "--particle-stats", "--overwrite", "--resume",
        "--memory-limit SIZE", "default: half the machine's memory", "or half the address-space limit", "--plugins DIR", "--plugin FILE", "--dialogs FILE"}},
      {"list", {"usage: tolum list", "--plugins DIR", "default: the build's plug-in folder"}},
      {"describe", {"usage: tolum describe NAME|ID", "regardless of case", "--plugins DIR"}},
      {"convert", {"usage: tolum convert IN OUT", "parameter symbols and choice", "--plugins DIR"}},
      {"command", {"usage: tolum command ID SCENE --out DIR", "--sub N", "required", "--dialogs FILE"}},
  };
  const fs::path dir = Scratch();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // `run --help` and `help run` are two spellings of one request: both must succeed and answer
    // on standard output, with nothing on standard error.
    for (const std::string& call : {std::string(row.command) + " --help", std::string("help ") + row.command}) {
      const Result r = Tolum(call, dir);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      for (const char* m : row.mentions) EXPECT_TRUE(Has(r.out, m)) << call << " lacks " << m << ":\n" << r.out;
    }
  }
  // The general help names every command and how to reach its own.
  const Result r = Tolum("--help", dir);
  EXPECT_EQ(r.code, 0);
  for (const char* m : {"tolum run SCENE", "tolum list", "tolum describe", "tolum convert", "tolum command",
                        "tolum COMMAND --help"})
    EXPECT_TRUE(Has(r.out, m)) << m << ":\n" << r.out;
}

// Exit code 2 stands for a command line that cannot be run. A well-formed call whose work fails,
// such as describing an unknown class, gives 1 instead.
TEST(CommandLine, AWrongCallSaysWhatIsMissingAndShowsThatCommandsUsage) {
  struct Row {
    const char* args;
    const char* says;
    const char* usage;
  };
  // An unknown command has no usage of its own, so the general one is expected, even with --help.
  // The newline in "usage:\n" tells it apart from a command's "usage: tolum run".
  const std::vector<Row> rows = {
      {"run", "tolum: run: the scene is missing (tolum run SCENE.json)", "usage: tolum run SCENE"},
      {"run a.json b.json", "\"run\" takes 1 argument, not \"b.json\"", "usage: tolum run SCENE"},
      {"describe", "describe: the class is missing", "usage: tolum describe"},
      {"convert a.json", "convert: the output is missing", "usage: tolum convert"},
      {"command 5 a.json", "command: --out is missing", "usage: tolum command"},
      {"list extra", "\"list\" takes no arguments, not \"extra\"", "usage: tolum list"},
      {"fly", "unknown command \"fly\"", "usage:\n"},
      {"fly --help", "unknown command \"fly\"", "usage:\n"},
  };
  const fs::path dir = Scratch();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const Result r = Tolum(row.args, dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(Has(r.err, row.says)) << r.err;
    EXPECT_TRUE(Has(r.err, row.usage)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, DescribeMatchesANameRegardlessOfCaseAndSuggestsTheClosest) {
  const fs::path dir = Scratch();
  // The exactly spelled name gives the reference output. The other spellings miss the exact
  // comparison in FindClass, are found by its lower-case one, and must print the same text.
  const Result exact = Tolum("describe 'Test Node'" + kGood, dir);
  ASSERT_EQ(exact.code, 0) << exact.err;
  for (const char* name : {"'test node'", "'TEST NODE'", "'tEsT nOdE'"}) {
    SCOPED_TRACE(name);
    const Result r = Tolum(std::string("describe ") + name + kGood, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, exact.out);
  }
  struct Row {
    const char* name;
    const char* says;
  };
  // "tset node" is two substitutions from "test node", so it ranks 2 + 1 = 3, within the limit 9 /
  // 2 + 1 = 5. "node" is contained in the name and ranks 0. The last row's newline right after the
  // closing quote shows that no suggestion follows.
  const std::vector<Row> rows = {
      {"'Tset Node'", "no class is named \"Tset Node\"; did you mean \"Test Node\"?"},
      {"'node'", "did you mean \"Test Node\""},
      {"'Zzzzzzzzzzzzzzzz'", "no class is named \"Zzzzzzzzzzzzzzzz\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result r = Tolum(std::string("describe ") + row.name + kGood, dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.err, row.says)) << r.err;
  }
}

// The plug-in's classes and the host's: parameters by symbol, choices by label, and the file loads
// back to the same document.
TEST(CommandLine, ConvertWritesSymbolsAndChoiceLabels) {
  const fs::path dir = Scratch();
  // The input mixes spellings on purpose: the radius by its number, the others by symbol, and the
  // choices as plain numbers. The output has to bring them all to one form.
  const fs::path scene = Put(dir, "scene.json", R"({
    "document": { "fps": 30, "minFrame": 0, "maxFrame": 1 },
    "objects": [
      { "id": "ball", "type": "Sphere", "params": { "1110": 60, "ID_BASEOBJECT_VISIBILITY_RENDER": 1 } },
      { "id": "sim", "type": "Tolum Scene", "params": { "TLSERVER_TIMESTEPMODE": 1, "TLSERVER_SUBSTEPS": 3 } } ]
  })");
  // Convert picks the output format by extension: ".json" gets scene text, any other name a saved
  // document. Input is recognised by its content.
  const fs::path doc = dir / "scene.doc", first = dir / "first.json", second = dir / "second.json";
  // Code 0 also says that nothing was left out, because Convert returns 1 when the writer reports
  // omissions, even though the file is written.
  ASSERT_EQ(Tolum("convert '" + scene.string() + "' '" + first.string() + "'", dir).code, 0);
  const std::string text = ReadFile(first);
  // The time step mode's pattern stops at the opening quote: any label passes, a bare number does
  // not.
  for (const char* m : {"\"PRIM_SPHERE_RAD\": 60", "\"ID_BASEOBJECT_VISIBILITY_RENDER\": \"Off\"",
                        "\"TLSERVER_SUBSTEPS\": 3", "\"TLSERVER_TIMESTEPMODE\": \""})
    EXPECT_TRUE(Has(text, m)) << m << ":\n" << text;
  EXPECT_FALSE(Has(text, "\"1110\"")) << text;
  // Read back through a document, it is written alike.
  ASSERT_EQ(Tolum("convert '" + first.string() + "' '" + doc.string() + "'", dir).code, 0);
  const Result r = Tolum("convert '" + doc.string() + "' '" + second.string() + "'", dir);
  ASSERT_EQ(r.code, 0) << r.err;
  // Comparing the whole text means that values, names and their order must all survive the trip
  // through the document.
  EXPECT_EQ(ReadFile(second), text);
}

TEST(CommandLine, AMissingSceneMakesNoOutputFolder) {
  const fs::path dir = Scratch();
  const fs::path out = dir / "out";
  const Result r = Tolum("run '" + (dir / "missing.json").string() + "' --out '" + out.string() + "'" + kGood, dir);
  EXPECT_EQ(r.code, 1);
  // The whole of standard error is compared, so an extra warning would fail the test as well.
  EXPECT_EQ(r.err, "tolum: " + (dir / "missing.json").string() + ": does not exist\n");
  EXPECT_FALSE(fs::exists(out));
}

// The warning is counted in the summary; without --render there are no pictures to warn of.
TEST(CommandLine, ARenderWithoutACameraWarnsOnce) {
  const fs::path dir = Scratch();
  // Two frames are rendered, yet exactly one line is expected: the warning belongs to the run, not
  // to each frame.
  Result r = Tolum("run " + kScenes + "/empty.json --frames 0..1 --render --out '" + (dir / "a").string() + "'" + kGood,
                   dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "tolum: warning: no camera: pictures are black\n");
  EXPECT_TRUE(Has(r.out, "; 1 warning")) << r.out;
  // A folder of its own keeps the first run's files out of this one.
  r = Tolum("run " + kScenes + "/empty.json --frames 0..1 --out '" + (dir / "b").string() + "'" + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Has(r.out, "; 0 warnings")) << r.out;
}

TEST(CommandLine, ObjFileNamesKeepUtf8Names) {
  const fs::path dir = Scratch();
  const fs::path scene = Put(dir, "names.json", R"({
    "document": { "fps": 30, "minFrame": 0, "maxFrame": 0 },
    "objects": [ { "id": "a", "type": "Sphere", "name": "Kugel ä/1" }, { "id": "b", "type": "Cube", "name": "水 Würfel" } ]
  })");
  const Result r = Tolum("run '" + scene.string() + "' --geometry --out '" + (dir / "out").string() + "'" + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  // Spaces and the slash become underscores while multi-byte letters stay whole: "Kugel ä/1" at
  // frame 0 gives "Kugel_ä_1_0000.obj". A slash left in would name a subfolder.
  EXPECT_TRUE(fs::exists(dir / "out" / "geometry" / "Kugel_ä_1_0000.obj"));
  EXPECT_TRUE(fs::exists(dir / "out" / "geometry" / "水_Würfel_0000.obj"));
}

// A render executes a frame's passes once more; the particle line of the frame is still printed once.
TEST(CommandLine, EachFramesParticleLineIsPrintedOnce) {
  const fs::path dir = Scratch();
  nlohmann::json scene = nlohmann::json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/particle_fill.json"));
  scene["document"]["maxFrame"] = 1;
  // This replaces the example's whole render block, so other settings in it do not carry over.
  scene["render"] = {{"width", 8}, {"height", 6}};
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
  const fs::path file = Put(dir, "fill.json", scene.dump());
  const Result r = Tolum("run '" + file.string() + "' --render --out '" + (dir / "out").string() + "'", dir);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* frame : {"Frame 0: ", "Frame 1: "}) {
    const std::vector<std::string> lines = Lines(r.out);
    // `rfind` from position 0 is a prefix test. The colon in `frame` keeps "Frame 1: " from also
    // matching a line for frame 10.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(frame, 0) == 0; }), 1)
        << frame << "\n" << r.out;
  }
}

// scripts/run --help answers before anything is installed, built or run.
TEST(CommandLine, RunScriptHelpBuildsNothing) {
  const fs::path dir = Scratch();
  const fs::path bin = dir / "bin", marker = dir / "called";
  fs::create_directories(bin);
  for (const char* tool : {"cmake", "apt-get", "sudo", "ninja"}) {
    Put(bin, tool, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    // Without the execute permission the shell would pass over these files and find the real tools
    // further along PATH.
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  for (const char* args : {"--help", "-h", "examples/dam_break.json --help"}) {
    SCOPED_TRACE(args);
    // `bin` comes first in PATH so that its tools shadow the installed ones. The rest of PATH
    // stays, since bash itself is looked up there.
    const Result r = tolum_process::RunCommand("PATH='" + bin.string() + "':\"$PATH\" bash '" + std::string(TOLUM_EXAMPLES) + "/../scripts/run' " + args, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "usage: scripts/run")) << r.out;
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
