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
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
// record left out unless `all`.
std::map<std::string, std::string> Files(const fs::path& folder, bool all = false) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = e.path().lexically_relative(folder).generic_string();
    if (all || (rel != "log.txt" && rel != "run.txt")) files[rel] = ReadFile(e.path());
  }
  return files;
}

// The hash a run record gives a scene's bytes.
std::string Fnv1a64(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : bytes) h = (h ^ std::uint8_t(c)) * 1099511628211ull;
  char text[32];
  std::snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::vector<std::string> TemporaryFiles(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (Has(e.path().filename().string(), ".tmp-")) found.push_back(e.path().string());
  return found;
}

// An edited scene into the folder of the old one is refused, naming both, with --resume too;
// --overwrite deletes what the old runs wrote, only that, and simulates afresh. The same scene into
// its own folder plays the frames it finds, and frames copied into a folder without a record play
// with a warning.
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
  // Each file with its frame, size and hash as written.
  const std::string grid2 = ReadFile(GridFrame(out, 2));
  EXPECT_TRUE(Has(record, "\nfile 2 " + std::to_string(grid2.size()) + " xxh3:")) << record;
  EXPECT_TRUE(Has(record, " tolum_grid_c4d00002.cache\n")) << record;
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
  // It proposes only what goes on: --resume goes on only with the scene that made the frames.
  EXPECT_FALSE(Has(lines[0], "--resume")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "--overwrite")) << lines[0];
  EXPECT_EQ(ReadFile(out / "log.txt"), oldLog);
  EXPECT_FALSE(fs::exists(GridFrame(out, 4)));

  // --resume goes on only with the scene that made the frames: the moved emitter is refused with one
  // line naming both scenes' hashes, and no file of the folder changes, its log and record included.
  const std::map<std::string, std::string> held = Files(out, true);
  ASSERT_EQ(RunFrames(TOLUM_EXE, moved, 0, 4, out, kWorkers, "--resume"), 1) << said();
  const std::vector<std::string> refused = Lines(said());
  ASSERT_EQ(refused.size(), 1u) << said();
  for (const fs::path& scene : {plume, moved}) EXPECT_TRUE(Has(refused[0], Fnv1a64(ReadFile(scene)))) << refused[0];
  EXPECT_TRUE(Has(refused[0], "--overwrite")) << refused[0];
  EXPECT_TRUE(Files(out, true) == held) << "the refused run changed the folder";
  EXPECT_TRUE(ReadFile(GridFrame(out, 3)) == fourFrames);

  // Frames copied into a folder without a record come from an unknown run: the run says so, as a
  // warning, and its caches play them as --resume would.
  const fs::path copied = dir / "copied";
  fs::create_directories(copied);
  for (int f = 0; f <= 3; ++f) fs::copy_file(GridFrame(out, f), GridFrame(copied, f));
  ASSERT_EQ(RunFrames(TOLUM_EXE, plume, 0, 3, copied, kWorkers), 0) << ReadFile(copied.string() + ".stdout.txt");
  const std::string copiedSaid = ReadFile(copied.string() + ".stdout.txt");
  EXPECT_TRUE(Has(copiedSaid, "tolum: warning: " + copied.string() + " holds files but no run record: they come from "
                              "an unknown run")) << copiedSaid;
  EXPECT_TRUE(Has(ProgressLine(copiedSaid, 3), "played from 1 file (tolum_grid_c4d00003.cache)")) << copiedSaid;
  EXPECT_TRUE(Has(copiedSaid, "; 1 warning\n")) << copiedSaid;

  // --overwrite deletes what the record lists inside the folder and nothing else: a file of the
  // user's and one a hand-edited record names outside stay.
  std::ofstream(out / "notes.txt") << "mine";
  std::ofstream(dir / "outside.txt") << "mine too";
  // A record naming files outside is damaged: --overwrite then deletes nothing and says why.
  const std::string sound = ReadFile(out / "run.txt");
  std::ofstream(out / "run.txt", std::ios::app) << "written ../outside.txt\nwritten " << (dir / "outside.txt").string()
                                                << "\n";
  const std::map<std::string, std::string> unchanged = Files(out, true);
  ASSERT_EQ(RunFrames(TOLUM_EXE, plume, 0, 1, out, kWorkers, "--overwrite"), 1) << said();
  const std::string appended = std::to_string(std::count(sound.begin(), sound.end(), '\n') + 1);
  EXPECT_TRUE(Has(said(), "is not a run record tolum can read: line " + appended + ": the file \"../outside.txt\" reaches out through "
                          "\"..\"; tolum cannot tell which files in " + out.string() +
                          " a run wrote, so no run changes anything there"))
      << said();
  EXPECT_TRUE(Files(out, true) == unchanged);
  EXPECT_EQ(ReadFile(dir / "outside.txt"), "mine too");
  std::ofstream(out / "run.txt", std::ios::trunc) << sound;
  ASSERT_EQ(RunFrames(TOLUM_EXE, plume, 0, 1, out, kWorkers, "--overwrite"), 0) << said();
  EXPECT_TRUE(Has(said(), "--overwrite: deleted the 4 files of the earlier run")) << said();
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

// The dam break at the CI size without its mesher, `frames` frames, cached losslessly.
std::string LosslessDamBreak(int frames) {
  return tolum_process::LosslessDamBreakScene(std::string(TOLUM_EXAMPLES) + "/dam_break.json", frames);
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
  const std::string recorded = last == 0 ? "0" : "0.." + std::to_string(last);
  EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "\nframes " + recorded + "\n")) << ReadFile(out / "run.txt");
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

// A second signal as a write begins ends the run at once, with one line: exit 130, no frame
// finished after it, and no temporary file left behind. (SIGINT, then SIGTERM: two signals of one kind sent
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
  // It ends with one line that says so.
  std::vector<std::string> lines = Lines(ReadFile(said));
  lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("tolum: stopped at once", 0), 0u) << ReadFile(said);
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

namespace {

// Waits until an entry whose name starts with `prefix` is made in the watched folder; FALSE when
// the process ends first.
bool WaitForCreated(int watch, pid_t pid, const std::string& prefix) {
  char events[4096];
  for (;;) {
    if (Ended(pid)) return false;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len > 0 && std::string(e->name).rfind(prefix, 0) == 0) return true;
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
}

// "3.2 MB" and the like, as the summary writes a byte count.
std::string SizeText(long long bytes) {
  char text[32];
  if (bytes < 10000) std::snprintf(text, sizeof text, "%lld bytes", bytes);
  else if (bytes < 10000000) std::snprintf(text, sizeof text, "%.1f kB", double(bytes) / 1e3);
  else std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
  return text;
}

// Two runs started together into one folder: one runs, the other ends at once, before the first is
// done, with one line naming the running process. A lock that a killed run left behind is taken
// over with a line saying so.
TEST(RunRecord, OneRunPerFolderAndALockLeftByAKilledRunIsTakenOver) {
  const fs::path dir = Scratch("RunRecordLock");
  const fs::path scene = PlumeScene(dir / "plume.json", 5), out = dir / "out";
  fs::create_directories(out);
  const std::vector<std::string> args = {TOLUM_EXE, "run", scene.string(), "--out", out.string()};
  const pid_t a = Spawn(args, dir / "a.txt"), b = Spawn(args, dir / "b.txt");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int status = 0;
  const pid_t loser = ::waitpid(-1, &status, 0);
  ASSERT_TRUE(loser == a || loser == b);
  const pid_t winner = loser == a ? b : a;
  const std::string lost = ReadFile(loser == a ? dir / "a.txt" : dir / "b.txt");
  const bool winnerRunning = !Ended(winner);
  EXPECT_EQ(ExitCode(winner), 0) << ReadFile(loser == a ? dir / "b.txt" : dir / "a.txt");
  EXPECT_TRUE(winnerRunning) << "the second run did not end at once";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << lost;
  EXPECT_EQ(Lines(lost).size(), 1u) << lost;
  EXPECT_TRUE(Has(lost, out.string() + " is in use by another tolum run (process " + std::to_string(winner) + ")"))
      << lost;
  EXPECT_FALSE(fs::exists(out / "run.lock"));

  // A run killed in its frames leaves its lock file; the next run takes it over.
  const fs::path killed = dir / "killed.txt";
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ::inotify_add_watch(watch, dir.c_str(), IN_MODIFY);
  const pid_t c = Spawn({TOLUM_EXE, "run", scene.string(), "--overwrite", "--out", out.string()}, killed);
  ASSERT_GT(c, 0);
  const bool reached = WaitFor(watch, c, [&] { return !ProgressLine(ReadFile(killed), 0).empty(); });
  ::kill(c, SIGKILL);
  ExitCode(c);
  ::close(watch);
  ASSERT_TRUE(reached) << ReadFile(killed);
  ASSERT_EQ(ReadFile(out / "run.lock"), std::to_string(c) + "\n");
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers), 0) << ReadFile(out.string() + ".stdout.txt");
  EXPECT_TRUE(Has(ReadFile(out.string() + ".stdout.txt"),
                  "tolum: took over " + (out / "run.lock").string() + " from process " + std::to_string(c) +
                      ", which is gone\n"))
      << ReadFile(out.string() + ".stdout.txt");
  EXPECT_FALSE(fs::exists(out / "run.lock"));
}

// --overwrite keeps the earlier run's files until its own first frame is complete: Ctrl-C before
// that leaves the folder as it was, byte for byte, its log and record included.
TEST(RunRecord, AnOverwriteStoppedBeforeItsFirstFrameLeavesTheEarlierRun) {
  const fs::path dir = Scratch("RunRecordOverwriteStopped");
  const fs::path scene = PlumeScene(dir / "plume.json", 2), out = dir / "out", said = dir / "said.txt";
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers, "--grid-stats"), 0) << ReadFile(out.string() + ".stdout.txt");
  const std::map<std::string, std::string> earlier = Files(out, true);
  ASSERT_TRUE(earlier.count("tolum_grid_c4d00001.cache") && earlier.count("grids/0001.txt"));

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_CREATE), 0);
  const pid_t pid = Spawn({TOLUM_EXE, "run", scene.string(), "--overwrite", "--grid-stats", "--out", out.string()}, said);
  ASSERT_GT(pid, 0);
  // The earlier files go aside first, before anything of the new run is loaded.
  const bool aside = WaitForCreated(watch, pid, ".overwritten-");
  ::kill(pid, SIGINT);
  const int code = ExitCode(pid);
  ::close(watch);
  ASSERT_TRUE(aside) << ReadFile(said);
  EXPECT_EQ(code, 130) << ReadFile(said);
  EXPECT_TRUE(Has(ReadFile(said), "tolum: stopped before frame 0")) << ReadFile(said);
  EXPECT_TRUE(Files(out, true) == earlier) << "the earlier run's folder changed\n" << ReadFile(said);
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_FALSE(Has(e.path().filename().string(), "overwritten")) << e.path();
}

// SIGTERM while a frame of a thousand substeps runs (minutes under the sanitizers): the frame breaks
// off at its next step, the run ends within 5 s, exit 130, and every file left is whole: the record names
// the frames before it, no file of the broken frame and no temporary file stays.
TEST(RunRecord, TheFirstSignalBreaksOffALongFrame) {
  const fs::path dir = Scratch("RunRecordLongFrame");
  nlohmann::json scene = nlohmann::json::parse(ReadFile(PlumeScene(dir / "plume.json", 3)));
  for (auto& object : scene["objects"])
    if (object["type"] == "Tolum Scene") {
      object["params"]["TLSERVER_TIMESTEPMODE"] = 1;
      object["params"]["TLSERVER_SUBSTEPS"] = 999;
    }
  const fs::path file = dir / "long.json", out = dir / "out", said = dir / "said.txt";
  std::ofstream(file) << scene.dump(2);
  fs::create_directories(out);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ::inotify_add_watch(watch, dir.c_str(), IN_MODIFY);
  const pid_t pid = Spawn({TOLUM_EXE, "run", file.string(), "--grid-stats", "--out", out.string()}, said);
  ASSERT_GT(pid, 0);
  // Frames 0 and 1 are one step each (the first frames of a simulation); frame 2 is a thousand.
  const bool reached = WaitFor(watch, pid, [&] { return !ProgressLine(ReadFile(said), 1).empty(); });
  ::close(watch);
  ::kill(pid, SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  const int code = ExitCode(pid);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  ASSERT_TRUE(reached) << ReadFile(said);
  EXPECT_EQ(code, 130) << ReadFile(said);
  EXPECT_LT(took, 5.0) << "the frame in progress did not break off";
  EXPECT_TRUE(Has(ReadFile(said), "tolum: stopped after frame 1; --resume goes on from there")) << ReadFile(said);
  EXPECT_TRUE(Has(ReadFile(out / "run.txt"), "\nframes 0..1\n")) << ReadFile(out / "run.txt");
  EXPECT_EQ(TemporaryFiles(out), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(GridFrame(out, 1)));
  EXPECT_FALSE(fs::exists(GridFrame(out, 2)));
  EXPECT_FALSE(fs::exists(out / "grids" / "0002.txt"));
  EXPECT_FALSE(fs::exists(out / "run.lock"));
}

// The summary counts each file the run wrote once, with its bytes as on disk, and names the caches
// it played.
TEST(RunRecord, TheSummaryCountsTheBytesOnDiskAndNamesTheCachesPlayed) {
  const fs::path dir = Scratch("RunRecordSummary");
  const fs::path scene = PlumeScene(dir / "plume.json", 1), out = dir / "out";
  auto summary = [&] {
    return tolum_process::LineStartingWith(ReadFile(out.string() + ".stdout.txt"), "tolum: 2 frames (");
  };
  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers, "--grid-stats --render"), 0)
      << ReadFile(out.string() + ".stdout.txt");
  long long bytes = 0;
  std::size_t files = 0;
  for (const std::string& line : Lines(ReadFile(out / "run.txt")))
    if (line.rfind("file ", 0) == 0 || line.rfind("output ", 0) == 0) {
      bytes += static_cast<long long>(fs::file_size(out / line.substr(line.rfind(' ') + 1)));
      ++files;
    }
  ASSERT_EQ(files, 6u) << ReadFile(out / "run.txt");  // two cache frames, statistics and pictures
  EXPECT_TRUE(Has(summary(), "; 6 files written, " + SizeText(bytes) + "; ")) << summary();

  ASSERT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers, "--grid-stats"), 0) << ReadFile(out.string() + ".stdout.txt");
  EXPECT_TRUE(Has(summary(), "(0 simulated, 2 played from tolum_grid_c4d) in ")) << summary();
}

// Hostile contents of an output folder: records beyond what a record may say, a record that is a
// pipe or a link, and links or pipes planted where the run writes. Each gives its one clear line or
// a run that writes beside the plant, never a hang, and no file outside the folder changes.
TEST(RunRecord, HostileFolderContentsGiveAClearLineAndNothingOutsideChanges) {
  struct Row {
    const char* what;
    std::function<void(const fs::path& out, const fs::path& outside)> plant;
    std::string options;
    int code;
    std::string says;  // after "tolum: " on a line of its own, the folder's path as {out}
  };
  const auto record = [](const std::string& frames) {
    return [frames](const fs::path& out, const fs::path&) {
      std::ofstream(out / "run.txt") << "tolum run record\nscene /x.json\nscene hash fnv1a64:0\nversion 0.1.0\nframes "
                                     << frames << "\n";
    };
  };
  std::string manyRanges;
  for (long long f = 0; f < 3; ++f) manyRanges += std::to_string(f * 10000001) + ".." + std::to_string(f * 10000001 + 10000000) + " ";
  const std::vector<Row> rows = {
      {"a frame beyond 64 bits' signed count", record("9223372036854775807"), "", 1,
       "{out}/run.txt is not a run record tolum can read: line 5: the frames \"9223372036854775807\" are no frame "
       "numbers of a scene; tolum cannot tell which files in {out} a run wrote"},
      {"ranges of millions of frames", record(manyRanges), "", 1,
       "{out}/run.txt is not a run record tolum can read: line 5: it lists more than 1000000 frames; tolum cannot"},
      {"a range that runs backwards", record("7..3"), "", 1, "the frames \"7..3\" run backwards; tolum cannot"},
      {"the record a pipe", [](const fs::path& out, const fs::path&) { ::mkfifo((out / "run.txt").c_str(), 0644); }, "",
       1, "{out}/run.txt is not a regular file; tolum cannot"},
      {"the record a link to an endless device",
       [](const fs::path& out, const fs::path&) { fs::create_symlink("/dev/zero", out / "run.txt"); }, "", 1,
       "{out}/run.txt is a symbolic link, not a file; tolum cannot"},
      {"the log a link to a file outside",
       [](const fs::path& out, const fs::path& outside) { fs::create_symlink(outside, out / "log.txt"); }, "", 1,
       "cannot write {out}/log.txt: is a symbolic link; tolum writes no file through a link"},
      {"the log a pipe", [](const fs::path& out, const fs::path&) { ::mkfifo((out / "log.txt").c_str(), 0644); }, "", 1,
       "cannot write {out}/log.txt: "},
      {"a picture a link to a file outside",
       [](const fs::path& out, const fs::path& outside) {
         fs::create_directories(out / "render");
         fs::create_symlink(outside, out / "render" / "0000.png");
       },
       "--render", 1, "cannot write {out}/render/0000.png: is a symbolic link; no file is written through a link"},
      {"a cache frame a pipe: not played, and the write there fails",
       [](const fs::path& out, const fs::path&) { ::mkfifo(GridFrame(out, 1).c_str(), 0644); }, "", 1,
       "cannot write {out}/tolum_grid_c4d00001.cache: is a pipe or socket, not a file"},
      {"a statistics file a link to a file outside: the link is replaced, not written through",
       [](const fs::path& out, const fs::path& outside) {
         fs::create_directories(out / "grids");
         fs::create_symlink(outside, out / "grids" / "0000.txt");
       },
       "--grid-stats", 0, "2 frames (2 simulated, 0 played) in "},
  };
  const fs::path dir = Scratch("RunRecordHostileFolder");
  const fs::path scene = PlumeScene(dir / "plume.json", 1), outside = dir / "outside.txt";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    std::ofstream(outside) << "mine";
    row.plant(out, outside);
    const int code = RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers, row.options);
    const std::string said = ReadFile(out.string() + ".stdout.txt");
    EXPECT_EQ(code, row.code) << said;
    std::string says = row.says;
    for (size_t at; (at = says.find("{out}")) != std::string::npos;) says.replace(at, 5, out.string());
    EXPECT_TRUE(Has(said, says)) << said;
    EXPECT_EQ(ReadFile(outside), "mine");
    EXPECT_TRUE(fs::is_regular_file(outside));
  }
}

// tolum started as a child held before it runs, so that the test knows its process id first:
// `before` plants by it, then the child goes on into tolum, its standard output and error in `log`.
pid_t SpawnKnown(const std::vector<std::string>& args, const fs::path& log, const std::function<void(pid_t)>& before) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int go[2];
  if (::pipe(go) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(127);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(go[0]);
  if (pid > 0) before(pid);
  [[maybe_unused]] const ssize_t n = ::write(go[1], "g", 1);
  ::close(go[1]);
  return pid;
}

// Folders of `folder` (links too) whose name begins as an aside folder's.
std::vector<std::string> AsideFolders(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".overwritten-", 0) == 0) found.push_back(e.path().filename().string());
  return found;
}

// An --overwrite stopped anywhere: one or two Ctrl-Cs before its first frame, during it and after
// it, or SIGKILL during it and then another run into the folder. Each ends with the earlier run's
// files in place byte for byte, its log and record included, no aside folder left; after the first
// frame, with the new run's first frame and record instead.
TEST(RunRecord, AnOverwriteStoppedAnywhereKeepsTheEarlierRunUntilItsFirstFrameIsComplete) {
  enum When { kBefore, kDuring, kAfter };
  struct Row {
    const char* what;
    When when;
    int signals;  // Ctrl-Cs, or 0: SIGKILL and a new run
  };
  const std::vector<Row> rows = {
      {"one Ctrl-C before frame 0", kBefore, 1}, {"two Ctrl-Cs before frame 0", kBefore, 2},
      {"one Ctrl-C during frame 0", kDuring, 1}, {"two Ctrl-Cs during frame 0", kDuring, 2},
      {"one Ctrl-C after frame 0", kAfter, 1},   {"two Ctrl-Cs after frame 0", kAfter, 2},
      {"SIGKILL during frame 0, then a new run", kDuring, 0},
  };
  const fs::path dir = Scratch("RunRecordOverwriteStoppedAnywhere");
  const fs::path earlierScene = PlumeScene(dir / "earlier.json", 1), earlier = dir / "earlier";
  // Frames enough that the run is still in its frames after the first.
  const fs::path scene = PlumeScene(dir / "overwrite.json", 30, 1);
  ASSERT_EQ(RunFrames(TOLUM_EXE, earlierScene, 0, 1, earlier, kWorkers, "--grid-stats"), 0)
      << ReadFile(earlier.string() + ".stdout.txt");
  const std::map<std::string, std::string> before = Files(earlier, true);
  ASSERT_TRUE(before.count("tolum_grid_c4d00001.cache") && before.count("grids/0001.txt") && before.count("log.txt"));

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path out = dir / "out", said = dir / "said.txt";
    fs::remove_all(out);
    fs::copy(earlier, out, fs::copy_options::recursive);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ::inotify_add_watch(watch, dir.c_str(), IN_MODIFY);
    ::inotify_add_watch(watch, out.c_str(), IN_CREATE | IN_MOVED_TO);
    ::setenv("HOST_CPU_COUNT", std::to_string(kWorkers).c_str(), 1);
    const pid_t pid = Spawn({TOLUM_EXE, "run", scene.string(), "--overwrite", "--grid-stats", "--out", out.string()}, said);
    ::unsetenv("HOST_CPU_COUNT");
    ASSERT_GT(pid, 0);
    // Before: the earlier files are going aside. During: this run's record is in place, the frame
    // loop begun. After: frame 0's line is out.
    const bool reached = WaitFor(watch, pid, [&] {
      if (row.when == kBefore) return !AsideFolders(out).empty();
      if (row.when == kDuring) return Has(ReadFile(out / "run.txt"), "overwrite.json");
      return !ProgressLine(ReadFile(said), 0).empty();
    });
    if (row.signals == 0) {
      ::kill(pid, SIGKILL);
    } else {
      ::kill(pid, SIGINT);
      // The second once the first is taken, so that the two are not one.
      if (row.signals == 2 && WaitFor(watch, pid, [&] { return Has(ReadFile(said), "tolum: stopping"); }))
        ::kill(pid, SIGINT);
    }
    const int code = ExitCode(pid);
    ::close(watch);
    ASSERT_TRUE(reached) << ReadFile(said);
    if (row.signals == 0) {
      // The next run into the folder puts the files back first: here one that is then refused, the
      // folder holding the earlier scene's frames.
      EXPECT_EQ(code, -1);
      EXPECT_EQ(RunFrames(TOLUM_EXE, scene, 0, 1, out, kWorkers), 1);
      const std::string next = ReadFile(out.string() + ".stdout.txt");
      EXPECT_TRUE(Has(next, "tolum: put back the " + std::to_string(before.size()) + " files of an earlier run from " + out.string() + "/.overwritten-" +
                                std::to_string(pid) + ", where an interrupted --overwrite had set them aside\n"))
          << next;
      EXPECT_TRUE(Has(next, "holds frames of " + earlierScene.string())) << next;
      const std::map<std::string, std::string> now = Files(out, true);
      for (const auto& [name, bytes] : before) {
        const auto it = now.find(name);
        EXPECT_TRUE(it != now.end() && it->second == bytes) << name << " is not the earlier run's";
      }
    } else if (row.when == kAfter) {
      EXPECT_EQ(code, 130) << ReadFile(said);
      const std::string record = ReadFile(out / "run.txt");
      EXPECT_TRUE(Has(record, "overwrite.json") && Has(record, "\nframes 0")) << record;
      EXPECT_TRUE(fs::exists(GridFrame(out, 0)));
      EXPECT_NE(ReadFile(GridFrame(out, 0)), before.at("tolum_grid_c4d00000.cache"));
      EXPECT_NE(ReadFile(out / "log.txt"), before.at("log.txt"));
    } else {
      EXPECT_EQ(code, 130) << ReadFile(said);
      EXPECT_TRUE(Files(out, true) == before) << "the earlier run's folder changed\n" << ReadFile(said);
    }
    EXPECT_EQ(AsideFolders(out), std::vector<std::string>{}) << ReadFile(said);
    EXPECT_FALSE(fs::exists(out / "run.lock"));
  }
}

// Names planted where a run sets aside or writes: the aside folder's name taken by a folder, a
// link to a folder outside or a file (planted by the run's process id), and second names (hard
// links) of a file outside as the lock, the log, the record and a cache frame. The run goes on
// beside each, and the file outside keeps its bytes, the folder outside its files.
TEST(RunRecord, PlantedAsideNamesAndHardLinksLeaveTheFileOutsideAsItWas) {
  struct Row {
    const char* what;
    std::string name;  // in the folder; "{aside}" the aside folder's first name
    enum { kFolder, kLink, kHardLink } plant;
    bool overwrite;
  };
  const std::vector<Row> rows = {
      {"the aside folder's name a folder holding a second name of the file outside", "{aside}", Row::kFolder, true},
      {"the aside folder's name a link to a folder outside", "{aside}", Row::kLink, true},
      {"the aside folder's name a second name of the file outside", "{aside}", Row::kHardLink, true},
      {"the lock a second name of the file outside", "run.lock", Row::kHardLink, false},
      {"the log a second name of the file outside", "log.txt", Row::kHardLink, false},
      {"the record a second name of the file outside", "run.txt", Row::kHardLink, false},
      {"a cache frame a second name of the file outside", "tolum_grid_c4d00000.cache", Row::kHardLink, false},
  };
  const fs::path dir = Scratch("RunRecordPlantedNames");
  const fs::path earlierScene = PlumeScene(dir / "earlier.json", 1), earlier = dir / "earlier";
  const fs::path scene = PlumeScene(dir / "overwrite.json", 1, 1);
  ASSERT_EQ(RunFrames(TOLUM_EXE, earlierScene, 0, 1, earlier, kWorkers), 0) << ReadFile(earlier.string() + ".stdout.txt");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path out = dir / "out", outside = dir / "outside", file = outside / "file", said = dir / "said.txt";
    fs::remove_all(out);
    fs::remove_all(outside);
    fs::copy(earlier, out, fs::copy_options::recursive);
    fs::create_directories(outside);
    std::ofstream(file, std::ios::binary) << "mine";
    const auto plant = [&](pid_t pid) {
      const std::string name = row.name == "{aside}" ? ".overwritten-" + std::to_string(pid) : row.name;
      const fs::path at = out / name;
      // A file of the folder keeps its bytes through the link, so that the run reads what it wrote.
      if (fs::exists(at)) fs::copy_file(at, file, fs::copy_options::overwrite_existing);
      fs::remove(at);
      if (row.plant == Row::kFolder) {
        fs::create_directories(at);
        fs::create_hard_link(file, at / "file");
      } else if (row.plant == Row::kLink) {
        fs::create_directory_symlink(outside, at);
      } else {
        fs::create_hard_link(file, at);
      }
    };
    std::vector<std::string> args = {TOLUM_EXE, "run", row.overwrite ? scene.string() : earlierScene.string(),
                                     "--frames", "0..0", "--out", out.string()};
    if (row.overwrite) args.push_back("--overwrite");
    ::setenv("HOST_CPU_COUNT", std::to_string(kWorkers).c_str(), 1);
    std::string kept;
    const pid_t pid = SpawnKnown(args, said, [&](pid_t p) {
      plant(p);
      kept = ReadFile(file);
    });
    ::unsetenv("HOST_CPU_COUNT");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitCode(pid), 0) << ReadFile(said);
    EXPECT_EQ(ReadFile(file), kept);
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(outside)) there.push_back(e.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"file"});
    if (row.overwrite) {
      EXPECT_TRUE(Has(ReadFile(said), "tolum: --overwrite: deleted the ")) << ReadFile(said);
    }
    EXPECT_FALSE(fs::exists(out / "run.lock"));
  }
}

}  // namespace
