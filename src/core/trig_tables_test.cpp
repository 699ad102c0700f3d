/*
 * Checks the table lookups against the standard library, at exact entries, across many periods and
 * for arguments that have no sensible index. The fixture builds the tables before each of its
 * tests and frees them afterwards, so no test depends on tables left by another. The last test
 * stays outside the fixture because it needs the state without tables.
 */
#include "core/trig_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace QUARN_GLOBAL {
namespace {

constexpr double kPi = 3.14159265358979323846;

class FastTrig : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(BuildTrigTables()); }
  void TearDown() override { FreeTrigTables(); }
};

TEST_F(FastTrig, TableEntriesAndEdgeCases) {
  // Entry 1024 is a quarter of the 4096 intervals, so its angle is pi / 2.
  EXPECT_EQ(SineTable()[1024], std::sin(1024 * 2.0 * kPi / 4096.0));
  struct Case {
    double (*f)(double);
    double x, want;
  } cases[] = {
      {FastSin, 0.0, 0.0},          {FastSin, kPi / 2, SineTable()[1024]}, {FastSin, -kPi / 2, -1.0},
      {FastCos, 0.0, 1.0},          {FastAcos, -2.0, kPi},                 {FastAcos, 1.0, 0.0},
      {FastAcos, 0.0, kPi / 2 - ArcsineTable()[2048]},                     {FastAsin, -1.0, -kPi / 2},
      {FastAsin, 1.5, kPi / 2},     {FastAsin, 0.5, ArcsineTable()[3072]},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.f(c.x), c.want, 1e-15) << c.x;
  EXPECT_NEAR(SineTable()[1024], 1.0, 1e-15);
  EXPECT_EQ(FastAcos(0.0), kPi / 2);
}

TEST_F(FastTrig, NearestEntryAccuracyOverManyPeriods) {
  for (double x = -50.0; x < 50.0; x += 0.0137) {
    // Entries lie 2 pi / 4096, about 0.00153, apart, so the nearest is at most 0.00077 away, and a
    // slope of at most 1 keeps the error under 1e-3.
    ASSERT_NEAR(FastSin(x), std::sin(x), 1e-3) << x;
    ASSERT_NEAR(FastCos(x), std::cos(x), 1e-3) << x;
  }
  // The slope of the arcsine grows towards both ends, to about 22 at -0.999, so the same spacing
  // costs more accuracy there and the tolerance is wider.
  for (double x = -0.999; x < 1.0; x += 0.01) ASSERT_NEAR(FastAsin(x), std::asin(x), 0.05) << x;
}

TEST_F(FastTrig, NonFiniteAndHugeArgumentsStayInsideTheTables) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  for (double (*f)(double) : {FastSin, FastCos, FastAsin, FastAcos}) {
    EXPECT_TRUE(std::isnan(f(inf)));
    EXPECT_TRUE(std::isnan(f(-inf)));
    EXPECT_TRUE(std::isnan(f(nan)));
  }
  // 1e300 fits no integer type, so the index cannot come from a plain cast; only the range of the
  // answer is checked.
  for (double x : {1e300, -1e300, 1e17, -4e15}) {
    EXPECT_LE(std::fabs(FastSin(x)), 1.0) << x;
    EXPECT_LE(std::fabs(FastCos(x)), 1.0) << x;
  }
}

TEST(FastTrigWithoutTables, AnswersNaN) {
  FreeTrigTables();
  EXPECT_EQ(SineTable(), nullptr);
  EXPECT_TRUE(std::isnan(FastSin(1.0)));
  EXPECT_TRUE(std::isnan(FastAcos(0.5)));
}

}  // namespace
}  // namespace QUARN_GLOBAL
