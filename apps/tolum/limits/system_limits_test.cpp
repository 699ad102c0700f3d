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
#include <map>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolum_process::Has;
using tolum_process::ReadFile;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCapsApply = false;
#else
constexpr bool kCapsApply = true;
#endif

constexpr rlim_t kMB = rlim_t(1) << 20;

// The address space a run needs beyond what it needs on one worker, per worker more (README,
// "Limits").
constexpr rlim_t kMarginPerWorkerMB = 10;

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
  // The shell execs timeout, which reports a run it killed, or one a signal ended, as 128 + it.
  if (o.code > 128) {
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
    const std::string bytes = ReadFile(module);
    ASSERT_GE(bytes.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    ASSERT_GT(header.e_phnum, 0);
    ASSERT_LE(header.e_phoff + std::size_t(header.e_phnum) * sizeof(Elf64_Phdr), bytes.size());
    int loads = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr segment;
      std::memcpy(&segment, bytes.data() + header.e_phoff + std::size_t(i) * sizeof segment, sizeof segment);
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

// The dam break's bgeo files written with every thread refused (the writer's own too, so the
// caller writes every block), under caps near its need, at which the write itself runs out of
// memory: each run ends, whole or with its line. With "stop" the first refused thread also sends
// SIGTERM, as a user's Ctrl-C: the run ends with its stop line, or gives the frame up. A write
// that threw once left its writer waiting for itself, and a stop never reached the wait.
TEST(SystemLimits, AWriteWithItsThreadRefusedEndsUnderAnyCap) {
  if (!kCapsApply) GTEST_SKIP() << "the sanitizers do not start under a cap on the address space";
  constexpr int kFrames = 2;
  const std::string text = SmallDamBreak(kFrames);
  const std::string frames = "--frames 0.." + std::to_string(kFrames - 1);
  const tolum_process::ExampleRun unbroken =
      tolum_process::SharedExampleRun(TOLUM_EXE, "limits_dam_break", text, TOLUM_SCRATCH, 2, kFrames, frames);
  ASSERT_EQ(unbroken.code, 0) << unbroken.err;
  const std::map<std::string, std::string> whole = Recorded(unbroken.out);
  int ended[2] = {0, 0};  // whole runs, runs that gave up
  for (const char* seam : {"refuse 0", "stop 0"})
    for (rlim_t cap = 60; cap <= 140; cap += 4) {
      const std::string name = std::string(seam) + " " + std::to_string(cap) + " MB";
      SCOPED_TRACE(name);
      const fs::path dir = Scratch(name), out = dir / "out";
      const fs::path scene = tolum_process::WriteText(text, dir / "scene.json");
      const Outcome o = RunTolum(dir, "'" + scene.string() + "' --out '" + out.string() + "' " + frames +
                                          " --particle-stats --grid-stats",
                                 4, CapOf(cap), ThreadSeam(seam));
      if (std::string(seam) == "stop 0" && o.code == 130) {
        EXPECT_TRUE(Has(o.err, "tolum: stopping")) << o.err;
        continue;
      }
      ExpectWholeOrALine(o, out, whole);
      ++ended[o.code == 0 ? 0 : 1];
    }
  // The caps reach from runs that give up to runs that complete.
  EXPECT_GT(ended[0], 0);
  EXPECT_GT(ended[1], 0);
}

// A small stack (`ulimit -s 64`): the scene is read into the heap and the worker threads have
// stacks of the host's size, not the limit's; the run completes as the unbroken run, or ends with
// a line.
TEST(SystemLimits, ASmallStackLimitRunsTheScene) {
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

}  // namespace
