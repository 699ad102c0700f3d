#include "utilities/spline_to_polygon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/base_draw.h"
#include "host/memory.h"
#include "utilities/sweep_geometry.h"
#include "utilities/sweep_test_support.h"

namespace {

using namespace sweeptest;

constexpr Real kEps = 1e-9;

void ExpectNear(const Vector& a, const Vector& b, Real eps = kEps) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

Owned<SplineObject> Spline(const std::vector<Vector>& points, const std::vector<LONG>& segments = {}) {
  Owned<SplineObject> spline(SplineObject::Alloc(LONG(points.size()), SPLINETYPE_LINEAR));
  for (size_t i = 0; i < points.size(); ++i) spline->GetPointW()[i] = points[i];
  if (!segments.empty()) {
    EXPECT_TRUE(spline->SetSegments(segments));
  }
  return spline;
}

// Settings with unit width curves, a view whose camera stands at `eye`, and a build.
struct Sweep {
  SplineData width = Constant(1.0);
  SplineToPolygonSettings settings;
  BaseDraw view;

  explicit Sweep(LONG count, const Vector& eye = Vector(0, 0, -1000)) {
    settings.widthA = settings.widthB = &width;
    settings.nearCount = settings.farCount = count;
    Look(eye);
  }
  void Look(const Vector& eye) {
    hostimpl::ViewCamera camera;
    camera.mg.off = eye;
    hostimpl::SetViewCamera(view, camera);
  }
  Owned<PolygonObject> Build(BaseObject* rail, BaseObject* profile = nullptr, const Matrix& placement = Matrix(),
                             UVWTag** uvw = nullptr) {
    SplineToPolygon builder(placement, &settings, rail, profile, nullptr, &view);
    return Owned<PolygonObject>(builder.Build(uvw));
  }
};

// Points of a ring centred on `centre`: distance of point `index` from it.
Real RadiusAt(const PolygonObject& op, LONG index, const Vector& centre) {
  return (op.GetPointR()[index] - centre).GetLength();
}

TEST(SplineToPolygon, RefusesWhatCannotBeSwept) {
  auto rail = Spline(Straight(4));
  auto mesh = MakeProfile(Straight(4));
  SplineToPolygonSettings settings;
  const SplineData width = Constant(1.0);
  settings.widthA = settings.widthB = &width;
  EXPECT_FALSE(SplineToPolygon(Matrix(), &settings, nullptr, nullptr, nullptr, nullptr).IsValid());
  EXPECT_FALSE(SplineToPolygon(Matrix(), &settings, mesh.get(), nullptr, nullptr, nullptr).IsValid());
  EXPECT_FALSE(SplineToPolygon(Matrix(), nullptr, rail.get(), nullptr, nullptr, nullptr).IsValid());
  EXPECT_EQ(SplineToPolygon(Matrix(), &settings, mesh.get(), nullptr, nullptr, nullptr).Build(nullptr), nullptr);

  struct Case {
    const char* what;
    std::vector<Vector> points;
    std::vector<LONG> segments;
    LONG count;
    bool widthA, widthB;
  } cases[] = {
      {"segments of 5, 5 and 6 points", Straight(16), {5, 5, 6}, 4, true, true},
      {"segments of one point", Straight(2), {1, 1}, 4, true, true},
      {"one rail point", Straight(1), {}, 4, true, true},
      {"one ring point", Straight(4), {}, 1, true, true},
      {"no first width curve", Straight(4), {}, 4, false, true},
      {"no second width curve", Straight(4), {}, 4, true, false},
  };
  for (const Case& c : cases) {
    Sweep sweep(c.count);
    if (!c.widthA) sweep.settings.widthA = nullptr;
    if (!c.widthB) sweep.settings.widthB = nullptr;
    auto spline = Spline(c.points, c.segments);
    EXPECT_EQ(sweep.Build(spline.get()), nullptr) << c.what;
  }
}

TEST(SplineToPolygon, DegenerateRailsAndCountsStayWithinTheMesh) {
  const Real nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<Vector> rail;
    LONG nearCount, farCount;
    Real farDistance;
    bool built;
    LONG polygons;  // -1: any
  } cases[] = {
      {"repeated points", {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}}, 8, 8, 0, true, -1},
      {"a point not a number", {{0, 0, 0}, {nan, 0, 0}, {2, 0, 0}}, 5, 5, 0, true, -1},
      {"far count below two: a flat pair", Straight(3), 4, -7, 2, true, 2},
      {"far count beyond memory, no ramp", Straight(3), 4, 0x7fffffff, 0, true, -1},
      {"far count beyond memory", Straight(3), 4, 0x7fffffff, 100, false, -1},
  };
  for (const Case& c : cases) {
    Sweep sweep(c.nearCount, Vector(1, 0.5, -3));
    sweep.settings.farCount = c.farCount;
    sweep.settings.farDistance = c.farDistance;
    sweep.settings.cull = 1;
    sweep.settings.uvw = 1;
    auto rail = Spline(c.rail);
    hostimpl::SetMemoryBudget(LLONG(1) << 24);
    auto op = sweep.Build(rail.get());
    hostimpl::SetMemoryBudget(0);
    EXPECT_EQ(op != nullptr, c.built) << c.what;
    if (op) {
      EXPECT_TRUE(IndicesValid(*op)) << c.what;
      if (c.polygons >= 0) {
        EXPECT_EQ(op->GetPolygonCount(), c.polygons) << c.what;
      }
    }
  }
}

TEST(SplineToPolygon, EverySegmentIsABladeWithBothCaps) {
  // Three segments of five points, square rings: twenty points and eighteen faces each.
  std::vector<Vector> points;
  for (LONG s = 0; s < 3; ++s)
    for (LONG k = 0; k < 5; ++k) points.emplace_back(Real(k), Real(3 * s), 0);
  auto rail = Spline(points, {5, 5, 5});
  Sweep sweep(4);
  auto op = sweep.Build(rail.get());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->GetPointCount(), 3 * 20);
  EXPECT_EQ(op->GetPolygonCount(), 3 * (4 * 4 + 2));
  EXPECT_TRUE(IndicesValid(*op));
  EXPECT_TRUE(Closed(*op));
  // Blade s stays around its own segment.
  for (LONG i = 0; i < op->GetPointCount(); ++i) EXPECT_NEAR(op->GetPointR()[i].y, Real(3 * (i / 20)), 1.0 + kEps) << i;

  // Triangles and flat pairs.
  Sweep triangles(3);
  auto tri = triangles.Build(rail.get());
  ASSERT_TRUE(tri);
  EXPECT_EQ(tri->GetPointCount(), 3 * 15);
  EXPECT_EQ(tri->GetPolygonCount(), 3 * (3 * 4 + 2));
  EXPECT_TRUE(Closed(*tri));
  Sweep flat(2);
  auto ribbon = flat.Build(rail.get());
  ASSERT_TRUE(ribbon);
  EXPECT_EQ(ribbon->GetPointCount(), 3 * 10);
  EXPECT_EQ(ribbon->GetPolygonCount(), 3 * 4);
  EXPECT_TRUE(IndicesValid(*ribbon));
}

TEST(SplineToPolygon, FanCappedTubeWithoutCullingAndItsTexture) {
  constexpr LONG q = 4;
  auto rail = Spline(Straight(q));
  Sweep sweep(8);
  sweep.settings.uvw = 1;
  UVWTag* uvw = nullptr;
  auto op = sweep.Build(rail.get(), nullptr, Matrix(), &uvw);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->GetPointCount(), 8 * q + 2);
  EXPECT_EQ(op->GetPolygonCount(), 8 * (q - 1) + 8 + 8);
  EXPECT_TRUE(Closed(*op));
  ASSERT_NE(uvw, nullptr);
  EXPECT_EQ(op->GetFirstTag(), uvw);
  EXPECT_EQ(uvw->GetDataCount(), op->GetPolygonCount());

  // The start fan's centre is the rail's first point, its ring the next eight; the end fan's centre
  // comes last.
  const Vector* p = op->GetPointR();
  ExpectNear(p[0], Vector(0, 0, 0));
  ExpectNear(p[op->GetPointCount() - 1], Vector(q - 1, 0, 0));
  EXPECT_EQ(op->GetPolygonR()[0], CPolygon(1, 0, 2, 2));
  EXPECT_EQ(op->GetPolygonR()[7], CPolygon(8, 0, 1, 1));
  EXPECT_EQ(op->GetPolygonR()[8], CPolygon(9, 1, 2, 10));
  EXPECT_EQ(op->GetPolygonR()[op->GetPolygonCount() - 1], CPolygon(8 * q, 8 * q - 7, 8 * q + 1, 8 * q + 1));
  const Real s = 1.0 / Real(q - 1);
  EXPECT_EQ(uvw->GetSlow(1), UVWStruct(Vector(0.125, 1, 0), Vector(0.5, 0, 0), Vector(0.25, 1, 0), Vector()));
  EXPECT_EQ(uvw->GetSlow(8 + 1), UVWStruct(Vector(0.25, 1 - s, 0), Vector(0.25, 1, 0), Vector(0.125, 1, 0),
                                            Vector(0.125, 1 - s, 0)));
  const LONG last = op->GetPolygonCount() - 1;
  EXPECT_EQ(uvw->GetSlow(last), UVWStruct(Vector(0.875, 0, 0), Vector(1, 0, 0), Vector(0.5, 1, 0), Vector()));
  // Ring point 0 lies along the frame's second axis, point 2 along its first.
  ExpectNear(p[1], Vector(0, 1, 0));
  ExpectNear(p[3], Vector(0, 0, 1));
}

TEST(SplineToPolygon, RingsFallOffWithTheCameraDistance) {
  // Near 10, far 20: f is the distance beyond near over 10, at least 0.1; equal distances: 0.
  struct Case {
    Real eye, nearDistance, farDistance;
    LONG ringCount;
    Real radius;
  } cases[] = {
      {12, 10, 20, 7, 1.2},   // f 0.2
      {5, 10, 20, 6, 1.1},    // f 0.1, never 0
      {100, 10, 20, 15, 2.0},  // f 1
      {12, 10, 10, 5, 1.0},   // no ramp
  };
  auto rail = Spline(Straight(3));
  for (const Case& c : cases) {
    Sweep sweep(5, Vector(0, 0, -c.eye));
    sweep.settings.farCount = 15;
    sweep.settings.nearRadius = 1.0;
    sweep.settings.farRadius = 2.0;
    sweep.settings.nearDistance = c.nearDistance;
    sweep.settings.farDistance = c.farDistance;
    auto op = sweep.Build(rail.get());
    ASSERT_TRUE(op) << c.eye;
    EXPECT_EQ(op->GetPointCount(), c.ringCount * 3 + 2) << c.eye;
    EXPECT_NEAR(RadiusAt(*op, 1, Vector()), c.radius, 1e-6) << c.eye;
    EXPECT_TRUE(Closed(*op)) << c.eye;
  }
}

TEST(SplineToPolygon, FramesAtAVerticalStartAndAroundACorner) {
  // Down the y axis: the fixed frame, first axis (1, 0, 0), second (0, 0, -1).
  auto down = Spline({{0, 0, 0}, {0, -1, 0}, {0, -2, 0}});
  Sweep sweep(4);
  auto op = sweep.Build(down.get());
  ASSERT_TRUE(op);
  ExpectNear(op->GetPointR()[0], Vector(0, 0, -1));
  ExpectNear(op->GetPointR()[1], Vector(1, 0, 0));

  // Along z, then a right angle up y: the corner ring turns by 45 degrees, the last by 90.
  auto corner = Spline({{0, 0, 0}, {0, 0, 1}, {0, 1, 1}});
  op = sweep.Build(corner.get());
  ASSERT_TRUE(op);
  const Vector* p = op->GetPointR();
  ExpectNear(p[0] - Vector(0, 0, 0), Vector(0, 1, 0));
  ExpectNear(p[4] - Vector(0, 0, 1), Vector(0, std::sqrt(0.5), -std::sqrt(0.5)));
  ExpectNear(p[8] - Vector(0, 1, 1), Vector(0, 0, -1));

  // Start frames from the orthonormal basis still stand across the rail.
  sweep.settings.useOrthonormalBasis = 1;
  auto slanted = Spline({{0, 0, 0}, {1, 2, 3}, {2, 4, 6}});
  op = sweep.Build(slanted.get());
  ASSERT_TRUE(op);
  for (LONG j = 0; j < 4; ++j) {
    EXPECT_NEAR(Dot(op->GetPointR()[j], Vector(1, 2, 3)), 0.0, 1e-9) << j;
    EXPECT_NEAR(op->GetPointR()[j].GetLength(), 1.0, 1e-9) << j;
  }
  sweep.settings.useOrthonormalBasis = 0;

  // A straight rail carries the normal unchanged.
  auto straight = Spline(Straight(4));
  op = sweep.Build(straight.get());
  ASSERT_TRUE(op);
  for (LONG ring = 0; ring < 4; ++ring) ExpectNear(op->GetPointR()[4 * ring], Vector(ring, 1, 0));
}

TEST(SplineToPolygon, AProfileFixesTheRingPoints) {
  // A six-point profile: six points a ring at any distance, even when the far count asks for more.
  auto rail = Spline(Straight(3));
  auto profile = Spline(Circle(6, 0.5));
  for (const LONG far : {6, 10})
    for (const Real eye : {0.0, 1000.0}) {
      Sweep sweep(3, Vector(0, 0, -eye));
      sweep.settings.farCount = far;
      sweep.settings.nearDistance = 1;
      sweep.settings.farDistance = 100;
      auto op = sweep.Build(rail.get(), profile.get());
      ASSERT_TRUE(op);
      EXPECT_EQ(sweep.settings.nearCount, 6);
      EXPECT_EQ(op->GetPointCount(), 6 * 3 + 2) << far << " " << eye;
      EXPECT_TRUE(Closed(*op));
      // Profile x across the first axis (world z), y along the second (world y).
      ExpectNear(op->GetPointR()[1], Vector(0, 0, 0.5));
    }
}

TEST(SplineToPolygon, ArraysStartAtTenThousandAndGrowByFiveThousand) {
  constexpr LONG q = 1300;  // 8 (q + 1) polygons estimated
  auto rail = Spline(Straight(q));
  Sweep sweep(8);
  SplineToPolygon builder(Matrix(), &sweep.settings, rail.get(), nullptr, nullptr, &sweep.view);
  Owned<PolygonObject> op(builder.Build(nullptr));
  ASSERT_TRUE(op);
  EXPECT_EQ(op->GetPointCount(), 8 * q + 2);
  EXPECT_EQ(op->GetPolygonCount(), 8 * (q - 1) + 16);
  EXPECT_EQ(builder.GetPointCapacity(), 15000);
  EXPECT_EQ(builder.GetPolygonCapacity(), 15000);
  EXPECT_TRUE(IndicesValid(*op));

  // A second build lets go of the first's arrays and gives the same object.
  const size_t held = hostimpl::LiveAllocationCount();
  Owned<PolygonObject> again(builder.Build(nullptr));
  ASSERT_TRUE(again);
  EXPECT_EQ(std::vector<Vector>(again->GetPointR(), again->GetPointR() + again->GetPointCount()),
            std::vector<Vector>(op->GetPointR(), op->GetPointR() + op->GetPointCount()));
  again.reset();
  EXPECT_EQ(hostimpl::LiveAllocationCount(), held);

  // Memory refused at the start, for the texture or for a growth ends the build with nothing.
  struct Case {
    const char* what;
    LLONG budget;
    LONG uvw;
  } cases[] = {
      {"points grow past the budget", 300000, 0},
      {"no room to start", 100000, 0},
      {"no room for one ring", 40, 0},
      {"no room for the texture", 500000, 1},
  };
  for (const Case& c : cases) {
    sweep.settings.uvw = c.uvw;
    hostimpl::SetMemoryBudget(c.budget);
    PolygonObject* refused = builder.Build(nullptr);
    hostimpl::SetMemoryBudget(0);
    EXPECT_EQ(refused, nullptr) << c.what;
    EXPECT_EQ(builder.GetPointCapacity(), 0) << c.what;
  }
}

struct CullCase {
  const char* what;
  LONG count;
  Vector eye;
  LONG points, polygons;
};

TEST(SplineToPolygon, FacesTurnedAwayGoWithThePointsOnlyTheyUsed) {
  constexpr LONG q = 4;  // along +x from 0 to 3, caps facing out along the rail
  auto rail = Spline(Straight(q));
  const CullCase cases[] = {
      // From beyond the end: the start cap and every side face away; each ring step drops the
      // ring before it, and only the end cap with its four points is left.
      {"square, from beyond the end", 4, Vector(10, 0, 0), 4, 1},
      {"square, from before the start", 4, Vector(-10, 0, 0), 4, 1},
      {"fan, from before the start", 8, Vector(-10, 0, 0), 9, 8},
      {"fan, from beyond the end", 8, Vector(10, 0, 0), 9, 8},
      {"triangle, from beyond the end", 3, Vector(10, 0, 0), 3, 1},
      // From the side: the two sides turned to the camera; the ring corner on the far side goes.
      {"square, from the side", 4, Vector(1.5, 0.3, -50), 3 * q, 2 * (q - 1)},
      // Ribbons are never culled.
      {"ribbon, one side", 2, Vector(1.5, 0, -50), 2 * q, q - 1},
      {"ribbon, other side", 2, Vector(1.5, 0, 50), 2 * q, q - 1},
  };
  for (const CullCase& c : cases) {
    Sweep sweep(c.count, c.eye);
    sweep.settings.cull = 1;
    auto op = sweep.Build(rail.get());
    ASSERT_TRUE(op) << c.what;
    EXPECT_EQ(op->GetPointCount(), c.points) << c.what;
    EXPECT_EQ(op->GetPolygonCount(), c.polygons) << c.what;
    EXPECT_TRUE(IndicesValid(*op)) << c.what;
    // Every point is used by a polygon that faces the camera.
    std::vector<int> used(size_t(op->GetPointCount()), 0);
    for (LONG i = 0; i < op->GetPolygonCount(); ++i) {
      const CPolygon& f = op->GetPolygonR()[i];
      const Vector* p = op->GetPointR();
      if (c.count > 2) {
        EXPECT_FALSE(IsQuadFacingAway(&sweep.view, p[f.a], p[f.b], p[f.c], p[f.d])) << c.what << i;
      }
      for (LONG k : {f.a, f.b, f.c, f.d}) used[size_t(k)] = 1;
    }
    for (size_t i = 0; i < used.size(); ++i) EXPECT_EQ(used[i], 1) << c.what << " point " << i;
  }
}

TEST(SplineToPolygon, OneFaceAwayInARingStepKeepsEveryPoint) {
  // A trapezoid seen from above: its long bottom side (quad 3 of every step) faces away, both caps
  // are seen edge-on from behind; each point still belongs to a side that is kept.
  constexpr LONG q = 4;
  auto rail = Spline(Straight(q));
  auto profile = Spline({{-0.3, 0.2, 0}, {0.3, 0.2, 0}, {1, 0, 0}, {-1, 0, 0}});
  Sweep sweep(4, Vector(1.5, 50, 0));
  sweep.settings.cull = 1;
  auto op = sweep.Build(rail.get(), profile.get());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->GetPointCount(), 4 * q);
  EXPECT_EQ(op->GetPolygonCount(), 3 * (q - 1));
  for (LONG i = 0; i < op->GetPolygonCount(); ++i) {
    const CPolygon& f = op->GetPolygonR()[i];
    EXPECT_FALSE(f.a % 4 == 2 && f.d % 4 == 3) << "quad 3 of step " << i / 3;
  }
  EXPECT_TRUE(IndicesValid(*op));
}

TEST(SplineToPolygon, AnEndFanTurningAwayPartWayLeavesNoTriangleBehind) {
  // The rings stand 3 above the rail; the end fan is tested against the rail's own last point,
  // outside the ring, so its triangles wind both ways.
  constexpr LONG q = 3, n = 8;
  auto rail = Spline(Straight(q));
  const Vector eye(12, 3, 0);
  Sweep sweep(n, eye);
  sweep.settings.cull = 1;
  const Matrix placement = MatrixMove(Vector(0, 3, 0));
  // The last ring as placed, and how its fan triangles face.
  std::vector<Vector> ring;
  for (LONG j = 0; j < n; ++j) {
    const Real a = 2.0 * pi * Real(j) / Real(n);
    ring.emplace_back(q - 1, 3 + std::cos(a), std::sin(a));
  }
  const Vector end(q - 1, 0, 0);
  std::vector<bool> away;
  for (LONG j = 1; j <= n; ++j) {
    const Vector& a = j < n ? ring[size_t(n - j - 1)] : ring[size_t(n - 1)];
    const Vector& b = j < n ? ring[size_t(n - j)] : ring[0];
    away.push_back(IsQuadFacingAway(&sweep.view, a, b, end, end));
  }
  ASSERT_FALSE(away[0]) << "the first triangle is kept";
  ASSERT_NE(std::find(away.begin(), away.end(), true), away.end()) << "a later one faces away";

  auto op = sweep.Build(rail.get(), nullptr, placement);
  ASSERT_TRUE(op);
  EXPECT_TRUE(IndicesValid(*op));
  for (LONG i = 0; i < op->GetPointCount(); ++i) EXPECT_NE(op->GetPointR()[i], end) << "no end centre";
  for (LONG i = 0; i < op->GetPolygonCount(); ++i) {
    const CPolygon& f = op->GetPolygonR()[i];
    EXPECT_FALSE(op->GetPointR()[f.a].x == q - 1 && op->GetPointR()[f.b].x == q - 1 && f.c == f.d) << i;
  }
}

TEST(SplineToPolygon, BillboardTurnsFlatRingsByTheCameraHeading) {
  // The flat pair (0, r1) turned about the frame's third axis by the heading of the camera's view
  // of the point: a quarter heading lays it along the first axis.
  auto rail = Spline(Straight(3));
  for (const LONG on : {0, 1}) {
    Sweep sweep(2, Vector(-10, 0, 0));
    sweep.settings.billboard = on;
    auto op = sweep.Build(rail.get());
    ASSERT_TRUE(op);
    ExpectNear(op->GetPointR()[0], on ? Vector(0, 0, 1) : Vector(0, 1, 0));
    ExpectNear(op->GetPointR()[1], on ? Vector(0, 0, -1) : Vector(0, -1, 0));
    EXPECT_EQ(op->GetPolygonCount(), 2);
  }
}

}  // namespace
