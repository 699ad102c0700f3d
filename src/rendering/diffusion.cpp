/*
 * Blurs grids of doubles with a separable kernel and builds a chain of halved, ever wider blurred
 * copies. Configure has to come first, as it sets up the buffers and weights; RunThreePasses then
 * starts the control thread once per axis, and each run splits the z layers among workers and
 * advances the shared step. Data moves from source to workA, on to workB, and then to the output
 * or back into source. The two BlurGrid entry points read the caller's grid directly, while the
 * pyramid blurs a private copy and resamples that into the next level.
 */
#include "rendering/diffusion.h"

#include <algorithm>
#include <cmath>

#include "core/frame_failures.h"
#include "core/grid_resamplers.h"
#include "core/worker_threads.h"

namespace QUARN_GLOBAL {

namespace {

using BlurGridType = EGrid<double, double>;

bool HasCellsOnEveryAxis(const BlurGridType* g) { return g && g->cells && g->nx > 0 && g->ny > 0 && g->nz > 0; }

}  // namespace

// The thread is ended, with waiting, before the buffers go, since a running pass still reads and
// writes them.
DiffusorControlThread::~DiffusorControlThread() {
  End(TRUE);
  ReleaseBuffers();
}

void DiffusorControlThread::ReleaseBuffers() {
  gDelete(workA);
  gDelete(workB);
  // In place, source is the caller's grid and only the pointer is dropped. inPlace must therefore
  // still hold the value it had when Configure ran. The output is never owned.
  if (!inPlace) gDelete(source);
  source = nullptr;
  output = nullptr;
}

void DiffusorControlThread::BuildKernel() {
  // The width comes out odd, so there is a centre weight: sigma 1 gives t = -3, n = 7 and
  // halfWidth 3, while sigma 0.3 truncates to t = 0 and a single weight. The max keeps one weight
  // for a negative sigma.
  const std::int32_t t = static_cast<std::int32_t>(std::trunc(-3.0 * sigma));
  const std::int32_t n = std::max(1, 1 - 2 * t);
  halfWidth = n / 2;
  weights.assign(static_cast<std::size_t>(n), 0.0);
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double d = i - halfWidth;
    weights[static_cast<std::size_t>(i)] = std::exp(-(d * d) / (sigma * sigma));
    sum += weights[static_cast<std::size_t>(i)];
  }
  for (double& w : weights) w /= sum;
}

bool DiffusorControlThread::Configure(BlurGridType* src, BlurGridType* out, double s, double bg, double upper) {
  // Sigma 0 would make the centre weight 0/0 in BuildKernel and spread NaN through the whole
  // kernel.
  if (!src || !out || s == 0.0) return false;
  const bool keep = source && workA && workB && source->Resolution() == src->Resolution() && source->layout == src->layout;
  if (!keep) {
    ReleaseBuffers();
    workA = BlurGridType::NewScratch(src, src->layout);
    workB = BlurGridType::NewScratch(src, src->layout);
    source = inPlace ? src : BlurGridType::Clone(*src);
    if (!workA || !workB || !source) {
      ReleaseBuffers();
      return false;
    }
    if (src->minValue != 0.0) {
      workA->FillCells(bg);
      workB->FillCells(bg);
    }
  } else if (inPlace) {
    source = src;
  } else if (source->CopyCells(*src)) {
    // Two grids can agree in resolution and layout yet lie in different places, so the placement
    // is copied along with the cells.
    source->CopyPlacement(*src);
  } else {
    ReleaseBuffers();
    return false;
  }
  output = out;
  sigma = s;
  background = bg;
  upperBound = upper;
  BuildKernel();
  return true;
}

void DiffusorControlThread::Pass(std::int32_t pass, const VecInt3D& start, const VecInt3D& end, BaseThread* bt,
                                 bool& broke) const {
  // No pass writes the work buffer it reads. That lets the slab workers run without locks, even in
  // the z pass, where a cell needs layers that belong to a neighbouring slab.
  const BlurGridType* in = pass == 0 ? source : (pass == 1 ? workA : workB);
  BlurGridType* out = pass == 0 ? workA : (pass == 1 ? workB : (writeToOutput ? output : source));
  // The index is computed from the input grid and used for both, so the cell counts have to agree.
  if (!in || !out || out->count != in->count) return;
  const VecInt3D n = in->Resolution();
  // Distance in the flat cell array between neighbours along the pass axis: one cell for x, one
  // row for y, one layer for z.
  const std::int64_t stride = pass == 0 ? 1 : (pass == 1 ? in->nx : in->slice);
  const std::int32_t r = halfWidth;
  for (std::int32_t z = start.z; z < end.z; ++z) {
    if (bt && bt->TestBreak()) {
      broke = true;
      return;
    }
    for (std::int32_t y = start.y; y < end.y; ++y) {
      for (std::int32_t x = start.x; x < end.x; ++x) {
        const std::int32_t c = pass == 0 ? x : (pass == 1 ? y : z);
        const std::int64_t index = in->Index(x, y, z);
        // The window is cut at the grid border. On a 7 cell axis with r = 3, cell 0 uses k = 0..3,
        // cell 3 uses -3..3 and cell 6 uses -3..0.
        const std::int32_t lo = std::max(-r, -c), hi = std::min(r, n[pass] - 1 - c);
        double sum = 0.0, weight = 0.0;
        for (std::int32_t k = lo; k <= hi; ++k) {
          const double w = weights[static_cast<std::size_t>(k + r)];
          // Because the sum is divided by the weights really used, taking the background off and
          // adding it back leaves the average as it is, and a neighbourhood lying wholly at the
          // background returns exactly that value.
          sum += w * (in->cells[index + k * stride] - background);
          weight += w;
        }
        // Written as a negation so that a NaN weight is skipped too; the cell then keeps what the
        // buffer held.
        if (!(weight > 0.0)) continue;
        out->cells[index] = std::min(sum / weight + background, upperBound);
      }
    }
  }
}

void DiffusorThread::Main() {
  broke = false;
  if (control) control->Pass(step, slabStart, slabEnd, breakThread, broke);
}

void DiffusorControlThread::Main() {
  runBroke_ = false;
  if (!source) return;
  const VecInt3D n = source->Resolution();
  // Never more workers than z layers, so each slab has at least one. With no layers the count is 0
  // and the step stays put, which is how RunThreePasses notices that nothing can run.
  const LONG count = std::min<LONG>({GeGetCPUCount(), n.z, MAX_WORKER_THREADS});
  if (count <= 0) return;
  const std::int32_t slab = n.z / count;
  BaseThread* bt = breakThread ? breakThread : Get();
  DiffusorThread workers[MAX_WORKER_THREADS];
  C4DThread* table[MAX_WORKER_THREADS] = {};
  for (LONG i = 0; i < count; ++i) {
    DiffusorThread& w = workers[i];
    w.control = this;
    w.slabStart = VecInt3D{0, 0, i * slab};
    // The last worker also takes the remainder: 13 layers on 8 workers give slabs of 1 layer for
    // seven of them and layers 7..12 for the last.
    w.slabEnd = VecInt3D{n.x, n.y, i == count - 1 ? n.z : (i + 1) * slab};
    w.step = step;
    w.breakThread = bt;
    table[i] = &w;
  }
  // The workers already hold their own copy of the step, so advancing it here only selects the
  // axis of the next run.
  ++step;
  MPThreadPool pool;
  if (pool.Init(Get(), count, table) == 1 && pool.Start()) pool.Wait();
  for (LONG i = 0; i < count; ++i) runBroke_ = runBroke_ || workers[i].broke;
}

bool DiffusorControlThread::RunPass() {
  if (!Start()) return false;
  Wait();
  return !runBroke_;
}

namespace {

// Runs passes x, y, z; false on a user break.
bool RunThreePasses(DiffusorControlThread& control, BaseThread* bt) {
  control.step = 0;
  while (control.step < 3) {
    const std::int32_t before = control.step;
    // The second test catches a break that arrives after the workers made their last check, which
    // they do once per z layer.
    if (!control.RunPass() || (bt && bt->TestBreak())) return false;
    if (control.step == before) return true;  // nothing to run
  }
  return true;
}

bool Blur(BaseThread* bt, BlurGridType* source, BlurGridType* destination, double sigma, std::int32_t repetitions, bool ownBackground,
          double background) {
  if (repetitions <= 0 || sigma == 0.0) return true;
  if (!HasCellsOnEveryAxis(source) || !HasCellsOnEveryAxis(destination)) return true;
  DiffusorControlThread control;
  control.inPlace = true;
  control.writeToOutput = true;
  control.breakThread = bt;
  if (!control.Configure(source, destination, sigma, ownBackground ? source->minValue : background, source->maxValue))
    return false;
  for (std::int32_t i = 0; i < repetitions; ++i) {
    if (!RunThreePasses(control, bt)) {
      control.ReleaseBuffers();
      return false;
    }
  }
  control.ReleaseBuffers();
  return true;
}

}  // namespace

bool BlurGrid(BaseThread* bt, BlurGridType* source, BlurGridType* destination, double sigma, std::int32_t repetitions) {
  return Blur(bt, source, destination, sigma, repetitions, true, 0.0);
}

bool BlurGridWithBackground(BaseThread* bt, BlurGridType* source, BlurGridType* destination, double sigma, std::int32_t repetitions,
                            double background) {
  return Blur(bt, source, destination, sigma, repetitions, false, background);
}

BlurPyramid::~BlurPyramid() {
  for (BlurPyramidLevel& l : levels) gDelete(l.grid);
}

BlurPyramid* CreateBlurPyramid(const VecInt3D& res, const Vec3D<double>& origin, float cellSize, std::int32_t kind) {
  auto* p = new (std::nothrow) BlurPyramid;
  if (!p) {
    QUARN_TOLUM::NoteMemoryRanOut("a blur pyramid", std::int64_t(sizeof(BlurPyramid)));
    return nullptr;
  }
  const Vec3D<double> size{res.x * double(cellSize), res.y * double(cellSize), res.z * double(cellSize)};
  BlurGridType* base = BlurGridType::Create(res, size, cellSize, kind, origin);
  if (!base) {
    delete p;
    return nullptr;
  }
  p->levels.push_back(BlurPyramidLevel{base, 0.0});
  return p;
}

bool BuildBlurPyramid(BlurPyramid& pyramid, double radiusFactor, BaseThread* bt) {
  if (pyramid.levels.empty()) return false;
  // The grid pointer is kept, not a reference to the level, because push_back below may move the
  // levels.
  BlurGridType* base = pyramid.levels.front().grid;
  if (!HasCellsOnEveryAxis(base)) return true;
  const double h = base->placement.cellSizeAxis.x;
  double rho = h * radiusFactor;
  pyramid.baseRadius = rho;
  double nextCell = 2.0 * h;
  DiffusorControlThread control;
  control.breakThread = bt;
  for (int level = 0; level < 4; ++level) {
    BlurGridType* last = pyramid.levels.back().grid;
    const VecInt3D n = last->Resolution();
    if (n.x < 5 || n.y < 5 || n.z < 5) break;
    // Odd sizes round up, so 5 cells become 3 and the coarser grid still covers the whole extent.
    const VecInt3D half{(n.x + 1) / 2, (n.y + 1) / 2, (n.z + 1) / 2};
    const float cell = static_cast<float>(nextCell);
    const Vec3D<double> size{half.x * nextCell, half.y * nextCell, half.z * nextCell};
    BlurGridType* next = BlurGridType::Create(half, size, cell, base->layout, base->placement.origin);
    if (!next) return false;
    // The level joins the pyramid before it is filled, so on any later failure the pyramid's
    // destructor frees it.
    pyramid.levels.push_back(BlurPyramidLevel{next, rho});
    if (!control.Configure(last, next, rho / h, 0.0, 1e308)) return false;
    if (!RunThreePasses(control, bt)) return false;
    EGridResampler resampler;
    // With inPlace and writeToOutput off, the blurred cells end up in the control's private copy,
    // so that is what gets resampled. The last level stays unblurred itself, and the next one
    // starts from the result.
    if (!resampler.Setup(control.source, next, false, 0, RESAMPLE_REPLACE, VecInt3D{}, true) ||
        !resampler.RunThreaded(GeGetCPUCount(), bt))
      return false;
    rho *= 2.0;
    nextCell *= 2.0;
  }
  // Released while inPlace is still false, so the private copy is freed. Setting the flag first
  // would only drop the pointer and leak it.
  control.ReleaseBuffers();
  control.inPlace = true;
  control.writeToOutput = true;
  // The base is blurred last, since the first level had to be built from its original cells.
  if (!control.Configure(base, base, 1.0, 0.0, 1e308)) return false;
  const bool ok = RunThreePasses(control, bt);
  control.ReleaseBuffers();
  return ok;
}

}  // namespace QUARN_GLOBAL
