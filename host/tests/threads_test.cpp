/*
 * Runs the host's threads, pools, lock word, CPU count and held-input table through small
 * C4DThread subclasses whose Main records what it saw. A pool test hands raw worker pointers to
 * Init, then calls Start and Wait, and reads the workers' records after Wait has returned. Input
 * and CPU-count settings belong to the whole process, so a common fixture resets them after each
 * test. OS threads also outlive a test, which is why thread counts are compared with a baseline or
 * a lower bound.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

// Records what its Main saw.
class Recorder : public C4DThread {
 public:
  // Written while the worker is being built and not by Main, so it needs no atomic.
  LONG index = 0;
  // Adds up over restarts and is not reset, so a pool started twice leaves 2 here.
  std::atomic<int> runs{0};
  std::atomic<LONG> osThread{0};
  std::atomic<bool> sawBreak{false};
  std::latch* meet = nullptr;  // when set, Main waits until every worker got there

  void Main() override {
    runs.fetch_add(1);
    osThread = GeGetCurrentThreadId();
    // Blocks until the latch has counted down to zero, so all the workers must be inside Main at
    // the same moment.
    if (meet) meet->arrive_and_wait();
    // Sampled once per run, so it shows the latest run's answer and a restart overwrites it.
    sawBreak = TestBreak();
  }
  const CHAR* GetThreadName() override { return "Recorder"; }
};

// Runs until asked to break.
class UntilBreak : public C4DThread {
 public:
  // Set before the first break test, so it is true after a run even when End was called before
  // Main got going.
  std::atomic<bool> started{false};
  std::atomic<bool> ownBreak{false};
  // Adds the thread's own reason to stop, which TestBreak takes into account. The flag is atomic
  // because the test sets it while Main spins.
  Bool TestDBreak() override { return ownBreak.load(); }
  void Main() override {
    started = true;
    while (!TestBreak()) std::this_thread::yield();
  }
  const CHAR* GetThreadName() override { return "Until Break"; }
  // Stops and joins here, while ownBreak and the overrides still exist. By the time a base
  // destructor runs, Main would be polling a half-destroyed object.
  ~UntilBreak() override { End(TRUE); }
};

// Owns the recorders and keeps a matching array of raw pointers, the form Init takes, with ptrs[i]
// pointing at owned[i]. Each recorder has its own allocation, so growing the vectors does not move
// it. The object must outlive the runs of a pool that uses ptrs.
struct Workers {
  std::vector<std::unique_ptr<Recorder>> owned;
  std::vector<C4DThread*> ptrs;
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) {
      owned.push_back(std::make_unique<Recorder>());
      owned.back()->index = i;
      ptrs.push_back(owned.back().get());
    }
  }
};

// Puts the process-wide input and CPU settings back after each test. TearDown also runs when an
// ASSERT has left the test early, so a full key table or disabled input does not leak into the
// next one. The aliases below give one fixture three suite names.
struct HostState : ::testing::Test {
  void TearDown() override {
    hostimpl::ReleaseAllInput();
    hostimpl::SetInputAvailable(TRUE);
    // Zero removes the override, so the environment or the hardware decides again.
    hostimpl::SetCPUCount(0);
  }
};

using Pool = HostState;
using Threads = HostState;
using Input = HostState;

TEST_F(Pool, SixtyFourWorkersRunTogetherOnceEach) {
  Workers w(64);
  std::latch meet(64);  // a pool that ran workers one after another would never pass it
  // Must be set before Start, because Main reads the plain pointer without any locking.
  for (auto& r : w.owned) r->meet = &meet;
  MPThreadPool pool;
  ASSERT_EQ(pool.Init(nullptr, 64, w.ptrs.data()), 1);
  ASSERT_TRUE(pool.Start());
  pool.Wait();
  // Sets drop duplicates, so 64 entries running from 0 to 63 mean that each index turned up
  // exactly once.
  std::set<LONG> indices, osThreads;
  for (auto& r : w.owned) {
    EXPECT_EQ(r->runs, 1);
    EXPECT_FALSE(r->IsRunning());
    EXPECT_FALSE(r->sawBreak);
    indices.insert(r->index);
    osThreads.insert(r->osThread);
  }
  EXPECT_EQ(indices.size(), 64u);
  EXPECT_EQ(*indices.begin(), 0);
  EXPECT_EQ(*indices.rbegin(), 63);
  // The latch kept all 64 alive together, so an id could not be handed on from a finished worker
  // to a later one.
  EXPECT_EQ(osThreads.size(), 64u) << "no two workers share a thread";
}

TEST_F(Pool, FailedInitRunsNoMain) {
  // One worker more than the limit, so the case with a count of 65 has real pointers behind it and
  // can fail only on its count.
  Workers w(65);
  std::vector<C4DThread*> withNull = w.ptrs;
  // Index 2 lies within the four entries passed, after two valid ones, so checking only the first
  // entry would miss it.
  withNull[2] = nullptr;
  struct Case {
    const char* what;
    LONG count;
    C4DThread** workers;
  } cases[] = {
      {"no workers", 0, w.ptrs.data()},
      {"negative count", -1, w.ptrs.data()},
      {"above 64", 65, w.ptrs.data()},
      {"null array", 4, nullptr},
      {"null entry", 4, withNull.data()},
  };
  for (const auto& c : cases) {
    MPThreadPool pool;
    EXPECT_EQ(pool.Init(nullptr, c.count, c.workers), 0) << c.what;
    EXPECT_FALSE(pool.Start()) << c.what;
    // Waiting on a pool that did not start has to return at once instead of hanging.
    pool.Wait();
  }
  // A failed Init also drops what an earlier one accepted.
  MPThreadPool pool;
  ASSERT_EQ(pool.Init(nullptr, 4, w.ptrs.data()), 1);
  // The four workers accepted above are dropped as well, so the Start below has nothing to run.
  EXPECT_EQ(pool.Init(nullptr, 65, w.ptrs.data()), 0);
  EXPECT_FALSE(pool.Start());
  for (auto& r : w.owned) EXPECT_EQ(r->runs, 0);
}

TEST_F(Pool, ParentBreakReachesWorkers) {
  Workers w(3);
  // The parent is never started. It serves only to carry the break request.
  BaseThread parent;
  MPThreadPool pool;
  ASSERT_EQ(pool.Init(&parent, 3, w.ptrs.data()), 1);
  ASSERT_TRUE(pool.Start());
  pool.Wait();
  for (auto& r : w.owned) EXPECT_FALSE(r->sawBreak);
  // FALSE asks for the break without waiting. The request stays set, so workers started afterwards
  // see it in their own TestBreak.
  parent.End(FALSE);
  EXPECT_TRUE(parent.TestBreak());
  // The same Init serves a second start, which is why runs reaches 2.
  ASSERT_TRUE(pool.Start());
  pool.Wait();
  for (auto& r : w.owned) {
    EXPECT_TRUE(r->sawBreak);
    EXPECT_EQ(r->runs, 2);
  }
}

TEST_F(Pool, RestartingReusesOsThreads) {
  Workers w(8);
  MPThreadPool pool;
  ASSERT_EQ(pool.Init(nullptr, 8, w.ptrs.data()), 1);
  // Earlier tests in the same process may have left threads behind, so the count need not start at
  // zero.
  const LONG before = hostimpl::OsThreadCount();
  ASSERT_TRUE(pool.Start());
  pool.Wait();
  const LONG warm = hostimpl::OsThreadCount();
  // From 0 threads the pool grows the count to 8, while from 64 it stays at 64.
  EXPECT_EQ(warm, std::max<LONG>(before, 8)) << "only as many threads as ever ran at once";
  Recorder single;
  // Alternates a pool of eight with a single thread. If either failed to give its OS threads back,
  // the count would climb over the 300 rounds.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(pool.Start());
    pool.Wait();
    ASSERT_TRUE(single.Start());
    single.Wait();
  }
  EXPECT_EQ(hostimpl::OsThreadCount(), warm);
  // One warming run plus 300 in the loop.
  EXPECT_EQ(w.owned[7]->runs, 301);
  EXPECT_EQ(single.runs, 300);
}

// A thread that runs a pool of its own, as control threads do.
class Control : public C4DThread {
 public:
  // Declared before the pool, so the workers exist when the constructor passes them to Init and
  // are destroyed after the pool.
  Workers workers{8};
  MPThreadPool pool;
  // Makes this thread the pool's parent, so a break asked of the control thread reaches its
  // workers too.
  Control() { pool.Init(Get(), 8, workers.ptrs.data()); }
  // Joins Main before the pool and the workers it uses are destroyed.
  ~Control() override { End(TRUE); }
  void Main() override {
    if (pool.Start()) pool.Wait();
  }
  const CHAR* GetThreadName() override { return "Control"; }
};

TEST_F(Pool, NestedPoolsReuseOsThreads) {
  Control control;
  ASSERT_TRUE(control.Start());
  control.Wait();
  const LONG warm = hostimpl::OsThreadCount();
  // The control thread sits in Wait while its eight workers run, which takes nine at once. Earlier
  // tests may have left more.
  EXPECT_GE(warm, 9);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(control.Start());
    control.Wait();
  }
  EXPECT_EQ(hostimpl::OsThreadCount(), warm);
  EXPECT_EQ(control.workers.owned[0]->runs, 201);
}

TEST_F(Threads, EndBreaksMainAndWaits) {
  UntilBreak t;
  EXPECT_FALSE(t.IsRunning());
  ASSERT_TRUE(t.Start());
  EXPECT_TRUE(t.IsRunning());
  EXPECT_FALSE(t.Start()) << "a running thread cannot start again";
  t.End(TRUE);
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(t.started);
  // A new start clears the old end request.
  ASSERT_TRUE(t.Start());
  EXPECT_FALSE(t.TestBreak());
  t.ownBreak = true;  // the thread's own break test ends it as well
  t.Wait();
  EXPECT_FALSE(t.IsRunning());
  // The finished thread still reports a break, because ownBreak stays set and TestBreak asks
  // again.
  EXPECT_TRUE(t.TestBreak());
}

TEST_F(Threads, StopAllThreadsEndsEveryRunningThread) {
  UntilBreak a, b, c;
  for (UntilBreak* t : {&a, &b, &c}) ASSERT_TRUE(t->Start());
  StopAllThreads();
  // Checked without a Wait, so StopAllThreads itself must return only after the threads have
  // finished.
  for (UntilBreak* t : {&a, &b, &c}) EXPECT_FALSE(t->IsRunning());
}

TEST_F(Threads, EndFromInsideMainDoesNotWaitForItself) {
  // Calls End(TRUE) on its own thread. Waiting there for Main to finish would hang forever, so the
  // call must return, yet still leave the break request set.
  struct SelfEnder : C4DThread {
    std::atomic<bool> sawBreak{false};
    void Main() override {
      End(TRUE);
      sawBreak = TestBreak();
    }
    const CHAR* GetThreadName() override { return "Self Ender"; }
  } t;
  ASSERT_TRUE(t.Start());
  t.Wait();
  EXPECT_TRUE(t.sawBreak);
}

TEST_F(Threads, IdsAndMainThread) {
  EXPECT_TRUE(GeIsMainThread());
  const LONG self = GeGetCurrentThreadId();
  EXPECT_GT(self, 0);
  EXPECT_EQ(GeGetCurrentThreadId(), self);
  struct Probe : C4DThread {
    // Starts with the opposite of the expected answer, so a Main that did not run would fail the
    // test.
    std::atomic<bool> main{true};
    std::atomic<LONG> id{0};
    void Main() override {
      main = GeIsMainThread();
      id = GeGetCurrentThreadId();
    }
    const CHAR* GetThreadName() override { return "Probe"; }
  } probe;
  ASSERT_TRUE(probe.Start());
  probe.Wait();
  EXPECT_FALSE(probe.main);
  EXPECT_GT(probe.id, 0);
  EXPECT_NE(probe.id, self);
}

// A positive override wins, then a positive number in HOST_CPU_COUNT, then the hardware count,
// with 64 as the ceiling. Override 2 with "7" gives 2, override 0 with "7" gives 7, and "500"
// gives 64. The values "abc" and "0", or an override of -4, fall through to the hardware.
TEST_F(Threads, CpuCountOverrideEnvironmentAndDefault) {
  unsetenv("HOST_CPU_COUNT");
  const LONG hardware = GeGetCPUCount();
  EXPECT_GE(hardware, 1);
  EXPECT_LE(hardware, 64);
  struct Case {
    LONG override;
    const char* env;
    LONG expected;
  } cases[] = {
      {3, nullptr, 3}, {100, nullptr, 64}, {2, "7", 2}, {0, "7", 7},
      {0, "500", 64}, {0, "abc", hardware}, {0, "0", hardware}, {-4, nullptr, hardware},
  };
  for (const auto& c : cases) {
    // Each case sets or clears the variable itself, so none inherits the value of the one before.
    if (c.env) setenv("HOST_CPU_COUNT", c.env, 1); else unsetenv("HOST_CPU_COUNT");
    hostimpl::SetCPUCount(c.override);
    EXPECT_EQ(GeGetCPUCount(), c.expected) << c.override << " / " << (c.env ? c.env : "-");
  }
  unsetenv("HOST_CPU_COUNT");
}

// Held to fewer CPUs than the machine has (taskset, a container's cpuset), the default follows the
// CPUs the process may use: more workers than those would only wait for one another. The count is
// taken once per process, so a child held to one CPU reports it.
TEST_F(Threads, TheDefaultCpuCountIsTheCPUsTheProcessMayUse) {
  // The re-executed child lands here, prints its count and returns. The check has to come before
  // the fork, or each child would start another.
  if (std::getenv("HOST_TEST_REPORT_CPUS")) {
    std::printf("cpus %d\n", int(GeGetCPUCount()));
    return;
  }
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t allowed, one;
    CPU_ZERO(&one);
    // Each failing step has its own exit code, which shows up in the status the parent prints.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(3);
    // Picks the first CPU in the allowed set, since CPU 0 need not be in it.
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) {
        CPU_SET(c, &one);
        break;
      }
    // The affinity mask survives execl, so the new program starts out already held to one CPU.
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(4);
    dup2(out[1], 1);
    close(out[0]);
    // The child runs this one test whole, whichever shard the parent is.
    for (const char* name : {"HOST_CPU_COUNT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
      unsetenv(name);
    setenv("HOST_TEST_REPORT_CPUS", "1", 1);
    // A forked copy would inherit a count already taken by the parent. Executing the binary afresh
    // makes the child take its own.
    execl("/proc/self/exe", "host_tests", "--gtest_filter=Threads.TheDefaultCpuCountIsTheCPUsTheProcessMayUse",
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(5);
  }
  // While the parent holds a write end open, read would not report end of file and the loop below
  // would not finish.
  close(out[1]);
  std::string text;
  char buffer[256];
  // Drains the pipe before waitpid, so a child with much output cannot block on a full pipe while
  // the parent waits for it.
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(got));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
  // The newline is part of the match, so "cpus 16" does not pass for 1.
  EXPECT_NE(text.find("cpus 1\n"), std::string::npos) << text;
}

TEST_F(Threads, LockWordExcludesWritersAndAdmitsReaders) {
  GeLockWord lock;
  // Shared holders do not exclude one another.
  lock.LockShared();
  // Taken on the same thread while the first hold is still open. A lock that admitted one reader
  // at a time would hang here.
  lock.LockShared();
  lock.UnlockShared();
  lock.UnlockShared();

  // Writers and readers contend for one lock. The writers count is nonzero only inside an
  // exclusive section, so anyone who enters and finds it nonzero has caught an overlap.
  struct Hammer : C4DThread {
    GeLockWord* lock = nullptr;
    long* counter = nullptr;
    std::atomic<int>* writers = nullptr;
    std::atomic<int>* overlaps = nullptr;
    bool reader = false;
    void Main() override {
      for (int i = 0; i < 20000; ++i) {
        if (reader) {
          lock->LockShared();
          if (writers->load() != 0) overlaps->fetch_add(1);
          lock->UnlockShared();
        } else {
          lock->LockExclusive();
          // fetch_add returns the value before the addition, so nonzero means another writer is
          // already inside.
          if (writers->fetch_add(1) != 0) overlaps->fetch_add(1);
          // A plain long, protected by the lock alone. Two writers at once could lose an increment
          // and leave the total short.
          ++*counter;
          writers->fetch_sub(1);
          lock->UnlockExclusive();
        }
      }
    }
    const CHAR* GetThreadName() override { return "Hammer"; }
  };
  long counter = 0;
  std::atomic<int> writers{0}, overlaps{0};
  Hammer hammers[8];
  C4DThread* ptrs[8];
  for (int i = 0; i < 8; ++i) {
    hammers[i].lock = &lock;
    hammers[i].counter = &counter;
    hammers[i].writers = &writers;
    hammers[i].overlaps = &overlaps;
    // Odd indices read and even ones write, so four writers of 20000 rounds bring the counter to
    // 80000.
    hammers[i].reader = (i % 2 == 1);
    ptrs[i] = &hammers[i];
  }
  MPThreadPool pool;
  ASSERT_EQ(pool.Init(nullptr, 8, ptrs), 1);
  ASSERT_TRUE(pool.Start());
  pool.Wait();
  EXPECT_EQ(counter, 4 * 20000);
  EXPECT_EQ(overlaps, 0);
}

TEST_F(Input, HeldChannelsReadBack) {
  struct Case {
    LONG device, channel;
  } cases[] = {
      {INPUT_DEVICE_KEYBOARD, INPUT_KEY_ESCAPE}, {INPUT_DEVICE_KEYBOARD, 61457}, {INPUT_DEVICE_KEYBOARD, 0xF010},
      {INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT},    {INPUT_DEVICE_MOUSE, INPUT_MOUSE_RIGHT},
  };
  EXPECT_EQ(INPUT_KEY_ESCAPE, 61723);
  EXPECT_EQ(INPUT_KEY_CONTROL, 61457);
  for (const auto& c : cases) {
    InputState s;
    ASSERT_TRUE(GetInputState(c.device, c.channel, s));
    EXPECT_EQ(s.value, 0);
    ASSERT_TRUE(hostimpl::SetInputHeld(c.device, c.channel, TRUE));
    ASSERT_TRUE(GetInputState(c.device, c.channel, s));
    EXPECT_EQ(s.device, c.device);
    EXPECT_EQ(s.channel, c.channel);
    EXPECT_EQ(s.value, 1);
    // The same channel of the other device is not held.
    LONG other = c.device == INPUT_DEVICE_KEYBOARD ? INPUT_DEVICE_MOUSE : INPUT_DEVICE_KEYBOARD;
    ASSERT_TRUE(GetInputState(other, c.channel, s));
    EXPECT_EQ(s.value, 0);
    ASSERT_TRUE(hostimpl::SetInputHeld(c.device, c.channel, FALSE));
    ASSERT_TRUE(GetInputState(c.device, c.channel, s));
    EXPECT_EQ(s.value, 0);
  }
}

TEST_F(Input, FailedQueriesLeaveTheResultAlone) {
  // Recognisable values, so the check for 9 shows that a refused query did not write to the
  // result.
  InputState s{7, 8, 9};
  EXPECT_FALSE(GetInputState(99, INPUT_KEY_ESCAPE, s));
  EXPECT_FALSE(hostimpl::SetInputHeld(99, INPUT_KEY_ESCAPE, TRUE));
  // Switches off reading only. The table can still be filled below, and the fixture makes input
  // available again.
  hostimpl::SetInputAvailable(FALSE);
  EXPECT_FALSE(GetInputState(INPUT_DEVICE_KEYBOARD, INPUT_KEY_ESCAPE, s));
  EXPECT_EQ(s.value, 9);
  // Fills the table's 32 places with channels 100 to 131, so channel 200 would be the 33rd.
  for (LONG k = 0; k < 32; ++k) ASSERT_TRUE(hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, 100 + k, TRUE));
  EXPECT_FALSE(hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, 200, TRUE)) << "the table is full";
  hostimpl::ReleaseAllInput();
  EXPECT_TRUE(hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, 200, TRUE));
}

TEST_F(Input, EscapeHeldBreaksAThreadThatAsksForIt) {
  struct EscapeWatcher : C4DThread {
    // Polls the live key state on each call and keeps nothing, so the break lasts only as long as
    // the key is held.
    Bool TestDBreak() override {
      InputState s;
      return GetInputState(INPUT_DEVICE_KEYBOARD, INPUT_KEY_ESCAPE, s) && s.value != 0;
    }
    void Main() override {
      while (!TestBreak()) std::this_thread::yield();
    }
    const CHAR* GetThreadName() override { return "Escape Watcher"; }
    ~EscapeWatcher() override { End(TRUE); }
  } t;
  // The thread has not started yet, but TestBreak already consults TestDBreak.
  EXPECT_FALSE(t.TestBreak());
  ASSERT_TRUE(t.Start());
  hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_ESCAPE, TRUE);
  t.Wait();
  EXPECT_TRUE(t.TestBreak());
  hostimpl::ReleaseAllInput();
  // No End was called, so releasing the key makes the break disappear again.
  EXPECT_FALSE(t.TestBreak());
}

}  // namespace
