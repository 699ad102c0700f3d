/*
 * Fetches a kernel's shape and curve from its node's settings, then weighs pairs of points: both
 * evaluators compute the base shape and pass it through one curve step, which changes shape 12
 * only.
 */
#include "core/kernel_object.h"

#include "host/spline_data.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

template <class T>
bool Kernel<T>::ReadParameters(int flags) {
  if (!iBase::ReadParameters(flags)) return false;
  kernel_.type = handle_.GetLong(kParamKernelType, 6);
  curve_ = handle_.GetSpline(kParamCurve);
  return true;
}

template <class T>
T Kernel<T>::ThroughCurve(T v) const {
  // Shape 12 hands over q itself, so q = 0.5 samples the curve at x = 0.5.
  if (kernel_.type != kCurveKernel) return v;
  // v is -1 outside the support and 0 at the centre: neither reaches the curve.
  if (!curve_ || !(v > T(0))) return T(0);
  return static_cast<T>(C4D_InterfaceHandler::SampleSplineData(curve_, float(v)));
}

template <class T>
T Kernel<T>::EvaluatePositions(const Vec3D<T>& a, const Vec3D<T>& b, T h) const {
  return ThroughCurve(kernel_.Evaluate(a, b, h));
}

template <class T>
T Kernel<T>::EvaluateSquared(T r2, T distance, T h2, T h3) const {
  return ThroughCurve(kernel_.EvaluateSquared(r2, distance, h2, h3));
}

template class Kernel<double>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
