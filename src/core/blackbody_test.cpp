#include "core/blackbody.h"

#include <gtest/gtest.h>

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

BlackbodyColorTable Table(double lo, double hi, bool adapt, bool gamma, std::int32_t system) {
  BlackbodyColorTable t;
  t.minimum = lo;
  t.maximum = hi;
  t.step = 5.0;
  t.Build(1.0, 1.0, 1.0, 1.0, system, adapt, gamma);
  return t;
}

TEST(BlackbodyColorTable, EntriesAlignOnTheMaximum) {
  const BlackbodyColorTable full = Table(300, 10000, false, false, 4);
  EXPECT_EQ(full.GetColors().size(), 1941u);
  const BlackbodyColorTable shifted = Table(297, 5000, false, false, 4);
  ASSERT_EQ(shifted.GetColors().size(), 941u);
  // Entry 0 is 300 K in both; a lookup of 297 K answers it.
  EXPECT_EQ(shifted.GetColors().front(), full.GetColors().front());
  EXPECT_EQ(shifted.Lookup(297.0), full.GetColors().front());
}

TEST(BlackbodyColorTable, EndsUnbuiltAndInterpolation) {
  const BlackbodyColorTable t = Table(300, 10000, true, true, 1);
  const auto& c = t.GetColors();
  for (double k : {300.0, 100.0, -5.0}) EXPECT_EQ(t.Lookup(k), c.front());
  for (double k : {10000.0, 20000.0}) EXPECT_EQ(t.Lookup(k), c.back());
  const Vec3D<double> mid = t.Lookup(302.5);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(mid[a], 0.5 * (c[0][a] + c[1][a]), 1e-12);
  EXPECT_EQ(BlackbodyColorTable().Lookup(1500.0), (Vec3D<double>{}));
}

TEST(BlackbodyColorTable, AdaptedHottestEntryIsWhite) {
  const BlackbodyColorTable t = Table(300, 10000, true, false, 4);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(t.GetColors().back()[a], 1.0, 0.001);
}

TEST(BlackbodyColorTable, UnadaptedRedToBlueWithinUnitRange) {
  const BlackbodyColorTable t = Table(300, 10000, false, false, 4);
  const Vec3D<double> cold = t.GetColors().front(), hot = t.GetColors().back();
  EXPECT_DOUBLE_EQ(cold.x, 1.0);
  EXPECT_NEAR(cold.y, 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(hot.z, 1.0);
  EXPECT_LT(hot.x, hot.z);
  EXPECT_LT(hot.y, hot.z);
  for (const auto& e : t.GetColors())
    for (int a = 0; a < 3; ++a) {
      EXPECT_GE(e[a], 0.0);
      EXPECT_LE(e[a], 1.0);
    }
}

TEST(ColorSystems, UnknownIndicesAreCie) {
  EXPECT_STREQ(GetColorSystem(0).name, "NTSC");
  EXPECT_STREQ(GetColorSystem(5).name, "CIE REC 709");
  for (int i : {4, 6, -1, 99}) EXPECT_STREQ(GetColorSystem(i).name, "CIE");
  // The white point maps to equal red, green and blue.
  const ColorSystem cs = GetColorSystem(1);
  const Vec3D<double> w = XyzToRgb(cs, cs.xWhite / cs.yWhite, 1.0, (1 - cs.xWhite - cs.yWhite) / cs.yWhite);
  EXPECT_NEAR(w.x, w.y, 1e-12);
  EXPECT_NEAR(w.y, w.z, 1e-12);
  const Vec3D<double> clamped = XyzToRgbClamped(cs, 5.0, -1.0, 0.1);
  for (int a = 0; a < 3; ++a) EXPECT_TRUE(clamped[a] >= 0.0 && clamped[a] <= 1.0);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
