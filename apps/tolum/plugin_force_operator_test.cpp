// Another plug-in's force and operator in simulations run by tolum: the test plug-in "tc", built
// from the published node classes alone, loads from a plug-in folder of its own. Its "Test Lift
// Force" pushes resting particles beside "PF::Acceleration"; its "Test Count Operator" reports
// each step's calls and the thread indices they came with.
#include <gtest/gtest.h>

#include <cmath>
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

const std::string kParticleScene = std::string(PTL_TESTDATA_DIR) + "/scenes/plugin_force.json";
const std::string kPlumeScene = std::string(PTL_TESTDATA_DIR) + "/scenes/host_particles_plume.json";
const std::string kOperatorScene = std::string(PTL_TESTDATA_DIR) + "/scenes/plugin_operator.json";
// The particle force cases use this count; the gas test asks for 6 frames and the operator test
// for 2.
constexpr int kFrames = 3;
const std::string kWater = "Plug-in Force/Water type 2:";
const std::string kBothFolders =
    "--plugins '" + std::string(TOLUM_PLUGIN_DIR) + "' --plugins '" + std::string(TOLUM_CONSTRAINT_PLUGINS) + "'";
using Edits = std::vector<std::pair<std::string, std::string>>;

// Emptying the folder first keeps a log or statistics file of an earlier run from satisfying the
// checks.
fs::path FreshDir(const std::string& name) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The scene with each pair's text replaced, written into `dir`.
fs::path EditedScene(const std::string& scene, const fs::path& dir, const Edits& edits) {
  std::string text = ReadFile(scene);
  // The edits apply in order, each to the first occurrence in the text the previous ones left. The
  // match is byte for byte, so reformatting a scene file breaks its edits; a text that is not
  // found fails the test here, though the scene is still written.
  for (const auto& [from, to] : edits) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  const fs::path path = dir / "scene.json";
  std::ofstream(path) << text;
  return path;
}

// One entry per frame, so the result can be compared by frame index between runs.
std::vector<double> Speeds(const ExampleRun& run) {
  std::vector<double> out;
  for (const std::string& frame : run.particles) out.push_back(NumberAfter(LineStartingWith(frame, kWater), "speed max "));
  return out;
}

// Each match is returned from `what` onwards, dropping whatever the log puts before it, so that
// the operator test can compare whole strings.
std::vector<std::string> LinesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  for (const std::string& line : tolum_process::Lines(text))
    if (line.find(what) != std::string::npos) out.push_back(line.substr(line.find(what)));
  return out;
}

// This is a search key as well as a value: it must match the particle scene's text exactly for
// ForcesList to replace it.
const std::string kForces = "\"TLPARTICLEFORCES_FORCES\": { \"list\": [[\"accel\", 0], [\"lift\", 0]] }";
std::pair<std::string, std::string> ForcesList(const std::string& list) {
  return {kForces, "\"TLPARTICLEFORCES_FORCES\": { \"list\": " + list + " }"};
}
// Edits use this as an anchor and put it back with more parameters behind it, so the lift keeps
// reporting.
const std::string kLift = "\"TC_LIFT_REPORT\": true";

// The first two cases run each force alone and become the baselines; every later case is expected
// to give a weighted sum of those two speeds, frame by frame. Adding largest speeds like this only
// works while both forces push the particles the same way.
TEST(PluginForce, TheNodesVelocityChangeJoinsTheOtherForces) {
  struct Case {
    const char* name;
    Edits edits;
    double accel, lift;             // shares of the acceleration's and the lift's speed
    // An empty string skips the report check, for cases in which the lift is not in use or its
    // node is replaced.
    std::string calls;              // the lift's report of the last frame
    std::size_t missing = 0;        // console lines about a missing interface
  };
  // The order matters: the acceleration alone must come first and the lift alone second, since the
  // loop takes its baselines from them. Two cases hang the Half constraint on the lift: with its
  // factor at 0 the node gets no calls and only the acceleration is left, while without that edit
  // the lift keeps its full share and still sees weight 1.
  const Case cases[] = {
      {"AccelerationAlone", {ForcesList("[[\"accel\", 0]]")}, 1, 0, ""},
      {"LiftAlone", {ForcesList("[[\"lift\", 0]]")}, 0, 1, "weights 1 to 1"},
      {"BothAdd", {}, 1, 1, "weights 1 to 1"},
      {"PrepareFalseLeavesEverySample", {{kLift, kLift + ", \"TC_LIFT_PREPARE\": false"}}, 1, 0, "calls 0"},
      {"AZeroChainSkipsTheCall",
       {{kLift, kLift + ", \"TLBASE_CONSTRAINTS\": { \"list\": [[\"half\", 0]] }"},
        {"\"name\": \"Half\"", "\"name\": \"Half\", \"params\": { \"TC_HALF_FACTOR\": 0 }"}},
       1, 0, "calls 0"},
      {"TheNodeSeesTheCallersWeightNotTheChains",
       {{kLift, kLift + ", \"TLBASE_CONSTRAINTS\": { \"list\": [[\"half\", 0]] }"}}, 1, 1, "weights 1 to 1"},
      {"WithoutTheInterface",
       {{"\"type\": \"Test Lift Force\", \"name\": \"Lift\", \"params\": { \"TC_LIFT_STRENGTH\": -0.5, \"TC_LIFT_REPORT\": true } }",
         "\"type\": \"Test Bare Force\", \"name\": \"Lift\" }"}},
       1, 0, "", 1},
  };
  std::vector<double> accel, lift;
  for (const Case& c : cases) {
    const fs::path dir = FreshDir(std::string("PluginForce") + c.name);
    const ExampleRun run = RunExample(TOLUM_EXE, EditedScene(kParticleScene, dir, c.edits).string(), dir, 2, kFrames,
                                      kBothFolders);
    ASSERT_EQ(run.code, 0) << c.name << ": " << run.err;
    const std::vector<double> speeds = Speeds(run);
    ASSERT_EQ(speeds.size(), std::size_t(kFrames)) << c.name;
    if (accel.empty()) {
      accel = speeds;
      // A baseline of zero would let the later comparisons pass without any force acting.
      ASSERT_GT(accel.back(), 0.0) << run.particles.back();
    } else if (lift.empty()) {
      lift = speeds;
      // Half a unit per substep once the particles are there.
      EXPECT_GE(lift.back(), 0.5);
      // std::remainder measures the distance to the nearest multiple, so a speed a hair under 1.0
      // gives a tiny negative number, where fmod would give almost 0.5. A speed of 1.2 leaves 0.2
      // and fails.
      EXPECT_NEAR(std::remainder(lift.back(), 0.5), 0.0, 1e-9) << lift.back();
    }
    for (int f = 0; f < kFrames; ++f) {
      // In the first case `lift` is still empty, so the test on c.lift keeps it from being
      // indexed. For BothAdd, with shares 1 and 1, the expected speed is accel[f] + lift[f].
      const double expected = c.accel * accel[f] + (c.lift != 0 ? c.lift * lift[f] : 0.0);
      EXPECT_NEAR(speeds[f], expected, 1e-6) << c.name << ", frame " << f;
    }
    const std::string log = ReadFile(run.out / "log.txt");
    const std::vector<std::string> reports = LinesWith(log, "Test Lift Force Lift: ");
    if (!c.calls.empty()) {
      ASSERT_FALSE(reports.empty()) << c.name;
      // Only the last report is compared, because earlier ones may date from before the particles
      // are there.
      EXPECT_NE(reports.back().find(c.calls), std::string::npos) << c.name << ": " << reports.back();
    }
    // Checked in every case: the message must appear once for the bare node and not at all for the
    // others.
    EXPECT_EQ(LinesWith(log, "Plug-in force Lift: its node has no force interface").size(), c.missing) << c.name;
  }
}

TEST(PluginForce, GasCellsReachTheNodeWithWeightOne) {
  const fs::path dir = FreshDir("PluginForceGas");
  // The first edit lists the lift beside the buoyancy, the second defines its node just ahead of
  // the buoyancy's; the list refers to the node by the id "lift", so both are needed.
  const fs::path scene = EditedScene(
      kPlumeScene, dir,
      {{"\"TLFLUID_FORCES\": {\"list\": [[\"buoyancy\", 0]]}",
        "\"TLFLUID_FORCES\": {\"list\": [[\"buoyancy\", 0], [\"lift\", 0]]}"},
       {"{\"id\": \"buoyancy\"",
        "{\"id\": \"lift\", \"type\": \"Test Lift Force\", \"name\": \"Lift\", \"params\": {\"TC_LIFT_REPORT\": true}}, "
        "{\"id\": \"buoyancy\""}});
  const ExampleRun run = RunExample(TOLUM_EXE, scene.string(), dir, 2, 6, kBothFolders);
  ASSERT_EQ(run.code, 0) << run.err;
  const std::vector<std::string> reports = LinesWith(ReadFile(run.out / "log.txt"), "Test Lift Force Lift: ");
  ASSERT_FALSE(reports.empty());
  // Unlike the particle cases, every report must show calls and a weight of exactly 1, from the
  // first one on.
  for (const std::string& r : reports) {
    EXPECT_EQ(r.find("calls 0"), std::string::npos) << r;
    EXPECT_NE(r.find("weights 1 to 1"), std::string::npos) << r;
  }
}

// Each mode is recognised by how many calls a step makes and on which threads. The serial modes
// run with 3 workers, so a single call on thread 0 comes from the mode and not from a lack of
// workers.
TEST(PluginOperator, TheNodeRunsAsItsModeSays) {
  struct Case {
    int mode;
    int workers;
    const char* report;  // each step's
  } const cases[] = {
      {0, 3, "calls 3 threads 0 1 2"},  // on every worker
      {1, 3, "calls 1 threads 0"},      // serial: the scene thread
      {2, 3, "calls 1 threads 0"},      // iterative serial: once per iteration
      {3, 2, "calls 2 threads 0 1"},    // iterative pool: every worker once per iteration
  };
  for (const Case& c : cases) {
    const std::string name = "PluginOperatorMode" + std::to_string(c.mode);
    const fs::path dir = FreshDir(name);
    const fs::path scene = EditedScene(
        kOperatorScene, dir,
        {{"\"name\": \"Count\"", "\"name\": \"Count\", \"params\": { \"TC_COUNT_MODE\": " + std::to_string(c.mode) + " }"}});
    const ExampleRun run = RunExample(TOLUM_EXE, scene.string(), dir, c.workers, 2, kBothFolders);
    ASSERT_EQ(run.code, 0) << name << ": " << run.err;
    const std::vector<std::string> reports = LinesWith(ReadFile(run.out / "log.txt"), "Test Count Operator: ");
    // Without a report the loop below would compare nothing and the case would pass.
    ASSERT_FALSE(reports.empty()) << name;
    // The whole line must match, so an extra call or thread index in any step fails the case.
    for (const std::string& r : reports) EXPECT_EQ(r, std::string("Test Count Operator: ") + c.report) << name;
  }
}

}  // namespace
