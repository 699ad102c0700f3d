// Moving the values of one placed grid into another: index-by-index copy with an integer offset,
// or interpolation of the source at every target sample's world position, each value stored as is,
// normalised, scaled, or combined by minimum or maximum. The target is split into z slabs so that
// worker w can run slab w.
//
//   EGridResampler r;
//   if (r.Setup(&src, &dst, false, 2, 0, VecInt3D{}, true))
//     for (LONG w = 0; w < r.SlabCount(); ++w) r.Resample(GridResampler_ThreadData{nullptr, w});
#pragma once

#include <cstdint>

#include "core/grid.h"

class BaseThread;

namespace QUARN_GLOBAL {

// What a worker hands to Resample: its host thread (for the stop test; may be none) and its index.
struct GridResampler_ThreadData {
  BaseThread* thread = nullptr;
  std::int32_t index = 0;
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
