#include "host/random.h"

#include <cmath>

Real Random::Get01() {
  state_ = static_cast<ULONG>(((static_cast<unsigned long long>(state_) + 1) * 69069ull) % 2147483648ull);
  return static_cast<Real>(state_) / 2147483649.0;
}

void Random::GaussianPair(Real& g1, Real& g2) {
  Real a = 0.0, b = 0.0, q = 0.0;
  do {
    a = 2.0 * Get01() - 1.0;
    b = 2.0 * Get01() - 1.0;
    q = a * a + b * b;
  } while (!(q > 0.0 && q < 1.0));
  const Real f = std::sqrt(-2.0 * std::log(q) / q);
  g1 = 0.5 + 0.09 * b * f;
  g2 = 0.18 * a * f;
}
