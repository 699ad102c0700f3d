#include <gtest/gtest.h>

#include <vector>

#include "forces/force_swirling.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using Zone = HighFrequencyZonesFinder::Zone;

struct Expected {
  std::int32_t first[3], end[3];
  std::int32_t count;
  double sum;
};

// An 8^3 grid of spacing 0.5.
GridSpace Space() {
  GridSpace space;
  space.Setup(VecInt3D(8, 8, 8), V{4, 4, 4}, 0.5f, V{});
  return space;
}

TEST(HighFrequencyZonesFinder, SamplesGrowZonesAndMergingJoinsThoseThatMeet) {
  const struct {
    const char* name;
    std::vector<V> samples;
    bool merge;
    std::vector<Expected> zones;
  } cases[] = {
      {"one sample", {{2.5, 3.2, 1.9}}, false, {{{2, 3, 1}, {3, 4, 2}, 1, 1.0}}},
      {"a row joins one zone", {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}}, false, {{{1, 1, 1}, {4, 2, 2}, 3, 6.0}}},
      {"outside the grid", {{8.0, 1, 1}, {-1.5, 1, 1}, {1, 1, 1}}, false, {{{1, 1, 1}, {2, 2, 2}, 1, 3.0}}},
      {"apart stay apart", {{1, 1, 1}, {6, 6, 6}}, true, {{{1, 1, 1}, {2, 2, 2}, 1, 1.0}, {{6, 6, 6}, {7, 7, 7}, 1, 2.0}}},
      {"a gap of one cell merges", {{1, 1, 1}, {3, 1, 1}}, true, {{{1, 1, 1}, {4, 2, 2}, 2, 3.0}}},
      // The larger zone survives: the second (extent 5) takes the first (extent 3).
      {"the larger survives", {{1, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}}, true, {{{1, 1, 1}, {6, 2, 2}, 4, 10.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HighFrequencyZonesFinder f;
    f.Init(Space());
    double value = 1.0;
    for (const V& s : c.samples) f.AddSample(s, value++);
    if (c.merge) f.MergeZones();
    ASSERT_EQ(f.GetZones().size(), c.zones.size());
    for (std::size_t i = 0; i < c.zones.size(); ++i) {
      const Zone& z = *f.GetZones()[i];
      const Expected& e = c.zones[i];
      EXPECT_TRUE(z.active);
      for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(z.first[a], e.first[a]) << i << " axis " << a;
        EXPECT_EQ(z.end[a], e.end[a]) << i << " axis " << a;
      }
      EXPECT_EQ(z.count, e.count) << i;
      EXPECT_EQ(z.sum, e.sum) << i;
      // Every cell of a merged zone's box is the zone's.
      if (c.merge) {
        for (std::int32_t x = z.first[0]; x < z.end[0]; ++x) EXPECT_EQ(f.ZoneAt(x, z.first[1], z.first[2]), &z);
      }
    }
  }
}

// A sample just outside a zone's box on one axis gives the zone the empty cells of the box's
// extent on the other two axes there.
TEST(HighFrequencyZonesFinder, GrowthTakesTheBoxsFaceAtTheNewCell) {
  HighFrequencyZonesFinder f;
  f.Init(Space());
  f.AddSample({1, 1, 1}, 1.0);
  f.AddSample({1, 2, 1}, 1.0);  // joins through -y
  f.AddSample({2, 1, 1}, 1.0);  // joins through -x: x = 2 over y 1..2
  ASSERT_EQ(f.GetZones().size(), 1u);
  const Zone* z = f.GetZones()[0];
  EXPECT_EQ(f.ZoneAt(2, 2, 1), z) << "never sampled, but on the box's face";
  EXPECT_EQ(f.ZoneAt(2, 1, 2), nullptr);
  EXPECT_EQ(z->ExtentSum(), 5);
  EXPECT_EQ(z->count, 3);
}

TEST(HighFrequencyZonesFinder, BoxesAboveTheMinimumsInSpacingUnits) {
  HighFrequencyZonesFinder f;
  f.Init(Space());
  for (double x : {1.0, 2.0, 3.0}) f.AddSample({x, 1, 1}, 1.0);  // count 3, extent 5
  f.AddSample({6, 6, 6}, 1.0);                                   // count 1, extent 3
  const struct {
    std::int32_t count, extent;
    std::size_t boxes;
  } cases[] = {{0, 0, 2}, {1, 0, 1}, {2, 4, 1}, {3, 0, 0}, {0, 5, 0}, {0, 3, 1}};
  for (const auto& c : cases) EXPECT_EQ(f.ZoneBoxes(c.count, c.extent).size(), c.boxes) << c.count << " " << c.extent;
  const auto boxes = f.ZoneBoxes(1, 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].min, (V{0.75, 0.75, 0.75}));
  EXPECT_EQ(boxes[0].max, (V{2.25, 1.25, 1.25}));
  // Init starts over.
  f.Init(Space());
  EXPECT_TRUE(f.GetZones().empty());
  EXPECT_EQ(f.ZoneAt(1, 1, 1), nullptr);
}

}  // namespace
