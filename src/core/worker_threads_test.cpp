/*
 * Exercises the pools that cut a 3D grid into boxes and run them on several threads. The counting
 * helpers add one per visited cell, so a test starts a pool, waits for it, and then compares the
 * counts with the box it expected: a gap shows as too few and an overlap as too many. Many tests
 * repeat the same work under several CPU counts and chunk hand-out orders and demand the same
 * result. Those two settings and the simulated input are state shared by the whole process, so the
 * fixture resets them after each test.
 */
#include "core/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "host/host.h"

namespace QUARN_GLOBAL {
// Lets gtest print vectors in a failed comparison as (x, y, z) instead of raw bytes. gtest finds
// printers by argument-dependent lookup, so this sits outside the unnamed namespace below.
static std::ostream& operator<<(std::ostream& os, const VecInt3D& v) {
  return os << "(" << v.x << ", " << v.y << ", " << v.z << ")";
}
}  // namespace QUARN_GLOBAL

namespace {

using namespace QUARN_GLOBAL;
using QUARN_TOLUM::EvaluationThreadData;
using QUARN_TOLUM::MPdata;
using QUARN_TOLUM::ScalarGridThread;

// Remembers the record it ran with.
class RecordingWorker : public C4DThread {
 public:
  // Atomic because Main increments it on a worker's thread while the test reads it from its own.
  std::atomic<int> runs{0};
  // Copied inside Main, so it shows what the worker held while running; it stays
  // default-constructed in a worker that never ran.
  EvaluationThreadData seen;
  // Nothing in this class writes data_, so the record can only arrive through this mutable
  // reference.
  EvaluationThreadData& GetThreadData() { return data_; }
  void Main() override {
    ++runs;
    seen = data_;
  }
  const CHAR* GetThreadName() override { return "Recording"; }

 private:
  EvaluationThreadData data_;
};

using RecordingControl = CustomControlThread<RecordingWorker, EvaluationThreadData>;

// Counts, per cell of a grid, how often a worker touched it.
class CellCounts {
 public:
  // make_unique value-initialises the array, so each count starts at 0. The first factor is
  // widened to size_t so that the product is not computed in LONG.
  explicit CellCounts(VecInt3D r) : r_(r), counts_(std::make_unique<std::atomic<int>[]>(size_t(r.x) * r.y * r.z)) {}
  // Takes a half-open box, so an empty or inverted one touches nothing. There is no clamping: the
  // box must lie inside the grid. x runs fastest, so in a 5 x 4 x 23 grid the cell (1, 2, 3) has
  // index (3 * 4 + 2) * 5 + 1 = 71.
  void Touch(const VecInt3D& begin, const VecInt3D& end) {
    for (LONG z = begin.z; z < end.z; ++z)
      for (LONG y = begin.y; y < end.y; ++y)
        for (LONG x = begin.x; x < end.x; ++x) ++counts_[(size_t(z) * r_.y + y) * r_.x + x];
  }
  // Every cell of [lo, hi) seen `inside` times, every other cell never.
  void ExpectExactly(const VecInt3D& lo, const VecInt3D& hi, int inside, const std::string& what) const {
    // Mismatches are summed and checked once, so a bad split gives one failure message rather than
    // one per cell.
    int wrong = 0;
    for (LONG z = 0; z < r_.z; ++z)
      for (LONG y = 0; y < r_.y; ++y)
        for (LONG x = 0; x < r_.x; ++x) {
          // With lo equal to hi no cell is inside, and the check then demands that the whole grid
          // is untouched.
          bool in = x >= lo.x && x < hi.x && y >= lo.y && y < hi.y && z >= lo.z && z < hi.z;
          if (counts_[(size_t(z) * r_.y + y) * r_.x + x] != (in ? inside : 0)) ++wrong;
        }
    EXPECT_EQ(wrong, 0) << what;
  }

 private:
  VecInt3D r_;
  std::unique_ptr<std::atomic<int>[]> counts_;
};

// An owner of scalar-grid workers.
struct SlabCounter {
  // Borrowed, not owned: the counts must outlive each run. Being the first member, it is what
  // SlabCounter owner{&cells} sets, while calls keeps its 0.
  CellCounts* cells = nullptr;
  std::atomic<int> calls{0};
  // Workers share one owner and call this concurrently, once per slab in a run; both the call
  // count and the cell counts are atomic for that reason.
  void Execute(MPdata& slab) {
    ++calls;
    cells->Touch(slab.slabStart, slab.slabEnd);
  }
};

using SlabControl = ScalarGridControlThread<ScalarGridThread<SlabCounter>, MPdata>;

// One object serves all workers of a runner at once, so it may only touch the atomic counts.
struct RangeCounter : ParallelGridProcessor {
  CellCounts* cells = nullptr;
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override { cells->Touch(begin, end); }
};

// TearDown also runs after a failed ASSERT has left a test early, so a changed chunk order, CPU
// count or held key can't leak into the next test.
struct WorkerThreads : ::testing::Test {
  void TearDown() override {
    SetChunkOrder(ChunkOrder::Rising);
    hostimpl::SetCPUCount(0);
    hostimpl::ReleaseAllInput();
  }
};

// The worker count follows the request up to a ceiling: asking for 100 gives 64 workers, and the
// last flag then belongs to index 63.
TEST_F(WorkerThreads, ControlThreadGivesIndicesAndLastFlag) {
  struct Case {
    LONG asked, workers;
  } cases[] = {{1, 1}, {3, 3}, {64, 64}, {100, 64}};
  for (const auto& c : cases) {
    BaseThread scene;
    RecordingControl control;
    EvaluationThreadData data;
    data.parentThread = &scene;
    ASSERT_TRUE(control.Start(data, c.asked)) << c.asked;
    EXPECT_EQ(control.GetWorkerCount(), c.workers);
    ASSERT_TRUE(control.StartAndWait());
    EXPECT_TRUE(control.IsFinished());
    // Walks the slots beyond the worker count too. With 3 workers, slots 3 and up must exist but
    // must not have run.
    for (LONG i = 0; i < MAX_WORKER_THREADS; ++i) {
      RecordingWorker& w = control.GetWorker(i);
      if (i >= c.workers) {
        EXPECT_EQ(w.runs, 0) << "worker " << i << " of " << c.workers;
        continue;
      }
      EXPECT_EQ(w.runs, 1);
      EXPECT_EQ(w.seen.threadIndex, i);
      // Exactly one worker carries the flag; in a pool of one, index 0 is both first and last.
      EXPECT_EQ(w.seen.lastThread, i == c.workers - 1) << "worker " << i << " of " << c.workers;
      EXPECT_EQ(w.seen.parentThread, &scene);
    }
  }
}

// Three ways to be unready: never started, started with no workers, and started well and then
// badly. In each, StartAndWait must return false without running a worker.
TEST_F(WorkerThreads, StartAndWaitFailsWhenThePoolIsNotReady) {
  RecordingControl never;
  EXPECT_FALSE(never.StartAndWait());
  EXPECT_FALSE(never.IsFinished());

  RecordingControl none;
  EXPECT_FALSE(none.Start(EvaluationThreadData(), 0));
  EXPECT_FALSE(none.StartAndWait());
  EXPECT_EQ(none.GetWorker(0).runs, 0);

  // A failed start after a good one leaves the control thread unusable.
  RecordingControl again;
  ASSERT_TRUE(again.Start(EvaluationThreadData(), 2));
  EXPECT_FALSE(again.Start(EvaluationThreadData(), -5));
  EXPECT_FALSE(again.StartAndWait());
  // The good start had already prepared worker 0, so this shows that the failed one keeps it from
  // running.
  EXPECT_EQ(again.GetWorker(0).runs, 0);
}

// Each slab gets the extent divided by the thread count, rounded down, and the last one also takes
// the remainder: 10 layers over 4 threads give 2, 2, 2 and 2 + 2 = 4. With more threads than
// layers the worker count drops to the layer count, so 3 layers over 8 threads make 3 slabs. An
// empty extent makes Configure fail.
TEST_F(WorkerThreads, ScalarGridSplitsZIntoSlabs) {
  struct Case {
    LONG zExtent, threads;
    std::vector<LONG> slabLengths;  // empty: the split fails
  } cases[] = {
      {10, 4, {2, 2, 2, 4}}, {3, 8, {1, 1, 1}}, {7, 1, {7}}, {64, 100, std::vector<LONG>(64, 1)}, {0, 4, {}},
  };
  for (const auto& c : cases) {
    // Leaves two layers free on either side of the region in z, so a slab that overshoots lands on
    // cells that must stay at 0. For 10 layers the grid is 14 deep and the region covers z 2 to
    // 11.
    const VecInt3D r(6, 5, std::max(c.zExtent, LONG(1)) + 4);
    const VecInt3D lo(1, 2, 2), hi(5, 4, 2 + c.zExtent);
    CellCounts cells(r);
    SlabCounter owner{&cells};
    SlabControl control;
    const std::string what = std::to_string(c.zExtent) + " over " + std::to_string(c.threads);
    const bool ok = control.Configure(&owner, r, TRUE, lo, hi, c.threads, FALSE);
    EXPECT_EQ(ok, !c.slabLengths.empty()) << what;
    if (!ok) {
      EXPECT_FALSE(control.StartAndWait());
      EXPECT_EQ(owner.calls, 0);
      continue;
    }
    ASSERT_EQ(control.GetWorkerCount(), LONG(c.slabLengths.size())) << what;
    // Carries the running boundary: each slab must start where the previous one ended. For the
    // first case it goes 2, 4, 6, 8, 12.
    LONG z = lo.z;
    for (LONG i = 0; i < control.GetWorkerCount(); ++i) {
      const MPdata& d = control.GetWorker(i).GetThreadData();
      EXPECT_EQ(d.slabStart, VecInt3D(lo.x, lo.y, z)) << what << " slab " << i;
      z += c.slabLengths[i];
      EXPECT_EQ(d.slabEnd, VecInt3D(hi.x, hi.y, z)) << what << " slab " << i;
      EXPECT_EQ(d.parentThread, control.Get());
    }
    ASSERT_TRUE(control.StartAndWait());
    EXPECT_EQ(owner.calls, control.GetWorkerCount());
    cells.ExpectExactly(lo, hi, 1, what);
  }
}

// Without a border the outermost layer on each side is left out, so a 16-cell axis runs from 1 up
// to but excluding 15; with it, from 0 up to 16. A given region is used instead of that default
// and cut to the grid.
TEST_F(WorkerThreads, ScalarGridRegionWithAndWithoutBorder) {
  const VecInt3D r(16, 16, 16);
  struct Case {
    Bool useRegion;
    VecInt3D min, max;
    Bool includeBorder;
    VecInt3D expectedMin, expectedMax;
    // What UsesRegion must report after Configure: asking for an all-zero region turns the flag
    // off again.
    Bool regionKept;
  } cases[] = {
      {FALSE, {}, {}, FALSE, {1, 1, 1}, {15, 15, 15}, FALSE},
      {FALSE, {}, {}, TRUE, {0, 0, 0}, {16, 16, 16}, FALSE},
      {TRUE, {}, {}, FALSE, {1, 1, 1}, {15, 15, 15}, FALSE},  // an all-zero region is no region
      {TRUE, {2, 3, 4}, {9, 9, 9}, FALSE, {2, 3, 4}, {9, 9, 9}, TRUE},
      {TRUE, {-3, 0, 0}, {20, 16, 8}, TRUE, {0, 0, 0}, {16, 16, 8}, TRUE},  // cut to the grid
  };
  for (const auto& c : cases) {
    CellCounts cells(r);
    SlabCounter owner{&cells};
    SlabControl control;
    ASSERT_TRUE(control.Configure(&owner, r, c.useRegion, c.min, c.max, 4, c.includeBorder));
    EXPECT_EQ(control.GetRegionMin(), c.expectedMin);
    EXPECT_EQ(control.GetRegionMax(), c.expectedMax);
    EXPECT_EQ(control.UsesRegion(), c.regionKept);
    ASSERT_TRUE(control.StartAndWait());
    cells.ExpectExactly(c.expectedMin, c.expectedMax, 1, "region");
  }
}

// The runner spreads the remainder instead of leaving it to the last worker: boundary i lies at 1
// + i * cells / workers, rounded down. For 10 cells and 4 workers the offsets are 0, 2, 5, 7, 10,
// hence the bounds 1, 3, 6, 8, 11.
TEST_F(WorkerThreads, RunnerSlabBoundaries) {
  struct Case {
    LONG cpus, cellsAlong;             // interior cells along the axis
    // Holds one entry more than there are workers, since worker i takes bounds[i] up to bounds[i +
    // 1]. Empty means that the one-cell rule below applies.
    std::vector<LONG> bounds;          // slab boundaries along the axis
    LONG oneCellSlabs;                 // when more workers than cells
  } cases[] = {
      {4, 10, {1, 3, 6, 8, 11}, 0},
      {3, 9, {1, 4, 7, 10}, 0},
      {1, 5, {1, 6}, 0},
      {8, 3, {}, 3},
      {5, 0, {}, 0},
  };
  for (const auto& c : cases) {
    for (LONG axis = 0; axis < 3; ++axis) {
      hostimpl::SetCPUCount(c.cpus);
      VecInt3D r(7, 8, 9);
      // The two extra cells are the border layers, which the runner leaves out of the interior.
      r[axis] = c.cellsAlong + 2;
      GridProcessorRunner runner;
      // Run already assigns the slabs, so they can be read without starting a thread, and a null
      // processor is accepted.
      ASSERT_TRUE(runner.Run(r, axis, FALSE, {}, {}, nullptr));
      ASSERT_EQ(runner.GetWorkerCount(), c.cpus);
      const std::string what = std::to_string(c.cpus) + " workers, " + std::to_string(c.cellsAlong) + " cells, axis " +
                               std::to_string(axis);
      for (LONG i = 0; i < c.cpus; ++i) {
        const DelegateGridWorker& w = runner.GetWorker(i);
        VecInt3D start(1, 1, 1), end = r - VecInt3D(1, 1, 1);
        if (!c.bounds.empty()) {
          start[axis] = c.bounds[i];
          end[axis] = c.bounds[i + 1];
        } else if (i < c.oneCellSlabs) {
          start[axis] = 1 + i;
          end[axis] = 2 + i;
        } else {
          // Workers left over keep an empty box at the origin; the worker count itself is not
          // reduced. With 8 workers and 3 cells, workers 3 to 7 end up here.
          start = end = VecInt3D();
        }
        EXPECT_EQ(w.GetSlabStart(), start) << what << ", worker " << i;
        EXPECT_EQ(w.GetSlabEnd(), end) << what << ", worker " << i;
      }
    }
  }
}

TEST_F(WorkerThreads, EveryCellOnceWhateverTheThreadCount) {
  const VecInt3D r(11, 9, 13), inner(1, 1, 1), innerEnd = r - VecInt3D(1, 1, 1);
  for (LONG cpus : {1, 2, 3, 8}) {
    hostimpl::SetCPUCount(cpus);
    const std::string what = std::to_string(cpus) + " threads";
    {
      // One pass per axis over the interior.
      CellCounts cells(r);
      RangeCounter counter;
      counter.cells = &cells;
      GridProcessorRunner runner;
      ASSERT_TRUE(runner.Run(r, 2, FALSE, {}, {}, &counter));
      // One Run serves several passes: changing the axis splits the same region anew. Three passes
      // must leave a count of 3 in each interior cell, whichever way it was cut.
      for (LONG axis : {2, 0, 1}) {
        runner.SetSlabAxis(axis);
        EXPECT_EQ(runner.GetSlabAxis(), axis);
        ASSERT_TRUE(runner.StartAndWait());
      }
      cells.ExpectExactly(inner, innerEnd, 3, "runner, " + what);
      EXPECT_EQ(runner.GetSlabRegionStart(), inner);
      EXPECT_EQ(runner.GetSlabRegionEnd(), innerEnd);
    }
    {
      // A region reaching into the border is cut back to the interior.
      CellCounts cells(r);
      RangeCounter counter;
      counter.cells = &cells;
      GridProcessorRunner runner;
      // The interior is (1, 1, 1) to (10, 8, 12), so the start x of 0 is raised to 1 and the end z
      // of 20 is lowered to 12.
      ASSERT_TRUE(runner.Run(r, 1, TRUE, VecInt3D(0, 3, 1), VecInt3D(10, 7, 20), &counter));
      ASSERT_TRUE(runner.StartAndWait());
      cells.ExpectExactly(VecInt3D(1, 3, 1), VecInt3D(10, 7, 12), 1, "runner region, " + what);
    }
    {
      CellCounts cells(r);
      SlabCounter owner{&cells};
      SlabControl control;
      ASSERT_TRUE(control.Configure(&owner, r, FALSE, {}, {}, GeGetCPUCount(), TRUE));
      ASSERT_TRUE(control.StartAndWait());
      // Started twice on one Configure, so the same slabs must be usable again and each cell is
      // counted twice.
      ASSERT_TRUE(control.StartAndWait());
      cells.ExpectExactly(VecInt3D(), r, 2, "scalar grid, " + what);
    }
  }
}

// Tells two cases apart: a runner that was never set up refuses to start, while one set up with a
// null processor starts, succeeds and touches nothing.
TEST_F(WorkerThreads, RunnerWithoutProcessorDoesNothing) {
  GridProcessorRunner fresh;
  EXPECT_FALSE(fresh.StartAndWait()) << "not set up";

  hostimpl::SetCPUCount(3);
  const VecInt3D r(6, 6, 6);
  CellCounts cells(r);
  RangeCounter counter;
  counter.cells = &cells;
  GridProcessorRunner runner;
  ASSERT_TRUE(runner.Run(r, 0, FALSE, {}, {}, nullptr));
  ASSERT_TRUE(runner.StartAndWait());
  cells.ExpectExactly({}, {}, 0, "no processor");
  runner.SetProcessor(&counter);  // the workers read the runner's current processor at each run
  ASSERT_TRUE(runner.StartAndWait());
  cells.ExpectExactly(VecInt3D(1, 1, 1), VecInt3D(5, 5, 5), 1, "processor set afterwards");
  // The worker keeps the null pointer it was set up with, although the run above used the
  // processor set later on the runner.
  EXPECT_EQ(runner.GetWorker(0).GetSetupProcessor(), nullptr);
}

// Counts the region and the border boxes of a pass separately and records the box order.
struct PassCounter : ParallelGridProcessor {
  // The region and border counts are atomic, but begun and boxes are not, so Begin and
  // ProcessBorderRange must come from one thread at a time. ProcessRange may run on several
  // workers at once.
  CellCounts* region = nullptr;
  CellCounts* border = nullptr;
  int begun = 0;
  std::vector<std::pair<VecInt3D, VecInt3D>> boxes;
  void Begin() override { ++begun; }
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override { region->Touch(begin, end); }
  void ProcessBorderRange(const VecInt3D& begin, const VecInt3D& end) override {
    boxes.emplace_back(begin, end);
    border->Touch(begin, end);
  }
};

// Uses plain fields with no lock, which relies on its calls not overlapping.
struct SerialPassCounter : SerialGridProcessor {
  int calls = 0;
  VecInt3D begin, end;
  int borderBoxes = 0;
  void ProcessRange(const VecInt3D& b, const VecInt3D& e) override {
    ++calls;
    begin = b;
    end = e;
  }
  void ProcessBorderRange(const VecInt3D&, const VecInt3D&) override { ++borderBoxes; }
};

// The third grid, 2 x 3 x 1, has no interior. Its region collapses to an empty box with the end
// raised to the start (z would be 0 and becomes 1), and the border boxes alone must cover all 6
// cells.
TEST_F(WorkerThreads, PassesCoverRegionAndBorderExactlyOnce) {
  struct Case {
    VecInt3D resolution;
    Bool useRegion;
    VecInt3D start, end;  // asked region
    VecInt3D lo, hi;      // processed region
  } cases[] = {
      {VecInt3D(9, 7, 8), FALSE, {}, {}, VecInt3D(1, 1, 1), VecInt3D(8, 6, 7)},
      {VecInt3D(9, 7, 8), TRUE, VecInt3D(0, 2, 3), VecInt3D(20, 5, 6), VecInt3D(1, 2, 3), VecInt3D(8, 5, 6)},
      {VecInt3D(2, 3, 1), FALSE, {}, {}, VecInt3D(1, 1, 1), VecInt3D(1, 2, 1)},
  };
  for (const Case& c : cases) {
    for (LONG cpus : {1, 3, 8}) {
      hostimpl::SetCPUCount(cpus);
      CellCounts region(c.resolution), border(c.resolution);
      PassCounter p;
      p.region = &region;
      p.border = &border;
      GridProcessorRunner runner;
      // Set up without a processor: each pass puts its own in for its duration, and the runner
      // must hold null again afterwards.
      ASSERT_TRUE(runner.Run(c.resolution, 2, c.useRegion, c.start, c.end, nullptr));
      for (LONG axis : {0, 1, 2}) RunProcessorPass(runner, p, axis);
      EXPECT_EQ(p.begun, 3);
      EXPECT_EQ(runner.GetProcessor(), nullptr);
      region.ExpectExactly(c.lo, c.hi, 3, "region");
      // Six boxes for each of three passes. Empty boxes are reported too, which is why the grid
      // without an interior gives the same number.
      ASSERT_EQ(p.boxes.size(), 18u);
      // Low z first (whole x-y extent), high x last.
      EXPECT_EQ(p.boxes[0], std::make_pair(VecInt3D(0, 0, 0), VecInt3D(c.resolution.x, c.resolution.y, c.lo.z)));
      EXPECT_EQ(p.boxes[5], std::make_pair(VecInt3D(c.hi.x, c.lo.y, c.lo.z), VecInt3D(c.resolution.x, c.hi.y, c.hi.z)));
      // The border boxes and the region together: every cell once per pass.
      CellCounts once(c.resolution);
      // The first six boxes belong to the first pass; counting all 18 would give 3 per border
      // cell.
      for (std::size_t b = 0; b < 6; ++b) once.Touch(p.boxes[b].first, p.boxes[b].second);
      once.Touch(c.lo, c.hi);
      once.ExpectExactly(VecInt3D(), c.resolution, 1, "region and border boxes");
    }
  }
  // A serial processor sees the whole region in one call on the calling thread.
  hostimpl::SetCPUCount(4);
  GridProcessorRunner runner;
  ASSERT_TRUE(runner.Run(VecInt3D(6, 7, 8), 0, FALSE, {}, {}, nullptr));
  SerialPassCounter serial;
  RunProcessorPass(runner, serial);
  EXPECT_EQ(serial.calls, 1);
  EXPECT_EQ(serial.begin, VecInt3D(1, 1, 1));
  EXPECT_EQ(serial.end, VecInt3D(5, 6, 7));
  EXPECT_EQ(serial.borderBoxes, 6);
}

// Coloured slabs: every region cell once, slabs at most `thickness` deep on fixed boundaries, and
// no slab of a colour begun before every slab of the colour before it has ended; a body adding
// into the layers within `thickness` of its slab then never shares a cell with another worker,
// and each cell receives its adds in one order for any worker count.
TEST_F(WorkerThreads, ColouredSlabsTakeFixedSlabsColourByColour) {
  // The region has 21 layers in z, from 1 to 21. A thickness of 4 gives six slabs, the last only
  // one layer deep; a thickness of 30 gives a single slab.
  const VecInt3D r(5, 4, 23), lo(1, 1, 1), hi = r - VecInt3D(1, 1, 1);
  for (const LONG thickness : {0, 1, 3, 4, 30}) {
    // A thickness of 0 is expected to behave like 1.
    const LONG t = std::max(thickness, LONG(1));
    std::vector<double> first;
    for (const LONG cpus : {1, 2, 3, 8}) {
      hostimpl::SetCPUCount(cpus);
      const std::string what = "thickness " + std::to_string(thickness) + ", " + std::to_string(cpus) + " threads";
      GridProcessorRunner runner;
      ASSERT_TRUE(runner.Run(r, 0, FALSE, {}, {}, nullptr));
      CellCounts cells(r);
      // Guards only the slabs log. The sums are left unguarded, because the colouring itself must
      // keep concurrent slabs apart.
      std::mutex lock;
      std::vector<std::pair<LONG, LONG>> slabs;  // (colour, begin z) as each slab begins and ends
      // Halving before each add makes the result depend on the order: 1 then 5 gives 5.5, while 5
      // then 1 gives 3.5. A plain sum would hide a swapped order.
      std::vector<double> sums(static_cast<std::size_t>(r.z), 0.0);
      // Slabs are still cut along z; this axis is set only to check that it is kept through the
      // call.
      runner.SetSlabAxis(1);
      RunColouredSlabs(runner, thickness, [&](const VecInt3D& b, const VecInt3D& e) {
        // Slab index modulo 3. With t = 4, the slabs at z 1 and 13 share colour 0: the first
        // writes layers below 9 and the second starts at 9, so they don't meet. Two colours would
        // let slabs 1 and 9 overlap.
        const LONG colour = ((b.z - lo.z) / t) % 3;
        EXPECT_EQ((b.z - lo.z) % t, 0) << what;
        EXPECT_TRUE(e.z > b.z && e.z - b.z <= t && ((e.z - lo.z) % t == 0 || e.z == hi.z)) << what;
        EXPECT_EQ(b.x, lo.x);
        EXPECT_EQ(e.y, hi.y);
        {
          // The inner scope releases the lock before the work starts. Holding it would keep bodies
          // from overlapping, and the second lock_guard below would lock a non-recursive mutex
          // twice on one thread.
          std::lock_guard<std::mutex> g(lock);
          slabs.emplace_back(colour, b.z);
        }
        cells.Touch(b, e);
        // Unsynchronised adds up to t layers either side, in an order that tells rounds apart.
        for (LONG z = std::max(LONG(0), b.z - t); z < std::min(r.z, e.z + t); ++z) sums[z] = sums[z] * 0.5 + b.z;
        std::lock_guard<std::mutex> g(lock);
        slabs.emplace_back(colour, b.z);
      });
      cells.ExpectExactly(lo, hi, 1, what);
      // Two entries per slab, one at its begin and one at its end; the slab count is rounded up.
      // For t = 4 it is (21 + 3) / 4 = 6, so 12 entries.
      EXPECT_EQ(slabs.size(), 2 * static_cast<std::size_t>((hi.z - lo.z + t - 1) / t)) << what;
      // Entries are in time order, so a slab of colour 1 that began before the last slab of colour
      // 0 ended would put a 1 ahead of a 0.
      for (std::size_t i = 1; i < slabs.size(); ++i) EXPECT_LE(slabs[i - 1].first, slabs[i].first) << what;
      EXPECT_EQ(runner.GetSlabAxis(), 1) << "the runner's slab axis stays";
      // The single-thread run comes first and sets the reference for this thickness. Exact
      // comparison of doubles is meant: the same adds in the same order round the same way.
      if (first.empty()) first = sums;
      EXPECT_EQ(sums, first) << what;
    }
  }
}

constexpr ChunkOrder kOrders[] = {ChunkOrder::Rising, ChunkOrder::Falling, ChunkOrder::Shuffled};

std::string OrderName(ChunkOrder order) {
  return order == ChunkOrder::Rising ? "rising" : order == ChunkOrder::Falling ? "falling" : "shuffled";
}

// Every chunk once, in the order the hook asks for; then nothing, also when asked again.
TEST_F(WorkerThreads, ChunkQueueHandsOutEveryChunkOnceInTheHookedOrder) {
  for (const ChunkOrder order : kOrders)
    for (const std::int32_t n : {0, 1, 2, 3, 7, 64, 100}) {
      SetChunkOrder(order);
      ChunkQueue queue;
      queue.Reset(n);
      std::vector<std::int32_t> got;
      for (std::int32_t c = queue.Next(); c >= 0; c = queue.Next()) got.push_back(c);
      EXPECT_EQ(queue.Next(), -1);
      const std::string what = OrderName(order) + ", " + std::to_string(n) + " chunks";
      ASSERT_EQ(got.size(), std::size_t(n)) << what;
      // Together with the size check above this rules out duplicates, and the range check below
      // then leaves only a permutation of 0 to n - 1.
      EXPECT_EQ(std::set<std::int32_t>(got.begin(), got.end()).size(), std::size_t(n)) << what;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i] >= 0 && got[i] < n) << what;
        if (order == ChunkOrder::Rising) {
          EXPECT_EQ(got[i], std::int32_t(i)) << what;
        }
        if (order == ChunkOrder::Falling) {
          EXPECT_EQ(got[i], n - 1 - std::int32_t(i)) << what;
        }
      }
      // With one or two chunks each possible order is either rising or falling, so a shuffle can
      // be told apart only from three on.
      if (order == ChunkOrder::Shuffled && n >= 3) {
        bool rising = true, falling = true;
        for (std::size_t i = 0; i < got.size(); ++i) {
          rising = rising && got[i] == std::int32_t(i);
          falling = falling && got[i] == n - 1 - std::int32_t(i);
        }
        EXPECT_FALSE(rising || falling) << what;
      }
      ChunkQueue copy(queue);
      EXPECT_EQ(copy.Next(), -1) << "a copy starts empty";
    }
}

// The grain is count / target rounded up, but not below the given least: 129 / 64 gives 3, and 128
// / 64 gives 2 unless the least is 4. A target of 0 acts as 1, and a result too large for 32 bits
// stops at INT32_MAX. No worker count enters, so chunks can't shift with the machine.
TEST_F(WorkerThreads, ChunkGrainDependsOnTheProblemOnly) {
  struct Case {
    std::int64_t count;
    std::int32_t target, least, grain;
  };
  for (const Case c : {Case{0, 64, 1, 1}, Case{10, 64, 1, 1}, Case{128, 64, 1, 2}, Case{129, 64, 1, 3},
                       Case{128, 64, 4, 4}, Case{1000, 0, 1, 1000}, Case{std::int64_t(1) << 40, 2, 1, INT32_MAX}}) {
    EXPECT_EQ(ChunkGrain(c.count, c.target, c.least), c.grain) << c.count << " / " << c.target;
    // FixedChunks is given a 32-bit count, so the 2^40 case is cut to INT32_MAX before narrowing
    // and becomes one chunk.
    const FixedChunks chunks{std::int32_t(std::min<std::int64_t>(c.count, INT32_MAX)), c.grain};
    // A count of 0 has no last chunk to ask about.
    if (chunks.Chunks() > 0) {
      EXPECT_EQ(chunks.End(chunks.Chunks() - 1), chunks.count);
    }
  }
}

// RunSlabs on fixed chunks: every cell once, and the same boxes for any worker count, axis and
// hand-out order.
TEST_F(WorkerThreads, SlabPassesTakeTheSameFixedChunksWhateverTheWorkersAndOrder) {
  const VecInt3D r(7, 40, 150), lo(1, 1, 1), hi = r - VecInt3D(1, 1, 1);
  for (const LONG axis : {1, 2}) {
    // Reset per axis but kept across orders and worker counts, so those runs are all held to the
    // boxes of the first.
    std::set<std::tuple<LONG, LONG>> first;
    for (const ChunkOrder order : kOrders)
      for (const LONG cpus : {1, 2, 3, 8}) {
        SetChunkOrder(order);
        hostimpl::SetCPUCount(cpus);
        const std::string what = OrderName(order) + ", " + std::to_string(cpus) + " threads, axis " + std::to_string(axis);
        GridProcessorRunner runner;
        ASSERT_TRUE(runner.Run(r, 0, FALSE, {}, {}, nullptr));
        CellCounts cells(r);
        std::mutex lock;
        // A set, since workers finish in varying order and only the boundaries matter. It would
        // swallow a box handed out twice, which the cell counts catch instead.
        std::set<std::tuple<LONG, LONG>> boxes;
        RunSlabs(
            runner,
            [&](const VecInt3D& b, const VecInt3D& e) {
              cells.Touch(b, e);
              std::lock_guard<std::mutex> g(lock);
              boxes.emplace(b[axis], e[axis]);
            },
            axis);
        cells.ExpectExactly(lo, hi, 1, what);
        // 8 is the largest CPU count tried, so a split of one box per worker would fail here.
        EXPECT_GT(boxes.size(), std::size_t(8)) << what << ": many more chunks than workers";
        if (first.empty()) first = boxes;
        EXPECT_EQ(boxes, first) << what;
      }
  }
}

// Coloured slabs taken in any order: each cell still gets its adds in one order.
TEST_F(WorkerThreads, ColouredSlabsGiveTheSameSumsInAnyHandOutOrder) {
  const VecInt3D r(5, 4, 23), lo(1, 1, 1), hi = r - VecInt3D(1, 1, 1);
  const LONG t = 2;
  // Declared outside both loops, so each order and thread count is compared with the rising
  // single-thread run.
  std::vector<double> first;
  for (const ChunkOrder order : kOrders)
    for (const LONG cpus : {1, 3, 8}) {
      SetChunkOrder(order);
      hostimpl::SetCPUCount(cpus);
      GridProcessorRunner runner;
      ASSERT_TRUE(runner.Run(r, 2, FALSE, {}, {}, nullptr));
      CellCounts cells(r);
      std::vector<double> sums(static_cast<std::size_t>(r.z), 0.0);
      // No lock around sums: slabs of one colour write separate layers. With t = 2, the slab at z
      // 1 writes layers 0 to 4 and the next of its colour, at 7, writes 5 to 10.
      RunColouredSlabs(runner, t, [&](const VecInt3D& b, const VecInt3D& e) {
        cells.Touch(b, e);
        for (LONG z = std::max(LONG(0), b.z - t); z < std::min(r.z, e.z + t); ++z) sums[z] = sums[z] * 0.5 + b.z;
      });
      const std::string what = OrderName(order) + ", " + std::to_string(cpus) + " threads";
      cells.ExpectExactly(lo, hi, 1, what);
      if (first.empty()) first = sums;
      EXPECT_EQ(sums, first) << what;
    }
}

// None of these threads is configured or started, so the held key alone must decide the answer,
// both through each object and through the static ControlThread::TestBreak.
TEST_F(WorkerThreads, EscapeBreaksEveryWorkerAndControlThread) {
  RecordingControl control;
  SlabControl grid;
  ScalarGridThread<SlabCounter> slabWorker;
  GridProcessorRunner runner;
  DelegateGridWorker gridWorker;
  C4DThread* threads[] = {&control, &grid, &slabWorker, &runner, &gridWorker};
  for (C4DThread* t : threads) {
    EXPECT_FALSE(t->TestDBreak()) << t->GetThreadName();
    EXPECT_FALSE(t->TestBreak()) << t->GetThreadName();
  }
  EXPECT_FALSE(ControlThread::TestBreak());
  hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_ESCAPE, TRUE);
  EXPECT_TRUE(ControlThread::TestBreak());
  for (C4DThread* t : threads) {
    EXPECT_TRUE(t->TestDBreak()) << t->GetThreadName();
    EXPECT_TRUE(t->TestBreak()) << t->GetThreadName();
  }
  // Released here and not just in TearDown, to show that the break follows the key and does not
  // latch.
  hostimpl::ReleaseAllInput();
  EXPECT_FALSE(ControlThread::TestBreak());
}

TEST_F(WorkerThreads, ThreadNames) {
  RecordingControl control;
  SlabControl grid;
  ScalarGridThread<SlabCounter> slabWorker;
  GridProcessorRunner runner;
  DelegateGridWorker gridWorker;
  struct Case {
    C4DThread* thread;
    // A std::string, so that EXPECT_EQ compares the text; two character pointers would be compared
    // by address.
    std::string name;
  } cases[] = {
      {&control, "Custom Thread"},         {&grid, "Grid Thread"},
      {&slabWorker, "Scalar Grid"},        {&runner, "Main Grid Work Thread"},
      {&gridWorker, "Grid Worker Thread"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.thread->GetThreadName(), c.name);
}

}  // namespace
