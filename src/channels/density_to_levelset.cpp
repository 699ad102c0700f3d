/*
 * Turns a density grid into signed distances in numbered passes that share one mask of inside
 * cells, and holds the sweeper that spreads the distances. Prepare builds the mask and the slabs
 * in pass 0 and later passes reuse them, so the passes must run in order, each finished before the
 * next begins. Passes 0, 1 and 3 work slab by slab, while pass 2 gives the whole grid to the
 * sweeper. There a control thread hands one job to its workers, which sweep private copies and
 * fold them into the grid under the job's lock.
 */
#include "channels/density_to_levelset.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/scene.h"
#include "host/memory.h"

namespace QUARN_GLOBAL {

namespace {

// What the sweeper's workers share during one repetition.
template <class T>
struct SweepJob {
  const Grid<T>* base = nullptr;  // the field before this repetition
  Grid<T>* target = nullptr;      // receives the minimum of every order's result
  double h = 0.0;
  // Also the stride through the eight orders, so it must equal the number of running workers. With
  // 3, worker 0 takes orders 0, 3, 6, worker 1 takes 1, 4, 7 and worker 2 takes 2, 5.
  LONG workers = 1;
  // Guards the target's cells and the failed flag while workers run.
  std::mutex lock;
  bool failed = false;
};

template <class T>
class FastSweeperThread : public C4DThread {
 public:
  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  // Orders k = index, index + workers, ... each on a fresh copy of the base, then folded into the
  // target by minimum; a minimum does not care in which order the copies arrive.
  void Main() override {
    SweepJob<T>* job = job_;
    if (!job) return;
    for (std::int32_t k = std::int32_t(data_.threadIndex); k < 8; k += std::int32_t(job->workers)) {
      // The scratch grid is kept between orders and repetitions; it is rebuilt only when the cell
      // count differs, otherwise just its cells are refreshed.
      if (!scratch_ || scratch_->count != job->base->count) {
        gDelete(scratch_);
        scratch_ = gNew(Grid<T>, *job->base);
        // A grid object can exist without its cells, so that case is turned into a null pointer
        // for the test below.
        if (scratch_ && scratch_->AllocationFailed()) gDelete(scratch_);
      } else {
        std::copy(job->base->cells, job->base->cells + job->base->count, scratch_->cells);
      }
      if (!scratch_) {
        std::lock_guard<std::mutex> g(job->lock);
        job->failed = true;
        return;
      }
      std::int32_t dx = 1, dy = 1, dz = 1;
      FastSweeper<T>::OrderSigns(k, dx, dy, dz);
      FastSweeper<T>::SweepOrderOn(*scratch_, job->h, dx, dy, dz, 1);
      // Only the fold is serialized; the sweep above touches nothing but this worker's scratch
      // grid.
      std::lock_guard<std::mutex> g(job->lock);
      T* out = job->target->cells;
      const T* in = scratch_->cells;
      for (std::int64_t i = 0; i < scratch_->count; ++i) out[i] = std::min(out[i], in[i]);
    }
  }
  const CHAR* GetThreadName() override { return "FastSweeper Thread"; }

  QUARN_TOLUM::EvaluationThreadData& GetThreadData() { return data_; }
  void SetJob(SweepJob<T>* job) { job_ = job; }
  ~FastSweeperThread() override { gDelete(scratch_); }

 private:
  QUARN_TOLUM::EvaluationThreadData data_;
  SweepJob<T>* job_ = nullptr;
  Grid<T>* scratch_ = nullptr;  // owned
};

template <class T>
class FastSweeperControlThread
    : public CustomControlThread<FastSweeperThread<T>, QUARN_TOLUM::EvaluationThreadData> {
 public:
  const CHAR* GetThreadName() override { return "FastSweeper"; }
  void SetJob(SweepJob<T>* job) {
    for (LONG i = 0; i < this->workerCount_; ++i) this->workers_[i].SetJob(job);
  }
};

}  // namespace

template <class T>
void FastSweeper<T>::OrderSigns(std::int32_t k, std::int32_t& dx, std::int32_t& dy, std::int32_t& dz) {
  // Each odd entry is the exact opposite of the one before it, so together the pairs cover all
  // eight octants.
  static constexpr std::int32_t kSigns[8][3] = {{1, 1, 1},  {-1, -1, -1}, {1, 1, -1},  {-1, -1, 1},
                                                {1, -1, 1}, {-1, 1, -1},  {1, -1, -1}, {-1, 1, 1}};
  const std::int32_t i = std::clamp(k, 0, 7);
  dx = kSigns[i][0];
  dy = kSigns[i][1];
  dz = kSigns[i][2];
}

template <class T>
void FastSweeper<T>::SweepOrderOn(Grid<T>& g, double h, std::int32_t dx, std::int32_t dy, std::int32_t dz,
                                  std::int32_t side) {
  if (side != 1 || !g.cells) return;
  const std::int32_t n[3] = {g.nx, g.ny, g.nz};
  const std::int32_t s[3] = {dx >= 0 ? 1 : -1, dy >= 0 ? 1 : -1, dz >= 0 ? 1 : -1};
  std::int32_t first[3], last[3];
  for (int a = 0; a < 3; ++a) {
    // Each axis starts one cell in from the side the sweep comes from, which keeps the upwind
    // reads inside the grid, and runs through the opposite border. Six cells give 1 to 5 going up
    // and 4 to 0 going down.
    first[a] = s[a] > 0 ? 1 : n[a] - 2;
    last[a] = s[a] > 0 ? n[a] : -1;  // exclusive
  }
  // Offsets point against the sweep direction, to cells this sweep has already visited or to the
  // border layer it starts beside.
  const std::int64_t ox = -s[0], oy = -std::int64_t(s[1]) * g.nx, oz = -std::int64_t(s[2]) * g.slice;
  // Upwind neighbours: x, y, x and y, z, z and x, z and y, z and y and x.
  const std::int64_t offsets[7] = {ox, oy, ox + oy, oz, oz + ox, oz + oy, oz + oy + ox};
  const double h2 = 2.0 * h * h;
  for (std::int32_t k = first[2]; k != last[2]; k += s[2])
    for (std::int32_t j = first[1]; j != last[1]; j += s[1])
      for (std::int32_t i = first[0]; i != last[0]; i += s[0]) {
        const std::int64_t c = g.Index(i, j, k);
        double phi = double(g.cells[c]);
        if (phi < 0.0) continue;
        for (const std::int64_t o : offsets) {
          // A neighbour more than h below zero makes phi negative, as a = -5 with h = 0.5 gives
          // -4.5. The cell then counts as fixed and the remaining neighbours are skipped.
          if (!(phi >= 0.0)) break;
          const double a = double(g.cells[c + o]);
          double candidate = std::min(phi, a) + h;
          // Reached only when phi and a differ by less than h, so the root's argument stays
          // positive. With h = 0.5, a far cell beside -0.25 takes 0.25 from the line above; a next
          // neighbour of 0.25 gives about 0.60 here, and the minimum keeps 0.25.
          if (candidate > std::max(phi, a)) candidate = (phi + a + std::sqrt(h2 - (phi - a) * (phi - a))) * 0.5;
          phi = std::min(phi, candidate);
        }
        g.cells[c] = T(phi);
      }
}

template <class T>
bool FastSweeper<T>::Sweep(bool threaded, std::int32_t repetitions) {
  if (!grid_ || !grid_->cells) return true;
  if (!threaded) {
    // Each order continues in place from the previous one's result, unlike the threaded path,
    // where all orders of a repetition start from the same base.
    for (std::int32_t r = 0; r < repetitions; ++r)
      for (std::int32_t k = 0; k < 8; ++k) {
        std::int32_t dx, dy, dz;
        OrderSigns(k, dx, dy, dz);
        SweepOrder(dx, dy, dz, 1);
      }
    return true;
  }
  // Workers read the base while others write the grid, so the two must be separate copies.
  Grid<T>* base = gNew(Grid<T>, *grid_);
  if (base && base->AllocationFailed()) gDelete(base);
  if (!base) return false;
  auto* control = gNew(FastSweeperControlThread<T>);
  if (!control) {
    gDelete(base);
    return false;
  }
  // There are eight orders, so more workers than that would have nothing to do.
  const LONG workers = std::clamp<LONG>(GeGetCPUCount(), 1, kMaxThreads);
  bool ok = control->Start(QUARN_TOLUM::EvaluationThreadData{}, workers) != FALSE;
  for (std::int32_t r = 0; ok && r < repetitions; ++r) {
    SweepJob<T> job;
    // The first repetition uses the copy made above; later ones must start from the previous
    // result.
    if (r > 0) std::copy(grid_->cells, grid_->cells + grid_->count, base->cells);
    job.base = base;
    job.target = grid_;
    job.h = CellSize();
    job.workers = control->GetWorkerCount();
    control->SetJob(&job);
    // The flag is read without the lock because the workers have finished by then. After a failure
    // the grid may already hold the orders that other workers folded in.
    ok = control->StartAndWait() != FALSE && !job.failed;
    // The job lives on this iteration's stack, so workers must not keep its address.
    control->SetJob(nullptr);
  }
  control->End(TRUE);
  gDelete(control);
  gDelete(base);
  return ok;
}

// The member templates are defined in this source file, so another cell type needs its own
// instantiation here.
template class FastSweeper<double>;

namespace QUARN_TOLUM {

DensityToLevelset::DensityToLevelset() : iObject(nullptr, nullptr) { SetIterationCount(4); }

// The channels stay shared with the source, while the owned objects are cloned and null entries
// dropped. Mask and slabs are not copied, so the copy needs its own Prepare at iteration 0.
DensityToLevelset::DensityToLevelset(const DensityToLevelset& other)
    : iObject(other), levelset(other.levelset), density(other.density), threshold(other.threshold),
      signFlip(other.signFlip) {
  for (iObject* o : other.objects)
    if (o) objects.push_back(dynamic_cast<iObject*>(o->Clone()));
}

DensityToLevelset::~DensityToLevelset() {
  for (iObject* o : objects) delete o;
  gDelete(known_);
}

bool DensityToLevelset::NextIteration() {
  const bool more = iBase::NextIteration();
  // Without the sign pass the sequence ends after the sweep. Finish then never sees iteration 3,
  // so the mask lives on until FreeData, the next first Prepare or the destructor.
  if (!signFlip && iterationIndex_ == 3) {
    iterationIndex_ = 4;
    return false;
  }
  return more;
}

void DensityToLevelset::FreeData(bool all) {
  if (all) iBase::FreeData(all);
  gDelete(known_);
}

void DensityToLevelset::ReleaseLinks() {
  levelset = nullptr;
  density = nullptr;
  for (iObject* o : objects) delete o;
  objects.clear();
  iBase::ReleaseLinks();
}

void DensityToLevelset::Prepare(int) {
  if (!levelset) {
    SetState(kStateDataReady, false);
    return;
  }
  // Only the first pass allocates; rebuilding the mask later would lose the inside cells that
  // passes 1 and 3 read.
  if (GetIterationIndex() == 0) {
    gDelete(known_);
    const EGrid<double, double>* g = levelset->GetSourceGrid(0);
    const VecInt3D res = g ? g->Resolution() : VecInt3D{};
    known_ = gNew(Grid<bool>, res, 13);
    if (known_ && known_->AllocationFailed()) gDelete(known_);
    if (!known_) {
      SetState(kStateDataReady, false);
      return;
    }
    known_->FillCells(false);
    const LONG threads = GetScene() ? GetScene()->GetThreadCount() : GeGetCPUCount();
    std::int32_t count = 0;
    if (SplitGridSlabs(slabBegin_, slabEnd_, res, false, std::int32_t(threads), &count)) slabCount_ = count;
  }
  SetState(kStateDataReady, true);
}

void DensityToLevelset::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady) || !known_ || !levelset) return;
  EGrid<double, double>* ls = levelset->GetGrid(0);
  if (!ls || !ls->cells) return;
  const LONG iteration = GetIterationIndex();
  if (iteration == 2) {
    // The sweeper covers the whole grid with its own threads, so just one caller may start it.
    if (data.threadIndex != 0) return;
    FastSweeper<double> sweeper(ls);
    sweeper.Sweep(true, 1);
    return;
  }
  const LONG w = data.threadIndex;
  if (w < 0 || w >= slabCount_) return;
  const VecInt3D b = slabBegin_[w], e = slabEnd_[w];
  const double far = levelset->GetInitialValue();
  const double half = 0.5 * double(ls->placement.cellSize);
  if (iteration == 0) {
    EGrid<double, double>* dg = density ? density->GetGrid(0) : nullptr;
    // One index c addresses level set, density and mask alike, so their layouts must agree; a
    // differing count leaves the slab untouched.
    if (!dg || dg->count != ls->count) return;
    for (std::int32_t k = b.z; k < e.z; ++k)
      for (std::int32_t j = b.y; j < e.y; ++j)
        for (std::int32_t i = b.x; i < e.x; ++i) {
          const std::int64_t c = ls->Index(i, j, k);
          const bool inside = dg->cells[c] >= threshold;
          // Half a cell below zero puts the surface midway to the next cell: with cell size 0.5 a
          // seed is -0.25 and its outside neighbour becomes 0.25.
          ls->cells[c] = inside ? -half : far;
          known_->cells[c] = inside;
        }
  } else if (iteration == 1) {
    const std::int64_t sx = 1, sy = known_->nx, sz = known_->slice;
    for (std::int32_t k = b.z; k < e.z; ++k)
      for (std::int32_t j = b.y; j < e.y; ++j)
        for (std::int32_t i = b.x; i < e.x; ++i) {
          const std::int64_t c = known_->Index(i, j, k);
          const bool* kn = known_->cells;
          // Cells enclosed on all six sides go back to far, leaving a negative shell from which
          // the sweep also measures inward. The reads cross slab borders, so pass 0 must be
          // complete, and they are unchecked, so slabs must keep off the outermost layer.
          if (kn[c - sx] && kn[c + sx] && kn[c - sy] && kn[c + sy] && kn[c - sz] && kn[c + sz]) ls->cells[c] = far;
        }
  } else if (iteration == 3) {
    for (std::int32_t k = b.z; k < e.z; ++k)
      for (std::int32_t j = b.y; j < e.y; ++j)
        for (std::int32_t i = b.x; i < e.x; ++i) {
          const std::int64_t c = ls->Index(i, j, k);
          // Shell cells are already negative and must be left alone, or they would turn positive;
          // just the swept interior is negated.
          if (known_->cells[c] && !(float(ls->cells[c]) < 0.0f)) ls->cells[c] = -ls->cells[c];
        }
  }
}

void DensityToLevelset::Finish() {
  if (GetIterationIndex() == 3) gDelete(known_);
}

}  // namespace QUARN_TOLUM
}  // namespace QUARN_GLOBAL
