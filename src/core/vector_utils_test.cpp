#include "core/vector_utils.h"

#include <gtest/gtest.h>

#include <cmath>

namespace QUARN_GLOBAL {
namespace {

using V = Vec3D<double>;

TEST(Normalize, UnitLengthAndZeroStaysZero) {
  EXPECT_EQ(Normalize(V{0, 0, 0}), V{});
  const V n = Normalize(V{3, 0, 4});
  EXPECT_DOUBLE_EQ(n.x, 0.6);
  EXPECT_DOUBLE_EQ(n.z, 0.8);
}

TEST(VectorSum, AddResetAndCombine) {
  VectorSum s;
  s.Add(V{1, 2, 3});
  s.Add(V{1, 0, 0});
  EXPECT_EQ(s.sum, (V{2, 2, 3}));
  EXPECT_EQ(s.count, 2u);
  const VectorSum t = s + VectorSum(V{1, 1, 1}, 3);
  EXPECT_EQ(t.sum, (V{3, 3, 4}));
  EXPECT_EQ(t.count, 5u);
  const VectorSum u = s + V{0, 0, 1};
  EXPECT_EQ(u.count, 3u);
  s.Reset();
  EXPECT_EQ(s.sum, V{});
  EXPECT_EQ(s.count, 0u);
}

TEST(SteeringForce, Modes) {
  SteeringSettings st;
  st.weight1 = 0.5;
  st.limit1 = 100.0;
  st.weight2 = 2.0;
  st.limit2 = 1.0;
  st.weight0 = 1.0;
  st.limit0 = 100.0;
  st.maxSpeed = 4.0;
  V out{9, 9, 9};

  // Empty sums steer nowhere.
  for (std::int32_t mode : {0, 2}) {
    SteeringForce(VectorSum(), out, V{}, V{1, 1, 1}, mode, st);
    EXPECT_EQ(out, V{}) << mode;
  }
  // Cohesion: towards the average (2,0,0) from the origin at full speed, less the velocity.
  VectorSum s;
  s.Add(V{1, 0, 0});
  s.Add(V{3, 0, 0});
  SteeringForce(s, out, V{}, V{1, 0, 0}, 1, st);
  EXPECT_EQ(out, (V{1.5, 0, 0}));
  // Separation: limited to 1, then weighted.
  SteeringForce(s, out, V{}, V{0, 0, 0}, 2, st);
  EXPECT_EQ(out, (V{2.0, 0, 0}));
  SteeringForce(s, out, V{}, V{}, 7, st);
  EXPECT_EQ(out, V{});
}

TEST(RandomDirection, UnitLengthAndExtremes) {
  std::mt19937 rng(42);
  for (int i = 0; i < 1000; ++i) ASSERT_NEAR(Length(RandomDirection(rng)), 1.0, 1e-12);
  // u1 = 0 gives the south pole, u1 = 2^32 - 1 the north pole.
  struct Fixed {
    std::uint32_t values[2];
    int next = 0;
    std::uint32_t operator()() { return values[next++ % 2]; }
  };
  Fixed low{{0u, 123u}}, high{{0xFFFFFFFFu, 0u}};
  EXPECT_EQ(RandomDirection(low).z, -1.0);
  EXPECT_EQ(RandomDirection(high).z, 1.0);
  EXPECT_EQ(RandomDirection(high).x, 0.0);
}

}  // namespace
}  // namespace QUARN_GLOBAL
