// Worker-thread templates: every parallel loop of the engine runs on host threads through these.
//
// A control thread owns up to 64 workers and runs them on the host's multiprocessing pool; a
// scalar-grid control thread cuts a grid region into z slabs, one per worker; a grid-processor
// runner lets a ParallelGridProcessor work slab by slab along any axis. Workers are built once
// and reused for every run: a run only re-points their records.
//
//   ScalarGridControlThread<QUARN_TOLUM::ScalarGridThread<Op>, QUARN_TOLUM::MPdata> pool;
//   if (pool.Configure(&op, resolution, FALSE, {}, {}, GeGetCPUCount(), FALSE))
//     pool.StartAndWait();  // every worker calls op.Execute(its slab record)
//
// Thread counts above 64 are cut to 64; a count that leaves no worker fails the start.
//
// A pass that should keep pace on a busy machine cuts its work into fixed chunks (bounds from the
// problem alone, many more than workers) and lets its workers take them from a ChunkQueue as they
// finish; whatever it gathers, it gathers per chunk and combines in chunk order.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/evaluation_thread_data.h"
#include "core/vec3d.h"
#include "host/threads.h"

namespace QUARN_GLOBAL {

constexpr LONG MAX_WORKER_THREADS = 64;

// Cuts a requested worker count to what a control thread holds.
constexpr LONG ClampWorkerCount(LONG count) { return std::clamp(count, LONG(0), MAX_WORKER_THREADS); }

struct ControlThread {
  // The break test of every worker and control thread: true while the host reports Escape held.
  static Bool TestBreak();
};

// A worker of a control thread: a host thread that holds one Data record.
template <class Worker, class Data>
concept ControlledWorker = std::derived_from<Worker, C4DThread> && std::default_initializable<Worker> &&
                           requires(Worker& w, Data& d) {
                             { w.GetThreadData() } -> std::same_as<Data&>;
                             d.threadIndex = LONG(0);
                             d.lastThread = Bool(false);
                           };

// Runs up to 64 Worker threads, each with its own copy of a Data record, on the host pool.
template <class Worker, class Data>
  requires ControlledWorker<Worker, Data>
class CustomControlThread : public C4DThread {
 public:
  CustomControlThread() = default;
  // Main must have returned before the workers go.
  ~CustomControlThread() override { End(TRUE); }

  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  // One run: every prepared worker's Main, concurrently; a pool that was not set up does nothing.
  void Main() override {
    if (poolReady_ && pool_.Start()) pool_.Wait();
  }
  const CHAR* GetThreadName() override { return "Custom Thread"; }

  // Specialisations split the work here and may lower the worker count; false aborts the start.
  virtual Bool PrepareThreads(const Data& data, LONG count) { return TRUE; }
  // Computes worker index's share.
  virtual void InitThread(LONG index) {}
  // Copies the share computed by InitThread into the worker's record.
  virtual void SetThreadData(Data& data) {}
  virtual void FinishThreads() {}

  // Prepares count workers (cut to 64), each with a copy of data, its index and the last-thread
  // flag on the highest index, and sets up the host pool over them. Answers whether the pool
  // accepted them; a failed start leaves every later run doing nothing.
  Bool Start(const Data& data, LONG count) {
    if (IsRunning()) return FALSE;
    workerCount_ = ClampWorkerCount(count);
    if (!PrepareThreads(data, workerCount_)) {
      poolReady_ = FALSE;
      return FALSE;
    }
    workerCount_ = ClampWorkerCount(workerCount_);
    for (LONG i = 0; i < workerCount_; ++i) {
      InitThread(i);
      Data& record = workers_[i].GetThreadData();
      record = data;
      record.threadIndex = i;
      record.lastThread = (i == workerCount_ - 1);
      SetThreadData(record);
      workerPtrs_[i] = &workers_[i];
    }
    poolReady_ = (pool_.Init(Get(), workerCount_, workerPtrs_) == 1);
    return poolReady_;
  }

  // Runs this control thread on the host and waits until it has ended; on the calling thread when
  // the system gives no thread for it. False when the pool is not ready.
  Bool StartAndWait() {
    finished_ = FALSE;
    if (!poolReady_) return FALSE;
    if (C4DThread::Start()) Wait();
    else Main();
    finished_ = TRUE;
    return TRUE;
  }

  Bool IsReady() const { return poolReady_; }
  Bool IsFinished() const { return finished_; }
  LONG GetWorkerCount() const { return workerCount_; }
  // index in [0, 64).
  Worker& GetWorker(LONG index) { return workers_[index]; }

 protected:
  Bool poolReady_ = FALSE;
  Bool finished_ = FALSE;
  LONG workerCount_ = 1;
  MPThreadPool pool_;
  Worker workers_[MAX_WORKER_THREADS];
  C4DThread* workerPtrs_[MAX_WORKER_THREADS] = {};
};

// The order in which chunk queues hand out their chunks. Every threaded pass must give the same
// bits whatever it is; tests turn it to prove that. Rising unless set here or, read once at the
// first queue reset, by the environment variable PTL_CHUNK_ORDER ("falling" or "shuffled").
enum class ChunkOrder : std::int32_t { Rising, Falling, Shuffled };
void SetChunkOrder(ChunkOrder order);
ChunkOrder GetChunkOrder();

// Items per chunk that cut `count` items into about `target` chunks of at least `least` items.
// A pass picks target and least from its problem alone, never from the worker count, so that its
// chunk boundaries, and whatever it combines per chunk, do not change with the workers.
std::int32_t ChunkGrain(std::int64_t count, std::int32_t target, std::int32_t least = 1);

// Chunks of `grain` items over [0, count), the last one shorter.
struct FixedChunks {
  std::int32_t count = 0, grain = 1;
  std::int32_t Chunks() const { return count > 0 ? (count - 1) / grain + 1 : 0; }
  std::int32_t Begin(std::int32_t chunk) const { return chunk * grain; }
  std::int32_t End(std::int32_t chunk) const { return std::min(count, (chunk + 1) * grain); }
};

// Hands out chunk indices [0, chunks), each once, to whichever worker asks next: a worker that is
// held up by other work on the machine takes fewer chunks. Reset between runs only.
class ChunkQueue {
 public:
  ChunkQueue() = default;
  // A copy starts empty: the chunks of a run belong to the object that runs them.
  ChunkQueue(const ChunkQueue&) {}
  ChunkQueue& operator=(const ChunkQueue&) {
    Reset(0);
    return *this;
  }

  void Reset(std::int32_t chunks);
  // The next chunk, or -1 once every chunk was handed out.
  std::int32_t Next() {
    const std::int32_t t = next_.fetch_add(1, std::memory_order_relaxed);
    if (t >= chunks_) return -1;
    switch (order_) {
      case ChunkOrder::Falling: return chunks_ - 1 - t;
      case ChunkOrder::Shuffled: return std::int32_t((std::int64_t(t) * stride_ + chunks_ / 3) % chunks_);
      default: return t;
    }
  }
  std::int32_t Size() const { return chunks_; }

 private:
  std::atomic<std::int32_t> next_{0};
  std::int32_t chunks_ = 0;
  ChunkOrder order_ = ChunkOrder::Rising;
  std::int64_t stride_ = 1;  // prime to chunks_
};

// Chunks [0, chunks) run by `body` on up to `threads` host workers, each taking the next chunk
// from a queue, for a step outside the scene's passes; here, on this thread, when one worker is
// asked for or none can be started.
void RunChunks(std::int32_t chunks, LONG threads, const std::function<void(std::int32_t)>& body);

// Fixed chunks over several runs of items (a pass's group entries, each cut from its own count),
// numbered entry after entry and handed out by one queue. Set on one thread before each pass;
// every worker then calls Take.
class EntryChunks {
 public:
  // About `target` chunks an entry, of at least `least` items; an empty entry has none.
  void Set(const std::vector<std::int32_t>& counts, std::int32_t target, std::int32_t least);
  void Clear() { Set({}, 1, 1); }
  const std::vector<FixedChunks>& Entries() const { return entries_; }
  // body(entry, begin, end) on every chunk still to do.
  template <class Body>
  void Take(Body&& body) {
    for (std::int32_t q = queue_.Next(); q >= 0; q = queue_.Next()) {
      const std::size_t e = std::size_t(std::upper_bound(first_.begin(), first_.end(), q) - first_.begin()) - 1;
      const std::int32_t c = q - first_[e];
      body(e, entries_[e].Begin(c), entries_[e].End(c));
    }
  }

 private:
  std::vector<FixedChunks> entries_;
  std::vector<std::int32_t> first_;  // where each entry's chunks start; one more holds the total
  ChunkQueue queue_;
};

// Splits [offset, offset + count) into n = min(count, parts) runs of count / n, the last one
// ending at offset + count; entries n to parts - 1 become (0, 0). Nothing is written for n < 1.
void SplitRange(std::int32_t* starts, std::int32_t* ends, std::int32_t count, std::int32_t offset, std::int32_t parts);

namespace QUARN_TOLUM {

// The record of one scalar-grid worker: its slab [slabStart, slabEnd) besides the pool record.
struct MPdata : EvaluationThreadData {
  VecInt3D slabStart;
  VecInt3D slabEnd;
};

// What a scalar-grid worker needs of its owner: one work operation that takes the slab record.
// An engine object's Execute (which takes the pool record) fits, since MPdata is one.
template <class T>
concept SlabOwner = requires(T& owner, MPdata& slab) { owner.Execute(slab); };

// A worker that calls its owner's work operation with its slab record.
template <class T>
class ScalarGridThread : public C4DThread {
 public:
  using Owner = T;

  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  void Main() override {
    static_assert(SlabOwner<T>, "the owner needs Execute(MPdata&)");
    if (owner_) owner_->Execute(data_);
  }
  const CHAR* GetThreadName() override { return "Scalar Grid"; }

  void SetOwner(T* owner) { owner_ = owner; }
  T* GetOwner() const { return owner_; }
  MPdata& GetThreadData() { return data_; }

 private:
  T* owner_ = nullptr;
  MPdata data_;
};

}  // namespace QUARN_TOLUM

// A control thread that splits a region of a grid into z slabs, one per worker; the last slab
// takes the remainder. The workers own nothing: they process [slabStart, slabEnd) of a shared grid.
template <class Worker, class SlabData>
class ScalarGridControlThread : public CustomControlThread<Worker, SlabData> {
  using Base = CustomControlThread<Worker, SlabData>;

 public:
  const CHAR* GetThreadName() override { return "Grid Thread"; }

  // With useRegion and a non-zero minimum or maximum the region is [regionMin, regionMax) (cut
  // to the grid); otherwise the whole grid with includeBorder, else the grid without its one-cell
  // border, and the region flag is cleared. Every worker gets owner; the records' parent thread
  // is this control thread. Answers whether the start succeeded.
  Bool Configure(typename Worker::Owner* owner, const VecInt3D& resolution, Bool useRegion, const VecInt3D& regionMin,
                 const VecInt3D& regionMax, LONG threadCount, Bool includeBorder) {
    if (this->IsRunning()) return FALSE;
    resolution_ = resolution;
    useRegion_ = useRegion;
    if (useRegion && (regionMin != VecInt3D() || regionMax != VecInt3D())) {
      for (int a = 0; a < 3; ++a) {
        regionMin_[a] = std::clamp(regionMin[a], LONG(0), std::max(resolution[a], LONG(0)));
        regionMax_[a] = std::clamp(regionMax[a], LONG(0), std::max(resolution[a], LONG(0)));
      }
    } else {
      const LONG border = includeBorder ? 0 : 1;
      regionMin_ = VecInt3D(border, border, border);
      regionMax_ = resolution - regionMin_;
      useRegion_ = FALSE;
    }
    slabStart_ = slabEnd_ = VecInt3D();
    for (auto& w : this->workers_) w.SetOwner(owner);
    SlabData data;
    data.parentThread = this->Get();
    return Base::Start(data, threadCount);
  }

  // Extents of the region; fewer workers when there are fewer z layers; false when none is left.
  Bool PrepareThreads(const SlabData& data, LONG count) override {
    extents_ = regionMax_ - regionMin_;
    const LONG zExtent = extents_.z;
    if (this->workerCount_ > zExtent) this->workerCount_ = zExtent;
    if (this->workerCount_ <= 0) return FALSE;
    extents_.z = zExtent / this->workerCount_;  // slab length
    slabStart_ = regionMin_;
    slabEnd_ = regionMin_ + extents_;
    return TRUE;
  }

  void InitThread(LONG index) override {
    slabStart_.z = regionMin_.z + index * extents_.z;
    slabEnd_.z = (index == this->workerCount_ - 1) ? regionMax_.z : regionMin_.z + (index + 1) * extents_.z;
  }

  void SetThreadData(SlabData& data) override {
    data.slabStart = slabStart_;
    data.slabEnd = slabEnd_;
  }

  // One pass: every worker runs job over its slab; the workers' own owners come back afterwards.
  // Nothing (false) while the pool is not ready.
  Bool RunOnce(typename Worker::Owner* job) {
    if (!this->poolReady_) return FALSE;
    typename Worker::Owner* previous[MAX_WORKER_THREADS];
    for (LONG i = 0; i < this->workerCount_; ++i) {
      previous[i] = this->workers_[i].GetOwner();
      this->workers_[i].SetOwner(job);
    }
    const Bool ran = this->StartAndWait();
    for (LONG i = 0; i < this->workerCount_; ++i) this->workers_[i].SetOwner(previous[i]);
    return ran;
  }

  // While the object's NextIteration answers true: one pass.
  template <class Step>
  void RunJobs(Step& step) {
    while (step.NextIteration()) RunOnce(&step);
  }

  // Prepare(0) once, RunJobs, Finish once.
  template <class Step>
  void RunPreparedJobs(Step& step) {
    step.Prepare(0);
    RunJobs(step);
    step.Finish();
  }

  // Drives a phased step object: while its NextIteration answers true, Prepare(0), one pass over
  // the slabs, Finish. A pass starts only after the previous one ended on every worker. Without
  // a ready pool only the prepare and finish of each phase run.
  template <class Step>
  void RunStepsOnPool(Step& step) {
    while (step.NextIteration()) {
      step.Prepare(0);
      RunOnce(&step);
      step.Finish();
    }
  }

  const VecInt3D& GetResolution() const { return resolution_; }
  Bool UsesRegion() const { return useRegion_; }
  const VecInt3D& GetRegionMin() const { return regionMin_; }
  const VecInt3D& GetRegionMax() const { return regionMax_; }

 private:
  VecInt3D resolution_;
  Bool useRegion_ = FALSE;
  VecInt3D regionMin_, regionMax_;
  VecInt3D slabStart_, slabEnd_;  // the slab being handed out
  VecInt3D extents_;              // x extent, y extent, slab length along z
};

// A pass over the cells of a grid in boxes: Begin before a pass, then ProcessRange on boxes of the
// processed region, ProcessBorderRange on boxes of the border layer; ends are exclusive.
class GridProcessor {
 public:
  virtual void Begin() {}
  virtual void ProcessRange(const VecInt3D& begin, const VecInt3D& end) = 0;
  virtual void ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) {}

 protected:
  ~GridProcessor() = default;
};

// A processor whose ProcessRange may run on several workers at once, each on its own slab.
class ParallelGridProcessor : public GridProcessor {
 protected:
  ~ParallelGridProcessor() = default;
};

// A processor whose ProcessRange writes beyond the cell it visits, so it takes the whole region in
// one call on one thread.
class SerialGridProcessor : public GridProcessor {
 protected:
  ~SerialGridProcessor() = default;
};

// A worker of a GridWork: a host thread with the processor it was set up with.
template <class P>
class GridWorker : public C4DThread {
 public:
  using Processor = P;

  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  P GetSetupProcessor() const { return processor_; }

 protected:
  P processor_{};
};

// Runs the runner's current processor on one slab.
class DelegateGridWorker : public GridWorker<ParallelGridProcessor*> {
 public:
  void Main() override;
  const CHAR* GetThreadName() override { return "Grid Worker Thread"; }

  // current: the runner's current processor, read at every run.
  void Setup(ParallelGridProcessor* processor, ParallelGridProcessor* const* current) {
    processor_ = processor;
    current_ = current;
  }
  void SetSlab(const VecInt3D& start, const VecInt3D& end) {
    slabStart_ = start;
    slabEnd_ = end;
  }
  const VecInt3D& GetSlabStart() const { return slabStart_; }
  const VecInt3D& GetSlabEnd() const { return slabEnd_; }

 private:
  ParallelGridProcessor* const* current_ = nullptr;
  VecInt3D slabStart_, slabEnd_;
};

// A thread over up to 64 grid workers W that it runs on the host pool.
template <class W>
class GridWork : public C4DThread {
 public:
  using Processor = typename W::Processor;

  ~GridWork() override { End(TRUE); }

  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  void Main() override {
    if (poolReady_ && pool_.Start()) pool_.Wait();
  }
  const CHAR* GetThreadName() override { return "Main Grid Work Thread"; }

  // Runs Main on the host and waits until it has ended; on the calling thread when the system
  // gives no thread for it. False when the pool is not ready.
  Bool StartAndWait() {
    if (!poolReady_) return FALSE;
    if (C4DThread::Start()) Wait();
    else Main();
    return TRUE;
  }

  // The processor the workers run; change it only between runs.
  void SetProcessor(Processor processor) { current_ = processor; }
  Processor GetProcessor() const { return current_; }

  Bool IsReady() const { return poolReady_; }
  LONG GetWorkerCount() const { return workerCount_; }
  // index in [0, 64).
  W& GetWorker(LONG index) { return workers_[index]; }
  const VecInt3D& GetResolution() const { return resolution_; }
  // The region the slabs split, [start, end).
  const VecInt3D& GetSlabRegionStart() const { return slabRegionStart_; }
  const VecInt3D& GetSlabRegionEnd() const { return slabRegionEnd_; }
  LONG GetSlabAxis() const { return slabAxis_; }

 protected:
  LONG workerCount_ = 1;
  MPThreadPool pool_;
  W workers_[MAX_WORKER_THREADS];
  C4DThread* workerPtrs_[MAX_WORKER_THREADS] = {};
  Processor current_{};
  VecInt3D resolution_;
  Bool useRegion_ = FALSE;
  VecInt3D regionStart_;  // each at least 1
  VecInt3D regionEnd_;    // each at most resolution - 1
  VecInt3D slabRegionStart_, slabRegionEnd_;
  LONG slabAxis_ = -1;  // none
  Bool poolReady_ = FALSE;
};

// Runs one ParallelGridProcessor over slabs of a grid's interior, one slab per host processor.
// The one-cell border layer is never part of the region.
//
//   GridProcessorRunner runner;
//   if (runner.Run(resolution, 2, FALSE, {}, {}, &processor)) runner.StartAndWait();
//   runner.SetSlabAxis(0);  // sweep along x next
//   runner.StartAndWait();
class GridProcessorRunner : public GridWork<DelegateGridWorker> {
 public:
  // Records the resolution and the region [max(1, start), min(resolution - 1, end)) per axis,
  // takes one worker per host processor (at most 64), points them at the current processor
  // (processor, may be null), splits along slabAxis and sets up the host pool. Answers whether
  // the pool accepted the workers.
  Bool Run(const VecInt3D& resolution, LONG slabAxis, Bool useRegion, const VecInt3D& regionStart,
           const VecInt3D& regionEnd, ParallelGridProcessor* processor);
  // Splits the region into one slab per worker along axis (0 x, 1 y, 2 z); the last slab takes the
  // remainder. With more workers than cells, one-cell slabs and empty slabs for the rest. Nothing
  // when axis is the current one or not an axis.
  void SetSlabAxis(LONG axis);
  // The processed region [start, end) that Run recorded ([1, n - 1) without a region), with end
  // at least start and start at most the resolution, so that it and the border boxes around it
  // never overlap.
  void GetRegion(VecInt3D& start, VecInt3D& end) const;
};

// Completes a pass on the grid's border: ProcessBorderRange, on the calling thread, on the six
// boxes between the runner's region and the grid's faces, in the order low z, high z, low y,
// high y, low x, high x. With the region they cover the grid exactly once; a box empty along an
// axis is passed all the same.
void RunProcessorOnBorderSlabs(const GridProcessorRunner& runner, GridProcessor& processor);

// One pass of a processor: slabs along axis, Begin, every worker's ProcessRange on its slab (the
// call waits for all), then the border boxes. Without a ready pool the region is processed on the
// calling thread in one call, so the pass still happens.
void RunProcessorPass(GridProcessorRunner& runner, ParallelGridProcessor& processor, LONG axis = 0);
// The same for a serial processor: its ProcessRange once over the whole region, on the calling
// thread.
void RunProcessorPass(GridProcessorRunner& runner, SerialGridProcessor& processor);

// Runs body(begin, end) on the runner's workers over the processed region cut into z slabs
// `thickness` layers thick (the last one may be thinner), in three rounds: slabs 0, 3, 6 ...,
// then 1, 4, 7 ..., then 2, 5, 8 ...; workers take the slabs of a round one by one. A body that
// writes only within `thickness` layers of its slab never meets another worker's writes, and
// every cell receives its writes in the same order whatever the worker count. The border boxes
// are not visited.
template <class Body>
void RunColouredSlabs(GridProcessorRunner& runner, LONG thickness, Body&& body) {
  VecInt3D b, e;
  runner.GetRegion(b, e);
  const LONG t = std::max(thickness, LONG(1));
  const LONG slabs = (e.z - b.z + t - 1) / t;
  class Round : public ParallelGridProcessor {
   public:
    Round(Body& body, const VecInt3D& b, const VecInt3D& e, LONG t, LONG slabs, LONG colour)
        : body_(body), b_(b), e_(e), t_(t), slabs_(slabs), colour_(colour) {
      queue_.Reset(std::int32_t((slabs - colour + 2) / 3));
    }
    void ProcessRange(const VecInt3D&, const VecInt3D&) override {
      for (std::int32_t q = queue_.Next(); q >= 0; q = queue_.Next()) {
        const LONG s = colour_ + 3 * LONG(q);
        VecInt3D begin = b_, end = e_;
        begin.z = b_.z + s * t_;
        end.z = s + 1 == slabs_ ? e_.z : begin.z + t_;
        body_(begin, end);
      }
    }

   private:
    Body& body_;
    VecInt3D b_, e_;
    LONG t_, slabs_, colour_;
    ChunkQueue queue_;
  };
  for (LONG colour = 0; colour < 3 && colour < slabs; ++colour) {
    Round round(body, b, e, t, slabs, colour);
    RunProcessorPass(runner, round, std::max(runner.GetSlabAxis(), LONG(0)));
  }
}

// Chunks a grid pass cuts its region into along an axis: about this many, whatever the workers.
constexpr std::int32_t kGridPassChunks = 64;

// The same for a per-cell body that writes only the cells of its own box: one pass over the
// processed region cut along axis into fixed chunks of layers, which the runner's workers take as
// they finish; border boxes not visited.
template <class Body>
void RunSlabs(GridProcessorRunner& runner, Body&& body, LONG axis = 0) {
  class Pass : public ParallelGridProcessor {
   public:
    Pass(Body& body, const VecInt3D& b, const VecInt3D& e, LONG axis) : body_(body), b_(b), e_(e), axis_(axis) {
      chunks_.count = std::int32_t(e[axis] - b[axis]);
      chunks_.grain = ChunkGrain(chunks_.count, kGridPassChunks);
      queue_.Reset(chunks_.Chunks());
    }
    void ProcessRange(const VecInt3D&, const VecInt3D&) override {
      for (std::int32_t c = queue_.Next(); c >= 0; c = queue_.Next()) {
        VecInt3D begin = b_, end = e_;
        begin[axis_] = b_[axis_] + chunks_.Begin(c);
        end[axis_] = b_[axis_] + chunks_.End(c);
        body_(begin, end);
      }
    }

   private:
    Body& body_;
    VecInt3D b_, e_;
    LONG axis_;
    FixedChunks chunks_;
    ChunkQueue queue_;
  };
  const LONG a = std::clamp(axis, LONG(0), LONG(2));
  VecInt3D b, e;
  runner.GetRegion(b, e);
  Pass pass(body, b, e, a);
  RunProcessorPass(runner, pass, a);
}

}  // namespace QUARN_GLOBAL
