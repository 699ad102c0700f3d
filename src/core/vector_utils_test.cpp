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

TEST(SteeringForce, OneVectorOverwritesTheDesiredWithTheUnweightedSteering) {
  struct Case {
    V velocity, desired;
    std::uint32_t count;
    float weight;
    double maxSpeed, maxForce;
    V result, unweighted;
  };
  const Case cases[] = {
      // Averaged over 2, full speed 4 along +x, less the velocity, then weighted.
      {V{1, 0, 0}, V{6, 0, 0}, 2, 0.5f, 4.0, 100.0, V{1.5, 0, 0}, V{3, 0, 0}},
      // Limited to the maximum force.
      {V{0, 0, 0}, V{0, 2, 0}, 0, 2.0f, 4.0, 1.0, V{0, 2, 0}, V{0, 1, 0}},
      // A zero desired vector steers nowhere and stays zero.
      {V{5, 5, 5}, V{}, 3, 1.0f, 4.0, 1.0, V{}, V{}},
      // The weight is taken in single precision.
      {V{}, V{1, 0, 0}, 0, 0.1f, 1.0, 10.0, V{double(0.1f), 0, 0}, V{1, 0, 0}},
  };
  for (const Case& c : cases) {
    V desired = c.desired;
    EXPECT_EQ(SteeringForce(c.velocity, desired, c.count, c.weight, c.maxSpeed, c.maxForce), c.result);
    EXPECT_EQ(desired, c.unweighted);
  }
}

TEST(OrthonormalBasis, PerpendicularPairAlongTheDirectionOrZero) {
  for (const V& d : {V{0, 0, 1}, V{1, 2, 3}, V{-4, 0.5, 2}, V{0, -1, 0}}) {
    V a, b;
    OrthonormalBasis(d, a, b);
    EXPECT_NEAR(Length(a), 1.0, 1e-12);
    EXPECT_NEAR(Length(b), 1.0, 1e-12);
    EXPECT_NEAR(Dot(a, d), 0.0, 1e-12);
    EXPECT_NEAR(Dot(b, d), 0.0, 1e-12);
    EXPECT_NEAR(Dot(a, b), 0.0, 1e-12);
    const V along = Cross(a, b);
    EXPECT_NEAR(Dot(along, Normalize(d)), 1.0, 1e-12);
  }
  // Equal components: (d.y, d.z, d.x) is d itself, so both are zero.
  for (const V& d : {V{1, 1, 1}, V{}, V{-2, -2, -2}}) {
    V a{9, 9, 9}, b{9, 9, 9};
    OrthonormalBasis(d, a, b);
    EXPECT_EQ(a, V{});
    EXPECT_EQ(b, V{});
  }
}

TEST(QuaternionToMatrix, IdentityAndQuarterTurnAboutZ) {
  const Matrix id = QuaternionToMatrix(1.0, V{});
  EXPECT_EQ(id, Matrix());
  // (cos 45, 0, 0, sin 45): the axes are the rows of the usual rotation by +90 degrees about z.
  const double h = std::sqrt(0.5);
  const Matrix m = QuaternionToMatrix(h, V{0, 0, h});
  EXPECT_EQ(m.off, Vector());
  EXPECT_NEAR(m.v1.x, 0.0, 1e-15);
  EXPECT_NEAR(m.v1.y, -1.0, 1e-15);
  EXPECT_NEAR(m.v2.x, 1.0, 1e-15);
  EXPECT_NEAR(m.v2.y, 0.0, 1e-15);
  EXPECT_NEAR(m.v3.z, 1.0, 1e-15);
  // A general unit quaternion gives orthonormal axes.
  const V q = V{0.1, -0.3, 0.2};
  const double w = std::sqrt(1.0 - SquaredLength(q));
  const Matrix r = QuaternionToMatrix(w, q);
  EXPECT_NEAR(Dot(r.v1, r.v2), 0.0, 1e-15);
  EXPECT_NEAR(Dot(r.v1, r.v1), 1.0, 1e-15);
  EXPECT_NEAR(Dot(Cross(r.v1, r.v2), r.v3), 1.0, 1e-15);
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

TEST(IntegerNoise, KnownValuesInTheUnitRange) {
  EXPECT_EQ(IntegerNoise(0), 1376312589.0 / 2147483648.0);
  // x = 1: x ^ (x << 13) = 8193; the product wraps in 32 bits.
  const std::uint32_t x = 8193u;
  const std::uint32_t h = ((x * x * 15731u + 789221u) * x - 771171059u) & 0x7fffffffu;
  EXPECT_EQ(IntegerNoise(1), double(h) / 2147483648.0);
  for (std::uint32_t v : {2u, 97u * 2342u, 0xffffffffu}) {
    EXPECT_GE(IntegerNoise(v), 0.0);
    EXPECT_LT(IntegerNoise(v), 1.0);
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL
