/*
 * Checks three sweeps (a profile along a path, a morph between two profiles, and a tube from
 * height and width curves) by comparing counts, indices, positions and UVs with worked numbers or
 * with a simpler sweep. The runs of a path are expected one after another, with each run's rings
 * in path order. Three- and four-cornered rings are closed by one cap polygon and no new point;
 * six- and eight-point rings get a fan round a centre stored before the first ring and another
 * after the last. The tube tests also depend on the active document, whose view decides what is
 * culled.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_draw.h"
#include "host/obj_file.h"
#include "hostkit/doc_fixture.h"
#include "utilities/sweep_geometry.h"
#include "utilities/sweep_test_support.h"

namespace {

using namespace sweeptest;

// The three components are checked separately and without stopping the test, so one bad point
// reports each axis that is off. The default tolerance only allows for rounding; exact results are
// compared with EXPECT_EQ instead.
void ExpectVector(const Vector& got, const Vector& want, const std::string& what, double eps = 1e-12) {
  EXPECT_NEAR(got.x, want.x, eps) << what;
  EXPECT_NEAR(got.y, want.y, eps) << what;
  EXPECT_NEAR(got.z, want.z, eps) << what;
}

// Values arrive as Real so that one list can mix both kinds. Only the fraction and the extent are
// stored as reals; other ids are cut to LONG, so a new real-valued setting must be added to the
// test below or 0.5 would be stored as 0.
SweepSettings Settings(std::initializer_list<std::pair<LONG, Real>> values = {}) {
  SweepSettings bc;
  for (const auto& [id, v] : values) {
    if (id == SWEEP_FRACTION || id == SWEEP_EXTENT)
      bc.SetReal(id, v);
    else
      bc.SetLong(id, LONG(v));
  }
  return bc;
}

const SweepTools kTools;

TEST(ProfileSweep, AStraightSquareTubeHasParallelUntwistedRings) {
  // Five rings of four points leave four gaps of four quads, which makes 16 sides; the two caps
  // bring that to 18 and reuse the ring points, so the point count stays at 20 either way.
  const struct { LONG caps, polygons; } cases[] = {{1, 18}, {0, 16}};
  for (const auto& c : cases) {
    auto path = MakePath(Straight(5));
    auto profile = MakeProfile(Square());
    const SplineData scale = Constant(1.0);
    Owned<PolygonObject> op(
        kTools.SweepProfile(path.get(), profile.get(), &scale, nullptr, Settings({{SWEEP_CAPS, c.caps}})));
    ASSERT_TRUE(op);
    EXPECT_EQ(op->GetPointCount(), 20);
    EXPECT_EQ(op->GetPolygonCount(), c.polygons);
    EXPECT_TRUE(IndicesValid(*op));
    // Without caps the two end rings have open edges, so the closed check has to fail there. This
    // also shows that the check can tell the two cases apart.
    EXPECT_EQ(Closed(*op), c.caps != 0);
    const Vector* p = op->GetPointR();
    // Straight() steps by one unit along x, so moving ring r back by r must give ring 0 corner for
    // corner. A frame that turned along the way would show up here as swapped or rotated corners.
    for (LONG r = 1; r < 5; ++r)
      for (LONG k = 0; k < 4; ++k) ExpectVector(p[4 * r + k] - Vector(r, 0, 0), p[k], "ring " + std::to_string(r));
    auto* uvw = static_cast<UVWTag*>(op->GetTag(Tuvw));
    ASSERT_NE(uvw, nullptr);
    // There is one UV entry for each polygon. With caps on, slot 0 belongs to the start cap and
    // the sides begin at slot 1; with caps off they begin at slot 0, so the flag itself serves as
    // the index.
    EXPECT_EQ(uvw->GetDataCount(), c.polygons);
    // The first side quad of the second ring: u from 1/4 down to 0, v from 3/4 up to 1.
    EXPECT_EQ(uvw->GetSlow(c.caps),
              UVWStruct(Vector(0.25, 0.75, 0), Vector(0.25, 1, 0), Vector(0, 1, 0), Vector(0, 0.75, 0)));
  }
}

// With two points only the profile's count matters: both profiles below have unrelated coordinates
// and must still give identical ribbons. Three path points make 3 x 2 points and two quads, with
// no caps.
TEST(ProfileSweep, ATwoPointProfileIsARibbonThatIgnoresItsPoints) {
  auto path = MakePath(Straight(3));
  const SplineData scale = Constant(1.5);
  auto first = MakeProfile({{5, 7, 9}, {-3, 2, 1}});
  auto second = MakeProfile({{0, 0, 0}, {1, 1, 1}});
  Owned<PolygonObject> a(kTools.SweepProfile(path.get(), first.get(), &scale, nullptr, Settings()));
  Owned<PolygonObject> b(kTools.SweepProfile(path.get(), second.get(), &scale, nullptr, Settings()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GetPointCount(), 6);
  EXPECT_EQ(a->GetPolygonCount(), 2);
  for (LONG i = 0; i < 6; ++i) EXPECT_EQ(a->GetPointR()[i], b->GetPointR()[i]);
  // The two edges lie on opposite sides of the path, each offset by the scale in both frame
  // directions: 1.5 x sqrt(2) is about 2.121 per side, so about 4.243 across.
  EXPECT_NEAR((a->GetPointR()[0] - a->GetPointR()[1]).GetLength(), 2 * 1.5 * std::sqrt(2.0), 1e-12);
  EXPECT_EQ(a->GetPolygonR()[0], CPolygon(1, 3, 2, 0));
}

TEST(ProfileSweep, ACircleProfileIsClosedByFansAroundTheEndPoints) {
  const std::vector<Vector> points{{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {2, 2, 1}};
  auto path = MakePath(points);  // no segment records: one run
  auto profile = MakeProfile(Circle(8, 0.25));
  const SplineData scale = Constant(1.0);
  Owned<PolygonObject> op(kTools.SweepProfile(path.get(), profile.get(), &scale, nullptr, Settings()));
  ASSERT_TRUE(op);
  // Four rings of eight plus two centres make 34 points. Three gaps of eight quads and two fans of
  // eight triangles make 24 + 16 = 40 polygons, which is 8 x (4 + 1).
  EXPECT_EQ(op->GetPointCount(), 8 * 4 + 2);
  EXPECT_EQ(op->GetPolygonCount(), 8 * (4 + 1));
  EXPECT_TRUE(Closed(*op));
  // Point 0 is the start centre, points 1 to 32 are the rings and point 33 is the end centre. Both
  // centres lie exactly on the path's end points.
  EXPECT_EQ(op->GetPointR()[0], points[0]);
  EXPECT_EQ(op->GetPointR()[33], points[3]);
  // A triangle is stored as a quad whose last two corners are equal. The final polygon is the one
  // that wraps round: it joins the last ring's last point 32 to its first point 25.
  EXPECT_EQ(op->GetPolygonR()[0], CPolygon(1, 0, 2, 2));
  EXPECT_EQ(op->GetPolygonR()[39], CPolygon(32, 25, 33, 33));
}

TEST(ProfileSweep, AQuarterTwistTurnsEveryRingOntoItsNeighbourCorners) {
  auto path = MakePath(Straight(3));
  auto profile = MakeProfile(Square());
  // A twist of 0.25 is a quarter of a full turn, which carries a square onto itself.
  const SplineData scale = Constant(1.0), twist = Constant(0.25);
  Owned<PolygonObject> plain(kTools.SweepProfile(path.get(), profile.get(), &scale, nullptr, Settings()));
  Owned<PolygonObject> turned(kTools.SweepProfile(path.get(), profile.get(), &scale, &twist, Settings()));
  ASSERT_TRUE(plain && turned);
  // After the turn corner k lies where corner k - 1 was, taken round the ring: corner 0 lands on
  // plain corner 3 and corner 1 on plain corner 0. A twist the other way would need (k + 1) % 4.
  for (LONG r = 0; r < 3; ++r)
    for (LONG k = 0; k < 4; ++k)
      ExpectVector(turned->GetPointR()[4 * r + k], plain->GetPointR()[4 * r + (k + 3) % 4],
                   "ring " + std::to_string(r));
}

TEST(ProfileSweep, AFractionCutsTheSweepAtItsParameter) {
  auto path = MakePath(Straight(5));  // t = 0, 0.25, 0.5, 0.75, 1
  auto profile = MakeProfile(Square());
  const SplineData scale = Ramp(1.0, 2.0);
  for (const LONG absolute : {0, 1}) {
    Owned<PolygonObject> op(kTools.SweepProfile(path.get(), profile.get(), &scale, nullptr,
                                                Settings({{SWEEP_FRACTION, 0.5}, {SWEEP_ABSOLUTE_CURVES, absolute}})));
    ASSERT_TRUE(op);
    // The points at t 0, 0.25 and 0.5 keep their rings and the cut adds its own, so there are 4 x
    // 4 points. Three gaps of four quads and two caps then make 14 polygons.
    EXPECT_EQ(op->GetPointCount(), 16) << "four rings";
    EXPECT_EQ(op->GetPolygonCount(), 14);
    EXPECT_TRUE(Closed(*op));
    // The cut ring lies on the point with t 0.5; the ring there reads the curve at t / 0.5 unless
    // told to read it at t.
    const Real s = absolute ? 1.5 : 2.0;
    // Index 8 is the first corner of the third ring. The scale ramps from 1 to 2, so reading it at
    // 0.5 / 0.5 gives 2.0 and reading it at 0.5 gives 1.5.
    ExpectVector(op->GetPointR()[8], Vector(2, -s, s), "ring at t 0.5");
    EXPECT_NEAR(op->GetPointR()[12].x, 2.0, 1e-12) << "cut ring";
  }
  // A fraction of zero is a valid request with nothing to show: the result is an object without
  // points, not the nullptr that missing inputs give.
  auto empty = MakePath(Straight(5));
  Owned<PolygonObject> none(
      kTools.SweepProfile(empty.get(), profile.get(), &scale, nullptr, Settings({{SWEEP_FRACTION, 0.0}})));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GetPointCount(), 0);
  EXPECT_EQ(none->GetPolygonCount(), 0);
}

// The whole path runs along y, where a frame built against a vertical axis would have no sideways
// direction. The profile point (1, 0, 0) scaled by 2 must come out at (2, 0, 0) in both frame
// modes.
TEST(ProfileSweep, AVerticalFirstSegmentTakesTheXAxisInEitherFrameMode) {
  auto path = MakePath({{0, 0, 0}, {0, 1, 0}, {0, 2, 0}});
  auto profile = MakeProfile({{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}});
  const SplineData scale = Constant(2.0);
  for (const LONG basis : {0, 1}) {
    Owned<PolygonObject> op(
        kTools.SweepProfile(path.get(), profile.get(), &scale, nullptr, Settings({{SWEEP_BASIS_FRAME, basis}})));
    ASSERT_TRUE(op);
    ExpectVector(op->GetPointR()[0], Vector(2, 0, 0), "frame mode " + std::to_string(basis));
  }
}

// The path, the profile and the scale curve are all required, and the path needs points and the
// profile at least two. The twist is the optional one: it is null here and in the sweeps that
// succeed.
TEST(ProfileSweep, MissingInputsGiveNothing) {
  auto path = MakePath(Straight(3));
  auto empty = MakePath({});
  auto profile = MakeProfile(Square());
  auto single = MakeProfile({{1, 0, 0}});
  const SplineData scale = Constant(1.0);
  const SweepSettings settings = Settings();
  EXPECT_EQ(kTools.SweepProfile(nullptr, profile.get(), &scale, nullptr, settings), nullptr);
  EXPECT_EQ(kTools.SweepProfile(path.get(), nullptr, &scale, nullptr, settings), nullptr);
  EXPECT_EQ(kTools.SweepProfile(path.get(), profile.get(), nullptr, nullptr, settings), nullptr);
  EXPECT_EQ(kTools.SweepProfile(path.get(), single.get(), &scale, nullptr, settings), nullptr);
  EXPECT_EQ(kTools.SweepProfile(empty.get(), profile.get(), &scale, nullptr, settings), nullptr);
}

// Every run is its own closed tube with its own cap centres, however many runs the path has.
TEST(ProfileSweep, EveryRunOfACircleSweepFitsWithItsCaps) {
  std::vector<Vector> points;
  // Three rows of four points: x counts 0 to 3 within a row, y rises by 3 from row to row, and z
  // climbs slowly so that no two points coincide.
  for (LONG i = 0; i < 12; ++i) points.emplace_back(Real(i % 4), Real(i / 4) * 3.0, 0.1 * i);
  auto path = MakePath(points, {4, 4, 4});
  auto profile = MakeProfile(Circle(8, 0.5));
  const SplineData scale = Constant(1.0);
  Owned<PolygonObject> op(kTools.SweepProfile(path.get(), profile.get(), &scale, nullptr, Settings()));
  ASSERT_TRUE(op);
  // The 12 rings give 96 points and the three runs add two centres each, 102 in all. Each run has
  // three gaps, so there are 8 x 9 = 72 side quads and 2 x 8 x 3 = 48 cap triangles.
  EXPECT_EQ(op->GetPointCount(), 8 * 12 + 2 * 3);
  EXPECT_EQ(op->GetPolygonCount(), 8 * 9 + 2 * 8 * 3);
  EXPECT_TRUE(IndicesValid(*op));
  EXPECT_TRUE(Closed(*op));
  // A run takes 1 + 4 x 8 + 1 = 34 points, so run r starts at 34 r with its start centre and ends
  // at 34 r + 33 with its end centre.
  for (LONG r = 0; r < 3; ++r) {
    EXPECT_EQ(op->GetPointR()[34 * r], points[4 * r]) << "start centre of run " << r;
    EXPECT_EQ(op->GetPointR()[34 * r + 33], points[4 * r + 3]) << "end centre of run " << r;
  }
}

TEST(ProfileSweep, ARunThatEndsBeforeTheCutIsCappedAtItsOwnLastPoint) {
  const std::vector<Vector> points = Straight(6);
  // The explicit parameters put the first run at t 0 to 0.2 and the second at 0.3 to 0.5, so a cut
  // at 0.35 leaves the first run whole and falls inside the second one.
  auto path = MakePath(points, {3, 3}, {0, 0.1, 0.2, 0.3, 0.4, 0.5});
  auto profile = MakeProfile(Circle(8, 0.5));
  const SplineData scale = Constant(1.0);
  Owned<PolygonObject> op(
      kTools.SweepProfile(path.get(), profile.get(), &scale, nullptr, Settings({{SWEEP_FRACTION, 0.35}})));
  ASSERT_TRUE(op);
  // The first run keeps its three rings. The second keeps the ring at 0.3 and gets one at the cut,
  // so it has two rings and a single gap. Each run adds two centres and 16 cap triangles.
  EXPECT_EQ(op->GetPointCount(), (8 * 3 + 2) + (8 * 2 + 2));
  EXPECT_EQ(op->GetPolygonCount(), (8 * 2 + 16) + (8 * 1 + 16));
  EXPECT_TRUE(Closed(*op));
  EXPECT_EQ(op->GetPointR()[25], points[2]) << "the first run's own last point";
  // The cut lies halfway between t 0.3 at x = 3 and t 0.4 at x = 4, hence x = 3.5. Index 43 is the
  // last of 26 + 18 points, the second run's end centre.
  ExpectVector(op->GetPointR()[43], Vector(3.5, 0, 0), "the cut point");
}

// Rounding can put the bend's cosine just below -1 on a straight run; a repeated point has no
// direction; a run of one point has no v step. None of them may give a NaN.
TEST(ProfileSweep, DegeneratePathsGiveFiniteGeometry) {
  const struct {
    const char* what;
    std::vector<Vector> points;
    std::vector<LONG> segments;
    LONG resize;  // shrink the path after its segments were set (0: keep)
    // Rings are still made for degenerate points, so the counts follow the usual sums. Three
    // one-point runs give 3 x 4 points and two caps each but no sides; with the path cut to two
    // points, only two of the runs remain and give 8 points and 4 polygons.
    LONG pointCount, polygonCount;
  } cases[] = {
      {"cosine below -1",
       {{0, 0, 0},
        {0.2015877184624339, -0.848059249064412, -0.17211154732143338},
        {0.5583551373033889, -2.3489438844014168, -0.47671240772570134}},
       {},
       0,
       12,
       10},
      {"repeated point", {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 1, 0}}, {}, 0, 16, 14},
      {"one-point runs", Straight(3), {1, 1, 1}, 0, 12, 6},
      {"more runs than points", Straight(3), {1, 1, 1}, 2, 8, 4},
  };
  auto profile = MakeProfile(Square());
  const SplineData scale = Constant(1.0);
  for (const auto& c : cases) {
    auto path = MakePath(c.points, c.segments);
    // Shrinking after the segments were set leaves three segment records over two points, a state
    // that MakePath alone would not produce.
    if (c.resize > 0) path->ResizeObject(c.resize);
    Owned<PolygonObject> op(kTools.SweepProfile(path.get(), profile.get(), &scale, nullptr, Settings()));
    ASSERT_TRUE(op) << c.what;
    EXPECT_EQ(op->GetPointCount(), c.pointCount) << c.what;
    EXPECT_EQ(op->GetPolygonCount(), c.polygonCount) << c.what;
    EXPECT_TRUE(IndicesValid(*op)) << c.what;
    for (LONG i = 0; i < op->GetPointCount(); ++i) EXPECT_TRUE(Finite(op->GetPointR()[i])) << c.what << " point " << i;
    auto* uvw = static_cast<UVWTag*>(op->GetTag(Tuvw));
    for (LONG i = 0; i < op->GetPolygonCount(); ++i) {
      const UVWStruct uv = uvw->GetSlow(i);
      EXPECT_TRUE(Finite(uv.a) && Finite(uv.b) && Finite(uv.c) && Finite(uv.d)) << c.what << " polygon " << i;
    }
  }
}

TEST(MorphSweep, TheBlendCurveChoosesBetweenTheProfiles) {
  auto path = MakePath({{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 1}});
  auto square = MakeProfile(Square());
  auto diamond = MakeProfile({{0, -1.5, 0}, {1.5, 0, 0}, {0, 1.5, 0}, {-1.5, 0, 0.5}});
  // The blend curves are constant at the two ends of the range, 0 for the first profile and 1 for
  // the second. The bent path and the ramped scale make sure that the frames and the scaling also
  // agree.
  const SplineData scale = Ramp(1.0, 2.0), none = Constant(0.0), all = Constant(1.0);
  const SweepSettings settings = Settings();
  const struct {
    const SplineData* blend;
    const PolygonObject* profile;
  } cases[] = {{&none, square.get()}, {&all, diamond.get()}};
  for (const auto& c : cases) {
    Owned<PolygonObject> morph(
        kTools.SweepMorph(path.get(), square.get(), diamond.get(), &scale, c.blend, nullptr, settings));
    Owned<PolygonObject> plain(kTools.SweepProfile(path.get(), c.profile, &scale, nullptr, settings));
    ASSERT_TRUE(morph && plain);
    ASSERT_EQ(morph->GetPointCount(), plain->GetPointCount());
    ASSERT_EQ(morph->GetPolygonCount(), plain->GetPolygonCount());
    // The comparison uses equality and no tolerance: at either end of the blend the morph has to
    // give the chosen profile's sweep itself, not something close to it.
    for (LONG i = 0; i < plain->GetPointCount(); ++i) EXPECT_EQ(morph->GetPointR()[i], plain->GetPointR()[i]) << i;
    for (LONG i = 0; i < plain->GetPolygonCount(); ++i)
      EXPECT_EQ(morph->GetPolygonR()[i], plain->GetPolygonR()[i]) << i;
  }
  // Points are blended pair by pair, so a four-point and a five-point profile cannot be morphed,
  // and both profiles must be present.
  auto longer = MakeProfile({{0, -1, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {-1, -1, 0}});
  EXPECT_EQ(kTools.SweepMorph(path.get(), square.get(), longer.get(), &scale, &none, nullptr, settings), nullptr);
  EXPECT_EQ(kTools.SweepMorph(path.get(), square.get(), nullptr, &scale, &none, nullptr, settings), nullptr);
}

// A helix through the host's spline and line objects, swept with an eight-point circle: one closed
// surface that a mesh viewer can open.
TEST(ProfileSweep, AHelixSweptWithACircleIsAClosedSurfaceOnDisk) {
  // 24 steps over an angle of 4 pi make two turns of 30 degrees a step, at radius 3 and rising
  // 0.25 each step to a height of 6.
  constexpr LONG kSteps = 24;
  Owned<SplineObject> helix(SplineObject::Alloc(kSteps + 1, SPLINETYPE_LINEAR));
  for (LONG i = 0; i <= kSteps; ++i) {
    const Real a = 4.0 * pi * Real(i) / kSteps;
    helix->GetPointW()[i] = Vector(3.0 * std::cos(a), 0.25 * Real(i), 3.0 * std::sin(a));
  }
  Owned<SplineObject> circle(SplineObject::Alloc(8, SPLINETYPE_LINEAR));
  for (LONG k = 0; k < 8; ++k) circle->GetPointW()[k] = Circle(8, 0.5)[k];
  Owned<LineObject> path(helix->GetLineObject(nullptr, 1.0, nullptr));
  Owned<LineObject> profile(circle->GetLineObject(nullptr, 1.0, nullptr));
  ASSERT_TRUE(path && profile);
  // Linear splines come back as lines with one point per control point. The counts further down
  // rely on this, so the test stops here if it does not hold.
  ASSERT_EQ(path->GetPointCount(), kSteps + 1);
  ASSERT_EQ(profile->GetPointCount(), 8);
  const SplineData scale = Constant(1.0);
  Owned<PolygonObject> op(kTools.SweepProfile(path.get(), profile.get(), &scale, nullptr, Settings()));
  ASSERT_TRUE(op);
  // 25 rings of eight plus two centres make 202 points; 24 gaps of eight quads plus two fans of
  // eight make 208 polygons.
  EXPECT_EQ(op->GetPointCount(), 8 * (kSteps + 1) + 2);
  EXPECT_EQ(op->GetPolygonCount(), 8 * (kSteps + 2));
  EXPECT_TRUE(IndicesValid(*op));
  EXPECT_TRUE(Closed(*op));
  // The rings keep the profile's radius all along the bends.
  for (LONG r = 0; r <= kSteps; ++r)
    EXPECT_NEAR((op->GetPointR()[1 + 8 * r] - path->GetPointR()[r]).GetLength(), 0.5, 1e-9) << r;

  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / "helix_sweep.obj";
  ASSERT_TRUE(WriteObjFile(file, op.get(), op->GetMg(), "Helix"));
  std::ifstream in(file);
  std::string line;
  LONG vertices = 0, faces = 0;
  while (std::getline(in, line)) {
    // rfind with position 0 tests only the start of the line. The space after the letter keeps
    // records such as "vt" and "vn" out of the vertex count.
    vertices += line.rfind("v ", 0) == 0;
    faces += line.rfind("f ", 0) == 0;
  }
  EXPECT_EQ(vertices, op->GetPointCount());
  EXPECT_EQ(faces, op->GetPolygonCount());
  std::filesystem::remove(file);
}

TEST(TubeSweep, TheDefaultRingIsATriangleOfTheExtents) {
  ASSERT_EQ(GetActiveDocument(), nullptr) << "no active view: nothing is culled";
  auto path = MakePath(Straight(3));  // no segment records: one run
  const SplineData height = Constant(0.5), width = Constant(0.25);
  UVWTag* uvw = nullptr;
  Owned<PolygonObject> op(kTools.SweepTube(path.get(), nullptr, &height, &width, &uvw, Settings()));
  ASSERT_TRUE(op);
  // Without a cross-section object and a corner count the ring has three corners: three rings give
  // nine points, two gaps give six quads, and each end takes one triangle.
  EXPECT_EQ(op->GetPointCount(), 9);
  EXPECT_EQ(op->GetPolygonCount(), 3 * 2 + 2);
  EXPECT_TRUE(Closed(*op));
  // The out parameter hands back the tag that sits on the object, not a second copy, so it must
  // not be freed separately.
  EXPECT_EQ(uvw, op->GetTag(Tuvw));
  // The first frame: x (0, 1, 0), y (0, 0, -1); h = 2 x 0.5, w = 2 x 0.25.
  const Real s = std::sin(2.0 * pi / 3.0), c = std::cos(2.0 * pi / 3.0);
  // A corner at angle a lies at w sin(a) along the frame's x and h cos(a) along its y. With h = 1
  // and w = 0.5, the corner at 0 degrees is one unit along (0, 0, -1).
  ExpectVector(op->GetPointR()[0], Vector(0, 0, -1), "corner at 0 degrees");
  ExpectVector(op->GetPointR()[1], Vector(0, 0.5 * s, -c), "corner at 120 degrees");
  ExpectVector(op->GetPointR()[2], Vector(0, -0.5 * s, -c), "corner at 240 degrees");

  // A line object gives the cross-section itself, its x by the width and y by the height, k = 1.
  auto section = MakePath({{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}});
  Owned<PolygonObject> shaped(kTools.SweepTube(path.get(), section.get(), &height, &width, nullptr, Settings()));
  ASSERT_TRUE(shaped);
  EXPECT_EQ(shaped->GetPointCount(), 12);
  ExpectVector(shaped->GetPointR()[0], Vector(0, 0.25, 0), "x by the width");
  ExpectVector(shaped->GetPointR()[1], Vector(0, 0, -0.5), "y by the height");

  // Without its own tag the sweep writes into the caller's.
  UVWTag* mine = UVWTag::Alloc(8);
  Owned<PolygonObject> plain(kTools.SweepTube(path.get(), nullptr, &height, &width, &mine, Settings({{SWEEP_UVW, 0}})));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->GetTag(Tuvw), nullptr);
  EXPECT_EQ(mine->GetSlow(0), UVWStruct(Vector(0.5, 1, 0), Vector(1, 0, 0), Vector(0, 0, 0), Vector(0, 0, 0)));
  // The tag was never attached to the object, so it still belongs to the test and has to be freed
  // here.
  BaseTag* tag = mine;
  BaseTag::Free(tag);
}

TEST(TubeSweep, PolygonsFacingAwayFromTheViewAreLeftEmpty) {
  hostkit::DocFixture fixture;
  BaseDraw* view = fixture.doc()->GetActiveBaseDraw();
  const SplineData height = Constant(0.5), width = Constant(0.5);
  const SweepSettings square = Settings({{SWEEP_CORNERS, 4}});
  // The same scene moved far away: the corners are tested where the object stands.
  for (const Vector shift : {Vector(), Vector(0, 100, 50)}) {
    hostimpl::ViewCamera camera;
    // The tube runs from x = 0 to x = 2, so the camera stands level with its middle and ten units
    // to the side. The camera moves with the scene, so both passes must cull the same polygons.
    camera.mg.off = shift + Vector(1, 0, -10);
    hostimpl::SetViewCamera(*view, camera);
    auto path = MakePath(Straight(3));
    path->SetMg(MatrixMove(shift));
    Owned<PolygonObject> op(kTools.SweepTube(path.get(), nullptr, &height, &width, nullptr, square));
    // With no active document nothing is culled, which gives the complete tube to compare with.
    // The document must be active again before the next pass, or that pass would not cull at all.
    SetActiveDocument(nullptr);
    Owned<PolygonObject> whole(kTools.SweepTube(path.get(), nullptr, &height, &width, nullptr, square));
    SetActiveDocument(fixture.doc());
    ASSERT_TRUE(op && whole);
    ASSERT_EQ(op->GetPolygonCount(), 4 * 2 + 2) << "culled slots still count";
    ASSERT_EQ(op->GetPointCount(), whole->GetPointCount());
    auto* uvw = static_cast<UVWTag*>(op->GetTag(Tuvw));
    const Vector* p = op->GetPointR();
    const Matrix mg = op->GetMg();
    LONG kept = 0;
    for (LONG i = 0; i < op->GetPolygonCount(); ++i) {
      const CPolygon& q = whole->GetPolygonR()[i];
      // The expected culling is worked out again from world positions, with the object's matrix
      // applied to its local points. Testing the local points would go wrong as soon as the shift
      // is not zero.
      const bool away = IsQuadFacingAway(view, mg * p[q.a], mg * p[q.b], mg * p[q.c], mg * p[q.d]);
      // A culled polygon keeps its slot but holds the default value, so the polygons after it keep
      // their numbers and their UV entries.
      EXPECT_EQ(op->GetPolygonR()[i], away ? CPolygon() : q) << i;
      if (away) {
        EXPECT_EQ(uvw->GetSlow(i), UVWStruct()) << i;
      }
      kept += away ? 0 : 1;
    }
    // A diamond section seen from beside the tube: two of its four sides, neither cap.
    EXPECT_EQ(kept, 2 * 2);
  }

  // A ribbon is written whole wherever the camera stands.
  for (const Vector eye : {Vector(1, 0, -10), Vector(1, 0, 10), Vector(1, 10, 0)}) {
    hostimpl::ViewCamera camera;
    // The eyes stand on both z sides of the ribbon and above it, so a facing test applied to its
    // quads would have to empty some of them from one of these places.
    camera.mg.off = eye;
    hostimpl::SetViewCamera(*view, camera);
    auto path = MakePath(Straight(4));
    Owned<PolygonObject> op(
        kTools.SweepTube(path.get(), nullptr, &height, &width, nullptr, Settings({{SWEEP_CORNERS, 2}})));
    ASSERT_TRUE(op);
    ASSERT_EQ(op->GetPolygonCount(), 3);
    for (LONG i = 0; i < 3; ++i) EXPECT_NE(op->GetPolygonR()[i], CPolygon()) << i;
  }
}

TEST(TubeSweep, SegmentsMustShareOnePointCountAndCoverThePath) {
  const SplineData height = Constant(0.5), width = Constant(0.5);
  // The tube is stricter than the profile sweep: segments of 5 and 6 points, two segments of 3
  // over only 5 points, and one-point segments are all refused instead of being swept in part.
  auto unequal = MakePath(Straight(11), {5, 6});
  EXPECT_EQ(kTools.SweepTube(unequal.get(), nullptr, &height, &width, nullptr, Settings()), nullptr);
  auto shrunk = MakePath(Straight(6), {3, 3});
  shrunk->ResizeObject(5);
  EXPECT_EQ(kTools.SweepTube(shrunk.get(), nullptr, &height, &width, nullptr, Settings()), nullptr);
  auto single = MakePath(Straight(2), {1, 1});
  EXPECT_EQ(kTools.SweepTube(single.get(), nullptr, &height, &width, nullptr, Settings()), nullptr);
  auto flat = MakePath(Straight(3));
  EXPECT_EQ(kTools.SweepTube(flat.get(), nullptr, &height, &width, nullptr, Settings({{SWEEP_CORNERS, 1}})), nullptr);
  EXPECT_EQ(kTools.SweepTube(flat.get(), nullptr, nullptr, &width, nullptr, Settings()), nullptr);

  auto two = MakePath(Straight(8), {4, 4});
  Owned<PolygonObject> op(
      kTools.SweepTube(two.get(), nullptr, &height, &width, nullptr, Settings({{SWEEP_CORNERS, 6}})));
  ASSERT_TRUE(op);
  // Each segment has four rings of six and two centres, 26 points. Its three gaps of quads and two
  // fans make five rows of six polygons, and both figures double for the two segments.
  EXPECT_EQ(op->GetPointCount(), (6 * 4 + 2) * 2);
  EXPECT_EQ(op->GetPolygonCount(), (4 + 1) * 6 * 2);
  EXPECT_TRUE(Closed(*op));
}

}  // namespace
