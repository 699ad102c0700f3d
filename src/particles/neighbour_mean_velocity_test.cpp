/*
 * Checks the neighbour mean around the origin on small hand-built particle groups. The first test
 * runs a table of cases, each in a fresh group, once reading the particles and once reading a full
 * packed copy. The second mixes copied and uncopied entries, and the third covers the early exits
 * that leave v zero.
 */
#include "particles/neighbour_mean_velocity.h"

#include <gtest/gtest.h>

#include <vector>

#include "particles/particle_group.h"
#include "particles/tolum_particle.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

// A negative mass is never set on the particle, so the mean reads the default of 1 for it.
struct Neighbour {
  V position, velocity;
  double mass;  // below 0: no mass property
};

TEST(NeighbourMeanVelocity, WeightsFallbacksAndEmptyNeighbourhoods) {
  // Around the origin with R = 1 and R0 = 0.25: a neighbour at distance 0.25 weighs m (0.25 /
  // 0.0625 - 1) = 3m, one at 0.5 or beyond weighs nothing.
  struct Case {
    const char* what;
    std::vector<Neighbour> near;
    bool fallback;
    V want;
    bool answer;
  };
  // Differs from every other expected result, so a kept incoming velocity cannot be mistaken for a
  // computed one.
  const V in(7, 8, 9);
  // In the mass case the weights are 3 and 6, giving (3 x 3 / 9, 6 x 3 / 9, 0) = (1, 2, 0). In the
  // fallback case the masses 3 and 1 give (12 / 4, 4 / 4, 0) = (3, 1, 0). The coincident neighbour
  // weighs 0.25 / 1e-5 - 1 = 24999, which divides out again.
  const Case cases[] = {
      {"nobody within R: zero, false", {{V(2, 0, 0), V(1, 1, 1), -1}}, false, V(0, 0, 0), false},
      {"one close neighbour: its velocity", {{V(0.25, 0, 0), V(1, 2, 3), -1}}, false, V(1, 2, 3), true},
      {"weights 3 and 3 x 2 (mass)",
       {{V(0.25, 0, 0), V(3, 0, 0), -1}, {V(0, 0.25, 0), V(0, 3, 0), 2.0}},
       false, V(1, 2, 0), true},
      {"a far one beside a close one counts nothing",
       {{V(0.25, 0, 0), V(1, 0, 0), -1}, {V(0, 0.75, 0), V(0, 100, 0), -1}},
       false, V(1, 0, 0), true},
      {"all beyond the rest value, fallback off: own velocity kept",
       {{V(0.5, 0, 0), V(1, 0, 0), -1}, {V(0, 0.9, 0), V(0, 1, 0), -1}},
       false, in, true},
      {"all beyond the rest value, fallback on: the mass mean",
       {{V(0.5, 0, 0), V(4, 0, 0), 3.0}, {V(0, 0.9, 0), V(0, 4, 0), -1}},
       true, V(3, 1, 0), true},
      {"coincident: the distance counts as 1e-5 squared",
       {{V(0, 0, 0), V(2, 2, 2), -1}}, false, V(2, 2, 2), true},
  };
  for (const Case& c : cases) {
    ParticleGroup g(nullptr, nullptr);
    for (const Neighbour& n : c.near) {
      TolumParticle* p = g.NewParticle(2);
      p->position = n.position;
      p->velocity = n.velocity;
      if (n.mass >= 0.0) p->SetScalar(n.mass, ParticlePropertyId::Mass);
    }
    // Built after the positions are set, since the tree sorts particles by position.
    ASSERT_TRUE(g.BuildNeighbourTree(2, 1, true, 0));
    NeighbourMeanSettings s{&g, 2, 1.0, 0.25, c.fallback};
    V v = in;
    std::vector<KdNeighbour> scratch;
    EXPECT_EQ(NeighbourMeanVelocity(s, V(0, 0, 0), v, 0, scratch), c.answer) << c.what;
    EXPECT_NEAR(v.x, c.want.x, 1e-12) << c.what;
    EXPECT_NEAR(v.y, c.want.y, 1e-12) << c.what;
    EXPECT_NEAR(v.z, c.want.z, 1e-12) << c.what;
    // A copy of every particle gives the same bits.
    PackedParticles packed;
    // Both flags are on because ReadNeighbour takes mass and velocity together from a present
    // entry.
    packed.Reset(c.near.size(), true, true);
    for (std::size_t k = 0; k < c.near.size(); ++k) {
      const TolumParticle* q = g.GetFactoryConst(2)->GetParticle(std::int32_t(k));
      packed.position[k] = q->position;
      packed.velocity[k] = q->velocity;
      packed.mass[k] = q->GetScalar(1.0, ParticlePropertyId::Mass);
      // Without this mark the entry stays unpacked and the mean would read the particle, so the
      // copy would go untested.
      packed.packed[k] = PackedParticles::kPresent;
    }
    V fromCopy = in;
    EXPECT_EQ(NeighbourMeanVelocity(s, V(0, 0, 0), fromCopy, 0, scratch, &packed), c.answer) << c.what;
    // Compared exactly, without a tolerance: the same values are summed by the same steps.
    EXPECT_EQ(fromCopy, v) << c.what;
  }
}

// The copied velocity and mass differ from those of the particle itself, so the result shows which
// source was read. Both particles lie at distance 0.25 and share the closeness factor 3.
TEST(NeighbourMeanVelocity, ACopyIsReadWhereItHoldsAParticle) {
  ParticleGroup g(nullptr, nullptr);
  for (const V& at : {V(0.25, 0, 0), V(0, 0.25, 0)}) {
    TolumParticle* p = g.NewParticle(2);
    p->position = at;
    p->velocity = V(1, 1, 1);
  }
  ASSERT_TRUE(g.BuildNeighbourTree(2, 1, true, 0));
  const NeighbourMeanSettings s{&g, 2, 1.0, 0.25, false};
  // Entry 0 copied with velocity (4, 0, 0) and mass 2; entry 1 as the case says.
  struct Case {
    const char* what;
    std::uint8_t second;
    V want;
  };
  // Unpacked: the weights are 2 x 3 = 6 and 1 x 3 = 3, so x is (6 x 4 + 3 x 1) / 9 = 3 and y and z
  // are 3 / 9. Missing: only the first counts, and its velocity comes back unchanged.
  const Case cases[] = {
      {"the second unpacked: read from its particle", PackedParticles::kUnpacked, V(3, 1.0 / 3.0, 1.0 / 3.0)},
      {"the second missing: left out", PackedParticles::kMissing, V(4, 0, 0)},
  };
  for (const Case& c : cases) {
    PackedParticles packed;
    packed.Reset(2, true, true);
    packed.velocity[0] = V(4, 0, 0);
    packed.mass[0] = 2.0;
    packed.packed[0] = PackedParticles::kPresent;
    packed.packed[1] = c.second;
    V v(7, 8, 9);
    std::vector<KdNeighbour> scratch;
    EXPECT_TRUE(NeighbourMeanVelocity(s, V(0, 0, 0), v, 0, scratch, &packed)) << c.what;
    EXPECT_NEAR(v.x, c.want.x, 1e-12) << c.what;
    EXPECT_NEAR(v.y, c.want.y, 1e-12) << c.what;
    EXPECT_NEAR(v.z, c.want.z, 1e-12) << c.what;
  }
}

TEST(NeighbourMeanVelocity, WithoutGroupOrTreeNobodyIsNear) {
  std::vector<KdNeighbour> scratch;
  V v(1, 1, 1);
  EXPECT_FALSE(NeighbourMeanVelocity(NeighbourMeanSettings{}, V(), v, 0, scratch));
  EXPECT_EQ(v, V());
  ParticleGroup g(nullptr, nullptr);
  g.NewParticle(2)->velocity = V(1, 0, 0);  // no tree built
  v = V(1, 1, 1);
  // The fallback is on, yet v must still come back zero: an empty list returns before the fallback
  // is considered.
  EXPECT_FALSE(NeighbourMeanVelocity(NeighbourMeanSettings{&g, 2, 1.0, 1.0, true}, V(), v, 0, scratch));
  EXPECT_EQ(v, V());
}

}  // namespace
