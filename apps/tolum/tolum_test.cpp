// tolum as a user runs it: a separate process loading plug-in libraries through dlopen.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "host/base_bitmap.h"
#include "host/frame_report.h"
#include "host/host.h"
#include "host/string_types.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Lines;
using tolum_process::ReadFile;

// The folder of the test plug-in alone. With it, the classes and log lines a test sees come from
// test_plugin.cpp and the host, not from the build's own plug-ins.
const std::string kGood = std::string(TOLUM_TEST_PLUGINS) + "/good";
// The build's plug-in with the test-only "Pipeline Probe" class.
const std::string kProbe = " --plugins " + std::string(TOLUM_PROBE_PLUGINS);
const std::string kScenes = std::string(PTL_TESTDATA_DIR) + "/scenes";

using Result = tolum_process::CommandResult;

// A plain substring search. An empty `what` would match any text, and a short one such as "frame"
// also matches inside longer lines, so the negative checks are strict ones.
bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A folder of its own for each test.
fs::path Scratch() {
  // The folder takes the name of the running test, so this must be called from inside a test body.
  // It is emptied first: a file left by an earlier run cannot satisfy an existence check. A second
  // call in the same test would wipe what the first run wrote.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path p = fs::path(TOLUM_SCRATCH) / info->name();
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Only the program's path is quoted here. The arguments are joined as given, so callers put their
// own single quotes around scratch paths and begin each further option with a space.
Result Tolum(const std::string& args, const fs::path& scratch) {
  return tolum_process::RunCommand("'" + std::string(TOLUM_EXE) + "' " + args, scratch);
}

// Compares both streams whole, so an extra, missing or reordered line fails. The class rows are on
// standard output and the plug-in's console lines on standard error, which keeps the listing clean
// for a reader that parses it.
TEST(Tolum, ListShowsTheClassesInRegistrationOrderAfterTheStartUpCalls) {
  const fs::path dir = Scratch();
  Result r = Tolum("list --plugins " + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out),
            (std::vector<std::string>{"1990013\tobject\tTest Node", "1990011\ttag\tTest Tag",
                                      "1990012\tscene hook\tTest Hook", "1990010\tcommand\tTest Command",
                                      "1990014\tmessage\tTest Messages"}));
  // The console (standard error here) shows the entry's calls in the host's order.
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{
                              "test plug-in: action 1 version 13000 file tp.so",
                              "test plug-in: message 1",
                              "test plug-in: action 2",
                              "test plug-in: message 1000",
                              "test plug-in: message 1001188 with the menu",
                              "test plug-in: message 450000215",
                              "test plug-in: message 1001",
                              "test plug-in: action 3",
                          }));
}

// A row is the id, the symbol, the type and the value, separated by tabs, with the labels of a
// choice as a fifth field. Id 1090 has "-" for its symbol because Init sets it without a
// description; id 901 reads "(absent)" because Init gives it no value.
TEST(Tolum, DescribeShowsEachParameterAfterInit) {
  const fs::path dir = Scratch();
  Result byName = Tolum("describe 'Test Node' --plugins " + kGood, dir);
  ASSERT_EQ(byName.code, 0) << byName.err;
  const std::vector<std::string> lines = Lines(byName.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "1990013\tobject\tTest Node");
  for (const char* expected :
       {"900\tID_BASELIST_NAME\tSTRING\t\"\"", "901\tID_BASEOBJECT_VISIBILITY_EDITOR\tLONG\t(absent)\t0 = \"On\", 1 = \"Off\", 2 = \"Default\"",
        "1000\tTP_SIZE\tREAL\t1.5", "1001\tTP_COUNT\tLONG\t3", "1002\tTP_ON\tBOOL\ttrue",
        "1003\tTP_TARGET\tLINK\t{\"link\": null}", "1005\tTP_RESET\tBUTTON\t-", "1090\t-\tLONG\t7"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << byName.out;

  // The class can be named by id or by display name. Comparing the whole output shows that both
  // ways lead to the same class and the same fresh values.
  Result byId = Tolum("describe 1990013 --plugins " + kGood, dir);
  EXPECT_EQ(byId.code, 0);
  EXPECT_EQ(byId.out, byName.out);

  // A class that is not found ends with code 1 and is named in the message; code 2 is kept for a
  // command line that cannot be understood, as BadCommandLinesShowTheUsage checks.
  Result unknown = Tolum("describe 'No Such Class' --plugins " + kGood, dir);
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(Has(unknown.err, "No Such Class")) << unknown.err;
}

// The build's own plug-in folder, the default: the root object is registered first and the scene
// hook after it; more classes join the list as they are registered.
TEST(Tolum, ListWithTheBuildsPluginsStartsWithTheSceneRoot) {
  const fs::path dir = Scratch();
  Result r = Tolum("list", dir);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  // Finds a whole line, not a part of one. It returns a position in `lines`, so two results can be
  // compared to tell which class was registered first; the end position means the line is absent
  // and is ruled out before any comparison.
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line); };
  const auto root = at("1300000\tobject\tTolum Scene\ttolum.tif");
  const auto hook = at("1024054\tscene hook\tTolum Hook");
  ASSERT_NE(root, lines.end()) << r.out;
  ASSERT_NE(hook, lines.end()) << r.out;
  EXPECT_LT(root, hook) << r.out;
  // Finds the first row whose second field is "object". The length 8 covers that word and the tab
  // on either side, so "object" inside a display name does not count. When this is the root's row,
  // no other object was registered before it.
  const auto firstObject = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    const auto tab = l.find('\t');
    return tab != std::string::npos && l.compare(tab, 8, "\tobject\t") == 0;
  });
  EXPECT_EQ(firstObject, root) << r.out;
  // Every object, tag, command and tool names the icon file it registered with; the kinds without
  // a file (XPresso nodes draw one colour, the rest have none) end after the name.
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    // Splits by hand so that empty fields are kept and can be reported. For "7", tab, "tag" the
    // first pass takes "7" and moves to 2; the second finds no tab, and the count wraps to a
    // length that reaches the end of the line.
    for (std::size_t from = 0;;) {
      const std::size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    ASSERT_GE(fields.size(), 3u) << line;
    EXPECT_FALSE(fields[2].empty()) << "a row without a name: " << line;
    // These four kinds must have exactly four fields, the last a .tif name; the other kinds must
    // have exactly three. A new kind of class that registers an icon has to be added here.
    const bool iconed = fields[1] == "object" || fields[1] == "tag" || fields[1] == "command" || fields[1] == "tool";
    EXPECT_EQ(fields.size(), iconed ? 4u : 3u) << line;
    if (iconed && fields.size() == 4) {
      EXPECT_TRUE(fields[3].ends_with(".tif")) << line;
    }
  }
  EXPECT_TRUE(Has(r.out, "1300167\ttool\tParticle Brush\tbrush.tif\n")) << r.out;
  // The custom GUIs follow the message plug-in.
  const auto messages = at("1300151\tmessage\t(registered without a display name)");
  ASSERT_NE(messages, lines.end()) << r.out;
  const auto eye = at("1022772\tcustom gui\tKelm Eye Switch");
  const auto doubleGui = at("1025617\tcustom gui\tDouble Precision");
  ASSERT_NE(eye, lines.end()) << r.out;
  ASSERT_NE(doubleGui, lines.end()) << r.out;
  EXPECT_LT(messages, eye) << r.out;
  EXPECT_LT(eye, doubleGui) << r.out;
  EXPECT_EQ(r.err, "");
  // The diagnostic probe is a class of the test plug-in only.
  EXPECT_FALSE(Has(r.out, "Probe")) << r.out;
  // The same listing with the probe's folder must show the class, which proves that its absence
  // above comes from the folder and not from a changed name or row format.
  Result withProbe = Tolum("list" + kProbe, dir);
  ASSERT_EQ(withProbe.code, 0) << withProbe.err;
  EXPECT_TRUE(Has(withProbe.out, "1300990\tobject\tPipeline Probe\n")) << withProbe.out;
}

// The root object's parameters as its `Init` leaves them, by id or by name; a choice with the labels
// of its values; the host's own classes with their parameters' symbols.
TEST(Tolum, DescribeShowsTheSceneRootAfterInit) {
  const fs::path dir = Scratch();
  Result byId = Tolum("describe 1300000", dir);
  ASSERT_EQ(byId.code, 0) << byId.err;
  const std::vector<std::string> lines = Lines(byId.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "1300000\tobject\tTolum Scene");
  // Each expected row must equal a whole output line, so a changed default, symbol, type or label
  // fails. Other rows may be added to the class without touching this list.
  for (const char* expected :
       {"1000\tTLSERVER_DOMAIN\tREAL\t100", "1005\tTLSERVER_SUBSTEPS\tLONG\t2",
        "1012\tTLSERVER_GRAVITY\tVECTOR\t[0, -9.81, 0]", "1014\tTLSERVER_SEED\tLONG\t2150",
        "1503\tTLSERVER_CACHE_FOLDER\tSTRING\t\"\"", "1515\tTLSERVER_CACHE_LIST\tIN_EXCLUDE\t{\"list\": 0 entries}",
        "1517\tTLSERVER_CACHE_CREATE\tBUTTON\t-",
        "1003\tTLSERVER_TIMESTEPMODE\tLONG\t0\t0 = \"Adaptive (CFL)\", 1 = \"Fixed Substeps\", 2 = \"Fixed Step Length\"",
        "902\tID_BASEOBJECT_VISIBILITY_RENDER\tLONG\t(absent)\t0 = \"On\", 1 = \"Off\", 2 = \"Default\""})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << byId.out;

  Result byName = Tolum("describe 'Tolum Scene'", dir);
  EXPECT_EQ(byName.code, 0) << byName.err;
  EXPECT_EQ(byName.out, byId.out);

  // One entry per parameter worth pinning, so Sphere is described twice. These runs name no
  // plug-in folder and so use the build's own, in which the Grid Cell operator must be found as
  // well.
  const struct {
    const char* type;
    const char* line;
  } hostRows[] = {
      {"Sphere", "1110\tPRIM_SPHERE_RAD\tREAL\t100"},
      {"Sphere", "1113\tPRIM_SPHERE_PERFECT\tBOOL\ttrue"},
      {"Light", "1000\tLIGHT_COLOR\tVECTOR\t[1, 1, 1]"},
      {"Camera", "1000\tCAMERA_FOCUS\tREAL\t1"},
      {"Texture", "1010\tTEXTURETAG_MATERIAL\tLINK\t{\"link\": null}"},
      {"Material", "2000\tMATERIAL_COLOR_COLOR\tVECTOR\t[0.8, 0.8, 0.8]"},
      {"Mix", "1016\tMIX_AMOUNT\tREAL\t0.5"},
      // A graph operator is made in a graph of its own.
      {"Grid Cell", "3000\tXCELL_INTERPOLATE\tBOOL\ttrue"},
  };
  // The symbol check at the end of this loop looks for "-" between two tabs, which is how a
  // parameter without a symbol prints. A button's "-" value is the last field of its row, so it
  // does not set the check off.
  for (const auto& row : hostRows) {
    Result r = Tolum("describe '" + std::string(row.type) + "'", dir);
    ASSERT_EQ(r.code, 0) << row.type << ": " << r.err;
    const std::vector<std::string> got = Lines(r.out);
    EXPECT_NE(std::find(got.begin(), got.end(), row.line), got.end()) << row.line << "\n" << r.out;
    // Every parameter of the class has a symbol.
    EXPECT_FALSE(Has(r.out, "\t-\t")) << row.type << "\n" << r.out;
  }
}

// Runs three of the scene's four frames, so that the end of the asked range, not of the scene, is
// what stops the run. The progress line counts from 1 while frames count from 0: frame 2 is "3 of
// 3".
TEST(Tolum, RunStepsTheSceneAndWritesTheLog) {
  const fs::path dir = Scratch();
  const fs::path out = dir / "out";
  Result r = Tolum("run " + kScenes + "/tiny.json --frames 0..2 --out '" + out.string() + "' --plugins " + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* p : {"tolum: frame 0 (1 of 3)", "tolum: frame 2 (3 of 3)"}) EXPECT_TRUE(Has(r.out, p)) << r.out;
  EXPECT_FALSE(Has(r.out, "frame 3"));

  const std::vector<std::string> log = Lines(ReadFile(out / "log.txt"));
  // Each frame executes with flags 2 | 4 | 8, animated size, the link resolved; the frame's actions
  // come before its evaluation.
  const std::vector<std::string> expected = {
      "test plug-in: message 1001188 with the menu",
      // The file's parameters, each as a user's edit.
      "Test Node n: message 17",
      "Test Node n: message 20",
      "Test Node n: frame 0 flags 14 size 2.5 target root",
      "Test Node n: message 18",
      "Test Node n: frame 1 flags 14 size 3 target root",
      "Test Node n: message 17",
      "Test Node n: message 20",
      "Test Node n: frame 2 flags 14 size 3.5 target root",
      "test plug-in: message 1001",
      "test plug-in: action 3",
  };
  // Each line after the one before (a message comes again at later frames).
  size_t from = 0;
  // Looks for each line only after the place of the last match, then steps one past it. Message 17
  // is listed twice and so needs two occurrences, the second after frame 1. Other log lines may
  // stand between the expected ones, so this checks order and not completeness.
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto found = std::find(log.begin() + std::ptrdiff_t(from), log.end(), expected[i]);
    ASSERT_NE(found, log.end()) << expected[i] << "\n" << ReadFile(out / "log.txt");
    from = size_t(found - log.begin()) + 1;
  }
  // Console lines are echoed.
  EXPECT_TRUE(Has(r.out, "Test Node n: frame 1 flags 14"));
  // The hook's statistics per frame.
  EXPECT_EQ(ReadFile(out / "stats" / "0002.txt"), "Objects: 1\n");
  // Frame 3 exists in the scene but was not asked for, so a file for it would mean that a frame
  // too many was drawn.
  EXPECT_FALSE(fs::exists(out / "stats" / "0003.txt"));
}

// An event a thread posts during a frame reaches the plug-ins on the main thread once the frame is
// done, before the next one starts.
TEST(Tolum, EventsPostedOffTheMainThreadArriveAfterTheirFrame) {
  const fs::path dir = Scratch();
  const fs::path out = dir / "out";
  const fs::path scene = dir / "poster.json";
  // The id becomes the object's name, and TestNode posts its event only under the name "poster".
  // Nothing else is set, so the size stays at Init's 1.5 and the target prints as "none".
  std::ofstream(scene) << R"({"objects": [{"id": "poster", "type": "Test Node"}]})";
  Result r = Tolum("run '" + scene.string() + "' --frames 0..1 --out '" + out.string() + "' --plugins " + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> got;
  // Keeps just the node's lines and the events, which allows the exact comparison below. An event
  // delivered during its own frame would stand before "posted", and one delivered too late would
  // follow the next frame's line; either fails.
  for (const std::string& line : Lines(ReadFile(out / "log.txt")))
    if (Has(line, "poster") || Has(line, "core event")) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Test Node poster: frame 0 flags 14 size 1.5 target none", "Test Node poster: posted 0",
                     "test plug-in: core event 0 on the main thread",
                     "Test Node poster: frame 1 flags 14 size 1.5 target none", "Test Node poster: posted 1",
                     "test plug-in: core event 1 on the main thread"}))
      << ReadFile(out / "log.txt");
}

// Compares with a stored picture by pixel values instead of by file bytes, so a small rounding
// difference in the shading does not fail the test. No frames are named, and the scene is expected
// to give frame 0 alone.
TEST(Tolum, RenderWritesALitSphereOnAPlaneLikeTheGoldenImage) {
  const fs::path dir = Scratch();
  const fs::path out = dir / "out";
  Result r = Tolum("run " + kScenes + "/lit_sphere.json --render --out '" + out.string() + "' --plugins " + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  BaseBitmap* got = BaseBitmap::Alloc();
  BaseBitmap* golden = BaseBitmap::Alloc();
  ASSERT_EQ(got->Init(Filename((out / "render" / "0000.png").string().c_str())), IMAGERESULT_OK);
  ASSERT_EQ(golden->Init(Filename(String(std::string(PTL_TESTDATA_DIR) + "/golden/lit_sphere_0000.png"))),
            IMAGERESULT_OK);
  ASSERT_EQ(got->GetBw(), 160);
  ASSERT_EQ(got->GetBh(), 120);
  // The sizes must agree before the loop, which reads both pictures at the coordinates of the
  // first.
  ASSERT_EQ(golden->GetBw(), got->GetBw());
  ASSERT_EQ(golden->GetBh(), got->GetBh());
  // The largest difference of any one channel at any one pixel. With a limit of 1, a value of 100
  // in the golden image accepts 99 to 101, and a single pixel further off fails the whole picture.
  int worst = 0;
  for (LONG y = 0; y < got->GetBh(); ++y)
    for (LONG x = 0; x < got->GetBw(); ++x) {
      UWORD a[3], b[3];
      got->GetPixel(x, y, &a[0], &a[1], &a[2]);
      golden->GetPixel(x, y, &b[0], &b[1], &b[2]);
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(a[c]) - int(b[c])));
    }
  EXPECT_LE(worst, 1);
  BaseBitmap::Free(got);
  BaseBitmap::Free(golden);
  EXPECT_FALSE(fs::exists(out / "render" / "0001.png"));
}

// An OBJ file's points and faces (1-based, as written).
struct ObjMesh {
  std::vector<std::vector<double>> points;
  std::vector<std::vector<int>> faces;
};

// Reads the "v" and "f" lines and skips all others, such as the "o" line with the object's name. A
// missing file should be caught by the caller's checks on empty points or faces.
ObjMesh ReadObj(const fs::path& file) {
  ObjMesh m;
  for (const std::string& l : Lines(ReadFile(file))) {
    std::istringstream in(l);
    std::string kind;
    in >> kind;
    if (kind == "v") {
      std::vector<double> p(3);
      in >> p[0] >> p[1] >> p[2];
      m.points.push_back(p);
    } else if (kind == "f") {
      std::vector<int> f;
      // Stops at the end of the line or at the first thing that is not a whole number. "f 1 2 3"
      // gives three corners, but "f 1/1 2/2" would give just the 1, so this reader fits faces
      // written without texture or normal numbers.
      for (int k; in >> k;) f.push_back(k);
      m.faces.push_back(f);
    }
  }
  return m;
}

// --geometry: one OBJ per generator with points and frame, in world space, names made safe for
// files and repeated names numbered; plain polygon objects are not generators.
TEST(Tolum, GeometryWritesEachGeneratorsMeshPerFrame) {
  const fs::path dir = Scratch();
  const fs::path out = dir / "out";
  Result r = Tolum("run " + kScenes + "/geometry.json --geometry --out '" + out.string() + "' --plugins " + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out / "geometry")) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, hence the sort. "-" sorts before "_", which puts the
  // "ball-2" files ahead of the "ball" ones in the expected list.
  std::sort(names.begin(), names.end());
  // Three generators over two frames make six files. The second "ball" becomes "ball-2", and "odd
  // name/1" becomes "odd_name_1", its space and slash replaced; a slash left in place would have
  // named a subfolder.
  EXPECT_EQ(names, (std::vector<std::string>{"ball-2_0000.obj", "ball-2_0001.obj", "ball_0000.obj", "ball_0001.obj",
                                             "odd_name_1_0000.obj", "odd_name_1_0001.obj"}));
  for (int frame : {0, 1}) {
    char file[32];
    std::snprintf(file, sizeof file, "ball_%04d.obj", frame);
    const ObjMesh ball = ReadObj(out / "geometry" / file);
    ASSERT_FALSE(ball.points.empty());
    ASSERT_FALSE(ball.faces.empty());
    // Takes the highest y of all points. It moves from 160 to 170 between the frames, which shows
    // that each file holds its own frame's pose and that the points are in world space, not around
    // the sphere's own origin.
    double top = -1e300;
    for (const auto& p : ball.points) top = std::max(top, p[1]);
    EXPECT_NEAR(top, frame == 0 ? 160.0 : 170.0, 1e-9);  // the sphere's top at its world place
    for (const auto& f : ball.faces)
      for (int k : f) EXPECT_TRUE(k >= 1 && k <= int(ball.points.size()));
  }
  // A search backwards from position 0 can match only at the start, so this says that the file
  // begins with the line. The line keeps the name as the scene has it, with its space and slash;
  // only the file name is changed.
  EXPECT_EQ(ReadFile(out / "geometry" / "odd_name_1_0000.obj").rfind("o odd name/1\n", 0), 0u);
  // Without the option nothing is written.
  const fs::path plain = dir / "plain";
  // The same scene without --geometry must not even create the folder.
  r = Tolum("run " + kScenes + "/geometry.json --out '" + plain.string() + "' --plugins " + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(plain / "geometry"));
}

// The build's plug-in meshes a volume of a sphere of radius 60: the mesher's OBJ is closed, lies
// the iso offset (0.3 cells of 10 units) inside the sphere, and is the same for 1 and 8 workers.
TEST(Tolum, ImplicitMesherGeometryIsClosedAndTheSameForAnyWorkerCount) {
  const fs::path dir = Scratch();
  std::string files[2];
  for (int run = 0; run < 2; ++run) {
    const fs::path out = dir / (run ? "eight" : "one");
    // The program started next inherits the variable. It is removed straight after the run, before
    // the assertion that may leave the test, so that no later test in this process runs with a
    // fixed worker count.
    setenv("HOST_CPU_COUNT", run ? "8" : "1", 1);
    Result r = Tolum("run " + kScenes + "/mesher_sphere.json --geometry --out '" + out.string() + "'", dir);
    unsetenv("HOST_CPU_COUNT");
    ASSERT_EQ(r.code, 0) << r.err;
    files[run] = ReadFile(out / "geometry" / "Mesher_0001.obj");
  }
  ASSERT_FALSE(files[0].empty());
  // The files are compared as text, so the order of points and faces must not depend on the number
  // of workers either, beyond the shape being the same.
  EXPECT_EQ(files[0], files[1]);
  const ObjMesh m = ReadObj(dir / "one" / "geometry" / "Mesher_0001.obj");
  // Without a lower bound, an empty mesh would pass the loops below, as they would have nothing to
  // check.
  ASSERT_GT(m.faces.size(), 100u);
  // Counts each edge with its direction: face 1 2 3 adds 1 to 2, 2 to 3 and 3 to 1. In a closed
  // surface with one winding, each directed edge occurs once and its reverse occurs once, in the
  // neighbouring face. A hole leaves an edge without its reverse; a flipped face gives one
  // direction twice.
  std::map<std::pair<int, int>, int> directed;
  for (const auto& f : m.faces) {
    ASSERT_EQ(f.size(), 3u);
    // A triangle that names a point twice has no area, and its edges would upset the count, for
    // example 5 to 5. It is passed over, and the faces around it must still close up.
    if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) continue;
    for (int e = 0; e < 3; ++e) ++directed[{f[e], f[(e + 1) % 3]}];
  }
  for (const auto& [edge, n] : directed) {
    EXPECT_EQ(n, 1);
    EXPECT_EQ(directed.count({edge.second, edge.first}), 1u);
  }
  for (const auto& p : m.points) {
    // The distance from the sphere's centre at (0, 100, 0). The expected 57 is the radius 60 less
    // 0.3 cells of 10 units; the 2 units allowed are a fifth of a cell.
    const double r = std::sqrt(p[0] * p[0] + (p[1] - 100) * (p[1] - 100) + p[2] * p[2]);
    EXPECT_NEAR(r, 57.0, 2.0);
  }
}

// The build's plug-in reports each frame's substeps: their number and time in the progress line,
// each step and its CFL measure in the log; --grid-stats writes one statistics file per frame.
TEST(Tolum, SubstepsAndGridStatisticsOfEachFrame) {
  const fs::path dir = Scratch();
  const fs::path out = dir / "out", plain = dir / "plain";
  // kProbe begins with a space, so it can follow the closing quote directly.
  Result r = Tolum("run " + kScenes + "/substeps.json --grid-stats --out '" + out.string() + "'" + kProbe, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "tolum: frame 1 (2 of 3): simulated in 1 substep, ")) << r.out;
  EXPECT_TRUE(Has(r.out, "tolum: frame 2 (3 of 3): simulated in 3 substeps, ")) << r.out;
  const std::string log = ReadFile(out / "log.txt");
  // The step 0.0111111114 is 1/90 of a second in single precision, and three such steps make 1/30.
  // The text up to the line's end is matched, so the CFL measure must print as a bare 0.
  EXPECT_TRUE(Has(log, "frame 2, substep 3 of \"sim\": dt 0.0111111114, CFL measure 0\n")) << log;
  EXPECT_FALSE(Has(r.out, "CFL measure")) << "substeps go to the log only";
  for (const char* name : {"0000.txt", "0001.txt", "0002.txt"}) EXPECT_TRUE(fs::exists(out / "grids" / name)) << name;
  // A run without --grid-stats must leave no "grids" folder. It goes to an output folder of its
  // own, since the first one already has the files.
  r = Tolum("run " + kScenes + "/substeps.json --frames 0..0 --out '" + plain.string() + "'" + kProbe, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(plain / "grids"));
}

// --particle-stats writes one file per frame with a line per particle list the plug-ins report;
// the test plug-in reports one particle per top-level object, its velocity the frame number.
TEST(Tolum, ParticleStatisticsOfEachFrame) {
  const fs::path dir = Scratch();
  const fs::path out = dir / "out", plain = dir / "plain";
  Result r = Tolum("run " + kScenes + "/tiny.json --frames 0..1 --particle-stats --out '" + out.string() +
                       "' --plugins " + kGood,
                   dir);
  ASSERT_EQ(r.code, 0) << r.err;
  for (int frame : {0, 1}) {
    // The scene's one top-level object sits at the origin, so TestHook reports id 0 at (0, 0, 0)
    // with velocity (0, frame, 0). These values repeat that rule and must change along with it.
    const std::int32_t id = 0;
    const double position[3] = {0, 0, 0}, velocity[3] = {0, double(frame), 0};
    FrameReport expected(FALSE, TRUE);
    expected.AddParticles("objects", 1, 1, &id, position, velocity);
    char name[16];
    std::snprintf(name, sizeof name, "%04d.txt", frame);
    // The expected line is made by the host's own formatter. The test therefore checks the
    // reported values and that the file holds exactly one line; a change in the wording of the
    // format passes here.
    EXPECT_EQ(ReadFile(out / "particles" / name), FrameReport::Format(expected.GetParticles()[0]) + "\n") << frame;
  }
  EXPECT_FALSE(fs::exists(out / "grids"));
  r = Tolum("run " + kScenes + "/tiny.json --frames 0..0 --out '" + plain.string() + "' --plugins " + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(plain / "particles"));
}

// At 30 frames a second, a rate of 30 gives one new particle per frame, and a size of 0 in x and y
// puts each birth on the z axis. The counts are 0, 1 and 2 in frames 0, 1 and 2.
TEST(Tolum, ParticleStatisticsListTheHostsEmitters) {
  const fs::path dir = Scratch();
  const fs::path scene = dir / "emitter.json", out = dir / "out";
  std::ofstream(scene) << R"({"document": {"fps": 30, "minFrame": 0, "maxFrame": 2},
    "objects": [{"id": "em", "type": "Emitter",
                 "params": {"PARTICLEOBJECT_RATE": 30, "PARTICLEOBJECT_SPEED": 30,
                            "PARTICLEOBJECT_SIZEX": 0, "PARTICLEOBJECT_SIZEY": 0}}]})";
  Result r = Tolum("run '" + scene.string() + "' --frames 0..2 --particle-stats --out '" + out.string() +
                       "' --plugins " + kGood,
                   dir);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::int32_t ids[2] = {0, 1};
  // Born at the emitter, moving 30 along z: one unit per frame.
  const double positions[6] = {0, 0, 1, 0, 0, 2}, velocities[6] = {0, 0, 30, 0, 0, 30};
  for (int frame : {0, 1}) {
    FrameReport expected(FALSE, TRUE);
    // The frame number doubles as the particle count. Frame 1 starts at the first position, z = 1;
    // frame 0 points at the second one, but its count of 0 means that no value belongs to it.
    expected.AddParticles("Emitter/em", 0, frame, ids, positions + 3 * (1 - frame), velocities);
    char name[16];
    std::snprintf(name, sizeof name, "%04d.txt", frame);
    // The test plug-in's hook writes an "objects" line into the same file, so the emitter's line
    // is picked out by its beginning.
    const std::string line = tolum_process::LineStartingWith(ReadFile(out / "particles" / name), "Emitter/em ");
    EXPECT_EQ(line, FrameReport::Format(expected.GetParticles()[0])) << frame;
  }
  // In frame 2 the older particle has reached z = 2 and the newer one z = 1. Only the count and
  // the bounds are checked here, which hold whatever order the two are listed in.
  const std::string last = tolum_process::LineStartingWith(ReadFile(out / "particles" / "0002.txt"), "Emitter/em ");
  EXPECT_TRUE(Has(last, "Emitter/em type 0: 2 particles, bounds (0, 0, 1) to (0, 0, 2)")) << last;
}

// No objects and no --frames: the run covers the scene's whole range, 0 to 10, which is 11 frames,
// and still writes its log.
TEST(Tolum, AnEmptySceneSteps) {
  const fs::path dir = Scratch();
  Result r = Tolum("run " + std::string(PTL_TESTDATA_DIR) + "/scenes/empty.json --out '" + (dir / "out").string() + "' --plugins " + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "tolum: frame 10 (11 of 11)")) << r.out;
  EXPECT_TRUE(fs::exists(dir / "out" / "log.txt"));
}

// Frames asked past the scene's end are clamped with one warning and never stepped.
TEST(Tolum, FramesPastTheScenesEndAreClampedNotStepped) {
  const fs::path dir = Scratch();
  // The scene has frames 0..3, so 2..100000 leaves frames 2 and 3. The part inside the range runs
  // and the exit code stays 0; a range wholly outside is refused, as a row of the bad inputs table
  // shows.
  Result r = Tolum("run " + kScenes + "/tiny.json --frames 2..100000 --out '" + (dir / "out").string() +
                       "' --plugins " + kGood,
                   dir);
  ASSERT_EQ(r.code, 0) << r.err;
  // Standard error is compared whole, so a second warning, such as one for each dropped frame,
  // would fail.
  EXPECT_EQ(r.err, "tolum: warning: frames 2..100000 reach outside the scene's frames 0..3; running 2..3\n");
  EXPECT_TRUE(Has(r.out, "tolum: frame 3 (2 of 2)")) << r.out;
  EXPECT_FALSE(Has(r.out, "tolum: frame 4")) << r.out;
  EXPECT_TRUE(Has(r.out, "tolum: 2 frames (2 simulated, 0 played) in ")) << r.out;
  EXPECT_TRUE(Has(r.out, "; 1 warning")) << r.out;
}

// Runs without --plugins. The empty standard error shows that the build's own libraries were found
// and loaded without a warning.
TEST(Tolum, TheBuildsPluginFolderIsTheDefault) {
  const fs::path dir = Scratch();
  Result r = Tolum("run " + std::string(PTL_TESTDATA_DIR) + "/scenes/empty.json --frames 0..1 --out '" + (dir / "out").string() + "'", dir);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "tolum: frame 1 (2 of 2)")) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Tolum, BadScenesGiveOneErrorAndRunNothing) {
  struct Case {
    const char* file;
    std::vector<const char*> mentions;
  };
  // The fragments are searched for separately in the one error line, so their order and the words
  // between them are free. Together they must name the place in the scene and what is wrong there.
  const std::vector<Case> cases = {
      {"bad_malformed.json", {"malformed JSON", "line 4"}},
      {"bad_unknown_type.json", {"object \"pot\"", "unknown object type \"Teapot\""}},
      {"bad_unknown_param.json", {"object \"n\"", "unknown parameter \"TP_MASS\""}},
      {"bad_wrong_type.json", {"object \"n\"", "\"@Size\"", "a number"}},
      {"bad_broken_link.json", {"object \"n\"", "\"nowhere\""}},
  };
  const fs::path dir = Scratch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string scene = kScenes + "/" + c.file;
    const fs::path out = dir / c.file;
    Result r = Tolum("run " + scene + " --out '" + out.string() + "' --plugins " + kGood, dir);
    EXPECT_EQ(r.code, 1);
    const std::vector<std::string> errors = Lines(r.err);
    // One line exactly: a fault must not be followed by further errors that merely result from it.
    // The assertion also guards the errors[0] below.
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_TRUE(Has(errors[0], scene + ": ")) << errors[0];
    for (const char* m : c.mentions) EXPECT_TRUE(Has(errors[0], m)) << errors[0] << "\nlacks: " << m;
    EXPECT_FALSE(Has(r.out, "frame")) << r.out;
    // The output folder and its log do exist after a refused scene; what must be missing is
    // anything a frame would have written.
    EXPECT_FALSE(fs::exists(out / "stats"));
    // The libraries were still ended.
    EXPECT_TRUE(Has(ReadFile(out / "log.txt"), "test plug-in: action 3"));
  }
}

TEST(Tolum, PluginProblemsStopWithAClearError) {
  struct Case {
    std::string options;
    std::vector<std::string> mentions;
  };
  const std::string nomain = std::string(TOLUM_TEST_PLUGINS) + "/nomain";
  // The scene used below is a valid one, so the failure can come only from the option. The nomain
  // library loads but exports no c4d_main, which sets it apart from a path that does not exist.
  const std::vector<Case> cases = {
      {"--plugins /nonexistent/plugins", {"plug-in folder /nonexistent/plugins does not exist"}},
      {"--plugins " + nomain, {nomain + "/nomain/nomain.so", "has no c4d_main"}},
      {"--plugin /nonexistent/x.so", {"/nonexistent/x.so", "does not exist"}},
      {"--dialogs /nonexistent/steps.json", {"/nonexistent/steps.json: does not exist"}},
      {"--dialogs " + std::string(PTL_TESTDATA_DIR) + "/scenes/empty.json", {"empty.json: unknown key"}},
  };
  const fs::path dir = Scratch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // Each option is tried with "list" as well as "run", since both must stop on it before doing
    // their work: five options and two commands make ten processes.
    for (const std::string& cmd :
         std::vector<std::string>{"list", "run " + std::string(PTL_TESTDATA_DIR) + "/scenes/empty.json --out '" + (dir / "out").string() + "'"}) {
      Result r = Tolum(cmd + " " + c.options, dir);
      EXPECT_EQ(r.code, 1) << cmd;
      for (const auto& m : c.mentions) EXPECT_TRUE(Has(r.err, m)) << r.err << "\nlacks: " << m;
      EXPECT_FALSE(Has(r.out, "frame")) << r.out;
    }
  }
}

// Covers no command, an unknown one, a missing scene, a reversed range and an unknown option. Code
// 2 with the usage text marks a wrong command line. The reversed range gives 2 although a.json is
// not there, so the arguments are judged before the file is.
TEST(Tolum, BadCommandLinesShowTheUsage) {
  const fs::path dir = Scratch();
  for (const char* args : {"", "fly", "run", "run a.json --frames 5..2", "list --colour red"}) {
    SCOPED_TRACE(args);
    Result r = Tolum(args, dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(Has(r.err, "usage:")) << r.err;
  }
}

TEST(Tolum, ConvertWritesASceneFileThatLoadsTheSame) {
  const fs::path dir = Scratch();
  const fs::path first = dir / "first.json", second = dir / "second.json";
  Result r = Tolum("convert " + kScenes + "/tiny.json '" + first.string() + "' --plugins " + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string text = ReadFile(first);
  // TP_SIZE and its neighbours are written by symbol. The tag's 2000 is written as a number,
  // because Test Tag is registered without a description that could give it a name.
  for (const char* m : {"\"type\": \"Test Node\"", "\"TP_SIZE\": 2.5", "\"TP_COUNT\": 4", "\"TP_TARGET\": {\n",
                        "\"link\": \"root\"", "\"type\": \"Test Tag\"", "\"2000\": 0.75"})
    EXPECT_TRUE(Has(text, m)) << m << "\n" << text;
  r = Tolum("convert '" + first.string() + "' '" + second.string() + "' --plugins " + kGood, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  // Converting the result again must change nothing. The first output is the yardstick, not
  // tiny.json, as a hand-written file may differ in layout and order while meaning the same.
  EXPECT_EQ(ReadFile(second), text);
}

// A graph tag: scene file to scene file, and through a document, give one text; the graph runs.
TEST(Tolum, ConvertKeepsGraphTags) {
  const fs::path dir = Scratch();
  const fs::path direct = dir / "direct.json", doc = dir / "graph.doc", back = dir / "back.json";
  const fs::path again = dir / "again.json";
  const std::string graph = kScenes + "/graph.json";
  // No plug-in folder is named in this test, because the graph uses classes of the build's own
  // plug-ins. Four conversions give three texts to compare: direct, again, and back by way of a
  // document.
  ASSERT_EQ(Tolum("convert " + graph + " '" + direct.string() + "'", dir).code, 0);
  ASSERT_EQ(Tolum("convert '" + direct.string() + "' '" + again.string() + "'", dir).code, 0);
  ASSERT_EQ(Tolum("convert " + graph + " '" + doc.string() + "'", dir).code, 0);
  Result r = Tolum("convert '" + doc.string() + "' '" + back.string() + "'", dir);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string text = ReadFile(direct);
  EXPECT_EQ(ReadFile(again), text);
  EXPECT_EQ(ReadFile(back), text);
  for (const char* m : {"\"graph\": {", "\"type\": \"Record\"", "\"c.1001\"", "\"r.1001\"", "\"o.1001\"",
                        "\"link\": \"target\"", "\"EXPRESSION_PRIORITY\": 2500"})
    EXPECT_TRUE(Has(text, m)) << m << "\n" << text;
  // Equal texts would not show a graph that is kept but broken, so the file that came back through
  // the document is also run.
  r = Tolum("run '" + back.string() + "' --out '" + (dir / "out").string() + "'", dir);
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Tolum, ConvertToADocumentAndBackKeepsObjectsParametersAndLinks) {
  const fs::path dir = Scratch();
  const fs::path direct = dir / "direct.json", doc = dir / "tiny.doc", back = dir / "back.json";
  const std::string plugins = " --plugins " + kGood;
  ASSERT_EQ(Tolum("convert " + kScenes + "/tiny.json '" + direct.string() + "'" + plugins, dir).code, 0);
  Result r = Tolum("convert " + kScenes + "/tiny.json '" + doc.string() + "'" + plugins, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  r = Tolum("convert '" + doc.string() + "' '" + back.string() + "'" + plugins, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  // Both files are written by the same JSON writer, so a difference can come only from what the
  // document lost or changed on the way.
  EXPECT_EQ(ReadFile(back), ReadFile(direct));

  // Something that is not a document.
  const fs::path bogus = dir / "bogus.doc";
  // The name ends in .doc but the content is plain text. The error must name the file, and the
  // target must not be created, so a failed conversion leaves no half-written scene behind.
  std::ofstream(bogus) << "not a document";
  r = Tolum("convert '" + bogus.string() + "' '" + (dir / "x.json").string() + "'" + plugins, dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, bogus.string())) << r.err;
  EXPECT_FALSE(fs::exists(dir / "x.json"));
}

// Materials, texture tags, a camera, a light, a two-quad polygon object and a sphere: scene file to
// document to scene file gives the scene file that scene file to scene file gives, and the same picture.
TEST(Tolum, ConvertKeepsMaterialsGeometryCamerasAndLights) {
  const fs::path dir = Scratch();
  const fs::path direct = dir / "direct.json", doc = dir / "shapes.doc", back = dir / "back.json";
  const std::string plugins = " --plugins " + kGood;
  const std::string shapes = kScenes + "/shapes.json";
  ASSERT_EQ(Tolum("convert " + shapes + " '" + direct.string() + "'" + plugins, dir).code, 0);
  ASSERT_EQ(Tolum("convert " + shapes + " '" + doc.string() + "'" + plugins, dir).code, 0);
  Result r = Tolum("convert '" + doc.string() + "' '" + back.string() + "'" + plugins, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string text = ReadFile(back);
  EXPECT_EQ(text, ReadFile(direct));
  for (const char* m : {"\"materials\": [", "\"type\": \"Material\"", "\"id\": \"warm\"", "\"link\": \"cool\"",
                        "\"type\": \"Texture\"", "\"type\": \"Camera\"", "\"type\": \"Light\"",
                        "\"type\": \"Polygon\"", "\"points\": [", "\"polygons\": [", "\"type\": \"Sphere\"",
                        "\"PRIM_SPHERE_RAD\": 80.0"})
    EXPECT_TRUE(Has(text, m)) << m << "\n" << text;
  // Renders the original scene and the one that came back through the document, each into its own
  // folder. This catches a loss that the text comparison misses when both JSON files lack the same
  // thing.
  for (const auto& [scene, out] : {std::pair{shapes, dir / "first"}, std::pair{back.string(), dir / "second"}}) {
    r = Tolum("run '" + scene + "' --render --out '" + out.string() + "'" + plugins, dir);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::string picture = ReadFile(dir / "first" / "render" / "0000.png");
  // Two empty strings would also compare equal, so the first picture must be shown to have
  // content. The comparison after it is byte for byte, with no tolerance, as one program makes
  // both pictures.
  EXPECT_FALSE(picture.empty());
  EXPECT_EQ(ReadFile(dir / "second" / "render" / "0000.png"), picture);
}

// Documents for the table of bad inputs, written through the host as `convert` writes them.
void SaveDoc(const fs::path& file, LONG fps, BaseTime now, BaseTime min, BaseTime max, const char* name = "n",
             LONG depth = 1) {
  BaseDocument* doc = BaseDocument::Alloc();
  // The host keeps a document's rate above 0; a rate of 0 is written over a rare one in the bytes.
  constexpr LONG kRare = 77;
  doc->SetFps(fps > 0 ? fps : kRare);
  doc->SetMinTime(min);
  doc->SetMaxTime(max);
  doc->SetTime(now);
  BaseObject* parent = nullptr;
  // Builds a chain: each object goes under the one made before it, and the first, with a null
  // parent, at the top level. A depth of 1 gives a single object.
  for (LONG i = 0; i < depth; ++i) {
    BaseObject* op = BaseObject::Alloc(Onull);
    op->SetName(String(name));
    doc->InsertObject(op, parent, nullptr);
    parent = op;
  }
  ASSERT_TRUE(SaveDocument(doc, Filename(file), 0, FORMAT_SCENE));
  BaseDocument::Free(doc);
  if (fps > 0) return;
  std::string bytes = ReadFile(file);
  // Built from a list of characters because the pattern holds zero bytes, at which a plain C
  // string would end. In hex it reads 03 4D 00 00 00 0D: 4D is 77, lowest byte first.
  const std::string rate = {'\x03', char(kRare), 0, 0, 0, '\x0d'};  // Long 77, then a Time
  const size_t at = bytes.find(rate);
  ASSERT_NE(at, std::string::npos);
  // Overwrites the lowest of the four bytes, turning 4D 00 00 00 into four zeros for a rate of 0.
  // The other three are left as they are, so this suits 0 and not a negative rate.
  bytes[at + 1] = char(fps);
  std::ofstream(file, std::ios::binary) << bytes;
}

// The node records of a document whose objects nest `depth` levels: a reader that walks them
// recursively or without a bound fails on these before it reads any content.
void SaveDeepDoc(const fs::path& file, LONG depth) {
  // Writes the records directly, without making objects, so the nesting can go far beyond what the
  // host would accept as a scene. The layout has to follow the one the document reader expects:
  // the count first, then that many records.
  HyperFile hf;
  ASSERT_TRUE(hf.Open(hostimpl::DOCUMENT_IDENT, Filename(file), FILEOPEN_WRITE, FILEDIALOG_NONE));
  hf.WriteLong(1);
  hf.WriteChunkStart(1, 1);
  hf.WriteLong(depth);
  for (LONG i = 0; i < depth; ++i) {
    hf.WriteLong(1);  // object
    hf.WriteLong(Onull);
    // Record 0 writes 0, having none before it, and record 1 writes 1 to name the first record.
    // Each parent therefore stands earlier in the file than its child.
    hf.WriteLLong(i);  // under the one before
    hf.WriteString(String("o"));
  }
  hf.WriteChunkEnd();
  ASSERT_TRUE(hf.Close());
}

std::string Nested(int levels) {
  // Two levels give [[]] as the value of parameter "1". The brackets are balanced and the rest is
  // well formed, so the depth is all that a reader can object to.
  std::string text = "{\"objects\": [{\"type\": \"Null\", \"params\": {\"1\": ";
  text += std::string(size_t(levels), '[') + std::string(size_t(levels), ']');
  return text + "}}]}";
}

// Every class of bad outside input: one row each with the exit code and what the one error line
// (or the console) says. Nothing crashes, hangs or runs frames it cannot represent.
TEST(Tolum, BadInputsOfEveryKindGiveAnExitCodeAndAClearMessage) {
  const fs::path dir = Scratch();
  // Writes the text and returns the path for use in a row's arguments. Binary mode keeps bytes
  // such as 0xFF as they are. The calls run while the table is built, so every input file exists
  // before the first row starts.
  auto put = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  const LLONG kMin64 = std::numeric_limits<LLONG>::min();
  SaveDoc(dir / "fps0.doc", 0, BaseTime(0, 30), BaseTime(0, 30), BaseTime(10, 30));
  SaveDoc(dir / "reversed.doc", 30, BaseTime(0, 30), BaseTime(10, 30), BaseTime(2, 30));
  SaveDoc(dir / "extreme_time.doc", 30, BaseTime(kMin64, 1), BaseTime(0, 30), BaseTime(1, 30));
  SaveDoc(dir / "bad_utf8.doc", 30, BaseTime(0, 30), BaseTime(0, 30), BaseTime(1, 30), "bad \xff\xfe name");
  // From MINLONGl to MAXLONGl at one frame a second there are more frames than a 32-bit int can
  // count. The rows that use this document ask for its last one or two frames, so they stay quick.
  SaveDoc(dir / "all_frames.doc", 1, BaseTime(0, 1), BaseTime(MINLONGl, 1), BaseTime(MAXLONGl, 1));
  SaveDeepDoc(dir / "deep.doc", 100000);
  // A folder named like a scene file. One row reads it as a scene and another converts into it.
  fs::create_directories(dir / "folder.json");
  // This string includes --out, so it suits the "run" rows. The "convert" rows give their own
  // --plugins, and rows that need the Tolum Scene class leave this folder out and use the build's
  // plug-ins.
  const std::string plugins = " --plugins " + kGood + " --out '" + (dir / "out").string() + "'";
  const std::string tiny = kScenes + "/tiny.json";

  struct Row {
    const char* what;
    std::string args;
    // 0 for an input that runs or converts, perhaps with a warning; 1 for one that is refused; 2
    // for a wrong command line, as with frame 2147483648, one past the largest 32-bit int.
    int code;
    std::string says;  // in standard error, else in standard output
  };
  // Most rows put one fault into an otherwise valid input, so the message can be pinned to it. In
  // the row for invalid UTF-8 in a scene file, 23 bytes come before the bad one, hence offset 23
  // counted from 0 and column 24 counted from 1.
  const std::vector<Row> rows = {
      {"number beyond a double", "run " + put("big.json", R"({"document": {"maxFrame": 1e400}})") + plugins, 1,
       "the number 1e400 of \"maxFrame\" is out of range"},
      {"negative number beyond a double",
       "run " + put("small.json", R"({"objects": [{"type": "Null", "params": {"1": -1e309}}]})") + plugins, 1,
       "the number -1e309 of \"1\" is out of range"},
      {"JSON nested 100,000 levels", "run " + put("nested.json", Nested(100000)) + plugins, 1, "nest deeper than"},
      {"duplicate key", "run " + put("twice.json", R"({"document": {"fps": 30, "fps": 25}})") + plugins, 1,
       "the key \"fps\" appears twice"},
      {"invalid UTF-8 in a scene file", "run " + put("utf8.json", "{\"objects\": [{\"type\": \"\xff\"}]}") + plugins,
       1, "utf8.json: invalid UTF-8 at line 1, column 24 (byte offset 23): byte 0xFF never occurs in UTF-8"},
      {"substeps beyond the described maximum are set to it, with a warning",
       "run " +
           put("substeps.json", R"({"document": {"maxFrame": 0}, "objects": [{"id": "sim", "type": "Tolum Scene",
                 "params": {"TLSERVER_TIMESTEPMODE": 1, "TLSERVER_SUBSTEPS": 2147483647}}]})") +
           " --out '" + (dir / "out").string() + "'",
       0, "substeps.json: object \"sim\": parameter \"Substeps\" (1005): 2147483647 is above its maximum 1000; set to 1000"},
      {"invalid UTF-8 in a document, to JSON",
       "convert '" + (dir / "bad_utf8.doc").string() + "' '" + (dir / "utf8_out.json").string() + "' --plugins " +
           kGood,
       0, "written with replacement characters"},
      {"document nested 100,000 levels", "run '" + (dir / "deep.doc").string() + "'" + plugins, 1,
       "objects nest deeper than 1000 levels"},
      {"document at the most negative time", "run '" + (dir / "extreme_time.doc").string() + "'" + plugins, 0,
       "tolum: frame 1 (2 of 2)"},
      {"key frames at the int limits",
       "run " +
           put("keys.json", R"({"objects": [{"id": "n", "type": "Test Node"}],
                 "animation": {"n": {"TP_SIZE": [[-2147483648, 1], [2147483647, 2]]}}})") +
           " --frames 0..1" + plugins,
       0, "tolum: frame 1 (2 of 2)"},
      {"root time scale beyond a float: frames run nothing and say so",
       "run " +
           put("scale.json", R"({"document": {"maxFrame": 2}, "objects": [{"type": "Tolum Scene",
                 "params": {"TLSERVER_TIMESCALE": 1e300}, "children": [{"type": "Pipeline Probe"}]}]})") +
           " --out '" + (dir / "out").string() + "'" + kProbe,
       0, "has a substep of no finite length"},
      {"document with fps 0", "run '" + (dir / "fps0.doc").string() + "'" + plugins, 1,
       "the frame rate must be above 0"},
      {"document with its range reversed", "run '" + (dir / "reversed.doc").string() + "'" + plugins, 1,
       "the maximum time lies before the minimum"},
      {"frames at the int limit",
       "run '" + (dir / "all_frames.doc").string() + "' --frames 2147483647..2147483647" + plugins, 0,
       "tolum: frame 2147483647 (1 of 1)"},
      {"frames outside the scene's range", "run " + tiny + " --frames 2147483647..2147483647" + plugins, 1,
       "frames 2147483647..2147483647 lie outside the scene's frames 0..3; nothing to run"},
      {"frames reaching past the scene's end: clamped", "run " + tiny + " --frames 2..9" + plugins, 0,
       "frames 2..9 reach outside the scene's frames 0..3; running 2..3"},
      {"frames past the last representable", "run " + tiny + " --frames 0..2147483648" + plugins, 2,
       "frame 2147483648 lies beyond the frames a scene can hold"},
      {"a document's whole int range counts in 64 bits",
       "run '" + (dir / "all_frames.doc").string() + "' --frames 2147483646..2147483647" + plugins, 0,
       "tolum: frame 2147483647 (2 of 2)"},
      {"a folder", "run '" + (dir / "folder.json").string() + "'" + plugins, 1, "is a folder, not a file"},
      {"a missing file", "run '" + (dir / "missing.json").string() + "'" + plugins, 1, "missing.json: does not exist"},
      {"an empty file", "run /dev/null" + plugins, 1, "/dev/null: is empty"},
      {"an unreadable file", "run /proc/self/mem" + plugins, 1, "/proc/self/mem: cannot be read: "},
      {"output where no folder can be", "run " + tiny + " --plugins " + kGood + " --out /dev/null/out", 1,
       "Not a directory"},
      {"a point of two numbers",
       "run " + put("point.json", R"({"objects": [{"id": "sheet", "type": "Polygon", "points": [[0, 0]]}]})") + plugins,
       1, "point.json: object \"sheet\": point 0 must be [x, y, z]"},
      {"a polygon corner beyond the points",
       "run " +
           put("index.json", R"({"objects": [{"id": "sheet", "type": "Polygon", "points": [[0, 0, 0], [1, 0, 0],
                 [1, 1, 0]], "polygons": [[0, 1, 7]]}]})") +
           plugins,
       1, "index.json: object \"sheet\": polygon 0: point index 7 is out of range (3 points)"},
      {"a polygon of two corners",
       "run " + put("two.json", R"({"objects": [{"id": "sheet", "type": "Polygon", "points": [[0, 0, 0], [1, 0, 0]],
                 "polygons": [[0, 1]]}]})") + plugins,
       1, "two.json: object \"sheet\": polygon 0 must list three or four point indices"},
      {"a polygon of five corners",
       "run " + put("five.json", R"({"objects": [{"id": "sheet", "type": "Polygon", "points": [[0, 0, 0], [1, 0, 0],
                 [1, 1, 0], [0, 1, 0], [0, 2, 0]], "polygons": [[0, 1, 2, 3, 4]]}]})") + plugins,
       1, "five.json: object \"sheet\": polygon 0 must list three or four point indices"},
      {"a sphere of radius 0",
       "run " + put("radius.json", R"({"objects": [{"id": "ball", "type": "Sphere", "params": {"1110": 0}}]})") +
           plugins,
       1, "radius.json: object \"ball\": the radius (1110) must be above 0"},
      {"a graph node of an unknown type",
       "run " + put("gtype.json", R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
                 "graph": {"nodes": [{"id": "n", "type": "Teapot"}]}}]}]})") + plugins,
       1, "gtype.json: tag \"g\": graph node \"n\": unknown graph node type \"Teapot\""},
      {"a graph connection from a port the node lacks",
       "run " + put("gport.json", R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
                 "graph": {"nodes": [{"id": "c", "type": "Constant"}, {"id": "r", "type": "Record"}],
                           "connections": [["c.1099", "r.1001"]]}}]}]})") + plugins,
       1, "gport.json: tag \"g\": connection 0: node \"c\" has no output port 1099"},
      {"a graph connection to no node",
       "run " + put("gnode.json", R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
                 "graph": {"nodes": [{"id": "c", "type": "Constant"}], "connections": [["c.1001", "zz.1001"]]}}]}]})") +
           plugins,
       1, "gnode.json: tag \"g\": connection 0: \"zz.1001\": no node \"zz\" in the graph"},
      {"convert into a folder",
       "convert " + tiny + " '" + (dir / "folder.json").string() + "' --plugins " + kGood, 1,
       "folder.json: cannot be written: Is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir / "out");  // each row a scene of its own
    Result r = Tolum(row.args, dir);
    EXPECT_EQ(r.code, row.code) << r.err;
    // Errors and warnings go to standard error, while progress lines and the echoed console go to
    // standard output, so a row may be met by either. The cut at 2000 characters keeps a failure
    // report readable.
    EXPECT_TRUE(Has(r.err, row.says) || Has(r.out, row.says)) << r.err << r.out.substr(0, 2000);
    if (row.code == 1) {
      EXPECT_FALSE(Has(r.out, "tolum: frame")) << "a refused input runs nothing\n" << r.out;
      const std::vector<std::string> lines = Lines(r.err);
      // Exactly one of the program's own lines may appear. Lines of the plug-in's console can
      // share this stream, but they begin with "test plug-in: " and do not count.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return Has(l, "tolum: "); }), 1)
          << r.err;
    }
  }
}

TEST(Tolum, RunTakesTheDocumentsConvertMakes) {
  const fs::path dir = Scratch();
  // The extension means nothing to either command: convert writes a document for it, and run
  // recognises the document by its content.
  const fs::path doc = dir / "tiny.whatever";
  const std::string plugins = " --plugins " + kGood;
  ASSERT_EQ(Tolum("convert " + kScenes + "/tiny.json '" + doc.string() + "'" + plugins, dir).code, 0);
  Result r = Tolum("run '" + doc.string() + "' --out '" + (dir / "out").string() + "'" + plugins, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  // With no --frames the run takes the scene's full range, 0 to 3. That the last frame is 3 and
  // the count 4 shows that the range came through the document.
  EXPECT_TRUE(Has(r.out, "tolum: frame 3 (4 of 4)")) << r.out;
  EXPECT_TRUE(Has(r.out, "Test Node n: frame 2 flags 14")) << r.out;
}

}  // namespace
