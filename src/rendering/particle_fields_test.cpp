/*
 * Compares both particle fields with values worked out by hand. A small fixture fills one cell
 * with particles, and a helper lists them all as neighbours, so the neighbour search plays no
 * part. The tests cover the particle's frame, the weighing of several neighbours, records to be
 * skipped, and a kernel object in place of the built-in weight.
 */
#include "rendering/particle_fields.h"

#include "core/kernel_object.h"
#include "particles/particle_factory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::VecInt3D;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

struct Fixture {
  ParticleFactory factory;
  // The fields read cell 0 only, so a single cell is enough and a neighbour index equals the order
  // of adding.
  Fixture() { factory.ResizeCells(1, false); }
  TolumParticle* Add(const Vec3D<double>& p) {
    BaseParticleData record;
    record.position = p;
    return factory.Emit(record, 0);
  }
};

// The other two members stay zero because the fields use nothing but the index.
std::vector<KdNeighbour> All(const ParticleFactory& f) {
  std::vector<KdNeighbour> out;
  for (std::int32_t i = 0; i < f.LiveCount(); ++i) out.push_back(KdNeighbour{i, 0.0, 0.0});
  return out;
}

double Cube(double v) { return v * v * v; }

TEST(ParticleFields, DistanceFieldCases) {
  struct Case {
    const char* name;
    Vec3D<double> particle;
    Vec3D<double> centre;  // property 29 when not the particle's position
    Vec3D<double> axisX;   // property 30 when not the unit axis
    Vec3D<double> node;
    double expected;       // h = 1, R = 0.5
  };
  // Marks a vector the case leaves unset. Zero could not do this, since one case sets the centre
  // to the origin.
  const Vec3D<double> none(1e300, 0, 0);
  const std::vector<Case> cases = {
      {"position and unit axes", {0, 0, 0}, none, none, {0.2, 0, 0}, 0.2 - 0.5},
      {"centre from property 29", {5, 5, 5}, {0, 0, 0}, none, {0.2, 0, 0}, 0.2 - 0.5},
      {"stretched frame", {0, 0, 0}, none, {2, 0, 0}, {0.2, 0, 0}, 0.4 - 0.5},
      {"beyond R clamps to 0", {0, 0, 0}, none, {2, 0, 0}, {0.3, 0, 0}, 0.0},
      {"exactly at h weighs nothing: far", {0, 0, 0}, none, none, {1, 0, 0}, 0.0},
  };
  // With a single neighbour the weight cancels out, so the result is the offset's length less 0.5:
  // doubled from 0.3 to 0.6, it is cut to 0.5 and gives 0.
  for (const Case& k : cases) {
    Fixture fx;
    TolumParticle* p = fx.Add(k.particle);
    if (k.centre != none) p->SetVector(k.centre, 29);
    if (k.axisX != none) p->SetVector(k.axisX, ParticlePropertyId::AxisX);
    EXPECT_NEAR(ParticleDistanceField(fx.factory, All(fx.factory), k.node, 1.0f, 1.0, 1.0, 0.5, nullptr),
                k.expected, 1e-12)
        << k.name;
  }
}

TEST(ParticleFields, TwoNeighboursAreWeighedAndBadRecordsSkipped) {
  Fixture fx;
  fx.Add(Vec3D<double>(0, 0, 0));
  fx.Add(Vec3D<double>(0.5, 0, 0));
  const Vec3D<double> x(0.1, 0, 0);
  // The offsets from x are 0.1 and -0.4, whose squares 0.01 and 0.16 enter the falloff.
  const double wa = Cube(1.0 - 0.01), wb = Cube(1.0 - 0.16);
  const double q = (wa * 0.1 + wb * -0.4) / (wa + wb);
  std::vector<KdNeighbour> n = All(fx.factory);
  // One index below and one beyond the cell of two; neither may change the sums.
  n.push_back(KdNeighbour{-1, 0, 0});
  n.push_back(KdNeighbour{7, 0, 0});
  EXPECT_NEAR(ParticleDistanceField(fx.factory, n, x, 1.0f, 1.0, 1.0, 0.5, nullptr), std::fabs(q) - 0.5, 1e-12);
  EXPECT_NEAR(ParticleSphField(fx.factory, n, x, 1.0, 1.0, 1.0, 0.5, nullptr), 0.5 - wa - wb, 1e-12);
  // Without neighbours the distance field gives 0 and the other its initial value.
  EXPECT_EQ(ParticleDistanceField(fx.factory, {}, x, 1.0f, 1.0, 1.0, 0.5, nullptr), 0.0);
  EXPECT_EQ(ParticleSphField(fx.factory, {}, x, 1.0, 1.0, 1.0, 0.5, nullptr), 0.5);
}

TEST(ParticleFields, SphFieldWeighsUnscaledOffsetsAndMassOverDensity) {
  struct Case {
    const char* name;
    Vec3D<double> node;
    double mass, density;  // 0: absent
    double expected;       // initial 2
  };
  // h is 4 in these cases. If it scaled the offset, 1.5 would become 0.375 and still weigh
  // something, but 2.0 is expected unchanged.
  const std::vector<Case> cases = {
      {"inside the unit offset", {0.5, 0, 0}, 0, 0, 2.0 - Cube(0.75)},
      {"mass and property 10", {0.5, 0, 0}, 3, 2, 2.0 - 1.5 * Cube(0.75)},
      {"offset length 1 is skipped", {1, 0, 0}, 0, 0, 2.0},
      {"h does not scale the offset", {1.5, 0, 0}, 0, 0, 2.0},
  };
  for (const Case& k : cases) {
    Fixture fx;
    TolumParticle* p = fx.Add(Vec3D<double>());
    if (k.mass) p->SetScalar(k.mass, ParticlePropertyId::Mass);
    if (k.density) p->SetScalar(k.density, 10);
    EXPECT_NEAR(ParticleSphField(fx.factory, All(fx.factory), k.node, 4.0, 16.0, 64.0, 2.0, nullptr), k.expected,
                1e-12)
        << k.name;
  }
}

TEST(ParticleFields, AKernelObjectReplacesTheBuiltInWeight) {
  Fixture fx;
  fx.Add(Vec3D<double>());
  Kernel<double> kernel;
  kernel.GetKernel().type = 1;
  const Vec3D<double> x(0.3, 0, 0);
  const double w = kernel.EvaluateSquared(0.09, 2.0, 4.0, 8.0);
  // A zero weight would let the first check below pass without showing that the kernel was used.
  ASSERT_NE(w, 0.0);
  EXPECT_NEAR(ParticleSphField(fx.factory, All(fx.factory), x, 2.0, 4.0, 8.0, 1.0, &kernel), 1.0 - w, 1e-12);
  EXPECT_NEAR(ParticleDistanceField(fx.factory, All(fx.factory), x, 2.0f, 4.0, 8.0, 0.5, &kernel), 0.3 - 0.5,
              1e-12);
}

}  // namespace
