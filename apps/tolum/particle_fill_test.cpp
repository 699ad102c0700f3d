// The particle fill example run as a user runs it, in a process of its own with the build's
// plug-in folder, for its five frames on 1, 2, 3 and 8 workers: the first frame fills the sphere
// with liquid particles that stay inside its box, the later frames add none and move none, the
// density channel takes values from them, and every frame's statistics are alike for every worker
// count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Bounds;
using tolum_process::ExampleRun;
using tolum_process::FirstFramesUnlike;
using tolum_process::RunExample;
using tolum_process::RunsUnlike;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;

const std::string kScene = std::string(TOLUM_EXAMPLES) + "/particle_fill.json";
constexpr int kFrames = 5;
// The sphere's radius in simulation units: 80 host units over a domain of 100.
constexpr double kRadius = 0.8;

TEST(ParticleFill, FillsOnceStaysInsideAndIsAlikeForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ParticleFill";
  fs::remove_all(dir);
  fs::create_directories(dir);

  const ExampleRun first = RunExample(TOLUM_EXE, kScene, dir, 1, kFrames);
  if (first.code != 0 && first.err.find("unknown object type") != std::string::npos)
    GTEST_SKIP() << "the example needs the \"Particle Group\" host class and the particle emitters' engines, which "
                    "this build does not have yet: "
                 << first.err;
  ASSERT_EQ(first.code, 0) << first.err;

  const std::string liquid = "Particle Fill/Water type 2: ";
  const std::string filled = LineStartingWith(first.particles[0], liquid);
  ASSERT_FALSE(filled.empty()) << first.particles[0];
  EXPECT_GT(NumberAfter(filled, liquid), 0.0) << filled;
  EXPECT_EQ(NumberAfter(filled, "non-finite "), 0.0) << filled;
  const std::vector<double> bounds = Bounds(filled);
  ASSERT_EQ(bounds.size(), 6u) << filled;
  for (double b : bounds) EXPECT_LE(std::abs(b), kRadius) << filled;
  for (int type : {0, 1, 3})
    EXPECT_EQ(NumberAfter(LineStartingWith(first.particles[0], "Particle Fill/Water type " + std::to_string(type) + ": "),
                          ": "),
              0.0)
        << first.particles[0];

  for (int f = 1; f < kFrames; ++f)
    EXPECT_EQ(LineStartingWith(first.particles[f], liquid), filled) << "frame " << f << " added or moved particles";

  const std::string density = LineStartingWith(first.grids[kFrames - 1], "Particle Fill/Density:");
  ASSERT_FALSE(density.empty()) << first.grids[kFrames - 1];
  EXPECT_GT(NumberAfter(density, "max "), 0.0) << density;
  EXPECT_EQ(NumberAfter(density, "non-finite "), 0.0) << density;

  EXPECT_EQ(RunsUnlike(first, TOLUM_EXE, kScene, dir, {8}), std::vector<std::string>{});
  // The fill is frame 0's; frame 1 shows that nothing more comes.
  EXPECT_EQ(FirstFramesUnlike(first, 2, TOLUM_EXE, kScene, dir, {2, 3}), std::vector<std::string>{});
}

// Both fills splat Density up to 2 against its maximum of 1 and have no solver, so no substep of
// theirs clamps it. Stopped after frame 2 (a run of frames 0 to 2), a fill goes on from its
// recording: frames 0 to 2 play, 3 and 4 are simulated, and every file is the unbroken run's. A
// Play Back of its own grid cache plays Density as it was written.
struct Fill {
  const char* name;
  bool particleRenderer;  // the scene needs the plug-in with the particle renderer
};
void PrintTo(const Fill& f, std::ostream* os) { *os << f.name; }
const Fill kFills[] = {{"particle_fill", false}, {"krakatoa_fill", true}};

class FillGoingOn : public testing::TestWithParam<Fill> {};

TEST_P(FillGoingOn, PlaysItsRecordingAndGoesOnAsTheUnbrokenRun) {
  const Fill& fill = GetParam();
  std::string plugins;
  if (fill.particleRenderer) {
    if (!fs::exists(fs::path(TOLUM_KRAKATOA_PLUGINS) / "ptl_krakatoa" / "ptl_krakatoa.so"))
      GTEST_SKIP() << "no plug-in with the particle renderer in " << TOLUM_KRAKATOA_PLUGINS;
    plugins = std::string(" --plugins '") + TOLUM_KRAKATOA_PLUGINS + "'";
  }
  const int last = 4, stoppedAfter = 2;
  const std::string example = std::string(TOLUM_EXAMPLES) + "/" + fill.name + ".json";
  const std::string text = tolum_process::SmallExampleScene(example, last + 1, 0.1, {}, true);
  const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "FillGoingOn", fill.name);
  const fs::path scene = tolum_process::WriteText(text, dir / "scene.json");
  const fs::path unbroken = dir / "unbroken", resumed = dir / "resumed";
  const std::string stats = " --grid-stats --particle-stats" + plugins;
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, last, unbroken, 2, stats), 0) << tolum_process::Said(unbroken);
  const std::string density = LineStartingWith(ReadFile(tolum_process::StatsFile(unbroken / "grids", stoppedAfter)),
                                               "Particle Fill/Density:");
  ASSERT_EQ(NumberAfter(density, "max "), 2.0) << density;

  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, stoppedAfter, resumed, 2, plugins), 0)
      << tolum_process::Said(resumed);
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, last, resumed, 2, "--resume" + stats), 0)
      << tolum_process::Said(resumed);
  const std::string said = tolum_process::Said(resumed);
  for (int f = 0; f <= last; ++f) {
    const std::string line = LineStartingWith(said, "tolum: frame " + std::to_string(f) + " (");
    EXPECT_TRUE(tolum_process::Has(line, f <= stoppedAfter ? "played from" : "simulated")) << said;
  }
  EXPECT_FALSE(tolum_process::Has(said, "tolum: warning")) << said;
  const auto want = tolum_process::FolderFiles(unbroken, {"log.txt", "run.txt"});
  const auto got = tolum_process::FolderFiles(resumed, {"log.txt", "run.txt"});
  ASSERT_EQ(got.size(), want.size()) << said;
  for (const auto& [name, bytes] : want) EXPECT_TRUE(got.count(name) && got.at(name) == bytes) << name << " differs";

  // Its grid cache's file of the frame, played back into a folder of its own.
  nlohmann::json playBack = nlohmann::json::parse(text);
  for (auto& sim : playBack["objects"])
    if (sim["type"] == "Tolum Scene")
      for (auto& c : sim["children"])
        if (c["id"] == "kept grids") c["params"]["TLCACHE_MODE"] = "Play Back";
  const fs::path played = dir / "played";
  fs::create_directories(played);
  const std::string stem = std::string(fill.name) + "_grids";
  const fs::path file = tolum_process::CacheFrame(unbroken, stem, stoppedAfter);
  fs::copy_file(file, played / file.filename());
  const fs::path playScene = tolum_process::WriteText(playBack.dump(1), dir / "play_back.json");
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, playScene, stoppedAfter, stoppedAfter, played, 2, stats), 0)
      << tolum_process::Said(played);
  EXPECT_TRUE(tolum_process::Has(tolum_process::Said(played), "played from 1 file")) << tolum_process::Said(played);
  EXPECT_EQ(LineStartingWith(ReadFile(tolum_process::StatsFile(played / "grids", stoppedAfter)), "Particle Fill/Density:"),
            density);
}

INSTANTIATE_TEST_SUITE_P(Fills, FillGoingOn, testing::ValuesIn(kFills),
                         [](const testing::TestParamInfo<Fill>& info) { return std::string(info.param.name); });

}  // namespace
