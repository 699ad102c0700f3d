/*
 * Exercises the channel factories, the deep copying of map sets, the mean of a grid and the
 * displacement of points through a velocity channel. Channels and grids made by the factories are
 * raw pointers, so a test deletes them itself unless a ScatteringMapSet has taken them over. The
 * displacement test uses a uniform field, for which the expected positions follow by hand.
 */
#include "rendering/render_channels.h"

#include <gtest/gtest.h>

#include <vector>

#include "rendering/velocity_displacer.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

TEST(RenderChannels, ScalarVectorAndLevelSetChannels) {
  RenderScalarChannel* s = CreateRenderScalarChannel(VecInt3D{4, 5, 6}, Vec3D<double>{1, 2, 3}, 0.5f, 60);
  ASSERT_NE(s, nullptr);
  const RenderGrid* g = s->GetGrid(0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Resolution(), (VecInt3D{4, 5, 6}));
  EXPECT_EQ(g->placement.origin, (Vec3D<double>{1, 2, 3}));
  EXPECT_EQ(s->GetKind(), 60);
  EXPECT_EQ(s->GetMaximum(), 1.0);
  EXPECT_NE(s->GetEmissionHandler(), nullptr);
  delete s;

  RenderVectorChannel* v = CreateRenderVectorChannel(VecInt3D{2, 2, 2}, Vec3D<double>{}, 1.0f, 60);
  ASSERT_NE(v, nullptr);
  for (int c = 0; c < 3; ++c) ASSERT_NE(v->GetGrid(c), nullptr);
  delete v;

  RenderLevelsetChannel* l = CreateRenderLevelsetChannel(VecInt3D{2, 2, 2}, Vec3D<double>{}, 1.0f);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->GetTypeId(), kTypeLevelsetChannel);
  EXPECT_EQ(l->GetKind(), 13);
  // The literal is the largest finite double, the upper end of the level set's range.
  EXPECT_EQ(l->GetGrid(0)->maxValue, 1.7976931348623157e308);
  delete l;

  // 2^20 cells per axis are 2^60 cells, or 2^63 bytes of doubles, one more than a signed 64-bit
  // size can hold. The request has to end in null.
  EXPECT_EQ(CreateRenderScalarChannel(VecInt3D{1 << 20, 1 << 20, 1 << 20}, Vec3D<double>{}, 1.0f, 60), nullptr);
}

TEST(RenderChannels, MapSetsCopyDeepAndNullsAsNulls) {
  ScatteringMapSet a;
  a.map = CreateRenderScalarChannel(VecInt3D{3, 3, 3}, Vec3D<double>{}, 1.0f, 60);
  a.firstCopy = CreateRenderScalarChannel(VecInt3D{3, 3, 3}, Vec3D<double>{}, 1.0f, 60);
  ASSERT_TRUE(a.map && a.firstCopy);
  a.map->GetGrid(0)->At(1, 1, 1) = 0.75;
  // Constructs two elements from the same set, so each must hold channels of its own.
  std::vector<ScatteringMapSet> sets(2, a);
  for (const ScatteringMapSet& b : sets) {
    ASSERT_NE(b.map, nullptr);
    EXPECT_NE(b.map, a.map);
    EXPECT_EQ(b.map->GetGrid(0)->At(1, 1, 1), 0.75);
    EXPECT_NE(b.firstCopy, nullptr);
    EXPECT_EQ(b.secondCopy, nullptr);
    EXPECT_EQ(b.vectorGrid, nullptr);
  }
  // Growing may move the vector to new storage. The set declares a copy constructor and no move,
  // so elements are then cloned and the old ones destroyed; the added element starts with null
  // members.
  sets.resize(3);
  EXPECT_EQ(sets[2].map, nullptr);
}

TEST(RenderChannels, NewVectorGridReadsZeroAndGridMean) {
  VectorCellGrid* v = VectorCellGrid::Create(VecInt3D{3, 4, 5}, Vec3D<double>{3, 4, 5}, 1.0f, 60, Vec3D<double>{});
  ASSERT_NE(v, nullptr);
  for (std::int64_t i = 0; i < v->count; ++i) EXPECT_EQ(v->cells[i], (Vec3D<double>{}));
  VectorCellGrid* copy = VectorCellGrid::Clone(*v);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->count, v->count);
  gDelete(copy);
  gDelete(v);

  RenderGrid g(VecInt3D{3, 3, 3}, Vec3D<double>{3, 3, 3}, 1.0f, 60, Vec3D<double>{});
  g.Fill(2.0);
  // 27 cells of 2.0 sum to 54, and 54 / 27 is exact in double, so plain equality is enough.
  EXPECT_EQ(GridMean(g), 2.0);
  EXPECT_EQ(GridMean(RenderGrid()), 0.0);
}

// A velocity channel whose face grids are given.
struct UniformVelocity : RenderVelocityChannel {
  explicit UniformVelocity(const Vec3D<double>& u) : RenderVelocityChannel(nullptr, nullptr) {
    for (int c = 0; c < 3; ++c) {
      VecInt3D res{6, 6, 6};
      // Face grids have one layer more along their own axis: 7x6x6 for x, 6x7x6 for y and 6x6x7
      // for z, all over the same extent of 6.
      res[c] += 1;
      grids_[c] = RenderGrid::Create(res, Vec3D<double>{6, 6, 6}, 1.0f, c, Vec3D<double>{});
      grids_[c]->Fill(u[c]);
    }
  }
};

TEST(VelocityGridDisplacer, AmountsPairsAndDisabling) {
  UniformVelocity field(Vec3D<double>{1.0, -2.0, 0.5});
  const Vec3D<double> p{3, 3, 3};
  // Points move against the velocity: from (3, 3, 3), amount 0.5 gives (2.5, 4, 2.75) and amount
  // 0.25 gives (2.75, 3.5, 2.875).
  auto moved = [&](double a) { return p - Vec3D<double>{1.0, -2.0, 0.5} * a; };
  auto near = [](const Vec3D<double>& a, const Vec3D<double>& b) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-6);
  };

  VelocityGridDisplacer none;
  Vec3D<double> pair[2] = {p, Vec3D<double>{1, 1, 1}};
  none.DisplacePair(pair);
  Vec3D<double> q = p;
  none.Displace(q);
  none.DisplaceBy(q, 1.0);
  EXPECT_EQ(q, p);
  EXPECT_EQ(pair[1], (Vec3D<double>{1, 1, 1}));

  BaseContainer settings;
  settings.SetReal(2202, 0.5);
  settings.SetReal(2553, 0.0);
  VelocityGridDisplacer d;
  d.Setup(&field, &settings);
  EXPECT_TRUE(d.IsSingle());
  pair[0] = p;
  pair[1] = Vec3D<double>{1, 1, 1};
  d.DisplacePair(pair);
  near(pair[0], moved(0.5));
  // In single mode the second point is overwritten with the first result, although it started at
  // (1, 1, 1).
  EXPECT_EQ(pair[1], pair[0]);

  settings.SetReal(2553, 0.25);
  d.Setup(&field, &settings);
  EXPECT_FALSE(d.IsSingle());
  pair[0] = pair[1] = p;
  d.DisplacePair(pair);
  near(pair[0], moved(0.5));
  near(pair[1], moved(0.25));

  d.Setup(nullptr, &settings);
  EXPECT_FALSE(d.IsEnabled());
  // The old source pointer outlives the disabling, so IsEnabled() is the test to use, not
  // GetSource().
  EXPECT_EQ(d.GetSource(), &field);
  q = p;
  d.Displace(q);
  EXPECT_EQ(q, p);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
