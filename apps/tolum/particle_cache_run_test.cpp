// The particle cache through `tolum`, as a user runs it: the particles-in-plume example with a
// "POP::Cacher" on its tracers (format 21, their temperature stored) and a "GOP::Cacher" on its
// grids, on 3 workers. Run A records frames 0 to 12; run B plays them back and its particle
// statistics equal A's in every frame; run C, a new process in mode 2 on a folder holding A's
// frames 0 to 6, plays frame 6 and simulates 7 to 12, and its particle files of those frames equal
// A's byte for byte. A frame recorded on 1 and on 8 workers gives the same file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::FrameFiles;
using tolum_process::ReadFile;

// A list parameter's entries as the scene file spells them: [["id", flags], ...].
nlohmann::json Entries(std::initializer_list<std::pair<const char*, int>> entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, flags] : entries) out.push_back(nlohmann::json::array({id, flags}));
  return out;
}

// The example with both caches in `mode` (0 play back, 1 record, 2 both). Without `emitter` the fill
// emitter is left out: it fills the group in play back as well, after the cache loaded it.
fs::path CachedScene(const fs::path& dir, int mode, bool emitter = true) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/particles_in_plume.json"));
  nlohmann::json* root = nullptr;
  for (nlohmann::json& object : scene["objects"])
    if (object["type"] == "Tolum Scene") root = &object;
  if (!root) return {};
  nlohmann::json& children = (*root)["children"];
  if (!emitter)
    for (auto it = children.begin(); it != children.end(); ++it)
      if ((*it)["id"] == "fill") {
        children.erase(it);
        break;
      }
  children.push_back({{"id", "grid cache"},
                      {"type", "GOP::Cacher"},
                      {"name", "Grid Cache"},
                      {"params", {{"TLCACHE_MODE", mode},
                                  {"TLCACHE_OBJECTS", {{"list", {"gas", "smoke", "temperature"}}}}}}});
  children.push_back(
      {{"id", "particle cache"},
       {"type", "POP::Cacher"},
       {"name", "Particle Cache"},
       {"params", {{"TLCACHEPARTICLE_MODE", mode},
                   {"TLCACHEPARTICLE_FORMAT", 21},
                   {"TLCACHEPARTICLE_GROUPS", {{"list", Entries({{"tracers", 2}})}}},
                   {"TLCACHEPARTICLE_PROPERTIES", {{"list", Entries({{"particle temperature", 0}})}}}}}});
  const fs::path path = dir / ("particles_in_plume_mode" + std::to_string(mode) + (emitter ? "" : "_still") + ".json");
  std::ofstream(path, std::ios::binary) << scene.dump(1);
  return path;
}

int RunTolum(const fs::path& scene, int first, int last, const fs::path& out, int workers) {
  return tolum_process::RunFrames(TOLUM_EXE, scene, first, last, out, workers, "--particle-stats");
}

fs::path FrameFile(const fs::path& folder, const char* stem, int frame) { return tolum_process::CacheFrame(folder, stem, frame); }

constexpr const char* kParticles = "tolum_particle_c4d";
constexpr const char* kGrids = "tolum_grid_c4d";

TEST(ParticleCacheRun, PlayBackAndContinuationEqualTheRecording) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ParticleCacheRun";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path a = dir / "A", b = dir / "B", c = dir / "C";

  ASSERT_EQ(RunTolum(CachedScene(dir, 1), 0, 12, a, 3), 0) << ReadFile(a.string() + ".stdout.txt");
  for (int f = 0; f <= 12; ++f) ASSERT_TRUE(fs::is_regular_file(FrameFile(a, kParticles, f))) << f;

  // B plays A's files back in a folder of its own.
  fs::create_directories(b);
  for (const auto& e : fs::directory_iterator(a))
    if (e.path().extension() == ".cache") fs::copy_file(e.path(), b / e.path().filename());
  ASSERT_EQ(RunTolum(CachedScene(dir, 0, false), 0, 12, b, 3), 0) << ReadFile(b.string() + ".stdout.txt");
  const std::vector<std::string> recorded = FrameFiles(a / "particles", 13), played = FrameFiles(b / "particles", 13);
  for (int f = 0; f <= 12; ++f) {
    ASSERT_FALSE(recorded[f].empty()) << f;
    EXPECT_EQ(played[f], recorded[f]) << "frame " << f;
  }

  // C goes on from frame 6.
  fs::create_directories(c);
  for (int f = 0; f <= 6; ++f)
    for (const char* stem : {kParticles, kGrids}) fs::copy_file(FrameFile(a, stem, f), FrameFile(c, stem, f));
  ASSERT_EQ(RunTolum(CachedScene(dir, 2), 6, 12, c, 3), 0) << ReadFile(c.string() + ".stdout.txt");
  for (int f = 7; f <= 12; ++f) {
    const std::string ours = ReadFile(FrameFile(c, kParticles, f));
    ASSERT_FALSE(ours.empty()) << f;
    EXPECT_TRUE(ours == ReadFile(FrameFile(a, kParticles, f))) << "frame " << f << " differs from the unbroken run";
  }
}

TEST(ParticleCacheRun, AFrameIsTheSameFileForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "ParticleCacheWorkers";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = CachedScene(dir, 1);
  for (int workers : {1, 8}) {
    const fs::path out = dir / ("W" + std::to_string(workers));
    ASSERT_EQ(RunTolum(scene, 0, 4, out, workers), 0) << ReadFile(out.string() + ".stdout.txt");
  }
  const std::string one = ReadFile(FrameFile(dir / "W1", kParticles, 4));
  ASSERT_GT(one.size(), 1000u);
  EXPECT_TRUE(one == ReadFile(FrameFile(dir / "W8", kParticles, 4)));
}

}  // namespace
