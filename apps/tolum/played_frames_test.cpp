// Played frames are the recorded ones, and playing them changes no file: the dam break with the
// surface operators (surface tension and weak springs, which would kick played particles on) at
// cells of 0.4 (16 a side), recorded for frames 0 to 2 by its own command into a folder, then the
// same command run twice more, which plays them. Per particle cache format, every cache file keeps
// its bytes over both playing runs, and each playing run's particle statistics are the recording's:
// to the bit in the cache's own format (with its liquid in a grid cache and its meshes in a mesh
// cache beside it), as the format holds them (32-bit floats, new ids) in the interchange formats;
// a format without velocities (xyz) holds no frame to play, and its frames are simulated again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Bounds;
using tolum_process::FrameFiles;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;

constexpr int kFrames = 3;
const std::string kWater = "Dam Break Surface/Water type 2: ";

struct Format {
  int id;
  const char* ext;
  bool velocity;  // the format holds it
};
// The own format and every interchange format the cache both writes and reads.
const Format kFormats[] = {{21, "cache", true}, {1, "prt", true},   {2, "bgeo", true},  {4, "geo", true},
                           {5, "bin", true},    {6, "pda", true},   {7, "pdb", true},   {8, "pdb32", true},
                           {9, "pdb64", true},  {10, "pdc", true},  {11, "ptc", true},  {14, "xyz", false}};

bool Own(const Format& f) { return f.id == 21; }

// The example at cells of 0.4, its particle cache (mode both, as the example has it) in format `f`;
// the own format keeps the mesher and its mesh cache and adds a grid cache of the liquid.
std::string Scene(const Format& f) {
  nlohmann::json scene = nlohmann::json::parse(
      tolum_process::DamBreakCiScene(std::string(TOLUM_EXAMPLES) + "/dam_break_surface.json", kFrames, Own(f)));
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
    for (auto& child : object["children"])
      if (child["type"] == "POP::Cacher") child["params"]["TLCACHEPARTICLE_FORMAT"] = f.id;
    if (Own(f))
      object["children"].push_back({{"id", "grid cache"},
                                    {"type", "GOP::Cacher"},
                                    {"name", "Liquid Cache"},
                                    {"params",
                                     {{"TLCACHE_MODE", 2},
                                      {"TLCACHE_NAME", "liquid"},
                                      {"TLCACHE_OBJECTS", {{"list", {"liquid"}}}}}}});
  }
  return scene.dump(2);
}

// The bytes of every cache file in `out` (named "water..." or "liquid..."), by name.
std::map<std::string, std::string> CacheFiles(const fs::path& out) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && (name.rfind("water", 0) == 0 || name.rfind("liquid", 0) == 0))
      files[name] = ReadFile(e.path());
  }
  return files;
}

// a and b equal to the precision of a float (a few units of its last bit).
bool Near(double a, double b) { return std::abs(a - b) <= 3e-7 * std::max(1.0, std::abs(a)); }

class PlayedFrames : public ::testing::TestWithParam<Format> {};

TEST_P(PlayedFrames, KeepTheirFilesAndAreTheRecordedFrames) {
  const Format& f = GetParam();
  const fs::path dir = fs::path(TOLUM_SCRATCH) / (std::string("PlayedFrames_") + f.ext);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / "scene.json", out = dir / "out";
  std::ofstream(scene) << Scene(f);
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, kFrames - 1, out, 2, "--particle-stats"), 0)
      << ReadFile(out.string() + ".stdout.txt");
  const std::vector<std::string> recorded = FrameFiles(out / "particles", kFrames);
  const std::map<std::string, std::string> files = CacheFiles(out);
  // Particles and, in the own format, grids and meshes: one file of each per frame.
  ASSERT_EQ(files.size(), std::size_t(Own(f) ? 3 * kFrames : kFrames)) << ReadFile(out.string() + ".stdout.txt");

  std::vector<std::string> firstPlay;
  for (int playing = 1; playing <= 2; ++playing) {
    SCOPED_TRACE("playing run " + std::to_string(playing));
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, kFrames - 1, out, 2, "--particle-stats"), 0)
        << ReadFile(out.string() + ".stdout.txt");
    const std::map<std::string, std::string> after = CacheFiles(out);
    ASSERT_EQ(after.size(), files.size());
    for (const auto& [name, bytes] : files) EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
    const std::vector<std::string> played = FrameFiles(out / "particles", kFrames);
    if (playing == 1) firstPlay = played;
    for (int frame = 0; frame < kFrames; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      const std::string& want = recorded[std::size_t(frame)];
      const std::string& got = played[std::size_t(frame)];
      // A format without velocities never holds the particles: its frames are simulated again.
      if (Own(f) || !f.velocity) {
        EXPECT_EQ(got, want);
        continue;
      }
      // The same file gives the same frame every time, to the bit.
      EXPECT_EQ(got, firstPlay[std::size_t(frame)]);
      const std::string a = LineStartingWith(want, kWater), b = LineStartingWith(got, kWater);
      ASSERT_GT(NumberAfter(a, kWater), 0.0) << want;
      EXPECT_EQ(NumberAfter(b, kWater), NumberAfter(a, kWater)) << b;
      const std::vector<double> wantBounds = Bounds(a), gotBounds = Bounds(b);
      ASSERT_EQ(gotBounds.size(), 6u) << b;
      for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(Near(wantBounds[i], gotBounds[i])) << a << "\n" << b;
      const double speed = NumberAfter(b, "speed max ");
      EXPECT_TRUE(f.velocity ? Near(NumberAfter(a, "speed max "), speed) : speed == 0.0) << a << "\n" << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryReadableFormat, PlayedFrames, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.ext); });

}  // namespace
