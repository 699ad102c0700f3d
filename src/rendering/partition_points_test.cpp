/*
 * Checks the three-way split of point records around a value, on each of the three axes. MakeRun
 * turns a list of numbers into records, the partition reorders them in place, and the test then
 * looks at both boundaries, at the side each record landed on and at whether all records survived
 * whole.
 */
#include "rendering/partition_points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::ParticleKdTree;

double Coord(const KdPointRecord& r, int axis) { return axis == 0 ? r.x : (axis == 1 ? r.y : r.z); }

// Puts the value on the tested axis and fills the other fields from i, so that a record pieced
// together from two others would be noticed.
std::vector<KdPointRecord> MakeRun(const std::vector<double>& values, int axis) {
  std::vector<KdPointRecord> run;
  for (std::size_t i = 0; i < values.size(); ++i) {
    KdPointRecord r{double(i), -double(i), 0.5 * double(i), std::int32_t(i), 0};
    (axis == 0 ? r.x : axis == 1 ? r.y : r.z) = values[i];
    run.push_back(r);
  }
  return run;
}

// The index is unique within a run and comes first, which gives the sorted records one definite
// order.
auto Key(const KdPointRecord& r) { return std::make_tuple(r.index, r.x, r.y, r.z); }

// Both results are end positions, not counts per part: "mixed" has three values below 3 and three
// equal to it, so br1 is 3 and br2 is 6.
struct Case {
  const char* name;
  std::vector<double> values;
  double split;
  std::int32_t br1, br2;
};

TEST(PartitionPoints, SplitsIntoBelowEqualAboveKeepingWholeRecords) {
  const std::vector<Case> cases = {
      {"empty", {}, 0.0, 0, 0},
      {"one below", {-1.0}, 0.0, 1, 1},
      {"one equal", {0.0}, 0.0, 0, 1},
      {"one above", {1.0}, 0.0, 0, 0},
      {"all below", {-3, -2, -1}, 0.0, 3, 3},
      {"all above", {1, 2, 3}, 0.0, 0, 0},
      {"all equal", {2, 2, 2, 2}, 2.0, 0, 4},
      {"mixed", {5, 1, 3, 3, 0, 7, 3, 2}, 3.0, 3, 6},
      {"equal at both ends", {3, 9, 1, 3}, 3.0, 1, 3},
  };
  for (const auto& c : cases) {
    for (int axis = 0; axis < 3; ++axis) {
      SCOPED_TRACE(std::string(c.name) + " axis " + std::to_string(axis));
      auto run = MakeRun(c.values, axis);
      auto before = run;
      // Starting at -1 shows that the results are written even for an empty run.
      std::int32_t br1 = -1, br2 = -1;
      ParticleKdTree::PartitionPoints(run.data(), std::int32_t(run.size()), axis, c.split, br1, br2);
      EXPECT_EQ(br1, c.br1);
      EXPECT_EQ(br2, c.br2);
      for (std::int32_t i = 0; i < std::int32_t(run.size()); ++i) {
        const double v = Coord(run[i], axis);
        if (i < br1) EXPECT_LT(v, c.split);
        else if (i < br2) EXPECT_EQ(v, c.split);
        else EXPECT_GT(v, c.split);
      }
      // Swapping from both ends does not keep the order within a part, so the runs are compared
      // after sorting.
      auto sortedBefore = before, sortedAfter = run;
      auto byKey = [](const KdPointRecord& a, const KdPointRecord& b) { return Key(a) < Key(b); };
      std::sort(sortedBefore.begin(), sortedBefore.end(), byKey);
      std::sort(sortedAfter.begin(), sortedAfter.end(), byKey);
      for (std::size_t i = 0; i < run.size(); ++i) EXPECT_EQ(Key(sortedBefore[i]), Key(sortedAfter[i]));
    }
  }
}

// The length of 5 makes sure that the null check comes before any record is read.
TEST(PartitionPoints, NullRunGivesZeroCounts) {
  std::int32_t br1 = 7, br2 = 7;
  ParticleKdTree::PartitionPoints(nullptr, 5, 0, 0.0, br1, br2);
  EXPECT_EQ(br1, 0);
  EXPECT_EQ(br2, 0);
}

}  // namespace
