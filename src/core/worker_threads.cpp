/*
 * Divides index ranges and grid regions into pieces and runs them on host threads. For loose
 * chunks, a shared queue hands out indices in a selectable order and workers draw from it until it
 * returns -1. For grids, Run must come first: it records the region and sets up the pool, after
 * which the slabs can be recut and the processor swapped without another pool setup. A pass then
 * lets each worker process its slab, waits, and finishes the border layer on the calling thread.
 * If no pool is ready, the calling thread does the work itself.
 */
#include "core/worker_threads.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "host/input.h"

namespace QUARN_GLOBAL {

void SplitRange(std::int32_t* starts, std::int32_t* ends, std::int32_t count, std::int32_t offset, std::int32_t parts) {
  const std::int32_t n = count < parts ? count : parts;
  if (n < 1 || !starts || !ends) return;
  const std::int32_t size = count / n;
  for (std::int32_t k = 0; k < n; ++k) {
    starts[k] = offset + k * size;
    // The last run absorbs the remainder: count 10 in 4 parts gives lengths 2, 2, 2 and 4.
    ends[k] = k + 1 == n ? offset + count : offset + (k + 1) * size;
  }
  for (std::int32_t k = n; k < parts; ++k) starts[k] = ends[k] = 0;
}

namespace {

// -1 until the first reset reads the environment.
std::atomic<std::int32_t> g_chunkOrder{-1};

std::int64_t Gcd(std::int64_t a, std::int64_t b) {
  while (b) a = std::exchange(b, a % b);
  return a;
}

}  // namespace

void SetChunkOrder(ChunkOrder order) { g_chunkOrder.store(std::int32_t(order), std::memory_order_relaxed); }

ChunkOrder GetChunkOrder() {
  std::int32_t order = g_chunkOrder.load(std::memory_order_relaxed);
  if (order < 0) {
    const char* env = std::getenv("PTL_CHUNK_ORDER");
    const std::string name = env ? env : "";
    order = std::int32_t(name == "falling" ? ChunkOrder::Falling
                         : name == "shuffled" ? ChunkOrder::Shuffled
                                              : ChunkOrder::Rising);
    std::int32_t unset = -1;
    // Several threads may get here at once. The first store wins, and a failed exchange loads the
    // stored value into unset, so every caller returns the same order, including one set meanwhile
    // through SetChunkOrder.
    if (!g_chunkOrder.compare_exchange_strong(unset, order, std::memory_order_relaxed)) order = unset;
  }
  return ChunkOrder(order);
}

std::int32_t ChunkGrain(std::int64_t count, std::int32_t target, std::int32_t least) {
  const std::int64_t parts = std::max<std::int64_t>(target, 1);
  // Rounds up, so the chunk count does not exceed the target: 1000 items with target 64 give a
  // grain of 16 and 63 chunks.
  const std::int64_t grain = std::max<std::int64_t>({(count + parts - 1) / parts, least, 1});
  return std::int32_t(std::min<std::int64_t>(grain, INT32_MAX));
}

// Builds first_ as running chunk totals, from which Take finds the entry of a queue index. Counts
// 5, 0, 3 with target 2 and least 1 give 2, 0 and 2 chunks, so first_ is 0, 2, 2, 4; index 2 then
// falls to the third entry, past the empty one.
void EntryChunks::Set(const std::vector<std::int32_t>& counts, std::int32_t target, std::int32_t least) {
  entries_.assign(counts.size(), FixedChunks());
  first_.assign(counts.size() + 1, 0);
  for (std::size_t e = 0; e < counts.size(); ++e) {
    const std::int32_t n = std::max(counts[e], 0);
    entries_[e] = FixedChunks{n, ChunkGrain(n, target, least)};
    first_[e + 1] = first_[e] + entries_[e].Chunks();
  }
  queue_.Reset(first_.back());
}

// Fixes the order for the whole run, so a later SetChunkOrder only counts from the next reset.
// With 10 chunks the stride starts at 6, shares the factor 2 with 10 and moves on to 7; a shuffled
// run then begins 3, 0, 7, 4.
void ChunkQueue::Reset(std::int32_t chunks) {
  chunks_ = std::max(chunks, 0);
  next_.store(0, std::memory_order_relaxed);
  order_ = GetChunkOrder();
  // A stride near the golden section of the count, prime to it, visits every chunk once and
  // scatters neighbours far apart.
  stride_ = std::max<std::int64_t>(std::int64_t(chunks_ * 0.618), 1);
  while (chunks_ > 1 && Gcd(stride_, chunks_) != 1) ++stride_;
}

Bool ControlThread::TestBreak() {
  InputState state;
  return GetInputState(INPUT_DEVICE_KEYBOARD, INPUT_KEY_ESCAPE, state) && state.value != 0;
}

void DelegateGridWorker::Main() {
  // Read through the runner's pointer at each run, so SetProcessor takes effect without preparing
  // the workers again. A null processor makes the run do nothing.
  ParallelGridProcessor* processor = current_ ? *current_ : nullptr;
  if (processor) processor->ProcessRange(slabStart_, slabEnd_);
}

Bool GridProcessorRunner::Run(const VecInt3D& resolution, LONG slabAxis, Bool useRegion, const VecInt3D& regionStart,
                              const VecInt3D& regionEnd, ParallelGridProcessor* processor) {
  if (IsRunning()) return FALSE;
  resolution_ = resolution;
  useRegion_ = useRegion;
  for (int a = 0; a < 3; ++a) {
    regionStart_[a] = std::max(LONG(1), regionStart[a]);
    regionEnd_[a] = std::min(resolution[a] - 1, regionEnd[a]);
  }
  // The host's processor count is not bounded by the pool's size: cut it here.
  workerCount_ = std::clamp(GeGetCPUCount(), LONG(1), MAX_WORKER_THREADS);
  current_ = processor;
  for (LONG i = 0; i < workerCount_; ++i) {
    workers_[i].Setup(processor, &current_);
    // Empty slabs stay in place if slabAxis is not a valid axis, since SetSlabAxis then returns
    // without cutting.
    workers_[i].SetSlab(VecInt3D(), VecInt3D());
    workerPtrs_[i] = &workers_[i];
  }
  // Forces a fresh cut: with the same axis as before, SetSlabAxis would return early and keep
  // slabs of the old resolution.
  slabAxis_ = -1;
  SetSlabAxis(slabAxis);
  poolReady_ = (pool_.Init(Get(), workerCount_, workerPtrs_) == 1);
  return poolReady_;
}

void GridProcessorRunner::SetSlabAxis(LONG axis) {
  if (axis == slabAxis_ || axis < 0 || axis > 2) return;
  slabAxis_ = axis;
  if (useRegion_) {
    slabRegionStart_ = regionStart_;
    slabRegionEnd_ = regionEnd_;
  } else {
    slabRegionStart_ = VecInt3D(1, 1, 1);
    slabRegionEnd_ = resolution_ - VecInt3D(1, 1, 1);
  }
  const LONG begin = slabRegionStart_[axis];
  const LONG length = slabRegionEnd_[axis] - begin;
  const LONG count = workerCount_;
  for (LONG i = 0; i < count; ++i) {
    VecInt3D start = slabRegionStart_, end = slabRegionEnd_;
    if (count <= length) {
      // Spreads the remainder over the slabs: 10 layers on 4 workers are cut at 0, 2, 5, 7 and 10.
      // Each end uses the same formula as the next start, so no layer is lost or doubled, and the
      // 64-bit product cannot overflow.
      start[axis] = begin + LONG(LLONG(length) * i / count);
      end[axis] = (i == count - 1) ? slabRegionEnd_[axis] : begin + LONG(LLONG(length) * (i + 1) / count);
    } else if (i < length) {
      start[axis] = begin + i;
      end[axis] = begin + i + 1;
    } else {
      start = end = VecInt3D();
    }
    workers_[i].SetSlab(start, end);
  }
}

void GridProcessorRunner::GetRegion(VecInt3D& start, VecInt3D& end) const {
  for (int a = 0; a < 3; ++a) {
    const LONG n = std::max(resolution_[a], LONG(0));
    start[a] = std::min(useRegion_ ? regionStart_[a] : LONG(1), n);
    // Keeps an empty region well formed: a resolution of 1 gives [1, 1), so the low border box
    // takes the only cell and the high one is empty.
    end[a] = std::max(useRegion_ ? regionEnd_[a] : n - 1, start[a]);
  }
}

// The z boxes span full x and y, the y boxes only the region's z range, and the x boxes its y and
// z ranges, so edges and corners are visited once. A 4x4x4 grid with region [1, 3) gives 16 + 16 +
// 8 + 8 + 4 + 4 = 56 border cells around 8 inner ones.
void RunProcessorOnBorderSlabs(const GridProcessorRunner& runner, GridProcessor& processor) {
  const VecInt3D n = runner.GetResolution();
  VecInt3D b, e;
  runner.GetRegion(b, e);
  processor.ProcessBorderRange(VecInt3D(0, 0, 0), VecInt3D(n.x, n.y, b.z));
  processor.ProcessBorderRange(VecInt3D(0, 0, e.z), VecInt3D(n.x, n.y, n.z));
  processor.ProcessBorderRange(VecInt3D(0, 0, b.z), VecInt3D(n.x, b.y, e.z));
  processor.ProcessBorderRange(VecInt3D(0, e.y, b.z), VecInt3D(n.x, n.y, e.z));
  processor.ProcessBorderRange(VecInt3D(0, b.y, b.z), VecInt3D(b.x, e.y, e.z));
  processor.ProcessBorderRange(VecInt3D(e.x, b.y, b.z), VecInt3D(n.x, e.y, e.z));
}

void RunProcessorPass(GridProcessorRunner& runner, ParallelGridProcessor& processor, LONG axis) {
  runner.SetSlabAxis(axis);
  processor.Begin();
  runner.SetProcessor(&processor);
  const Bool ran = runner.StartAndWait();
  // The processor may not outlive this call, so the runner must not keep its address. This also
  // drops a processor given to Run.
  runner.SetProcessor(nullptr);
  if (!ran) {
    VecInt3D b, e;
    runner.GetRegion(b, e);
    processor.ProcessRange(b, e);
  }
  RunProcessorOnBorderSlabs(runner, processor);
}

void RunProcessorPass(GridProcessorRunner& runner, SerialGridProcessor& processor) {
  processor.Begin();
  VecInt3D b, e;
  runner.GetRegion(b, e);
  processor.ProcessRange(b, e);
  RunProcessorOnBorderSlabs(runner, processor);
}

namespace {

// Each worker holds a copy of this record, but the pointers lead to the one queue and body owned
// by RunChunks, which waits for the workers before they go out of scope.
struct ChunkRunData : QUARN_TOLUM::EvaluationThreadData {
  ChunkQueue* queue = nullptr;
  const std::function<void(std::int32_t)>* body = nullptr;
};

class ChunkRunWorker : public C4DThread {
 public:
  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  void Main() override {
    for (std::int32_t c = data_.queue->Next(); c >= 0; c = data_.queue->Next()) (*data_.body)(c);
  }
  const CHAR* GetThreadName() override { return "Chunk Worker"; }
  ChunkRunData& GetThreadData() { return data_; }

 private:
  ChunkRunData data_;
};

}  // namespace

void RunChunks(std::int32_t chunks, LONG threads, const std::function<void(std::int32_t)>& body) {
  ChunkQueue queue;
  queue.Reset(chunks);
  ChunkRunData data;
  data.queue = &queue;
  data.body = &body;
  // No more workers than chunks, as extra ones would find the queue empty.
  const LONG workers = std::min<LONG>(ClampWorkerCount(threads), chunks);
  if (workers > 1) {
    CustomControlThread<ChunkRunWorker, ChunkRunData> control;
    if (control.Start(data, workers) && control.StartAndWait()) return;
  }
  // One worker, or no threads to be had: what is left, here.
  for (std::int32_t c = queue.Next(); c >= 0; c = queue.Next()) body(c);
}

}  // namespace QUARN_GLOBAL
