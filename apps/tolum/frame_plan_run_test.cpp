// One plan decides which frames of a run play: a recorded frame plays only when the record marks it
// as holding the whole state and its files are as listed; every other frame, in the main loop as
// on the way back, is simulated whole from the frame before. So a run that goes on from a
// recording, from any frame, gives the unbroken run's frames, whatever its caches hold: part of the
// state, a state that misses what an operator carries, nothing at all (a cache that only records),
// or everything. The scene's start is executed once and a recorded frame at most once a run, and a
// stop at any moment leaves every file the record lists as listed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "run_record.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tolum_process::CacheFrame;
using tolum_process::Has;
using tolum_process::ReadFile;
using tolum_process::RunFrames;
using tolum_process::Said;
using tolum_process::StatsFile;
using tolum_process::WriteText;

constexpr int kWorkers = 2;

fs::path Scratch(const std::string& name) { return tolum_process::FreshFolder(TOLUM_SCRATCH, "FramePlanRun", name); }

std::string Example(const char* name) { return std::string(TOLUM_EXAMPLES) + "/" + name + ".json"; }

// Each file the record of `out` lists that is not there as listed (its size and hash), and each
// file of `before` (an earlier record's files with their digests) that is neither as it was nor
// listed anew; empty when every one is.
std::vector<std::string> FilesNotAsListed(const fs::path& out, const std::map<std::string, tolum::RecordedFile>& before = {}) {
  tolum::RunRecord record;
  std::string why;
  if (tolum::ReadRunRecord(out, record, why) != tolum::RecordRead::Read) return {"the record: " + why};
  std::vector<std::string> faults;
  std::map<std::string, bool> listed;
  for (LLONG frame : record.frames)
    for (const tolum::RecordedFile& f : record.FilesOf(frame)) {
      if (f.pending) continue;
      listed[f.path] = true;
      tolum::RecordedFile now;
      if (!tolum::FileDigest(out / f.path, now, why)) faults.push_back(f.path + ": " + why);
      else if (now.size != f.size || now.hash != f.hash) faults.push_back(f.path + " is not as listed");
    }
  for (const auto& [path, was] : before) {
    if (listed.count(path)) continue;
    tolum::RecordedFile now;
    if (!tolum::FileDigest(out / path, now, why) || now.size != was.size || now.hash != was.hash)
      faults.push_back(path + ", listed before, is neither as it was nor listed anew");
  }
  return faults;
}

// The files of the frames the record of `out` lists complete, by path.
std::map<std::string, tolum::RecordedFile> Listed(const fs::path& out) {
  tolum::RunRecord record;
  std::string why;
  std::map<std::string, tolum::RecordedFile> files;
  if (tolum::ReadRunRecord(out, record, why) != tolum::RecordRead::Read) return files;
  for (LLONG frame : record.frames)
    for (const tolum::RecordedFile& f : record.FilesOf(frame))
      if (!f.pending) files[f.path] = f;
  return files;
}

// The scenes: each example at a few cells a side, cached as the case says.

// The CSG smoke, its cache holding `cached`.
std::string CsgSmoke(int frames, const std::vector<std::string>& cached) {
  return tolum_process::SmallExampleScene(Example("csg_smoke"), frames, 0.4, [&](Json& sim, Json&) {
    for (auto& c : sim["children"])
      if (c["type"] == "GOP::Cacher") c["params"]["TLCACHE_OBJECTS"] = {{"list", cached}};
  });
}

// The follow-spline example, both groups in a particle cache that leaves out the properties the
// follow operator keeps on them; cells of 0.2, the largest that fill the travellers' ball.
std::string FollowSpline(int frames) {
  return tolum_process::SmallExampleScene(Example("follow_spline"), frames, 0.2, [](Json& sim, Json&) {
    sim["children"].push_back(tolum_process::ParticleCache(Json::array({Json::array({"travellers", 1}),
                                                                        Json::array({"drifters", 1})}),
                                                           "spline"));
  });
}

// The smoke plume, its grid cache recording gas, smoke and temperature and never playing them.
std::string RecordingPlume(int frames) {
  Json scene = Json::parse(tolum_process::SmokePlumeCiScene(Example("smoke_plume"), frames));
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene")
      object["children"].push_back(tolum_process::GridCache({"gas", "smoke", "temperature"}, "Record"));
  return scene.dump(1);
}

// The dam break cached whole (its particles in the cache's own format, its liquid in a grid
// cache), its simulation switched on at frame 1: at frame 0 nothing carries.
std::string LateDamBreak(int frames) {
  Json scene = Json::parse(tolum_process::LosslessDamBreakScene(Example("dam_break"), frames, 0.4));
  scene["animation"] = {{"sim", {{"ID_BASEOBJECT_GENERATOR_FLAG", Json::array({Json::array({0, false}),
                                                                               Json::array({1, true})})}}}};
  return scene.dump(1);
}

// The fire, every grid of it cached.
std::string CachedFire(int frames) {
  return tolum_process::SmallExampleScene(Example("fire"), frames, 0.4, [](Json& sim, Json&) {
    sim["children"].push_back(tolum_process::GridCache({"gas", "fire", "fuel", "smoke", "temperature"}));
  });
}

// The foam dam break, foam made from the first frames on, the liquid's grid and the water and both
// foam groups cached, no property listed.
std::string CachedFoam(int frames) {
  return tolum_process::SmallExampleScene(Example("foam_dam_break"), frames, 0.4, [](Json& sim, Json&) {
    for (auto& c : sim["children"]) tolum_process::LowFoamThresholds(c);
    sim["children"].push_back(tolum_process::GridCache({"liquid"}, "Both", "liquid"));
    sim["children"].push_back(tolum_process::ParticleCache(
        Json::array({Json::array({"water", 2}), Json::array({"foam group", 8}), Json::array({"particle foam group", 8})}),
        "water"));
  });
}

// The foam dam break with the example's own caches, which hold all it keeps; foam made from the
// first frames on.
std::string FoamCachedWhole(int frames) {
  return tolum_process::SmallExampleScene(
      Example("foam_dam_break"), frames, 0.4,
      [](Json& sim, Json&) {
        for (auto& c : sim["children"]) tolum_process::LowFoamThresholds(c);
      },
      true);
}

// The mesh emitter, its points in a particle cache.
std::string CachedMeshEmitter(int frames) {
  return tolum_process::SmallExampleScene(Example("mesh_emitter"), frames, 0.4, [](Json& sim, Json&) {
    sim["children"].push_back(tolum_process::ParticleCache(Json::array({Json::array({"points", 8})}), "points"));
  });
}

// A run into a copy of the recording: its options and frames.
struct Goes {
  std::string options;
  int first, last;
  int playsFrom = -1;  // the recorded frame the run goes on from, played and proved; -1 unasked
};

struct Case {
  const char* name;
  std::function<std::string(int frames)> scene;
  int frames;     // of the unbroken run, from frame 0
  int recorded;   // frames 0..recorded-1 recorded first
  std::vector<Goes> runs;
  bool geometry = false;  // the runs write geometry, compared too
};

const Case kCases[] = {
    // Only the smoke is cached: no frame holds the gas, each is simulated whole, none plays its smoke.
    {"PartOfTheStateCached", [](int f) { return CsgSmoke(f, {"smoke"}); }, 7, 4,
     {{"--resume", 0, 6}, {"", 0, 6}}},
    // The follow operator's properties are in no file: the run goes back to the scene's start.
    {"ParticlePropertiesNotCached", FollowSpline, 8, 4, {{"--resume", 6, 7}}},
    // A cache that only records holds nothing: the way back simulates from the start, once.
    {"ACacheThatOnlyRecords", RecordingPlume, 7, 4, {{"--resume", 6, 6}}},
    // The one-way coupling tag's motion is in no cache: the floating cube follows from the start.
    {"ATagsMotionNotCached", [](int f) { return CsgSmoke(f, {"gas", "smoke", "temperature"}); }, 8, 4,
     {{"--resume --geometry", 6, 7}}, true},
    // Nothing carries at frame 0, so nothing of it is missed; the run goes back to frame 2, whose caches
    // hold it all, never on from frame 0's state.
    {"NothingCarriesAtTheStart", LateDamBreak, 6, 3, {{"--resume", 5, 5}}},
    // After a played frame the combustion's expansion goes on as in the unbroken run.
    {"EveryGridOfAFireCached", CachedFire, 8, 4, {{"--resume", 6, 7, 3}}},
    // The expansion the first burning frame leaves for the next pressure solve is in the gas's cache.
    {"TheFirstBurningFramePlays", CachedFire, 6, 2, {{"--resume", 2, 5, 1}}},
    // Foam made after a played frame as in the unbroken run.
    {"LiquidAndFoamCached", CachedFoam, 8, 4, {{"--resume", 6, 7}}},
    // The generators' level sets are made anew from the played frame's sources, the foam and the
    // random vectors of its shapes are played as recorded: the run goes on from the last recorded frame.
    {"LiquidAndFoamCachedWhole", FoamCachedWhole, 8, 4, {{"--resume", 6, 7, 3}}},
    // The scene's start executed once: its emission counted once.
    {"EmittedParticlesCached", CachedMeshEmitter, 8, 4, {{"--resume", 6, 7}}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FramePlanRun : public testing::TestWithParam<Case> {};

// The recording, then each run into a copy of it: exit 0, one line for each frame executed, and each
// frame asked equals the unbroken run's: grid statistics, particle statistics and geometry byte for
// byte (the particle caches write their own format, which keeps every bit). Every file listed
// before is as listed, or listed anew.
TEST_P(FramePlanRun, AGoingOnRunEqualsTheUnbrokenRun) {
  const Case& c = GetParam();
  const std::string text = c.scene(c.frames);
  const tolum_process::ExampleRun unbroken = tolum_process::SharedExampleRun(
      TOLUM_EXE, std::string("plan_") + c.name, text, TOLUM_SCRATCH, kWorkers, c.frames, c.geometry ? "--geometry" : "");
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  const fs::path dir = Scratch(c.name);
  const fs::path scene = WriteText(text, dir / "scene.json"), recorded = dir / "recorded";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, c.recorded - 1, recorded, kWorkers), 0) << Said(recorded);
  const std::map<std::string, tolum::RecordedFile> before = Listed(recorded);
  ASSERT_FALSE(before.empty());
  // What the frames asked show must move from frame to frame.
  const Goes& any = c.runs.front();
  ASSERT_NE(unbroken.grids[std::size_t(any.last)] + unbroken.particles[std::size_t(any.last)],
            unbroken.grids[1] + unbroken.particles[1]);

  for (const Goes& g : c.runs) {
    SCOPED_TRACE("--frames " + std::to_string(g.first) + ".." + std::to_string(g.last) + " " + g.options);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::copy(recorded, out, fs::copy_options::recursive);
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, g.first, g.last, out, kWorkers, g.options + " --grid-stats --particle-stats"), 0)
        << Said(out);
    const std::string said = Said(out);
    // The scene's start executed once, each recorded frame at most once: each frame has one line.
    for (int f = 0; f <= g.last; ++f)
      EXPECT_LE(tolum_process::Occurrences(said, "tolum: frame " + std::to_string(f) + " ("), 1) << said;
    if (g.playsFrom >= 0) {
      EXPECT_TRUE(Has(said, "went back to frame " + std::to_string(g.playsFrom) + ",")) << said;
      EXPECT_TRUE(Has(said, "tolum: frame " + std::to_string(g.playsFrom) + " (on the way to frame " +
                                std::to_string(g.first) + "): played"))
          << said;
      EXPECT_FALSE(Has(said, "tolum: warning")) << said;
    }
    for (int f = g.first; f <= g.last; ++f) {
      const std::string grids = ReadFile(StatsFile(out / "grids", f)), particles = ReadFile(StatsFile(out / "particles", f));
      EXPECT_TRUE(grids == unbroken.grids[std::size_t(f)])
          << "grids of frame " << f << ":\n" << grids << "against\n" << unbroken.grids[std::size_t(f)] << said;
      EXPECT_TRUE(particles == unbroken.particles[std::size_t(f)])
          << "particles of frame " << f << ":\n" << particles << "against\n" << unbroken.particles[std::size_t(f)] << said;
      if (!c.geometry) continue;
      char tail[16];
      std::snprintf(tail, sizeof tail, "_%04d.obj", f);
      int objects = 0;
      for (const auto& e : fs::directory_iterator(unbroken.out / "geometry")) {
        const std::string name = e.path().filename().string();
        if (name.size() < 9 || name.compare(name.size() - 9, 9, tail) != 0) continue;
        ++objects;
        EXPECT_TRUE(ReadFile(out / "geometry" / name) == ReadFile(e.path())) << name << " differs\n" << said;
      }
      EXPECT_GT(objects, 0);
    }
    EXPECT_EQ(FilesNotAsListed(out, before), std::vector<std::string>{}) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FramePlanRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The resume of the plume whose cache only records, stopped right after a file lands in each of its
// phases: on the way back while a recorded frame is simulated again, while a frame past the
// recording is, as the record takes a frame, and in the main loop. Each ends with exit 130 and
// every file the record lists as it says.
TEST(FramePlanStop, AStopInAnyPhaseLeavesEveryListedFileAsListed) {
  constexpr int kFrames = 7;
  const fs::path dir = Scratch("stop");
  const fs::path scene = WriteText(RecordingPlume(kFrames), dir / "plume.json"), recorded = dir / "recorded";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, recorded, kWorkers), 0) << Said(recorded);
  const std::map<std::string, tolum::RecordedFile> before = Listed(recorded);
  const struct {
    const char* phase;
    std::string seam;
  } cases[] = {
      {"a recorded frame simulated again on the way back", "stop " + CacheFrame("", "tolum_grid_c4d", 2).string() + " 1"},
      {"a frame past the recording on the way back", "stop " + CacheFrame("", "tolum_grid_c4d", 5).string() + " 1"},
      // The record is written as the run begins, then after each frame: the fourth is frame 2's.
      {"the record taking a frame on the way back", "stop run.txt 4"},
      {"the main loop", "stop " + CacheFrame("", "tolum_grid_c4d", 6).string() + " 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::copy(recorded, out, fs::copy_options::recursive);
    EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 6, 6, out, kWorkers, "--resume",
                        tolum_process::SeamEnvironment(TOLUM_RENAME_SEAM, c.seam)),
              130)
        << Said(out);
    EXPECT_EQ(FilesNotAsListed(out, before), std::vector<std::string>{}) << Said(out);
  }
}

// A recording without pictures, run again with pictures and killed right after frame 2's picture
// landed, then resumed without pictures: frame 2 completes, and no picture is left that the record
// does not list as a file of a frame complete.
TEST(FramePlanKill, NoPendingPictureOutlivesTheFrameThatDropsIt) {
  const fs::path dir = Scratch("picture");
  Json json = Json::parse(tolum_process::SmokePlumeCiScene(Example("smoke_plume"), 4));
  for (auto& object : json["objects"])
    if (object["type"] == "Tolum Scene") object["children"].push_back(tolum_process::GridCache({"gas", "smoke", "temperature"}));
  const fs::path scene = WriteText(json.dump(1), dir / "plume.json"), out = dir / "out";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, out, kWorkers), 0) << Said(out);
  const int code = RunFrames(TOLUM_EXE, scene, 0, 3, out, kWorkers, "--render",
                             tolum_process::SeamEnvironment(TOLUM_RENAME_SEAM, "kill 0002.png 1"));
  ASSERT_TRUE(code == -1 || code == 128 + SIGKILL) << code << "\n" << Said(out);
  ASSERT_TRUE(fs::exists(out / "render" / "0002.png"));
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, out, kWorkers, "--resume"), 0) << Said(out);
  const std::map<std::string, tolum::RecordedFile> listed = Listed(out);
  std::vector<std::string> unlisted;
  for (const auto& e : fs::directory_iterator(out / "render"))
    if (!listed.count("render/" + e.path().filename().string())) unlisted.push_back(e.path().filename().string());
  EXPECT_EQ(unlisted, std::vector<std::string>{}) << Said(out) << ReadFile(out / "run.txt");
}

// A cache that records into a folder of its own writes no file of the run's: the run names the
// cache and the folder in one line, and --overwrite leaves its files.
TEST(FramePlanFolder, ACacheRecordingOutsideTheFolderIsNamedAndItsFilesStay) {
  const fs::path dir = Scratch("outside");
  const fs::path own = dir / "own cache";
  fs::create_directories(own);
  Json json = Json::parse(tolum_process::SmokePlumeCiScene(Example("smoke_plume"), 2));
  for (auto& object : json["objects"])
    if (object["type"] == "Tolum Scene") {
      Json cache = tolum_process::GridCache({"gas", "smoke", "temperature"});
      cache["name"] = "Outside Cache";
      cache["params"]["TLCACHE_FOLDERCHOICE"] = 1;
      cache["params"]["TLCACHE_FOLDER"] = own.string();
      object["children"].push_back(cache);
    }
  const fs::path scene = WriteText(json.dump(1), dir / "plume.json"), out = dir / "out";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers), 0) << Said(out);
  bool named = false;
  for (const std::string& line : tolum_process::Lines(Said(out)))
    named = named || (Has(line, "tolum_grid_c4d") && Has(line, own.string()));
  EXPECT_TRUE(named) << Said(out);
  const std::map<std::string, std::string> files = tolum_process::FolderFiles(own);
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers, "--overwrite"), 0) << Said(out);
  EXPECT_TRUE(tolum_process::FolderFiles(own) == files) << Said(out);
}

// The files a cache of this folder's earlier run wrote outside it are that run's too: an edited
// scene's --overwrite simulates every frame rather than play them, the cache writes them anew, and
// its grids and pictures are those of a fresh run of the edited scene.
TEST(FramePlanFolder, AnEditedScenesOverwriteNeverPlaysTheFilesTheEarlierRunWroteOutside) {
  const fs::path dir = Scratch("outside_edited");
  const auto plume = [&](double radius, const fs::path& own) {
    fs::create_directories(own);
    Json json = Json::parse(tolum_process::SmokePlumeCiScene(Example("smoke_plume"), 4));
    for (auto& object : json["objects"]) {
      if (object["id"] == "ball") object["params"]["PRIM_SPHERE_RAD"] = radius;
      if (object["type"] != "Tolum Scene") continue;
      Json cache = tolum_process::GridCache({"gas", "smoke", "temperature"});
      cache["params"]["TLCACHE_FOLDERCHOICE"] = 1;
      cache["params"]["TLCACHE_FOLDER"] = own.string();
      object["children"].push_back(cache);
    }
    return json.dump(1);
  };
  const fs::path own = dir / "own cache", scene = dir / "plume.json", out = dir / "out";
  WriteText(plume(60, own), scene);
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, out, kWorkers, "--render --grid-stats"), 0) << Said(out);
  const std::map<std::string, std::string> earlier = tolum_process::FolderFiles(own);
  ASSERT_EQ(earlier.size(), 4u);
  WriteText(plume(45, own), scene);
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, out, kWorkers, "--overwrite --render --grid-stats"), 0) << Said(out);
  for (int f = 0; f < 4; ++f)
    EXPECT_TRUE(Has(Said(out), "tolum: frame " + std::to_string(f) + " (" + std::to_string(f + 1) + " of 4): simulated"))
        << "frame " << f << "\n" << Said(out);
  EXPECT_TRUE(Has(Said(out), "4 frames (4 simulated, 0 played)")) << Said(out);

  const fs::path freshOwn = dir / "fresh cache", freshScene = dir / "fresh.json", fresh = dir / "fresh";
  WriteText(plume(45, freshOwn), freshScene);
  ASSERT_EQ(RunFrames(TOLUM_EXE, freshScene, 0, 3, fresh, kWorkers, "--render --grid-stats"), 0) << Said(fresh);
  for (const char* what : {"grids", "render"})
    EXPECT_TRUE(tolum_process::FolderFiles(out / what) == tolum_process::FolderFiles(fresh / what)) << what;
  EXPECT_TRUE(tolum_process::FolderFiles(own) == tolum_process::FolderFiles(freshOwn)) << "not written anew";
  EXPECT_FALSE(tolum_process::FolderFiles(own) == earlier);
  tolum::RunRecord record;
  std::string why;
  ASSERT_EQ(tolum::ReadRunRecord(out, record, why), tolum::RecordRead::Read) << why;
  EXPECT_EQ(record.OutsideFrameOf(CacheFrame(fs::weakly_canonical(own), "tolum_grid_c4d", 2).string()), 2);
}

}  // namespace
