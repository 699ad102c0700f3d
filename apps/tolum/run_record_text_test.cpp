// The record's text and the run's lines as a user meets them: a name from a scene file stays that
// name whatever bytes it holds, a record tolum cannot read changes nothing on any path, a file that
// did not land leaves no line behind, and each line says what the run did and what comes next.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "run_plan.h"
#include "run_record.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tolum_process::CacheFrame;
using tolum_process::Has;
using tolum_process::Lines;
using tolum_process::ReadFile;
using tolum_process::RunFrames;
using tolum_process::Said;
using tolum_process::WriteText;

constexpr int kWorkers = 2;

fs::path Scratch(const std::string& name) { return tolum_process::FreshFolder(TOLUM_SCRATCH, "RunRecordText", name); }

// The smoke plume at 16 cells a side, `frames` frames; with `cached`, a grid cache that records
// and plays all it carries; `edit` changes its simulation.
std::string Plume(int frames, bool cached, const std::function<void(Json& sim)>& edit = {}) {
  Json scene = Json::parse(tolum_process::SmokePlumeCiScene(TOLUM_EXAMPLES "/smoke_plume.json", frames));
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    if (cached) object["children"].push_back(tolum_process::GridCache({"gas", "smoke", "temperature"}));
    if (edit) edit(object);
  }
  return scene.dump(2);
}

// The record of `out` as tolum reads it.
tolum::RunRecord Recorded(const fs::path& out) {
  tolum::RunRecord r;
  std::string why;
  EXPECT_EQ(tolum::ReadRunRecord(out, r, why), tolum::RecordRead::Read) << why;
  return r;
}

// Every entry under `folder` (folders too) with the bytes of each file.
std::map<std::string, std::string> Entries(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out[e.path().lexically_relative(folder).string()] = e.is_regular_file() ? ReadFile(e.path()) : "<folder>";
  return out;
}

// A scene's objects named with a line break and a record line after it, with nothing, and with
// every control character and backslashes: run, --resume and --overwrite each record the names as
// they are, the line naming them stays one line, and the user's file in the folder stays theirs.
TEST(RunRecordText, NamesOfASceneFileStayNames) {
  const fs::path dir = Scratch("names"), out = dir / "out";
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls += char(c);
  controls += "\x7f\\x0a\\";
  std::vector<std::string> names = {"Temperature\nfile 0 6 xxh3:0000000000000000 mine.txt", "", controls};
  const fs::path scene = WriteText(Plume(2, false,
                                         [&](Json& sim) {
                                           for (auto& c : sim["children"]) {
                                             if (c["id"] == "temperature") c["name"] = names[0];
                                             if (c["id"] == "smoke") c["name"] = names[1];
                                             if (c["id"] == "gas") c["name"] = names[2];
                                           }
                                         }),
                                   dir / "plume.json");
  std::sort(names.begin(), names.end());
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 0, out, kWorkers), 0) << Said(out);
  EXPECT_EQ(Recorded(out).LacksOf(0), names);
  WriteText("mine!\n", out / "mine.txt");

  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers, "--resume"), 0) << Said(out);
  // Its first line names them as the record writes them, on that one line.
  EXPECT_EQ(Lines(Said(out)).front(),
            "tolum: --resume: " + tolum::NotCachedPhrase(names) + ": the run simulates again from the scene's start, frame 0");
  EXPECT_FALSE(Has(Said(out), "\nfile 0 6 ")) << Said(out);
  tolum::RunRecord r = Recorded(out);
  EXPECT_EQ(r.LacksOf(1), names);
  EXPECT_FALSE(r.Owns("mine.txt"));

  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 0, out, kWorkers, "--overwrite"), 0) << Said(out);
  EXPECT_TRUE(Has(Said(out), "--overwrite: deleted the ")) << Said(out);
  EXPECT_EQ(ReadFile(out / "mine.txt"), "mine!\n");
  r = Recorded(out);
  EXPECT_EQ(r.LacksOf(0), names);
  EXPECT_EQ(r.FrameRanges(), "0");
}

// A record tolum cannot read: a plain run, --overwrite and --resume each refuse with one line that
// names the record and the first line it could not read, shown whole and escaped, and leave the
// folder as it was, byte for byte.
TEST(RunRecordText, AnUnreadableRecordChangesNothingOnAnyPath) {
  const fs::path dir = Scratch("unreadable"), made = dir / "made";
  const fs::path scene = WriteText(Plume(1, true), dir / "plume.json");
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 0, made, kWorkers), 0) << Said(made);
  const std::string record = ReadFile(made / "run.txt");
  const std::string next = "line " + std::to_string(Lines(record).size() + 1) + ": ";
  const std::string longName = std::string(300, 'p') + "\n";
  struct Row {
    const char* what;
    std::string line;  // appended to the record
    std::string says;  // after "is not a run record tolum can read: "
  };
  const Row rows[] = {
      {"a line tolum does not write", "deleted everything", next + "a line \"deleted everything\" is not one tolum writes"},
      {"a NUL in a path", std::string("file 0 1 xxh3:0000000000000000 a\0b", 34),
       next + "a file line \"file 0 1 xxh3:0000000000000000 a\\x00b\" is not one tolum writes"},
      {"a long path with a line break", "pending 0 " + tolum::EscapeName(longName),
       next + "the file \"" + std::string(300, 'p') + "\\x0a\" holds a control character"},
  };
  for (const Row& row : rows)
    for (const char* options : {"", "--overwrite", "--resume"}) {
      SCOPED_TRACE(std::string(row.what) + " " + options);
      const fs::path out = dir / "out";
      fs::remove_all(out);
      fs::copy(made, out, fs::copy_options::recursive);
      WriteText(record + row.line + "\n", out / "run.txt");
      const std::map<std::string, std::string> before = Entries(out);
      EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 0, out, kWorkers, options), 1) << Said(out);
      EXPECT_EQ(Said(out), "tolum: " + (out / "run.txt").string() + " is not a run record tolum can read: " + row.says +
                               "; tolum cannot tell which files in " + out.string() +
                               " a run wrote, so no run changes anything there: move the record and those files out "
                               "of the way, or give another --out\n");
      EXPECT_TRUE(Entries(out) == before) << "the folder changed";
    }
}

// A pending line goes with a file that never landed: a folder in the place of a statistics file
// (the write refused) and a stop inside a frame (its cache file removed again) leave none, and the
// next run meets the folder as the user's, not as a file of an earlier run.
TEST(RunRecordText, AFileThatDidNotLandLeavesNoLine) {
  const fs::path dir = Scratch("unlanded");
  const fs::path scene = WriteText(Plume(2, true), dir / "plume.json");
  const fs::path refused = dir / "refused";
  fs::create_directories(refused / "grids" / "0001.txt");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the first run" : "the next run");
    EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, refused, kWorkers, "--grid-stats"), 1) << Said(refused);
    EXPECT_TRUE(Has(Said(refused), "tolum: cannot write " + (refused / "grids" / "0001.txt").string() + ": Is a directory"))
        << Said(refused);
    EXPECT_FALSE(Has(Said(refused), "an earlier run wrote here")) << Said(refused);
    EXPECT_FALSE(Has(ReadFile(refused / "run.txt"), "pending")) << ReadFile(refused / "run.txt");
    EXPECT_FALSE(Recorded(refused).Owns("grids/0001.txt"));
  }

  const fs::path stopped = dir / "stopped";
  fs::create_directories(stopped);
  EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, stopped, kWorkers, "",
                      tolum_process::SeamEnvironment(TOLUM_RENAME_SEAM, "stop tolum_grid_c4d00001.cache 1")),
            130)
      << Said(stopped);
  EXPECT_FALSE(fs::exists(CacheFrame(stopped, "tolum_grid_c4d", 1)));
  EXPECT_FALSE(Has(ReadFile(stopped / "run.txt"), "pending")) << ReadFile(stopped / "run.txt");
  EXPECT_EQ(Recorded(stopped).FrameRanges(), "0");
}

// A double stop leaves the folder and the record as the record was last saved: at each moment of a
// frame's files landing and the record taking it, no pending line and no file of the frame in
// progress stays (an --overwrite's earlier files come back), and --resume then plays what was
// recorded and equals the unbroken run byte for byte.
TEST(RunRecordText, ADoubleStopLeavesTheRecordAsSaved) {
  const fs::path dir = Scratch("double_stop");
  const fs::path scene = WriteText(Plume(4, true), dir / "plume.json");
  const fs::path unbroken = dir / "unbroken";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, unbroken, kWorkers, "--grid-stats"), 0) << Said(unbroken);
  struct Row {
    const char* moment;
    bool overwrite;    // over a recorded run of frames 0..3
    const char* seam;  // the two stops
    const char* recorded;
  };
  // run.txt's first rename is the run's start, then one a frame; setting aside renames each file once.
  const Row rows[] = {
      {"right after a cache file's pending line is synced", false, "before2 tolum_grid_c4d00002.cache 1", "0..1"},
      {"right after that file landed", false, "after2 tolum_grid_c4d00002.cache 1", "0..1"},
      {"right after a statistics file landed", false, "after2 0002.txt 1", "0..1"},
      {"right before the record takes the frame", false, "before2 run.txt 4", "0..1"},
      {"as an --overwrite's first frame lands", true, "after2 tolum_grid_c4d00000.cache 2", "0..3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.moment);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    if (row.overwrite) {
      ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, out, kWorkers, "--grid-stats"), 0) << Said(out);
    }
    EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, out, kWorkers, row.overwrite ? "--overwrite --grid-stats" : "--grid-stats",
                        tolum_process::SeamEnvironment(TOLUM_RENAME_SEAM, row.seam)),
              130)
        << Said(out);
    EXPECT_TRUE(Has(Said(out), "tolum: stopped at once")) << Said(out);
    EXPECT_FALSE(Has(ReadFile(out / "run.txt"), "pending")) << ReadFile(out / "run.txt");
    const tolum::RunRecord record = Recorded(out);
    EXPECT_EQ(record.FrameRanges(), row.recorded);
    std::set<std::string> there;
    for (const auto& [rel, bytes] : tolum_process::FolderFiles(out, {"log.txt", "run.txt"})) there.insert(rel);
    const std::vector<std::string> listed = record.Files();
    EXPECT_EQ(there, std::set<std::string>(listed.begin(), listed.end())) << "files no record lists, or listed and gone";

    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 3, out, kWorkers, "--resume --grid-stats"), 0) << Said(out);
    for (int f = 0; f < 4; ++f) {
      EXPECT_EQ(Has(Said(out), "tolum: frame " + std::to_string(f) + " (" + std::to_string(f + 1) + " of 4): played"),
                record.frames.count(f) > 0)
          << "frame " << f << "\n" << Said(out);
    }
    EXPECT_TRUE(tolum_process::FolderFiles(out, {"log.txt", "run.txt"}) ==
                tolum_process::FolderFiles(unbroken, {"log.txt", "run.txt"}))
        << "not the unbroken run's files";
  }

  // A file the frame wrote outside the folder stays, and so does the line that lists it.
  const fs::path own = dir / "own cache", out = dir / "outside";
  fs::create_directories(own);
  const fs::path outside = WriteText(Plume(4, false, [&](Json& sim) {
                                       Json cache = tolum_process::GridCache({"gas", "smoke", "temperature"});
                                       cache["params"]["TLCACHE_FOLDERCHOICE"] = 1;
                                       cache["params"]["TLCACHE_FOLDER"] = own.string();
                                       sim["children"].push_back(cache);
                                     }),
                                     dir / "outside.json");
  EXPECT_EQ(RunFrames(TOLUM_EXE, outside, 0, 3, out, kWorkers, "",
                      tolum_process::SeamEnvironment(TOLUM_RENAME_SEAM, "after2 tolum_grid_c4d00002.cache 1")),
            130)
      << Said(out);
  EXPECT_FALSE(Has(ReadFile(out / "run.txt"), "pending")) << ReadFile(out / "run.txt");
  const fs::path written = CacheFrame(fs::weakly_canonical(own), "tolum_grid_c4d", 2);
  EXPECT_TRUE(fs::exists(written));
  EXPECT_EQ(Recorded(out).OutsideFrameOf(written.string()), 2) << ReadFile(out / "run.txt");
}

// Whether `line` matches `pattern`, in which "*" stands for any text.
bool Matches(const std::string& line, const std::string& pattern) {
  std::vector<std::string> parts(1);
  for (const char c : pattern) {
    if (c == '*') parts.emplace_back();
    else parts.back().push_back(c);
  }
  if (parts.size() == 1) return line == pattern;
  if (line.compare(0, parts.front().size(), parts.front()) != 0) return false;
  std::size_t at = parts.front().size();
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if ((at = line.find(parts[i], at)) == std::string::npos) return false;
    at += parts[i].size();
  }
  return line.size() >= at + parts.back().size() &&
         line.compare(line.size() - parts.back().size(), parts.back().size(), parts.back()) == 0;
}

// Each line of a run, in the situation that makes it, says what the run did and what comes next.
TEST(RunRecordText, EachLineSaysWhatHappenedAndWhatComesNext) {
  const fs::path dir = Scratch("lines");
  const fs::path uncached = WriteText(Plume(3, false), dir / "uncached.json");
  const fs::path cached = WriteText(Plume(5, true), dir / "cached.json");
  // Beside it a cache that only records: it writes its file in a played frame's passes too.
  const fs::path alsoRecorded = WriteText(
      Plume(5, true, [](Json& sim) { sim["children"].push_back(tolum_process::GridCache({"smoke"}, "Record", "extra")); }),
      dir / "also_recorded.json");
  struct Run {
    int first, last;
    std::string options;
  };
  struct Row {
    const char* situation;
    fs::path scene;
    std::vector<Run> before;  // runs into the folder first
    Run run;
    std::string seam;  // "stop NAME N"
    int code;
    std::vector<std::string> lines;  // each a whole line of what it printed, "*" any text
  };
  const Row rows[] = {
      {"--resume where the recorded frames lack what carries", uncached, {{0, 1, ""}}, {0, 2, "--resume"}, "", 0,
       {"tolum: --resume: Gas, Smoke and Temperature are not cached: the run simulates again from the scene's start, "
        "frame 0",
        "tolum: frame 0 (1 of 3): simulated in * as the scene's first frame, its cache frame being incomplete, *"}},
      {"a stop on the way to the first frame", cached, {{0, 1, ""}}, {4, 4, "--resume"}, "stop tolum_grid_c4d00003.cache 1",
       130,
       {"tolum: stopping: the frame in progress breaks off (once more stops at once)",
        "tolum: stopped on the way to frame 4, after frame 2; frames 0..2 are recorded; --resume goes back to frame 2 "
        "and simulates forward",
        "tolum: 0 frames (0 simulated, 0 played) in * s; 1 file written, *; 0 warnings"}},
      {"a stop while the frame's passes run", cached, {}, {0, 2, "--grid-stats"}, "stop tolum_grid_c4d00001.cache 1", 130,
       {"tolum: stopping: the frame in progress breaks off (once more stops at once)",
        "tolum: stopped after frame 0; --resume goes on from there"}},
      {"a stop once the frame's passes are done", cached, {}, {0, 2, "--grid-stats"}, "stop 0001.txt 1", 130,
       {"tolum: stopping once the frame in progress is recorded (once more stops at once)",
        "tolum: stopped after frame 1; --resume goes on from there",
        "tolum: 2 frames (2 simulated, 0 played) in * s; 4 files written, *; 0 warnings"}},
      {"a stop while a played frame's passes run", alsoRecorded, {{0, 3, ""}}, {2, 3, "--resume"},
       "stop extra00002.cache 1", 130,
       {"tolum: frame 1 (on the way to frame 2): played from *",
        "tolum: stopped in frame 2, which stays recorded as it was; --resume goes on from there"}},
      {"an --overwrite stopped before it replaced the earlier run", cached, {{0, 0, ""}}, {0, 1, "--overwrite --grid-stats"},
       "stop 0000.txt 1", 130,
       {"tolum: stopping before the earlier run's files are replaced (once more stops at once)",
        "tolum: stopped before frame 0",
        "tolum: 0 frames (0 simulated, 0 played) in * s; 0 files written, 0 bytes; 0 warnings",
        "tolum: --overwrite: the run ended before it replaced the earlier run; its files are as they were"}},
      {"too little memory to play the scene's first frame on the way back", cached, {{0, 1, ""}},
       {2, 2, "--memory-limit 1K"}, "", 1,
       {"tolum: frame 0 (on the way to frame 2): given up; its files stay as recorded and --resume plays it again"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    for (const Run& r : row.before)
      ASSERT_EQ(RunFrames(TOLUM_EXE, row.scene, r.first, r.last, out, kWorkers, r.options), 0) << Said(out);
    const std::string under = row.seam.empty() ? "" : tolum_process::SeamEnvironment(TOLUM_RENAME_SEAM, row.seam);
    EXPECT_EQ(RunFrames(TOLUM_EXE, row.scene, row.run.first, row.run.last, out, kWorkers, row.run.options, under),
              row.code)
        << Said(out);
    const std::vector<std::string> said = Lines(Said(out));
    for (const std::string& line : row.lines)
      EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& l) { return Matches(l, line); }))
          << line << "\nnot in\n" << Said(out);
  }
}

}  // namespace
