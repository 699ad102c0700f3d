// A frame plays as the whole state only when playing it leaves the scene as simulating it did, the
// scene's clock and what a switched-off object keeps included, and a particle file holds its group
// only when it gives every value back to the bit. Each case runs the unbroken run U (frames 0..7),
// records frames 0..3 and goes on from that recording: R (--resume 6..7) and R2 (--resume 0..7)
// give U's statistics byte for byte, playing frame 3 where the caches hold it all and going back to
// the scene's start where they do not. (A frame offset, a folder of the cache's own and two caches
// of one file: frame_files_run_test.cpp; Verlet substeps: particle_cache_run_test.cpp.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tolum_process::Has;
using tolum_process::ReadFile;
using tolum_process::RunFrames;
using tolum_process::Said;
using tolum_process::StatsFile;
using tolum_process::WriteText;

constexpr int kWorkers = 2;
constexpr int kFrames = 8;
constexpr int kRecorded = 4;

std::string Example(const char* name) { return std::string(TOLUM_EXAMPLES) + "/" + name + ".json"; }

// Each node of `node`'s tree, `node` first.
void EachNode(Json& node, const std::function<void(Json&)>& f) {
  f(node);
  if (node.contains("children"))
    for (Json& c : node["children"]) EachNode(c, f);
}

// The plume at the CI size, its gas, smoke and temperature in one grid cache; `edit` then changes
// its simulation and the whole scene.
std::string CachedPlume(const std::function<void(Json& sim, Json& scene)>& edit) {
  Json scene = Json::parse(tolum_process::SmokePlumeCiScene(Example("smoke_plume"), kFrames));
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") {
      object["children"].push_back(tolum_process::GridCache({"gas", "smoke", "temperature"}));
      edit(object, scene);
    }
  return scene.dump(1);
}

// Its smoke and heat emitted in frames 0 to 4 only: the window counts from the scene's clock.
std::string PlumeWithAWindow() {
  return CachedPlume([](Json& sim, Json&) {
    sim["children"].push_back({{"id", "emission window"},
                               {"type", "Duration"},
                               {"name", "Emission Window"},
                               {"params",
                                {{"TLDURATION_IN_FRAMES", true},
                                 {"TLDURATION_START_FRAMES", 0},
                                 {"TLDURATION_LENGTH_FRAMES", 5}}}});
    EachNode(sim, [](Json& node) {
      if (node["type"] == "Settings::Grid Emission") node["params"]["TLEMISSION_DURATION"] = {{"link", "emission window"}};
    });
  });
}

// Its temperature switched off at frame 3 only.
std::string PlumeWithTemperatureOffAtFrame3() {
  return CachedPlume([](Json&, Json& scene) {
    scene["animation"] = {{"temperature",
                           {{"ID_BASEOBJECT_GENERATOR_FLAG",
                             Json::array({Json::array({2, true}), Json::array({3, false}), Json::array({4, true})})}}}};
  });
}

// The particles-in-plume example with tracers that carry no property (neither the sampled
// temperature nor the shapes' random scale and rotation), in a prt file: positions a 32-bit float
// rounds, so no file holds the group.
std::string TracersInAPrtFile() {
  return tolum_process::SmallExampleScene(Example("particles_in_plume"), kFrames, 0.4, [](Json& sim, Json&) {
    auto& children = sim["children"];
    for (auto it = children.begin(); it != children.end();) {
      const Json id = (*it)["id"];
      if (id == "particle temperature" || id == "sample temperature" || id == "tracer shapes") it = children.erase(it);
      else ++it;
    }
    for (auto& c : children)
      if (c["id"] == "fill") c["params"].erase("TLPGRIDEMITTER_PROPERTIES");
    children.push_back(tolum_process::GridCache({"gas", "smoke", "temperature"}));
    Json cache = tolum_process::ParticleCache(Json::array({Json::array({"tracers", 2})}), "tracers");
    cache["params"]["TLCACHEPARTICLE_FORMAT"] = 1;
    children.push_back(cache);
  });
}

// The maximum of the grid `name` in a frame's grid statistics.
double GridMax(const std::string& grids, const std::string& name) {
  for (const std::string& line : tolum_process::Lines(grids))
    if (Has(line, "/" + name + ":")) return tolum_process::NumberAfter(line, "max ");
  return -1;
}

struct Case {
  const char* name;
  std::function<std::string()> scene;
  std::vector<int> firsts;  // of the runs going on, each to frame 7 with --resume
  bool whole;               // frame 3 holds the whole state: played; else the runs go back to the start
  const char* said = "";    // a line the run going on from 6 says besides
  std::function<void(const tolum_process::ExampleRun&)> unbrokenShows = {};  // that the case's feature ran
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    // A window that ran late after a played frame would emit into frames 5 and 6 as U did not.
    {"AnEmissionWindow", PlumeWithAWindow, {6}, true, "",
     [](const tolum_process::ExampleRun& u) {
       EXPECT_EQ(GridMax(u.grids[0], "Smoke"), 1.0) << u.grids[0];
       EXPECT_LT(GridMax(u.grids[6], "Smoke"), 0.01) << u.grids[6];
     }},
    // Frame 3 plays with the temperature switched off; what it keeps while off carries into frame 4.
    {"AnObjectSwitchedOff", PlumeWithTemperatureOffAtFrame3, {6, 0}, true},
    // Frames whose files hold the tracers only as floats are not whole: R goes back to the start.
    {"TracersAsFloats", TracersInAPrtFile, {6}, false, "Tracers is not cached"},
};

class WholeStateRun : public testing::TestWithParam<Case> {};

TEST_P(WholeStateRun, AGoingOnRunEqualsTheUnbrokenRun) {
  const Case& c = GetParam();
  const std::string text = c.scene();
  const tolum_process::ExampleRun unbroken = tolum_process::SharedExampleRun(
      TOLUM_EXE, std::string("whole_") + c.name, text, TOLUM_SCRATCH, kWorkers, kFrames);
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  // What the frames show must move from frame to frame.
  ASSERT_NE(unbroken.grids[kFrames - 1] + unbroken.particles[kFrames - 1], unbroken.grids[1] + unbroken.particles[1]);
  if (c.unbrokenShows) c.unbrokenShows(unbroken);

  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "WholeStateRun", c.name);
  const fs::path scene = WriteText(text, dir / "scene.json"), recorded = dir / "recorded";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, kRecorded - 1, recorded, kWorkers), 0) << Said(recorded);

  for (const int first : c.firsts) {
    SCOPED_TRACE("--resume --frames " + std::to_string(first) + ".." + std::to_string(kFrames - 1));
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::copy(recorded, out, fs::copy_options::recursive);
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, first, kFrames - 1, out, kWorkers, "--resume --grid-stats --particle-stats"), 0)
        << Said(out);
    const std::string said = Said(out);
    if (c.whole) {
      if (first == kFrames - 2) {
        EXPECT_TRUE(Has(said, "went back to frame 3,")) << said;
        EXPECT_TRUE(Has(said, "tolum: frame 3 (on the way to frame 6): played")) << said;
      } else {
        EXPECT_TRUE(Has(tolum_process::LineStartingWith(said, "tolum: frame 3 ("), "played from")) << said;
      }
      EXPECT_FALSE(Has(said, "tolum: warning")) << said;
    } else {
      EXPECT_TRUE(Has(said, "went back to the scene's start")) << said;
      EXPECT_FALSE(Has(said, "): played")) << said;
    }
    if (*c.said) {
      EXPECT_EQ(tolum_process::Occurrences(said, c.said), 1) << said;
    }
    for (int f = first; f < kFrames; ++f) {
      const std::string grids = ReadFile(StatsFile(out / "grids", f)), particles = ReadFile(StatsFile(out / "particles", f));
      EXPECT_TRUE(grids == unbroken.grids[std::size_t(f)])
          << "grids of frame " << f << ":\n" << grids << "against\n" << unbroken.grids[std::size_t(f)] << said;
      EXPECT_TRUE(particles == unbroken.particles[std::size_t(f)])
          << "particles of frame " << f << ":\n" << particles << "against\n" << unbroken.particles[std::size_t(f)] << said;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeStateRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
