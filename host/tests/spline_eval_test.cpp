// The spline evaluation library on straight, closed and multi-segment splines.
#include <gtest/gtest.h>

#include <cmath>

#include "host/base_document.h"
#include "host/document_io.h"
#include "host/modeling.h"
#include "host/spline_eval.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/hostkit.h"

namespace {

// Hands the caller an object it must release with FreeObj. Alloc gets the exact number of points,
// so the copy fills the array from end to end. No segment table is set here.
SplineObject* MakeSpline(std::initializer_list<Vector> pts, LONG type, Bool closed = FALSE) {
  SplineObject* s = SplineObject::Alloc(LONG(pts.size()), type);
  std::copy(pts.begin(), pts.end(), s->GetPointW());
  s->SetClosed(closed);
  return s;
}

// Takes the pointer by value, so splines and line objects convert to BaseObject* at the call. The
// caller's own pointer keeps its old value and must not be used afterwards.
void FreeObj(BaseObject* op) { BaseObject::Free(op); }

// Compares the length of the difference, so one bound of 1e-12 covers the three components
// together. A NaN in either vector fails too, because NaN is not less than the bound.
void ExpectNear(const Vector& a, const Vector& b, const std::string& what) {
  EXPECT_LT(Len(a - b), 1e-12) << what << ": (" << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.x << ", "
                               << b.y << ", " << b.z << ")";
}

// Runs the same checks for both types, since a smooth curve through two points is the same
// straight line. The offsets are shares of the length: 0.25 of 10 units is x = 2.5.
TEST(SplineEvaluator, AStraightTwoPointSplineIsEvaluatedAlongItsLengthAtItsMatrix) {
  for (LONG type : {LONG(SPLINETYPE_LINEAR), LONG(SPLINETYPE_SMOOTH)}) {
    SplineObject* s = MakeSpline({Vector(0, 0, 0), Vector(10, 0, 0)}, type);
    // The points lie at y = 0 and the expected results at y = 5, so a pass shows that the
    // evaluator works with the object's matrix applied.
    s->SetMl(MatrixMove(Vector(0, 5, 0)));
    SplineEvaluator ev;
    ASSERT_TRUE(ev.Init(s, Vector(0, 1, 0)));
    ASSERT_TRUE(ev.Exists());
    EXPECT_EQ(ev.GetSegmentCount(), 1);
    EXPECT_NEAR(ev.GetLength(), 10.0, 1e-12);
    EXPECT_NEAR(ev.GetSegmentLength(0), 10.0, 1e-12);
    struct Case {
      Real offset;
      Vector p;
    };
    // An open spline clamps its offset: 1.5 answers the end point and -1.0 the start, where the
    // closed spline of the next test wraps.
    for (const Case& c : {Case{0.0, Vector(0, 5, 0)}, Case{0.25, Vector(2.5, 5, 0)}, Case{1.0, Vector(10, 5, 0)},
                          Case{1.5, Vector(10, 5, 0)}, Case{-1.0, Vector(0, 5, 0)}}) {
      Vector p;
      ASSERT_TRUE(ev.GetPosition(c.offset, 0, p));
      ExpectNear(p, c.p, "type " + std::to_string(type) + " offset " + std::to_string(c.offset));
    }
    Matrix m;
    ASSERT_TRUE(ev.GetFrame(0.5, 0, m));
    ExpectNear(m.off, Vector(5, 5, 0), "frame origin");
    ExpectNear(m.v3, Vector(1, 0, 0), "tangent");
    // The side is the up vector given to Init crossed with the tangent: (0, 1, 0) x (1, 0, 0) =
    // (0, 0, -1). Crossing the tangent with that side gives back (0, 1, 0) for v2.
    ExpectNear(m.v1, Vector(0, 0, -1), "up x tangent");
    ExpectNear(m.v2, Vector(0, 1, 0), "tangent x side");
    // Both outputs start at -1, a value outside the valid range, so a call that answers true
    // without filling them is noticed.
    Real offset = -1;
    LONG segment = -1;
    ASSERT_TRUE(ev.SplineToSegment(0.75, offset, segment));
    EXPECT_EQ(segment, 0);
    EXPECT_NEAR(offset, 0.75, 1e-15);
    EXPECT_NEAR(ev.DistanceToOffset(2.5, 0), 0.25, 1e-15);
    FreeObj(s);
  }
}

TEST(SplineEvaluator, AClosedSplineComesBackToItsStartAndWrapsItsOffsets) {
  SplineObject* s =
      MakeSpline({Vector(0, 0, 0), Vector(10, 0, 0), Vector(10, 10, 0), Vector(0, 10, 0)}, SPLINETYPE_LINEAR, TRUE);
  // The closed square becomes a line of five vertices, the start being repeated at the end. With
  // edges of 10, the stored lengths run 0, 10, 20, 30, 40 and the parameters 0, 0.25, 0.5, 0.75,
  // 1.
  LineObject* line = s->GetLineObject(nullptr, 1.0, nullptr);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->GetPointCount(), 5);
  ASSERT_EQ(line->GetSegmentCount(), 1);
  EXPECT_EQ(line->GetSegmentR()[0].cnt, 5);
  EXPECT_TRUE(line->GetSegmentR()[0].closed);
  for (LONG i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(line->GetLineR()[i].length, 10.0 * i) << i;
    EXPECT_DOUBLE_EQ(line->GetLineR()[i].t, 0.25 * i) << i;
  }
  FreeObj(line);

  SplineEvaluator ev;
  ASSERT_TRUE(ev.Init(s, Vector(0, 0, 1)));
  EXPECT_NEAR(ev.GetLength(), 40.0, 1e-12);
  struct Case {
    Real offset;
    Vector p, tangent;
  };
  // Offsets count along 40 units: 0.375 is 15, halfway up the second edge, and 0.9 is 36, six
  // units down the last. At a corner the tangent is that of the edge leaving it, but 1.0 keeps the
  // last edge's tangent instead of wrapping to 0. Beyond the ends, 1.25 acts as 0.25 and -0.25 as
  // 0.75.
  for (const Case& c : {Case{0.0, Vector(0, 0, 0), Vector(1, 0, 0)}, Case{0.25, Vector(10, 0, 0), Vector(0, 1, 0)},
                        Case{0.375, Vector(10, 5, 0), Vector(0, 1, 0)}, Case{0.9, Vector(0, 4, 0), Vector(0, -1, 0)},
                        Case{1.0, Vector(0, 0, 0), Vector(0, -1, 0)}, Case{1.25, Vector(10, 0, 0), Vector(0, 1, 0)},
                        Case{-0.25, Vector(0, 10, 0), Vector(0, -1, 0)}}) {
    Matrix m;
    ASSERT_TRUE(ev.GetFrame(c.offset, 0, m));
    ExpectNear(m.off, c.p, "offset " + std::to_string(c.offset));
    ExpectNear(m.v3, c.tangent, "tangent at " + std::to_string(c.offset));
    EXPECT_NEAR(Dot(m.v1, m.v3), 0.0, 1e-15);
    EXPECT_NEAR(Dot(m.v2, m.v3), 0.0, 1e-15);
    EXPECT_NEAR(Len(m.v1), 1.0, 1e-15);
  }
  Matrix m;
  ASSERT_TRUE(ev.GetFrame(0.375, 0, m));
  // Up (0, 0, 1) crossed with the tangent (0, 1, 0) gives (-1, 0, 0), which fixes the sign that
  // the dot products in the loop leave open.
  ExpectNear(m.v1, Vector(-1, 0, 0), "side from the up vector");

  // A smooth closed spline passes through its points and repeats the first as its last vertex.
  SplineObject* round =
      MakeSpline({Vector(0, 0, 0), Vector(10, 0, 0), Vector(10, 10, 0), Vector(0, 10, 0)}, SPLINETYPE_SMOOTH, TRUE);
  LineObject* curve = round->GetLineObject(nullptr, 1.0, nullptr);
  // Four spans of eight steps each plus the repeated start make 33 vertices, so control point i
  // sits at vertex 8 * i.
  ASSERT_EQ(curve->GetPointCount(), 33);
  for (LONG i = 0; i < 4; ++i) ExpectNear(curve->GetPointR()[8 * i], round->GetPointR()[i], "control point");
  ExpectNear(curve->GetPointR()[32], Vector(0, 0, 0), "closed");
  EXPECT_EQ(curve->GetLineR()[32].t, 1.0);
  FreeObj(curve);
  FreeObj(round);
  FreeObj(s);
}

TEST(SplineEvaluator, SegmentsSplitTheWholeLengthInOrder) {
  // The segments are 10 and 30 units long. The gap between (10, 0, 0) and (0, 1, 0) belongs to
  // neither, so the total is 40.
  SplineObject* s = MakeSpline({Vector(0, 0, 0), Vector(10, 0, 0), Vector(0, 1, 0), Vector(0, 31, 0)}, 0);
  ASSERT_TRUE(s->SetSegments({2, 2}));
  EXPECT_FALSE(s->SetSegments({2, 1})) << "counts must add up to the points";
  // These counts do add up to four points, so the refusal comes from the segment without points.
  // Neither refused call disturbs the table set before it.
  EXPECT_FALSE(s->SetSegments({4, 0}));
  EXPECT_EQ(s->GetSegments().size(), 2u);
  SplineEvaluator ev;
  ASSERT_TRUE(ev.Init(s));
  ASSERT_EQ(ev.GetSegmentCount(), 2);
  EXPECT_NEAR(ev.GetLength(), 40.0, 1e-12);
  struct Case {
    Real position;
    LONG segment;
    Real offset;
  };
  // Position 0.25 is 10 of 40 units, exactly the joint, and it answers the end of segment 0 rather
  // than the start of segment 1. Position 0.5 is 20 units, which leaves 10 of the second segment's
  // 30, hence 1/3. Positions outside 0 to 1 clamp to the nearest end.
  for (const Case& c : {Case{0.0, 0, 0.0}, Case{0.25, 0, 1.0}, Case{0.5, 1, 1.0 / 3.0}, Case{1.0, 1, 1.0},
                        Case{2.0, 1, 1.0}, Case{-1.0, 0, 0.0}}) {
    Real offset = -1;
    LONG segment = -1;
    ASSERT_TRUE(ev.SplineToSegment(c.position, offset, segment));
    EXPECT_EQ(segment, c.segment) << c.position;
    EXPECT_NEAR(offset, c.offset, 1e-15) << c.position;
  }
  Vector p;
  ASSERT_TRUE(ev.GetPosition(0.5, 1, p));
  ExpectNear(p, Vector(0, 16, 0), "second segment");

  // The copy keeps evaluating after the original and the spline are gone.
  auto* copy = new SplineEvaluator(ev);
  ev.Free();
  FreeObj(s);
  ASSERT_TRUE(copy->GetPosition(0.5, 0, p));
  ExpectNear(p, Vector(5, 0, 0), "copy");
  delete copy;
}

TEST(SplineEvaluator, ALineObjectWithoutSegmentTableIsOneSegment) {
  LineObject* line = LineObject::Alloc(3);
  line->GetPointW()[0] = Vector(0, 0, 0);
  line->GetPointW()[1] = Vector(0, 0, 3);
  line->GetPointW()[2] = Vector(0, 0, 4);
  EXPECT_EQ(line->GetSegmentCount(), 0);
  SplineEvaluator ev;
  ASSERT_TRUE(ev.Init(line));
  EXPECT_EQ(ev.GetSegmentCount(), 1);
  Vector p;
  // The pieces measure 3 and 1, so half of the length is z = 2. Going by vertex number would give
  // the middle vertex at z = 3 instead.
  ASSERT_TRUE(ev.GetPosition(0.5, 0, p));
  ExpectNear(p, Vector(0, 0, 2), "half the length");
  FreeObj(line);
}

TEST(SplineEvaluator, EmptyOrWrongInputsAnswerFalse) {
  hostkit::DocFixture f;
  SplineEvaluator ev;
  // The sevens are a marker: the failing GetPosition calls below must leave p as it is, which is
  // checked after the last of them.
  Vector p(7, 7, 7);
  Matrix m;
  Real offset = 0;
  LONG segment = 0;
  EXPECT_FALSE(ev.Exists());
  EXPECT_FALSE(ev.GetPosition(0.0, 0, p));
  EXPECT_FALSE(ev.SplineToSegment(0.5, offset, segment));
  EXPECT_FALSE(ev.Init(nullptr));
  EXPECT_FALSE(ev.Init(f.Add(Onull, "null")));
  SplineObject* empty = SplineObject::Alloc(0, 0);
  EXPECT_FALSE(ev.Init(empty));
  EXPECT_FALSE(ev.Exists());
  FreeObj(empty);

  SplineObject* one = MakeSpline({Vector(1, 2, 3)}, 0);
  ASSERT_TRUE(ev.Init(one));
  EXPECT_FALSE(ev.GetPosition(0.0, 1, p)) << "segment outside the table";
  EXPECT_FALSE(ev.GetPosition(0.0, -1, p));
  EXPECT_FALSE(ev.GetPosition(NAN, 0, p));
  EXPECT_EQ(p, Vector(7, 7, 7));
  ASSERT_TRUE(ev.GetFrame(0.7, 0, m)) << "a single vertex answers itself";
  ExpectNear(m.off, Vector(1, 2, 3), "single vertex");
  ExpectNear(m.v3, Vector(0, 0, 1), "no length: the z axis");
  EXPECT_EQ(ev.GetLength(), 0.0);
  // With a length of zero there is nothing to divide the distance by, and the answer is 0 instead
  // of an infinity or NaN.
  EXPECT_EQ(ev.DistanceToOffset(1.0, 0), 0.0);
  FreeObj(one);
}

TEST(SplineEvaluator, ClosedFlagTypeAndSegmentsAreParametersThatSurviveCopyAndStorage) {
  hostkit::DocFixture f;
  auto* s = MakeSpline({Vector(0, 0, 0), Vector(1, 0, 0), Vector(2, 0, 0)}, 0);
  // From here on s belongs to the fixture's document and is not freed by the test. The clone and
  // the loaded document stand apart from it and are released at the end.
  f.doc()->InsertObject(s, nullptr, nullptr);
  s->SetName(String("s"));
  ASSERT_TRUE(s->SetSegments({1, 2}));
  // Closed and type are set as parameters and read through the methods, then closed is read back
  // as a parameter, so both ways must reach the same state.
  ASSERT_TRUE(s->SetParameter(DescID(SPLINEOBJECT_CLOSED), GeData(LONG(1))));
  ASSERT_TRUE(s->SetParameter(DescID(SPLINEOBJECT_TYPE), GeData(LONG(SPLINETYPE_SMOOTH))));
  EXPECT_TRUE(s->IsClosed());
  EXPECT_EQ(s->GetInterpolationType(), SPLINETYPE_SMOOTH);
  GeData v;
  ASSERT_TRUE(s->GetParameter(DescID(SPLINEOBJECT_CLOSED), v));
  EXPECT_EQ(v.GetLong(), 1);

  auto* clone = static_cast<SplineObject*>(s->GetClone(COPYFLAGS_NONE, nullptr));
  std::vector<UCHAR> bytes;
  ASSERT_TRUE(hostimpl::SaveDocumentToMemory(f.doc(), &bytes));
  BaseDocument* loaded = hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), SCENEFILTER_OBJECTS);
  ASSERT_TRUE(loaded);
  auto* back = dynamic_cast<SplineObject*>(loaded->GetFirstObject());
  for (SplineObject* o : {clone, back}) {
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->IsClosed());
    EXPECT_EQ(o->GetInterpolationType(), SPLINETYPE_SMOOTH);
    EXPECT_EQ(o->GetSegments(), (std::vector<LONG>{1, 2}));
  }
  FreeObj(clone);
  BaseDocument::Free(loaded);
}

TEST(SplineEvaluator, TheCurrentStateOfASplinePrimitiveIsItsContourAtItsMatrix) {
  hostkit::DocFixture f;
  BaseObject* prim = f.Add(Osplineprimitive_first, "circle");
  prim->SetMg(MatrixMove(Vector(0, 0, 30)));
  hostkit::SetParam(prim, PRIM_SPLINE_RADIUS, GeData(10.0));
  ModelingCommandData mcd;
  mcd.doc = f.doc();
  mcd.op = prim;
  ASSERT_TRUE(SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd));
  auto* spline = dynamic_cast<SplineObject*>(mcd.result->GetIndex(0));
  ASSERT_TRUE(spline);
  // Sixteen chords and the repeated start point give 17 points.
  EXPECT_EQ(spline->GetPointCount(), 17);
  SplineEvaluator ev;
  ASSERT_TRUE(ev.Init(spline));
  Vector p;
  ASSERT_TRUE(ev.GetPosition(0.0, 0, p));
  ExpectNear(p, Vector(10, 0, 30), "the circle's start at the primitive's place");
  // The length is that of the polygon, not of the circle: each chord is 2 * 10 * sin(pi / 16),
  // about 3.90, and sixteen of them make about 62.43, against a circumference of 62.83.
  EXPECT_NEAR(ev.GetLength(), 16 * 2 * 10 * std::sin(M_PI / 16), 1e-9);
  FreeObj(spline);
  AtomArray::Free(mcd.result);
}

}  // namespace
