// Which files a frame plays and which hold it. A frame, played or simulated, sees exactly the files
// the unbroken run had written by then: a cache that reads other frames' files (a frame offset, a
// fixed frame, reverse, a particle time scale) finds none of a later frame of an earlier run. A
// frame is held only by files the record lists as the run's own: files kept in a folder outside the
// run's, or given to play, play as found and make no frame whole. Each case runs the unbroken run U
// (frames 0..7), records 0..3 and goes on from that recording twice, R (--resume 6..7) and R2
// (--resume 0..7): their statistics equal U's byte for byte, and each frame plays what U's did,
// but for the frames the record marks whole, which play their own file. Two caches that would write
// one file refuse the run before its first frame.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "run_record.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tolum_process::Has;
using tolum_process::ReadFile;
using tolum_process::RunFrames;
using tolum_process::Said;
using tolum_process::StatsFile;
using tolum_process::WriteText;

constexpr int kWorkers = 2;
constexpr int kFrames = 8;
constexpr int kRecorded = 4;
constexpr const char* kStats = "--grid-stats --particle-stats";

fs::path Scratch(const std::string& name) { return tolum_process::FreshFolder(TOLUM_SCRATCH, "FrameFilesRun", name); }

std::string Example(const char* name) { return std::string(TOLUM_EXAMPLES) + "/" + name + ".json"; }

// The plume at the CI size with `children` added to its simulation.
std::string Plume(const std::vector<Json>& children) {
  Json scene = Json::parse(tolum_process::SmokePlumeCiScene(Example("smoke_plume"), kFrames));
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene")
      for (const Json& c : children) object["children"].push_back(c);
  return scene.dump(1);
}

// The plume, its gas, smoke and temperature in one grid cache with `params` added.
std::string CachedPlume(const Json& params = Json::object()) {
  Json cache = tolum_process::GridCache({"gas", "smoke", "temperature"});
  cache["params"].update(params);
  return Plume({cache});
}

// The folder a cache of the case keeps its files in, outside the run's.
fs::path OwnFolder(const fs::path& dir) { return dir / "cache folder"; }

// What each frame line of a run's output says it played: the files' names, "" for none.
std::map<int, std::string> PlayedFiles(const std::string& said) {
  std::map<int, std::string> played;
  for (const std::string& line : tolum_process::Lines(said)) {
    if (line.rfind("tolum: frame ", 0) != 0) continue;
    std::size_t digits = 13;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (line.compare(digits, 2, " (") != 0) continue;  // not a frame's own line
    const int frame = std::atoi(line.c_str() + 13);
    const std::size_t from = line.find("played from ");
    const std::size_t open = line.find(" (", from), close = line.find(')', open);
    played[frame] = from == std::string::npos || close == std::string::npos ? "" : line.substr(open + 2, close - open - 2);
  }
  return played;
}

struct Case {
  const char* name;
  std::function<std::string(const fs::path& dir)> scene;
  std::string stem;      // of the cache's files, for the frames that play whole
  std::set<LLONG> whole;  // the frames of the recording its record marks whole
  // Before the recording into `out`: the files given to play, from U's folder.
  std::function<void(const fs::path& unbroken, const fs::path& out)> give = {};
  // Before the unbroken run, the recording and each run after it: a user empties the folder of the
  // cache's own or takes away the files given to play (`out`: the run's folder).
  std::function<void(const fs::path& dir, const fs::path& out)> clear = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void EmptyOwnFolder(const fs::path& dir, const fs::path&) {
  fs::remove_all(OwnFolder(dir));
  fs::create_directories(OwnFolder(dir));
}

const Case kCases[] = {
    // Each frame reads the file of the frame two on: U reads none.
    {"AFrameOffset", [](const fs::path&) { return CachedPlume({{"TLCACHE_FRAMEOFFSET", 2}}); }, "tolum_grid_c4d", {}},
    // Frame 2's file, played from frame 3 on; frame 2 itself holds the state and plays whole.
    {"AFixedFrame", [](const fs::path&) { return CachedPlume({{"TLCACHE_FIXEDFRAME", 2}}); }, "tolum_grid_c4d", {2}},
    // Mirrored into the frames on disk: only frame 0 reads its own file.
    {"Reverse", [](const fs::path&) { return CachedPlume({{"TLCACHE_REVERSE", true}}); }, "tolum_grid_c4d", {0}},
    // Frame F reads the file of frame 2F.
    {"AParticleTimeScale",
     [](const fs::path&) {
       return tolum_process::SmallExampleScene(Example("mesh_emitter"), kFrames, 0.4, [](Json& sim, Json&) {
         Json cache = tolum_process::ParticleCache(Json::array({Json::array({"points", 8})}), "points");
         cache["params"]["TLCACHEPARTICLE_TIMESCALE"] = 2.0;
         sim["children"].push_back(cache);
       });
     },
     "points", {}},
    // A folder of the cache's own, emptied by the user after the recording: the way back never plays
    // a frame from what is no longer there.
    {"AFolderOutsideTheRun",
     [](const fs::path& dir) {
       return CachedPlume({{"TLCACHE_FOLDERCHOICE", 1}, {"TLCACHE_FOLDER", OwnFolder(dir).string()}});
     },
     "tolum_grid_c4d", {}, {}, EmptyOwnFolder},
    // A folder of the cache's own that is a link to the run's folder: it is that folder, its files the
    // run's own, so the recorded frames hold the state. The link is pointed at each run's folder.
    {"AFolderThatLinksToTheRun",
     [](const fs::path& dir) {
       return CachedPlume({{"TLCACHE_FOLDERCHOICE", 1}, {"TLCACHE_FOLDER", (dir / "link to the run").string()}});
     },
     "tolum_grid_c4d", {0, 1, 2, 3}, {},
     [](const fs::path& dir, const fs::path& out) {
       fs::create_directories(out);
       fs::remove(dir / "link to the run");
       fs::create_directory_symlink(out, dir / "link to the run");
     }},
    // U's files of frames 0..3 copied into the folder and played there, then taken away by the user.
    {"FilesGivenToPlay", [](const fs::path&) { return CachedPlume(); }, "tolum_grid_c4d", {},
     [](const fs::path& unbroken, const fs::path& out) {
       fs::create_directories(out);
       for (int f = 0; f < kRecorded; ++f) {
         const fs::path file = tolum_process::CacheFrame(unbroken, "tolum_grid_c4d", f);
         fs::copy_file(file, out / file.filename());
       }
     },
     [](const fs::path&, const fs::path& out) {
       for (int f = 0; f < kRecorded; ++f) fs::remove(tolum_process::CacheFrame(out, "tolum_grid_c4d", f));
     }},
};

class FrameFilesRun : public testing::TestWithParam<Case> {};

TEST_P(FrameFilesRun, AGoingOnRunSeesWhatTheUnbrokenRunSaw) {
  const Case& c = GetParam();
  const fs::path dir = Scratch(c.name);
  const fs::path scene = WriteText(c.scene(dir), dir / "scene.json");
  const auto clear = [&](const fs::path& out) {
    if (c.clear) c.clear(dir, out);
  };
  const fs::path unbroken = dir / "unbroken";
  clear(unbroken);
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, kFrames - 1, unbroken, kWorkers, kStats), 0) << Said(unbroken);
  const std::map<int, std::string> unbrokenPlayed = PlayedFiles(Said(unbroken));
  ASSERT_EQ(unbrokenPlayed.size(), std::size_t(kFrames)) << Said(unbroken);
  // What the frames asked show must move from frame to frame.
  ASSERT_NE(ReadFile(StatsFile(unbroken / "grids", 7)) + ReadFile(StatsFile(unbroken / "particles", 7)),
            ReadFile(StatsFile(unbroken / "grids", 1)) + ReadFile(StatsFile(unbroken / "particles", 1)));

  const fs::path recorded = dir / "recorded";
  clear(recorded);
  if (c.give) c.give(unbroken, recorded);
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, kRecorded - 1, recorded, kWorkers, kStats), 0) << Said(recorded);
  tolum::RunRecord record;
  std::string why;
  ASSERT_EQ(tolum::ReadRunRecord(recorded, record, why), tolum::RecordRead::Read) << why;
  EXPECT_EQ(record.whole, c.whole) << ReadFile(recorded / "run.txt");
  if (c.give) {
    EXPECT_FALSE(PlayedFiles(Said(recorded))[0].empty()) << "the given files were not played\n" << Said(recorded);
  }

  for (const int first : {6, 0}) {
    SCOPED_TRACE("--resume --frames " + std::to_string(first) + ".." + std::to_string(kFrames - 1));
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::copy(recorded, out, fs::copy_options::recursive);
    clear(out);
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, first, kFrames - 1, out, kWorkers, std::string("--resume ") + kStats), 0)
        << Said(out);
    const std::string said = Said(out);
    for (int f = first; f < kFrames; ++f) {
      const std::string grids = ReadFile(StatsFile(out / "grids", f)), particles = ReadFile(StatsFile(out / "particles", f));
      EXPECT_TRUE(grids == ReadFile(StatsFile(unbroken / "grids", f)))
          << "grids of frame " << f << ":\n" << grids << "against\n" << ReadFile(StatsFile(unbroken / "grids", f)) << said;
      EXPECT_TRUE(particles == ReadFile(StatsFile(unbroken / "particles", f)))
          << "particles of frame " << f << ":\n" << particles << said;
    }
    // The frames executed: all, or the scene's start and from the whole frame R goes back to on;
    // each plays what U's did, a whole frame its own file.
    const LLONG base = first == 6 && !c.whole.empty() ? *c.whole.rbegin() : 0;
    std::set<int> executed = {0};
    for (int f = int(base); f < kFrames; ++f) executed.insert(f);
    const std::map<int, std::string> played = PlayedFiles(said);
    std::set<int> lines;
    for (const auto& [frame, files] : played) lines.insert(frame);
    EXPECT_EQ(lines, executed) << said;
    for (const auto& [frame, files] : played) {
      const std::string expected =
          c.whole.count(frame) ? tolum_process::CacheFrame("", c.stem, frame).string() : unbrokenPlayed.at(frame);
      EXPECT_EQ(files, expected) << "frame " << frame << "\n" << said;
    }
    if (first == 6) {
      const std::string back = c.whole.empty() || *c.whole.rbegin() == 0
                                   ? std::string("went back to the scene's start")
                                   : "went back to frame " + std::to_string(*c.whole.rbegin()) + ",";
      EXPECT_TRUE(Has(said, back)) << back << "\n" << said;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameFilesRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Two caches that would write one file: the run is refused before its first frame with one line
// naming both and the file, and nothing is written: no cache file, no frame in the record.
TEST(SharedCacheFile, TwoCachesThatWouldWriteOneFileAreRefused) {
  const struct {
    const char* name;
    std::string scene;
    std::vector<std::string> caches;
    std::string file;
  } cases[] = {
      {"two grid caches of the default name",
       Plume({tolum_process::GridCache({"gas", "smoke"}),
              [] {
                Json temperature = tolum_process::GridCache({"temperature"});
                temperature["id"] = "temperature cache";
                temperature["name"] = "Temperature Cache";
                return temperature;
              }()}),
       {"Smoke Plume/Grid Cache", "Smoke Plume/Temperature Cache"}, "tolum_grid_c4d00000.cache"},
      {"a grid and a particle cache named water",
       Plume({tolum_process::GridCache({"gas", "smoke", "temperature"}, "Both", "water"),
              {{"id", "water"}, {"type", "Particle Group"}, {"name", "Water"}},
              tolum_process::ParticleCache(Json::array({Json::array({"water", 2})}), "water")}),
       {"Smoke Plume/Grid Cache", "Smoke Plume/Particle Cache"}, "water00000.cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = Scratch("refused");
    const fs::path scene = WriteText(c.scene, dir / "scene.json"), out = dir / "out";
    EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, kFrames - 1, out, kWorkers, kStats), 1) << Said(out);
    const std::string said = Said(out);
    int lines = 0;
    for (const std::string& line : tolum_process::Lines(said))
      lines += Has(line, c.caches[0]) && Has(line, c.caches[1]) && Has(line, (out / c.file).string());
    EXPECT_EQ(lines, 1) << said;
    std::vector<std::string> written;
    for (const auto& [path, bytes] : tolum_process::FolderFiles(out, {"log.txt"})) written.push_back(path);
    EXPECT_EQ(written, std::vector<std::string>{}) << said;
  }
}

// The same with the second cache's folder a link to the run's folder: both would write one file.
TEST(SharedCacheFile, ACacheFolderThatLinksToTheRunsFolderIsThatFolder) {
  const fs::path dir = Scratch("linked"), out = dir / "out";
  fs::create_directories(out);
  fs::create_directory_symlink(out, dir / "link");
  Json temperature = tolum_process::GridCache({"temperature"});
  temperature["id"] = "temperature cache";
  temperature["name"] = "Temperature Cache";
  temperature["params"]["TLCACHE_FOLDERCHOICE"] = 1;
  temperature["params"]["TLCACHE_FOLDER"] = (dir / "link").string();
  const fs::path scene = WriteText(Plume({tolum_process::GridCache({"gas", "smoke"}), temperature}), dir / "scene.json");
  EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, kFrames - 1, out, kWorkers, kStats), 1) << Said(out);
  const std::string said = Said(out);
  int lines = 0;
  for (const std::string& line : tolum_process::Lines(said))
    lines += Has(line, "Smoke Plume/Grid Cache") && Has(line, "Smoke Plume/Temperature Cache") &&
             Has(line, (fs::canonical(out) / "tolum_grid_c4d00000.cache").string());
  EXPECT_EQ(lines, 1) << said;
  EXPECT_FALSE(Has(said, "outside")) << said;
}

// A cache whose list names nothing it could hold says so once, in one line, and writes nothing.
TEST(CacheLists, ACacheWithNothingToHoldSaysSoOnce) {
  const fs::path dir = Scratch("nothing to hold"), out = dir / "out";
  Json grids = tolum_process::GridCache({}, "Both", "empty");
  grids["name"] = "Empty Grid Cache";
  Json particles = tolum_process::ParticleCache(Json::array(), "none");
  particles["name"] = "Empty Particle Cache";
  const fs::path scene = WriteText(Plume({grids, particles}), dir / "scene.json");
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers), 0) << Said(out);
  const std::string said = Said(out);
  EXPECT_EQ(tolum_process::Occurrences(said, "Empty Grid Cache holds nothing: it finds no object with grids in its "
                                             "objects (TLCACHE_OBJECTS), so it writes and plays no file"),
            1)
      << said;
  EXPECT_EQ(tolum_process::Occurrences(said, "Empty Particle Cache holds nothing: it finds no particle group in its "
                                             "groups (TLCACHEPARTICLE_GROUPS), so it writes and plays no file"),
            1)
      << said;
  for (const auto& [path, bytes] : tolum_process::FolderFiles(out, {"log.txt"}))
    EXPECT_TRUE(path.rfind("empty", 0) != 0 && path.rfind("none", 0) != 0) << path;
}

}  // namespace
