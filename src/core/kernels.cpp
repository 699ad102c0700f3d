/*
 * Computes kernel weights from a squared distance and a support radius. Both public entries feed
 * one switch over the type, where q = r^2 / h^2 is 0 at the centre and 1 at the support; they
 * differ in a flag telling whether two points were given. That flag cuts some shapes at the
 * support and brings in type 9's coefficient, so the two forms can disagree.
 */
#include "core/kernels.h"

#include <algorithm>
#include <cmath>

#include "core/constants.h"

namespace QUARN_GLOBAL {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double k64Pi = 201.06192982974676;
constexpr double k13Pi = 40.840704496667314;

// One shape; cut = the value is 0 from the support on (type 12: -1).
double Shape(std::int32_t type, double c, double r2, double h2, double h3, bool fromPoints) {
  // Without a support there is nothing inside it.
  if (!(h2 > 0.0)) return type == 12 ? -1.0 : 0.0;
  const double q = r2 / h2;
  // The support itself counts as outside: q = 1 is already cut.
  const bool outside = r2 >= h2;
  switch (type) {
    case 0:
      if (fromPoints && outside) return 0.0;
      return std::exp(-r2 / (2.0 * h2)) / (GaussianKernelNorm * h3);
    case 1:
      if (outside) return 0.0;
      return 315.0 / (k64Pi * h3) * (1.0 - q) * (1.0 - q) * (1.0 - q);
    case 2: {
      // The normalised poly6 kernel: 315 / (64 pi h^9) (h^2 - r^2)^3.
      if (outside) return 0.0;
      const double d = h2 - r2;
      return 315.0 / (k64Pi * h3 * h3 * h3) * d * d * d;
    }
    case 3:
      if (outside) return 0.0;
      return 45.0 / (k13Pi * h3) * (1.0 - q);
    case 4:
      if (outside) return 0.0;
      return 15.0 / (kPi * h3) * (1.0 - q) * (1.0 - q) * (1.0 - q);
    case 5: {
      if (fromPoints && outside) return 0.0;
      const double d = h2 - r2;
      return 15.0 * d * d * d / (kPi * h3 * h3 * h3 * h3);
    }
    case 6: return std::max(0.0, 1.0 - q);
    case 7:
      if (fromPoints && outside) return 0.0;
      // The floor on r^2 keeps coincident points finite: h = 1 gives 1 / 0.00001 - 1 = 99999.
      return std::max(0.0, h2 / std::max(r2, 0.00001) - 1.0);
    case 8:
      if (fromPoints && outside) return 0.0;
      // The coefficients sum to 0, so the value falls to 0 at q = 1.
      return 1.0 - 2.44444 * q + 1.88888 * q * q - 0.44444 * q * q * q;
    case 9:
      if (fromPoints) return outside ? 0.0 : std::exp(c - c * q);
      return std::exp(1.0 - q);
    case 10:
      if (outside) return 0.0;
      return (1.0 - q * q) * (1.0 - q * q) * (1.0 - q * q);
    // An odd power keeps the sign, so q = 1.5 gives -0.125 and needs the clamp.
    case 11: return std::max(0.0, (1.0 - q) * (1.0 - q) * (1.0 - q));
    case 12: return outside ? -1.0 : q;
    default: return 0.0;
  }
}

}  // namespace

template <class T>
T KernelBase<T>::Evaluate(const Vec3D<T>& a, const Vec3D<T>& b, T h) const {
  const T r2 = SquaredLength(b - a);
  return static_cast<T>(Shape(type, coefficient, r2, h * h, h * h * h, true));
}

template <class T>
T KernelBase<T>::EvaluateSquared(T r2, T distance, T h2, T h3) const {
  return static_cast<T>(Shape(type, coefficient, r2, h2, h3, false));
}

template class KernelBase<double>;

}  // namespace QUARN_GLOBAL
