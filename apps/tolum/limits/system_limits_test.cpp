// Runs of tolum under limits the system sets, as a user meets them: an address-space cap, a small
// stack, threads the system refuses. Each run ends, with exit 0 and the unbroken run's files or
// with exit 1 after a line saying what did not fit: never a hang, a signal or an abort. Built and
// run in the optimised configuration too, where the caps apply (the sanitizers do not start under
// one).
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Has;
using tolum_process::ReadFile;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Nor under a small stack.
constexpr bool kCapsApply = false;
#else
constexpr bool kCapsApply = true;
#endif

constexpr rlim_t kMB = rlim_t(1) << 20;

// The address space a run needs beyond what it needs on one worker, per worker more (README,
// "Limits").
constexpr rlim_t kMarginPerWorkerMB = 12;

fs::path Scratch(const std::string& name) {
  const fs::path dir = fs::path(TOLUM_SCRATCH) / "SystemLimits" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct Outcome {
  int code = -1;  // -1: ended by a signal
  int signal = 0;
  std::string out, err;
};

// One run of tolum with `args` on `workers` workers, in a shell that sets `limits` first ("ulimit
// -v ...") and `env` before tolum. A run that has not ended a few minutes on is killed: the bound
// tells a hang from a run on a loaded machine, never a speed.
Outcome RunTolum(const fs::path& dir, const std::string& args, int workers, const std::string& limits = "",
                 const std::string& env = "") {
  const std::string cmd = limits + " HOST_CPU_COUNT=" + std::to_string(workers) + " " + env +
                          " exec timeout -s KILL 300 '" + std::string(TOLUM_EXE) + "' run " + args + " >'" +
                          (dir / "stdout.txt").string() + "' 2>'" + (dir / "stderr.txt").string() + "'";
  const int status = std::system(("ulimit -c 0; " + cmd).c_str());
  Outcome o;
  if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  // The shell execs timeout, which reports a run it killed, or one a signal ended, as 128 + it;
  // 130 is tolum's own exit after a stop.
  if (o.code > 128 && o.code != 130) {
    o.signal = o.code - 128;
    o.code = -1;
  }
  o.out = ReadFile(dir / "stdout.txt");
  o.err = ReadFile(dir / "stderr.txt");
  return o;
}

std::string CapOf(rlim_t mb) { return "ulimit -v " + std::to_string(mb * 1024) + ";"; }

// The environment that loads the thread seam (testdata/thread_seam) with `seam`.
std::string ThreadSeam(const std::string& seam) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return "LD_PRELOAD='" + std::string(TOLUM_THREAD_SEAM) + "' TOLUM_THREAD_SEAM='" + seam + "' ASAN_OPTIONS='" +
         (asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0'";
}

// A small dam break with its surface: its particles are written as bgeo files of a few MB, which
// are written on a thread of their own while the next block is made.
std::string SmallDamBreak(int frames) {
  return tolum_process::SmallExampleScene((fs::path(TOLUM_EXAMPLES) / "dam_break_surface.json").string(), frames,
                                          0.4);
}

const char* const kOwn[] = {"run.txt", "log.txt"};
std::map<std::string, std::string> Recorded(const fs::path& out) {
  return tolum_process::FolderFiles(out, {kOwn[0], kOwn[1]});
}

// Exit 0 with every file the unbroken run's, or exit 1 after the line of what did not fit.
void ExpectWholeOrALine(const Outcome& o, const fs::path& out, const std::map<std::string, std::string>& whole) {
  EXPECT_EQ(o.signal, 0) << o.out << o.err;
  if (o.code == 0) {
    EXPECT_TRUE(Recorded(out) == whole) << o.out;
    return;
  }
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_TRUE(Has(o.out + o.err, "memory ran out") || Has(o.out, ": given up; ") ||
              Has(o.out, ": not written whole; "))
      << o.out << o.err;
  for (const auto& [path, bytes] : Recorded(out)) {
    const auto it = whole.find(path);
    EXPECT_TRUE(it != whole.end() && it->second == bytes) << path << " is not the unbroken run's\n" << o.out;
  }
}

// The plug-in's modules keep no thread-local storage: the system makes a loaded library's on a
// thread's first touch, and aborts the process when it cannot.
TEST(SystemLimits, ThePluginModulesHaveNoThreadLocalStorage) {
  const fs::path modules[] = {fs::path(TOLUM_PLUGIN_DIR) / "ptl" / "ptl.so",
                              fs::path(TOLUM_KRAKATOA_PLUGINS) / "ptl_krakatoa" / "ptl_krakatoa.so"};
  for (const fs::path& module : modules) {
    SCOPED_TRACE(module.string());
    std::ifstream file(module, std::ios::binary);
    Elf64_Ehdr header{};
    ASSERT_TRUE(file.read(reinterpret_cast<char*>(&header), sizeof header));
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    ASSERT_GT(header.e_phnum, 0);
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    file.seekg(std::streamoff(header.e_phoff));
    ASSERT_TRUE(file.read(reinterpret_cast<char*>(segments.data()), std::streamsize(segments.size() * sizeof(Elf64_Phdr))));
    int loads = 0;
    for (const Elf64_Phdr& segment : segments) {
      loads += segment.p_type == PT_LOAD;
      EXPECT_NE(segment.p_type, PT_TLS);
    }
    EXPECT_GT(loads, 0);  // the headers were read
  }
}

// The dam break on 8 workers under caps from the address space its run needs on one worker (found
// here, 8 MB at a time) plus the stated margin, to far above: each completes, its files the
// unbroken run's. Each thread's own malloc arena (64 MB of address space) and a stack the stack
// limit's size once made the cap a run needs grow with its worker count.
TEST(SystemLimits, ACapOfTheNeedOnOneWorkerAndTheMarginRunsOnEight) {
  if (!kCapsApply) GTEST_SKIP() << "the sanitizers do not start under a cap on the address space";
  constexpr int kFrames = 2;
  const std::string text = SmallDamBreak(kFrames);
  const std::string frames = "--frames 0.." + std::to_string(kFrames - 1);
  const tolum_process::ExampleRun unbroken =
      tolum_process::SharedExampleRun(TOLUM_EXE, "limits_dam_break", text, TOLUM_SCRATCH, 2, kFrames, frames);
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  const std::map<std::string, std::string> whole = Recorded(unbroken.out);
  const fs::path scene = tolum_process::WriteText(text, Scratch("need") / "scene.json");
  auto run = [&](int workers, rlim_t cap) {
    const fs::path dir = Scratch(std::to_string(workers) + " workers " + std::to_string(cap) + " MB");
    const Outcome o = RunTolum(dir, "'" + scene.string() + "' --out '" + (dir / "out").string() + "' " + frames +
                                        " --particle-stats --grid-stats",
                               workers, CapOf(cap));
    return std::make_pair(o, dir / "out");
  };
  rlim_t need = 0;
  for (rlim_t cap = 48; cap <= 1024 && need == 0; cap += 8)
    if (run(1, cap).first.code == 0) need = cap;
  ASSERT_GT(need, 0u);
  for (const rlim_t cap : {need + 7 * kMarginPerWorkerMB, need + 7 * kMarginPerWorkerMB + 40, rlim_t(600), rlim_t(2048)}) {
    SCOPED_TRACE(std::to_string(cap) + " MB, the need on one worker " + std::to_string(need) + " MB");
    const auto [o, out] = run(8, cap);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.signal, 0) << o.out << o.err;
    EXPECT_TRUE(Recorded(out) == whole) << o.out;
  }
}

// The dam break's first frame with every thread refused, under caps near its need, among them
// those at which writing its particles' bgeo file runs out of memory (the blocks written by the
// caller): each run ends, whole or with its line; a frame whose file could not be made is given up. A
// block write that threw once left its writer waiting for itself, a stop asked for in vain.
TEST(SystemLimits, AWriteThatRunsOutOfMemoryEnds) {
  if (!kCapsApply) GTEST_SKIP() << "the sanitizers do not start under a cap on the address space";
  const std::string example = (fs::path(TOLUM_EXAMPLES) / "dam_break_surface.json").string();
  const tolum_process::ExampleRun unbroken =
      tolum_process::SharedExampleRun(TOLUM_EXE, "limits_dam_break_frame_0", ReadFile(example), TOLUM_SCRATCH, 2, 1,
                                      "--frames 0..0");
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  const std::map<std::string, std::string> whole = Recorded(unbroken.out);
  int writes = 0;  // runs whose bgeo write ran out
  for (rlim_t cap = 60; cap <= 66; ++cap) {
    SCOPED_TRACE(std::to_string(cap) + " MB");
    const fs::path dir = Scratch("write " + std::to_string(cap) + " MB"), out = dir / "out";
    const Outcome o = RunTolum(dir, "'" + example + "' --out '" + out.string() + "' --frames 0..0 --particle-stats --grid-stats",
                               4, CapOf(cap), ThreadSeam("refuse 0"));
    const bool ranOut = Has(o.out + o.err, "water00000.bgeo: out of memory");
    writes += ranOut;
    // A frame whose file could not be made is no frame: it is given up for a resume, never
    // counted as done without it.
    if (ranOut) {
      EXPECT_EQ(o.code, 1) << o.out << o.err;
      EXPECT_TRUE(Has(o.out, "frame 0 (1 of 1): given up;") && Has(o.out, "--resume simulates it again")) << o.out;
    }
    ExpectWholeOrALine(o, out, whole);
  }
  EXPECT_GT(writes, 0);
}

// The rigid-body tank of the position-based dam break under caps about its world's first
// allocations: the physics library, which fills what it allocates unlooked, once crashed there.
// Each run ends with its frames or with a line saying memory ran out.
TEST(SystemLimits, ARigidBodyWorldTheSystemRefusesGivesTheFrameUp) {
  if (!kCapsApply) GTEST_SKIP() << "the sanitizers do not start under a cap on the address space";
  const std::string example = (fs::path(TOLUM_EXAMPLES) / "pbf_dam_break.json").string();
  for (rlim_t cap = 44; cap <= 60; cap += 4) {
    SCOPED_TRACE(std::to_string(cap) + " MB");
    const fs::path dir = Scratch("rigid " + std::to_string(cap) + " MB"), out = dir / "out";
    const Outcome o = RunTolum(dir, "'" + example + "' --out '" + out.string() + "' --frames 0..2", 1, CapOf(cap));
    EXPECT_EQ(o.signal, 0) << o.out << o.err;
    if (o.code != 0) {
      EXPECT_EQ(o.code, 1) << o.out << o.err;
      EXPECT_TRUE(Has(o.out + o.err, "memory ran out")) << o.out << o.err;
      EXPECT_TRUE(Has(o.out, "--resume simulates it again")) << o.out;
    }
  }
}

// A small stack (`ulimit -s 64`): the scene is read into the heap and the worker threads have
// stacks of the host's size, not the limit's; the run completes as the unbroken run, or ends with
// a line.
TEST(SystemLimits, ASmallStackLimitRunsTheScene) {
  if (!kCapsApply) GTEST_SKIP() << "the sanitizers' frames are several times larger than such a stack holds";
  constexpr int kFrames = 2;
  const std::string text = SmallDamBreak(kFrames);
  const std::string frames = "--frames 0.." + std::to_string(kFrames - 1);
  const tolum_process::ExampleRun unbroken =
      tolum_process::SharedExampleRun(TOLUM_EXE, "limits_dam_break", text, TOLUM_SCRATCH, 2, kFrames, frames);
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  for (const int workers : {1, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const fs::path dir = Scratch("stack 64 KB " + std::to_string(workers)), out = dir / "out";
    const fs::path scene = tolum_process::WriteText(text, dir / "scene.json");
    const Outcome o = RunTolum(dir, "'" + scene.string() + "' --out '" + out.string() + "' " + frames +
                                        " --particle-stats --grid-stats",
                               workers, "ulimit -s 64;");
    EXPECT_EQ(o.signal, 0) << o.out << o.err;
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(Recorded(out) == Recorded(unbroken.out)) << o.out;
  }
}

// An address-space cap the run meets on 1, 3 and 8 workers, plainly and with a stack limit of
// 256 MB and every thread after the first refused (the host's threads take a stack of their own
// size, so the large limit costs nothing, and the refused workers' work runs on the threads there
// are): each run ends with exit 0, every file it recorded the unbroken run's, or with exit 1 after
// a line saying what did not fit; never a signal, never a frame recorded with work left out. The
// refused threads are said once.
TEST(SystemLimits, AnAddressSpaceCapEndsARunNeverChangesItsFrames) {
  if (!kCapsApply) GTEST_SKIP() << "the sanitizers do not start under a cap on the address space";
  constexpr int kFrames = 4;
  const rlim_t caps[] = {60, 100, 140, 1024};
  const char* const examples[] = {"particles_in_plume", "dam_break_surface"};
  for (const char* example : examples) {
    SCOPED_TRACE(example);
    const std::string text = tolum_process::SmallExampleScene(
        (fs::path(TOLUM_EXAMPLES) / (std::string(example) + ".json")).string(), kFrames, 0.4);
    const std::string frames = "--frames 0.." + std::to_string(kFrames - 1);
    const tolum_process::ExampleRun unbroken = tolum_process::SharedExampleRun(
        TOLUM_EXE, std::string("budget_") + example, text, TOLUM_SCRATCH, 2, kFrames, frames);
    ASSERT_EQ(unbroken.code, 0) << unbroken.err;
    const std::map<std::string, std::string> whole = Recorded(unbroken.out);
    for (const int workers : {1, 3, 8})
      for (const bool refused : {false, true})
        for (const rlim_t cap : caps) {
          const std::string name = std::to_string(workers) + " workers, " + std::to_string(cap) + " MB" +
                                   (refused ? ", threads refused" : "");
          SCOPED_TRACE(name);
          const fs::path dir = Scratch(std::string("capped ") + example + " " + name), out = dir / "out";
          const fs::path scene = tolum_process::WriteText(text, dir / "scene.json");
          const Outcome o = RunTolum(dir,
                                     "'" + scene.string() + "' --out '" + out.string() + "' " + frames +
                                         " --particle-stats --grid-stats",
                                     workers, CapOf(cap) + (refused ? " ulimit -s 262144;" : ""),
                                     refused ? ThreadSeam("refuse 1") : "");
          EXPECT_EQ(o.signal, 0) << o.out << o.err;
          if (o.code == 0) {
            for (int f = 0; f < kFrames; ++f)
              EXPECT_TRUE(fs::exists(tolum_process::StatsFile(out / "particles", f))) << o.out;
          } else {
            EXPECT_EQ(o.code, 1) << o.out << o.err;
            // Memory that ran out while the frame was made, or while its record was written, or
            // while the frame was given up (the run's last line).
            EXPECT_TRUE(Has(o.out, ": given up; ") || Has(o.out, ": not written whole; ") ||
                        Has(o.err, "tolum: memory ran out; the run ends here\n"))
                << o.out << o.err;
          }
          const int refusals = tolum_process::Occurrences(o.err, "the system refused a worker thread");
          if (refused && workers > 2 && o.code == 0) EXPECT_EQ(refusals, 1) << o.err;
          else EXPECT_LE(refusals, 1) << o.err;
          for (const auto& [path, bytes] : Recorded(out)) {
            const auto it = whole.find(path);
            EXPECT_TRUE(it != whole.end() && it->second == bytes) << path << " is not the unbroken run's\n" << o.out;
          }
        }
  }
}

// The dam break with its surface, frame 0 on one worker, its particles' statistics asked for, under
// address-space caps at which the system refuses an allocation of the frame's report (or one of the
// frame itself): exit 1 with the line naming what was being made, nothing of the frame recorded,
// never an abort.
TEST(SystemLimits, ARefusedAllocationInTheFrameReportGivesTheFrameUp) {
  if (!kCapsApply) GTEST_SKIP() << "the sanitizers do not start under a cap on the address space";
  int reports = 0;
  for (const rlim_t cap : {50, 60, 70}) {
    SCOPED_TRACE(std::to_string(cap) + " MB");
    const fs::path dir = Scratch("refused report " + std::to_string(cap)), out = dir / "out";
    const Outcome o = RunTolum(dir,
                               "'" + std::string(TOLUM_EXAMPLES) + "/dam_break_surface.json' --out '" + out.string() +
                                   "' --frames 0..0 --particle-stats",
                               1, CapOf(cap));
    EXPECT_EQ(o.signal, 0) << o.out << o.err;
    ASSERT_EQ(o.code, 1) << o.out << o.err;
    reports += Has(o.err, "tolum: frame 0: memory ran out while making the frame's report\n");
    EXPECT_NE(o.out.find("frame 0 (1 of 1): given up; its files are removed"), std::string::npos) << o.out;
    EXPECT_TRUE(tolum_process::FolderFiles(out, {"log.txt", "run.txt"}).empty()) << o.out;
  }
  EXPECT_GT(reports, 0);
}

}  // namespace
