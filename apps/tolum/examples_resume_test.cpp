// Every example, small, goes on from a recording of its first frames as its unbroken run did.
// In CI every example is stopped after a middle frame and resumed: recorded for frames 0 and 1, then
// run for 0 to 3 with --resume, every file it holds (statistics, caches, shapes, pictures, the record)
// equal to the unbroken run's. Four of them, and by hand all the others
// (--gtest_also_run_disabled_tests), go further: recorded for frames 0 to 3, then run for 0 to 7
// with --resume (the frames recorded play where they hold the whole state), for 2 to 7 and for 6 to
// 7 with --resume (the run goes back to the last frame before that holds it, or to the scene's
// start), each frame equal to the unbroken run's. The examples are run with the caches they ship
// with: where those hold all an example keeps, the recorded frame gone back to plays, is proved by
// its digests, and the run goes on from it; where they cannot, the run goes back to the scene's
// start and says what no cache holds. Meshes that a mesh cache records are left out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tolum_process::ReadFile;
using tolum_process::Said;
using tolum_process::StatsFile;

constexpr int kFrames = 8;
constexpr int kRecorded = 4;
constexpr int kWorkers = 2;
// The stop after a middle frame that CI runs for every example.
constexpr int kStoppedFrames = 4;
constexpr int kStoppedAfter = 1;
const std::string kEveryFile = "--render --geometry";

struct Example {
  const char* name;
  double cellSize;  // 0 keeps the example's
  bool particleRenderer = false;  // its scene needs the plug-in with the particle renderer
  // The frame a resume of frames 6 and 7 goes on from: 3, the last recorded, when the caches hold
  // all the example keeps; 0 when they cannot (the scene's start), the line then ending with
  // `advice`, what it says would hold the rest.
  int goesOnFrom = 3;
  const char* advice = "";
};

// The largest cells that still simulate something in each, as the example pictures run them. The
// first ones show the most and run in CI: a state no cache can hold (the CSG smoke's coupled cube),
// every grid cached (the plume), the expansion a flame leaves for the next step (the fire) and
// particles with the liquid's velocity beside them (the viscous dam break, the cheapest of the
// liquids). The others, at several times the cost, run with --gtest_also_run_disabled_tests.
const Example kShown[] = {
    {"csg_smoke", 0.4, false, 0, "; to hold Gas, add \"gas\" to the objects (TLCACHE_OBJECTS) of \"cache\""},
    {"smoke_plume", 0.4},
    {"fire", 0.4},
    {"viscous_dam_break", 0.4},
};
const Example kOthers[] = {
    {"boids", 0},
    {"constrained_emission", 0},
    {"dam_break", 0.4},
    {"dam_break_surface", 0.4},
    {"foam_dam_break", 0.4},
    {"follow_spline", 0.2},
    {"gated_forces", 0.4},
    {"graph_cells", 0},
    {"krakatoa_fill", 0, true},
    {"mesh_emitter", 0},
    {"particle_fill", 0.1},
    {"particle_trails", 0.4, false, 0, "; no cache holds Trails"},
    {"particles_in_plume", 0.4},
    {"pbf_dam_break", 0, false, 0,
     "; to hold Water, add to the simulation's children {\"type\": \"POP::Cacher\", \"name\": \"Particle Cache\", "
     "\"params\": {\"TLCACHEPARTICLE_MODE\": \"Both\", \"TLCACHEPARTICLE_FORMAT\": 21, \"TLCACHEPARTICLE_NAME\": \"water\", "
     "\"TLCACHEPARTICLE_GROUPS\": {\"list\": [[\"water\", 2]]}, \"TLCACHEPARTICLE_PROPERTIES\": {\"list\": "
     "[[\"water PP::Vector 46\", 0], [\"water PP::Vector 47\", 0]]}}, \"children\": [{\"id\": \"water PP::Vector 46\", "
     "\"type\": \"PP::Vector\", \"name\": \"PP::Vector 46\", \"params\": {\"TLPROPERTY_VECTOR_ID\": 46}}, "
     "{\"id\": \"water PP::Vector 47\", \"type\": \"PP::Vector\", \"name\": \"PP::Vector 47\", "
     "\"params\": {\"TLPROPERTY_VECTOR_ID\": 47}}]}"},
    {"scripted_plume", 0.4},
    {"vortex_plume", 0.4},
};

void PrintTo(const Example& e, std::ostream* os) { *os << e.name; }

// The example at its small size, kFrames frames, as the header says.
std::string SmallScene(const Example& e, int frames = kFrames) {
  Json scene = Json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/" + e.name + ".json"));
  scene["document"]["minFrame"] = 0;
  scene["document"]["maxFrame"] = frames - 1;
  scene["render"] = {{"width", 40}, {"height", 30}};
  for (auto& sim : scene["objects"]) {
    if (sim["type"] != "Tolum Scene") continue;
    if (e.cellSize > 0) sim["params"]["TLSERVER_VOXELSIZE"] = e.cellSize;
    bool meshCache = false;
    for (const auto& c : sim["children"]) meshCache = meshCache || c["type"] == "MOP::Cacher";
    if (meshCache) tolum_process::DropChildren(sim, {"Implicit Mesher", "MOP::Cacher"});
  }
  return scene.dump(1);
}

// The plug-in option an example needs; empty, and `skip` set, when its plug-in is not built.
std::string PluginsOf(const Example& e, bool& skip) {
  skip = false;
  if (!e.particleRenderer) return {};
  skip = !fs::exists(fs::path(TOLUM_KRAKATOA_PLUGINS) / "ptl_krakatoa" / "ptl_krakatoa.so");
  return std::string(" --plugins '") + TOLUM_KRAKATOA_PLUGINS + "'";
}

// The record's lines but the one naming the scene file's path, in any order: a resumed run lists a
// played frame's files where it played them.
std::multiset<std::string> RecordLines(const fs::path& out) {
  std::multiset<std::string> lines;
  for (std::string& line : tolum_process::Lines(ReadFile(out / "run.txt")))
    if (line.rfind("scene ", 0) != 0) lines.insert(std::move(line));
  return lines;
}

// Every file of `out` but its log is `unbroken`'s, and `unbroken` has no file `out` lacks; the
// record holds the same lines.
void ExpectEveryFileOf(const fs::path& unbroken, const fs::path& out, const std::string& said) {
  const std::map<std::string, std::string> want = tolum_process::FolderFiles(unbroken, {"log.txt", "run.txt"}),
                                           got = tolum_process::FolderFiles(out, {"log.txt", "run.txt"});
  for (const auto& [rel, bytes] : want) {
    const auto it = got.find(rel);
    EXPECT_TRUE(it != got.end() && it->second == bytes) << rel << " differs from the unbroken run's\n" << said;
  }
  for (const auto& [rel, bytes] : got) EXPECT_TRUE(want.count(rel)) << rel << " is not the unbroken run's\n" << said;
  EXPECT_TRUE(RecordLines(out) == RecordLines(unbroken)) << "run.txt differs from the unbroken run's\n" << said;
}

class ExamplesResume : public testing::TestWithParam<Example> {};

TEST_P(ExamplesResume, ARunGoingOnFromARecordingEqualsTheUnbrokenRun) {
  const Example& e = GetParam();
  bool skip = false;
  const std::string plugins = PluginsOf(e, skip);
  if (skip) GTEST_SKIP() << "no plug-in with the particle renderer in " << TOLUM_KRAKATOA_PLUGINS;
  const std::string text = SmallScene(e);
  const tolum_process::ExampleRun unbroken = tolum_process::SharedExampleRun(
      TOLUM_EXE, std::string("resume_example_") + e.name, text, TOLUM_SCRATCH, kWorkers, kFrames, kEveryFile + plugins);
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "ExamplesResume", e.name);
  const fs::path scene = tolum_process::WriteText(text, dir / "scene.json"), recorded = dir / "recorded";
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, kRecorded - 1, recorded, kWorkers,
                                     "--grid-stats --particle-stats " + kEveryFile + plugins),
            0)
      << Said(recorded);
  // From the start of the recording, from inside it and after it.
  for (const int first : {0, 2, 6}) {
    SCOPED_TRACE("--resume --frames " + std::to_string(first) + ".." + std::to_string(kFrames - 1));
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::copy(recorded, out, fs::copy_options::recursive);
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, first, kFrames - 1, out, kWorkers,
                                       "--resume --grid-stats --particle-stats " + kEveryFile + plugins),
              0)
        << Said(out);
    const std::string said = Said(out);
    if (e.goesOnFrom == 3) {
      // Every recorded frame from the one before the first asked on proved its play: they stand, and
      // the run goes on from the last of them.
      for (int f = std::max(first - 1, 0); f < kRecorded; ++f) {
        const std::string line = tolum_process::LineStartingWith(said, "tolum: frame " + std::to_string(f) + " (");
        EXPECT_NE(line.find("played from"), std::string::npos) << said;
      }
      EXPECT_EQ(said.find("playing it left"), std::string::npos) << said;
      if (first > kRecorded) {
        EXPECT_NE(said.find("went back to frame " + std::to_string(kRecorded - 1) + ","), std::string::npos) << said;
      }
    } else if (e.goesOnFrom == 0 && first > 0) {
      // The line names what is not cached and what would hold it.
      const std::string line =
          tolum_process::LineStartingWith(said, "tolum: frame " + std::to_string(first) + " starts the run");
      EXPECT_NE(line.find("went back to the scene's start"), std::string::npos) << said;
      EXPECT_NE(line.find(e.advice), std::string::npos) << said;
    }
    for (int f = first; f < kFrames; ++f) {
      const std::string grids = ReadFile(StatsFile(out / "grids", f)), particles = ReadFile(StatsFile(out / "particles", f));
      EXPECT_TRUE(grids == unbroken.grids[std::size_t(f)])
          << "grids of frame " << f << ":\n" << grids << "against\n" << unbroken.grids[std::size_t(f)] << Said(out);
      EXPECT_TRUE(particles == unbroken.particles[std::size_t(f)])
          << "particles of frame " << f << ":\n" << particles << "against\n" << unbroken.particles[std::size_t(f)]
          << Said(out);
    }
    if (first == 0) ExpectEveryFileOf(unbroken.out, out, said);
  }
}

// Stopped after frame kStoppedAfter and resumed, as a user goes on after a Ctrl-C: the frames
// recorded play where the caches hold all the example keeps (else the run starts at the scene's
// start), and every file the run holds is the unbroken run's.
class ExamplesStopped : public testing::TestWithParam<Example> {};

TEST_P(ExamplesStopped, AStopAfterAMiddleFrameGoesOnAsTheUnbrokenRunInEveryFile) {
  const Example& e = GetParam();
  bool skip = false;
  const std::string plugins = PluginsOf(e, skip);
  if (skip) GTEST_SKIP() << "no plug-in with the particle renderer in " << TOLUM_KRAKATOA_PLUGINS;
  const std::string text = SmallScene(e, kStoppedFrames);
  const tolum_process::ExampleRun unbroken =
      tolum_process::SharedExampleRun(TOLUM_EXE, std::string("stopped_example_") + e.name, text, TOLUM_SCRATCH,
                                      kWorkers, kStoppedFrames, kEveryFile + plugins);
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "ExamplesStopped", e.name);
  const fs::path scene = tolum_process::WriteText(text, dir / "scene.json"), out = dir / "out";
  const std::string options = "--grid-stats --particle-stats " + kEveryFile + plugins;
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, kStoppedAfter, out, kWorkers, options), 0) << Said(out);
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, kStoppedFrames - 1, out, kWorkers, "--resume " + options), 0)
      << Said(out);
  const std::string said = Said(out);
  for (int f = 0; f < kStoppedFrames; ++f) {
    const std::string line = tolum_process::LineStartingWith(said, "tolum: frame " + std::to_string(f) + " (");
    const bool recorded = f <= kStoppedAfter && e.goesOnFrom > 0;
    EXPECT_NE(line.find(recorded ? "): played from" : "): simulated"), std::string::npos) << said;
  }
  EXPECT_EQ(said.find("playing it left"), std::string::npos) << said;
  ExpectEveryFileOf(unbroken.out, out, said);
}

// The advice at the way back, pasted into the scene, holds what it names: the tracers of the
// particles in the plume without the particle cache the example keeps them in, the group's entry
// taken from the line as it stands, the properties the example's cache lists given beside it.
TEST(ExamplesResumeAdvice, ThePastedGroupEntryHoldsTheGroup) {
  constexpr int frames = 4;
  const auto withCache = [&](const Json& cache) {
    return tolum_process::SmallExampleScene(
        std::string(TOLUM_EXAMPLES) + "/particles_in_plume.json", frames, 0.4,
        [&](Json& sim, Json&) {
          auto& children = sim["children"];
          for (auto& c : children)
            if (c["id"] == "kept particles") c = cache;
          children.erase(std::remove(children.begin(), children.end(), Json()), children.end());
        },
        true);
  };
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "ExamplesResumeAdvice", "PastedGroupEntry");
  const auto goOn = [&](const std::string& text, const char* name) {
    const fs::path scene = tolum_process::WriteText(text, dir / (std::string(name) + ".json")), out = dir / name;
    EXPECT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers), 0) << Said(out);
    EXPECT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 2, frames - 1, out, kWorkers, "--resume"), 0) << Said(out);
    return Said(out);
  };
  const std::string without = goOn(withCache(Json()), "without");
  const std::string line = tolum_process::LineStartingWith(without, "tolum: frame 2 starts the run");
  const std::string before = "; to hold Tracers, add to the simulation's children ";
  const std::size_t at = line.find(before);
  ASSERT_TRUE(at != std::string::npos) << without;
  const Json advised = Json::parse(line.substr(at + before.size()));
  const Json entry = advised["params"]["TLCACHEPARTICLE_GROUPS"]["list"][0];
  EXPECT_EQ(entry, Json::array({"tracers", 2}));

  Json cache = tolum_process::ParticleCache(Json::array({entry}), "pasted");
  cache["params"]["TLCACHEPARTICLE_PROPERTIES"] = {
      {"list", Json::array({"particle temperature", "scale variation", "rotation variation"})}};
  const std::string with = goOn(withCache(cache), "with");
  EXPECT_NE(tolum_process::LineStartingWith(with, "tolum: frame 1 (").find("played from"), std::string::npos) << with;
  EXPECT_NE(tolum_process::LineStartingWith(with, "tolum: frame 2 starts the run").find("went back to frame 1,"),
            std::string::npos)
      << with;
}

// A new example joins one of the lists.
TEST(ExamplesResumeList, NamesEveryExample) {
  std::vector<std::string> missing;
  for (const auto& f : fs::directory_iterator(TOLUM_EXAMPLES)) {
    if (f.path().extension() != ".json") continue;
    const std::string name = f.path().stem().string();
    const auto named = [&](const Example& e) { return name == e.name; };
    if (std::none_of(std::begin(kShown), std::end(kShown), named) && std::none_of(std::begin(kOthers), std::end(kOthers), named))
      missing.push_back(name);
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
}

std::string Name(const testing::TestParamInfo<Example>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Examples, ExamplesResume, testing::ValuesIn(kShown), Name);
INSTANTIATE_TEST_SUITE_P(DISABLED_EveryOtherExample, ExamplesResume, testing::ValuesIn(kOthers), Name);
INSTANTIATE_TEST_SUITE_P(EveryOtherExample, ExamplesStopped, testing::ValuesIn(kOthers), Name);

}  // namespace
