// What a run's caches hold, as a user meets it: the advice a stop gives on what would hold the
// frames, pasted into the scene file as printed, makes the next stop go on from its frame; and a
// second cache of a particle group leaves what the first played as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tolum_process::Has;
using tolum_process::LineStartingWith;
using tolum_process::ReadFile;
using tolum_process::RunFrames;
using tolum_process::Said;
using tolum_process::WriteText;

constexpr int kWorkers = 2;

std::string Example(const char* name) { return std::string(TOLUM_EXAMPLES) + "/" + name + ".json"; }

// The simulation ("Tolum Scene") of a scene.
Json& Simulation(Json& scene) {
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") return object;
  throw std::runtime_error("no simulation");
}

// The child of the simulation whose id is `id`.
Json& Child(Json& sim, const std::string& id) {
  for (auto& c : sim["children"])
    if (c["id"] == id) return c;
  throw std::runtime_error("no child " + id);
}

// The JSON values of `text` one after another, each followed by " and " or the end.
std::vector<Json> Values(std::string text) {
  std::vector<Json> out;
  while (!text.empty()) {
    std::size_t end = 0;
    // The shortest prefix that parses: the text goes on after it.
    for (end = 1; end <= text.size(); ++end)
      if (Json::accept(text.substr(0, end))) break;
    out.push_back(Json::parse(text.substr(0, end)));
    text = text.substr(std::min(text.size(), end));
    if (text.rfind(" and ", 0) == 0) text = text.substr(5);
    else break;
  }
  return out;
}

// The scene as a user leaves it who did each step the line advises ("; to hold NAMES, STEP"), as
// printed: a cache to add to the simulation's children, an entry to add to a cache's list, a mode
// to set. The steps done, in order.
std::vector<std::string> Paste(const std::string& line, Json& scene) {
  Json& sim = Simulation(scene);
  std::vector<std::string> done;
  for (std::size_t at = line.find("; to hold "); at != std::string::npos; at = line.find("; to hold ", at + 1)) {
    std::size_t end = line.find("; ", at + 2);
    const std::string text = line.substr(at + 10, end == std::string::npos ? std::string::npos : end - at - 10);
    const std::size_t verb = std::min(text.find(", add "), text.find(", set "));
    if (verb == std::string::npos) throw std::runtime_error("no step in " + text);
    const std::string step = text.substr(verb + 2);
    done.push_back(step);
    const std::string children = "add to the simulation's children ";
    const std::string objects = " to the objects (TLCACHE_OBJECTS) of ";
    const std::string properties = "add to the properties (TLCACHEPARTICLE_PROPERTIES) of ";
    const std::string mode = "set the mode (";
    if (step.rfind(children, 0) == 0) {
      for (const Json& cache : Values(step.substr(children.size()))) sim["children"].push_back(cache);
    } else if (step.find(objects) != std::string::npos) {
      const std::size_t of = step.find(objects);
      const Json entry = Json::parse(step.substr(4, of - 4));
      const Json id = Json::parse(step.substr(of + objects.size()));
      Child(sim, id)["params"]["TLCACHE_OBJECTS"]["list"].push_back(entry);
    } else if (step.rfind(properties, 0) == 0) {
      const std::vector<Json> idAndRest = Values(step.substr(properties.size()));
      const std::string rest = step.substr(properties.size() + idAndRest[0].dump().size() + 1);
      Json& list = Child(sim, idAndRest[0])["params"]["TLCACHEPARTICLE_PROPERTIES"]["list"];
      for (const Json& entry : Json::parse("[" + rest + "]")) list.push_back(entry);
    } else if (step.rfind(mode, 0) == 0) {
      const std::size_t close = step.find(") of ");
      const std::string param = step.substr(mode.size(), close - mode.size());
      const std::size_t to = step.rfind(" to ");
      const Json id = Json::parse(step.substr(close + 5, to - close - 5));
      Child(sim, id)["params"][param] = Json::parse(step.substr(to + 4));
    } else {
      throw std::runtime_error("a step no user could do: " + step);
    }
  }
  return done;
}

// The particles-in-plume example at a small size, its kept grid and particle caches as `edit`
// leaves them.
std::string Tracers(const std::function<void(Json& sim)>& edit) {
  return tolum_process::SmallExampleScene(
      Example("particles_in_plume"), 3, 0.4, [&](Json& sim, Json&) { edit(sim); }, true);
}

// The smoke plume at the CI size, its grid caches as `edit` leaves them.
std::string Plume(const std::function<void(Json& sim)>& edit) {
  Json scene = Json::parse(tolum_process::SmokePlumeCiScene(Example("smoke_plume"), 3));
  edit(Simulation(scene));
  return scene.dump(1);
}

void Drop(Json& sim, const std::string& id) {
  auto& children = sim["children"];
  for (auto it = children.begin(); it != children.end(); ++it)
    if ((*it)["id"] == id) {
      children.erase(it);
      return;
    }
}

struct AdviceCase {
  const char* name;
  std::function<std::string()> scene;
  std::vector<std::string> steps;  // the steps the stop advises, by their first words
  const char* said = "";           // besides, in the stop's line
};

void PrintTo(const AdviceCase& c, std::ostream* os) { *os << c.name; }

const AdviceCase kAdvice[] = {
    {"AGroupWithoutACache", [] { return Tracers([](Json& sim) { Drop(sim, "kept particles"); }); }, {"add to"},
     "Tracers is not cached"},
    {"AGroupWhoseCacheLacksAProperty",
     [] {
       return Tracers([](Json& sim) {
         Json& list = Child(sim, "kept particles")["params"]["TLCACHEPARTICLE_PROPERTIES"]["list"];
         list.erase(list.begin());
       });
     },
     {"add to"}},
    {"GridsWithoutACache", [] { return Plume([](Json&) {}); }, {"add to", "add to", "add to"}},
    {"AGridCacheWithoutGas",
     [] { return Plume([](Json& sim) { sim["children"].push_back(tolum_process::GridCache({"smoke", "temperature"})); }); },
     {"add \"gas\""}},
    {"AGridCacheInPlayBack",
     [] {
       return Plume([](Json& sim) {
         sim["children"].push_back(tolum_process::GridCache({"gas", "smoke", "temperature"}, "Play Back"));
       });
     },
     {"set the"}, "(the grid cache \"Grid Cache\" is in mode \"Play Back\", which writes nothing)"},
};

class CacheAdvice : public testing::TestWithParam<AdviceCase> {};

// Stopped after frame 1, the run says what would hold the frames; pasted as printed, the scene's
// next stop goes on from frame 1, which --resume plays.
TEST_P(CacheAdvice, PastedAsPrintedTheNextStopGoesOnFromItsFrame) {
  const AdviceCase& c = GetParam();
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "CacheAdvice", c.name);
  const std::string stop = tolum_process::SeamEnvironment(TOLUM_RENAME_SEAM, "stop 0001.txt 1");
  const fs::path before = WriteText(c.scene(), dir / "before.json"), first = dir / "first";
  ASSERT_EQ(RunFrames(TOLUM_EXE, before, 0, 2, first, kWorkers, "--grid-stats", stop), 130) << Said(first);
  const std::string line = LineStartingWith(Said(first), "tolum: stopped after frame 1; ");
  EXPECT_FALSE(Has(line, "--resume goes on from there")) << Said(first);
  EXPECT_TRUE(Has(line, c.said)) << line;
  EXPECT_FALSE(Has(line, "no cache holds")) << line;

  Json scene = Json::parse(ReadFile(before));
  const std::vector<std::string> steps = Paste(line, scene);
  ASSERT_EQ(steps.size(), c.steps.size()) << line;
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].rfind(c.steps[i], 0), 0u) << line;

  const fs::path after = WriteText(scene.dump(1), dir / "after.json"), out = dir / "after";
  ASSERT_EQ(RunFrames(TOLUM_EXE, after, 0, 2, out, kWorkers, "--grid-stats", stop), 130) << Said(out);
  EXPECT_TRUE(Has(Said(out), "tolum: stopped after frame 1; --resume goes on from there\n")) << Said(out);
  ASSERT_EQ(RunFrames(TOLUM_EXE, after, 2, 2, out, kWorkers, "--resume --grid-stats"), 0) << Said(out);
  EXPECT_TRUE(Has(Said(out), "tolum: frame 1 (on the way to frame 2): played from ")) << Said(out);
  EXPECT_TRUE(Has(Said(out), "tolum: frame 2 (1 of 1): simulated in ")) << Said(out);
  EXPECT_FALSE(Has(Said(out), "tolum: warning")) << Said(out);
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheAdvice, testing::ValuesIn(kAdvice),
                         [](const testing::TestParamInfo<AdviceCase>& info) { return std::string(info.param.name); });

// Two caches of the own format hold one group: the example's, and a second after it that lists
// fewer of its properties. Recorded 0..1 and going on with --resume 2..3, the run plays frame 1
// with no warning and gives the unbroken run's statistics.
TEST(SecondParticleCache, LeavesWhatTheFirstPlayedAsItWas) {
  constexpr int frames = 4;
  const std::string text = tolum_process::SmallExampleScene(
      Example("particles_in_plume"), frames, 0.4,
      [&](Json& sim, Json&) {
        Json second = Child(sim, "kept particles");
        second["id"] = "second particles";
        second["params"]["TLCACHEPARTICLE_NAME"] = "second";
        second["params"]["TLCACHEPARTICLE_PROPERTIES"] = {{"list", Json::array({Json::array({"particle temperature", 0})})}};
        sim["children"].push_back(second);
      },
      true);
  const tolum_process::ExampleRun unbroken =
      tolum_process::SharedExampleRun(TOLUM_EXE, "second_particle_cache", text, TOLUM_SCRATCH, kWorkers, frames);
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "SecondParticleCache", "fewer_properties");
  const fs::path scene = WriteText(text, dir / "scene.json"), out = dir / "out";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers), 0) << Said(out);
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 2, frames - 1, out, kWorkers, "--resume --grid-stats --particle-stats"), 0)
      << Said(out);
  const std::string said = Said(out);
  EXPECT_TRUE(Has(said, "tolum: frame 1 (on the way to frame 2): played from ")) << said;
  EXPECT_TRUE(Has(said, "tolum: frame 2 (1 of 2): simulated in ")) << said;
  EXPECT_TRUE(Has(said, "tolum: frame 3 (2 of 2): simulated in ")) << said;
  EXPECT_FALSE(Has(said, "tolum: warning")) << said;
  for (int f = 2; f < frames; ++f) {
    EXPECT_EQ(ReadFile(tolum_process::StatsFile(out / "particles", f)), unbroken.particles[std::size_t(f)]) << f;
    EXPECT_EQ(ReadFile(tolum_process::StatsFile(out / "grids", f)), unbroken.grids[std::size_t(f)]) << f;
  }
}

}  // namespace
