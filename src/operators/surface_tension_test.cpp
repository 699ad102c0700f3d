// The surface-tension force over a particle group of a scene at cell size 0.1, run as the scene
// runs an iterative pool node.
#include "operators/surface_tension.h"
#include "operators/surface_properties.h"

#include <gtest/gtest.h>

#include <cmath>

#include "operators/surface_operator_test_fixture.h"

namespace {

using namespace surface_ops;
using Tension = ParticleForce_SurfaceTension;

// A loose blob of n liquid particles around (0.5, 0.5, 0.5), at rest.
void FillBlob(SurfaceScene& s, int n) {
  // Each coordinate depends on the particle's index alone, so two scenes filled with the same n
  // hold the same blob. The tests that compare one scene with another need this.
  for (int i = 0; i < n; ++i)
    s.Put(V{0.4 + 0.2 * Hash(i, 1, 2), 0.4 + 0.2 * Hash(i, 3, 4), 0.4 + 0.2 * Hash(i, 5, 6)});
}

TEST(SurfaceTension, IdentityAndFallbacks) {
  SurfaceScene s(kTensionNode);
  s.Build();
  Tension& op = s.Op<Tension>();
  EXPECT_EQ(op.GetTypeId(), 112);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  EXPECT_TRUE(op.HasDataFlag(kDataBitParticles));
  EXPECT_TRUE(op.IsIterative());
  EXPECT_FALSE(op.RunsOnCachedFrame());
  EXPECT_EQ(op.GetPriority(), 20);
  EXPECT_EQ(op.GetStageMask(), 1u << kStageOperators);
  EXPECT_EQ(op.GetIterationCount(), 3);
  // Fallbacks, not the node's Init values: radius 1 voxel, coefficient 0, type 0.
  EXPECT_DOUBLE_EQ(op.GetRadius(), double(0.1f));
  // A coefficient of 0 switches the force off, so a node with only its group linked moves nothing.
  EXPECT_EQ(op.GetCoefficient(), 0.0);
  EXPECT_EQ(op.GetParticleType(), 0);
  // A null link 1000 makes ResolveLinks return false, and Reread hands that on.
  s.Set(Tension::kParamGroup, GeData(static_cast<BaseList2D*>(nullptr)));
  EXPECT_FALSE(s.Reread());
}

TEST(SurfaceTension, MethodScalesTheCoefficient) {
  // Parameter 1009 from 0 to 1: the same 1002 gives a coefficient 10^4 times smaller.
  SurfaceScene s(kTensionNode);
  // Method 0 multiplies by 100 and gives 7.3. Method 1 multiplies by 0.01 and gives 0.00073, which
  // is 7.3 again after the factor 1e4 in the last check.
  s.Set(Tension::kParamCoefficient, GeData(0.073));
  s.Build();
  const double method0 = s.Op<Tension>().GetCoefficient();
  s.Set(Tension::kParamMethod, GeData(LONG(1)));
  ASSERT_TRUE(s.Reread());
  EXPECT_DOUBLE_EQ(method0, 7.3);
  EXPECT_DOUBLE_EQ(s.Op<Tension>().GetCoefficient() * 1e4, method0);
}

// Every case gets its own scene with a probe at rest. The radius of 2.5 voxels is 0.25, and the
// two neighbours lie about 0.08 and 0.104 away, so both are inside the radius and outside the
// half-voxel cut of 0.05. With the lower bound set to 0.05 and the upper left at its fallback of
// 0.7, a probe density of 0.5 is inside the window, 0.8 above it and 0.01 below it.
TEST(SurfaceTension, EdgeCases) {
  struct Case {
    const char* what;
    LONG method;
    double coefficient;
    double density;  // of the probe; its neighbours have none
    bool alone;
    bool moves;
  };
  const Case cases[] = {
      {"coefficient 0 is off", 0, 0.0, 0.5, false, false},
      {"coefficient 0 is off, method 1", 1, 0.0, 0.5, false, false},
      {"method 0 pulls inside the window", 0, 0.073, 0.5, false, true},
      {"method 0 leaves the dense alone", 0, 0.073, 0.8, false, false},
      {"method 0 leaves the thin alone", 0, 0.073, 0.01, false, false},
      {"alone, method 0", 0, 0.073, 0.5, true, false},
      {"alone, method 1", 1, 0.073, 0.5, true, false},
      {"method 1 ignores the window", 1, 0.073, 0.8, false, true},
  };
  for (const Case& c : cases) {
    SurfaceScene s(kTensionNode);
    s.Set(Tension::kParamCoefficient, GeData(c.coefficient));
    s.Set(Tension::kParamMethod, GeData(c.method));
    s.Set(Tension::kParamRadius, GeData(2.5));
    s.Set(Tension::kParamDensityLow, GeData(0.05));
    s.Set(Tension::kParamParticleType, GeData(kLiquid));
    TolumParticle* probe = s.Put(V{0.5, 0.5, 0.5});
    // Only the probe's density changes from case to case; the neighbours hold 0.5 throughout, so
    // the outcome shows how the window acts on the particle being moved.
    probe->SetScalar(c.density, ParticlePropertyId::Density);
    if (!c.alone) {
      // Two neighbours on the +x side, beyond the half-voxel cut.
      s.Put(V{0.58, 0.5, 0.5})->SetScalar(0.5, ParticlePropertyId::Density);
      s.Put(V{0.6, 0.53, 0.5})->SetScalar(0.5, ParticlePropertyId::Density);
    }
    s.Build();
    s.Run(1);
    const V dv = probe->velocity;
    // The comparison with zero is exact: a case that must not move may not even pick up a rounding
    // error.
    EXPECT_EQ(dv != V{}, c.moves) << c.what;
    EXPECT_TRUE(std::isfinite(dv.x) && std::isfinite(dv.y) && std::isfinite(dv.z)) << c.what;
    // The direction is checked for method 0 alone, which pulls towards the neighbours' weighted
    // centre. Method 1 adds curvature terms to a cohesion kernel whose sign changes with distance,
    // so there the test asks only for some movement.
    if (c.moves && c.method == 0) {
      EXPECT_GT(dv.x, 0.0) << c.what << ": towards the neighbours";
    }
  }
}

// Readies the node as a substep does before its passes: tree, constants, one worker's range.
void Ready(SurfaceScene& s) {
  // The thread count has to be set before the prepare calls, which divide the particles among the
  // workers. With one thread, worker 0 owns the whole range, and a pass called with 0 reaches
  // every particle.
  s.scene.scene->SetThreads(1);
  Tension& op = s.Op<Tension>();
  // No scene run comes before this to mark the node dirty, so the state is set by hand.
  op.SetState(kStateDirty, true);
  op.Prepare(0);
  op.PrepareExecute(0);
}

// The pass overwrites vector 35 and does not add to it. In the first case the normal (1, 0, 0)
// times curvature 2 times gamma 7.3 gives 14.6 on x, and nothing of the earlier (9, 9, 9) remains.
// The density bounds are not set here, so the window is the fallback, 0 to 0.7.
TEST(SurfaceTension, TheCurvatureNormalPass) {
  SurfaceScene s(kTensionNode);
  s.Set(Tension::kParamCoefficient, GeData(0.073));  // gamma 7.3 in method 0
  s.Set(Tension::kParamRadius, GeData(2.5));
  s.Set(Tension::kParamParticleType, GeData(kLiquid));
  const struct {
    double density;  // < 0: none
    double curvature;
    V normal, before;
    // When false, the particle starts without vector 35 and must still lack it afterwards: the
    // pass fills an existing vector but does not create one.
    bool hasOut;
    V after;
  } cases[] = {
      {0.3, 2.0, V{1, 0, 0}, V{9, 9, 9}, true, V{2.0 * 7.3, 0, 0}},
      {0.9, 1.0, V{0, 1, 0}, V{5, 5, 5}, true, V{5, 5, 5}},     // above the window
      {0.3, 0.0, V{0, 1, 0}, V{7, 7, 7}, true, V{7, 7, 7}},     // no curvature
      {-1.0, -0.5, V{0, 0, 2}, V{1, 1, 1}, true, V{1, 1, 1}},  // density 1.0 when absent: above 0.7
      {0.0, 3.0, V{0, 0, 1}, V{}, false, V{}},                  // without vector 35 nothing is added
  };
  std::vector<TolumParticle*> ps;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    TolumParticle* p = s.Put(V{0.2 * double(i), 0.5, 0.5});
    if (c.density >= 0.0) p->SetScalar(c.density, ParticlePropertyId::Density);
    p->SetScalar(c.curvature, ParticlePropertyId::Curvature);
    p->SetVector(c.normal, 34);
    if (c.hasOut) p->SetVector(c.before, 35);
    ps.push_back(p);
  }
  // Without scalars a particle is left alone.
  TolumParticle* bare = s.Put(V{0.9, 0.9, 0.9});
  bare->SetVector(V{0, 0, 1}, 34);
  bare->SetVector(V{3, 3, 3}, 35);
  s.Build();
  Ready(s);
  s.Op<Tension>().PassCurvatureNormal(0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    V out;
    // Presence is compared before the values, because a missing vector leaves nothing to compare.
    const bool has = ps[i]->GetVectorIfPresent(35, out);
    EXPECT_EQ(has, cases[i].hasOut) << i;
    const V want = cases[i].after;
    if (has) {
      EXPECT_NEAR(out.x, want.x, 1e-12) << i;
      EXPECT_NEAR(out.z, want.z, 1e-12) << i;
    }
  }
  V out;
  ASSERT_TRUE(bare->GetVectorIfPresent(35, out));
  EXPECT_EQ(out, (V{3, 3, 3}));
}

// With h = 0.25 a neighbour 0.1 away weighs 1 - 0.01 / 0.0625 = 0.84 and one 0.2 away weighs 0.36.
// For a this gives (0.84 (1, 0, 0) + 0.36 (0, 2, 0)) / 1.2 = (0.7, 0.6, 0), times the substep over
// its mass of 2. For b both weights are equal, so the mean is (0, 1, 2.5).
TEST(SurfaceTension, TheSmoothNormalsPass) {
  SurfaceScene s(kTensionNode);
  s.Set(Tension::kParamCoefficient, GeData(0.073));
  s.Set(Tension::kParamRadius, GeData(2.5));
  s.Set(Tension::kParamParticleType, GeData(kLiquid));
  // A row at 0.1 spacing (h = 0.25) and one particle alone.
  TolumParticle* a = s.Put(V{0.5, 0.5, 0.5});
  TolumParticle* b = s.Put(V{0.6, 0.5, 0.5});
  TolumParticle* c = s.Put(V{0.7, 0.5, 0.5});
  // It starts with a velocity and a vector 35 of its own. Having no neighbour, it must keep
  // exactly that velocity, which shows that an empty weight sum is not divided by and that a
  // particle's own vector 35 does not count.
  TolumParticle* alone = s.Put(V{0.1, 0.1, 0.1}, V{1, 0, 0});
  a->SetVector(V{0, 0, 5}, 35);
  b->SetVector(V{1, 0, 0}, 35);
  c->SetVector(V{0, 2, 0}, 35);
  alone->SetVector(V{4, 4, 4}, 35);
  a->SetScalar(2.0, ParticlePropertyId::Mass);
  s.Build();
  Ready(s);
  Tension& op = s.Op<Tension>();
  op.PassSmoothNormals(0);
  const double h2 = op.GetRadius() * op.GetRadius();
  const double step = s.scene.scene->GetFrameTime().step;
  auto w = [&](const TolumParticle* p, const TolumParticle* q) {
    const V d = p->position - q->position;
    return std::max(1.0 - Dot(d, d) / h2, 0.0);
  };
  // Takes the two neighbours and their vectors explicitly and leaves out the particle's own. The
  // callers pass mass 1.0 for b and c, which have no mass scalar; in this pass an absent mass
  // counts as 1.0, not as the 0.0025 that method 1 uses.
  auto expect = [&](TolumParticle* p, TolumParticle* q1, V n1, TolumParticle* q2, V n2, double mass, const char* what) {
    const double w1 = w(p, q1), w2 = w(p, q2);
    const V want = (n1 * w1 + n2 * w2) * (step / ((w1 + w2) * mass));
    EXPECT_NEAR(p->velocity.x, want.x, 1e-12) << what;
    EXPECT_NEAR(p->velocity.y, want.y, 1e-12) << what;
    EXPECT_NEAR(p->velocity.z, want.z, 1e-12) << what;
  };
  expect(a, b, V{1, 0, 0}, c, V{0, 2, 0}, 2.0, "a");
  expect(b, a, V{0, 0, 5}, c, V{0, 2, 0}, 1.0, "b");
  expect(c, b, V{1, 0, 0}, a, V{0, 0, 5}, 1.0, "c");
  EXPECT_EQ(alone->velocity, (V{1, 0, 0}));
}

TEST(SurfaceTension, MethodZeroRunsInEveryIteration) {
  auto make = [](SurfaceScene& s) {
    s.Set(Tension::kParamCoefficient, GeData(0.073));
    s.Set(Tension::kParamRadius, GeData(2.5));
    s.Set(Tension::kParamParticleType, GeData(kLiquid));
    FillBlob(s, 60);
    // A density of 0.3 puts every particle inside the fallback window, so the whole blob is open
    // to the pull.
    for (std::int32_t i = 0; i < s.Count(); ++i) s.At(i)->SetScalar(0.3, ParticlePropertyId::Density);
    s.Build();
  };
  SurfaceScene once(kTensionNode), full(kTensionNode);
  make(once);
  make(full);
  // This scene is stepped by hand to stop after one iteration, in the order a run needs: both
  // prepare calls, NextIteration, the pass, then Finish. The other scene takes all three
  // iterations through Run.
  Tension& op = once.Op<Tension>();
  op.SetState(kStateDirty, true);
  op.Prepare(0);
  op.PrepareExecute(0);
  ASSERT_TRUE(op.NextIteration());
  RunPoolPass(op, 1);
  op.Finish();
  full.Run(1);
  int moved = 0;
  for (std::int32_t i = 0; i < once.Count(); ++i) {
    const V one = once.At(i)->velocity;
    moved += one != V{};
    // Positions do not change between the iterations, so each adds the same pull.
    EXPECT_NEAR(full.At(i)->velocity.x, 3.0 * one.x, 1e-12);
    EXPECT_NEAR(full.At(i)->velocity.y, 3.0 * one.y, 1e-12);
  }
  // Without this the comparison would also hold if neither scene moved at all, since 3 x 0 = 0.
  EXPECT_GT(moved, 30);
}

// Particles a cache played stay as the file holds them; the same blob unmarked is pulled.
TEST(SurfaceTension, LeavesATypeACachePlayedAlone) {
  for (bool played : {false, true}) {
    SurfaceScene s(kTensionNode);
    s.Set(Tension::kParamCoefficient, GeData(0.073));
    s.Set(Tension::kParamRadius, GeData(2.5));
    s.Set(Tension::kParamParticleType, GeData(kLiquid));
    FillBlob(s, 60);
    for (std::int32_t i = 0; i < s.Count(); ++i) s.At(i)->SetScalar(0.3, ParticlePropertyId::Density);
    s.Build();
    if (played) s.Group().SetTypeFromCache(kLiquid);
    // The snapshot is taken after the type is marked, so only the run itself can make a
    // difference.
    const std::vector<std::uint64_t> before = s.State();
    s.Run(2);
    // Both outcomes are needed: the marked blob must keep every bit, and the unmarked one must
    // change, or an operator that does nothing would satisfy the test.
    EXPECT_EQ(s.State() == before, played) << (played ? "played" : "simulated");
  }
}

TEST(SurfaceTension, OwnMassFallsBackTo0p0025AndANeighboursTo1) {
  // Method 1 on a pair: the probe's change depends on the masses only through its own (0.0025
  // when absent) and its neighbour's (1.0 when absent).
  auto probeChange = [](double ownMass, double neighbourMass) {
    SurfaceScene s(kTensionNode);
    s.Set(Tension::kParamCoefficient, GeData(0.073));
    s.Set(Tension::kParamMethod, GeData(LONG(1)));
    s.Set(Tension::kParamRadius, GeData(2.5));
    s.Set(Tension::kParamParticleType, GeData(kLiquid));
    TolumParticle* probe = s.Put(V{0.5, 0.5, 0.5});
    TolumParticle* other = s.Put(V{0.6, 0.5, 0.5});
    // A negative argument means the scalar is not set at all, which is how the fallbacks are
    // reached.
    if (ownMass >= 0.0) probe->SetScalar(ownMass, ParticlePropertyId::Mass);
    if (neighbourMass >= 0.0) other->SetScalar(neighbourMass, ParticlePropertyId::Mass);
    s.Build();
    s.Run(1);
    return probe->velocity;
  };
  const V absent = probeChange(-1.0, -1.0);
  // Rules out a zero change, for which the comparisons below would prove nothing.
  EXPECT_NE(absent, V{});
  // A neighbour without mass counts as 1.0 in both iterations.
  EXPECT_EQ(probeChange(-1.0, 1.0), absent);
  // Gives the neighbour the value that serves as the own-mass fallback. The result must differ, so
  // the two fallbacks cannot be merged into one.
  EXPECT_NE(probeChange(-1.0, 0.0025), absent);
  // Every term of the pair scales with the own mass; as a neighbour it still counts 1.0, so the
  // partner's normal stays as it was.
  const V own = probeChange(1.0, -1.0);
  // The change goes with one over the own mass: 1 / 0.0025 = 400, so the absent case moves 400
  // times as far as mass 1... seen from the test's side, own.x is compared with 400 x absent.x
  // under a relative tolerance.
  EXPECT_NEAR(own.x, 400.0 * absent.x, 1e-12 * std::abs(own.x));
  EXPECT_EQ(own.y, 0.0);
}

TEST(SurfaceTension, KernelsAtTheirBreaks) {
  SurfaceScene s(kTensionNode);
  s.Set(Tension::kParamCoefficient, GeData(1.0));
  // The radius is given in voxels and the cell size is a float, so it is divided by the same
  // float. Dividing by the double 0.1 would leave h about 1.5e-8 off 1, far outside the tolerance
  // of 1e-12 below.
  s.Set(Tension::kParamRadius, GeData(1.0 / double(0.1f)));  // h = 1
  s.Set(Tension::kParamParticleType, GeData(kLiquid));
  s.Put(V{0.5, 0.5, 0.5});
  s.Build();
  Tension& op = s.Op<Tension>();
  op.SetState(kStateDirty, true);
  // Prepare alone sets the radius and the constants CohesionKernel reads; no worker ranges are
  // needed to evaluate a kernel.
  op.Prepare(0);
  // Stops the test here if h is not 1, because every expected number below is worked out for that
  // radius.
  ASSERT_NEAR(op.GetRadius(), 1.0, 1e-12);
  // The raw distance: (2 - r)^3 / (4 pi h^3) with h = 1, nothing inside s.
  EXPECT_EQ(Tension::SurfaceWeightKernel(0.04, 0.05, 1.0), 0.0);
  // (2 - 0.5)^3 = 3.375. Halving h changes only the divisor, 4 x 0.5^3 = 0.5, since r is not
  // divided by h.
  EXPECT_NEAR(Tension::SurfaceWeightKernel(0.5, 0.05, 1.0), 3.375 / (4.0 * M_PI), 1e-15);
  EXPECT_NEAR(Tension::SurfaceWeightKernel(0.5, 0.05, 0.5), 3.375 / (0.5 * M_PI), 1e-14);
  // The cohesion scale 32 / (pi h^9) at h = 1.
  const double scale = 32.0 / M_PI;
  // The near formula would give -1/64 of the scale at distance 0; the kernel returns 0 there
  // instead.
  EXPECT_EQ(op.CohesionKernel(0.0), 0.0);
  // Beyond h / 2 the kernel is (h - r)^3 r^3: 0.25^3 x 0.75^3.
  EXPECT_NEAR(op.CohesionKernel(0.75), 0.25 * 0.25 * 0.25 * 0.421875 * scale, 1e-14);
  // Within h / 2 it is 2 (h - r)^3 r^3 - h^6 / 64. At 0.25 that is 0.01318 - 0.015625, a negative
  // value, so close pairs get the opposite sign from distant ones.
  EXPECT_NEAR(op.CohesionKernel(0.25), (2.0 * 0.421875 * 0.015625 - 0.015625) * scale, 1e-14);
  op.Finish();
}

TEST(SurfaceTension, RadiusZeroSaysSoOnceAndStaysStill) {
  // The log outlives a single scene, so it is emptied before lines are counted.
  hostimpl::ClearLogs();
  SurfaceScene s(kTensionNode, "tension node");
  s.Set(Tension::kParamCoefficient, GeData(0.073));
  s.Set(Tension::kParamRadius, GeData(0.0));
  s.Set(Tension::kParamParticleType, GeData(kLiquid));
  FillBlob(s, 20);
  s.Build();
  s.Run(2);
  s.Run(2);
  // Two runs with the same bad radius leave one log line and one scene failure, so a long playback
  // does not repeat the message at every substep.
  EXPECT_EQ(LinesWith("tension node: the kernel radius must be above 0"), 1);
  EXPECT_EQ(s.scene.scene->GetFailures().size(), 1u);
  for (std::int32_t i = 0; i < s.Count(); ++i) EXPECT_EQ(s.At(i)->velocity, V{});
  // Mended, it works and a later zero says so again.
  s.Set(Tension::kParamRadius, GeData(2.5));
  ASSERT_TRUE(s.Reread());
  s.Run(2);
  // A negative radius is refused in the same way as zero, with the same message.
  s.Set(Tension::kParamRadius, GeData(-1.0));
  ASSERT_TRUE(s.Reread());
  s.Run(2);
  EXPECT_EQ(LinesWith("tension node: the kernel radius must be above 0"), 2);
}

// Covers the divisors that can vanish: the mass in both methods and the density in method 1. In
// the method 0 cases the density 0.5 is inside the window, so only the mass can keep a particle
// still.
TEST(SurfaceTension, MasslessOrEmptyParticlesLeaveEveryValueFinite) {
  struct Case {
    const char* what;
    LONG method;
    double mass, density;  // of every particle
  };
  const Case cases[] = {
      {"no mass, method 0", 0, 0.0, 0.5},
      {"negative mass, method 0", 0, -1.0, 0.5},
      {"no density, method 1", 1, 1.0, 0.0},
      {"no mass, method 1", 1, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    SurfaceScene s(kTensionNode);
    s.Set(Tension::kParamCoefficient, GeData(0.073));
    s.Set(Tension::kParamMethod, GeData(c.method));
    s.Set(Tension::kParamRadius, GeData(2.5));
    s.Set(Tension::kParamParticleType, GeData(kLiquid));
    FillBlob(s, 40);
    for (std::int32_t i = 0; i < s.Count(); ++i) {
      s.At(i)->SetScalar(c.mass, ParticlePropertyId::Mass);
      s.At(i)->SetScalar(c.density, ParticlePropertyId::Density);
    }
    s.Build();
    s.Run(2);
    for (std::int32_t i = 0; i < s.Count(); ++i) {
      const V v = s.At(i)->velocity;
      EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) << c.what;
      V n;
      // Reads a zero vector where vector 35 is absent, so method 0 goes through the same check.
      s.At(i)->GetVector(n, V{}, 35);
      EXPECT_TRUE(std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z)) << c.what;
    }
    // A particle without positive mass is not moved by the window method.
    if (c.method == 0) {
      EXPECT_EQ(s.At(0)->velocity, V{}) << c.what;
    }
  }
}

// A scene that prepares the operator before each iteration (its serial iterative groups) starts
// every pass with nothing packed, so every neighbour is read from its particle: the passes that
// read what an earlier one packed give the same bits. Both surface operators, each method or mode
// whose sums read packed values.
TEST(SurfaceTension, PackedNeighboursGiveTheParticlesBits) {
  struct Case {
    const char* name;
    LONG node, param, value;
  };
  const Case cases[] = {
      {"tension, method 0", kTensionNode, Tension::kParamMethod, 0},
      {"tension, method 1", kTensionNode, Tension::kParamMethod, 1},
      {"properties, curvature mode 2", kPropertiesNode, PSurface_Properties::kParamCurvatureMode, 2},
      {"properties, curvature mode 3", kPropertiesNode, PSurface_Properties::kParamCurvatureMode, 3},
  };
  for (const Case& c : cases) {
    // Entry 0 holds the result of the usual single preparation, entry 1 that of preparing again
    // before every pass.
    std::vector<std::uint64_t> states[2];
    for (int eachIteration = 0; eachIteration < 2; ++eachIteration) {
      SurfaceScene s(c.node);
      s.Set(c.param, GeData(c.value));
      if (c.node == kTensionNode) {
        s.Set(Tension::kParamCoefficient, GeData(0.073));
        s.Set(Tension::kParamRadius, GeData(2.5));
        s.Set(Tension::kParamParticleType, GeData(kLiquid));
      } else {
        s.Set(PSurface_Properties::kParamDensityLow, GeData(0.05));
      }
      FillBlob(s, 120);
      // The strides 3, 5 and 7 share no factor, so the first 105 of the 120 particles already show
      // every mix of density, mass and split flag, present or absent. Each fallback for an absent
      // value is thus met in the packed path and in the direct one.
      for (std::int32_t i = 0; i < s.Count(); i += 3) s.At(i)->SetScalar(0.4, ParticlePropertyId::Density);
      for (std::int32_t i = 0; i < s.Count(); i += 5) s.At(i)->SetScalar(2.0, ParticlePropertyId::Mass);
      for (std::int32_t i = 0; i < s.Count(); i += 7) s.At(i)->flags |= ParticleFlag::Split;
      s.Build();
      // With three workers a particle near the end of a range has neighbours that another worker
      // packed.
      s.scene.scene->SetThreads(3);
      auto& node = *dynamic_cast<iObject*>(s.scene.Obj(s.node));
      node.SetState(kStateDirty, true);
      node.Prepare(0);
      node.PrepareExecute(0);
      // If preparation failed, both variants would leave the blob untouched and compare equal.
      ASSERT_TRUE(node.HasState(kStateDataReady)) << c.name;
      while (node.NextIteration()) {
        // Comes after NextIteration, so the pass still runs as the iteration just begun, but with
        // the packed values dropped.
        if (eachIteration) node.PrepareExecute(0);
        RunPoolPass(node, 3);
      }
      node.Finish();
      states[eachIteration] = s.State();
    }
    EXPECT_EQ(states[0], states[1]) << c.name;
  }
}

TEST(SurfaceTension, SameBitsForAnyWorkerCount) {
  for (LONG method : {0, 1}) {
    std::vector<std::uint64_t> first;
    // The single worker must stay first in the list, since its state is the reference for the
    // others.
    for (LONG workers : {1, 2, 3, 8}) {
      // A new scene for each count, because a run changes the velocities and the next count has to
      // start from the same blob.
      SurfaceScene s(kTensionNode);
      s.Set(Tension::kParamCoefficient, GeData(0.073));
      s.Set(Tension::kParamMethod, GeData(method));
      s.Set(Tension::kParamRadius, GeData(2.5));
      s.Set(Tension::kParamParticleType, GeData(kLiquid));
      FillBlob(s, 150);
      for (std::int32_t i = 0; i < s.Count(); i += 3) s.At(i)->SetScalar(0.4, ParticlePropertyId::Density);
      for (std::int32_t i = 0; i < s.Count(); i += 5) s.At(i)->SetScalar(2.0, ParticlePropertyId::Mass);
      s.Build();
      s.Run(workers);
      // The second run starts from the velocities the first one left, so a difference in the last
      // bit would be carried on and show up in the state.
      s.Run(workers);
      if (workers == 1) {
        first = s.State();
        continue;
      }
      EXPECT_EQ(s.State(), first) << "method " << method << ", " << workers << " workers";
    }
  }
}

}  // namespace
