/*
 * Keeps timed matrices per frame and supplies the arithmetic for working between two of them.
 * Samples are appended in call order, and a lookup scans the frame's whole list, so it doesn't
 * depend on that order. The blend factor, the matrix blend and the quaternion conversion hold no
 * state; the frame map is all that persists between calls.
 */
#include "geometry/ram_cache.h"

#include <cmath>

namespace QUARN_GLOBAL {

void iRamCache<LMatrix>::ClearFrame(std::int32_t frame) {
  auto it = frames_.find(frame);
  if (it != frames_.end()) it->second.clear();
}

void iRamCache<LMatrix>::AddSample(std::int32_t frame, const LMatrix& matrix, float time) {
  frames_[frame].push_back(MatrixSample{time, matrix});
}

bool iRamCache<LMatrix>::IsFrameEmpty(std::int32_t frame) const {
  auto it = frames_.find(frame);
  return it == frames_.end() || it->second.empty();
}

std::size_t iRamCache<LMatrix>::FindSampleIndex(std::int32_t frame, float time) {
  // The lookup inserts the entry if it is absent, so even a query can change what HasFrame and
  // GetFrameCount report.
  std::vector<MatrixSample>& samples = frames_[frame];
  if (samples.empty()) samples.emplace_back();
  if (samples.size() == 1) return 0;
  std::size_t best = samples.size();
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (samples[i].time <= time && (best == samples.size() || samples[i].time >= samples[best].time)) best = i;
  return best == samples.size() ? 0 : best;
}

float SampleBlendFactor(float x, float upper, float lower) {
  // The negated test also sends a NaN x to 0. Past both early returns x lies strictly between the
  // bounds, so the divisor is positive.
  if (!(x > lower)) return 0.0f;
  if (x >= upper || upper == lower) return 1.0f;
  return (x - lower) / (upper - lower);
}

LMatrix LerpMatrix(const LMatrix& a, const LMatrix& b, float factor) {
  const double f = factor;
  auto lerp = [f](const Vector& p, const Vector& q) { return p + (q - p) * f; };
  return LMatrix(lerp(a.off, b.off), lerp(a.v1, b.v1), lerp(a.v2, b.v2), lerp(a.v3, b.v3));
}

MatrixQuaternion MatrixToQuaternion(const LMatrix& mat) {
  // m[i][j]: component j of axis i.
  const Vector* axes[3] = {&mat.v1, &mat.v2, &mat.v3};
  auto m = [&](int i, int j) { return (*axes[i])[j]; };
  MatrixQuaternion q;
  const double t = m(0, 0) + m(1, 1) + m(2, 2);
  // A positive trace keeps the root above 1. Otherwise the largest diagonal picks the component to
  // divide by: diagonal 1, -1, -1 gives s = 4 and x = 1.
  if (t > 0.0) {
    const double s = 0.5 / std::sqrt(t + 1.0);
    q.w = 0.25 / s;
    q.x = (m(2, 1) - m(1, 2)) * s;
    q.y = (m(0, 2) - m(2, 0)) * s;
    q.z = (m(1, 0) - m(0, 1)) * s;
  } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(0, 0) - m(1, 1) - m(2, 2));
    q.x = 0.25 * s;
    q.y = (m(1, 0) + m(0, 1)) / s;
    q.z = (m(2, 0) + m(0, 2)) / s;
    q.w = (m(2, 1) - m(1, 2)) / s;
  } else if (m(1, 1) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(1, 1) - m(0, 0) - m(2, 2));
    q.y = 0.25 * s;
    q.x = (m(1, 0) + m(0, 1)) / s;
    q.z = (m(2, 1) + m(1, 2)) / s;
    q.w = (m(0, 2) - m(2, 0)) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + m(2, 2) - m(0, 0) - m(1, 1));
    q.z = 0.25 * s;
    q.x = (m(2, 0) + m(0, 2)) / s;
    q.y = (m(2, 1) + m(1, 2)) / s;
    q.w = (m(1, 0) - m(0, 1)) / s;
  }
  return q;
}

bool MatricesEqual(const LMatrix& a, const LMatrix& b) {
  const Vector* pa[4] = {&a.off, &a.v1, &a.v2, &a.v3};
  const Vector* pb[4] = {&b.off, &b.v1, &b.v2, &b.v3};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j)
      if ((*pa[i])[j] < (*pb[i])[j] || (*pa[i])[j] > (*pb[i])[j]) return false;
  return true;
}

}  // namespace QUARN_GLOBAL
