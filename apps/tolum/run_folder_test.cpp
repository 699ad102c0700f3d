// What a run may do to its output folder, as a user meets it: files given to play are never moved
// or deleted; no link in the folder carries a write out of it; a stop asked for before an
// --overwrite replaced the earlier run keeps that run's files as they were. A folder of a cache's
// own is the user's: one the cache cannot write in ends the run before its first frame, and only a
// temporary file of the run's own is ever removed from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process_test_support.h"
#include "run_record.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Has;
using tolum_process::Occurrences;
using tolum_process::ReadFile;
using tolum_process::Said;
using tolum_process::WriteText;
using tolum_process::RunFrames;

fs::path Scratch(const std::string& name) { return tolum_process::FreshFolder(TOLUM_SCRATCH, "RunFolder", name); }

std::map<std::string, std::string> Files(const fs::path& folder) { return tolum_process::FolderFiles(folder); }

// The dam break with its surface operators at 16 cells a side and two frames, its mesher and mesh
// cache (named "water" as the example has it, recording); `particles` edits the particle cache.
std::string SurfaceScene(const std::function<void(nlohmann::json&)>& particles) {
  nlohmann::json scene = nlohmann::json::parse(
      tolum_process::DamBreakCiScene(std::string(TOLUM_EXAMPLES) + "/dam_break_surface.json", 2));
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.4;
    auto& children = object["children"];
    for (std::size_t i = 0, n = children.size(); i < n; ++i)
      if (children[i]["type"] == "POP::Cacher") particles(children[i]);
  }
  return scene.dump(2);
}

// Files given to play (no record lists them) in a folder: the particle cache only plays them, the
// mesh cache of the same name records beside it. Played or found damaged, each keeps its bytes.
TEST(RunFolder, FilesGivenToPlayKeepTheirBytes) {
  const fs::path dir = Scratch("given");
  // One recording holds both formats: the example's bgeo cache and a second cache in the own format.
  const fs::path recording = dir / "recording";
  nlohmann::json record = nlohmann::json::parse(
      SurfaceScene([](nlohmann::json& cache) { cache["params"]["TLCACHEPARTICLE_COMPRESSION"] = 0; }));
  for (auto& object : record["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    nlohmann::json own;
    for (const auto& child : object["children"])
      if (child["type"] == "POP::Cacher") own = child;
    own["id"] = "own cache";
    own["name"] = "Own Particles";
    own["params"]["TLCACHEPARTICLE_FORMAT"] = 21;
    own["params"]["TLCACHEPARTICLE_NAME"] = "own";
    object["children"].push_back(own);
  }
  const fs::path recordScene = WriteText(record.dump(2), dir / "record.json");
  ASSERT_EQ(RunFrames(TOLUM_EXE, recordScene, 0, 1, recording, 2), 0) << Said(recording);

  struct Case {
    const char* what;
    int format;
    const char* ext;
    std::function<void(const fs::path&)> give;  // fills the folder
    std::vector<std::string> said;              // each once
  };
  const auto copy = [&](const char* stem, const char* ext) {
    return [=](const fs::path& out) {
      for (int f = 0; f < 2; ++f)
        fs::copy_file(tolum_process::CacheFrame(recording, stem, f, ext), tolum_process::CacheFrame(out, "water", f, ext));
    };
  };
  const Case cases[] = {
      {"the own format", 21, "cache", copy("own", "cache"),
       {"tolum: frame 1 (2 of 2): played from 1 file (water00001.cache)"}},
      {"bgeo", 2, "bgeo", copy("water", "bgeo"), {"tolum: frame 1 (2 of 2): played from 1 file (water00001.bgeo)"}},
      {"a cut pts file", 12, "pts",
       [](const fs::path& out) {
         std::ofstream(tolum_process::CacheFrame(out, "water", 0, "pts")) << "2\n1 2 3\n4 5 6\n";
         std::ofstream(tolum_process::CacheFrame(out, "water", 1, "pts")) << "2\n1 2 3\n";
       },
       {"tolum: frame 0 (1 of 2): played from 1 file (water00000.pts)", "water00001.pts is damaged: pts file ends early"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    c.give(out);
    const std::map<std::string, std::string> given = Files(out);
    const fs::path scene = WriteText(SurfaceScene([&](nlohmann::json& cache) {
                                   cache["params"]["TLCACHEPARTICLE_MODE"] = 0;
                                   cache["params"]["TLCACHEPARTICLE_FORMAT"] = c.format;
                                   cache["params"]["TLCACHEPARTICLE_COMPRESSION"] = 0;
                                 }),
                                 dir / (std::string(c.ext) + ".json"));
    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, 2), 0) << Said(out);
    const std::string said = Said(out);
    for (const std::string& s : c.said) EXPECT_EQ(Occurrences(said, s), 1) << s << "\n" << said;
    EXPECT_FALSE(Has(said, "could not be found")) << said;
    const std::map<std::string, std::string> now = Files(out);
    for (const auto& [name, bytes] : given) {
      const auto it = now.find(name);
      EXPECT_TRUE(it != now.end() && it->second == bytes) << name << " did not keep its bytes\n" << said;
    }
    // The mesh cache records beside the played files.
    EXPECT_TRUE(fs::exists(tolum_process::CacheFrame(out, "water", 1, "mcache"))) << said;
  }
}

// The smoke plume at about 21 cells a side (a cell of 0.3), frames 0..`last`, pictures of
// `width` x 3/4 of it, the sphere it emits from at `x`.
fs::path PlumeScene(const fs::path& file, int last, int x = 0, int width = 32) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/smoke_plume.json"));
  scene["document"]["maxFrame"] = last;
  scene["render"] = {{"width", width}, {"height", width * 3 / 4}};
  for (auto& object : scene["objects"]) {
    if (object["id"] == "ball") object["pos"][0] = x;
    if (object["type"] == "Tolum Scene") object["params"]["TLSERVER_VOXELSIZE"] = 0.3;
  }
  return WriteText(scene.dump(2), file);
}

// Links planted where a run makes its folders, pointing at a folder outside that holds a file:
// the run refuses with one line and exit 1, or, for a link an interrupted --overwrite's aside
// folder holds, removes the link and makes a real folder. The folder outside keeps its one file.
TEST(RunFolder, NoLinkInTheOutputFolderIsFollowedOutOfIt) {
  const fs::path dir = Scratch("links");
  const fs::path scene = PlumeScene(dir / "plume.json", 0), outside = dir / "outside";
  struct Row {
    const char* what;
    const char* link;  // in the folder
    std::string options;
    int code;
    std::string says;  // the folder's path as {out}
  };
  const std::vector<Row> rows = {
      {"render", "render", "--render", 1,
       "tolum: cannot write {out}/render: is a symbolic link; tolum writes nothing through a link"},
      {"particles", "particles", "--particle-stats", 1,
       "tolum: cannot write {out}/particles: is a symbolic link; tolum writes nothing through a link"},
      {"stats", "stats", "", 1, "tolum: cannot write {out}/stats: is a symbolic link; tolum writes nothing through a link"},
      {"a link an interrupted --overwrite set aside", ".overwritten-4194305/render", "--render", 0,
       "tolum: warning: removed 1 symbolic link from {out}/.overwritten-4194305 instead of putting it back"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::remove_all(outside);
    fs::create_directories(outside);
    WriteText("mine", outside / "file");
    fs::create_directories((out / row.link).parent_path());
    fs::create_directory_symlink(outside, out / row.link);
    const int code = RunFrames(TOLUM_EXE, scene, 0, 0, out, 2, row.options);
    const std::string said = Said(out);
    EXPECT_EQ(code, row.code) << said;
    std::string says = row.says;
    for (size_t at; (at = says.find("{out}")) != std::string::npos;) says.replace(at, 5, out.string());
    EXPECT_EQ(Occurrences(said, says), 1) << said;
    EXPECT_EQ(Files(outside), (std::map<std::string, std::string>{{"file", "mine"}})) << said;
    if (row.code == 0) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "render")));
      EXPECT_TRUE(fs::exists(out / "render" / "0000.png"));
    }
  }
}

// Waits (a millisecond at a time) until `ready` holds or the process ends; whether it held.
bool WaitFor(pid_t pid, const std::function<bool()>& ready) {
  for (;;) {
    if (ready()) return true;
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Ctrl-C at moments up to the end of frame 0 of an --overwrite run (pictures large enough that
// frame 0 still renders when its statistics are out): the earlier run's files, its log and record
// included, keep their bytes every time, exit 130, no aside folder stays.
TEST(RunFolder, AStopBeforeTheEarlierRunIsReplacedKeepsIt) {
  const fs::path dir = Scratch("late_stop");
  const fs::path earlier = dir / "earlier";
  ASSERT_EQ(RunFrames(TOLUM_EXE, PlumeScene(dir / "earlier.json", 1), 0, 1, earlier, 2, "--grid-stats"), 0)
      << Said(earlier);
  const std::map<std::string, std::string> before = Files(earlier);
  ASSERT_TRUE(before.count("tolum_grid_c4d00000.cache") && before.count("grids/0000.txt") && before.count("log.txt"));
  const fs::path scene = PlumeScene(dir / "overwrite.json", 3, 1, 320);

  struct Moment {
    const char* what;
    std::function<bool(const fs::path& out)> reached;
  };
  const std::vector<Moment> moments = {
      {"the frame loop begun", [](const fs::path&) { return true; }},
      {"frame 0's grid cache written",
       [](const fs::path& out) { return fs::exists(tolum_process::CacheFrame(out, "tolum_grid_c4d", 0)); }},
      {"frame 0's statistics written, its picture to come", [](const fs::path& out) { return fs::exists(out / "grids" / "0000.txt"); }},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.what);
    const fs::path out = dir / "out", said = dir / "said.txt";
    fs::remove_all(out);
    fs::copy(earlier, out, fs::copy_options::recursive);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string cmd = "HOST_CPU_COUNT=2 exec '" + std::string(TOLUM_EXE) + "' run '" + scene.string() +
                              "' --overwrite --grid-stats --render --out '" + out.string() + "' >'" + said.string() +
                              "' 2>&1";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // This run's record in place: the earlier files are aside and the frames begin.
    const bool begun = WaitFor(pid, [&] { return Has(ReadFile(out / "run.txt"), "overwrite.json"); });
    const bool reached = begun && WaitFor(pid, [&] { return m.reached(out); });
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reached) << ReadFile(said);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 130) << ReadFile(said);
    EXPECT_FALSE(Has(ReadFile(said), "deleted the")) << ReadFile(said);
    EXPECT_TRUE(Files(out) == before) << "the earlier run's folder changed\n" << ReadFile(said);
    for (const auto& e : fs::directory_iterator(out))
      EXPECT_FALSE(Has(e.path().filename().string(), "overwritten")) << e.path();
  }
}

// --resume where nothing plays (a scene without caches, a folder without frames) says, once, that
// the run starts over.
TEST(RunFolder, AResumeWithNothingToGoOnFromSaysSo) {
  const fs::path dir = Scratch("resume_nothing"), out = dir / "out";
  ASSERT_EQ(RunFrames(TOLUM_EXE, std::string(TOLUM_EXAMPLES) + "/fire.json", 0, 0, out, 2, "--resume"), 0) << Said(out);
  EXPECT_EQ(Occurrences(Said(out), "tolum: --resume: " + out.string() +
                                       " records no frame to go on from: the run starts at the scene's first frame, 0\n"),
            1)
      << Said(out);
}

// A process that may open no more files cannot read the folder's record: it says the limit, and
// the record and the folder stay as they were.
TEST(RunFolder, ARecordTheProcessMayNotOpenIsSaidAsTheLimit) {
  const fs::path dir = Scratch("descriptors"), out = dir / "out";
  const fs::path scene = PlumeScene(dir / "plume.json", 0);
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 0, out, 2), 0) << Said(out);
  const std::map<std::string, std::string> before = Files(out);
  // Descriptors this process was handed (a test runner's) would take the one the limit leaves the
  // loader: they stay here.
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd"))
    if (const int fd = std::atoi(e.path().filename().c_str()); fd > 2)
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 0, out, 2, "--resume", "prlimit --nofile=4"), 1) << Said(out);
  EXPECT_EQ(Said(out), "tolum: cannot read " + (out / "run.txt").string() +
                           ": the process has as many files open as its limit allows (ulimit -n: 4); raise the limit "
                           "and run again\n");
  EXPECT_EQ(Files(out), before);
}

// The plume at 16 cells a side, two frames, its gas, smoke and temperature in a grid cache that
// keeps its files in `folder`; with `particles`, the mesh emitter's points in a particle cache that
// keeps them there instead.
std::string CachedInFolder(const fs::path& folder, bool particles) {
  if (particles)
    return tolum_process::SmallExampleScene(
        std::string(TOLUM_EXAMPLES) + "/mesh_emitter.json", 2, 0.4, [&](nlohmann::json& sim, nlohmann::json&) {
          nlohmann::json cache =
              tolum_process::ParticleCache(nlohmann::json::array({nlohmann::json::array({"points", 8})}), "points");
          cache["params"]["TLCACHEPARTICLE_FOLDERCHOICE"] = 1;
          cache["params"]["TLCACHEPARTICLE_FOLDER"] = folder.string();
          sim["children"].push_back(cache);
        });
  nlohmann::json scene =
      nlohmann::json::parse(tolum_process::SmokePlumeCiScene(std::string(TOLUM_EXAMPLES) + "/smoke_plume.json", 2));
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    nlohmann::json cache = tolum_process::GridCache({"gas", "smoke", "temperature"});
    cache["params"]["TLCACHE_FOLDERCHOICE"] = 1;
    cache["params"]["TLCACHE_FOLDER"] = folder.string();
    object["children"].push_back(cache);
  }
  return scene.dump(1);
}

// A cache's own folder that it cannot write in (a link to a missing folder, of a grid and of a
// particle cache, a file, a link loop, a folder under a file, one it may not write in) ends every
// run into the output folder, plain and --resume, before its first frame with one line naming the
// folder and why, exit 1, nothing recorded and no cache advised. A folder named with control bytes,
// missing, is a folder as any: the cache makes it, each run (plain, --resume, --overwrite) records,
// the record lists its files there, the line naming it stays one line, and the way back advises no
// grid cache beside the one the scene has.
TEST(RunFolder, ACacheFolderThatCannotBeWrittenInIsSaidBeforeTheFirstFrame) {
  const fs::path dir = Scratch("cache_folder");
  struct Place {
    fs::path folder;
    std::string why;  // "" when the cache can write there
  };
  struct Row {
    const char* what;
    bool particles;
    std::function<Place(const fs::path& at)> make;
    bool asUser = false;  // root writes in any folder
  };
  const auto unmounted = [](const fs::path& at) {
    fs::create_directory_symlink(at / "unmounted", at / "folder");
    return Place{at / "folder", "is a symbolic link to " + (at / "unmounted").string() + ", which is missing"};
  };
  const Row rows[] = {
      {"a link to a missing folder", false, unmounted},
      {"a link to a missing folder of a particle cache", true, unmounted},
      {"a file", false,
       [](const fs::path& at) {
         WriteText("mine", at / "folder");
         return Place{at / "folder", "is a file, not a folder"};
       }},
      {"a link loop", false,
       [](const fs::path& at) {
         fs::create_symlink(at / "other", at / "folder");
         fs::create_symlink(at / "folder", at / "other");
         return Place{at / "folder", "is a loop of symbolic links"};
       }},
      {"a folder under a file", false,
       [](const fs::path& at) {
         WriteText("mine", at / "file");
         return Place{at / "file" / "folder",
                      "is missing and cannot be made: " + (at / "file").string() + " is a file, not a folder"};
       }},
      {"a folder it may not write in", false,
       [](const fs::path& at) {
         fs::create_directories(at / "folder");
         fs::permissions(at / "folder", fs::perms::owner_read | fs::perms::owner_exec);
         return Place{at / "folder", "is not writable: Permission denied"};
       },
       true},
      {"a missing folder named with a tab, a line break and control bytes", false,
       [](const fs::path& at) { return Place{at / "cache\tfolder\nfile 0 1 xxh3:0000000000000000 x\x01\x7f", ""}; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.asUser && ::geteuid() == 0) {
      std::printf("[  SKIPPED ] the row \"%s\": the tests run as root, who writes in any folder\n", row.what);
      continue;
    }
    const fs::path at = dir / (row.particles ? "particles" : "grids") / row.what;
    fs::create_directories(at);
    const Place place = row.make(at);
    const fs::path scene = WriteText(CachedInFolder(place.folder, row.particles), at / "scene.json"), out = at / "out";
    // A refused run leaves nothing for --overwrite to replace: --resume is the next run there. It
    // asks frame 1: the way back from it says what would hold the frames.
    const std::vector<std::string> runs =
        place.why.empty() ? std::vector<std::string>{"", "--resume", "--overwrite"} : std::vector<std::string>{"", "--resume"};
    for (const std::string& options : runs) {
      SCOPED_TRACE(options);
      const int code = RunFrames(TOLUM_EXE, scene, options == "--resume" ? 1 : 0, 1, out, 2, options);
      const std::string said = Said(out);
      EXPECT_FALSE(Has(said, "; to hold ")) << said;
      if (!place.why.empty()) {
        EXPECT_EQ(code, 1) << said;
        EXPECT_EQ(Occurrences(said, " cannot write its files into " + tolum::EscapeName(place.folder.string()) +
                                        ": it " + place.why + "\n"),
                  1)
            << said;
        EXPECT_FALSE(Has(said, "tolum: frame ")) << said;
        EXPECT_EQ(tolum_process::FolderFiles(out, {"log.txt"}), (std::map<std::string, std::string>{})) << said;
        continue;
      }
      ASSERT_EQ(code, 0) << said;
      if (options == "--resume") {
        EXPECT_TRUE(Has(said, "went back to the scene's start")) << said;
      }
      const fs::path real = fs::weakly_canonical(place.folder);
      EXPECT_EQ(Occurrences(said, " keeps its files in " + tolum::EscapeName(real.string()) + ", outside "), 1) << said;
      tolum::RunRecord record;
      std::string why;
      ASSERT_EQ(tolum::ReadRunRecord(out, record, why), tolum::RecordRead::Read) << why;
      EXPECT_EQ(record.FrameRanges(), "0..1");
      std::vector<std::string> outside;
      for (const auto& [path, frame] : record.Outside()) outside.push_back(path);
      EXPECT_EQ(outside, (std::vector<std::string>{tolum_process::CacheFrame(real, "tolum_grid_c4d", 0).string(),
                                                   tolum_process::CacheFrame(real, "tolum_grid_c4d", 1).string()}));
      for (const std::string& path : outside) EXPECT_TRUE(fs::is_regular_file(path)) << tolum::EscapeName(path);
    }
    if (row.asUser) fs::permissions(place.folder, fs::perms::owner_all);
  }
}

// A grid cache that keeps its files in a folder of its own: the summary counts what the run wrote
// there, and a --resume says why none of its frames is one to go on from.
TEST(RunFolder, FilesOutsideTheFolderAreCountedAndHoldNoFrameToGoOnFrom) {
  const fs::path dir = Scratch("outside_lines"), own = dir / "own", out = dir / "out";
  fs::create_directories(own);
  const fs::path scene = WriteText(CachedInFolder(own, false), dir / "scene.json");
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, 2), 0) << Said(out);
  ASSERT_EQ(Files(own).size(), 2u);
  // The run wrote the two files there and none in the output folder.
  const std::string summary = tolum_process::LineStartingWith(Said(out), "tolum: 2 frames (2 simulated, 0 played)");
  EXPECT_TRUE(Has(summary, "; 2 files written, ")) << summary;
  EXPECT_TRUE(Has(summary, " (all outside " + out.string() + "); 0 warnings")) << summary;

  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, 2, "--resume"), 0) << Said(out);
  EXPECT_EQ(Occurrences(Said(out), "tolum: --resume: Gas, Smoke and Temperature are not cached (the grid cache \"Grid "
                                   "Cache\" keeps its files in " + own.string() +
                                       ", outside the run's folder, and files there hold no frame to go on from): the run "
                                       "simulates again from the scene's start, frame 0\n"),
            1)
      << Said(out);
  EXPECT_FALSE(Has(Said(out), "no cache holds")) << Said(out);
}

// A run killed while its cache's file of frame 1 waits under its temporary name in the cache's own
// folder: written whole and closed, before the run could learn of it at its rename, and right before
// that rename. The next run into the output folder removes that temporary file with one line, and
// every file of the user's there stays, look-alikes of the killed process's included.
TEST(RunFolder, ATemporaryFileAKilledRunLeftInACacheFolderGoesWithTheNextRun) {
  for (const char* seam : {"closekill", "prekill"}) {
    SCOPED_TRACE(seam);
    const fs::path dir = Scratch(std::string("killed_outside_") + seam), own = dir / "own", out = dir / "out";
    fs::create_directories(own);
    const fs::path scene = WriteText(CachedInFolder(own, false), dir / "scene.json");
    const int code = RunFrames(TOLUM_EXE, scene, 0, 1, out, 2, "",
                               tolum_process::SeamEnvironment(TOLUM_RENAME_SEAM, std::string(seam) + " tolum_grid_c4d00001.cache 1"));
    ASSERT_TRUE(code == -1 || code == 128 + SIGKILL) << code << "\n" << Said(out);
    const std::string prefix = ".tolum_grid_c4d00001.cache.tmp-";
    std::string temporary;
    for (const auto& e : fs::directory_iterator(own))
      if (e.path().filename().string().rfind(prefix, 0) == 0) temporary = e.path().filename().string();
    ASSERT_FALSE(temporary.empty()) << "the seam killed no write in progress";
    const fs::path real = fs::weakly_canonical(own);
    ASSERT_TRUE(Has(ReadFile(out / "run.txt"),
                    "\noutside 1 " + tolum_process::CacheFrame(real, "tolum_grid_c4d", 1).string() + "\n"))
        << ReadFile(out / "run.txt");
    const std::string pid = temporary.substr(prefix.size(), temporary.rfind('-') - prefix.size());
    const std::vector<std::string> mine = {".notes.txt.tmp-" + pid + "-1", ".tolum_grid_c4d00007.cache.tmp-" + pid + "-1",
                                           ".tolum_grid_c4d00001.cache.tmp-mine"};
    for (const std::string& m : mine) WriteText("mine", own / m);

    ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, 2, "--resume"), 0) << Said(out);
    EXPECT_EQ(Occurrences(Said(out), "tolum: a killed run left files in " + real.string() +
                                         ", where a cache of it wrote: removed " + temporary + "\n"),
              1)
        << Said(out);
    std::map<std::string, std::string> expected = {{"tolum_grid_c4d00000.cache", ""}, {"tolum_grid_c4d00001.cache", ""}};
    for (const std::string& m : mine) expected[m] = "mine";
    std::map<std::string, std::string> now = Files(own);
    for (auto& [name, bytes] : now)
      if (name.rfind("tolum_grid", 0) == 0) bytes.clear();
    EXPECT_EQ(now, expected);
  }
}

}  // namespace
