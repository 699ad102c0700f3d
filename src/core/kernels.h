// Smoothing kernels of the particle methods: one of thirteen shapes of the distance between two
// points and a support radius h, selected by a kernel type (0 to 12; any other type gives 0).
//
//   KernelBase<double> k;
//   k.type = 1;
//   double w = k.Evaluate(a, b, h);
//   double same = k.EvaluateSquared(r2, 0.0, h * h, h * h * h);
#pragma once

#include <cstdint>

#include "core/vec3d.h"

namespace QUARN_GLOBAL {

template <class T>
class KernelBase {
 public:
  virtual ~KernelBase() = default;
  // From two points; q = |b - a|^2 / h^2.
  virtual T Evaluate(const Vec3D<T>& a, const Vec3D<T>& b, T h) const;
  // From the squared distance, h^2 and h^3 (the distance itself is not used). Some shapes are not
  // cut at the support here; see the table in kernels.cpp.
  T EvaluateSquared(T r2, T distance, T h2, T h3) const;

  T coefficient{};  // used by type 9 only
  std::int32_t type = 0;
};

extern template class KernelBase<double>;

}  // namespace QUARN_GLOBAL
