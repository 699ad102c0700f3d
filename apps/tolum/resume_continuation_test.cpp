// A resumed run goes on as the unbroken run did: every example with a particle cache, at cells of
// 0.4, without its surface and meshes, its liquid in a grid cache beside its particle cache,
// recorded for frames 0 to 3 and then run for 0 to 5 with --resume. With the particles in the
// cache's own format, listing what they carry, frames 0 to 3 play (where the list holds it all);
// frames 4 and 5, the first
// simulated after them, equal the unbroken run's, statistics and every cache file byte for byte.
// The example's own interchange format (dam_break_surface's bgeo) holds no frame to go on from:
// the resume simulates every frame again and equals the unbroken run. The unbroken run is the own
// format's: the format a cache writes changes nothing of the simulation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::CacheFrame;
using tolum_process::ExampleRun;
using tolum_process::FrameFiles;
using tolum_process::ReadFile;

constexpr int kFrames = 6;
constexpr int kRecorded = 4;
constexpr int kWorkers = 3;

// The examples whose scene holds a particle cache beside those that hold all it keeps.
std::vector<std::string> ExamplesWithParticleCache() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(TOLUM_EXAMPLES)) {
    if (e.path().extension() != ".json") continue;
    const nlohmann::json scene = nlohmann::json::parse(ReadFile(e.path()));
    bool cached = false;
    for (const auto& object : scene["objects"])
      for (const auto& c : object.value("children", nlohmann::json::array()))
        cached = cached || (c["type"] == "POP::Cacher" && c["id"].get<std::string>().rfind("kept ", 0) != 0);
    if (cached) names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The example without its surface, mesher and mesh cache, its particles in `format` (-1: as the
// example has it) and the liquid ("liquid") in a grid cache.
std::string CachedScene(const std::string& name, int format) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(fs::path(TOLUM_EXAMPLES) / (name + ".json")));
  scene["document"]["maxFrame"] = kFrames - 1;
  scene["render"] = {{"width", 80}, {"height", 60}};
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
    tolum_process::DropKeptCaches(object);
    nlohmann::json kept = nlohmann::json::array();
    for (auto& child : object["children"]) {
      const std::string type = child["type"];
      if (type == "Surface Reconstructor" || type == "Implicit Mesher" || type == "MOP::Cacher") continue;
      if (type == "POP::Cacher" && format >= 0) child["params"]["TLCACHEPARTICLE_FORMAT"] = format;
      kept.push_back(child);
    }
    kept.push_back({{"id", "grid cache"},
                    {"type", "GOP::Cacher"},
                    {"name", "Liquid Cache"},
                    {"params", {{"TLCACHE_MODE", 2}, {"TLCACHE_NAME", "liquid"}, {"TLCACHE_OBJECTS", {{"list", {"liquid"}}}}}}});
    object["children"] = kept;
    if (format == 21) tolum_process::CacheCarriedWaterProperties(object);
  }
  return scene.dump(1);
}

// `text` recorded into dir/resumed for frames 0 to 3, then run for 0 to 5 with --resume and
// statistics; false (with the failure added) when a run failed.
bool RecordAndResume(const std::string& text, const fs::path& dir, fs::path& out, bool plays = true) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / "scene.json";
  std::ofstream(scene, std::ios::binary) << text;
  out = dir / "resumed";
  const std::string log = out.string() + ".stdout.txt";
  if (tolum_process::RunFrames(TOLUM_EXE, scene, 0, kRecorded - 1, out, kWorkers) != 0) {
    ADD_FAILURE() << ReadFile(log);
    return false;
  }
  if (tolum_process::RunFrames(TOLUM_EXE, scene, 0, kFrames - 1, out, kWorkers,
                               "--resume --particle-stats --grid-stats") != 0) {
    ADD_FAILURE() << ReadFile(log);
    return false;
  }
  const std::string said = ReadFile(log);
  EXPECT_EQ(said.find("frame " + std::to_string(kRecorded - 1) + " (" + std::to_string(kRecorded) + " of " +
                      std::to_string(kFrames) + "): played") != std::string::npos,
            plays)
      << said;
  return true;
}

// The liquid particles' line ("... type 2: ...") of a frame's statistics.
std::string LiquidLine(const std::string& stats) {
  for (const std::string& l : tolum_process::Lines(stats))
    if (l.find(" type 2: ") != std::string::npos) return l;
  return {};
}

TEST(ResumeContinuation, FramesAfterAResumeEqualTheUnbrokenRunsForEveryExampleWithAParticleCache) {
  const std::vector<std::string> names = ExamplesWithParticleCache();
  ASSERT_FALSE(names.empty());
  const fs::path base = fs::path(TOLUM_SCRATCH) / "ResumeContinuation";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string own = CachedScene(name, 21);
    const ExampleRun unbroken =
        tolum_process::SharedExampleRun(TOLUM_EXE, "resume_" + name, own, base, kWorkers, kFrames);
    ASSERT_EQ(unbroken.code, 0) << unbroken.err;

    fs::path out;
    // The surface operators keep values in the particles that no property the helper lists holds:
    // its frames are not whole, and the resume simulates them again.
    const bool plays = name != "dam_break_surface";
    if (RecordAndResume(own, base / name, out, plays)) {
      const std::vector<std::string> particles = FrameFiles(out / "particles", kFrames);
      const std::vector<std::string> grids = FrameFiles(out / "grids", kFrames);
      for (int f = kRecorded; f < kFrames; ++f) {
        EXPECT_EQ(particles[std::size_t(f)], unbroken.particles[std::size_t(f)]) << "frame " << f;
        EXPECT_EQ(grids[std::size_t(f)], unbroken.grids[std::size_t(f)]) << "frame " << f;
        for (const char* stem : {"water", "liquid"}) {
          const fs::path mine = CacheFrame(out, stem, f), theirs = CacheFrame(unbroken.out, stem, f);
          ASSERT_TRUE(fs::exists(theirs)) << theirs;
          EXPECT_TRUE(ReadFile(mine) == ReadFile(theirs)) << mine << " differs from " << theirs;
        }
      }
    }

    // The interchange format holds no frame to go on from: every frame is simulated again.
    if (name != "dam_break_surface") continue;
    if (!RecordAndResume(CachedScene(name, -1), base / (name + "_interchange"), out, false)) continue;
    const std::vector<std::string> particles = FrameFiles(out / "particles", kFrames);
    for (int f = kRecorded; f < kFrames; ++f) {
      const std::string mine = LiquidLine(particles[std::size_t(f)]);
      const std::string theirs = LiquidLine(unbroken.particles[std::size_t(f)]);
      const std::vector<double> a = tolum_process::Bounds(mine), b = tolum_process::Bounds(theirs);
      ASSERT_EQ(a.size(), 6u) << mine;
      ASSERT_EQ(b.size(), 6u) << theirs;
      std::vector<double> va = a, vb = b;
      va.push_back(tolum_process::NumberAfter(mine, "speed max "));
      vb.push_back(tolum_process::NumberAfter(theirs, "speed max "));
      for (std::size_t i = 0; i < va.size(); ++i)
        EXPECT_NEAR(va[i], vb[i], 1e-6 * std::max(1.0, std::fabs(vb[i]))) << "frame " << f << ":\n" << mine << "\n" << theirs;
    }
  }
}

}  // namespace
