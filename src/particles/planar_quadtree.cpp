/*
 * Builds a quadtree over point indices and answers which leaves a circle reaches. Both public
 * builds set the root box and then share one path that splits the caller's index list recursively.
 * Each node owns its children, while the parent link is a plain pointer. Queries go down from the
 * root and drop a subtree as soon as its box is out of reach.
 */
#include "particles/planar_quadtree.h"

#include <algorithm>
#include <cmath>

#include "host/base_draw.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The root has depth 0, so at most four splits lie above a leaf and a tree has at most 4^4 = 256
// leaves.
constexpr int kMaxDepth = 4;

}  // namespace

QuadNode2D* QuadNode2D::AddChild(const Point2D& c, const Point2D& h) {
  auto child = std::make_unique<QuadNode2D>();
  child->centre = c;
  child->halfSize = h;
  child->parent = this;
  children.push_back(std::move(child));
  // The pointer stays good when `children` grows, because the vector moves the owning pointers and
  // not the nodes.
  return children.back().get();
}

void QuadNode2D::Clear() {
  leaf = false;
  children.clear();
  indices.clear();
  parent = nullptr;
}

void QuadNode2D::Build(int depth, const std::vector<std::int32_t>& list, const std::vector<Point2D>& points,
                       int leafSize) {
  children.clear();
  // The depth limit guarantees an end when points coincide and no split can separate them.
  if (depth >= kMaxDepth || std::int64_t(list.size()) <= leafSize) {
    leaf = true;
    indices = list;
    return;
  }
  leaf = false;
  indices.clear();
  std::vector<std::int32_t> quadrants[4];
  for (const std::int32_t i : list) {
    if (i < 0 || std::size_t(i) >= points.size()) continue;
    const Point2D& p = points[std::size_t(i)];
    if (p.x <= centre.x && p.y <= centre.y) quadrants[0].push_back(i);
    if (p.x >= centre.x && p.y <= centre.y) quadrants[1].push_back(i);
    if (p.x >= centre.x && p.y >= centre.y) quadrants[2].push_back(i);
    if (p.x <= centre.x && p.y >= centre.y) quadrants[3].push_back(i);
  }
  const Point2D h{halfSize.x / 2.0, halfSize.y / 2.0};
  const double sx[4] = {-1.0, 1.0, 1.0, -1.0};
  const double sy[4] = {-1.0, -1.0, 1.0, 1.0};
  for (int q = 0; q < 4; ++q) {
    // Empty quadrants get no child, so a position in `children` need not equal the quadrant
    // number.
    if (quadrants[q].empty()) continue;
    QuadNode2D* child = AddChild({centre.x + sx[q] * h.x, centre.y + sy[q] * h.y}, h);
    child->Build(depth + 1, quadrants[q], points, leafSize);
  }
}

bool QuadNode2D::OverlapsCircle(const Point2D& p, double r) const {
  // How far the centre lies beyond the box on this axis, 0 when it is within.
  const float dx = std::max(std::fabs(float(p.x) - float(centre.x)) - float(halfSize.x), 0.0f);
  const float dy = std::max(std::fabs(float(p.y) - float(centre.y)) - float(halfSize.y), 0.0f);
  const float d2 = dx * dx + dy * dy;
  const float rf = float(r);
  return d2 == 0.0f || rf * rf >= d2;
}

bool QuadNode2D::MarkReachedLeaves(const Point2D& p, double r) {
  if (!OverlapsCircle(p, r)) {
    mark = false;
    return false;
  }
  if (leaf) {
    mark = true;
    return true;
  }
  // Stops at the first hit; later siblings are not visited and keep their marks.
  for (auto& child : children) {
    child->mark = false;
    if (child->MarkReachedLeaves(p, r)) return true;
  }
  return false;
}

void QuadNode2D::CollectMarkedLeaves(std::vector<QuadNode2D*>& list) {
  if (mark) {
    list.push_back(this);
    mark = false;
    return;
  }
  for (auto& child : children) child->CollectMarkedLeaves(list);
}

void QuadNode2D::CollectLeavesInCircle(std::vector<QuadNode2D*>& list, const Point2D& p, double r, bool firstOnly) {
  // A list that already holds something on entry ends a `firstOnly` search at once.
  if (firstOnly && !list.empty()) return;
  if (!OverlapsCircle(p, r)) return;
  if (leaf) {
    list.push_back(this);
    return;
  }
  for (auto& child : children) {
    if (firstOnly && !list.empty()) return;
    child->CollectLeavesInCircle(list, p, r, firstOnly);
  }
}

bool PlanarQuadtree::BuildFromFrame(const BaseDraw& view, int leafSize) {
  LONG left = 0, top = 0, right = 0, bottom = 0;
  view.GetFrame(&left, &top, &right, &bottom);
  const double width = double(right) - double(left), height = double(bottom) - double(top);
  root.centre = {width / 2.0, height / 2.0};
  root.halfSize = {width / 2.0, height / 2.0};
  return BuildRoot(leafSize);
}

bool PlanarQuadtree::BuildFromBounds(const Point2D& min, const Point2D& max, int leafSize) {
  root.centre = {min.x + (max.x - min.x) / 2.0, min.y + (max.y - min.y) / 2.0};
  root.halfSize = {(max.x - min.x) / 2.0, (max.y - min.y) / 2.0};
  return BuildRoot(leafSize);
}

bool PlanarQuadtree::BuildRoot(int leafSize) {
  // Moved out first because a split clears the node's `indices` before reading the list. After a
  // split the root holds none, so the caller must fill them again before the next build.
  const std::vector<std::int32_t> list = std::move(root.indices);
  root.parent = nullptr;
  root.Build(0, list, points, leafSize);
  return !list.empty();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
