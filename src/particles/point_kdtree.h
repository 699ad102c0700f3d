// @brief `PointKdTree`: a balanced kd-tree over a fixed array of positions for k-nearest queries
// within a radius. The node of every index range is its median along the axis of its depth (x, y,
// z in turn); short ranges are scanned as buckets. The tree is read-only once built, so any number
// of threads query it at once, each with its own `PointKdTree::Query`.
//
//   PointKdTree tree;
//   if (!tree.Build(positions.data(), n)) ...        // out of memory
//   PointKdTree::Query q;                              // one per worker
//   for (const auto& nb : tree.FindNearestK(p, 32, r, q)) ... nb.index, nb.distance2
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class PointKdTree {
 public:
  struct Neighbour {
    std::int32_t index;
    double distance2;
  };

  // A querying thread's own result list; reused from query to query.
  class Query {
   public:
    const std::vector<Neighbour>& Results() const { return results_; }

   private:
    friend class PointKdTree;
    std::vector<Neighbour> results_;
  };

  PointKdTree() = default;
  // The copy holds its own nodes.
  PointKdTree(const PointKdTree&) = default;
  PointKdTree& operator=(const PointKdTree&) = default;

  // Over points [0, count); the tree keeps copies of them. False, with an empty tree, when the
  // storage cannot be had or count is negative.
  bool Build(const Vec3D<double>* points, std::int64_t count);
  void Clear();
  std::int32_t GetPointCount() const { return std::int32_t(nodes_.size()); }

  // The nearest points to p, at most k of them; with r > 0 only points closer than r. With k = 0
  // and r > 0 every point closer than r; k = 0 without a radius finds nothing. Results come
  // nearest first, ties by the smaller index, so the answer does not depend on the tree's shape.
  // They stay in q until its next query.
  std::span<const Neighbour> FindNearestK(const Vec3D<double>& p, std::int32_t k, double r, Query& q) const;
  // The index of the nearest point (closer than r when r > 0), or -1.
  std::int32_t FindNearest(const Vec3D<double>& p, double r, Query& q) const;

  // The input indices in tree order: the median of [lo, hi) sits at lo + (hi - lo) / 2.
  std::vector<std::int32_t> GetPermutation() const;

 private:
  struct Node {
    double x[3];
    std::int32_t index;
  };

  struct Search;
  void BuildRange(std::int32_t lo, std::int32_t hi, int axis);

  std::vector<Node> nodes_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
