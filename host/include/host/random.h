// The host's random generator: a linear congruential state, s becomes ((s + 1) x 69069) mod 2^31,
// and the uniform value s / 2147483649 (never 1). One generator is one thread's.
#pragma once

#include "host/types.h"

class Random {
 public:
  void Init(ULONG seed) { state_ = seed % 2147483648u; }
  // Advances the state; uniform in [0, 1).
  Real Get01();
  // Two Gaussian values of one polar pair: a and b drawn as 2u - 1 from successive uniform values
  // until 0 < q = a^2 + b^2 < 1, f = sqrt(-2 ln q / q); g1 = 0.5 + 0.09 b f (mean 0.5), g2 = 0.18 a f
  // (mean 0).
  void GaussianPair(Real& g1, Real& g2);

 private:
  ULONG state_ = 0;
};
