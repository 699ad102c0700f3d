#include "host/frame_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(FrameReport, GridStatisticsOverFiniteCellsWithACountOfTheRest) {
  FrameReport report(TRUE);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<double> cells = {1.5, -2.0};
  const std::vector<double> broken = {nan, 3.0, -inf, 0.25, inf, 0.5};
  const std::vector<float> single = {1.0f};
  report.AddGrid("sim/smoke", 2, 1, 1, cells.data());
  report.AddGrid("sim/temperature", 1, 2, 3, broken.data());
  report.AddGrid("sim/fire", 1, 1, 1, single.data());
  report.AddGrid("sim/empty", 0, 4, 4, static_cast<const double*>(nullptr));
  report.AddGrid("sim/negative", -1, 4, 4, cells.data());
  report.AddGrid("sim/no cells", 1, 1, 1, static_cast<const float*>(nullptr));
  const auto& grids = report.GetGrids();
  ASSERT_EQ(grids.size(), 4u);
  // The hash is FNV-1a 64 over the cells' little-endian bytes.
  EXPECT_EQ(FrameReport::Format(grids[0]), "sim/smoke: 2 x 1 x 1, min -2, max 1.5, non-finite 0, hash 58ae678f916e9fc0");
  EXPECT_EQ(grids[1].min, 0.25);
  EXPECT_EQ(grids[1].max, 3.0);
  EXPECT_EQ(grids[1].nonFinite, 3);
  EXPECT_EQ(grids[1].nz, 3);
  EXPECT_EQ(FrameReport::Format(grids[2]), "sim/fire: 1 x 1 x 1, min 1, max 1, non-finite 0, hash 4b72477f9c5c2f98");
  EXPECT_EQ(FrameReport::Format(grids[3]), "sim/empty: 0 x 4 x 4, min 0, max 0, non-finite 0, hash cbf29ce484222325");
}

TEST(FrameReport, EqualCellsHashAlikeAndOneBitApart) {
  std::vector<double> a(64), b(64);
  for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = std::sin(double(i));
  FrameReport report(TRUE);
  report.AddGrid("a", 4, 4, 4, a.data());
  report.AddGrid("b", 4, 4, 4, b.data());
  b[17] = std::nextafter(b[17], 2.0);
  report.AddGrid("c", 4, 4, 4, b.data());
  b[17] = a[17];
  b[0] = -0.0;  // the same value in other bits
  report.AddGrid("d", 4, 4, 4, b.data());
  const auto& g = report.GetGrids();
  EXPECT_EQ(g[0].hash, g[1].hash);
  EXPECT_NE(g[0].hash, g[2].hash);
  EXPECT_NE(g[0].hash, g[3].hash);
}

TEST(FrameReport, SubstepsAlwaysGridsOnlyWhenWanted) {
  FrameReport report(FALSE);
  const double cell = 1.0;
  report.AddGrid("sim/smoke", 1, 1, 1, &cell);
  report.AddSubstep("sim", 0.0125, 1.75);
  EXPECT_TRUE(report.GetGrids().empty());
  ASSERT_EQ(report.GetSubsteps().size(), 1u);
  EXPECT_EQ(FrameReport::Format(report.GetSubsteps()[0], 3), "substep 3 of \"sim\": dt 0.0125, CFL measure 1.75");
}

}  // namespace
