/*
 * Exercises the two ways of growing rings out of a polygon face: sweeping it along a path and
 * stepping it along its normal. Each test builds a Target, which owns a small object and the
 * SourceFace record describing one of its polygons, then runs the extrusion and inspects the
 * object. A successful extrusion grows the object in place and appends after the existing points
 * and polygons, so expected indices are offsets from the old counts. Rejected calls must leave
 * those counts as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "host/base_container.h"
#include "utilities/sweep_geometry.h"
#include "utilities/sweep_test_support.h"

namespace {

using namespace sweeptest;

const SweepTools kTools;

// Compares each component on its own. The default tolerance suits double arithmetic; results that
// depend on the single-precision steps of ExtrudeFaceSteps need a wider one.
void ExpectVector(const Vector& got, const Vector& want, const std::string& what, double eps = 1e-9) {
  EXPECT_NEAR(got.x, want.x, eps) << what;
  EXPECT_NEAR(got.y, want.y, eps) << what;
  EXPECT_NEAR(got.z, want.z, eps) << what;
}

// A polygon object and the record of its polygon `index` facing +z.
struct Target {
  Owned<PolygonObject> op;
  // face.corners points at this array, so the record is valid only as long as its Target lives and
  // stays in place.
  LONG corners[4] = {0, 0, 0, 0};
  SourceFace face;

  Target(const std::vector<Vector>& points, const std::vector<CPolygon>& polygons, LONG index = 0)
      : op(PolygonObject::Alloc(LONG(points.size()), LONG(polygons.size()))) {
    for (size_t i = 0; i < points.size(); ++i) op->GetPointW()[i] = points[i];
    for (size_t i = 0; i < polygons.size(); ++i) op->GetPolygonW()[i] = polygons[i];
    const CPolygon& p = polygons[size_t(index)];
    corners[0] = p.a, corners[1] = p.b, corners[2] = p.c, corners[3] = p.d;
    face.corners = corners;
    // A triangle is stored with its third index repeated, so equal c and d mean three corners.
    face.count = p.c == p.d ? 3 : 4;
    // The normal is set, not computed, so the chosen polygon should lie in a plane of constant z.
    face.normal = Vector(0, 0, 1);
    // The centre is the mean of the corners; for TriangleFace that is (2/3, 2/3, 0).
    for (LONG k = 0; k < face.count; ++k) face.centre += points[size_t(corners[k])] / Real(face.count);
    face.polygon = index;
  }
  // The face points into the record's own corners.
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
};

// Target cannot be copied, so these factories rely on the returned temporary being built directly
// in the caller's variable, as C++17 guarantees.
Target SquareFace() { return Target(Square(), {CPolygon(0, 1, 2, 3)}); }
Target TriangleFace() { return Target({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, {CPolygon(0, 1, 2)}); }

std::vector<Vector> Upwards(LONG count) {
  std::vector<Vector> points;
  for (LONG i = 0; i < count; ++i) points.emplace_back(0, 0, Real(i));
  return points;
}

// Five path points give five rings of n points. Every ring adds n side polygons, the first ring's
// joining it to the face, and the cap adds one: 5 * 4 + 1 = 21 for the quad and 5 * 3 + 1 = 16 for
// the triangle.
TEST(FaceExtrusion, AFaceSweptAlongAPathGainsRingsSidesAndACap) {
  const struct {
    const char* what;
    Target (*make)();
    LONG points, polygons;
  } cases[] = {{"quad", SquareFace, 20, 21}, {"triangle", TriangleFace, 15, 16}};
  auto path = MakePath(Upwards(5));
  const SplineData scale = Constant(1.0);
  for (const auto& c : cases) {
    Target t = c.make();
    const LONG p0 = t.op->GetPointCount(), v0 = t.op->GetPolygonCount();
    // The target itself is returned, so the pointer brings no second object to free.
    EXPECT_EQ(kTools.ExtrudeFaceAlongPath(t.op.get(), path.get(), &t.face, &scale, SweepSettings()), t.op.get());
    EXPECT_EQ(t.op->GetPointCount() - p0, c.points) << c.what;
    EXPECT_EQ(t.op->GetPolygonCount() - v0, c.polygons) << c.what;
    EXPECT_TRUE(IndicesValid(*t.op)) << c.what;
    EXPECT_EQ(t.op->GetTag(Tuvw), nullptr) << "no texture coordinates unless asked";
    const LONG e = t.op->GetPointCount();
    const CPolygon last = t.op->GetPolygonR()[t.op->GetPolygonCount() - 1];
    if (t.face.count == 4) {
      // The last ring holds points e - 4 to e - 1, and the cap lists them backwards.
      EXPECT_EQ(last, CPolygon(e - 1, e - 2, e - 3, e - 4));
      EXPECT_TRUE(Closed(*t.op)) << "the face, the walls and the cap enclose the extrusion";
    } else {
      EXPECT_EQ(last, CPolygon(e - 1, e - 1, e - 2, e - 3)) << "the cap repeats its first index";
    }
  }
}

TEST(FaceExtrusion, TheScaleCurveScalesTheFaceAboutThePath) {
  Target t = SquareFace();
  auto path = MakePath(Upwards(3));
  const SplineData half = Constant(0.5);
  ASSERT_TRUE(kTools.ExtrudeFaceAlongPath(t.op.get(), path.get(), &t.face, &half, SweepSettings()));
  // New points start at index 4, four to a ring, and ring r is centred on (0, 0, r). The square's
  // corners lie sqrt(2) from its centre, so half scale leaves 0.5 * sqrt(2).
  for (LONG r = 0; r < 3; ++r)
    for (LONG k = 0; k < 4; ++k)
      EXPECT_NEAR((t.op->GetPointR()[4 + 4 * r + k] - Vector(0, 0, r)).GetLength(), 0.5 * std::sqrt(2.0), 1e-12);
}

TEST(FaceExtrusion, NoFractionGivesAFreshEmptyObject) {
  Target t = SquareFace();
  auto path = MakePath(Upwards(3));
  const SplineData scale = Constant(1.0);
  SweepSettings settings;
  settings.SetReal(SWEEP_FRACTION, 0.0);
  // With a fraction of zero the result is a new object that belongs to the caller, hence Owned;
  // the target must stay untouched.
  Owned<PolygonObject> fresh(kTools.ExtrudeFaceAlongPath(t.op.get(), path.get(), &t.face, &scale, settings));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), t.op.get());
  EXPECT_EQ(fresh->GetPointCount(), 0);
  EXPECT_EQ(fresh->GetPolygonCount(), 0);
  EXPECT_EQ(t.op->GetPointCount(), 4);
  EXPECT_EQ(t.op->GetPolygonCount(), 1);
}

// The texture coordinates sit at the polygons' own indices, after the target's polygons.
TEST(FaceExtrusion, TextureCoordinatesFollowTheTargetsOwnPolygons) {
  // The extruded face is polygon 1, behind an unrelated triangle, so coordinates written at
  // indices counted from the new polygons alone would land in the wrong place.
  Target t({{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {5, 0, 0}, {6, 0, 0}, {6, 1, 0}},
           {CPolygon(4, 5, 6), CPolygon(0, 1, 2, 3)}, 1);
  auto path = MakePath(Upwards(5));
  const SplineData scale = Constant(1.0);
  SweepSettings settings;
  settings.SetLong(SWEEP_UVW, 1);
  ASSERT_TRUE(kTools.ExtrudeFaceAlongPath(t.op.get(), path.get(), &t.face, &scale, settings));
  ASSERT_EQ(t.op->GetPolygonCount(), 2 + 4 * 5 + 1);
  auto* uvw = static_cast<UVWTag*>(t.op->GetTag(Tuvw));
  ASSERT_NE(uvw, nullptr);
  EXPECT_EQ(uvw->GetDataCount(), t.op->GetPolygonCount());
  // Polygons 0 and 1 are the target's own and 2 to 5 join the face to the first ring; none of them
  // is given coordinates.
  for (LONG i = 0; i < 2 + 4; ++i)
    EXPECT_EQ(uvw->GetSlow(i), UVWStruct()) << "the target's and the joining polygons, " << i;
  // The first wall between rings 0 and 1. Four sides make each 0.25 wide in u, and five path
  // points make each strip 0.25 high in v, running down from 1 to 0.75.
  EXPECT_EQ(uvw->GetSlow(6), UVWStruct(Vector(0.25, 0.75, 0), Vector(0.25, 1, 0), Vector(0, 1, 0), Vector(0, 0.75, 0)));
  // Index 22 is the last of the 23 polygons, the cap, which covers the whole unit square.
  EXPECT_EQ(uvw->GetSlow(22), UVWStruct(Vector(0, 0, 0), Vector(1, 0, 0), Vector(1, 1, 0), Vector(0, 1, 0)));
  EXPECT_TRUE(IndicesValid(*t.op));
}

TEST(FaceExtrusion, BadInputsLeaveTheTargetAlone) {
  auto path = MakePath(Upwards(3));
  auto empty = MakePath({});
  const SplineData scale = Constant(1.0);
  const SweepSettings settings;
  // The square has points 0 to 3, so index 4 is the first one out of range.
  const LONG square[4] = {0, 1, 2, 3}, outside[4] = {0, 1, 2, 4}, negative[4] = {0, -1, 2, 3};
  const struct {
    const char* what;
    const LONG* corners;
    LONG count;
    bool withPath;
  } cases[] = {
      {"a corner beyond the points", outside, 4, true},
      {"a negative corner", negative, 4, true},
      {"five corners", square, 5, true},
      {"no corners", nullptr, 4, true},
      {"an empty path", square, 4, false},
  };
  for (const auto& c : cases) {
    Target t = SquareFace();
    SourceFace face = t.face;
    face.corners = c.corners;
    face.count = c.count;
    EXPECT_EQ(kTools.ExtrudeFaceAlongPath(t.op.get(), c.withPath ? path.get() : empty.get(), &face, &scale, settings),
              nullptr)
        << c.what;
    // Arguments are checked before the object is resized, so a refusal leaves the counts alone.
    EXPECT_EQ(t.op->GetPointCount(), 4) << c.what;
    EXPECT_EQ(t.op->GetPolygonCount(), 1) << c.what;
  }
  Target t = SquareFace();
  EXPECT_EQ(kTools.ExtrudeFaceAlongPath(nullptr, path.get(), &t.face, &scale, settings), nullptr);
  EXPECT_EQ(kTools.ExtrudeFaceAlongPath(t.op.get(), nullptr, &t.face, &scale, settings), nullptr);
  EXPECT_EQ(kTools.ExtrudeFaceAlongPath(t.op.get(), path.get(), nullptr, &scale, settings), nullptr);
  EXPECT_EQ(kTools.ExtrudeFaceAlongPath(t.op.get(), path.get(), &t.face, nullptr, settings), nullptr);
}

// The offset (0, 1, 0) moves each full step one unit along the current normal. The length sets how
// many rings are built, not how far apart they are.
void Steps(Target& t, LONG rings, Real length, const Vector& angles = Vector()) {
  const SplineData radius = Constant(1.0);
  PolygonObject* op = t.op.get();
  kTools.ExtrudeFaceSteps(op, &t.face, rings, length, angles, Vector(0, 1, 0), &radius);
}

TEST(SteppedExtrusion, RingsStepAlongTheNormalUpToTheLength) {
  Target t = SquareFace();
  Steps(t, 5, 1.0);
  // Five rings give a step of 0.25, and the plan is 1.0 / 0.25 + 2 = 6 rings. The walk stops after
  // its fifth, as 1.0 is not beyond the length, so the last four points and polygons are allocated
  // but not filled.
  ASSERT_EQ(t.op->GetPointCount(), 4 + 6 * 4) << "six rings allocated";
  ASSERT_EQ(t.op->GetPolygonCount(), 1 + 6 * 4);
  const Vector* p = t.op->GetPointR();
  for (LONG r = 0; r < 5; ++r)
    for (LONG k = 0; k < 4; ++k)
      ExpectVector(p[4 + 4 * r + k], p[k] + Vector(0, 0, r + 1), "ring " + std::to_string(r));
  for (LONG k = 0; k < 4; ++k) EXPECT_EQ(p[24 + k], Vector()) << "the sixth ring stays empty";
  EXPECT_EQ(t.op->GetPolygonR()[0], CPolygon(20, 21, 22, 23)) << "the face caps the fifth ring";
  EXPECT_EQ(t.op->GetPolygonR()[1], CPolygon(0, 1, 5, 4));
  EXPECT_TRUE(IndicesValid(*t.op));

  Target half = SquareFace();
  Steps(half, 5, 0.5);
  // The plan is 0.5 / 0.25 + 2 = 4 rings, and the walk also writes four: 0.75 is the first
  // parameter beyond 0.5. That last ring advances only by the remaining part of its step, (0.5 -
  // 0.5) / 0.25 = 0, and so lies on the third.
  ASSERT_EQ(half.op->GetPointCount(), 4 + 4 * 4) << "four rings, all filled";
  for (LONG i = 1; i < half.op->GetPolygonCount(); ++i) EXPECT_NE(half.op->GetPolygonR()[i], CPolygon()) << i;
  for (LONG k = 0; k < 4; ++k)
    ExpectVector(half.op->GetPointR()[16 + k], half.op->GetPointR()[12 + k], "the last ring at no height");
  EXPECT_EQ(half.op->GetPolygonR()[0], CPolygon(16, 17, 18, 19));

  Target triangle = TriangleFace();
  Steps(triangle, 3, 1.0);
  // Three rings of three points follow the original three, so the last ring starts at 3 + 2 * 3 =
  // 9; the cap repeats index 11 as a triangle.
  EXPECT_EQ(triangle.op->GetPolygonR()[0], CPolygon(9, 10, 11, 11));
}

// In single precision the walk for length 0.5 in 11 rings writes a seventh ring where truncating
// 0.5 / 0.1 plans six.
TEST(SteppedExtrusion, EveryRingTheWalkWritesIsAllocated) {
  Target t = SquareFace();
  Steps(t, 11, 0.5);
  // The float step is slightly above 0.1, so the division truncates to 4 and plans 4 + 2 = 6
  // rings. Five steps round to exactly 0.5, which is not beyond the length, so the walk goes on to
  // a seventh ring, and the larger count is allocated.
  ASSERT_EQ(t.op->GetPointCount(), 4 + 7 * 4);
  ASSERT_EQ(t.op->GetPolygonCount(), 1 + 7 * 4);
  EXPECT_TRUE(IndicesValid(*t.op));
  for (LONG i = 1; i < t.op->GetPolygonCount(); ++i) EXPECT_NE(t.op->GetPolygonR()[i], CPolygon()) << i;
  EXPECT_EQ(t.op->GetPolygonR()[0], CPolygon(28, 29, 30, 31));
  // The rounded steps leave the last ring a tiny fraction of a step, about 2e-7, away from the one
  // before, hence the tolerance of 1e-6.
  for (LONG k = 0; k < 4; ++k)
    ExpectVector(t.op->GetPointR()[28 + k], t.op->GetPointR()[24 + k], "the last ring", 1e-6);
}

TEST(SteppedExtrusion, TurnedRingsBendTheGrowth) {
  Target t = SquareFace();
  Steps(t, 5, 1.0, Vector(0.1, 0, 0));
  // Index 20 starts the fifth ring. Each ring is built parallel to the turned one before it and
  // then turned by another 0.1 radians about x, so the tilt adds up to 5 * 0.1 = 0.5.
  const Vector* ring = t.op->GetPointR() + 20;
  EXPECT_NEAR(Dot(QuadNormal(ring[0], ring[1], ring[2], ring[3]), Vector(0, 0, 1)), std::cos(0.5), 1e-9);
}

TEST(SteppedExtrusion, UnusableCallsChangeNothing) {
  const LONG outside[4] = {0, 1, 2, 9};
  const struct {
    const char* what;
    LONG rings;
    Real length;
    bool curve;
    const LONG* corners;
    LONG polygon;
  } cases[] = {
      {"one ring", 1, 1.0, true, nullptr, 0},
      {"no rings", 0, 1.0, true, nullptr, 0},
      {"no length", 5, 0.0, true, nullptr, 0},
      {"length not a number", 5, std::numeric_limits<Real>::quiet_NaN(), true, nullptr, 0},
      {"no curve", 5, 1.0, false, nullptr, 0},
      {"more rings than an object holds", 5, 1e300, true, nullptr, 0},
      {"a corner beyond the points", 5, 1.0, true, outside, 0},
      {"a polygon beyond the polygons", 5, 1.0, true, nullptr, 1},
  };
  const SplineData radius = Constant(1.0);
  for (const auto& c : cases) {
    Target t = SquareFace();
    SourceFace face = t.face;
    // Null corners in a case mean that the square's own valid corners are kept, so each case
    // spoils a single argument.
    if (c.corners != nullptr) face.corners = c.corners;
    face.polygon = c.polygon;
    PolygonObject* op = t.op.get();
    kTools.ExtrudeFaceSteps(op, &face, c.rings, c.length, Vector(), Vector(0, 1, 0), c.curve ? &radius : nullptr);
    EXPECT_EQ(t.op->GetPointCount(), 4) << c.what;
    EXPECT_EQ(t.op->GetPolygonCount(), 1) << c.what;
    // The stepped extrusion replaces the face's own polygon with the cap, so that record is
    // checked as well as the counts.
    EXPECT_EQ(t.op->GetPolygonR()[0], CPolygon(0, 1, 2, 3)) << c.what;
  }
  PolygonObject* none = nullptr;
  kTools.ExtrudeFaceSteps(none, nullptr, 5, 1.0, Vector(), Vector(0, 1, 0), &radius);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
