// A run's output folder as a user meets it again: the record of what made its frames, a scene
// edited since refused unless told to overwrite or resume, an interrupted run that leaves only
// complete files and goes on to the files of an unbroken run, and writes that fail with the reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "process_test_support.h"
#include "ptl_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tolum_process::CacheFrame;
using tolum_process::DamBreakCiScene;
using tolum_process::Lines;
using tolum_process::ReadFile;
using tolum_process::RunFrames;

constexpr int kWorkers = 3;

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

fs::path Scratch(const std::string& name) {
  const fs::path p = fs::path(TOLUM_SCRATCH) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The smoke plume example at about 21 cells a side (a cell of 0.3), frames 0..`last`, small
// pictures, its grid cache recording and playing (under the name `cache` when given); the sphere it
// emits from at `x`.
fs::path PlumeScene(const fs::path& file, int last, int x = 0, const std::string& cache = {}) {
  nlohmann::json scene = nlohmann::json::parse(ReadFile(std::string(TOLUM_EXAMPLES) + "/smoke_plume.json"));
  scene["document"]["maxFrame"] = last;
  scene["render"] = {{"width", 32}, {"height", 24}};
  for (auto& object : scene["objects"]) {
    if (object["id"] == "ball") object["pos"][0] = x;
    if (object["type"] != "Tolum Scene") continue;
    object["params"]["TLSERVER_VOXELSIZE"] = 0.3;
    if (!cache.empty())
      for (auto& child : object["children"])
        if (child["type"] == "GOP::Cacher") child["params"]["TLCACHE_NAME"] = cache;
  }
  std::ofstream(file, std::ios::binary) << scene.dump(2);
  return file;
}

fs::path GridFrame(const fs::path& out, int frame) { return CacheFrame(out, "tolum_grid_c4d", frame); }

// Lines of `text` that name frame `frame`'s progress.
std::string ProgressLine(const std::string& text, int frame) {
  return tolum_process::LineStartingWith(text, "tolum: frame " + std::to_string(frame) + " (");
}

// Every regular file under `folder` by its path relative to it, with its bytes; the run's log and
// record left out.
std::map<std::string, std::string> Files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = e.path().lexically_relative(folder).generic_string();
    if (rel != "log.txt" && rel != "run.txt") files[rel] = ReadFile(e.path());
  }
  return files;
}

std::vector<std::string> TemporaryFiles(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (Has(e.path().filename().string(), ".tmp-")) found.push_back(e.path().string());
  return found;
}

// An edited scene into the folder of the old one is refused, naming both; --resume keeps the old
// frames (they play) and goes on; --overwrite deletes what the old runs wrote, only that, and
// simulates afresh. The same scene into its own folder plays the frames it finds.
TEST(RunRecord, AnEditedSceneIsRefusedUnlessOverwrittenOrResumed) {
  const fs::path dir = Scratch("RunRecordEdited");
  const fs::path plume = PlumeScene(dir / "plume.json", 4), moved = PlumeScene(dir / "moved.json", 4, 100);
  const fs::path out = dir / "out";
  auto said = [&] { return ReadFile(out.string() + ".stdout.txt"); };

  ASSERT_EQ(RunFrames(TOLUM_EXE, plume, 0, 2, out, kWorkers), 0) << said();
  std::map<int, std::string> first;
  for (int f = 0; f <= 2; ++f) {
    first[f] = ReadFile(GridFrame(out, f));
    ASSERT_FALSE(first[f].empty()) << f;
    EXPECT_TRUE(Has(ProgressLine(said(), f), "simulated in ")) << said();
  }
  const std::string record = ReadFile(out / "run.txt");
  EXPECT_TRUE(Has(record, "scene " + fs::absolute(plume).string() + "\n")) << record;
  EXPECT_TRUE(Has(record, "scene hash fnv1a64:")) << record;
  EXPECT_TRUE(Has(record, "\nframes 0..2\n")) << record;
  EXPECT_TRUE(Has(record, "\nwritten tolum_grid_c4d00002.cache\n")) << record;
  // Progress and the summary go into the log as well.
  const std::string log = ReadFile(out / "log.txt");
  EXPECT_TRUE(Has(log, ProgressLine(said(), 2))) << log;
  EXPECT_TRUE(Has(log, "tolum: 3 frames (3 simulated, 0 played) in ")) << log;

  // The same scene goes on where its frames end: the recorded ones play and stay as they were.
  ASSERT_EQ(RunFrames(TOLUM_EXE, plume, 0, 3, out, kWorkers), 0) << said();
  for (int f = 1; f <= 2; ++f) {
    EXPECT_TRUE(Has(ProgressLine(said(), f), "played from 1 file")) << said();
    EXPECT_TRUE(ReadFile(GridFrame(out, f)) == first[f]) << f;
  }
  EXPECT_TRUE(Has(ProgressLine(said(), 3), "simulated in ")) << said();
  const std::string fourFrames = ReadFile(GridFrame(out, 3));
  ASSERT_FALSE(fourFrames.empty());

  // The moved emitter is refused before anything is written, the old log included.
  const std::string oldLog = ReadFile(out / "log.txt");
  ASSERT_EQ(RunFrames(TOLUM_EXE, moved, 0, 4, out, kWorkers), 1) << said();
  const std::vector<std::string> lines = Lines(said());
  ASSERT_EQ(lines.size(), 1u) << said();
  for (const fs::path& scene : {plume, moved}) EXPECT_TRUE(Has(lines[0], fs::absolute(scene).string())) << lines[0];
  EXPECT_TRUE(Has(lines[0], "--resume")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "--overwrite")) << lines[0];
  EXPECT_EQ(ReadFile(out / "log.txt"), oldLog);
  EXPECT_FALSE(fs::exists(GridFrame(out, 4)));

  // --resume keeps the old frames, plays them and goes on; the record names the new scene.
  ASSERT_EQ(RunFrames(TOLUM_EXE, moved, 0, 4, out, kWorkers, "--resume"), 0) << said();
  EXPECT_TRUE(ReadFile(GridFrame(out, 3)) == fourFrames);
  EXPECT_TRUE(Has(ProgressLine(said(), 3), "played from 1 file")) << said();
  EXPECT_TRUE(Has(ProgressLine(said(), 4), "simulated in ")) << said();
  EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "scene " + fs::absolute(moved).string() + "\n"));
  EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "\nframes 0..4\n"));

  // --overwrite deletes what the record lists inside the folder and nothing else: a file of the
  // user's and one a hand-edited record names outside stay.
  std::ofstream(out / "notes.txt") << "mine";
  std::ofstream(dir / "outside.txt") << "mine too";
  std::ofstream(out / "run.txt", std::ios::app) << "written ../outside.txt\nwritten " << (dir / "outside.txt").string()
                                                << "\n";
  ASSERT_EQ(RunFrames(TOLUM_EXE, plume, 0, 1, out, kWorkers, "--overwrite"), 0) << said();
  EXPECT_TRUE(Has(said(), "--overwrite: deleted the 5 files of the earlier run")) << said();
  for (int f = 0; f <= 1; ++f) {
    EXPECT_TRUE(Has(ProgressLine(said(), f), "simulated in ")) << said();
    EXPECT_TRUE(ReadFile(GridFrame(out, f)) == first[f]) << f;
  }
  for (int f = 2; f <= 4; ++f) EXPECT_FALSE(fs::exists(GridFrame(out, f))) << f;
  EXPECT_EQ(ReadFile(out / "notes.txt"), "mine");
  EXPECT_EQ(ReadFile(dir / "outside.txt"), "mine too");
  EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "\nframes 0..1\n"));

  EXPECT_EQ(RunFrames(TOLUM_EXE, plume, 0, 1, out, kWorkers, "--overwrite --resume"), 2) << said();
}

// A process of tolum with its standard output and error in `log`.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits, on the changes of `folder` (no timer), until `ready` holds or the process ends; whether it held.
bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

template <class Ready>
bool WaitFor(int watch, pid_t pid, Ready ready) {
  char events[4096];
  while (!ready()) {
    if (Ended(pid)) return ready();
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) [[maybe_unused]] const ssize_t n = ::read(watch, events, sizeof events);
  }
  return true;
}

// Waits until `writes` more files have been begun under temporary names in the watched folder;
// FALSE when the process ends first.
bool WaitForWrites(int watch, pid_t pid, int writes) {
  char events[4096];
  for (int begun = 0; begun < writes;) {
    if (Ended(pid)) return false;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len > 0 && Has(e->name, ".tmp-")) ++begun;
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
  return true;
}

int ExitCode(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The dam break at the CI size without its mesher, `frames` frames, cached so that a played frame
// is the recorded one to the bit: its particles in the cache's own format (the example's interchange
// files hold floats) and its liquid's velocity in a grid cache beside them.
std::string LosslessDamBreak(int frames) {
  nlohmann::json scene =
      nlohmann::json::parse(DamBreakCiScene(std::string(TOLUM_EXAMPLES) + "/dam_break.json", frames, false));
  for (auto& object : scene["objects"]) {
    if (object["type"] != "Tolum Scene") continue;
    for (auto& child : object["children"])
      if (child["type"] == "POP::Cacher") child["params"]["TLCACHEPARTICLE_FORMAT"] = 21;
    object["children"].push_back({{"id", "grid cache"},
                                  {"type", "GOP::Cacher"},
                                  {"name", "Liquid Cache"},
                                  {"params", {{"TLCACHE_MODE", 2}, {"TLCACHE_OBJECTS", {{"list", {"liquid"}}}}}}});
  }
  return scene.dump(2);
}

// Runs `scene` into `out` with the options every run of the interrupted dam break takes, and `more`.
int RunDamBreak(const fs::path& scene, const fs::path& out, const fs::path& said, const std::string& more = {}) {
  const std::string cmd = "HOST_CPU_COUNT=" + std::to_string(kWorkers) + " '" + std::string(TOLUM_EXE) + "' run '" +
                          scene.string() + "' --particle-stats --grid-stats " + more + " --out '" + out.string() +
                          "' >'" + said.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ctrl-C at a seeded random point of the dam break at the CI size (after a random frame, as a
// random one of the writes that follow begins): the run finishes its frame, says where it stopped
// and exits 130; every file it leaves is complete (that of the unbroken run, byte for byte) and
// none is half written. Run again with --resume, it plays those frames and ends with the unbroken
// run's files.
TEST(RunRecord, AnInterruptedDamBreakLeavesCompleteFilesAndResumesToTheUnbrokenRun) {
  constexpr int kFrames = 6;
  const fs::path dir = Scratch("RunRecordInterrupted");
  const fs::path scene = dir / "dam_break_ci.json", out = dir / "out", said = dir / "stdout.txt";
  std::ofstream(scene) << LosslessDamBreak(kFrames);
  ASSERT_EQ(RunDamBreak(scene, dir / "unbroken", dir / "unbroken.txt"), 0) << ReadFile(dir / "unbroken.txt");
  const std::map<std::string, std::string> expected = Files(dir / "unbroken");
  fs::create_directories(out);

  std::mt19937 random(20261214);
  const int after = std::uniform_int_distribution<int>(0, kFrames - 3)(random);
  const int writes = std::uniform_int_distribution<int>(1, 3)(random);
  SCOPED_TRACE("Ctrl-C after frame " + std::to_string(after) + " as write " + std::to_string(writes) + " begins");

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ::inotify_add_watch(watch, dir.c_str(), IN_MODIFY);
  ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_CREATE), 0);
  ::setenv("HOST_CPU_COUNT", std::to_string(kWorkers).c_str(), 1);
  const pid_t pid =
      Spawn({TOLUM_EXE, "run", scene.string(), "--particle-stats", "--grid-stats", "--out", out.string()}, said);
  ::unsetenv("HOST_CPU_COUNT");
  ASSERT_GT(pid, 0);
  const bool reached = WaitFor(watch, pid, [&] { return !ProgressLine(ReadFile(said), after).empty(); });
  // The writes of the frame after it begin under temporary names in the folder.
  const bool inWrite = reached && WaitForWrites(watch, pid, writes);
  ::kill(pid, SIGINT);
  const int code = ExitCode(pid);
  ::close(watch);
  ASSERT_TRUE(reached && inWrite) << "the run ended before the chosen point\n" << ReadFile(said);
  EXPECT_EQ(code, 130) << ReadFile(said);

  const std::string text = ReadFile(said);
  const std::string stopped = tolum_process::LineStartingWith(text, "tolum: stopped after frame ");
  ASSERT_FALSE(stopped.empty()) << text;
  const int last = std::atoi(stopped.c_str() + std::string("tolum: stopped after frame ").size());
  EXPECT_GE(last, after) << text;
  EXPECT_LT(last, kFrames - 1) << text;
  EXPECT_TRUE(Has(stopped, "--resume")) << stopped;
  EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "\nframes 0.." + std::to_string(last) + "\n")) << ReadFile(out / "run.txt");
  EXPECT_EQ(TemporaryFiles(out), std::vector<std::string>{});
  for (const auto& [name, bytes] : Files(out)) {
    const auto it = expected.find(name);
    ASSERT_TRUE(it != expected.end()) << name << " is no file of the unbroken run";
    EXPECT_TRUE(bytes == it->second) << name << " differs from the unbroken run's";
  }
  char next[16];
  std::snprintf(next, sizeof next, "%04d.txt", last + 1);
  EXPECT_FALSE(fs::exists(out / "particles" / next)) << "a frame after the one in progress";

  ASSERT_EQ(RunDamBreak(scene, out, said, "--resume"), 0) << ReadFile(said);
  EXPECT_TRUE(Has(ProgressLine(ReadFile(said), last), "played from ")) << ReadFile(said);
  const std::map<std::string, std::string> resumed = Files(out);
  for (const auto& [name, bytes] : expected) {
    const auto it = resumed.find(name);
    if (it == resumed.end()) ADD_FAILURE() << name << " is missing";
    else EXPECT_TRUE(bytes == it->second) << name << " differs from the unbroken run's";
  }
  for (const auto& [name, bytes] : resumed) EXPECT_TRUE(expected.count(name)) << name << " is new";
}

// A second signal as a write begins ends the run at once: exit 130, no frame finished
// after it, and no temporary file left behind. (SIGINT, then SIGTERM: two signals of one kind sent
// together may arrive as one.)
TEST(RunRecord, ASecondSignalStopsAtOnceLeavingNoTemporaryFile) {
  const fs::path dir = Scratch("RunRecordSecondSignal");
  const fs::path scene = PlumeScene(dir / "plume.json", 4), out = dir / "out", said = dir / "stdout.txt";
  fs::create_directories(out);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_CREATE), 0);
  const pid_t pid = Spawn({TOLUM_EXE, "run", scene.string(), "--out", out.string()}, said);
  ASSERT_GT(pid, 0);
  const bool reached = WaitForWrites(watch, pid, 1);
  ::kill(pid, SIGINT);
  ::kill(pid, SIGTERM);
  const int code = ExitCode(pid);
  ::close(watch);
  ASSERT_TRUE(reached) << ReadFile(said);
  EXPECT_EQ(code, 130) << ReadFile(said);
  EXPECT_EQ(TemporaryFiles(out), std::vector<std::string>{});
  EXPECT_FALSE(Has(ReadFile(said), "tolum: stopped after")) << ReadFile(said);
}

// A write that cannot be done is one line with the path and the system's reason, and the run
// stops with a non-zero exit after that frame. Folders made read-only do not stop root: those rows
// are left out for root; a name taken by a folder stops anyone.
TEST(RunRecord, AWriteThatFailsSaysWhyAndTheRunFails) {
  const bool root = ::geteuid() == 0;
  const std::string kLongName(250, 'x');
  struct Row {
    const char* what;
    bool needsPermissions;
    std::string options;
    std::function<void(const fs::path& out)> prepare;
    std::string says;  // after the folder's path
  };
  const std::vector<Row> rows = {
      {"a read-only output folder", true, "",
       [](const fs::path& out) { fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec); },
       "/log.txt: Permission denied"},
      {"a read-only output folder whose log can be written", true, "",
       [](const fs::path& out) {
         std::ofstream(out / "log.txt") << "old";
         fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "/run.txt: Permission denied"},
      {"a read-only picture folder", true, "--render",
       [](const fs::path& out) {
         fs::create_directories(out / "render");
         fs::permissions(out / "render", fs::perms::owner_read | fs::perms::owner_exec);
       },
       "/render/0000.png: Permission denied"},
      {"a read-only statistics folder", true, "--grid-stats",
       [](const fs::path& out) {
         fs::create_directories(out / "grids");
         fs::permissions(out / "grids", fs::perms::owner_read | fs::perms::owner_exec);
       },
       "/grids/0000.txt: Permission denied"},
      {"a picture's name taken by a folder", false, "--render",
       [](const fs::path& out) { fs::create_directories(out / "render" / "0001.png" / "x"); },
       "/render/0001.png: Is a directory"},
      {"a cache frame's name too long for the file system", false, "long", [](const fs::path&) {},
       "/" + kLongName + "00000.cache: File name too long"},
  };
  const fs::path dir = Scratch("RunRecordFailedWrites");
  const fs::path scene = PlumeScene(dir / "plume.json", 2);
  const fs::path longName = PlumeScene(dir / "long.json", 2, 0, kLongName);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (root && row.needsPermissions) continue;
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    row.prepare(out);
    const bool isLong = row.options == "long";
    const int code = RunFrames(TOLUM_EXE, isLong ? longName : scene, 0, 2, out, kWorkers, isLong ? "" : row.options);
    fs::permissions(out, fs::perms::owner_all);
    for (const char* sub : {"render", "grids"})
      if (fs::exists(out / sub)) fs::permissions(out / sub, fs::perms::owner_all);
    const std::string said = ReadFile(out.string() + ".stdout.txt");
    EXPECT_EQ(code, 1) << said;
    const std::string line = tolum_process::LineStartingWith(said, "tolum: cannot write ");
    EXPECT_TRUE(Has(line, out.string() + row.says)) << said;
    EXPECT_FALSE(Has(said, "tolum: frame 2 (")) << "the run goes no further than the failed frame\n" << said;
  }
}

}  // namespace
