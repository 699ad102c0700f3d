/*
 * Fills a target grid from a source grid, either by copying cells at a whole-cell offset or by
 * sampling the source at the world position of each target sample. Setup stores the arguments and
 * cuts the target into slabs, and Resample looks up one slab and sends its range to ResampleRange
 * or InterpolateRange. RunThreaded has host workers call the same Resample, so Setup must have
 * succeeded first. No lock guards the target: the threaded run relies on slabs that do not
 * overlap, and the source is only read.
 */
#include "core/grid_resamplers.h"

#include <algorithm>
#include <memory>
#include <new>

#include "core/grid_sampling.h"

namespace QUARN_GLOBAL {

namespace {

bool ShouldStop(BaseThread* thread) { return thread && thread->TestBreak(); }

// The upper bound is the length of slabStarts and slabEnds, so the split is never asked for more
// slabs than those arrays hold.
std::int32_t WorkerLimit() { return std::clamp<std::int32_t>(GeGetCPUCount(), 1, kMaxGridSlabs); }

// The control thread of a threaded run; the caller's break thread stops it as Escape does.
class ResamplerControl final
    : public CustomControlThread<AnyThread<GridResampler_ThreadData>, GridResampler_ThreadData> {
 public:
  explicit ResamplerControl(BaseThread* caller) : caller_(caller) {}
  Bool TestDBreak() override { return ControlThread::TestBreak() || (caller_ && caller_->TestBreak()); }

 private:
  // Borrowed, and null when the caller gave no thread.
  BaseThread* caller_;
};

// Normalise and scale take their bounds from the minValue and maxValue fields, not from the cells,
// so these must be set before a run. With a source minimum of 2 and maximum of 4, normalising 4
// gives (4 - 2) / 4 = 0.5.
template <class T>
inline void Combine(T& cell, double v, std::int32_t op, const EGrid<T, double>& src, const EGrid<T, double>& dst) {
  switch (op) {
    case RESAMPLE_NORMALISE: {
      // A zero maximum cannot scale: the value is only shifted.
      const double shifted = v - static_cast<double>(src.minValue);
      const double m = static_cast<double>(src.maxValue);
      cell = static_cast<T>(m != 0.0 ? shifted / m : shifted);
      break;
    }
    case RESAMPLE_SCALE:
      cell = static_cast<T>(v * static_cast<double>(dst.maxValue) + static_cast<double>(dst.minValue));
      break;
    case RESAMPLE_MIN: cell = static_cast<T>(std::min(static_cast<double>(cell), v)); break;
    case RESAMPLE_MAX: cell = static_cast<T>(std::max(static_cast<double>(cell), v)); break;
    default: cell = static_cast<T>(v); break;
  }
}

}  // namespace

namespace gridimpl {

template <class T>
bool BasicEGridResampler<T>::Setup(const GridType* src, GridType* dst, bool directCopy, std::int32_t interpolationMode,
                                   std::int32_t combineOperation, const VecInt3D& sourceOffset, bool includeBorder) {
  // Cleared before the checks, so a failed Setup leaves RunThreaded nothing to run even if source
  // and target still hold the grids of an earlier call.
  slabCount = 0;
  if (!src || !dst) return false;
  source = src;
  target = dst;
  direct = directCopy;
  mode = interpolationMode;
  operation = combineOperation;
  offset = sourceOffset;
  return SplitGridSlabs(slabStarts, slabEnds, dst->Resolution(), includeBorder, WorkerLimit(), &slabCount);
}

template <class T>
bool BasicEGridResampler<T>::Resample(const GridResampler_ThreadData& data) {
  if (!source || !target) return false;
  if (data.threadIndex < 0 || data.threadIndex >= slabCount) return true;  // a worker without a slab
  const VecInt3D& s = slabStarts[data.threadIndex];
  const VecInt3D& e = slabEnds[data.threadIndex];
  return direct ? ResampleRange(s, e, data.thread) : InterpolateRange(s, e, data.thread);
}

template <class T>
bool BasicEGridResampler<T>::ResampleRange(const VecInt3D& start, const VecInt3D& end, BaseThread* thread) {
  if (!source || !target || !source->cells || !target->cells) return false;
  const GridType& src = *source;
  GridType& dst = *target;
  const std::int32_t op = operation;
  // Clipped to what both grids hold, so a range the caller got wrong cannot reach past the cells.
  VecInt3D lo = start, hi = end;
  const VecInt3D sr = src.Resolution(), dr = dst.Resolution();
  // A source of 10 samples, a target of 12 and an offset of -1 cut the range 0..12 to 1..11:
  // target 0 would need source -1, and target 11 would need source 10.
  for (int a = 0; a < 3; ++a) {
    const std::int64_t l = std::max<std::int64_t>({lo[a], 0, -static_cast<std::int64_t>(offset[a])});
    const std::int64_t h = std::min<std::int64_t>({hi[a], dr[a], static_cast<std::int64_t>(sr[a]) - offset[a]});
    lo[a] = static_cast<std::int32_t>(l);
    // An end below the start is raised to it, so a range without overlap becomes empty and the
    // call still returns true.
    hi[a] = static_cast<std::int32_t>(std::max(h, l));
  }
  for (std::int32_t z = lo.z; z < hi.z; ++z) {
    if (ShouldStop(thread)) return false;
    for (std::int32_t y = lo.y; y < hi.y; ++y) {
      const T* from = src.cells + src.Index(lo.x + offset.x, y + offset.y, z + offset.z);
      T* to = dst.cells + dst.Index(lo.x, y, z);
      const std::int32_t n = hi.x - lo.x;
      if (n <= 0) continue;
      // Plain copies skip the trip through double. Operations outside the enum land here too,
      // matching the default case of Combine, so an operation added after RESAMPLE_MAX needs this
      // bound moved.
      if (op == RESAMPLE_REPLACE || op < 0 || op > RESAMPLE_MAX) {
        std::copy(from, from + n, to);
      } else {
        for (std::int32_t x = 0; x < n; ++x) Combine(to[x], static_cast<double>(from[x]), op, src, dst);
      }
    }
  }
  return true;
}

template <class T>
bool BasicEGridResampler<T>::InterpolateRange(const VecInt3D& start, const VecInt3D& end, BaseThread* thread) {
  // The source's cells are not required here, unlike in ResampleRange: the samplers read 0 from a
  // grid without cells.
  if (!source || !target || !target->cells) return false;
  const GridType& src = *source;
  GridType& dst = *target;
  const GridSpace& tp = dst.placement;
  const GridSpace& sp = src.placement;
  // With layout 14 the samples sit at whole multiples of the spacing from the origin, with any
  // other layout half a spacing further in.
  const double centre = dst.layout == 14 ? 0.0 : 0.5;
  const double shift = src.layout == 14 ? 0.0 : 0.5;
  const VecInt3D dr = dst.Resolution();
  VecInt3D lo, hi;
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::max(start[a], 0);
    hi[a] = std::max(std::min(end[a], dr[a]), lo[a]);
  }
  for (std::int32_t k = lo.z; k < hi.z; ++k) {
    if (ShouldStop(thread)) return false;
    const double wz = (k + centre) * tp.spacing.z + tp.origin.z;
    const double sz = (wz - sp.origin.z) * sp.invSpacing.z - shift - offset.z;
    for (std::int32_t j = lo.y; j < hi.y; ++j) {
      const double wy = (j + centre) * tp.spacing.y + tp.origin.y;
      const double sy = (wy - sp.origin.y) * sp.invSpacing.y - shift - offset.y;
      T* row = dst.cells + dst.Index(0, j, k);
      for (std::int32_t i = lo.x; i < hi.x; ++i) {
        // With a zero offset, target index 2 at spacing 0.125 and origin 0.5 lies at 0.8125; in a
        // source of spacing 0.25 and origin 0 that is 3.25 - 0.5 = sample coordinate 2.75.
        const double wx = (i + centre) * tp.spacing.x + tp.origin.x;
        const double sx = (wx - sp.origin.x) * sp.invSpacing.x - shift - offset.x;
        // Asking for a stencil matters for mode 3, which would fall back to trilinear without one.
        const double v = SampleGridAt(src, sx, sy, sz, mode, nullptr, true);
        Combine(row[i], v, operation, src, dst);
      }
    }
  }
  return true;
}

template <class T>
bool BasicEGridResampler<T>::RunThreaded(LONG threadCount, BaseThread* breakThread) {
  if (!source || !target || slabCount < 1) return false;
  // The slabCount test above keeps the upper bound at 1 or more, as std::clamp needs.
  const LONG workers = std::clamp<LONG>(threadCount, 1, std::min<LONG>(slabCount, MAX_WORKER_THREADS));
  // Room for 64 workers is too much for a caller's stack.
  std::unique_ptr<ResamplerControl> control(new (std::nothrow) ResamplerControl(breakThread));
  if (!control || !control->Start(GridResampler_ThreadData{}, workers)) return false;
  // Jobs go in before StartAndWait, because a worker without a job returns at once and still
  // reports success. The stride is the worker count: with 5 slabs and 2 workers, one takes 0, 2, 4
  // and the other 1, 3.
  for (LONG w = 0; w < control->GetWorkerCount(); ++w) control->GetWorker(w).SetJob(this, slabCount, workers);
  if (!control->StartAndWait()) return false;
  for (LONG w = 0; w < control->GetWorkerCount(); ++w)
    if (!control->GetWorker(w).Succeeded()) return false;
  return true;
}

// The header declares these two instances extern and the member definitions live here, so another
// cell type needs its own line.
template class BasicEGridResampler<double>;
template class BasicEGridResampler<float>;

}  // namespace gridimpl

bool ResampleGrid(const EGrid<double, double>* source, EGrid<double, double>* target, const VecInt3D& start,
                  const VecInt3D& end, const VecInt3D& offset, BaseThread* thread) {
  if (!source || !target) return false;
  EGridResampler r;
  // Setup serves only to store the grids and the mode; its slabs go unused, since ResampleRange
  // takes the caller's range and clips it itself.
  r.Setup(source, target, true, 0, 0, VecInt3D{}, true);
  r.offset = offset;
  return r.ResampleRange(start, end, thread);
}

}  // namespace QUARN_GLOBAL
