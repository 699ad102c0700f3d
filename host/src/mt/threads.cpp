#include "host/threads.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "spin.h"

namespace {

std::atomic<LONG> g_nextThreadId{1};
std::atomic<LONG> g_cpuOverride{0};
std::atomic<LONG> g_refusedThreads{0};
std::atomic<LONG> g_brokenMains{0};

// Values of a running word.
constexpr ULONG kRunning = 1;
constexpr ULONG kRunningWatched = 2;  // running, and someone sleeps until it stops

// The handle whose Main runs on this OS thread, if any.
thread_local BaseThread* t_currentHandle = nullptr;
// This OS thread's row (GeGetThreadSlot) when the cache made it.
thread_local LONG t_slot = -1;

}  // namespace

LONG GeGetCurrentThreadId() {
  thread_local const LONG id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return id;
}

namespace {
const LONG g_mainThreadId = GeGetCurrentThreadId();
}

Bool GeIsMainThread() { return GeGetCurrentThreadId() == g_mainThreadId; }

namespace {
// The loading thread's row, set as the host is loaded.
[[maybe_unused]] const bool g_mainSlot = (t_slot = 0, true);
}  // namespace

LONG GeGetThreadSlot() { return t_slot; }

namespace {

// The CPUs this process may run on (taskset, a container's cpuset), not all the machine has: more
// workers than those only wait for each other.
LONG UsableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return LONG(CPU_COUNT(&set));
  return LONG(std::thread::hardware_concurrency());
}

}  // namespace

LONG GeGetCPUCount() {
  LONG n = g_cpuOverride.load(std::memory_order_relaxed);
  if (n > 0) return n;
  if (const char* env = std::getenv("HOST_CPU_COUNT")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) return LONG(std::min(v, long(MPThreadPool::MAX_WORKERS)));
  }
  // Asked once: the library reads it from the system's files on every call, and scenes ask per object.
  static const LONG hardware = std::clamp(UsableCPUs(), LONG(1), MPThreadPool::MAX_WORKERS);
  return hardware;
}

namespace hostimpl {

void SetCPUCount(LONG count) {
  g_cpuOverride.store(count > 0 ? std::min(count, MPThreadPool::MAX_WORKERS) : 0, std::memory_order_relaxed);
}

// The host-wide cache of OS threads. Each OS thread runs one handed-over C4DThread at a time and is
// free again as soon as its Main has returned; a new OS thread is made only when no free one is
// found, so the cache never holds more threads than were ever running at once.
//
// An OS thread's job word says everything: free and awake, free and asleep, quitting, busy, or the
// handle it was given. Handing over is one compare-and-swap on that word; taking up is another, so
// a waiter can take back a job that no thread has started (and run it itself) without a lock.
class ThreadCache {
 public:
  static ThreadCache& Instance() {
    // Never destroyed: a thread started from a late destructor finds it still there (and refused).
    static ThreadCache* cache = new ThreadCache;
    return *cache;
  }

  // Hands jobs to OS threads, in order, and records each in its handle; answers how many were
  // handed. Fewer than n only when the cache is shut down or the OS refuses a thread: the rest are
  // the caller's to run. Each job's running word is set.
  int Run(BaseThread* const* jobs, int n) {
    if (shutDown_.load(std::memory_order_acquire)) return 0;
    // The threads that no free one can stand in for are made first.
    OsThread* born[MPThreadPool::MAX_WORKERS];
    int free = 0;
    const int count = count_.load(std::memory_order_acquire);
    for (int i = 0; i < count && free < n; ++i) {
      OsThread* t = slots_[i].load(std::memory_order_relaxed);
      if (t->job.load(std::memory_order_relaxed) > kAsleep) continue;
      // Asks for the candidates' lines all at once, so that the swaps below do not each wait
      // for their line in turn.
      __builtin_prefetch(&t->job, 1, 3);
      ++free;
    }
    int given = 0;
    if (free < n) {
      const int made = Spawn(n - free, born);
      for (; given < made; ++given) Hand(born[given], jobs[given]);
    }
    while (given < n) {
      const int claimed = Claim(jobs + given, n - given);
      given += claimed;
      if (given == n) break;
      // Other starters took the free threads meanwhile.
      const int made = Spawn(n - given, born);
      for (int k = 0; k < made; ++k, ++given) Hand(born[k], jobs[given]);
      // Refused, and none came free: waiting for one could wait on this very caller's work.
      if (made == 0 && claimed == 0) break;
    }
    return given;
  }

  // Takes h back from the OS thread it was handed to, when that thread has not taken it up.
  static bool TakeBack(BaseThread* h) {
    auto* t = static_cast<OsThread*>(h->osThread_.load(std::memory_order_relaxed));
    uintptr_t w = Word(h);
    // A plain read first: a failing compare-and-swap would still take the line from its thread.
    return t && t->job.load(std::memory_order_relaxed) == w &&
           t->job.compare_exchange_strong(w, kAwake, std::memory_order_acq_rel, std::memory_order_relaxed);
  }

  // Runs h's Main on the calling thread and ends it as an OS thread would.
  static void RunHere(BaseThread* h) {
    BaseThread* outer = t_currentHandle;
    t_currentHandle = h;
    RunMain(h);
    t_currentHandle = outer;
    Finish(h);
  }

  LONG Count() const { return count_.load(std::memory_order_acquire); }

  // Asks every running thread except the caller's own to end, and waits until none is left.
  void StopAll() {
    for (;;) {
      bool any = false;
      const int count = count_.load(std::memory_order_acquire);
      for (int i = 0; i < count; ++i) {
        OsThread* t = slots_[i].load(std::memory_order_relaxed);
        if (t == t_ownOsThread) continue;  // cannot wait for itself
        t->WithCurrent([](BaseThread* h) {
          if (h) h->breakRequested_.store(true, std::memory_order_relaxed);
        });
        // Handed over, running, or telling its waiters that it is done.
        if (t->job.load(std::memory_order_acquire) >= kBusy || t->inJob.load(std::memory_order_acquire)) any = true;
      }
      if (!any) return;
      std::this_thread::yield();
    }
  }

  // Breaks the running threads, lets every OS thread finish its work and joins them all.
  void Shutdown() {
    shutDown_.store(true, std::memory_order_release);
    // Exit called from inside a host thread: that thread cannot join itself, so leave them be.
    if (t_ownOsThread) return;
    StopAll();
    std::lock_guard lock(spawnMutex_);
    const int count = count_.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
      OsThread* t = slots_[i].load(std::memory_order_relaxed);
      for (;;) {  // a thread whose Main just returned is free a moment later
        uintptr_t w = t->job.load(std::memory_order_acquire);
        if (w <= kAsleep && t->job.compare_exchange_strong(w, kQuit, std::memory_order_acq_rel)) {
          if (w == kAsleep) t->job.notify_one();
          break;
        }
        std::this_thread::yield();
      }
      ::pthread_join(t->thread, nullptr);
      delete t;
      slots_[i].store(nullptr, std::memory_order_relaxed);
    }
    count_.store(0, std::memory_order_release);
  }

 private:
  static constexpr int kMaxThreads = 4096;
  static_assert(kMaxThreads < GE_THREAD_SLOTS);
  // Job words that are not handles (handles are aligned and far from zero).
  static constexpr uintptr_t kAwake = 0;   // free
  static constexpr uintptr_t kAsleep = 1;  // free, asleep in the kernel: whoever hands over wakes it
  static constexpr uintptr_t kQuit = 2;
  static constexpr uintptr_t kBusy = 3;    // running the job it took up
  static constexpr uintptr_t kBorn = 4;    // new, waiting for the job its maker hands it
  static constexpr uintptr_t kFirstJob = 8;

  static uintptr_t Word(BaseThread* h) { return reinterpret_cast<uintptr_t>(h); }

  struct OsThread {
    alignas(64) std::atomic<uintptr_t> job{kBorn};  // shared with starters: alone on its line
    alignas(64) std::atomic<bool> currentLocked{false};
    BaseThread* current = nullptr;  // the job being run, for StopAll; guarded by currentLocked
    std::atomic<bool> inJob{false};  // from taking a job up until its waiters were told
    pthread_t thread{};
    ThreadCache* cache = nullptr;
    LONG slot = -1;

    template <class F>
    void WithCurrent(F&& f) {
      while (currentLocked.exchange(true, std::memory_order_acquire)) CpuRelax();
      f(current);
      currentLocked.store(false, std::memory_order_release);
    }
  };

  // Hands jobs to free threads, each by one compare-and-swap; answers how many were handed.
  int Claim(BaseThread* const* jobs, int n) {
    int given = 0;
    const int count = count_.load(std::memory_order_acquire);
    for (int i = 0; i < count && given < n; ++i) {
      OsThread* t = slots_[i].load(std::memory_order_relaxed);
      // A failed swap on a free thread means it just fell asleep (or woke): try it again.
      for (uintptr_t w = t->job.load(std::memory_order_relaxed); w <= kAsleep;) {
        jobs[given]->osThread_.store(t, std::memory_order_relaxed);
        if (t->job.compare_exchange_strong(w, Word(jobs[given]), std::memory_order_acq_rel, std::memory_order_relaxed)) {
          if (w == kAsleep) t->job.notify_one();
          ++given;
          break;
        }
      }
    }
    return given;
  }

  static void Hand(OsThread* t, BaseThread* h) {
    h->osThread_.store(t, std::memory_order_relaxed);
    t->job.store(Word(h), std::memory_order_release);
  }

  // Makes up to n OS threads that wait for the job the caller hands them; answers how many. Fewer
  // when the cache is shut down, full, or the OS refuses a thread (counted).
  int Spawn(int n, OsThread** born) {
    std::lock_guard lock(spawnMutex_);
    if (shutDown_.load(std::memory_order_acquire)) return 0;
    n = std::min(n, kMaxThreads - count_.load(std::memory_order_relaxed));
    for (int made = 0; made < n; ++made) {
      auto* t = new (std::nothrow) OsThread;
      bool started = t != nullptr;
      if (started) {
        t->cache = this;
        t->slot = LONG(count_.load(std::memory_order_relaxed) + 1);
        started = StartOsThread(t);
      }
      if (!started) {
        delete t;
        g_refusedThreads.fetch_add(1, std::memory_order_relaxed);
        return made;
      }
      int count = count_.load(std::memory_order_relaxed);
      slots_[count].store(t, std::memory_order_relaxed);
      count_.store(count + 1, std::memory_order_release);
      born[made] = t;
    }
    return n;
  }

  // Starts t's loop with a stack of its own size: the process's default is the stack limit's,
  // which a small `ulimit -s` makes too small for the work and a large one takes address space a
  // cap would rather hold data in.
  static bool StartOsThread(OsThread* t) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    bool started = ::pthread_attr_setstacksize(&attr, hostimpl::kHostThreadStack) == 0;
    started = started && ::pthread_create(&t->thread, &attr, [](void* arg) -> void* {
      auto* self = static_cast<OsThread*>(arg);
      self->cache->Loop(self, self->slot);
      return nullptr;
    }, t) == 0;
    ::pthread_attr_destroy(&attr);
    return started;
  }

  static void RunMain(BaseThread* h) {
    try {
      h->owner_->Main();
    } catch (...) {
      // A thread's failure must not take the host down; the thread ends, counted, so that whoever
      // waited for its work does not take it for done.
      g_brokenMains.fetch_add(1, std::memory_order_relaxed);
    }
  }

  static void Finish(BaseThread* h) {
    // After this the handle may be gone: its address only is used to wake sleepers.
    if (h->running_.exchange(0, std::memory_order_acq_rel) == kRunningWatched) h->running_.notify_all();
  }

  // Waits for a job word other than free; sleeps after a while.
  static uintptr_t AwaitWork(OsThread* t) {
    auto handed = [t] { return t->job.load(std::memory_order_acquire) != kAwake; };
    if (!SpinUntil(handed)) {
      uintptr_t w = kAwake;
      if (t->job.compare_exchange_strong(w, kAsleep, std::memory_order_acq_rel)) t->job.wait(kAsleep, std::memory_order_acquire);
    }
    return t->job.load(std::memory_order_acquire);
  }

  void Loop(OsThread* t, LONG slot) {
    t_ownOsThread = t;
    t_slot = slot;
    for (;;) {
      uintptr_t w = AwaitWork(t);
      if (w == kQuit) return;
      if (w == kBorn) {  // its job follows at once
        CpuRelax();
        continue;
      }
      // Taken back by a waiter meanwhile: nothing to do.
      if (w < kFirstJob || !t->job.compare_exchange_strong(w, kBusy, std::memory_order_acquire)) continue;
      auto* h = reinterpret_cast<BaseThread*>(w);
      __builtin_prefetch(h, 1, 3);  // read for Main, written when it returns
      t->inJob.store(true, std::memory_order_relaxed);
      t->WithCurrent([&](BaseThread*) { t->current = h; });
      t_currentHandle = h;
      RunMain(h);
      t_currentHandle = nullptr;
      t->WithCurrent([&](BaseThread*) { t->current = nullptr; });
      // Free before anyone learns that the job ended, so that a caller who starts again at once
      // finds this thread instead of making another.
      t->job.store(kAwake, std::memory_order_release);
      Finish(h);
      t->inJob.store(false, std::memory_order_release);
    }
  }

  static thread_local OsThread* t_ownOsThread;

  std::atomic<OsThread*> slots_[kMaxThreads] = {};
  std::atomic<int> count_{0};
  std::atomic<bool> shutDown_{false};
  std::mutex spawnMutex_;
};

thread_local ThreadCache::OsThread* ThreadCache::t_ownOsThread = nullptr;

LONG OsThreadCount() { return ThreadCache::Instance().Count(); }

LONG RefusedThreadCount() { return g_refusedThreads.load(std::memory_order_relaxed); }

LONG BrokenThreadMains() { return g_brokenMains.load(std::memory_order_relaxed); }

namespace {
// Joins the cache's threads when the host is unloaded or the process exits.
struct CacheJoiner {
  CacheJoiner() { ThreadCache::Instance(); }
  ~CacheJoiner() { ThreadCache::Instance().Shutdown(); }
} g_cacheJoiner;
}  // namespace

}  // namespace hostimpl

// ---------------------------------------------------------------------------------------------
// BaseThread and C4DThread

Bool BaseThread::TestBreak() {
  if (breakRequested_.load(std::memory_order_relaxed)) return TRUE;
  if (owner_ && owner_->TestDBreak()) return TRUE;
  BaseThread* parent = parent_.load(std::memory_order_relaxed);
  return parent && parent->TestBreak();
}

void BaseThread::End(Bool wait) {
  breakRequested_.store(true, std::memory_order_relaxed);
  if (wait) WaitUntilStopped();
}

void BaseThread::WaitUntilStopped() {
  // Main cannot wait for itself to return.
  if (t_currentHandle == this) return;
  if (hostimpl::SpinUntil([this] { return running_.load(std::memory_order_acquire) == 0; })) return;
  for (;;) {
    ULONG v = running_.load(std::memory_order_acquire);
    if (v == 0) return;
    if (v == kRunning && !running_.compare_exchange_strong(v, kRunningWatched, std::memory_order_acq_rel)) continue;
    running_.wait(kRunningWatched, std::memory_order_acquire);
  }
}

C4DThread::C4DThread() : handle_(this) {}

C4DThread::~C4DThread() { End(TRUE); }

Bool C4DThread::Start(LONG priority) {
  if (handle_.IsRunning()) return FALSE;
  handle_.breakRequested_.store(false, std::memory_order_relaxed);
  handle_.parent_.store(nullptr, std::memory_order_relaxed);
  handle_.running_.store(kRunning, std::memory_order_release);
  BaseThread* job = &handle_;
  if (hostimpl::ThreadCache::Instance().Run(&job, 1) == 0) {
    handle_.running_.store(0, std::memory_order_release);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// MPThreadPool

MPThreadPool::~MPThreadPool() { Wait(); }

LONG MPThreadPool::Init(BaseThread* parent, LONG count, C4DThread** workers) {
  if (started_) return 0;
  count_ = 0;
  if (count < 1 || count > MAX_WORKERS || !workers) return 0;
  for (LONG i = 0; i < count; ++i)
    if (!workers[i]) return 0;
  parent_ = parent;
  std::copy(workers, workers + count, workers_);
  count_ = count;
  return 1;
}

Bool MPThreadPool::Start() {
  if (count_ < 1 || started_) return FALSE;
  for (LONG i = 0; i < count_; ++i) __builtin_prefetch(workers_[i]->Get(), 1, 3);
  for (LONG i = 0; i < count_; ++i)
    if (workers_[i]->IsRunning()) return FALSE;
  BaseThread* jobs[MAX_WORKERS];
  for (LONG i = 0; i < count_; ++i) {
    BaseThread* h = workers_[i]->Get();
    h->breakRequested_.store(false, std::memory_order_relaxed);
    h->parent_.store(parent_, std::memory_order_relaxed);
    h->running_.store(kRunning, std::memory_order_relaxed);
    jobs[i] = h;
  }
  // Workers no OS thread was had for run on the waiting thread: the same work, on fewer threads.
  handed_ = hostimpl::ThreadCache::Instance().Run(jobs, count_);
  started_ = TRUE;
  return TRUE;
}

void MPThreadPool::Wait() {
  if (!started_) return;
  for (LONG i = handed_; i < count_; ++i) hostimpl::ThreadCache::RunHere(workers_[i]->Get());
  handed_ = count_;
  // Runs here, one at a time, the workers no OS thread has taken up (descheduled or still waking);
  // the last handed over are the likeliest.
  for (bool took = true; took;) {
    took = false;
    for (LONG i = count_ - 1; i >= 0 && !took; --i) {
      BaseThread* h = workers_[i]->Get();
      if (hostimpl::ThreadCache::TakeBack(h)) {
        hostimpl::ThreadCache::RunHere(h);
        took = true;
      }
    }
  }
  // All at once first: the flags' lines are fetched together rather than one after another.
  auto allDone = [this] {
    for (LONG i = 0; i < count_; ++i)
      if (workers_[i]->IsRunning()) return false;
    return true;
  };
  if (!hostimpl::SpinUntil(allDone))
    for (LONG i = 0; i < count_; ++i) workers_[i]->Get()->WaitUntilStopped();
  started_ = FALSE;
}

void StopAllThreads() { hostimpl::ThreadCache::Instance().StopAll(); }
