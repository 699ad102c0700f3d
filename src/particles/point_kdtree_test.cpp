/*
 * Checks PointKdTree against a brute-force search that shares none of its code. Brute and Answer
 * put both results in the same form, index with squared distance, so they can be compared exactly,
 * order included. LatticeCloud supplies clouds full of ties from a fixed seed, so a failure
 * repeats. The remaining tests cover empty and refused input, non-finite coordinates, and the
 * median layout that GetPermutation exposes.
 */
#include "particles/point_kdtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::QUARN_TOLUM::PointKdTree;

using Found = std::vector<std::pair<std::int32_t, double>>;

Found Brute(const std::vector<Vec3D<double>>& pts, const Vec3D<double>& p, int k, double r) {
  Found all;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Vec3D<double> d = pts[i] - p;
    const double d2 = d.x * d.x + d.y * d.y + d.z * d.z;
    // The same strict bound as the tree's: a point exactly at distance r is left out, and r of 0
    // means no bound.
    if (r > 0.0 && !(d2 < r * r)) continue;
    all.push_back({std::int32_t(i), d2});
  }
  // The index breaks ties, as in the tree; without it equal distances could come in either order
  // and the exact comparison would fail.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.second < b.second || (a.second == b.second && a.first < b.first); });
  if (k > 0 && std::int64_t(all.size()) > k) all.resize(std::size_t(k));
  return all;
}

Found Answer(const PointKdTree& tree, const Vec3D<double>& p, int k, double r, PointKdTree::Query& q) {
  Found out;
  for (const auto& n : tree.FindNearestK(p, k, r, q)) out.push_back({n.index, n.distance2});
  return out;
}

// Points on a coarse lattice repeat coordinates and distances, so ties decide many answers.
std::vector<Vec3D<double>> LatticeCloud(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> cell(0, 6);
  auto pts = std::vector<Vec3D<double>>(std::size_t(n));
  for (auto& p : pts) p = Vec3D<double>(cell(gen) * 0.25, cell(gen) * 0.25, cell(gen) * 0.25);
  return pts;
}

TEST(PointKdTree, AgreesWithBruteForceIncludingTies) {
  struct Case {
    int k;
    double r;
  };
  // In turn: both limits, no radius, a single result, a radius wider than the cloud, everything
  // within a radius, and a k above the largest cloud's 300 points.
  const Case cases[] = {{32, 0.6}, {32, 0.0}, {1, 0.3}, {5, 10.0}, {0, 0.5}, {500, 0.0}};
  // Sizes 0, 1 and 7 fit in one bucket of 8; 9 is the smallest that splits, into 4 points, the
  // median and 4 more.
  for (int n : {0, 1, 7, 9, 300}) {
    const auto pts = LatticeCloud(n, 17u + unsigned(n));
    PointKdTree tree;
    ASSERT_TRUE(tree.Build(pts.data(), n));
    EXPECT_EQ(tree.GetPointCount(), n);
    PointKdTree::Query q;
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-0.3, 1.8);
    for (int t = 0; t < 40; ++t) {
      // Odd rounds query at a point of the cloud, so distance 0 and its duplicates occur; the test
      // of n avoids a modulo by zero.
      const Vec3D<double> p = t % 2 && n > 0 ? pts[std::size_t(t) % pts.size()] : Vec3D<double>(u(gen), u(gen), u(gen));
      for (const Case& c : cases)
        ASSERT_EQ(Answer(tree, p, c.k, c.r, q), Brute(pts, p, c.k, c.r)) << "n " << n << " k " << c.k << " r " << c.r;
    }
  }
}

TEST(PointKdTree, NothingAskedOrNothingNearGivesNothing) {
  const auto pts = LatticeCloud(50, 3);
  PointKdTree tree;
  ASSERT_TRUE(tree.Build(pts.data(), 50));
  PointKdTree::Query q;
  EXPECT_TRUE(tree.FindNearestK({0, 0, 0}, 0, 0.0, q).empty());  // every point, but within no radius
  EXPECT_TRUE(tree.FindNearestK({0, 0, 0}, -3, 1.0, q).empty());
  EXPECT_EQ(tree.FindNearest({50, 50, 50}, 1.0, q), -1);
  EXPECT_EQ(tree.FindNearest({50, 50, 50}, 0.0, q), Brute(pts, {50, 50, 50}, 1, 0.0)[0].first);
  PointKdTree empty;
  ASSERT_TRUE(empty.Build(nullptr, 0));
  EXPECT_EQ(empty.FindNearest({0, 0, 0}, 0.0, q), -1);
  EXPECT_FALSE(empty.Build(nullptr, -1));
  // A null array is accepted only with a count of 0.
  EXPECT_FALSE(empty.Build(nullptr, 4));
}

TEST(PointKdTree, NonFinitePointsAndQueriesEndQuietly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Vec3D<double>> pts = LatticeCloud(40, 9);
  // Build turns each NaN coordinate into infinity, so these points keep their index but are at no
  // finite distance.
  pts[3] = Vec3D<double>(nan, 0.1, 0.2);
  pts[11] = Vec3D<double>(0.3, nan, nan);
  pts[20] = Vec3D<double>(inf, -inf, 0.0);
  PointKdTree tree;
  ASSERT_TRUE(tree.Build(pts.data(), std::int64_t(pts.size())));
  PointKdTree::Query q;
  for (const auto& n : tree.FindNearestK({0.2, 0.1, 0.2}, 0, 100.0, q)) {
    EXPECT_NE(n.index, 3);
    EXPECT_NE(n.index, 11);
    EXPECT_NE(n.index, 20);
  }
  // With a NaN query every squared distance is NaN and fails the radius comparison.
  EXPECT_TRUE(tree.FindNearestK({nan, 0, 0}, 8, 1.0, q).empty());
  // 40 points less the 3 non-finite ones leave 37; an infinite distance is not below the infinite
  // bound.
  EXPECT_EQ(tree.FindNearestK({0, 0, 0}, 100, 0.0, q).size(), 37u);  // unbounded, yet never the three
}

// The node of every range is its median along the axis of its depth; the other points of the
// range lie on their side of it (or on the plane).
void CheckMedians(const std::vector<Vec3D<double>>& pts, const std::vector<std::int32_t>& order, int lo, int hi,
                  int axis) {
  // The limit must equal the tree's bucket size, as shorter ranges are left unordered.
  if (hi - lo <= 8) return;
  const int mid = lo + (hi - lo) / 2;
  auto c = [&](int i) {
    const auto& p = pts[std::size_t(order[std::size_t(i)])];
    return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
  };
  for (int i = lo; i < mid; ++i) ASSERT_LE(c(i), c(mid));
  for (int i = mid + 1; i < hi; ++i) ASSERT_GE(c(i), c(mid));
  CheckMedians(pts, order, lo, mid, (axis + 1) % 3);
  CheckMedians(pts, order, mid + 1, hi, (axis + 1) % 3);
}

TEST(PointKdTree, BalancedMedianSplitsCyclingTheAxes) {
  const auto pts = LatticeCloud(1000, 77);
  PointKdTree tree;
  ASSERT_TRUE(tree.Build(pts.data(), 1000));
  auto order = tree.GetPermutation();
  CheckMedians(pts, order, 0, 1000, 0);
  // Sorted, the order must be 0 to 999: no index lost or repeated.
  std::sort(order.begin(), order.end());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[std::size_t(i)], i);
}

}  // namespace
