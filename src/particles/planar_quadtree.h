// @brief A two-dimensional quadtree over point indices: `QuadNode2D` nodes split a rectangle into
// quadrants down to depth 4, and circle queries find the leaves a circle reaches.
//
//   PlanarQuadtree tree;
//   tree.points = {...};
//   tree.root.indices = {0, 1, ...};          // the points that take part
//   tree.BuildFromBounds(lo, hi, 8);
//   std::vector<QuadNode2D*> leaves;
//   tree.root.CollectLeavesInCircle(leaves, p, r, false);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class BaseDraw;

namespace QUARN_GLOBAL::QUARN_TOLUM {

struct Point2D {
  double x = 0.0, y = 0.0;
};

class QuadNode2D {
 public:
  QuadNode2D() = default;
  QuadNode2D(const QuadNode2D&) = delete;
  QuadNode2D& operator=(const QuadNode2D&) = delete;
  virtual ~QuadNode2D() = default;  // the children go with it, each once

  // Back to a fresh node's state, keeping the bounds and the index list's storage: not a leaf, no
  // children (their subtrees destroyed), no indices, no owner.
  void Clear();

  // A leaf holding `indices` at depth 4 or with at most leafSize of them; otherwise every index
  // goes to each quadrant whose closed half-planes hold its point (a point on a centre line to two
  // or four), and each quadrant that got one becomes a child, in quadrant order (0: -x -y, 1: +x
  // -y, 2: +x +y, 3: -x +y). Replaces what the node held.
  void Build(int depth, const std::vector<std::int32_t>& indices, const std::vector<Point2D>& points, int leafSize);
  QuadNode2D* AddChild(const Point2D& centre, const Point2D& halfSize);

  // Whether the circle reaches the box (in float arithmetic, as the viewport's pixels are).
  bool OverlapsCircle(const Point2D& p, double r) const;
  // Marks the first leaf, depth first, that the circle reaches; true when there is one. Unreached
  // nodes and the children tried on the way lose their marks.
  bool MarkReachedLeaves(const Point2D& p, double r);
  // Appends the marked nodes (clearing their marks) and looks below unmarked ones.
  void CollectMarkedLeaves(std::vector<QuadNode2D*>& list);
  // Appends the leaves the circle reaches, depth first; with firstOnly, stops once the list holds one.
  void CollectLeavesInCircle(std::vector<QuadNode2D*>& list, const Point2D& p, double r, bool firstOnly);

  Point2D centre;
  Point2D halfSize;
  QuadNode2D* parent = nullptr;
  bool leaf = false;
  bool mark = false;
  std::vector<std::int32_t> indices;
  std::vector<std::unique_ptr<QuadNode2D>> children;
};

class PlanarQuadtree {
 public:
  // Over the view's pixel frame: centre and half sizes (width / 2, height / 2).
  bool BuildFromFrame(const BaseDraw& view, int leafSize);
  bool BuildFromBounds(const Point2D& min, const Point2D& max, int leafSize);

  QuadNode2D root;  // the caller fills root.indices before a build
  std::vector<Point2D> points;

 private:
  bool BuildRoot(int leafSize);
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
