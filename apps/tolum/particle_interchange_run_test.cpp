// The dam break's particles in interchange files through `tolum`, each run a process of its own at
// the example's CI size (32 cells a side): the example as `scripts/run examples/dam_break.json`
// runs it leaves a readable compressed bgeo per frame; a recording in prt and in bgeo, compressed
// and not, plays back in a new process with every position and velocity the recorded one rounded
// to 32-bit floats; recording in a format that cannot be written ends the run at its first frame
// with one line, exit 1 and no frame recorded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "particleio/particleio.h"
#include "process_test_support.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::FrameFiles;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;

const std::string kWater = "Dam Break/Water type 2: ";

// The scene's "POP::Cacher" (the example's own), or null.
nlohmann::json* ParticleCache(nlohmann::json& scene) {
  for (auto& object : scene["objects"]) {
    if (!object.contains("children")) continue;
    for (auto& child : object["children"])
      if (child["type"] == "POP::Cacher") return &child;
  }
  return nullptr;
}

// The example at the CI size: twice the cell size, `frames` frames.
nlohmann::json CiScene(int frames) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/dam_break.json"));
  scene["document"]["maxFrame"] = frames - 1;
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") {
      object["params"]["TLSERVER_VOXELSIZE"] = 0.2;
      tolum_process::DropKeptCaches(object);
    }
  return scene;
}

fs::path Write(const nlohmann::json& scene, const fs::path& path) {
  std::ofstream(path) << scene.dump(2);
  return path;
}

// `tolum run` as scripts/run calls it, with the particle statistics.
int RunTolum(const fs::path& scene, const fs::path& out, const std::string& extra = "") {
  const std::string cmd = "'" + std::string(TOLUM_EXE) + "' run '" + scene.string() + "' --out '" + out.string() +
                          "' --particle-stats " + extra + " >'" + out.string() + ".stdout.txt' 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path FrameFile(const fs::path& folder, const std::string& stem, int frame, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "%05d.%s", frame, ext);
  return folder / (stem + name);
}

// A fresh folder of the scratch space.
fs::path Scratch(const char* name) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ParticleInterchangeRun, TheExampleLeavesAReadableBgeoPerFrame) {
  // The dam break tests' recorded run of the example at the CI size, with meshes and pictures.
  constexpr int kFrames = tolum_process::kDamBreakCiFrames;
  nlohmann::json scene = CiScene(kFrames);
  const nlohmann::json* cache = ParticleCache(scene);
  ASSERT_NE(cache, nullptr) << "the example caches its particles";
  const std::string stem = (*cache)["params"]["TLCACHEPARTICLE_NAME"];
  const tolum_process::ExampleRun run =
      tolum_process::SharedDamBreakRun(TOLUM_EXE, std::string(TOLUM_EXAMPLES) + "/dam_break.json", TOLUM_SCRATCH);
  ASSERT_EQ(run.code, 0) << run.err;
  const fs::path& out = run.out;

  const std::vector<std::string>& stats = run.particles;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const double count = NumberAfter(LineStartingWith(stats[f], kWater), kWater);
    ASSERT_GT(count, 0.0) << stats[f];
    const fs::path file = FrameFile(out, stem, f, "bgeo");
    const std::string bytes = ReadFile(file);
    ASSERT_GT(bytes.size(), 2u) << file;
    EXPECT_EQ(std::uint8_t(bytes[0]), 0x1f) << "compressed";
    const particleio::ReadResult r = particleio::read(file.string());
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(double(r.set.particleCount()), count);
    for (int a = 0; a < r.set.attributeCount(); ++a) {
      const particleio::Attribute attr = r.set.attribute(a);
      if (attr.type == particleio::AttributeType::Int) continue;
      for (float v : r.set.floatColumn(attr)) ASSERT_TRUE(std::isfinite(v)) << attr.name;
    }
  }
  // Each frame's water mesh and picture; the picture follows the water once it moves (the render
  // takes the frame's cached mesh, not the document's first state).
  const std::string firstPicture = ReadFile(out / "render" / "0000.png");
  ASSERT_FALSE(firstPicture.empty());
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    char name[32];
    std::snprintf(name, sizeof name, "Water_Mesh_%04d.obj", f);
    EXPECT_NE(ReadFile(out / "geometry" / name).find("\nf "), std::string::npos) << name;
    std::snprintf(name, sizeof name, "%04d.png", f);
    const std::string picture = ReadFile(out / "render" / name);
    ASSERT_FALSE(picture.empty()) << name;
    if (f >= 3) {
      EXPECT_NE(picture, firstPicture) << name;
    }
  }
}

TEST(ParticleInterchangeRun, RecordedFramesPlayBackAsTheirFloats) {
  constexpr int kFrames = 3;
  const fs::path dir = Scratch("ParticleInterchangePlayBack");
  struct Case {
    int format;
    const char* ext;
    int compression;
  };
  for (const Case& c : {Case{1, "prt", 0}, Case{1, "prt", 1}, Case{2, "bgeo", 0}, Case{2, "bgeo", 1}}) {
    const std::string name = std::string(c.ext) + std::to_string(c.compression);
    SCOPED_TRACE(name);
    nlohmann::json record = CiScene(kFrames);
    nlohmann::json* cache = ParticleCache(record);
    ASSERT_NE(cache, nullptr);
    (*cache)["params"]["TLCACHEPARTICLE_MODE"] = 1;
    (*cache)["params"]["TLCACHEPARTICLE_FORMAT"] = c.format;
    (*cache)["params"]["TLCACHEPARTICLE_COMPRESSION"] = c.compression;
    (*cache)["params"]["TLCACHEPARTICLE_NAME"] = "water";
    const fs::path a = dir / (name + "_record");
    ASSERT_EQ(RunTolum(Write(record, dir / (name + "_record.json")), a), 0) << ReadFile(a.string() + ".stdout.txt");

    // The play back: the cache reads what A wrote into the group alone (the liquid's solver would
    // go on from the played particles), and a second cache writes the particles as played.
    nlohmann::json play = record;
    cache = ParticleCache(play);
    (*cache)["params"]["TLCACHEPARTICLE_MODE"] = 0;
    nlohmann::json played = *cache;
    played["id"] = "played cache";
    played["params"]["TLCACHEPARTICLE_MODE"] = 1;
    played["params"]["TLCACHEPARTICLE_FORMAT"] = 2;
    played["params"]["TLCACHEPARTICLE_COMPRESSION"] = 0;
    played["params"]["TLCACHEPARTICLE_NAME"] = "played";
    for (auto& object : play["objects"]) {
      if (object["type"] != "Tolum Scene") continue;
      nlohmann::json& children = object["children"];
      for (auto it = children.begin(); it != children.end();)
        it = (*it)["type"] == "Particle Group" || (*it)["type"] == "POP::Cacher" ? it + 1 : children.erase(it);
      children.push_back(played);
    }
    const fs::path b = dir / (name + "_play");
    fs::create_directories(b);
    for (int f = 0; f < kFrames; ++f) fs::copy_file(FrameFile(a, "water", f, c.ext), FrameFile(b, "water", f, c.ext));
    ASSERT_EQ(RunTolum(Write(play, dir / (name + "_play.json")), b), 0) << ReadFile(b.string() + ".stdout.txt");

    const std::vector<std::string> recordedStats = FrameFiles(a / "particles", kFrames);
    const std::vector<std::string> playedStats = FrameFiles(b / "particles", kFrames);
    for (int f = 0; f < kFrames; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const particleio::ReadResult recorded = particleio::read(FrameFile(a, "water", f, c.ext).string());
      const particleio::ReadResult again = particleio::read(FrameFile(b, "played", f, "bgeo").string());
      ASSERT_TRUE(recorded) << recorded.error;
      ASSERT_TRUE(again) << again.error;
      const double count = NumberAfter(LineStartingWith(recordedStats[f], kWater), kWater);
      ASSERT_GT(count, 0.0);
      EXPECT_EQ(double(recorded.set.particleCount()), count);
      EXPECT_EQ(NumberAfter(LineStartingWith(playedStats[f], kWater), kWater), count) << playedStats[f];
      ASSERT_EQ(again.set.particleCount(), recorded.set.particleCount());
      for (const char* attr : {"position", "velocity"}) {
        const auto want = recorded.set.floatColumn(recorded.set.attribute(attr));
        const auto got = again.set.floatColumn(again.set.attribute(attr));
        ASSERT_EQ(got.size(), want.size()) << attr;
        std::size_t unlike = 0;
        for (std::size_t i = 0; i < want.size(); ++i) unlike += std::memcmp(&got[i], &want[i], sizeof(float)) != 0;
        EXPECT_EQ(unlike, 0u) << attr;
      }
    }
  }
}

TEST(ParticleInterchangeRun, RecordingAnUnsupportedFormatEndsTheRunAtItsFirstFrame) {
  constexpr int kFrames = 2;
  const fs::path dir = Scratch("ParticleInterchangeUnsupported");
  nlohmann::json scene = CiScene(kFrames);
  nlohmann::json* cache = ParticleCache(scene);
  ASSERT_NE(cache, nullptr);
  (*cache)["params"]["TLCACHEPARTICLE_MODE"] = 1;
  (*cache)["params"]["TLCACHEPARTICLE_FORMAT"] = 16;  // icecache
  (*cache)["params"]["TLCACHEPARTICLE_NAME"] = "water";
  const fs::path out = dir / "icecache";
  ASSERT_EQ(RunTolum(Write(scene, dir / "icecache.json"), out), 1) << ReadFile(out.string() + ".stdout.txt");
  const std::string log = ReadFile(out.string() + ".stdout.txt");
  for (int f = 0; f < kFrames; ++f) EXPECT_FALSE(fs::exists(FrameFile(out, "water", f, "icecache")));
  EXPECT_EQ(Occurrences(log, "writing \"icecache\" particle files is unsupported"), 1) << log;
  EXPECT_EQ(LineStartingWith(log, "tolum: frame 1 "), "") << log;
  // Simulating it again would fail alike: the line says what would help.
  const std::string givenUp = LineStartingWith(log, "tolum: frame 0 (1 of 2): given up");
  EXPECT_NE(givenUp.find("the scene must change before it can run"), std::string::npos) << log;
  EXPECT_EQ(givenUp.find("--resume"), std::string::npos) << log;
  EXPECT_NE(ReadFile(out / "run.txt").find("frames \n"), std::string::npos) << ReadFile(out / "run.txt");
}

}  // namespace
