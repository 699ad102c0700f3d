// The particle cache through `tolum`, as a user runs it: the particles-in-plume example with a
// "POP::Cacher" on its tracers (format 21, their temperature stored) and a "GOP::Cacher" on its
// grids, on 3 workers. Run A records frames 0 to 12; run B plays them back and its particle
// statistics equal A's in every frame; run C, a new process in mode 2 on a folder holding A's
// frames 0 to 6, plays frame 6 and simulates 7 to 12, and its particle files of those frames equal
// A's byte for byte. A frame recorded on 1 and on 8 workers gives the same file. Particles that
// fall by Verlet steps, recorded for frames 0 to 3, go on from frame 3 as the unbroken run. Tracers
// played from files without their temperature are sampled it as the recording's frames were.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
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
  tolum_process::DropKeptCaches(*root);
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

// Particles that fall by Verlet steps (several substeps a frame) from a ball: their old position
// (36) is the last substep's, their position at the frame's start (41) another value, both in the
// cache's own format with every other property they carry. Each of `types` ("Passive", "Diffuse")
// is emitted into the one group and moved; the cache lists the group with `entries`.
std::string VerletScene(const std::vector<std::string>& types, const nlohmann::json& entries) {
  using Json = nlohmann::json;
  Json children = Json::array({
      {{"id", "mesh"}, {"type", "Mesh"}, {"params", {{"TLMESH_OBJECT", {{"link", "ball"}}}}}},
      {{"id", "volume"}, {"type", "Volume"}, {"params", {{"TLVOLUMEOBJ_SOURCE", {{"link", "mesh"}}}}}},
      {{"id", "points"}, {"type", "Particle Group"}, {"name", "Points"}},
      {{"id", "once"},
       {"type", "Duration"},
       {"params", {{"TLDURATION_IN_FRAMES", false}, {"TLDURATION_START", 0}, {"TLDURATION_LENGTH", 0.01}}}},
      {{"id", "emission"},
       {"type", "Settings::Particle Emission"},
       {"params", {{"TLPEMISSION_SPEED", 0}, {"TLPEMISSION_DURATION", {{"link", "once"}}}}}},
      {{"id", "old"}, {"type", "PP::Vector"}, {"name", "PP::Old Position"}, {"params", {{"TLPROPERTY_VECTOR_ID", 36}}}},
      {{"id", "start"}, {"type", "PP::Vector"}, {"name", "Frame Start"}, {"params", {{"TLPROPERTY_VECTOR_ID", 41}}}},
      {{"id", "forces"}, {"type", "PP::Vector"}, {"name", "PP::Ballistic Forces"}, {"params", {{"TLPROPERTY_VECTOR_ID", 39}}}},
      {{"id", "birth"}, {"type", "PP::Scalar"}, {"name", "Birth"}, {"params", {{"TLPROPERTY_SCALAR_ID", 1}}}},
      {{"id", "age"}, {"type", "PP::Scalar"}, {"name", "PP::Age"}, {"params", {{"TLPROPERTY_SCALAR_ID", 2}}}},
  });
  const Json properties = {{"list", Json::array({Json::array({"old", 0}), Json::array({"start", 0})})}};
  // Diffuse particles carry ballistic forces, birth and age besides.
  Json cached = properties;
  for (const char* id : {"forces", "birth", "age"}) cached["list"].push_back(Json::array({id, 0}));
  for (const std::string& type : types) {
    children.push_back({{"id", "fill " + type},
                        {"type", "Emitter::Particle In Volume"},
                        {"params",
                         {{"TLPGRIDEMITTER_GROUP", {{"link", "points"}}},
                          {"TLPGRIDEMITTER_TYPE", type},
                          {"TLPGRIDEMITTER_SETTINGS", {{"link", "emission"}}},
                          {"TLPGRIDEMITTER_VOLUME", {{"link", "volume"}}},
                          {"TLPGRIDEMITTER_PROPERTIES", properties}}}});
    children.push_back({{"id", "fall " + type},
                        {"type", "POP::Advection"},
                        {"params",
                         {{"TLPADVECTION_PARTICLEGROUP", {{"link", "points"}}},
                          {"TLPADVECTION_TYPE", type},
                          {"TLPADVECTION_VELOCITY", "Ballistic"},
                          {"TLPADVECTION_INTEGRATOR", "Verlet"},
                          {"TLPADVECTION_COLLISION", "None"}}}});
  }
  Json cache = tolum_process::ParticleCache(entries, "points");
  cache["params"]["TLCACHEPARTICLE_PROPERTIES"] = cached;
  children.push_back(cache);
  const Json scene = {
      {"document", {{"fps", 30}, {"minFrame", 0}, {"maxFrame", 7}}},
      {"objects",
       Json::array({{{"id", "ball"},
                     {"type", "Sphere"},
                     {"params", {{"PRIM_SPHERE_RAD", 10}, {"PRIM_SPHERE_SUB", 8}, {"ID_BASEOBJECT_VISIBILITY_RENDER", "Off"}}}},
                    {{"id", "sim"},
                     {"type", "Tolum Scene"},
                     {"name", "Verlet"},
                     {"params",
                      {{"TLSERVER_DOMAIN", 100},
                       {"TLSERVER_SCALE", 1},
                       {"TLSERVER_VOXELSIZE", 0.1},
                       {"TLSERVER_TIMESTEPMODE", "Fixed Substeps"},
                       {"TLSERVER_SUBSTEPS", 4},
                       {"TLSERVER_MINSUBSTEPS", 0}}},
                     {"children", children}}})}};
  return scene.dump(1);
}

// Recorded for frames 0 to 3, then run for 0 to 7 with --resume: every frame's statistics equal
// the unbroken run's. Frames 0 to 3 play where the cache holds every type with all it carries; a
// group listed once per type is cached in its last entry's type only, which the run says, and the
// resume simulates every frame again.
TEST(ParticleCacheRun, VerletParticlesGoOnFromARecordingAsTheUnbrokenRun) {
  struct Case {
    const char* name;
    std::vector<std::string> types;
    nlohmann::json entries;
    bool plays;
    const char* said;  // a line the resumed run prints once, or ""
  };
  const Case cases[] = {
      {"old position and frame start", {"Passive"}, Entries({{"points", 1}}), true, ""},
      {"a group listed once per type",
       {"Passive", "Diffuse"},
       Entries({{"points", 1}, {"points", 8}}),
       false,
       "parameter \"TLCACHEPARTICLE_GROUPS\" lists \"points\" more than once; a list holds an object once, and its "
       "last entry (flags 8) stands"},
  };
  const std::string stats = "--particle-stats --grid-stats";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "ParticleCacheVerlet", c.name);
    const fs::path scene = tolum_process::WriteText(VerletScene(c.types, c.entries), dir / "scene.json");
    const fs::path unbroken = dir / "unbroken", resumed = dir / "resumed";
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, 7, unbroken, 2, stats), 0) << tolum_process::Said(unbroken);
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, 3, resumed, 2), 0) << tolum_process::Said(resumed);
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, 7, resumed, 2, "--resume " + stats), 0)
        << tolum_process::Said(resumed);
    const std::string said = tolum_process::Said(resumed);
    EXPECT_EQ(tolum_process::Has(said, "frame 3 (4 of 8): played"), c.plays) << said;
    EXPECT_TRUE(tolum_process::Has(said, "frame 4 (5 of 8): simulated")) << said;
    if (*c.said) {
      EXPECT_EQ(tolum_process::Occurrences(said, c.said), 1) << said;
    }
    const std::vector<std::string> theirs = FrameFiles(unbroken / "particles", 8), ours = FrameFiles(resumed / "particles", 8);
    EXPECT_TRUE(tolum_process::Has(theirs[7], "type 0: 8 particles")) << theirs[7];
    EXPECT_EQ(tolum_process::Has(theirs[7], "type 3: 8 particles"), c.types.size() == 2) << theirs[7];
    for (int f = 0; f < 8; ++f) {
      EXPECT_EQ(ours[std::size_t(f)], theirs[std::size_t(f)]) << "frame " << f;
      EXPECT_EQ(ReadFile(tolum_process::StatsFile(resumed / "grids", f)), ReadFile(tolum_process::StatsFile(unbroken / "grids", f)))
          << "frame " << f;
    }
  }
}

// The example's tracers at four frames, cached in the own format with `listed` properties (mode 0
// play back, 1 record; the fill emitter only while recording) and, in every run, recorded in pda
// with their temperature: the pda files show what the tracers carry at each frame's end.
std::string TracerScene(int mode, const nlohmann::json& listed) {
  return tolum_process::SmallExampleScene(
      std::string(TOLUM_EXAMPLES) + "/particles_in_plume.json", 4, 0.2, [&](nlohmann::json& sim, nlohmann::json&) {
        nlohmann::json& children = sim["children"];
        if (mode == 0)
          children.erase(std::remove_if(children.begin(), children.end(),
                                        [](const nlohmann::json& c) { return c["id"] == "fill"; }),
                         children.end());
        nlohmann::json own = tolum_process::ParticleCache(Entries({{"tracers", 2}}), "tracers");
        own["params"]["TLCACHEPARTICLE_MODE"] = mode;
        own["params"]["TLCACHEPARTICLE_PROPERTIES"] = {{"list", listed}};
        nlohmann::json shown = tolum_process::ParticleCache(Entries({{"tracers", 2}}), "shown");
        shown["params"]["TLCACHEPARTICLE_MODE"] = 1;
        shown["params"]["TLCACHEPARTICLE_FORMAT"] = 6;
        shown["params"]["TLCACHEPARTICLE_PROPERTIES"] = {{"list", Entries({{"particle temperature", 0}})}};
        children.push_back(own);
        children.push_back(shown);
      });
}

// Played back from files without their sampled temperature (6), the tracers get it sampled on
// every played frame as the recording sampled it; from files that hold it, they carry the file's.
TEST(ParticleCacheRun, PlayedTracersAreSampledWhatTheirFileLacked) {
  struct Case {
    const char* name;
    nlohmann::json listed;
  };
  const Case cases[] = {
      {"file without temperature", Entries({{"scale variation", 0}})},
      {"file with temperature", Entries({{"particle temperature", 0}, {"scale variation", 0}})},
  };
  std::vector<std::uintmax_t> bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tolum_process::FreshFolder(TOLUM_SCRATCH, "ParticleCachePlayedTracers", c.name);
    const fs::path recorded = dir / "recorded", played = dir / "played";
    const fs::path record = tolum_process::WriteText(TracerScene(1, c.listed), dir / "record.json");
    const fs::path play = tolum_process::WriteText(TracerScene(0, c.listed), dir / "play.json");
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, record, 0, 3, recorded, 3), 0) << tolum_process::Said(recorded);
    fs::create_directories(played);
    for (int f = 0; f <= 3; ++f) fs::copy_file(FrameFile(recorded, "tracers", f), FrameFile(played, "tracers", f));
    bytes.push_back(fs::file_size(FrameFile(recorded, "tracers", 3)));
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, play, 0, 3, played, 3), 0) << tolum_process::Said(played);
    const std::string said = tolum_process::Said(played);
    for (int f = 0; f <= 3; ++f) {
      EXPECT_TRUE(tolum_process::Has(said, FrameFile(played, "tracers", f).filename().string())) << f << said;
      const std::string theirs = ReadFile(tolum_process::CacheFrame(recorded, "shown", f, "pda"));
      EXPECT_TRUE(tolum_process::Has(theirs, "temp")) << "frame " << f;
      EXPECT_TRUE(ReadFile(tolum_process::CacheFrame(played, "shown", f, "pda")) == theirs) << "frame " << f;
    }
  }
  // The file without it is the smaller.
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_LT(bytes[0], bytes[1]);
}

}  // namespace
