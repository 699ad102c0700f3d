// Damaged cache frames met by `tolum run --resume`, as a user meets them: the dam break at 16 cells
// a side, its particles and its liquid's velocity cached losslessly, recorded whole over frames 0
// to 5. Copies of its caches get frames cut short (once with the record rewritten to list the cut
// file, so that it is found damaged only as it plays), files removed, a folder in a file's place, or
// what a killed run leaves (files set aside, a temporary file); each run over a range ends with
// every frame equal to the unbroken run's, byte for byte, one warning per damaged file, exit 0, or
// exits 1 with a line naming the file. A frame at the start of the range that does not play whole
// sends the run back to the last frame its caches play.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "run_record.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::ReadFile;

constexpr int kFrames = 6;

// The example at 16 cells a side, cached losslessly.
std::string LosslessScene() {
  return tolum_process::LosslessDamBreakScene(TOLUM_EXAMPLES "/dam_break.json", kFrames, 0.4);
}

// The cache files of frame `frame` in `folder`: every file named with the frame's five digits.
std::vector<fs::path> CacheFiles(const fs::path& folder, int frame) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%05d.", frame);
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file() && e.path().filename().string().find(digits) != std::string::npos) found.push_back(e.path());
  return found;
}

TEST(DamagedFrames, ARunOverDamagedCacheFramesEndsAsTheUnbrokenRun) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "DamagedFrames";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path scene = dir / "dam_break.json";
  std::ofstream(scene) << LosslessScene();
  // The unbroken run the run account's tests read too.
  const tolum_process::ExampleRun unbrokenRun =
      tolum_process::SharedExampleRun(TOLUM_EXE, "lossless_dam_break", LosslessScene(), TOLUM_SCRATCH, 3, kFrames);
  ASSERT_EQ(unbrokenRun.code, 0) << unbrokenRun.err;
  const fs::path unbroken = unbrokenRun.out;
  for (int f = 0; f < kFrames; ++f) ASSERT_EQ(CacheFiles(unbroken, f).size(), 2u) << f;
  // The liquid moves from frame to frame, so that a frame simulated from the wrong one shows.
  ASSERT_NE(ReadFile(unbroken / "particles" / "0003.txt"), ReadFile(unbroken / "particles" / "0002.txt"));

  // A process id no process has (above the largest the system gives), as a killed run's.
  const std::string gone = "4194305";
  // kCutRecorded: the particle file cut and the record rewritten to list the cut file, so that the
  // frame is found damaged only when it plays. kSwapped: the particle file replaced by the frame
  // before's, its record line rewritten to match: a sound file that plays a state other than the one
  // the frame was recorded with.
  enum Damage { kCut, kCutRecorded, kSwapped, kGridGone, kAllGone, kFolder, kSetAside, kTemporary };
  struct Case {
    const char* what;
    Damage damage;
    std::vector<int> damaged;
    int first, last;
    int wentBackTo;  // -1: no going back
    int code = 0;
    std::string says = {};  // a line of the run's output holds it, the folder's path as {out}
  };
  const Case cases[] = {
      {"at the first frame of the range", kCut, {3}, 3, 5, 2},
      {"inside the range", kCut, {3}, 2, 5, -1},
      {"at the last frame", kCut, {5}, 2, 5, -1},
      // Found damaged only after frame 2 played: the run starts over and goes back to frame 2.
      {"inside the range, damaged after all: its record lists the cut file", kCutRecorded, {3}, 2, 5, 2, 0,
       "tolum: frame 3 is not what {out}/run.txt says (see above): the run starts over from the scene, that frame "
       "simulated"},
      // Its file is as listed, yet playing it leaves the water of frame 2: named once, the run starts
      // over and goes back to frame 2.
      {"inside the range, another frame's file with its record line rewritten to match", kSwapped, {3}, 2, 5, 2, 0,
       "tolum: warning: frame 3: playing it left Dam Break/Water"},
      {"two in a row from the first frame", kCut, {3, 4}, 3, 5, 2},
      {"the frames before the first too", kCut, {2, 3}, 3, 5, 1},
      {"the grid file of the first frame gone", kGridGone, {3}, 3, 5, 2},
      {"every file of the first frame gone", kAllGone, {3}, 3, 5, 2},
      {"a folder in the place of the first frame's particle file", kFolder, {3}, 3, 5, -1, 1,
       "tolum: {out}/water00003.cache, a file an earlier run wrote here, is now a folder"},
      {"the first frame's files set aside by a killed run", kSetAside, {3}, 3, 5, -1, 0,
       "tolum: a killed run left files in {out}: put back "},
      {"a killed run's temporary file", kTemporary, {3}, 3, 5, -1, 0,
       "tolum: a killed run left files in {out}: removed .water00003.cache.tmp-" + gone + "-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    for (const auto& e : fs::directory_iterator(unbroken))
      if (e.is_regular_file() && e.path().filename() != "log.txt") fs::copy_file(e.path(), out / e.path().filename());
    std::size_t files = 0;
    for (int f : c.damaged)
      for (const fs::path& p : CacheFiles(out, f)) {
        const std::string name = p.filename().string();
        const bool grid = name.rfind("tolum_grid", 0) == 0;
        if (c.damage == kCut) {
          fs::resize_file(p, fs::file_size(p) / 2);
          ++files;
        } else if ((c.damage == kCutRecorded || c.damage == kSwapped) && !grid) {
          if (c.damage == kCutRecorded) {
            fs::resize_file(p, fs::file_size(p) / 2);
          } else {
            std::string before = name;
            before.replace(before.find("00003."), 6, "00002.");
            fs::copy_file(out / before, p, fs::copy_options::overwrite_existing);
          }
          ++files;
          tolum::RecordedFile digest;
          std::string why;
          ASSERT_TRUE(tolum::FileDigest(p, digest, why)) << why;
          std::string record = ReadFile(out / "run.txt");
          const std::size_t end = record.find(" " + name + "\n");
          const std::size_t at = record.rfind("\nfile 3 ", end);
          ASSERT_TRUE(end != std::string::npos && at != std::string::npos) << record;
          record.replace(at, end + 1 + name.size() - at,
                         "\nfile 3 " + std::to_string(digest.size) + " " + digest.hash + " " + name);
          std::ofstream(out / "run.txt") << record;
        } else if (c.damage == kAllGone || (c.damage == kGridGone && grid)) {
          fs::remove(p);
        } else if (c.damage == kFolder && !grid) {
          fs::remove(p);
          fs::create_directories(p / "inside");
        } else if (c.damage == kSetAside) {
          fs::rename(p, out / ("." + name + ".unplayed-" + gone));
        } else if (c.damage == kTemporary && !grid) {
          std::ofstream(out / ("." + name + ".tmp-" + gone + "-7")) << "half";
        }
      }
    const int code =
        tolum_process::RunFrames(TOLUM_EXE, scene, c.first, c.last, out, 3, "--resume --particle-stats --grid-stats");
    const std::string said = ReadFile(out.string() + ".stdout.txt");
    ASSERT_EQ(code, c.code) << said;
    std::string says = c.says;
    for (size_t at; (at = says.find("{out}")) != std::string::npos;) says.replace(at, 5, out.string());
    EXPECT_NE(said.find(says), std::string::npos) << said;
    for (const auto& e : fs::directory_iterator(out))
      EXPECT_EQ(e.path().filename().string().find(gone), std::string::npos) << e.path() << " stays";
    if (c.code != 0) {
      // Refused before anything: no frame of the range is written again.
      EXPECT_TRUE(fs::is_directory(out / "water00003.cache" / "inside"));
      EXPECT_FALSE(fs::exists(out / "particles")) << said;
      continue;
    }
    for (int f = c.first; f <= c.last; ++f) {
      char name[16];
      std::snprintf(name, sizeof name, "%04d.txt", f);
      // A sound first frame plays: its grids are the played ones, placed as the cache holds them
      // (their files are compared below); every frame simulated after it is the unbroken run's.
      const bool playedFirst = f == c.first && (c.wentBackTo < 0 || c.wentBackTo >= c.first);
      for (const char* stats : {"particles", "grids"}) {
        if (playedFirst && std::string(stats) == "grids") continue;
        const std::string ours = ReadFile(out / stats / name);
        ASSERT_FALSE(ours.empty()) << stats << " " << f;
        EXPECT_TRUE(ours == ReadFile(unbroken / stats / name)) << stats << " of frame " << f << " differ";
      }
    }
    for (int f = 0; f < kFrames; ++f)
      for (const fs::path& p : CacheFiles(unbroken, f))
        EXPECT_TRUE(ReadFile(out / p.filename()) == ReadFile(p)) << p.filename() << " differs from the unbroken run's";
    EXPECT_EQ(said.find("--resume: " + out.string() + " records no frame"), std::string::npos) << said;
    const std::string warnings = "; " + std::to_string(files) + (files == 1 ? " warning\n" : " warnings\n");
    EXPECT_NE(said.find(warnings), std::string::npos) << said;
    const std::string back = c.wentBackTo < 0 ? std::string("went back to") : "went back to frame " + std::to_string(c.wentBackTo);
    EXPECT_EQ(said.find(back) != std::string::npos, c.wentBackTo >= 0) << said;
    for (int f : c.damaged) {
      if (f >= c.first && (c.damage == kCut || c.damage == kCutRecorded || c.damage == kSwapped || c.wentBackTo >= 0)) {
        const std::string line = tolum_process::LineStartingWith(said, "tolum: frame " + std::to_string(f) + " (");
        EXPECT_NE(line.find("simulated in "), std::string::npos) << said;
        // A damaged file is named once, as damaged, never as played.
        EXPECT_EQ(line.find("played from"), std::string::npos) << said;
      }
    }
  }
}

}  // namespace
