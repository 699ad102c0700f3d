// The mesh cache through `tolum`, as a user runs it: the dam break example at its CI size (32 cells)
// with a "POP::Cacher" (format 21) on its water and a "MOP::Cacher" on its water mesher, on 3
// workers. Run A records frames 0 to 12; run B plays both caches back and its particle statistics
// and geometry equal A's in every frame; run C, a new process in mode 2 on a folder holding A's
// frames 0 to 6, plays frame 6 and simulates 7 to 12. The liquid's field of A's last step of frame 6
// is in no file: C rebuilds it from the played particles, so its frames stay within a small fraction
// of a cell of A's rather than equal them bit for bit; every one of them has its mesh. A frame
// recorded on 1 and on 8 workers gives the same files.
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
using tolum_process::Bounds;
using tolum_process::FrameFiles;
using tolum_process::LineStartingWith;
using tolum_process::NumberAfter;
using tolum_process::ReadFile;

constexpr int kLast = 12;

nlohmann::json* FindChild(nlohmann::json& children, const char* id) {
  for (auto& c : children)
    if (c["id"] == id) return &c;
  return nullptr;
}

enum class Setup { Record, PlayBack, GoOn };

// The example at its CI size with both caches in `mode` (0 play back, 1 record, 2 both); the water's
// surface reconstructor and mesher are added when the example has none.

fs::path CachedScene(const fs::path& dir, int mode, Setup setup) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/dam_break.json"));
  scene["document"]["maxFrame"] = kLast;
  nlohmann::json* sim = nullptr;
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") sim = &object;
  EXPECT_NE(sim, nullptr);
  (*sim)["params"]["TLSERVER_VOXELSIZE"] = 0.2;
  nlohmann::json& children = (*sim)["children"];
  // The example's own caches give way to the ones this test sets up. A run that goes on keeps the
  // fill emitter, as a user's would: it adds nothing to water the cache played.
  std::vector<const char*> dropped = {"particle cache", "mesh cache"};
  // As the root's cache button sets up a play back: nothing but the cache moves or fills the water.
  if (setup == Setup::PlayBack) {
    dropped.push_back("fill");
    dropped.push_back("move water");
  }
  for (const char* id : dropped)
    for (auto it = children.begin(); it != children.end(); ++it)
      if ((*it)["id"] == id) {
        children.erase(it);
        break;
      }
  if (setup == Setup::PlayBack) {
    if (nlohmann::json* liquid = FindChild(children, "liquid"))
      (*liquid)["params"]["TLLIQUID_GROUPS"] = {{"list", nlohmann::json::array()}};
  }
  if (!FindChild(children, "mesher")) {
    children.push_back(nlohmann::json::parse(R"({ "id": "surface", "type": "Surface Reconstructor",
        "name": "Water Surface", "params": { "TLRECON_GROUP_LINK": { "link": "water" }, "TLRECON_TYPE": 2,
        "TLRECON_KERNEL": { "link": "kernel" }, "TLRECON_DIVISOR": 1.5, "TLRECON_ANISOTROPY_NEIGHBOURS": 256,
        "TLRECON_RADIUS_SCALE": 1.0, "TLRECON_RADIUS_FACTOR": 2.5 } })"));
    children.push_back(nlohmann::json::parse(R"({ "id": "mesher", "type": "Implicit Mesher", "name": "Water Mesh",
        "params": { "TLMESHER_SOURCE": { "link": "surface" }, "TLMESHER_ISO_OFFSET": 0.45 } })"));
    children.push_back(nlohmann::json::parse(R"({ "id": "kernel", "type": "Falloff Kernel", "name": "Water Kernel",
        "params": { "TLKERNEL_TYPE": 11 } })"));
  }
  children.push_back({{"id", "particle cache"},
                      {"type", "POP::Cacher"},
                      {"name", "Particle Cache"},
                      {"params", {{"TLCACHEPARTICLE_MODE", mode},
                                  {"TLCACHEPARTICLE_FORMAT", 21},
                                  {"TLCACHEPARTICLE_GROUPS",
                                   {{"list", nlohmann::json::array({nlohmann::json::array({"water", 2})})}}}}}});
  children.push_back({{"id", "mesh cache"},
                      {"type", "MOP::Cacher"},
                      {"name", "Mesh Cache"},
                      {"params", {{"TLCACHEMESH_MODE", mode}, {"TLCACHEMESH_MESHERS", {{"list", {"mesher"}}}}}}});
  const fs::path path = dir / ("dam_break_mode" + std::to_string(mode) + ".json");
  std::ofstream(path, std::ios::binary) << scene.dump(1);
  return path;
}

int RunTolum(const fs::path& scene, int first, int last, const fs::path& out, int workers) {
  return tolum_process::RunFrames(TOLUM_EXE, scene, first, last, out, workers, "--particle-stats --geometry");
}

fs::path FrameFile(const fs::path& folder, const char* stem, const char* extension, int frame) {
  return tolum_process::CacheFrame(folder, stem, frame, extension);
}
fs::path ParticleFile(const fs::path& folder, int frame) {
  return FrameFile(folder, "tolum_particle_c4d", "cache", frame);
}
fs::path MeshFile(const fs::path& folder, int frame) { return FrameFile(folder, "tolum_mesh_c4d", "mcache", frame); }

std::string Geometry(const fs::path& out, int frame) {
  char name[64];
  std::snprintf(name, sizeof name, "Water_Mesh_%04d.obj", frame);
  return ReadFile(out / "geometry" / name);
}

// A mesh file's first chunk holds a mesh: N, then the chunk's Bool (stream header 12, Long 5,
// chunk start 9, then the Bool's kind and value).
bool HoldsAMesh(const std::string& file) { return file.size() > 12 + 5 + 9 + 2 && file[12 + 5 + 9 + 1] != 0; }

TEST(MeshCacheRun, PlayBackEqualsAndContinuationFollowsTheRecording) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "MeshCacheRun";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path a = dir / "A", b = dir / "B", c = dir / "C";

  ASSERT_EQ(RunTolum(CachedScene(dir, 1, Setup::Record), 0, kLast, a, 3), 0) << ReadFile(a.string() + ".stdout.txt");
  int meshes = 0;
  for (int f = 0; f <= kLast; ++f) {
    ASSERT_TRUE(fs::is_regular_file(ParticleFile(a, f))) << f;
    ASSERT_TRUE(fs::is_regular_file(MeshFile(a, f))) << f;
    meshes += HoldsAMesh(ReadFile(MeshFile(a, f)));
  }
  std::printf("frames whose mesh file holds a mesh: %d of %d\n", meshes, kLast + 1);

  // B plays A's files back in a folder of its own.
  fs::create_directories(b);
  for (const auto& e : fs::directory_iterator(a))
    if (e.path().extension() == ".cache" || e.path().extension() == ".mcache")
      fs::copy_file(e.path(), b / e.path().filename());
  ASSERT_EQ(RunTolum(CachedScene(dir, 0, Setup::PlayBack), 0, kLast, b, 3), 0) << ReadFile(b.string() + ".stdout.txt");
  const std::vector<std::string> recorded = FrameFiles(a / "particles", kLast + 1),
                                 played = FrameFiles(b / "particles", kLast + 1);
  for (int f = 0; f <= kLast; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_FALSE(recorded[f].empty());
    EXPECT_EQ(played[f], recorded[f]);
    const std::string geometry = Geometry(a, f);
    EXPECT_EQ(geometry.empty(), !HoldsAMesh(ReadFile(MeshFile(a, f))));
    EXPECT_TRUE(Geometry(b, f) == geometry) << "the played-back mesh differs";
  }

  // C goes on from frame 6.
  fs::create_directories(c);
  for (int f = 0; f <= 6; ++f) {
    fs::copy_file(ParticleFile(a, f), ParticleFile(c, f));
    fs::copy_file(MeshFile(a, f), MeshFile(c, f));
  }
  ASSERT_EQ(RunTolum(CachedScene(dir, 2, Setup::GoOn), 6, kLast, c, 3), 0) << ReadFile(c.string() + ".stdout.txt");
  // Frame 6 is played and written again unchanged.
  EXPECT_TRUE(ReadFile(ParticleFile(c, 6)) == ReadFile(ParticleFile(a, 6)));
  EXPECT_TRUE(ReadFile(MeshFile(c, 6)) == ReadFile(MeshFile(a, 6)));
  const std::string water = "Dam Break/Water type 2: ";
  const std::vector<std::string> unbroken = FrameFiles(a / "particles", kLast + 1),
                                 goneOn = FrameFiles(c / "particles", kLast + 1);
  int alike = 0;
  for (int f = 7; f <= kLast; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_FALSE(ReadFile(ParticleFile(c, f)).empty());
    const std::string mine = LineStartingWith(goneOn[f], water), theirs = LineStartingWith(unbroken[f], water);
    EXPECT_EQ(NumberAfter(mine, water), NumberAfter(theirs, water));
    // A tenth of the first step's travel: a first step without the field lags by all of it.
    const std::vector<double> near = Bounds(mine), far = Bounds(theirs);
    ASSERT_EQ(near.size(), 6u);
    ASSERT_EQ(far.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(near[i], far[i], 0.005) << i;
    const double speed = NumberAfter(theirs, "speed max ");
    EXPECT_NEAR(NumberAfter(mine, "speed max "), speed, 0.01 * speed);
    alike += ReadFile(ParticleFile(c, f)) == ReadFile(ParticleFile(a, f));
    const std::string mesh = ReadFile(MeshFile(c, f));
    ASSERT_FALSE(mesh.empty());
    EXPECT_EQ(HoldsAMesh(mesh), HoldsAMesh(ReadFile(MeshFile(a, f))));
  }
  std::printf("continued particle files equal to the unbroken run's: %d of %d\n", alike, kLast - 6);
}

TEST(MeshCacheRun, AFrameIsTheSameFileForAnyWorkerCount) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "MeshCacheWorkers";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = CachedScene(dir, 1, Setup::Record);
  constexpr int kFrame = 4;
  for (int workers : {1, 8}) {
    const fs::path out = dir / ("W" + std::to_string(workers));
    ASSERT_EQ(RunTolum(scene, 0, kFrame, out, workers), 0) << ReadFile(out.string() + ".stdout.txt");
  }
  const std::string particles = ReadFile(ParticleFile(dir / "W1", kFrame));
  ASSERT_GT(particles.size(), 1000u);
  EXPECT_TRUE(particles == ReadFile(ParticleFile(dir / "W8", kFrame)));
  const std::string mesh = ReadFile(MeshFile(dir / "W1", kFrame));
  ASSERT_FALSE(mesh.empty());
  EXPECT_TRUE(mesh == ReadFile(MeshFile(dir / "W8", kFrame)));
}

}  // namespace
