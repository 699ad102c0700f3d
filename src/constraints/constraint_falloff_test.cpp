/*
 * Checks the falloff factor at two levels. The plain shape functions are fed points straight in
 * the shape's frame, while a whole constraint on a scene object also passes through parameter
 * reading, the host matrix and the change of units. Points for the constraint are written in host
 * units and converted to simulation units first, since that is what it takes. Parameters and
 * matrix reach the constraint only through ReadParameters, so it is called again after each change
 * to the object.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "constraints/constraint_falloff.h"
#include "core/scene_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

// Evaluates one point with an inner fraction of 0. The record has to be set up first, because
// evaluation reads the values derived there from the size.
double Shape(std::int32_t shape, const V& size, const V& q) {
  FalloffShape r;
  SetupFalloffShape(r, size, 0.0);
  return EvaluateFalloffShape(r, q, shape);
}

TEST(FalloffConstraint, ShapesFallFromTheCentreToTheSurface) {
  struct Case {
    const char* name;
    std::int32_t shape;
    V size, q;
    double value;
  };
  // Each row follows from distance over size: for the box, 2/10 = 0.2 and 15/20 = 0.75, so the
  // factor is 1 - 0.75 = 0.25. The torus takes size.x as the ring radius in the xz plane and
  // size.y as the tube radius. The cylinder rows agree with the larger of 1 - (r/R)^2 and 1 -
  // |y|/h: at (5, 10, 0) these are 0.75 and 0.5, at (8, 5, 0) they are 0.36 and 0.75.
  const Case cases[] = {
      {"box: half way", kFalloffBox, {10, 10, 10}, {5, 0, 0}, 0.5},
      {"box: centre", kFalloffBox, {10, 10, 10}, {0, 0, 0}, 1.0},
      {"box: surface", kFalloffBox, {10, 10, 10}, {10, 0, 0}, 0.0},
      {"box: beyond", kFalloffBox, {10, 10, 10}, {0, 0, -25}, 0.0},
      {"box: the largest axis decides", kFalloffBox, {10, 20, 10}, {2, 15, 0}, 0.25},
      {"sphere: unclamped outside", kFalloffSphere, {20, 20, 20}, {0, 30, 0}, -0.5},
      {"sphere: half way", kFalloffSphere, {20, 20, 20}, {6, 8, 0}, 0.5},
      {"shapes above 4 as the sphere on x", 9, {20, 1, 1}, {10, 0, 0}, 0.5},
      {"ellipsoid", kFalloffEllipsoid, {10, 20, 40}, {0, 10, 0}, 0.5},
      {"ellipsoid: clamped outside", kFalloffEllipsoid, {10, 20, 40}, {0, 0, 50}, 0.0},
      {"torus: on the ring", kFalloffTorus, {50, 20, 0}, {0, 0, 50}, 1.0},
      {"torus: 20 off the ring", kFalloffTorus, {50, 20, 0}, {70, 0, 0}, 0.0},
      {"torus: 10 above the ring", kFalloffTorus, {50, 20, 0}, {50, 10, 0}, 0.5},
      {"cylinder: centre", kFalloffCylinder, {10, 20, 10}, {0, 0, 0}, 1.0},
      {"cylinder: the radial term is the larger", kFalloffCylinder, {10, 20, 10}, {5, 10, 0}, 0.75},
      {"cylinder: the height term is the larger", kFalloffCylinder, {10, 20, 10}, {8, 5, 0}, 0.75},
      {"cylinder: on the axis up to the half height", kFalloffCylinder, {10, 20, 10}, {0, 19, 0}, 1.0},
      {"cylinder: beyond the half height", kFalloffCylinder, {10, 20, 10}, {0, 25, 0}, 0.0},
      {"cylinder: outside the radius", kFalloffCylinder, {10, 20, 10}, {12, 0, 0}, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(Shape(c.shape, c.size, c.q), c.value, 1e-12) << c.name;
}

TEST(FalloffConstraint, AZeroSizeGivesZeroNeverNaN) {
  const std::int32_t shapes[] = {kFalloffSphere, kFalloffEllipsoid, kFalloffBox, kFalloffTorus, kFalloffCylinder};
  for (std::int32_t shape : shapes) {
    for (const V& size : {V(0, 0, 0), V(0, 50, 50), V(50, 0, 50), V(50, 50, 0)}) {
      // The centre is the critical point: with a zero size it would be 0 divided by 0, which gives
      // NaN, while (1, 2, 3) would give an infinity.
      for (const V& q : {V(0, 0, 0), V(1, 2, 3)}) {
        const double v = Shape(shape, size, q);
        ASSERT_FALSE(std::isnan(v)) << shape;
        // Only the torus's ring radius and depth may be zero.
        if (shape == kFalloffTorus && size.y > 0.0) continue;
        // The sphere divides by size.x alone, so a zero in y or z leaves an ordinary factor that
        // need not be 0.
        if (shape == kFalloffSphere && size.x > 0.0) continue;
        EXPECT_EQ(v, 0.0) << shape << " " << size.x << " " << size.y << " " << size.z;
      }
    }
  }
}

struct FalloffScene : scene_fixture::SceneFixture {
  // 200 host units map to 2 simulation units, so a host distance of 5 reaches the constraint as
  // 0.05 and is scaled back by 100 before the shape is measured.
  FalloffScene() { scene->UpdateDomain(200.0, 2.0, 0.1); }
  // A host position in simulation units.
  V Sim(const V& host) const { return Mul(host, scene->GetDomain().extentOverSize); }
  // The constraint multiplies into the value it is given, so starting from 1 leaves the factor
  // itself. The returned flag is not needed here: a stopped point shows as 0.
  double Factor(QuadricsConstraint& c, const V& host) {
    double value = 1.0;
    c.Evaluate(Sim(host), value, nullptr, 0);
    return value;
  }
};

TEST(FalloffConstraint, TheHostObjectPlacesTheShape) {
  FalloffScene f;
  BaseObject* op = f.AddNode(Onull, "falloff");
  hostkit::SetParam(op, QuadricsConstraint::kParamShape, GeData(LONG(kFalloffBox)));
  hostkit::SetParam(op, QuadricsConstraint::kParamSize, GeData(Vector(10, 10, 10)));
  QuadricsConstraint c(op, f.scene.get());
  struct Case {
    const char* name;
    Matrix mg;
    V host;
    double factor;
  };
  // The expected factors come from taking the point back through the inverse matrix: at scale 2,
  // host x = 10 becomes 5 of 10, hence 0.5. A scale of 0 on x has no inverse, and the last row
  // expects the point to be measured as if the object had the identity matrix.
  const Case cases[] = {
      {"in place", Matrix(), {5, 0, 0}, 0.5},
      {"moved", MatrixMove(Vector(100, 0, 0)), {105, 0, 0}, 0.5},
      {"moved: old centre outside", MatrixMove(Vector(100, 0, 0)), {0, 0, 0}, 0.0},
      {"rotated a quarter about z", MatrixRotZ(M_PI / 2), {0, 5, 0}, 0.5},
      {"rotated: along x now 4 of 10 on y", MatrixRotZ(M_PI / 2), {4, 0, 0}, 0.6},
      {"scaled twice", MatrixScale(Vector(2, 2, 2)), {10, 0, 0}, 0.5},
      {"singular: world axes at the origin", MatrixScale(Vector(0, 1, 1)), {5, 0, 0}, 0.5},
  };
  for (const Case& k : cases) {
    op->SetMg(k.mg);
    // Must follow SetMg, because the inverse matrix is taken here and not at evaluation.
    ASSERT_TRUE(c.ReadParameters(0));
    EXPECT_NEAR(f.Factor(c, k.host), k.factor, 1e-9) << k.name;
  }

  // The sphere reads its radius from 1002; outside it the default clamp gives 0 and stops.
  op->SetMg(Matrix());
  hostkit::SetParam(op, QuadricsConstraint::kParamShape, GeData(LONG(kFalloffSphere)));
  hostkit::SetParam(op, QuadricsConstraint::kParamRadius, GeData(20.0));
  ASSERT_TRUE(c.ReadParameters(0));
  // Measure gives the value before the remap: 1 - 30/20 = -0.5. Evaluate at the same point clamps
  // it to 0 and returns false.
  EXPECT_NEAR(c.Measure(f.Sim(V(30, 0, 0))), -0.5, 1e-12);
  double value = 1.0;
  EXPECT_FALSE(c.Evaluate(f.Sim(V(30, 0, 0)), value, nullptr, 0));
  EXPECT_EQ(value, 0.0);

  // Not ready: neutral.
  c.SetState(kStateDataReady, false);
  // Starts at 0.5 rather than 1, so that an untouched value can be told from one overwritten with
  // a neutral 1.
  value = 0.5;
  EXPECT_TRUE(c.Evaluate(f.Sim(V(30, 0, 0)), value, nullptr, 0));
  EXPECT_EQ(value, 0.5);
  // The caller owns the clone. It carries the shape already read, with no ReadParameters call of
  // its own.
  std::unique_ptr<iBase> clone(c.Clone());
  EXPECT_EQ(static_cast<QuadricsConstraint*>(clone.get())->GetShape(), kFalloffSphere);
}

}  // namespace
