/*
 * Checks the bucket kd-tree's queries against slower reference answers: a linear scan over the
 * points, and a heap walk through the node tree. Most tests build a tree from seeded points, query
 * it through a thread slot or a stack-only walk, and compare distances exactly, so the reference
 * has to round as the tree does. A replaced global allocator shares one atomic limit with the two
 * tests about refused memory; they raise it just around the call under test and clear it before
 * checking anything. A recursive walk over the nodes checks the shape of the tree separately from
 * its answers.
 */
#include "particles/particle_kdtree.h"

#include "core/frame_failures.h"
#include "particles/particle_factory.h"
#include "particles/point_kdtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

// When set, allocations larger than this are refused, as a system out of memory would refuse them.
// GCC takes the replaced pair below for a mismatch once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<std::size_t> gRefusedAbove{0};

// Replaces the allocator for the whole test program, so a limit left set would also hit the test
// framework and other threads. The comparison is strict: with the limit at 65536, a block of
// exactly 65536 bytes is still granted and one of 65537 throws.
void* operator new(std::size_t n) {
  const std::size_t refused = gRefusedAbove.load(std::memory_order_relaxed);
  if (refused > 0 && n > refused) throw std::bad_alloc();
  // malloc(0) may return null, which would be taken for a lack of memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Paired with the deletes below, as the plain one is.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // Going through the throwing form applies the same limit to nothrow requests. The exception has
  // to be caught here because leaving a noexcept function with it would end the program.
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Memory from the operators above comes from malloc, so it has to go back through free. The
// default array forms forward to these plain ones and need no replacement.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::QUARN_TOLUM::KdNeighbour;
using QUARN_GLOBAL::QUARN_TOLUM::KdPointFilter;
using QUARN_GLOBAL::QUARN_TOLUM::ParticleKdTree;
using Result = ParticleKdTree::Result;
using QUARN_GLOBAL::QUARN_TOLUM::ParticleFactory;
namespace ParticleFlag = QUARN_GLOBAL::QUARN_TOLUM::ParticleFlag;
using QUARN_GLOBAL::QUARN_TOLUM::ParticlePropertyId;
using QUARN_GLOBAL::QUARN_TOLUM::TolumParticle;

// The tree's own distance expression, so that ties and cut-offs compare exactly.
double Dist2(const Vec3D<double>& a, const Vec3D<double>& p) {
  // The order y, x, z matters: floating-point addition is not associative, and another order could
  // change the last bit, break the exact comparisons and move a point across the strict radius
  // cut.
  const double dx = a.x - p.x, dy = a.y - p.y, dz = a.z - p.z;
  return dy * dy + dx * dx + dz * dz;
}

// The fixed seed gives the same points on each run of one build, so a failing query can be
// repeated. Coordinates lie in [0, 1), which the radii and the expected hit counts in the tests
// rely on.
std::vector<Vec3D<double>> RandomPoints(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Vec3D<double>> pts(static_cast<std::size_t>(n));
  for (auto& p : pts) p = Vec3D<double>(u(gen), u(gen), u(gen));
  return pts;
}

// Every point within the radius, nearest first.
std::vector<Result> BruteForce(const std::vector<Vec3D<double>>& pts, const Vec3D<double>& q, double r2) {
  std::vector<Result> out;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const double d = Dist2(pts[i], q);
    if (d < r2) out.push_back(Result{std::int32_t(i), d});
  }
  // The stable sort leaves points at equal distance in index order. The tree need not order ties
  // that way, so tests with coincident points compare distances, or sorted indices, instead of
  // positions in the list.
  std::stable_sort(out.begin(), out.end(), [](const Result& a, const Result& b) { return a.distance2 < b.distance2; });
  return out;
}

// Copies the results out, since the slot's own buffer is overwritten by its next query. The
// sentinel lies past the result count and is left out.
std::vector<Result> Found(const ParticleKdTree& tree, int slot) {
  const Result* r = tree.GetResults(slot);
  return std::vector<Result>(r, r + tree.GetResultCount(slot));
}

// Totals gathered by CheckNode over one walk. They are added to and never reset, so each walk
// needs a fresh Shape; the root counts as depth 0.
struct Shape {
  int leaves = 0, inner = 0, points = 0, maxLeaf = 0, depth = 0;
};

// Walks the tree, checking that splits separate their children and that no inner node hands its
// whole run to one child.
int CheckNode(const Node* node, Shape& s, int depth) {
  s.depth = std::max(s.depth, depth);
  // The walk stops at leaves and returns their point count, so the sum handed back at the root
  // must equal the number of points built in. A node that is not a leaf can only be a KdNode,
  // which makes the static cast below valid.
  if (auto* leaf = dynamic_cast<const KdLeaf*>(node)) {
    ++s.leaves;
    s.points += leaf->count;
    s.maxLeaf = std::max(s.maxLeaf, leaf->count);
    return leaf->count;
  }
  auto* inner = static_cast<const KdNode*>(node);
  ++s.inner;
  // Gathers the records of a child's whole subtree, not just of its next level, and holds them
  // against this node's split. It runs again at each inner node, so a point is checked against the
  // splits of all its ancestors.
  auto side = [&](const Node* child, bool low) {
    std::vector<const KdPointRecord*> recs;
    std::vector<const Node*> stack{child};
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      if (auto* l = dynamic_cast<const KdLeaf*>(n)) {
        for (int i = 0; i < l->count; ++i) recs.push_back(l->points + i);
      } else {
        auto* k = static_cast<const KdNode*>(n);
        stack.push_back(k->children->low);
        stack.push_back(k->children->high);
      }
    }
    for (auto* r : recs) {
      const double c = inner->axis == 0 ? r->x : inner->axis == 1 ? r->y : r->z;
      // Equality is allowed on both sides, because points lying exactly on the split may go to
      // either child; coincident points can only be divided that way.
      if (low) EXPECT_LE(c, inner->split);
      else EXPECT_GE(c, inner->split);
    }
  };
  side(inner->children->low, true);
  side(inner->children->high, false);
  const int lo = CheckNode(inner->children->low, s, depth + 1);
  const int hi = CheckNode(inner->children->high, s, depth + 1);
  // A run of one point leaves one child empty, so only runs of two or more must divide. If one
  // child could take the whole run, the build might make no progress and never reach the leaf
  // size.
  if (lo + hi >= 2) {
    EXPECT_LT(lo, lo + hi);
    EXPECT_LT(hi, lo + hi);
  }
  return lo + hi;
}

// Trees built while the system refuses every block over 64 KB: the build answers false and notes
// the refusal for the frame, naming the tree, so that a caller that goes on without the tree still
// fails its frame; with the memory there the same build succeeds and notes nothing.
TEST(ParticleKdTree, ATreeTheSystemRefusesFailsTheFrameNamingIt) {
  using QUARN_GLOBAL::QUARN_TOLUM::TakeBrokenOffWork;
  // The records alone need 20000 * 32 = 640000 bytes, far above the 65536-byte limit, so the build
  // is certain to meet a refusal. The points are made before the limit is set.
  const auto pts = RandomPoints(20000, 5);
  const auto n = std::int32_t(pts.size());
  ParticleKdTree particles;
  QUARN_GLOBAL::QUARN_TOLUM::PointKdTree points;
  const struct {
    const char* name;
    std::function<bool()> build;
  } trees[] = {{"particle tree", [&] { return particles.BuildFromPoints(pts.data(), nullptr, n, 0, 10, 1, 72); }},
               {"point tree", [&] { return points.Build(pts.data(), n); }}};
  for (const auto& t : trees) {
    SCOPED_TRACE(t.name);
    // Drains notes left by earlier work, so that the count read after the build belongs to this
    // build alone.
    TakeBrokenOffWork();
    gRefusedAbove = 64 << 10;
    const bool built = t.build();
    // The limit is lifted before the checks, whose messages and strings allocate too.
    gRefusedAbove = 0;
    std::string what;
    EXPECT_FALSE(built);
    EXPECT_EQ(TakeBrokenOffWork(&what), 1u);
    // rfind with position 0 can only match at the start, so this tests for a prefix without
    // searching the rest of the text.
    EXPECT_EQ(what.rfind("a neighbour tree (", 0), 0u) << what;
    // The same tree object is built again, so a refused build must leave it in a state from which
    // a new build can succeed.
    EXPECT_TRUE(t.build());
    EXPECT_EQ(TakeBrokenOffWork(), 0u);
  }
}

// A particle list the system refuses to grow, with every block over 64 KB refused: the append
// answers false or falls back, the particles are not the cell's, and the frame is failed naming
// the list; with the memory there the same append notes nothing.
TEST(ParticleFactory, AListTheSystemRefusesToGrowFailsTheFrameNamingIt) {
  const struct {
    const char* name;
    std::function<void(ParticleFactory&, std::vector<TolumParticle*>&)> append;
  } appends[] = {
      {"made", [](ParticleFactory& f, std::vector<TolumParticle*>& l) { f.AppendMade(l, 0); }},
      {"shared",
       [](ParticleFactory& f, std::vector<TolumParticle*>& l) {
         std::vector<TolumParticle*>* lists[] = {&l};
         f.AppendStagedShared(lists, [](std::vector<TolumParticle*>* p) -> auto& { return *p; }, 0, 2);
       }},
  };
  for (const auto& a : appends) {
    SCOPED_TRACE(a.name);
    for (const bool refused : {true, false}) {
      ParticleFactory f;
      f.ResizeCells(1, false);
      std::vector<TolumParticle*> made;
      // 10000 pointers take 80000 bytes on a 64-bit platform, more than the 65536 allowed, so one
      // list holding them cannot be allocated while the limit is on. The source list grows before
      // the limit is set.
      for (int i = 0; i < 10000; ++i) made.push_back(new TolumParticle(Vec3D<double>(i, 0, 0)));
      QUARN_GLOBAL::QUARN_TOLUM::TakeBrokenOffWork();
      if (refused) gRefusedAbove = 64 << 10;
      a.append(f, made);
      gRefusedAbove = 0;
      std::string what;
      const std::size_t noted = QUARN_GLOBAL::QUARN_TOLUM::TakeBrokenOffWork(&what);
      // The source list must end up empty on both paths: after a refusal, too, the caller is not
      // left with pointers to append a second time.
      EXPECT_TRUE(made.empty());
      if (refused) {
        EXPECT_EQ(f.GetFirstCellCount(), 0);
        // At least one note rather than exactly one, as an append may run into more than one
        // refusal.
        EXPECT_GE(noted, 1u);
        EXPECT_EQ(what.rfind("a particle list (", 0), 0u) << what;
      } else {
        EXPECT_EQ(f.GetFirstCellCount(), 10000);
        EXPECT_EQ(noted, 0u);
      }
    }
  }
}

TEST(ParticleKdTree, MatchesBruteForceOnRandomPoints) {
  const auto pts = RandomPoints(100000, 7);
  const auto queries = RandomPoints(150, 11);
  const double radii[] = {0.01, 0.03, 0.06};
  // In 100000 points of the unit cube a radius of 0.06 holds about 90, one of 0.03 about 11 and
  // one of 0.01 less than one. So 72 cuts only the widest query, 8 also the middle one, and 5000
  // leaves room for everything.
  const int limits[] = {1, 8, 72, 5000};
  ParticleKdTree tree;
  ASSERT_TRUE(tree.BuildFromPoints(pts.data(), nullptr, std::int32_t(pts.size()), 0, 10, 1, 72));
  Shape shape;
  EXPECT_EQ(CheckNode(tree.GetRoot(), shape, 0), 100000);
  EXPECT_LE(shape.maxLeaf, 10);

  for (const auto& q : queries) {
    // One scan at the largest radius serves the smaller ones as well: filtering its sorted list
    // keeps the order, which saves two scans of 100000 points per query.
    const auto all = BruteForce(pts, q, radii[2] * radii[2]);
    for (double r : radii) {
      std::vector<Result> within;
      for (const auto& x : all)
        if (x.distance2 < r * r) within.push_back(x);
      for (int limit : limits) {
        // The limit changes on the built tree without a rebuild; only the slots' buffers are sized
        // anew.
        tree.SetMaxNeighbours(limit);
        tree.QueryNearest(q, r * r, 0);
        const auto got = Found(tree, 0);
        const std::size_t want = std::min<std::size_t>(within.size(), std::size_t(limit));
        ASSERT_EQ(got.size(), want) << "r " << r << " limit " << limit;
        for (std::size_t k = 0; k < want; ++k) {
          EXPECT_EQ(got[k].index, within[k].index);
          EXPECT_EQ(got[k].distance2, within[k].distance2);
        }
        // A sentinel is promised only when the limit was not reached. With a full list there is no
        // such entry to read.
        if (want < std::size_t(limit)) {
          EXPECT_EQ(tree.GetResults(0)[want].index, -1);
        }
      }
    }
  }
}

// Queries from outside the points' box: the distance to the box is shared out per axis, so a
// point just inside the radius is found from any side (a single point is the sharpest case).
TEST(ParticleKdTree, QueriesFromOutsideTheBoxMatchBruteForce) {
  struct Case {
    int points;
    double radius;
  };
  for (const Case& c : {Case{1, 0.25}, Case{40, 0.3}, Case{3000, 0.2}}) {
    const auto pts = RandomPoints(c.points, 5);
    std::mt19937 gen(17);
    // Queries range 0.3 beyond the unit cube on each side, so they can lie outside on one, two or
    // three axes at once. The limit of 5000 exceeds the largest set of 3000 points, so nothing is
    // cut.
    std::uniform_real_distribution<double> u(-0.3, 1.3);
    ParticleKdTree tree;
    ASSERT_TRUE(tree.BuildFromPoints(pts.data(), nullptr, std::int32_t(pts.size()), 0, 4, 1, 5000));
    for (int q = 0; q < 300; ++q) {
      const Vec3D<double> at(u(gen), u(gen), u(gen));
      tree.QueryNearest(at, c.radius * c.radius, 0);
      const auto got = Found(tree, 0);
      const auto want = BruteForce(pts, at, c.radius * c.radius);
      ASSERT_EQ(got.size(), want.size()) << c.points << " points, query " << q;
      for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].distance2, want[k].distance2);
    }
  }
}

TEST(ParticleKdTree, CoincidentPointsSplitInHalvesAndAllAreFound) {
  // 3000 points on one spot among 2000 scattered ones.
  auto pts = RandomPoints(2000, 3);
  const Vec3D<double> spot(0.25, 0.5, 0.75);
  // The crowd takes indices 2000 to 4999, which the check on cut answers below uses to recognise
  // it.
  for (int i = 0; i < 3000; ++i) pts.push_back(spot);
  ParticleKdTree tree;
  ASSERT_TRUE(tree.BuildFromPoints(pts.data(), nullptr, std::int32_t(pts.size()), 0, 10, 2, 72));
  Shape shape;
  EXPECT_EQ(CheckNode(tree.GetRoot(), shape, 0), 5000);
  EXPECT_LE(shape.maxLeaf, 10);
  // No coordinate separates 3000 equal points, so the tree must divide the run by count. Peeling
  // off one point per level would give a depth in the thousands; this bound rules that out.
  EXPECT_LT(shape.depth, 64);

  struct Q {
    double r;
    int limit;
  };
  // The tiny radius reaches the crowd alone: limits 72 and 1 cut among 3000 ties, while 4000 takes
  // them all. With 0.05 a few scattered points may join in, and the limit of 1 must still keep one
  // from the crowd.
  for (const Q& c : {Q{1e-9, 72}, Q{1e-9, 1}, Q{1e-9, 4000}, Q{0.05, 4000}, Q{0.05, 1}}) {
    SCOPED_TRACE(testing::Message() << "r " << c.r << " limit " << c.limit);
    tree.SetMaxNeighbours(c.limit);
    tree.QueryNearest(spot, c.r * c.r, 1);
    const auto got = Found(tree, 1);
    const auto want = BruteForce(pts, spot, c.r * c.r);
    ASSERT_EQ(got.size(), std::min<std::size_t>(want.size(), std::size_t(c.limit)));
    // Equal distances at the cut-off may keep any of the tied points; the distances must agree.
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].distance2, want[k].distance2);
    // Equal sizes mean nothing was cut, so both answers must hold the same set of points. The
    // indices are sorted because the order among ties may differ.
    if (got.size() == want.size()) {
      std::vector<int> a, b;
      for (auto& x : got) a.push_back(x.index);
      for (auto& x : want) b.push_back(x.index);
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b);
    } else {
      // In a cut answer the limit is below 3000, so the points at distance zero fill it and no
      // scattered point may appear.
      for (auto& x : got) EXPECT_GE(x.index, 2000);
    }
  }
}

TEST(ParticleKdTree, AllPointsOnOneSpotEndInHalves) {
  std::vector<Vec3D<double>> pts(1000, Vec3D<double>(1, 2, 3));
  ParticleKdTree tree;
  ASSERT_TRUE(tree.BuildFromPoints(pts.data(), nullptr, 1000, 0, 10, 1, 72));
  EXPECT_EQ(tree.GetRoot()->split, 3.0);  // zero extent on every axis: z
  Shape shape;
  EXPECT_EQ(CheckNode(tree.GetRoot(), shape, 0), 1000);
  EXPECT_LE(shape.maxLeaf, 10);
  // Six halvings leave runs of 15 or 16, still above the leaf size of 10, so a seventh is needed
  // and is enough.
  EXPECT_LE(shape.depth, 7);  // 1000 halved down to runs of 7 or 8
}

// The root is an inner node even when one leaf could hold everything, so callers can use its
// children without checking its kind.
TEST(ParticleKdTree, SinglePointIsAnInnerNodeWithOneEmptyLeaf) {
  const Vec3D<double> p(1, 1, 1);
  ParticleKdTree tree;
  ASSERT_TRUE(tree.BuildFromPoints(&p, nullptr, 1, 0, 10, 1, 72));
  const KdNode* root = tree.GetRoot();
  ASSERT_NE(root, nullptr);
  auto* low = dynamic_cast<const KdLeaf*>(root->children->low);
  auto* high = dynamic_cast<const KdLeaf*>(root->children->high);
  ASSERT_TRUE(low && high);
  EXPECT_EQ(low->count + high->count, 1);
  EXPECT_EQ(std::min(low->count, high->count), 0);
  // The point is exactly 0.5 away, a squared distance of 0.25. As the radius is exclusive, the
  // bound needs the small addition to let it in.
  tree.QueryNearest(Vec3D<double>(1, 1, 1.5), 0.5 * 0.5 + 1e-12, 0);
  ASSERT_EQ(tree.GetResultCount(0), 1);
  EXPECT_EQ(tree.GetResults(0)[0].index, 0);
  EXPECT_EQ(tree.GetResults(0)[1].index, -1);  // sentinel follows
}

TEST(ParticleKdTree, SplitSlidesToTheNearestCoordinate) {
  // One point at x = 0 and 30 in [0.99, 1]: the root cut at 0.5 isolates x = 0, the high child's
  // box [0.5, 1] cuts at 0.75, below every point, so it slides to the smallest x.
  std::vector<Vec3D<double>> pts{Vec3D<double>(0, 0, 0)};
  // The first of these is 0.99 + 0, exactly the literal 0.99, which lets the slid split be
  // compared with equality below.
  for (int i = 0; i < 29; ++i) pts.push_back(Vec3D<double>(0.99 + i * 1e-4, 0, 0));
  pts.push_back(Vec3D<double>(1, 0, 0));
  ParticleKdTree tree;
  ASSERT_TRUE(tree.BuildFromPoints(pts.data(), nullptr, std::int32_t(pts.size()), 0, 10, 1, 72));
  const KdNode* root = tree.GetRoot();
  EXPECT_EQ(root->split, 0.5);
  auto* high = dynamic_cast<const KdNode*>(root->children->high);
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(high->split, 0.99);
  auto* nearLeaf = dynamic_cast<const KdLeaf*>(high->children->low);
  ASSERT_NE(nearLeaf, nullptr);
  // The low leaf gets just the point the split slid to. That keeps both children non-empty, where
  // the midpoint 0.75 would have left the low one without points.
  EXPECT_EQ(nearLeaf->count, 1);
  Shape shape;
  EXPECT_EQ(CheckNode(root, shape, 0), 31);
}

// The first point has squared distance 0.25, equal to the squared radius, and is left out. The
// second, closer by 1e-12, is the only result.
TEST(ParticleKdTree, RadiusIsExclusive) {
  const std::vector<Vec3D<double>> pts{Vec3D<double>(0.5, 0, 0), Vec3D<double>(0, 0.5 - 1e-12, 0)};
  ParticleKdTree tree;
  ASSERT_TRUE(tree.BuildFromPoints(pts.data(), nullptr, 2, 0, 10, 1, 8));
  std::vector<KdNeighbour> out;
  tree.CollectNeighbours(Vec3D<double>(0, 0, 0), 0.5, out, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].index, 1);
  EXPECT_DOUBLE_EQ(out[0].distance, 0.5 - 1e-12);
}

TEST(ParticleKdTree, CollectAppendsAndFilterIndicesCountOnlyPassingItems) {
  std::vector<Vec3D<double>> pts;
  for (int i = 0; i < 20; ++i) pts.push_back(Vec3D<double>(i, 0, 0));
  KdPointFilter filter;
  for (int i = 0; i < 20; i += 2) filter.SetBit(i);  // even items: 10 pass
  // SetBit does not touch the count, so it is set by hand and must agree with the number of bits.
  filter.count = 10;
  ParticleKdTree tree;
  ASSERT_TRUE(tree.BuildFromPoints(pts.data(), &filter, 20, 0, 4, 1, 72));
  EXPECT_EQ(tree.GetPointCount(), 10);
  EXPECT_EQ(tree.GetPosition(3).x, 6.0);

  std::vector<KdNeighbour> out{KdNeighbour{99, 0, 0}};
  // Items 5, 6 and 7 lie within 1.5 of 6.2, but 5 and 7 are filtered out, and the passing items 4
  // and 8 are 2.2 and 1.8 away. One result remains, appended behind the entry already there.
  tree.CollectNeighbours(Vec3D<double>(6.2, 0, 0), 1.5, out, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].index, 99);  // kept
  EXPECT_EQ(out[1].index, 3);   // item 6 is the fourth passing item

  // A start offset: item 5 onward, point indices from 0.
  ASSERT_TRUE(tree.BuildFromPoints(pts.data(), nullptr, 5, 5, 4, 1, 72));
  out.clear();
  // The range covers items 5 to 9, so the item at x = 7 is point 7 - 5 = 2. Rebuilding without a
  // filter must also drop the earlier filtered points.
  tree.CollectNeighbours(Vec3D<double>(7, 0, 0), 0.5, out, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].index, 2);
}

TEST(ParticleKdTree, SlotsBeyondTheThreadCountAndEmptyBuildsFindNothing) {
  const auto pts = RandomPoints(100, 5);
  ParticleKdTree tree;
  ASSERT_TRUE(tree.BuildFromPoints(pts.data(), nullptr, 100, 0, 10, 2, 72));
  EXPECT_EQ(tree.GetThreadCount(), 2);
  std::vector<KdNeighbour> out;
  // With two threads the slots are 0 and 1, so 2 is the first index past the end and -1 lies
  // before the start. The radius of 10 covers every point, so only the slot can explain an empty
  // answer.
  tree.CollectNeighbours(pts[0], 10.0, out, 2);
  tree.CollectNeighbours(pts[0], 10.0, out, -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(tree.GetResultCount(2), 0);

  ParticleKdTree empty;
  EXPECT_FALSE(empty.BuildFromPoints(pts.data(), nullptr, 0, 0, 10, 1, 72));
  empty.CollectNeighbours(pts[0], 10.0, out, 0);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(empty.BuildFromPoints(nullptr, nullptr, 100, 0, 10, 1, 72));
}

TEST(ParticleKdTree, NonNumericCoordinatesStillBuild) {
  auto pts = RandomPoints(200, 9);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Comparisons with NaN are false and infinite coordinates make infinite extents, both of which
  // can upset splitting. Each third point is replaced, starting at 0, so point 1 stays ordinary
  // and must find itself first at distance zero.
  for (int i = 0; i < 200; i += 3) pts[std::size_t(i)] = Vec3D<double>(nan, i % 2 ? inf : -inf, nan);
  ParticleKdTree tree;
  ASSERT_TRUE(tree.BuildFromPoints(pts.data(), nullptr, 200, 0, 10, 1, 72));
  std::vector<KdNeighbour> out;
  tree.CollectNeighbours(pts[1], 0.2, out, 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].index, 1);
}

TEST(ParticleKdTree, CopyOwnsItsStorage) {
  const auto pts = RandomPoints(3000, 13);
  auto original = std::make_unique<ParticleKdTree>();
  ASSERT_TRUE(original->BuildFromPoints(pts.data(), nullptr, 3000, 0, 10, 2, 16));
  original->QueryNearest(pts[10], 0.01, 0);
  const auto want = Found(*original, 0);
  ParticleKdTree copy(*original);
  ParticleKdTree assigned;
  assigned = *original;
  // The original is destroyed before the copies are queried, so they cannot lean on its nodes,
  // points or buffers.
  original.reset();
  for (ParticleKdTree* t : {&copy, &assigned}) {
    EXPECT_EQ(t->GetMaxNeighbours(1), 16);
    // Slot 1 was not queried before copying, so the answer has to come from a new walk and not
    // from copied results.
    t->QueryNearest(pts[10], 0.01, 1);
    const auto got = Found(*t, 1);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].index, want[k].index);
  }
}

TEST(ParticleKdTree, ParticleSourcesIndexPositionsOrAVectorProperty) {
  ParticleFactory f;
  f.ResizeCells(1, false);
  std::vector<TolumParticle*> list;
  for (int i = 0; i < 6; ++i) {
    auto* p = new TolumParticle(Vec3D<double>(i + 1, 0, 0));
    // Particles 1, 3 and 5 get a vector 10 away from their position in y, so a hit shows which of
    // the two was indexed.
    if (i % 2) p->SetVector(Vec3D<double>(i + 1, 10, 0), 29);  // odd particles carry a centre
    if (i >= 3) p->flags |= ParticleFlag::Surface;
    ASSERT_TRUE(f.AddParticle(p, 0));
    list.push_back(p);
  }
  // The null goes straight into the cell as its seventh entry, index 6, while `list` keeps six.
  // The builds over 7 items therefore read the cell and those over 6 stop before it.
  f.GetCell(0)->push_back(nullptr);  // an empty slot reads as the origin

  struct Case {
    const char* name;
    std::int32_t property;
    Vec3D<double> query;
    std::int32_t want;
  };
  for (const Case& c : {Case{"positions", ParticlePropertyId::Position, Vec3D<double>(4, 0, 0), 3},
                        Case{"centres where present", 29, Vec3D<double>(4, 10, 0), 3},
                        Case{"position without a centre", 29, Vec3D<double>(3, 0, 0), 2},
                        Case{"empty slot at the origin", ParticlePropertyId::Position, Vec3D<double>(0, 0, -0.1), 6}}) {
    SCOPED_TRACE(c.name);
    ParticleKdTree fromFactory, fromList;
    ASSERT_TRUE(fromFactory.Build(&f, nullptr, 7, 0, 2, 1, 1, c.property));
    ASSERT_TRUE(fromList.BuildFromParticleList(f.GetCell(0), nullptr, 7, 0, 2, 1, 1, c.property));
    for (ParticleKdTree* t : {&fromFactory, &fromList}) {
      // The squared bound of 0.02 reaches about 0.14, while the particles are at least 1 apart, so
      // just the intended one can match. The origin query lies 0.1 away, giving 0.01.
      t->QueryNearest(c.query, 0.02, 0);
      ASSERT_EQ(t->GetResultCount(0), 1);
      EXPECT_EQ(t->GetResults(0)[0].index, c.want);
    }
  }

  // Surface-marked particles only: items 3, 4, 5 become points 0, 1, 2.
  KdPointFilter surface;
  surface.particles = &f;
  surface.particleList = f.GetCell(0);
  surface.count = 3;
  ParticleKdTree fromFactory, fromList;
  ASSERT_TRUE(fromFactory.Build(&f, &surface, 6, 0, 2, 1, 8, ParticlePropertyId::Position));
  // The filter looks at the cell while the build reads `list`. That works because both hold the
  // same particles at the same offsets.
  ASSERT_TRUE(fromList.BuildFromParticleList(&list, &surface, 6, 0, 2, 1, 8, ParticlePropertyId::Position));
  for (ParticleKdTree* t : {&fromFactory, &fromList}) {
    EXPECT_EQ(t->GetPointCount(), 3);
    EXPECT_EQ(t->GetPosition(0).x, 4.0);
    // Item 4 stands at x = 5 and is the second marked particle, hence point 1. Its neighbours at 4
    // and 6 are more than 0.5 away.
    t->QueryNearest(Vec3D<double>(5.1, 0, 0), 0.25, 0);
    ASSERT_EQ(t->GetResultCount(0), 1);
    EXPECT_EQ(t->GetResults(0)[0].index, 1);
  }
  EXPECT_FALSE(fromFactory.Build(nullptr, nullptr, 0, 0, 2, 1, 8, ParticlePropertyId::Position));
}

TEST(ParticleKdTree, ConcurrentSlotsGiveTheSingleThreadAnswers) {
  const auto pts = RandomPoints(20000, 17);
  const auto queries = RandomPoints(800, 19);
  ParticleKdTree tree;
  ASSERT_TRUE(tree.BuildFromPoints(pts.data(), nullptr, 20000, 0, 10, 8, 32));
  std::vector<std::vector<std::int32_t>> serial(queries.size()), parallel(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    tree.QueryNearest(queries[i], 0.003, 0);
    for (const auto& r : Found(tree, 0)) serial[i].push_back(r.index);
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      // Thread t takes queries t, t + 8, t + 16 and so on, so each element of `parallel` has a
      // single writer and needs no lock. The outer vector has its full size beforehand and is not
      // resized while the threads run.
      for (std::size_t i = std::size_t(t); i < queries.size(); i += 8) {
        tree.QueryNearest(queries[i], 0.003, t);
        for (const auto& r : Found(tree, t)) parallel[i].push_back(r.index);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(serial, parallel);
}

}  // namespace

// The stack-only walks against brute force, from inside and outside the points' box, on a copy as
// well as on the original, and on points that coincide.
TEST(ParticleKdTree, BoundedWalksMatchBruteForce) {
  auto pts = RandomPoints(20000, 23);
  for (int i = 0; i < 100; ++i) pts.push_back(Vec3D<double>(0.5, 0.5, 0.5));  // one crowded spot
  ParticleKdTree built;
  ASSERT_TRUE(built.BuildFromPoints(pts.data(), nullptr, std::int32_t(pts.size()), 0, 10, 1, 2));
  // The tree is built with a neighbour limit of 2, which must not shorten these walks. The copy is
  // const, as the walks change nothing in the tree.
  const ParticleKdTree copy(built);
  std::mt19937 gen(31);
  std::uniform_real_distribution<double> u(-0.2, 1.2);
  std::vector<Vec3D<double>> queries{Vec3D<double>(0.5, 0.5, 0.5), Vec3D<double>(0.5, 0.5, 0.51)};
  for (int q = 0; q < 200; ++q) queries.emplace_back(u(gen), u(gen), u(gen));
  for (const ParticleKdTree* tree : {static_cast<const ParticleKdTree*>(&built), &copy}) {
    for (const auto& q : queries) {
      // A radius of 0 must find nothing, even for the query on the crowded spot, since a distance
      // of zero is not below zero.
      for (double r : {0.0, 0.02, 0.05, 0.3}) {
        const auto want = BruteForce(pts, q, r * r);
        for (int limit : {0, 1, 30, 72, 100000})
          ASSERT_EQ(tree->CountWithin(q, r * r, limit), std::min<int>(int(want.size()), limit)) << r << " " << limit;
        // The preset values cannot come from a search, so they show whether a failed one wrote to
        // its result.
        Result nearest{-7, -1.0};
        ASSERT_EQ(tree->NearestWithin(q, r * r, nearest), !want.empty());
        if (!want.empty()) {
          EXPECT_EQ(nearest.distance2, want[0].distance2);
          // Several points may share the smallest distance, so the index itself is not fixed; the
          // point it names must have that distance.
          EXPECT_EQ(Dist2(pts[std::size_t(nearest.index)], q), want[0].distance2);
        } else {
          EXPECT_EQ(nearest.index, -7);  // untouched
        }
        // The entry placed first shows that the walk appends rather than clears, and the
        // comparison below starts behind it.
        std::vector<Result> all{Result{-1, 0.0}};
        tree->CollectWithin(q, r * r, all);
        ASSERT_EQ(all.size(), want.size() + 1);
        std::vector<std::int32_t> got, expected;
        for (std::size_t k = 1; k < all.size(); ++k) got.push_back(all[k].index);
        for (const Result& w : want) expected.push_back(w.index);
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
      }
    }
  }
  ParticleKdTree empty;
  Result none{};
  EXPECT_EQ(empty.CountWithin(Vec3D<double>(), 1.0, 72), 0);
  EXPECT_FALSE(empty.NearestWithin(Vec3D<double>(), 1.0, none));
}

namespace {

// The heap walk over the whole tree, as every nearest-first answer was once made: it settles the
// order of equal keys and which of them the limit keeps.
std::vector<Result> HeapAnswer(const ParticleKdTree& tree, const Vec3D<double>& q, double r2, std::int32_t limit) {
  // Heap entries are numbered from 1, so slot 0 stays unused and the limit needs one extra entry.
  std::vector<NeighbourHeap::Entry> entries(std::size_t(limit) + 1);
  NeighbourHeap heap;
  heap.capacity = limit;
  heap.entries = entries.data();
  // An entry with index -1 and key r2 goes in first, so the largest key starts as the search bound
  // and only points strictly inside the radius can enter.
  heap.Push(-1, r2);
  Vec3D<double> lo, hi;
  tree.GetBounds(lo, hi);
  const double p[3] = {q.x, q.y, q.z}, l[3] = {lo.x, lo.y, lo.z}, h[3] = {hi.x, hi.y, hi.z};
  // Each offset is the signed distance to the box on its axis, zero when p lies within it. With a
  // low side of 0 and p at -1.5 the offset is -1.5 and adds 2.25 to d.
  double offsets[3] = {0, 0, 0}, d = 0.0;
  for (int a = 0; a < 3; ++a) {
    if (p[a] < l[a]) offsets[a] = p[a] - l[a];
    if (p[a] > h[a]) offsets[a] = p[a] - h[a];
    d += offsets[a] * offsets[a];
  }
  tree.GetRoot()->Query(d, heap, p, offsets);
  std::vector<Result> out(std::size_t(heap.count));
  // Entry 1 has the largest key, so the answer is filled from the back. The last entry then moves
  // to the top and sinks into place; with three entries the positions written are 2, 1 and 0.
  for (std::int32_t i = heap.count - 1; i >= 0; --i) {
    out[std::size_t(i)] = Result{heap.entries[1].index, heap.entries[1].key};
    heap.entries[1] = heap.entries[heap.count];
    if (--heap.count > 0) heap.SiftDown(1, heap.count);
  }
  // If the starting entry is still in the heap it comes out first and lands at the back, as its
  // key r2 is above the distance of any point found.
  if (!out.empty() && out.back().index == -1) out.pop_back();
  return out;
}

}  // namespace

// Lattices give many equal keys, jittered points none; limits below the count within the radius
// take the heap's cut, limits above it the sorted answer. Far from the origin the walks' float
// boxes are coarser than the spacing, or beyond the float range.
TEST(ParticleKdTree, NearestFirstMatchesTheHeapWalkWithTiesAndLimits) {
  struct Case {
    const char* name;
    double jitter;
    double radius;
    std::int32_t limit;
    double offset = 0.0;
    double scale = 1.0;
  };
  // Around an inner lattice point a radius of 2.1 holds 33 points, below the limit of 72, and one
  // of 2.6 holds 81, so a limit of 40 cuts. In the last two cases floats step by 1 near 1e7, and
  // 1e39 exceeds their largest value of about 3.4e38.
  const Case cases[] = {
      {"lattice, all found", 0.0, 2.1, 72}, {"lattice, cut", 0.0, 2.6, 40},
      {"jittered, all found", 0.3, 2.1, 72}, {"jittered, cut", 0.3, 2.6, 40}, {"cut at one", 0.3, 2.6, 1},
      {"jittered, a hundred and more found", 0.3, 3.5, 200},
      {"finer than a float's step", 0.3, 2.6, 40, 1e7, 1e-3}, {"lattice beyond the float range", 0.0, 2.6, 40, -1e39, 1e30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-c.jitter, c.jitter);
    std::vector<Vec3D<double>> pts;
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) pts.emplace_back(i + u(gen), j + u(gen), k + u(gen));
    const auto place = [&](const Vec3D<double>& v) {
      return Vec3D<double>(c.offset + c.scale * v.x, c.offset + c.scale * v.y, c.offset + c.scale * v.z);
    };
    for (Vec3D<double>& p : pts) p = place(p);
    ParticleKdTree tree;
    ASSERT_TRUE(tree.BuildFromPoints(pts.data(), nullptr, std::int32_t(pts.size()), 0, 4, 1, c.limit));
    // Item 292 is the lattice point (4, 4, 4), as 292 = 4 * 64 + 4 * 8 + 4, and item 0 is a
    // corner. The point (3.5, 3.5, 3.5) is equally far from eight lattice points, and the last
    // query lies outside the lattice.
    const Vec3D<double> queries[] = {pts[0], pts[292], place(Vec3D<double>(3.5, 3.5, 3.5)),
                                     place(Vec3D<double>(-1.5, 3.0, 9.0))};
    for (const Vec3D<double>& q : queries) {
      // Distances grow with the scale, so the squared radius takes its square; otherwise the
      // scaled cases would reach a different number of neighbours.
      const double r2 = c.radius * c.radius * c.scale * c.scale;
      tree.QueryNearest(q, r2, 0);
      const std::vector<Result> got = Found(tree, 0), want = HeapAnswer(tree, q, r2, c.limit);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < got.size(); ++k) {
        // Indices must agree position by position even among equal distances, so both the order of
        // ties and the choice of those kept at the limit are fixed here.
        EXPECT_EQ(got[k].index, want[k].index) << k;
        EXPECT_EQ(got[k].distance2, want[k].distance2) << k;
      }
      if (std::int32_t(got.size()) < c.limit) {
        EXPECT_EQ(tree.GetResults(0)[got.size()].index, -1);
      }
    }
  }
}
