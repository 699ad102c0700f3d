// Going on from the caches of a liquid, as a user does it: the dam break example at 16 cells a
// side, its water's particles in a "POP::Cacher" and its liquid's velocity in a "GOP::Cacher", on 3
// workers. Run A records frames 0 to 6; run B, a new process with both caches in mode 2 on a folder
// holding A's frames 0 to 4, plays frame 4 and simulates 5 and 6. B's particle and grid files of
// frames 4 to 6 equal A's byte for byte: the grid cache gives the liquid the field of A's last step.
// B goes on once with the fill emitter, whose volume gives the scene its box, and once without it,
// when at the played frame's bounds stage nothing but the played liquid can.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ReadFile;

constexpr int kLast = 6;
constexpr int kPlayed = 4;

// The example at 16 cells a side without its surface, mesher, their kernel, volume properties and
// cache, with both caches in `mode` (1 record, 2 both); the liquid's margin spans the container, so
// that its grid is the same with or without the fill emitter's box.
fs::path CachedScene(const fs::path& dir, int mode, bool fill = true) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/dam_break.json"));
  scene["document"]["maxFrame"] = kLast;
  nlohmann::json* sim = nullptr;
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") sim = &object;
  EXPECT_NE(sim, nullptr);
  if (!sim) return {};
  tolum_process::DropKeptCaches(*sim);
  (*sim)["params"]["TLSERVER_VOXELSIZE"] = 0.4;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& child : (*sim)["children"]) {
    const std::string type = child["type"];
    if (type != "Surface Reconstructor" && type != "Implicit Mesher" && type != "Falloff Kernel" &&
        type != "POP::Volume Properties" && type != "MOP::Cacher" && type != "POP::Cacher" &&
        (fill || child["id"] != "fill"))
      kept.push_back(child);
    if (child["id"] == "liquid") kept.back()["params"]["TLFLUID_MARGIN"] = 16;
  }
  kept.push_back({{"id", "particle cache"},
                  {"type", "POP::Cacher"},
                  {"name", "Particle Cache"},
                  {"params", {{"TLCACHEPARTICLE_MODE", mode},
                              {"TLCACHEPARTICLE_FORMAT", 21},
                              {"TLCACHEPARTICLE_GROUPS",
                               {{"list", nlohmann::json::array({nlohmann::json::array({"water", 2})})}}}}}});
  kept.push_back({{"id", "grid cache"},
                  {"type", "GOP::Cacher"},
                  {"name", "Grid Cache"},
                  {"params", {{"TLCACHE_MODE", mode}, {"TLCACHE_OBJECTS", {{"list", {"liquid"}}}}}}});
  (*sim)["children"] = kept;
  const fs::path path =
      dir / ("liquid_mode" + std::to_string(mode) + (fill ? "" : "_without_fill") + ".json");
  std::ofstream(path, std::ios::binary) << scene.dump(1);
  return path;
}

int RunTolum(const fs::path& scene, int first, int last, const fs::path& out) {
  return tolum_process::RunFrames(TOLUM_EXE, scene, first, last, out, 3);
}

fs::path FrameFile(const fs::path& folder, const char* stem, int frame) { return tolum_process::CacheFrame(folder, stem, frame); }

constexpr const char* kParticles = "tolum_particle_c4d";
constexpr const char* kGrids = "tolum_grid_c4d";

TEST(LiquidContinuation, FramesSimulatedAfterPlayedCachesEqualAnUnbrokenRun) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "LiquidContinuation";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path a = dir / "A";
  const fs::path record = CachedScene(dir, 1);
  ASSERT_FALSE(record.empty());
  ASSERT_EQ(RunTolum(record, 0, kLast, a), 0) << ReadFile(a.string() + ".stdout.txt");
  for (int f = 0; f <= kLast; ++f)
    for (const char* stem : {kParticles, kGrids}) ASSERT_TRUE(fs::is_regular_file(FrameFile(a, stem, f))) << f;
  // The liquid has moved by the played frame.
  ASSERT_NE(ReadFile(FrameFile(a, kParticles, kPlayed)), ReadFile(FrameFile(a, kParticles, kPlayed - 1)));

  for (const bool fill : {true, false}) {
    SCOPED_TRACE(fill ? "B keeps the fill emitter" : "B without the fill emitter");
    const fs::path b = dir / (fill ? "B" : "B_without_fill");
    const fs::path both = CachedScene(dir, 2, fill);
    ASSERT_FALSE(both.empty());
    fs::create_directories(b);
    for (int f = 0; f <= kPlayed; ++f)
      for (const char* stem : {kParticles, kGrids}) fs::copy_file(FrameFile(a, stem, f), FrameFile(b, stem, f));
    ASSERT_EQ(RunTolum(both, kPlayed, kLast, b), 0) << ReadFile(b.string() + ".stdout.txt");
    for (int f = kPlayed; f <= kLast; ++f)
      for (const char* stem : {kParticles, kGrids}) {
        const std::string ours = ReadFile(FrameFile(b, stem, f));
        ASSERT_FALSE(ours.empty()) << stem << f;
        EXPECT_TRUE(ours == ReadFile(FrameFile(a, stem, f))) << stem << " frame " << f << " differs from the unbroken run";
      }
  }
}

}  // namespace
