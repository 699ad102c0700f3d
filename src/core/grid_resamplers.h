// Moving the values of one placed grid into another: index-by-index copy with an integer offset,
// or interpolation of the source at every target sample's world position, each value stored as is,
// normalised, scaled, or combined by minimum or maximum. The target is split into z slabs so that
// worker w can run slab w.
//
//   EGridResampler r;
//   if (r.Setup(&src, &dst, false, 2, 0, VecInt3D{}, true))
//     r.RunThreaded(threadCount);   // every slab on host workers; the result does not depend on the count
#pragma once

#include <atomic>
#include <cstdint>

#include "core/grid.h"
#include "core/worker_threads.h"

namespace QUARN_GLOBAL {

// What a worker hands to Resample: its host thread (for the stop test; may be none) and the slab
// it runs. A control thread also marks its last worker.
struct GridResampler_ThreadData {
  BaseThread* thread = nullptr;
  LONG threadIndex = 0;
  Bool lastThread = FALSE;
};

// Combine operations.
enum ResampleOperation : std::int32_t {
  RESAMPLE_REPLACE = 0,    // v
  RESAMPLE_NORMALISE = 1,  // (v - source minimum) / source maximum
  RESAMPLE_SCALE = 2,      // v * target maximum + target minimum
  RESAMPLE_MIN = 3,        // min(target, v)
  RESAMPLE_MAX = 4,        // max(target, v)
};

class GridResampler {
 public:
  GridResampler() = default;
  explicit GridResampler(std::int32_t interpolationMode) : mode(interpolationMode) {}
  virtual ~GridResampler() = default;

  // Processes slab number data.index; false when stopped or when a grid is missing.
  virtual bool Resample(const GridResampler_ThreadData& data) = 0;

  std::int32_t mode = 0;
  std::int32_t operation = 0;
};

// A control-thread worker that runs slabs of a resampler: its own index first, then every
// stride-th slab after it. Its stop test is its own host thread, which breaks with its control
// thread.
template <class Data>
class AnyThread : public C4DThread {
 public:
  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  void Main() override {
    ok_.store(true, std::memory_order_relaxed);
    if (!job_ || stride_ < 1) return;
    Data slab = data_;
    slab.thread = Get();
    for (LONG i = data_.threadIndex; i < slabs_; i += stride_) {
      slab.threadIndex = i;
      if (!job_->Resample(slab)) {
        ok_.store(false, std::memory_order_relaxed);
        return;
      }
    }
  }
  const CHAR* GetThreadName() override { return "Any Thread"; }

  void SetJob(GridResampler* job, LONG slabs, LONG stride) {
    job_ = job;
    slabs_ = slabs;
    stride_ = stride;
  }
  Data& GetThreadData() { return data_; }
  // False when a slab of the last run was stopped.
  bool Succeeded() const { return ok_.load(std::memory_order_relaxed); }

 private:
  GridResampler* job_ = nullptr;
  LONG slabs_ = 0;
  LONG stride_ = 1;
  Data data_;
  std::atomic<bool> ok_{true};
};

namespace gridimpl {

template <class T>
class BasicEGridResampler : public GridResampler {
 public:
  using GridType = EGrid<T, double>;

  BasicEGridResampler() = default;
  explicit BasicEGridResampler(std::int32_t interpolationMode) : GridResampler(interpolationMode) {}

  // Stores the arguments and splits the target's storage resolution into at most CPU-count slabs.
  // False when a grid is missing or there is nothing to split.
  bool Setup(const GridType* src, GridType* dst, bool directCopy, std::int32_t interpolationMode,
             std::int32_t combineOperation, const VecInt3D& sourceOffset, bool includeBorder);
  bool Resample(const GridResampler_ThreadData& data) override;
  // Direct copy of the target samples [start, end): target (x,y,z) takes source (x,y,z) + offset.
  // The caller keeps both inside their grids (GridOverlap). A given thread is asked before every
  // z layer whether to stop; then the result is false and the remaining layers stay untouched.
  bool ResampleRange(const VecInt3D& start, const VecInt3D& end, BaseThread* thread);
  // The interpolating pass over the target samples [start, end).
  bool InterpolateRange(const VecInt3D& start, const VecInt3D& end, BaseThread* thread);

  // Runs every slab on threadCount host workers (cut to 1 .. min(64, slabs)) and waits: worker w
  // takes slabs w, w + workers, ... so every slab is done whatever the count. A given break thread
  // stops the run as Escape does. False when Setup failed, no worker could start, or a slab was
  // stopped (slabs not reached are left untouched).
  bool RunThreaded(LONG threadCount, BaseThread* breakThread = nullptr);

  std::int32_t SlabCount() const { return slabCount; }

  const GridType* source = nullptr;
  GridType* target = nullptr;
  VecInt3D offset;
  bool direct = false;
  VecInt3D slabStarts[kMaxGridSlabs];
  VecInt3D slabEnds[kMaxGridSlabs];
  std::int32_t slabCount = 0;
};

extern template class BasicEGridResampler<double>;
extern template class BasicEGridResampler<float>;

}  // namespace gridimpl

// Resampler of EGrid<double,double>.
class EGridResampler final : public gridimpl::BasicEGridResampler<double> {
 public:
  using BasicEGridResampler::BasicEGridResampler;
};

// Resampler of EGrid<float,double>: computes in double, stores floats.
class EGridfResampler final : public gridimpl::BasicEGridResampler<float> {
 public:
  using BasicEGridResampler::BasicEGridResampler;
};

// Direct copy of [start, end) with the given offset on the calling thread.
bool ResampleGrid(const EGrid<double, double>* source, EGrid<double, double>* target, const VecInt3D& start,
                  const VecInt3D& end, const VecInt3D& offset, BaseThread* thread);

}  // namespace QUARN_GLOBAL
