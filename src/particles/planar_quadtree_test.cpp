/*
 * Checks the quadtree on small point sets whose boxes can be worked out by hand. Most tests fill
 * the points and the root's index list, build over known bounds, and inspect the nodes or query
 * them with circles. The box distance, the root box taken from a view and the lifetime of nodes
 * are tested separately, the last with a node type that counts its destructions.
 */
#include "particles/planar_quadtree.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/base_draw.h"
#include "hostkit/draw_recorder.h"

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::PlanarQuadtree;
using QUARN_GLOBAL::QUARN_TOLUM::Point2D;
using QUARN_GLOBAL::QUARN_TOLUM::QuadNode2D;

// Lists every point in the root. This has to come before a build, which takes its points from that
// list.
void Fill(PlanarQuadtree& t, std::vector<Point2D> pts) {
  t.points = std::move(pts);
  t.root.indices.clear();
  for (std::size_t i = 0; i < t.points.size(); ++i) t.root.indices.push_back(std::int32_t(i));
}

// Number of levels below the node, 0 for one without children.
int Depth(const QuadNode2D& n) {
  int d = 0;
  for (const auto& c : n.children) d = std::max(d, 1 + Depth(*c));
  return d;
}

TEST(PlanarQuadtree, FewPointsMakeTheRootALeaf) {
  PlanarQuadtree t;
  Fill(t, {{1, 1}, {3, 2}, {2, 3}});
  // Three points with a leaf size of 3: the limit is inclusive, so nothing is split.
  ASSERT_TRUE(t.BuildFromBounds({0, 0}, {4, 4}, 3));
  EXPECT_TRUE(t.root.leaf);
  EXPECT_TRUE(t.root.children.empty());
  EXPECT_EQ(t.root.indices, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_DOUBLE_EQ(t.root.centre.x, 2.0);
  EXPECT_DOUBLE_EQ(t.root.halfSize.y, 2.0);
  // A root that stayed a leaf still holds its indices, so they must be removed to get an empty
  // build.
  t.root.indices.clear();
  EXPECT_FALSE(t.BuildFromBounds({0, 0}, {4, 4}, 3));  // nothing to hold
}

TEST(PlanarQuadtree, ACentrePointGoesToAllFourChildren) {
  PlanarQuadtree t;
  // The centre (index 0) and one point in each quadrant; leaf size 1 splits once more below.
  Fill(t, {{2, 2}, {1, 1}, {3, 1}, {3, 3}, {1, 3}});
  // Five points exceed the leaf size of 2. Each child then gets the centre point and the one in
  // its own quadrant, exactly 2, and becomes a leaf.
  ASSERT_TRUE(t.BuildFromBounds({0, 0}, {4, 4}, 2));
  ASSERT_FALSE(t.root.leaf);
  ASSERT_EQ(t.root.children.size(), 4u);
  const Point2D centres[4] = {{1, 1}, {3, 1}, {3, 3}, {1, 3}};
  for (int q = 0; q < 4; ++q) {
    const QuadNode2D& c = *t.root.children[std::size_t(q)];
    EXPECT_TRUE(c.leaf);
    EXPECT_EQ(c.parent, &t.root);
    EXPECT_DOUBLE_EQ(c.centre.x, centres[q].x);
    EXPECT_DOUBLE_EQ(c.centre.y, centres[q].y);
    EXPECT_DOUBLE_EQ(c.halfSize.x, 1.0);
    // Index 0 comes first because each quadrant keeps the order of the list; point q + 1 was
    // placed in quadrant q.
    EXPECT_EQ(c.indices, (std::vector<std::int32_t>{0, q + 1}));
  }
}

TEST(PlanarQuadtree, DepthFourEndsTheSubdivision) {
  PlanarQuadtree t;
  Fill(t, std::vector<Point2D>(100, Point2D{0.7, 0.3}));  // one spot: splitting never separates them
  ASSERT_TRUE(t.BuildFromBounds({0, 0}, {1, 1}, 4));
  EXPECT_EQ(Depth(t.root), 4);
  // The spot never lies on a dividing line, so each level has a single child and following the
  // first one reaches the only leaf.
  const QuadNode2D* n = &t.root;
  while (!n->children.empty()) n = n->children[0].get();
  EXPECT_TRUE(n->leaf);
  EXPECT_EQ(n->indices.size(), 100u);
}

TEST(PlanarQuadtree, CircleQueriesFindTheLeavesTheyReach) {
  PlanarQuadtree t;
  Fill(t, {{1, 1}, {3, 1}, {3, 3}, {1, 3}, {1.2, 1.1}, {2.9, 3.1}});
  ASSERT_TRUE(t.BuildFromBounds({0, 0}, {4, 4}, 2));  // four leaves, one per quadrant
  std::vector<QuadNode2D*> found;
  t.root.CollectLeavesInCircle(found, {0.5, 0.5}, 0.2, false);  // inside quadrant 0 only
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], t.root.children[0].get());
  found.clear();
  // The corner shared by all four boxes is at distance 0 from each, so any radius would do.
  t.root.CollectLeavesInCircle(found, {2, 2}, 0.1, false);  // touches all four quadrants
  EXPECT_EQ(found.size(), 4u);
  found.clear();
  t.root.CollectLeavesInCircle(found, {2, 2}, 0.1, true);
  EXPECT_EQ(found.size(), 1u);
  found.clear();
  // The box ends at 4, so the circle's centre is 5 beyond it on both axes: 50 against a squared
  // radius of 1.
  t.root.CollectLeavesInCircle(found, {9, 9}, 1.0, false);
  EXPECT_TRUE(found.empty());

  // Marking finds the first reached leaf, depth first, and collecting clears the mark again.
  EXPECT_TRUE(t.root.MarkReachedLeaves({2, 2}, 0.1));
  t.root.CollectMarkedLeaves(found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0]->mark);
  // The marking search and the `firstOnly` search have to agree on which leaf comes first.
  std::vector<QuadNode2D*> first;
  t.root.CollectLeavesInCircle(first, {2, 2}, 0.1, true);
  EXPECT_EQ(found[0], first[0]);
  EXPECT_FALSE(t.root.MarkReachedLeaves({9, 9}, 1.0));
}

TEST(PlanarQuadtree, OverlapIsMeasuredFromTheBoxEdges) {
  QuadNode2D n;
  n.centre = {0, 0};
  n.halfSize = {1, 2};
  EXPECT_TRUE(n.OverlapsCircle({0.5, 0.5}, 0.0));  // inside: distance 0
  EXPECT_TRUE(n.OverlapsCircle({3, 0}, 2.0));      // 2 beyond the x edge, just reached
  EXPECT_FALSE(n.OverlapsCircle({3, 0}, 1.99));
  // 3^2 + 4^2 = 25, which a radius of 5 just meets and 4.9, squared 24.01, does not.
  EXPECT_TRUE(n.OverlapsCircle({4, 6}, 5.0));  // (3, 4) beyond the corner
  EXPECT_FALSE(n.OverlapsCircle({4, 6}, 4.9));
}

TEST(PlanarQuadtree, TheViewFrameGivesTheRootBox) {
  BaseDraw view;
  // A view 101 pixels wide and 61 high has a frame that spans 100 by 60 from first to last pixel,
  // hence the centre (50, 30).
  hostimpl::SetViewCamera(view, hostkit::LookAtCamera(Vector(0, 0, -10), Vector(0, 0, 0), 101, 61));
  PlanarQuadtree t;
  Fill(t, {{10, 10}});
  ASSERT_TRUE(t.BuildFromFrame(view, 4));
  EXPECT_DOUBLE_EQ(t.root.centre.x, 50.0);
  EXPECT_DOUBLE_EQ(t.root.centre.y, 30.0);
  EXPECT_DOUBLE_EQ(t.root.halfSize.x, 50.0);
}

// Counts destructions, so a freed tree shows each node went exactly once.
struct CountedNode : QuadNode2D {
  explicit CountedNode(int& count) : destroyed(count) {}
  ~CountedNode() override { ++destroyed; }
  // Shared by all nodes of a test and written in their destructors, so the counter must outlive
  // the tree.
  int& destroyed;
};

TEST(PlanarQuadtree, ClearingEmptiesANodeAndDestroyingTheRootFreesEachNodeOnce) {
  int destroyed = 0;
  {
    auto root = std::make_unique<CountedNode>(destroyed);
    auto* child = new CountedNode(destroyed);
    child->parent = root.get();
    child->children.push_back(std::make_unique<CountedNode>(destroyed));
    child->children.back()->parent = child;
    // Hands the raw pointer to the root, which deletes it from here on. Deletion goes through the
    // base class, so the count relies on its virtual destructor.
    root->children.emplace_back(child);
    root->children.push_back(std::make_unique<CountedNode>(destroyed));

    QuadNode2D& leaf = *child->children.back();
    leaf.leaf = true;
    leaf.indices = {4, 5, 6};
    const auto capacity = leaf.indices.capacity();
    leaf.Clear();
    EXPECT_FALSE(leaf.leaf);
    EXPECT_TRUE(leaf.indices.empty());
    EXPECT_EQ(leaf.indices.capacity(), capacity) << "storage kept";
    EXPECT_TRUE(leaf.children.empty());
    EXPECT_EQ(leaf.parent, nullptr);
    EXPECT_EQ(destroyed, 0);

    // Destroys the node that `leaf` refers to, so the reference must not be used after this.
    child->Clear();
    EXPECT_EQ(destroyed, 1) << "its leaf went with it";
  }
  // One was already counted when the child was cleared; the child, its sibling and the root add
  // three.
  EXPECT_EQ(destroyed, 4) << "root, both children and the cleared leaf, once each";
}

}  // namespace
