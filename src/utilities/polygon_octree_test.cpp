/*
 * Builds octrees over small hand-made polygon objects and compares their nodes, leaf lists and
 * drawn lines with values worked out by hand or by brute force. Points and triangles are collected
 * in vectors, copied into an owned object and passed to Build; the tree keeps pointers into that
 * object, so the object has to outlive it. Several tests share one fixture whose root splits
 * exactly once into eight leaves, so a leaf can be named by its octant number. Queries and drawing
 * use up the tree's first-query flag, so the order of calls within a test matters and some steps
 * rebuild first.
 */
#include "utilities/polygon_octree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "hostkit/draw_recorder.h"
#include "utilities/sweep_test_support.h"

namespace {

using sweeptest::Owned;

// The counts come from the vectors and the corner indices are copied unchecked, which lets a test
// pass polygons whose corners do not exist.
Owned<PolygonObject> MakeObject(const std::vector<Vector>& points, const std::vector<CPolygon>& polygons) {
  Owned<PolygonObject> op(PolygonObject::Alloc(LONG(points.size()), LONG(polygons.size())));
  std::copy(points.begin(), points.end(), op->GetPointW());
  std::copy(polygons.begin(), polygons.end(), op->GetPolygonW());
  return op;
}

// A small triangle near `at`, its points appended.
CPolygon AddTriangle(std::vector<Vector>& points, const Vector& at) {
  // The index is taken before the points are appended, so the triangle refers to its own three
  // points. Their order runs from +x to +y, which is why the tests expect the normal (0, 0, 1).
  const LONG first = LONG(points.size());
  points.push_back(at);
  points.push_back(at + Vector(0.1, 0, 0));
  points.push_back(at + Vector(0, 0.1, 0));
  return CPolygon(first, first + 1, first + 2);
}

// Uses the same bits as the tree: octant 5 is 4 + 1, high x and high z, giving (0.5, -0.5, 0.5).
Vector OctantCentre(LONG k) { return Vector((k & 4) ? 0.5 : -0.5, (k & 2) ? 0.5 : -0.5, (k & 1) ? 0.5 : -0.5); }

// Points spanning [-1, 1] on every axis and two small triangles in each octant: a root of edge 2.001
// with eight leaves.
Owned<PolygonObject> EightLeafObject() {
  // No polygon uses these two points. They only fix the bounding box at radius 1, which makes the
  // edge 2.001 whatever triangles follow.
  std::vector<Vector> points = {{-1, -1, -1}, {1, 1, 1}};
  std::vector<CPolygon> polygons;
  // Sixteen polygons exceed the limit of ten, so the root splits; two per child do not, so the
  // children are leaves. The x offsets keep the corners between 0.3 and 0.7 from the dividing
  // plane, so no triangle falls into two octants.
  for (LONG k = 0; k < 8; ++k)
    for (int j = 0; j < 2; ++j) polygons.push_back(AddTriangle(points, OctantCentre(k) + Vector(0.1 * j, 0, 0)));
  return MakeObject(points, polygons);
}

// Counts the levels below a node: 0 for a leaf, 1 for the root of the eight-leaf object.
LONG Height(const QuOctree& node) {
  LONG h = 0;
  for (const auto& child : node.children)
    if (child) h = std::max(h, 1 + Height(*child));
  return h;
}

TEST(PolygonOctree, BoxTests) {
  const Vector lo(0, 0, 0), hi(1, 1, 1);
  const struct {
    Vector p;
    float r;
    Bool touches;
  } spheres[] = {
      {{-0.25, 0.5, 0.5}, 1.0f, true},  // sqrt(0.25) = 0.5 < 1
      {{1.25, 0.5, 0.5}, 1.0f, true},
      {{-2, 0.5, 0.5}, 1.0f, false},
      {{-0.5, -0.5, 0.5}, 1.0f, false},  // 2 sqrt(0.5) > 1: roots summed, not squares
      {{0.5, 0.5, 0.5}, 0.0f, false},    // inside, but sqrt(0) is not above 0
      {{0.5, 0.5, 0.5}, -1.0f, false},
  };
  // The corner case at (-0.5, -0.5) tells the two measures apart: its straight distance of about
  // 0.71 would be within 1, but the summed roots give about 1.41.
  for (const auto& c : spheres) EXPECT_EQ(SphereTouchesBox(lo, hi, c.p, c.r), c.touches) << c.p.x << " " << c.p.y;

  EXPECT_TRUE(PointInsideBox(lo, hi, {0.5, 0.5, 0.5}));
  EXPECT_FALSE(PointInsideBox(lo, hi, {0, 0.5, 0.5})) << "the surface is not inside";
  EXPECT_FALSE(PointInsideBox(lo, hi, {0.5, 1, 0.5}));
  EXPECT_FALSE(PointInsideBox(lo, hi, {0.5, 0.5, 2}));
}

TEST(PolygonOctree, ChildCentres) {
  const Vector c(1, 2, 3);
  // An edge of 4 gives an offset of 1 per axis, so octant 0 is one below the centre everywhere and
  // octant 5 is low only in y.
  EXPECT_EQ(QuOctree::ChildCentre(c, 4.0f, 0), Vector(0, 1, 2));
  EXPECT_EQ(QuOctree::ChildCentre(c, 4.0f, 5), Vector(2, 1, 4));
  EXPECT_EQ(QuOctree::ChildCentre(c, 4.0f, 7), Vector(2, 3, 4));
  EXPECT_EQ(QuOctree::ChildCentre(c, 4.0f, 8), Vector());
  EXPECT_EQ(QuOctree::ChildCentre(c, 4.0f, -1), Vector());
}

TEST(PolygonOctree, BoundsAndLeafRoot) {
  // Ten triangles in a cube of radius 0.2, moved by the matrix.
  std::vector<Vector> points = {{-0.2, -0.2, -0.2}, {0.2, 0.2, 0.2}};
  std::vector<CPolygon> polygons;
  // Ten is the largest count that stays in one node; an eleventh triangle would split the root.
  for (int i = 0; i < 10; ++i) polygons.push_back(AddTriangle(points, Vector(-0.1 + 0.01 * i, 0, 0)));
  auto op = MakeObject(points, polygons);
  QuOctree root;
  root.Build(op.get(), MatrixMove(Vector(5, 0, 0)));
  EXPECT_EQ(root.edgeLength, 1.0f) << "at least 1.0, not 0.4002";
  EXPECT_EQ(root.size, Vector(1, 1, 1));
  EXPECT_EQ(root.centre, Vector(5, 0, 0));
  EXPECT_EQ(root.leaf, 1);
  EXPECT_EQ(root.subdivided, 0);
  EXPECT_EQ(root.polygonCount, 10);
  ASSERT_EQ(root.normals.size(), 10u);
  EXPECT_EQ(root.normals[0], Vector(0, 0, 1)) << "a leaf root gets its normals too";
  for (const auto& child : root.children) EXPECT_FALSE(child);

  // The largest axis sets the edge.
  auto wide = MakeObject({{-2, 0, 0}, {2, 0.1, 0}}, {CPolygon(0, 1, 1)});
  // Reuses the same root. The x radius of 2 gives 4.002, while y gives only 0.05 * 2.001 and is
  // raised to 1.0.
  root.Build(wide.get(), Matrix());
  EXPECT_EQ(root.size.x, 4 * 2.001 / 2);
  EXPECT_EQ(root.size.y, 1.0);
  EXPECT_EQ(root.edgeLength, float(4.002));
}

TEST(PolygonOctree, PolygonsGoIntoEveryOctantOfACorner) {
  // A quad with one corner in octant 0 and three in octant 7, a triangle in octant 7, and ten
  // triangles in octant 2 to force the split.
  std::vector<Vector> points = {{-1, -1, -1}, {1, 1, 1}, {0.5, 0.5, 0.5}, {0.6, 0.5, 0.5}, {0.5, 0.6, 0.5}};
  std::vector<CPolygon> polygons = {CPolygon(0, 2, 3, 4)};
  polygons.push_back(AddTriangle(points, {0.7, 0.7, 0.7}));
  // With the quad and the single triangle this makes twelve polygons, enough to split the root,
  // while octant 2 itself receives exactly ten and stays a leaf.
  for (int i = 0; i < 10; ++i) polygons.push_back(AddTriangle(points, {-0.6 + 0.01 * i, 0.5, -0.5}));
  auto op = MakeObject(points, polygons);
  QuOctree root;
  root.Build(op.get(), Matrix());
  ASSERT_EQ(root.subdivided, 1);
  ASSERT_TRUE(root.children[0] && root.children[7] && root.children[2]);
  EXPECT_EQ(root.children[0]->polygons, std::vector<CPolygon>{CPolygon(0, 2, 3, 4)});
  EXPECT_EQ(root.children[7]->polygonCount, 2) << "the quad once, the triangle once";
  EXPECT_EQ(root.children[7]->polygons[0], CPolygon(0, 2, 3, 4));
  EXPECT_EQ(root.children[2]->polygonCount, 10);
  for (LONG k : {1, 3, 4, 5, 6}) EXPECT_FALSE(root.children[k]) << k;
  EXPECT_FLOAT_EQ(root.children[7]->edgeLength, 2.001f / 2);
  EXPECT_EQ(root.children[7]->centre, QuOctree::ChildCentre(root.centre, root.edgeLength, 7));
  // The depth counter is shared by all trees, so a build has to bring it back to 0 or the next one
  // would start with fewer levels left.
  EXPECT_EQ(QuOctree::depth, 0);
}

TEST(PolygonOctree, PolygonsAroundTheCentreFillAllOctantsDownToTheDepthLimit) {
  std::vector<Vector> points = {{0, 0, 0}, {-1, -1, -1}, {1, 1, 1}};
  std::vector<CPolygon> polygons;
  // Every polygon has point 0 as a corner, which is the root's centre and so lies on all three
  // dividing planes. Below the root, some child always holds that point and with it all eleven
  // polygons, so the count never drops to ten.
  for (LONG i = 0; i < 11; ++i) {
    points.push_back(OctantCentre(i % 8) * (1.0 + 0.05 * i));
    points.push_back(OctantCentre((i + 3) % 8));
    polygons.emplace_back(0, LONG(points.size()) - 2, LONG(points.size()) - 1);
  }
  auto op = MakeObject(points, polygons);
  QuOctree root;
  root.Build(op.get(), Matrix());
  for (const auto& child : root.children) {
    ASSERT_TRUE(child);
    EXPECT_EQ(child->subdivided, 1) << "eleven polygons in every octant";
  }
  EXPECT_EQ(Height(root), 10) << "eleven polygons on one point split until the limit";
  EXPECT_EQ(QuOctree::depth, 0);
  EXPECT_EQ(QuOctree::maximumDepth, 10);
}

TEST(PolygonOctree, NormalsStayInObjectCoordinates) {
  auto op = EightLeafObject();
  QuOctree root;
  // A quarter turn would tip a normal along z onto the y axis, so an unchanged (0, 0, 1) shows
  // that the matrix reaches the points but not the normals.
  root.Build(op.get(), MatrixRotX(0.5 * 3.141592653589793));
  ASSERT_EQ(root.subdivided, 1);
  LONG leaves = 0;
  for (const auto& child : root.children)
    if (child) {
      ++leaves;
      for (const Vector& n : child->normals) EXPECT_EQ(n, Vector(0, 0, 1));
    }
  EXPECT_EQ(leaves, 8) << "corners classified after the rotation";
}

TEST(PolygonOctree, CornersOutsideThePointsAreSkipped) {
  std::vector<Vector> points = {{-1, -1, -1}, {1, 1, 1}};
  // The object ends up with 32 points, so 99 and -5 are out of range. Corners 0 and 1 still put
  // both polygons into octants 0 and 7, where they join the ten triangles to make twelve.
  std::vector<CPolygon> polygons = {CPolygon(0, 1, 99), CPolygon(-5, 0, 1, 7)};
  for (int i = 0; i < 10; ++i) polygons.push_back(AddTriangle(points, {0.5, 0.5, 0.5}));
  auto op = MakeObject(points, polygons);
  QuOctree root;
  root.Build(op.get(), Matrix());
  ASSERT_TRUE(root.children[0]);
  EXPECT_EQ(root.children[0]->polygonCount, 2) << "classified by the corners that exist";
  // A polygon with a missing corner has a zero normal, so normals and polygons still match index
  // by index.
  EXPECT_EQ(root.children[0]->normals[0], Vector());
  EXPECT_EQ(root.children[7]->polygonCount, 12);
}

TEST(PolygonOctree, RebuildClearAndReset) {
  auto eight = EightLeafObject();
  auto few = MakeObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {CPolygon(0, 1, 2)});
  QuOctree root;
  root.Build(few.get(), Matrix());
  // Goes from a leaf root to a split one and then back, because Clear keeps the leaf flag and
  // Build itself has to set it afresh each time.
  root.Build(eight.get(), Matrix());
  EXPECT_EQ(root.leaf, 0) << "no leaf flag left of the former tree";
  root.Build(few.get(), Matrix());
  for (const auto& child : root.children) EXPECT_FALSE(child) << "no child left of the former tree";
  QuOctree::LeafList hits;
  root.TraceRay({{-5, 0.3, 0.2}, {1, 0.01, 0.02}}, hits);
  EXPECT_EQ(hits, QuOctree::LeafList{&root});

  root.Build(eight.get(), Matrix());
  root.Clear();
  EXPECT_EQ(root.built, 1);
  EXPECT_EQ(root.subdivided, 0);
  EXPECT_EQ(root.edgeLength, 0.0f);
  EXPECT_EQ(root.firstQuery, 1);
  for (const auto& child : root.children) EXPECT_FALSE(child);

  QuOctree empty;
  empty.Build(nullptr, Matrix());
  EXPECT_EQ(empty.leaf, 1);
  EXPECT_EQ(empty.polygonCount, 0);
  // Imitates a counter left over from an unfinished build; Reset has to zero it although it
  // belongs to no single tree.
  QuOctree::depth = 3;
  empty.Reset();
  EXPECT_EQ(QuOctree::depth, 0);
  EXPECT_EQ(empty.firstQuery, 1);
}

// The leaves a ray meets, by brute force over their cubes, in order of entry.
QuOctree::LeafList LeavesAlong(const QuOctree& root, const Vector& o, const Vector& d) {
  std::vector<std::pair<Real, const QuOctree*>> found;
  std::function<void(const QuOctree&)> walk = [&](const QuOctree& node) {
    if (node.leaf) {
      // Starts with the whole line and cuts it down axis by axis. From x = -3 with direction 1, a
      // leaf spanning -1.0005 to 0 is entered at 1.9995 and left at 3.
      Real enter = -std::numeric_limits<Real>::infinity(), leave = std::numeric_limits<Real>::infinity();
      for (int axis = 0; axis < 3; ++axis) {
        const Real lo = node.centre[axis] - node.edgeLength * 0.5, hi = node.centre[axis] + node.edgeLength * 0.5;
        // A ray parallel to an axis would divide by zero, so the origin alone decides: on or
        // outside the faces drops the leaf, between them leaves the interval as it is.
        if (d[axis] == 0) {
          if (o[axis] <= lo || o[axis] >= hi) return;
          continue;
        }
        Real t0 = (lo - o[axis]) / d[axis], t1 = (hi - o[axis]) / d[axis];
        if (t0 > t1) std::swap(t0, t1);
        enter = std::max(enter, t0);
        leave = std::min(leave, t1);
      }
      // The strict comparison drops leaves touched only at an edge or corner. A negative entry is
      // allowed, since the ray may start inside the leaf, but a leaf wholly behind the origin is
      // not.
      if (enter < leave && leave > 0) found.emplace_back(enter, &node);
      return;
    }
    for (const auto& child : node.children)
      if (child) walk(*child);
  };
  walk(root);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QuOctree::LeafList leaves;
  for (const auto& f : found) leaves.push_back(f.second);
  return leaves;
}

TEST(PolygonOctree, RaysMeetLeavesInOrder) {
  auto op = EightLeafObject();
  QuOctree root;
  root.Build(op.get(), Matrix());
  const struct {
    Vector o, d;
    bool outside;
    size_t atLeast;
  } rays[] = {
      {{-3, -1.6, -1.3}, {1, 0.55, 0.42}, true, 4},
      {{2.5, 3, -2.2}, {-0.6, -1, 0.7}, true, 3},
      {{-0.5, -0.5, -0.5}, {0.7, 0.5, 0.3}, false, 3},  // from inside the root
      {{-3, 0.3, -1.0}, {1, 0, 0.4}, true, 3},           // parallel to y
      {{0.3, -3, 0.2}, {0, 1, 0}, true, 2},
  };
  for (const auto& r : rays) {
    QuOctree::LeafList forward, backward;
    root.TraceRay({r.o, r.d}, forward);
    EXPECT_EQ(forward, LeavesAlong(root, r.o, r.d)) << r.o.x;
    EXPECT_GE(forward.size(), r.atLeast) << r.o.x;
    // Ten directions along, each ray is past the root cube, so the reversed ray starts outside.
    // Exact reversal is required only where the forward ray starts outside too, because one
    // starting inside ignores whatever lies behind it.
    const Vector far = r.o + r.d * 10.0;
    root.TraceRay({far, -r.d}, backward);
    EXPECT_EQ(backward, LeavesAlong(root, far, -r.d)) << r.o.x;
    if (r.outside) {
      EXPECT_EQ(backward, QuOctree::LeafList(forward.rbegin(), forward.rend())) << r.o.x;
    }
  }
  QuOctree::LeafList none;
  root.TraceRay({{-3, 5, 0}, {1, 0.1, 0.1}}, none);
  root.TraceRay({{-3, 0, 0}, {-1, 0.1, 0.1}}, none);
  root.TraceRay({{-3, 0, 0}, {std::numeric_limits<Real>::quiet_NaN(), 1, 1}}, none);
  EXPECT_TRUE(none.empty());

  // The largest entry value names the face the ray enters through, here x at 0.5. The y and z
  // middles, 0.4 and 0.3, are already passed, which sets bits 2 and 1 and gives 3.
  EXPECT_EQ(FirstChildNode(0.5, 0.1, 0.2, 1.0, 0.4, 0.3), 3) << "entering through x, past the y and z mids";
  EXPECT_EQ(FirstChildNode(0.1, 0.5, 0.2, 0.4, 1.0, 0.3), 5);
  EXPECT_EQ(FirstChildNode(0.1, 0.2, 0.5, 0.4, 0.3, 1.0), 6);
  EXPECT_EQ(FirstChildNode(-2, -1, -3, -1.5, 0.5, 0.2), 4) << "an origin inside: negative entries";
}

TEST(PolygonOctree, QueriesFirstNodeThenChildrenWithRadiusTen) {
  auto op = EightLeafObject();
  QuOctree root;
  root.Build(op.get(), Matrix());
  auto leaf = [&](LONG k) -> const QuOctree* { return root.children[k].get(); };
  auto all = [&] {
    // This is the order in which Query visits the children, not octant order, and the comparisons
    // below depend on it.
    return QuOctree::LeafList{leaf(2), leaf(3), leaf(7), leaf(6), leaf(0), leaf(1), leaf(5), leaf(4)};
  };

  QuOctree::LeafList result;
  EXPECT_EQ(root.Query(&root, {0, 0, 0}, {0, 0, 0}, result, 0, 0.001f), 1);
  EXPECT_EQ(result, all()) << "children tested with radius 10";
  EXPECT_EQ(root.firstQuery, 0);

  // 0.1 from the node box (twice the cube): reached with twice the radius only.
  const Vector near(-2.001 - 0.1, 0, 0);
  // The rebuild restores the first-query flag. The root of 0.1 is about 0.316; it is below the
  // root of the doubled radius 0.12, about 0.346, but above that of 0.06, about 0.245.
  root.Build(op.get(), Matrix());
  result.clear();
  EXPECT_EQ(root.Query(&root, near, near, result, 0, 0.06f), 1);
  EXPECT_EQ(result.size(), 8u);
  result.clear();
  EXPECT_EQ(root.Query(&root, near, near, result, 0, 0.06f), 0) << "no first node without a rebuild";
  EXPECT_EQ(root.Query(&root, {9, 9, 9}, near, result, 0, 0.06f), 0);
  EXPECT_EQ(root.Query(&root, {9, 9, 9}, {0, 0, 0}, result, 0, 0.06f), 1) << "q, then p";
  result.clear();

  // The line through p and radius times the direction of q: radius 10 below the root turns it.
  root.Build(op.get(), Matrix());
  // At the root the second point lies almost at the origin, so the line crosses the centre. For
  // the children it is (0, 0, 10), so x and y are 0.1 * (10 - z), about 1 near z = 0, which
  // reaches only the doubled boxes of octants 7 and 6.
  EXPECT_EQ(root.Query(&root, {0.5, 0.5, 5}, {0, 0, 1}, result, 1, 0.001f), 1);
  EXPECT_EQ(result, (QuOctree::LeafList{leaf(7), leaf(6)}));
  result.clear();
  EXPECT_EQ(root.Query(&root, {0, 0, 0}, {0, 0, 0}, result, 2, 0.0f), 1);
  EXPECT_EQ(result, all());
  EXPECT_EQ(root.Query(nullptr, {}, {}, result, 2, 0.0f), 0);
  QuOctree unbuilt;
  EXPECT_EQ(root.Query(&unbuilt, {}, {}, result, 2, 0.0f), 0);
}

TEST(PolygonOctree, DrawsEveryCubeAndEndsTheFirstQuery) {
  auto op = EightLeafObject();
  QuOctree root;
  root.Build(op.get(), Matrix());
  BaseDraw bd;
  root.Draw(&root, &bd);
  const auto lines = hostkit::Drawn(bd, hostkit::DrawKind::Line);
  ASSERT_EQ(lines.size(), 9u * 12u);
  Real length = 0;
  for (const auto& r : lines) {
    EXPECT_EQ(r.flags, 1);
    length += (r.points[1] - r.points[0]).GetLength();
  }
  // One root cube of edge 2.001 and eight leaf cubes of half that edge, twelve lines each, come to
  // 120.06.
  EXPECT_NEAR(length, 12 * 2.001 + 8 * 12 * 1.0005, 1e-5);
  EXPECT_EQ(root.firstQuery, 0);
  // A null view has to be accepted without a crash.
  root.Draw(&root, nullptr);
}

}  // namespace
