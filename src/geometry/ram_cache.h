// @brief Per-frame matrix samples (`iRamCache<LMatrix>`) and the small matrix operations that
// find, blend and compare them.
//
// A mesh records where its host object stood at sub-frame times and replays them later:
//
//   iRamCache<LMatrix> cache;
//   cache.ClearFrame(frame);
//   cache.AddSample(frame, mg, 0.5f);                 // time within the frame, 0 .. 1
//   std::size_t s = cache.FindSampleIndex(frame, 0.7f);  // the latest sample at or before 0.7
//
// Samples are kept in the order they were added; recording runs forward in time, so "the latest
// at or before" is the one a replay blends from towards the sample stored after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "host/vector_math.h"

namespace QUARN_GLOBAL {

struct MatrixSample {
  float time = 0.0f;  // within its frame
  LMatrix matrix;     // identity by default
};

template <class M>
class iRamCache;

template <>
class iRamCache<LMatrix> {
 public:
  iRamCache() = default;
  iRamCache(const iRamCache&) = default;
  iRamCache& operator=(const iRamCache&) = default;
  virtual ~iRamCache() = default;

  // Empties the frame's samples; its entry stays.
  virtual void ClearFrame(std::int32_t frame);
  // Forgets every frame.
  virtual void Clear() { frames_.clear(); }

  // The frame's samples, an empty entry inserted for a frame without one.
  std::vector<MatrixSample>& GetFrameSamples(std::int32_t frame) { return frames_[frame]; }
  void AddSample(std::int32_t frame, const LMatrix& matrix, float time);
  // No entry, or an emptied one.
  bool IsFrameEmpty(std::int32_t frame) const;
  // Index into the frame's samples of the latest sample at or before `time` (the later-stored of
  // equal times), the first sample when none qualifies. A frame without samples gets one default
  // sample first.
  std::size_t FindSampleIndex(std::int32_t frame, float time);
  const MatrixSample& FindSample(std::int32_t frame, float time) {
    const std::size_t i = FindSampleIndex(frame, time);
    return frames_[frame][i];
  }

  bool IsEmpty() const { return frames_.empty(); }
  std::size_t GetFrameCount() const { return frames_.size(); }
  bool HasFrame(std::int32_t frame) const { return frames_.count(frame) != 0; }

 private:
  std::map<std::int32_t, std::vector<MatrixSample>> frames_;
};

// 0 at or below `lower`, 1 at or above `upper` (and when the two are equal), the linear position
// between them otherwise; in single precision.
float SampleBlendFactor(float x, float upper, float lower);
// Every one of the twelve components blended linearly (the axes are not re-orthonormalised).
LMatrix LerpMatrix(const LMatrix& a, const LMatrix& b, float factor);

struct MatrixQuaternion {
  double w = 1.0, x = 0.0, y = 0.0, z = 0.0;
};
// The rotation of the three axes as a unit quaternion (the offset is not used).
MatrixQuaternion MatrixToQuaternion(const LMatrix& m);
// No component of one is less or greater than the other's (so a NaN pair counts as equal).
bool MatricesEqual(const LMatrix& a, const LMatrix& b);

}  // namespace QUARN_GLOBAL
