// The folder's record as the run's one account of its files, as a user meets it: a run that starts
// after the scene's first frame goes on from the frame before it, whatever the folder holds; a
// record that names files outside the folder, twice or of a cache that only plays moves none of
// them; a write that fails ends the run with its reason and leaves the frame out of the record.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "run_record.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::CacheFrame;
using tolum_process::LineStartingWith;
using tolum_process::Has;
using tolum_process::Occurrences;
using tolum_process::ReadFile;
using tolum_process::Said;
using tolum_process::StatsFile;
using tolum_process::WriteText;
using tolum_process::RunFrames;

constexpr int kFrames = 6;
constexpr int kWorkers = 3;

fs::path Scratch(const std::string& name) { return tolum_process::FreshFolder(TOLUM_SCRATCH, "RunAccount", name); }

// Every regular file under `folder` with its bytes; the run's log and record left out.
std::map<std::string, std::string> Files(const fs::path& folder) {
  return tolum_process::FolderFiles(folder, {"log.txt", "run.txt"});
}

// The dam break at 16 cells a side, cached losslessly, so that a frame played is the recorded one
// to the bit: every frame of a run that goes on from anywhere equals the unbroken run's.
const std::string& LosslessScene() {
  static const std::string text =
      tolum_process::LosslessDamBreakScene(TOLUM_EXAMPLES "/dam_break.json", kFrames, 0.4);
  return text;
}

// Frames first..last-1 of `out` against the unbroken run: particle statistics, grid statistics
// (except a first frame played, whose grids are placed as the cache holds them) and every cache
// file of frames 0..last, byte for byte.
void ExpectTheUnbrokenRun(const fs::path& out, const fs::path& unbroken, int first, int last, bool playedFirst) {
  for (int f = first; f <= last; ++f)
    for (const char* stats : {"particles", "grids"}) {
      if (f == first && playedFirst && std::string(stats) == "grids") continue;
      const std::string ours = ReadFile(StatsFile(out / stats, f));
      EXPECT_FALSE(ours.empty()) << stats << " " << f;
      EXPECT_TRUE(ours == ReadFile(StatsFile(unbroken / stats, f))) << stats << " of frame " << f << " differ";
    }
  for (int f = 0; f <= last; ++f)
    for (const char* stem : {"water", "tolum_grid_c4d"}) {
      const fs::path theirs = CacheFrame(unbroken, stem, f);
      EXPECT_TRUE(ReadFile(CacheFrame(out, stem, f)) == ReadFile(theirs)) << theirs.filename() << " differs";
    }
}

// A recording of frames 0..3, run again from each frame 1..4 to the last with --resume: the frames
// it lists play, the run goes back to the last of them when it starts after them, and every frame
// is the unbroken run's. Into a new folder, a run that starts at frame 3 goes back to the scene's
// start.
TEST(RunAccount, ARunFromAnyFrameGoesOnFromTheFrameBefore) {
  const fs::path dir = Scratch("resume");
  const tolum_process::ExampleRun unbrokenRun =
      tolum_process::SharedExampleRun(TOLUM_EXE, "lossless_dam_break", LosslessScene(), TOLUM_SCRATCH, kWorkers, kFrames);
  ASSERT_EQ(unbrokenRun.code, 0) << unbrokenRun.err;
  const fs::path unbroken = unbrokenRun.out;
  // The liquid moves from frame to frame, so that a frame simulated from the wrong one shows.
  ASSERT_NE(ReadFile(StatsFile(unbroken / "particles", 4)), ReadFile(StatsFile(unbroken / "particles", 3)));
  const fs::path scene = WriteText(LosslessScene(), dir / "dam_break.json"), recorded = dir / "recorded";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, recorded, kWorkers, "--particle-stats --grid-stats"), 0)
      << Said(recorded);

  for (int first = 1; first <= 4; ++first) {
    SCOPED_TRACE("from frame " + std::to_string(first));
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::copy(recorded, out, fs::copy_options::recursive);
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, first, kFrames - 1, out, kWorkers, "--resume --particle-stats --grid-stats"), 0)
        << Said(out);
    const std::string said = Said(out);
    const bool goesBack = first == 4;
    EXPECT_EQ(Has(said, "went back to frame 3, the last frame its caches play whole,"), goesBack) << said;
    EXPECT_FALSE(Has(said, "tolum: --resume: ")) << said;
    for (int f = first; f <= 3; ++f)
      EXPECT_TRUE(Has(LineStartingWith(said, "tolum: frame " + std::to_string(f) + " ("), "played from 2 files")) << said;
    ExpectTheUnbrokenRun(out, unbroken, first, kFrames - 1, !goesBack);
    EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "\nframes 0..5\n")) << ReadFile(out / "run.txt");
  }

  const fs::path fresh = dir / "fresh";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 3, 4, fresh, kWorkers, "--particle-stats --grid-stats"), 0) << Said(fresh);
  EXPECT_EQ(Occurrences(Said(fresh), "went back to the scene's start, frame 0 and simulated forward"), 1) << Said(fresh);
  ExpectTheUnbrokenRun(fresh, unbroken, 3, 4, false);
  EXPECT_TRUE(Has(ReadFile(fresh / "run.txt"), "\nframes 0..4\n")) << ReadFile(fresh / "run.txt");
}

// The dam break with its surface operators at 16 cells a side and two frames, its particle cache
// in bgeo (uncompressed), in `mode` (0: play back only, 2: both); the mesher and its mesh cache
// left out. `folder`, when given, is the particle cache's own folder.
std::string SurfaceScene(int mode, const fs::path& folder = {}) {
  nlohmann::json scene = nlohmann::json::parse(
      tolum_process::DamBreakCiScene(std::string(TOLUM_EXAMPLES) + "/dam_break_surface.json", 2, false));
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
    for (auto& child : object["children"])
      if (child["type"] == "POP::Cacher") {
        child["params"]["TLCACHEPARTICLE_MODE"] = mode;
        child["params"]["TLCACHEPARTICLE_FORMAT"] = 2;
        child["params"]["TLCACHEPARTICLE_COMPRESSION"] = 0;
        if (!folder.empty()) {
          child["params"]["TLCACHEPARTICLE_FOLDERCHOICE"] = 1;
          child["params"]["TLCACHEPARTICLE_FOLDER"] = folder.string();
        }
      }
  }
  return scene.dump(2);
}

// Records a hostile hand wrote: each names files that are not the run's to move (outside the
// folder, given to play, or one file in two spellings). The run refuses with one line or plays
// the given files; every file given or outside keeps its bytes.
TEST(RunAccount, ARecordMovesNoFileOutsideOrGiven) {
  const fs::path dir = Scratch("hostile");
  const fs::path recording = dir / "recording";
  ASSERT_EQ(RunFrames(TOLUM_EXE, WriteText(SurfaceScene(2), dir / "record.json"), 0, 1, recording, 2), 0)
      << Said(recording);
  struct Case {
    const char* what;
    bool custom;            // the cache plays from dir/given instead of the folder
    std::string record;     // run.txt, {hash} the scene's
    std::string options;
    int code;
    std::string says;       // on a line of the run's output, the folder as {out}
    bool found = true;      // the cache finds every file it plays
  };
  const std::string head = "tolum run record\nscene /s.json\nscene hash {hash}\nversion 0.1.0\n";
  const auto headOf = [](const char* format) {
    return "tolum run record\nformat " + std::string(format) + "\nscene /s.json\nscene hash {hash}\nversion 0.1.0\n";
  };
  const std::string head2 = headOf("2"), head3 = headOf("3"), head4 = headOf("4");
  const Case cases[] = {
      {"a damaged record naming a given file outside, resumed", true,
       "tolum run record\nframes 0\nwritten ../given/water00001.bgeo\n", "--resume", 1,
       "the file \"../given/water00001.bgeo\" reaches out through \"..\"; tolum cannot tell which files in {out} a run "
       "wrote, so no run changes anything there"},
      {"an older record of the scene claiming files a cache only plays", false,
       head + "frames 0\nwritten water00000.bgeo\nwritten water00001.bgeo\n", "", 0,
       "tolum: frame 1 (2 of 2): played from 1 file (water00001.bgeo)"},
      {"a record claiming them with sizes and hashes that are not theirs", false,
       head4 + "frames 0..1\nwhole 0..1\nkept 0 0000000000000000 the document\nkept 1 0000000000000000 the document\n"
              "kept 0 0000000000000000 the drawn geometry\nkept 1 0000000000000000 the drawn geometry\n"
              "file 0 1 xxh3:0000000000000000 water00000.bgeo\nfile 1 1 xxh3:0000000000000000 water00001.bgeo\n",
       "", 0, "{out}/water00001.bgeo is damaged: it holds ", false},
      {"a record of an earlier tolum, which does not say what its frames hold", false,
       head2 + "frames 0..1\nfile 0 1 xxh3:0000000000000000 water00000.bgeo\n"
              "file 1 1 xxh3:0000000000000000 water00001.bgeo\n",
       "", 0, "{out}/run.txt comes from an earlier tolum that keeps no digest of what each frame holds", false},
      {"a record of an earlier tolum that marked whole frames but kept no digest of them", false,
       head3 + "frames 0..1\nwhole 0..1\nfile 0 1 xxh3:0000000000000000 water00000.bgeo\n"
              "file 1 1 xxh3:0000000000000000 water00001.bgeo\n",
       "", 0, "{out}/run.txt comes from an earlier tolum that keeps no digest of what each frame holds", false},
      {"one file in two spellings", false, head + "frames 0\nwritten water00001.bgeo\nwritten ./water00001.bgeo\n",
       "--overwrite", 1, "so no run changes anything there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / "out", given = c.custom ? dir / "given" : out;
    fs::remove_all(out);
    fs::remove_all(dir / "given");
    fs::create_directories(out);
    fs::create_directories(given);
    for (int f = 0; f < 2; ++f) fs::copy_file(CacheFrame(recording, "water", f, "bgeo"), CacheFrame(given, "water", f, "bgeo"));
    const fs::path scene = WriteText(SurfaceScene(0, c.custom ? given : fs::path()), dir / "play.json");
    std::string record = c.record;
    for (std::size_t at; (at = record.find("{hash}")) != std::string::npos;)
      record.replace(at, 6, tolum::ContentHash(ReadFile(scene)));
    WriteText(record, out / "run.txt");
    const std::map<std::string, std::string> before = Files(given);
    EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, 2, c.options), c.code) << Said(out);
    std::string says = c.says;
    for (std::size_t at; (at = says.find("{out}")) != std::string::npos;) says.replace(at, 5, out.string());
    EXPECT_TRUE(Has(Said(out), says)) << Said(out);
    EXPECT_EQ(Has(Said(out), "could not be found"), !c.found) << Said(out);
    const std::map<std::string, std::string> now = Files(given);
    for (const auto& [name, bytes] : before) {
      const auto it = now.find(name);
      EXPECT_TRUE(it != now.end() && it->second == bytes) << name << " did not keep its bytes";
    }
  }
}

// A folder or a link where a cache file of the frame goes: the write fails with the path and its
// reason, the frame is left out of the record and its other files are removed, exit 1.
TEST(RunAccount, AFailedCacheWriteEndsTheRunWithItsReason) {
  const fs::path dir = Scratch("failed");
  const fs::path scene = WriteText(SurfaceScene(2), dir / "scene.json");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "Is a directory"},
      {"a link", [&](const fs::path& p) { fs::create_symlink(dir / "elsewhere.bgeo", p); },
       "is a symbolic link; no file is written through a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    c.plant(CacheFrame(out, "water", 1, "bgeo"));
    EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, 2, "--particle-stats"), 1) << Said(out);
    const std::string said = Said(out);
    EXPECT_TRUE(Has(said, "tolum: cannot write " + CacheFrame(out, "water", 1, "bgeo").string() + ": " + c.reason))
        << said;
    EXPECT_TRUE(Has(said, "tolum: frame 1 (2 of 2): not written whole; its files are removed")) << said;
    EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "\nframes 0\n")) << ReadFile(out / "run.txt");
    EXPECT_FALSE(fs::exists(StatsFile(out / "particles", 1)));
    EXPECT_FALSE(fs::exists(dir / "elsewhere.bgeo"));
  }
}

// A cache's delete button pressed in frame 2 and answered yes deletes the files the run recorded of
// frames 0 and 1 while it goes on: one line names them, the record lists no frame without its file,
// and --resume (the question answered no) simulates frames 0 and 1 again and plays 2 and 3.
TEST(RunAccount, ACacheDeletingRecordedFilesLeavesTheRecordTrue) {
  const fs::path dir = Scratch("deleted"), out = dir / "out";
  nlohmann::json scene = nlohmann::json::parse(tolum_process::SmokePlumeCiScene(TOLUM_EXAMPLES "/smoke_plume.json", 4));
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") object["children"].push_back(tolum_process::GridCache({"gas", "smoke", "temperature"}));
  scene["actions"] =
      nlohmann::json::array({{{"frame", 2}, {"object", "grid cache of the run"}, {"press", "TLCACHE_DELETE"}}});
  const fs::path file = WriteText(scene.dump(1), dir / "scene.json");
  const fs::path yes = WriteText(R"({"answers": [true]})", dir / "yes.json");
  ASSERT_EQ(RunFrames(TOLUM_EXE, file, 0, 3, out, kWorkers, "--dialogs '" + yes.string() + "'"), 0) << Said(out);
  EXPECT_EQ(Occurrences(Said(out), "tolum: warning: frame 2: 2 files of the run deleted while it ran (" +
                                       CacheFrame(out, "tolum_grid_c4d", 0).string() + ", " +
                                       CacheFrame(out, "tolum_grid_c4d", 1).string() +
                                       "); frames 0..1 no longer recorded, --resume simulates them again\n"),
            1)
      << Said(out);
  tolum::RunRecord record;
  std::string why;
  ASSERT_EQ(tolum::ReadRunRecord(out, record, why), tolum::RecordRead::Read) << why;
  EXPECT_EQ(record.FrameRanges(), "2..3");
  EXPECT_EQ(record.whole, (std::set<LLONG>{2, 3}));
  for (const std::string& listed : record.Files()) EXPECT_TRUE(fs::exists(out / listed)) << listed;

  ASSERT_EQ(RunFrames(TOLUM_EXE, file, 0, 3, out, kWorkers, "--resume"), 0) << Said(out);
  for (const char* line : {"tolum: frame 0 (1 of 4): simulated", "tolum: frame 1 (2 of 4): simulated",
                           "tolum: frame 2 (3 of 4): played from 1 file", "tolum: frame 3 (4 of 4): played from 1 file"})
    EXPECT_EQ(Occurrences(Said(out), line), 1) << line << "\n" << Said(out);
  EXPECT_FALSE(Has(Said(out), "deleted")) << Said(out);
}

// Under a file-size limit a write past it fails as any other does, never a death by the signal:
// a cache file of the frame (frame 0, whose interchange file holds no frame to play, is simulated
// and written again) and the run's record (one that lists more than the limit holds), each named
// with its reason, exit 1, the frame left out, the recorded file kept and the record as it was.
TEST(RunAccount, AFileSizeLimitFailsTheWriteWithItsReason) {
  const fs::path dir = Scratch("limit");
  const fs::path scene = WriteText(SurfaceScene(2), dir / "scene.json"), recorded = dir / "recorded";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 0, recorded, 2), 0) << Said(recorded);
  const std::uintmax_t cacheBytes = fs::file_size(CacheFrame(recorded, "water", 0, "bgeo"));
  std::string longRecord = ReadFile(recorded / "run.txt");
  while (longRecord.size() < 2 * cacheBytes)
    longRecord += "file 0 1 xxh3:0000000000000000 gone/" + std::to_string(longRecord.size()) + ".bgeo\n";
  const struct {
    const char* what;
    std::string record;          // "" keeps the recorded one
    std::uintmax_t limit;
    std::string file;            // whose write fails, in the folder
  } cases[] = {
      {"a cache file", "", cacheBytes / 2, CacheFrame("", "water", 0, "bgeo").string()},
      {"the record", longRecord, cacheBytes + cacheBytes / 2, "run.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::copy(recorded, out, fs::copy_options::recursive);
    if (!c.record.empty()) WriteText(c.record, out / "run.txt");
    const std::string before = ReadFile(out / "run.txt");
    EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, 2, "--resume", "prlimit --fsize=" + std::to_string(c.limit)), 1)
        << Said(out);
    const std::string said = Said(out);
    EXPECT_TRUE(Has(said, "tolum: cannot write " + (out / c.file).string() + ": File too large")) << said;
    if (c.record.empty()) {
      EXPECT_TRUE(Has(said, "tolum: frame 0 (1 of 2): not written whole; what it wrote is removed, its recorded files "
                            "are back and --resume simulates it again"))
          << said;
      EXPECT_TRUE(ReadFile(out / c.file) == ReadFile(recorded / c.file)) << "the recorded file is back";
      EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "\nframes \n")) << ReadFile(out / "run.txt");
    } else {
      EXPECT_TRUE(ReadFile(out / "run.txt") == before);
    }
  }
}

// A record of 200000 files, a tenth of them there (the looks and moves of a million take seconds
// on a fast machine, these as long on a slow one): a stop while a run looks at them, --resume or
// --overwrite, or while --overwrite sets them aside ends the run with one line and exit 130, every
// file where it was, the record as it was and no folder of files set aside left.
TEST(RunAccount, ALargeRecordStopsLikeAnyRun) {
  const fs::path dir = Scratch("large");
  const fs::path scene = WriteText(SurfaceScene(2), dir / "scene.json"), out = dir / "out";
  fs::create_directories(out / "f");
  constexpr int kListed = 200000, kThere = kListed / 10;
  std::string record = "tolum run record\nformat 2\nscene /s.json\nscene hash " + tolum::ContentHash(ReadFile(scene)) +
                       "\nversion 0.1.0\nframes 0\n";
  for (int i = 0; i < kListed; ++i) {
    const std::string name = "f/" + std::to_string(i) + ".bgeo";
    record += "file 0 1 xxh3:0000000000000000 " + name + "\n";
    // Links to one empty file: cheap to make.
    if (i == 0) WriteText("", out / name);
    else if (i % 10 == 0) fs::create_hard_link(out / "f/0.bgeo", out / name);
  }
  WriteText(record, out / "run.txt");
  // Each pass holds the stop signals; --overwrite makes the folder the files go aside in first:
  // empty while they are looked at, the record the first file moved into it.
  const auto holdsStops = [](pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
    return false;
  };
  const struct {
    const char* phase;
    const char* option;
    std::function<bool(pid_t pid, const fs::path& aside)> now;
  } cases[] = {
      {"looking at the files to go on with them", "--resume", [&](pid_t pid, const fs::path&) { return holdsStops(pid); }},
      {"looking at the files to set them aside", "--overwrite",
       [](pid_t, const fs::path& aside) {
         std::error_code ec;
         return fs::is_empty(aside, ec);
       }},
      {"setting them aside", "--overwrite", [](pid_t, const fs::path& aside) { return fs::exists(aside / "run.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    const std::string cmd = "exec env HOST_CPU_COUNT=2 '" + std::string(TOLUM_EXE) + "' run '" + scene.string() +
                            "' --frames 0..1 " + c.option + " --out '" + out.string() + "' >'" + out.string() +
                            ".stdout.txt' 2>&1";
    const tolum_process::StoppedRun r = tolum_process::StopWhen(
        cmd, [&](pid_t pid) { return c.now(pid, out / (".overwritten-" + std::to_string(pid))); },
        std::chrono::milliseconds(0), std::chrono::seconds(30));
    ASSERT_TRUE(r.stopped) << "the phase never came\n" << Said(out);
    ASSERT_EQ(r.code, 130) << "ended " << r.seconds << " s after the stop\n" << Said(out);
    EXPECT_EQ(Said(out), "tolum: stopped while going through the files " + (out / "run.txt").string() +
                             " lists; they are as they were\n");
    EXPECT_TRUE(ReadFile(out / "run.txt") == record);
    int there = 0;
    for (const auto& e : fs::directory_iterator(out / "f")) there += e.is_regular_file();
    EXPECT_EQ(there, kThere);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f", "run.txt"}));
  }
}

}  // namespace
