// A run's frames are of one history: a run goes on only from a state its caches hold, a frame's
// files are the run's own from the moment they land (so a kill at any point passes none of them to
// another run as given), and every frame, on the way back too, is checked and recorded alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "run_record.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tolum_process::CacheFrame;
using tolum_process::Has;
using tolum_process::LineStartingWith;
using tolum_process::ReadFile;
using tolum_process::RunFrames;
using tolum_process::Said;
using tolum_process::StatsFile;
using tolum_process::WriteText;

constexpr int kWorkers = 2;

fs::path Scratch(const std::string& name) { return tolum_process::FreshFolder(TOLUM_SCRATCH, "RunHistory", name); }

// The smoke plume at 16 cells a side, `frames` frames, its grid cache recording `cached` (none: no
// cache).
std::string Plume(int frames, const std::vector<std::string>& cached) {
  Json scene = Json::parse(tolum_process::SmokePlumeCiScene(TOLUM_EXAMPLES "/smoke_plume.json", frames));
  if (!cached.empty())
    for (auto& object : scene["objects"])
      if (object["type"] == "Tolum Scene")
        object["children"].push_back({{"id", "cache"},
                                      {"type", "GOP::Cacher"},
                                      {"name", "Grid Cache"},
                                      {"params", {{"TLCACHE_MODE", "Both"}, {"TLCACHE_OBJECTS", {{"list", cached}}}}}});
  return scene.dump(2);
}

const std::vector<std::string> kWholePlume = {"gas", "smoke", "temperature"};

// `tolum run` with the rename seam loaded (see testdata/rename_seam).
int RunCut(const fs::path& scene, int first, int last, const fs::path& out, const std::string& seam,
           const std::string& options = {}) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string env = "LD_PRELOAD='" + std::string(TOLUM_RENAME_SEAM) + "' TOLUM_RENAME_SEAM='" + seam +
                          "' ASAN_OPTIONS='" + (asan ? std::string(asan) + ":" : std::string()) +
                          "verify_asan_link_order=0' ";
  const std::string cmd = env + "HOST_CPU_COUNT=" + std::to_string(kWorkers) + " '" + TOLUM_EXE + "' run '" +
                          scene.string() + "' --frames " + std::to_string(first) + ".." + std::to_string(last) +
                          " --out '" + out.string() + "' " + options + " >'" + out.string() + ".stdout.txt' 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each cache file in `out` that its record does not list.
std::vector<std::string> UnlistedCacheFiles(const fs::path& out) {
  tolum::RunRecord record;
  std::string why;
  if (tolum::ReadRunRecord(out, record, why) != tolum::RecordRead::Read) return {"the record: " + why};
  std::vector<std::string> unlisted;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".cache" && !record.Owns(e.path().filename().string()))
      unlisted.push_back(e.path().filename().string());
  return unlisted;
}

// A scene that caches nothing, and one that caches its smoke but not its gas or temperature: a
// run that starts after the frames recorded goes back to the scene's start, since no frame holds
// the whole state, says so, and its frames are the unbroken run's.
TEST(RunHistory, ARunGoesOnOnlyFromAStateItsCachesHold) {
  struct Case {
    const char* what;
    std::vector<std::string> cached;
    const char* line;
  };
  const Case cases[] = {
      {"no cache", {}, "frame 5 starts the run; Gas, Smoke and Temperature are not cached: went back to the scene's "
                       "start, frame 0 and simulated forward"},
      {"the smoke cached", {"smoke"}, "frame 5 starts the run; Gas and Temperature are not cached: went back to the "
                                      "scene's start, frame 0 and simulated forward"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = Scratch(c.cached.empty() ? "uncached" : "partly");
    const fs::path scene = WriteText(Plume(7, c.cached), dir / "plume.json");
    const fs::path unbroken = dir / "unbroken", out = dir / "out";
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 6, unbroken, kWorkers, "--grid-stats"), 0) << Said(unbroken);
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, out, kWorkers, "--grid-stats"), 0) << Said(out);
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 5, 6, out, kWorkers, "--resume --grid-stats"), 0) << Said(out);
    const std::string said = Said(out);
    EXPECT_TRUE(Has(said, c.line)) << said;
    for (int f = 5; f <= 6; ++f)
      EXPECT_TRUE(ReadFile(StatsFile(out / "grids", f)) == ReadFile(StatsFile(unbroken / "grids", f)))
          << "frame " << f << "\n" << said;
    EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "\nframes 0..6\n")) << ReadFile(out / "run.txt");
  }
}

// A run killed right after a cache file of its third frame landed, before the record took the
// frame: the next run into the folder knows the file as its own. --resume simulates the frame
// again and the run equals the unbroken one; the scene edited, --overwrite deletes the file and
// plays nothing of the killed run. Every cache file left is listed.
TEST(RunHistory, AFileIsTheRunsOwnFromTheMomentItLands) {
  const fs::path dir = Scratch("killed");
  const fs::path scene = WriteText(Plume(4, kWholePlume), dir / "plume.json");
  const fs::path unbroken = dir / "unbroken";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, unbroken, kWorkers, "--grid-stats"), 0) << Said(unbroken);
  const fs::path killed = dir / "killed";
  const int code = RunCut(scene, 0, 3, killed, "kill tolum_grid_c4d00002.cache 1", "--grid-stats");
  ASSERT_TRUE(code == -1 || code == 128 + SIGKILL) << code << "\n" << Said(killed);
  ASSERT_TRUE(fs::exists(CacheFrame(killed, "tolum_grid_c4d", 2)));
  EXPECT_TRUE(UnlistedCacheFiles(killed).empty());

  const fs::path resumed = dir / "resumed";
  fs::copy(killed, resumed, fs::copy_options::recursive);
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, resumed, kWorkers, "--resume --grid-stats"), 0) << Said(resumed);
  std::string said = Said(resumed);
  EXPECT_TRUE(Has(LineStartingWith(said, "tolum: frame 1 ("), "played from 1 file")) << said;
  EXPECT_FALSE(Has(LineStartingWith(said, "tolum: frame 2 ("), "played")) << said;
  for (int f = 2; f <= 3; ++f)
    EXPECT_TRUE(ReadFile(StatsFile(resumed / "grids", f)) == ReadFile(StatsFile(unbroken / "grids", f))) << f;
  EXPECT_TRUE(UnlistedCacheFiles(resumed).empty());

  std::string edited = ReadFile(scene);
  edited.replace(edited.find("\"TLSERVER_CFL\": 2"), 17, "\"TLSERVER_CFL\": 1.5");
  const fs::path editedScene = WriteText(edited, dir / "edited.json");
  ASSERT_EQ(RunFrames(TOLUM_EXE, editedScene, 0, 3, killed, kWorkers, "--overwrite"), 0) << Said(killed);
  said = Said(killed);
  EXPECT_FALSE(Has(said, "played from")) << said;
  EXPECT_TRUE(UnlistedCacheFiles(killed).empty());
}

// The record's write after a frame fails (a full disk): the frame is left out of the record, its
// cache file removed, and the run ends with the reason.
TEST(RunHistory, AFrameWhoseRecordCannotBeWrittenIsLeftOut) {
  const fs::path dir = Scratch("record");
  const fs::path scene = WriteText(Plume(3, kWholePlume), dir / "plume.json"), out = dir / "out";
  // The record is written as the run begins, then after each frame: the third is frame 1's.
  ASSERT_EQ(RunCut(scene, 0, 2, out, "fail run.txt 3"), 1) << Said(out);
  const std::string said = Said(out);
  EXPECT_TRUE(Has(said, "cannot write " + (out / "run.txt").string() + ": No space left on device")) << said;
  EXPECT_TRUE(Has(said, "tolum: frame 1 (2 of 3): not written whole; its files are removed")) << said;
  EXPECT_TRUE(fs::exists(CacheFrame(out, "tolum_grid_c4d", 0)));
  EXPECT_FALSE(fs::exists(CacheFrame(out, "tolum_grid_c4d", 1)));
  EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "\nframes 0\n")) << ReadFile(out / "run.txt");
  EXPECT_TRUE(UnlistedCacheFiles(out).empty());
}

// On the way back to the frame before the first, a frame that cannot be written or is given up
// ends the run as in the main loop: its line, exit 1, the frame left out of the record.
TEST(RunHistory, TheWayBackKeepsTheRulesOfEveryFrame) {
  struct Case {
    const char* what;
    std::function<void(Json&)> scene;
    std::function<void(const fs::path&)> folder;
    const char* line;
  };
  const Case cases[] = {
      {"a folder where frame 2's cache file goes", [](Json&) {},
       [](const fs::path& out) { fs::create_directory(CacheFrame(out, "tolum_grid_c4d", 2)); }, "Is a directory"},
      {"a domain too large for any grid at frame 2",
       [](Json& scene) {
         scene["animation"] = {
             {"sim", {{"TLSERVER_DOMAIN", Json::array({Json::array({0, 100}), Json::array({1, 100}), Json::array({2, 1.7e308})})}}}};
       },
       [](const fs::path&) {}, "frame 2 (on the way to frame 3): given up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = Scratch("wayback");
    Json json = Json::parse(Plume(4, kWholePlume));
    c.scene(json);
    const fs::path scene = WriteText(json.dump(2), dir / "plume.json"), out = dir / "out";
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers), 0) << Said(out);
    c.folder(out);
    EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 3, 3, out, kWorkers), 1) << Said(out);
    const std::string said = Said(out);
    EXPECT_TRUE(Has(said, c.line)) << said;
    EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "\nframes 0..1\n")) << ReadFile(out / "run.txt");
  }
}

}  // namespace
