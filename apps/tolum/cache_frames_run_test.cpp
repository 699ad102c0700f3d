// Which cache frames a run of `tolum` plays, as a user meets them: a frame the memory budget cut
// short leaves no file and is simulated again by --resume; --resume plays only frames the record
// lists as complete and whose every cache file reads whole, simulating the others from the frame
// before (or going back to the last frame that plays whole); interchange frames play as they are:
// an empty one as empty, a cut text one not at all, a write-only format never. A recorded
// interchange frame holds nothing of the state, so --resume simulates it and never goes on from it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::CacheFrame;
using tolum_process::LineStartingWith;
using tolum_process::ReadFile;

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

fs::path Scratch(const std::string& name) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "CacheFramesRun" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

fs::path Write(const std::string& text, const fs::path& path) {
  std::ofstream(path) << text;
  return path;
}

std::string Said(const fs::path& out) { return ReadFile(out.string() + ".stdout.txt"); }

// <folder>/NNNN.txt of frame `f`.
fs::path StatsFile(const fs::path& folder, int f) {
  char name[16];
  std::snprintf(name, sizeof name, "%04d.txt", f);
  return folder / name;
}

// A copy of the run folder `from` (its files, not its log) at `to`.
void CopyRun(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
  fs::remove(to / "log.txt");
}

void Cut(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }

// The run record's frames line, with `frames` in place of what it lists.
void RecordFrames(const fs::path& out, const std::string& frames) {
  std::string text = ReadFile(out / "run.txt");
  const std::size_t at = text.find("\nframes ");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, text.find('\n', at + 1) - at, "\nframes " + frames);
  std::ofstream(out / "run.txt") << text;
}

// The dam break at 32 cells a side and two frames, cut short in frame 0 by a budget a tenth of
// what it needs: the frame leaves no file, the record lists no frame and the budget's line is said
// once; --resume without the budget simulates both frames as a run never cut short does.
TEST(CacheFramesRun, AFrameTheMemoryBudgetCutIsGivenUpAndResumedWhole) {
  const fs::path dir = Scratch("budget");
  const fs::path scene =
      Write(tolum_process::DamBreakCiScene(TOLUM_EXAMPLES "/dam_break.json", 2), dir / "dam_break.json");
  const fs::path unbroken = dir / "unbroken", cut = dir / "cut";
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, 1, unbroken, 2, "--particle-stats"), 0) << Said(unbroken);
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, 1, cut, 2, "--particle-stats --memory-limit 1M"), 1)
      << Said(cut);
  const std::string said = Said(cut);
  EXPECT_EQ(Occurrences(said, "reached the memory budget of 1.0 MB"), 1) << said;
  EXPECT_NE(LineStartingWith(said, "tolum: frame 0 (1 of 2): given up").find("--resume simulates it again"),
            std::string::npos)
      << said;
  for (const char* ext : {"bgeo", "mcache"}) EXPECT_FALSE(fs::exists(CacheFrame(cut, "water", 0, ext))) << ext;
  EXPECT_FALSE(fs::exists(StatsFile(cut / "particles", 0)));
  EXPECT_NE(ReadFile(cut / "run.txt").find("\nframes \n"), std::string::npos) << ReadFile(cut / "run.txt");

  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, 1, cut, 2, "--particle-stats --resume"), 0) << Said(cut);
  for (int f = 0; f < 2; ++f) {
    EXPECT_NE(LineStartingWith(Said(cut), "tolum: frame " + std::to_string(f) + " (").find("simulated in "),
              std::string::npos)
        << Said(cut);
    EXPECT_EQ(ReadFile(StatsFile(cut / "particles", f)), ReadFile(StatsFile(unbroken / "particles", f))) << f;
  }
}

// The dam break at 16 cells a side, cached losslessly (its particles and its liquid's velocity),
// recorded whole over frames 0 to 4. Each case leaves a copy of it as a broken run or a damaged
// disk would; --resume over it ends with every frame's statistics and every cache file the
// unbroken run's.
TEST(CacheFramesRun, ResumePlaysOnlyFramesWhoseCachesAllPlayWhole) {
  constexpr int kFrames = 5;
  const fs::path dir = Scratch("resume");
  const fs::path scene = Write(
      tolum_process::LosslessDamBreakScene(TOLUM_EXAMPLES "/dam_break.json", kFrames, 0.4), dir / "dam_break.json");
  const fs::path unbroken = dir / "unbroken";
  ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, kFrames - 1, unbroken, 2, "--particle-stats --grid-stats"),
            0)
      << Said(unbroken);
  const auto particles = [](const fs::path& out, int f) { return CacheFrame(out, "water", f); };
  const auto grid = [](const fs::path& out, int f) { return CacheFrame(out, "tolum_grid_c4d", f); };
  ASSERT_TRUE(fs::exists(particles(unbroken, 2)) && fs::exists(grid(unbroken, 2)));

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    int first;
    const char* wentBack;  // the line's words, or null: no going back
  };
  const Case cases[] = {
      {"a full disk in frame 2: its particle file written, its grid file not, the record says 0..1",
       [&](const fs::path& out) {
         fs::remove(grid(out, 2));
         for (int f = 3; f < kFrames; ++f) fs::remove(particles(out, f)), fs::remove(grid(out, f));
         RecordFrames(out, "0..1");
       },
       0, nullptr},
      {"the grid of frame 2 and the particles of frame 3 cut, the run starting at 3",
       [&](const fs::path& out) {
         Cut(grid(out, 2));
         Cut(particles(out, 3));
       },
       3, "went back to frame 1, the last frame its caches play whole,"},
      {"the particles of frame 3 cut, its grid whole, the run starting at 3",
       [&](const fs::path& out) { Cut(particles(out, 3)); }, 3, "went back to frame 2, the last frame its caches play whole,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / "out";
    CopyRun(unbroken, out);
    c.damage(out);
    ASSERT_EQ(
        tolum_process::RunFrames(TOLUM_EXE, scene, c.first, kFrames - 1, out, 2, "--resume --particle-stats --grid-stats"),
        0)
        << Said(out);
    const std::string said = Said(out);
    EXPECT_EQ(said.find("went back to") != std::string::npos, c.wentBack != nullptr) << said;
    if (c.wentBack) {
      EXPECT_NE(said.find(c.wentBack), std::string::npos) << said;
    }
    for (int f = c.first; f < kFrames; ++f)
      for (const char* stats : {"particles", "grids"}) {
        // A first frame that plays holds its grids as the cache placed them.
        if (f == c.first && !c.wentBack && std::string(stats) == "grids") continue;
        EXPECT_TRUE(ReadFile(StatsFile(out / stats, f)) == ReadFile(StatsFile(unbroken / stats, f)))
            << stats << " of frame " << f << " differ\n"
            << said;
      }
    for (int f = 0; f < kFrames; ++f)
      for (const fs::path& p : {particles(unbroken, f), grid(unbroken, f)})
        EXPECT_TRUE(ReadFile(out / p.filename()) == ReadFile(p)) << p.filename() << " differs from the unbroken run's";
  }
}

// The dam break at 16 cells a side, its particles in an interchange format (mode Both), recorded
// over frames 0 to 2 and run again into the same folder as each case leaves it.
TEST(CacheFramesRun, InterchangeFramesPlayAsTheyAre) {
  constexpr int kFrames = 3;
  const fs::path dir = Scratch("interchange");
  const auto sceneIn = [&](int format, int mode) {
    nlohmann::json scene =
        nlohmann::json::parse(tolum_process::DamBreakCiScene(TOLUM_EXAMPLES "/dam_break.json", kFrames, false));
    for (auto& object : scene["objects"]) {
      if (object["type"] != "Tolum Scene") continue;
      object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
      for (auto& child : object["children"])
        if (child["type"] == "POP::Cacher") {
          child["params"]["TLCACHEPARTICLE_FORMAT"] = format;
          child["params"]["TLCACHEPARTICLE_MODE"] = mode;
          child["params"]["TLCACHEPARTICLE_COMPRESSION"] = 0;
        }
    }
    return Write(scene.dump(2), dir / ("scene" + std::to_string(format) + "-" + std::to_string(mode) + ".json"));
  };
  constexpr int kBgeo = 2, kPts = 12, kRib = 13, kXyz = 14;
  const auto water = [](const fs::path& out, int f, const char* ext) { return CacheFrame(out, "water", f, ext); };
  struct Case {
    const char* what;
    int format;
    int mode;   // 2: Both, recorded first; 0: play back only, of the files `damage` makes
    std::function<void(const fs::path&)> damage;
    int first;  // of the run again
    std::vector<std::string> said;     // each once
    std::vector<std::string> notSaid;
  };
  const Case cases[] = {
      {"recorded bgeo frames, none whole", kBgeo, 2, nullptr, 0,
       {"tolum: frame 2 (3 of 3): simulated in ", "(3 simulated, 0 played)", "; 0 warnings"},
       {"played from"}},
      {"a cut bgeo frame at the start: no frame before it to go on from", kBgeo, 2,
       [&](const fs::path& out) { Cut(water(out, 2, "bgeo")); }, 2,
       {"went back to the scene's start, frame 0 and simulated forward", "tolum: frame 2 (1 of 1): simulated in "},
       {"is damaged", "played from"}},
      {"an empty xyz frame given to play", kXyz, 0,
       [&](const fs::path& out) {
         for (int f = 0; f < kFrames; ++f) std::ofstream(water(out, f, "xyz")) << "1 2 3\n";
         fs::resize_file(water(out, 1, "xyz"), 0);
       },
       0, {"tolum: frame 1 (2 of 3): played from 1 file (water00001.xyz)", "holds files but no run record", "; 1 warning\n"},
       {"is damaged"}},
      {"a recorded xyz frame emptied: never played, as no recorded frame is", kXyz, 2,
       [&](const fs::path& out) { fs::resize_file(water(out, 1, "xyz"), 0); }, 0,
       {"tolum: frame 1 (2 of 3): simulated in ", "(3 simulated, 0 played)", "; 0 warnings"},
       {"played from 1 file (water00001.xyz)"}},
      {"a cut xyz frame given to play", kXyz, 0,
       [&](const fs::path& out) {
         for (int f = 0; f < kFrames; ++f) std::ofstream(water(out, f, "xyz")) << "1 2 3\n4 5 6\n";
         fs::resize_file(water(out, 1, "xyz"), fs::file_size(water(out, 1, "xyz")) - 2);
       },
       0, {"water00001.xyz is damaged: xyz file ends early"}, {}},
      {"a rib recording run again", kRib, 2, nullptr, 0,
       {"\"rib\" particle files cannot be played; its frames are simulated", "(3 simulated, 0 played)", "; 0 warnings"},
       {"is damaged", "played from"}},
      {"a cut pts frame", kPts, 0,
       [&](const fs::path& out) {
         std::ofstream(water(out, 0, "pts")) << "2\n1 2 3\n4 5 6\n";
         std::ofstream(water(out, 1, "pts")) << "2\n1 2 3\n";
       },
       0, {"tolum: frame 0 (1 of 3): played from 1 file (water00000.pts)", "water00001.pts is damaged: pts file ends early"},
       {"frame 1 (2 of 3): played"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    const fs::path scene = sceneIn(c.format, c.mode);
    if (c.mode == 2) {
      ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, 0, kFrames - 1, out, 2, "--particle-stats"), 0) << Said(out);
    }
    if (c.damage) c.damage(out);
    const std::string resume = c.mode == 2 ? "--particle-stats --resume" : "--particle-stats";
    ASSERT_EQ(tolum_process::RunFrames(TOLUM_EXE, scene, c.first, kFrames - 1, out, 2, resume), 0) << Said(out);
    const std::string said = Said(out);
    for (const std::string& s : c.said) EXPECT_EQ(Occurrences(said, s), 1) << s << "\n" << said;
    for (const std::string& s : c.notSaid) EXPECT_EQ(Occurrences(said, s), 0) << s << "\n" << said;
    if (std::string(c.what) == "an empty xyz frame given to play") {
      EXPECT_NE(ReadFile(StatsFile(out / "particles", 1)).find("Dam Break/Water type 2: 0 particles"), std::string::npos)
          << ReadFile(StatsFile(out / "particles", 1));
    }
  }
}

}  // namespace
