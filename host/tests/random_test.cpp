/*
 * Pins the generator's number sequence to exact values and checks the mean and spread of its
 * Gaussian pairs over 4000 draws.
 */
#include "host/random.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Random, TheStateStepsAndTheGaussianPairHasItsSpread) {
  Random r;
  r.Init(0);
  // Seed 0 steps to (0 + 1) x 69069, which is divided by 2^31 + 1.
  EXPECT_EQ(r.Get01(), 69069.0 / 2147483649.0);
  EXPECT_EQ(r.Get01(), double((69070ull * 69069ull) % 2147483648ull) / 2147483649.0);
  r.Init(0x7fffffff);
  EXPECT_EQ(r.Get01(), 0.0) << "(2^31 x 69069) mod 2^31";

  r.Init(665);
  double sum1 = 0, sum2 = 0, square1 = 0;
  constexpr int n = 4000;
  for (int i = 0; i < n; ++i) {
    Real g1 = 0, g2 = 0;
    r.GaussianPair(g1, g2);
    sum1 += g1;
    sum2 += g2;
    square1 += (g1 - 0.5) * (g1 - 0.5);
  }
  EXPECT_NEAR(sum1 / n, 0.5, 0.01);
  EXPECT_NEAR(sum2 / n, 0.0, 0.02);
  EXPECT_NEAR(std::sqrt(square1 / n), 0.09, 0.01);
}

}  // namespace
