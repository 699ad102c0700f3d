// A spline's points by parameter, its length object, and deformers bending a spline's line.
#include <gtest/gtest.h>

#include <cmath>

#include "host/base_document.h"
#include "host/node_data.h"
#include "host/spline_length.h"
#include "hostkit/doc_fixture.h"

namespace {

// The caller owns the result. The points form one segment until a test sets a table with
// SetSegments.
SplineObject* MakeSpline(std::initializer_list<Vector> pts, LONG type, Bool closed = FALSE) {
  SplineObject* s = SplineObject::Alloc(LONG(pts.size()), type);
  std::copy(pts.begin(), pts.end(), s->GetPointW());
  s->SetClosed(closed);
  return s;
}

// Gets a copy of the pointer, so the caller's variable still holds the old address after the call.
void FreeObj(BaseObject* op) { BaseObject::Free(op); }

std::string Str(const Vector& v) {
  return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

TEST(SplinePoint, EachSpanTakesAnEqualShareOfTheParameter) {
  // Two spans of 10 and 30 units each take half of the parameter whatever their length: t = 0.25
  // is the middle of the short one, t = 0.75 the middle of the long one. Values outside the range
  // clamp, infinity included, and NaN answers the start.
  SplineObject* s = MakeSpline({Vector(0, 0, 0), Vector(10, 0, 0), Vector(10, 30, 0)}, SPLINETYPE_LINEAR);
  struct Case {
    Real t;
    Vector p;
  };
  for (const Case& c : {Case{0.0, Vector(0, 0, 0)}, Case{0.25, Vector(5, 0, 0)}, Case{0.5, Vector(10, 0, 0)},
                        Case{0.75, Vector(10, 15, 0)}, Case{1.0, Vector(10, 30, 0)}, Case{-1.0, Vector(0, 0, 0)},
                        Case{2.0, Vector(10, 30, 0)}, Case{NAN, Vector(0, 0, 0)}, Case{INFINITY, Vector(10, 30, 0)}})
    EXPECT_LT(Len(GetSplinePoint(s, c.t) - c.p), 1e-12) << c.t << ": " << Str(GetSplinePoint(s, c.t));
  // In segment 0 the same t gives (10, 0, 0), so a zero vector here proves that the call did not
  // fall back to that segment.
  EXPECT_EQ(GetSplinePoint(s, 0.5, 1), Vector()) << "a segment outside the table";
  EXPECT_EQ(GetSplinePoint(nullptr, 0.5), Vector());
  // The array replaces the spline's own points while the spans stay the same: t = 0.75 is halfway
  // between z = 3 and z = 5.
  const Vector other[] = {Vector(0, 0, 1), Vector(0, 0, 3), Vector(0, 0, 5)};
  EXPECT_LT(Len(GetSplinePoint(s, 0.75, 0, other) - Vector(0, 0, 4)), 1e-12) << "points read from padr";

  s->SetClosed(TRUE);  // three spans now, the last back to the start
  // With three spans, t = 5/6 is 2.5 spans along, the middle of the closing one from (10, 30, 0)
  // to the start. One plus 1/6 wraps to half a span.
  EXPECT_LT(Len(GetSplinePoint(s, 5.0 / 6.0) - Vector(5, 15, 0)), 1e-12);
  EXPECT_LT(Len(GetSplinePoint(s, 1.0 + 1.0 / 6.0) - Vector(5, 0, 0)), 1e-12) << "a closed segment wraps";
  FreeObj(s);
}

TEST(SplineLength, ConvertsBetweenLengthAndParameter) {
  SplineObject* s = MakeSpline({Vector(0, 0, 0), Vector(10, 0, 0), Vector(10, 30, 0)}, SPLINETYPE_LINEAR);
  // One object is initialised again and again: the refused calls leave it answering 0, and a later
  // Init replaces what it held.
  SplineLengthData len;
  EXPECT_FALSE(len.Init(nullptr));
  EXPECT_FALSE(len.Init(s, 1)) << "a segment outside the table";
  EXPECT_FALSE(len.Init(s, -1));
  EXPECT_EQ(len.UniformToSpline(0.5), 0.0) << "empty";
  ASSERT_TRUE(len.Init(s, 0));
  EXPECT_NEAR(len.GetLength(), 40.0, 1e-12);
  struct Case {
    Real u, t;
  };
  // u is a share of the length and t a share of the spans. For u = 0.625 the length is 25 of 40,
  // which is 15 into the 30-unit span, so t = 0.5 + 0.25 = 0.75. The pairs must hold in both
  // directions.
  for (const Case& c : {Case{0.0, 0.0}, Case{0.125, 0.25}, Case{0.25, 0.5}, Case{0.625, 0.75}, Case{1.0, 1.0}}) {
    EXPECT_NEAR(len.UniformToSpline(c.u), c.t, 1e-12) << c.u;
    EXPECT_NEAR(len.SplineToUniform(c.t), c.u, 1e-12) << c.t;
  }
  EXPECT_EQ(len.UniformToSpline(-3.0), 0.0);
  EXPECT_EQ(len.UniformToSpline(3.0), 1.0);
  EXPECT_EQ(len.UniformToSpline(NAN), 0.0);

  // A spline without length goes by vertex count.
  SplineObject* dot = MakeSpline({Vector(1, 1, 1), Vector(1, 1, 1), Vector(1, 1, 1)}, SPLINETYPE_LINEAR);
  ASSERT_TRUE(len.Init(dot));
  EXPECT_EQ(len.GetLength(), 0.0);
  EXPECT_NEAR(len.UniformToSpline(0.5), 0.5, 1e-12);
  FreeObj(dot);
  FreeObj(s);
}

// What a deformer of a line relies on: each line vertex's stored parameter, converted, names the
// point the vertex is.
TEST(SplineLength, ALineVertexConvertsToItsOwnPoint) {
  for (LONG type : {LONG(SPLINETYPE_LINEAR), LONG(SPLINETYPE_SMOOTH)})
    for (Bool closed : {FALSE, TRUE}) {
      SplineObject* s = MakeSpline({Vector(0, 0, 0), Vector(10, 2, 0), Vector(12, 30, 5), Vector(-4, 8, 1),
                                    Vector(3, 3, 3), Vector(20, 0, 0), Vector(21, 1, 0)},
                                   type, closed);
      // The middle segment has a single point, so the case without any length is walked together
      // with the ordinary ones, open and closed, linear and smooth.
      ASSERT_TRUE(s->SetSegments({4, 1, 2}));
      LineObject* line = s->GetLineObject(nullptr, 1.0, nullptr);
      ASSERT_TRUE(line);
      SplineLengthData len;
      // Two separate running indices: first counts line vertices and offset counts spline points.
      // They drift apart because a closed or smooth segment has more vertices in the line than
      // points in the spline.
      LONG first = 0, offset = 0;
      for (LONG seg = 0; seg < line->GetSegmentCount(); ++seg) {
        // The pointer is moved to the segment's first point, because both Init and GetSplinePoint
        // count the points they are handed from the start of the segment.
        const Vector* padr = s->GetPointR() + offset;
        ASSERT_TRUE(len.Init(s, seg, padr));
        for (LONG k = 0; k < line->GetSegmentR()[seg].cnt; ++k) {
          // The parameter stored with a line vertex is a share of the segment's length and has to
          // be converted before GetSplinePoint, which expects a share of the spans, can use it.
          const Real t = len.UniformToSpline(line->GetLineR()[first + k].t);
          EXPECT_LT(Len(GetSplinePoint(s, t, seg, padr) - line->GetPointR()[first + k]), 1e-9)
              << "type " << type << " closed " << closed << " segment " << seg << " vertex " << k;
        }
        first += line->GetSegmentR()[seg].cnt;
        offset += s->GetSegments()[size_t(seg)];
      }
      FreeObj(line);
      FreeObj(s);
    }
}

constexpr LONG kLineDeformer = 1999501;

struct Seen {
  int checks = 0;
  int bends = 0;
  LONG type = 0;
  Vector firstPoint;
  Vector splineFirst;  // first point of the spline the line's grandparent stands for
  Matrix opMg;
};
// The host creates the deformer, so the test has no handle on its instance and reads the records
// from this global. Each test resets it before its first step.
Seen g_seen;

// Records what it is handed and lifts every point by 1000 when 1000 is set; fails when 1001 is set.
class LineDeformer final : public ObjectData {
 public:
  void CheckDirty(BaseObject* op, BaseDocument*) override {
    ++g_seen.checks;
    // Marking the object dirty during the check makes the same pass bend again, so with 1002 set
    // no pass can reuse the earlier line.
    if (op->GetDataInstance()->GetBool(1002)) op->SetDirty(DIRTYFLAGS_DATA);
  }
  Bool ModifyObject(BaseObject* mod, BaseDocument*, BaseObject* op, const Matrix& op_mg, const Matrix&, Real, LONG,
                    BaseThread*) override {
    // Counted before the failure switch is looked at, so a bend that ends in FALSE is counted as
    // well.
    ++g_seen.bends;
    g_seen.type = op->GetType();
    g_seen.opMg = op_mg;
    auto* po = static_cast<PointObject*>(op);
    g_seen.firstPoint = po->GetPointR()[0];
    // The line hangs under a copy of the spline, so the object that can answer the real spline is
    // two levels up. The result (-1, -1, -1) marks that none was found there.
    BaseObject* grand = op->GetUp() ? op->GetUp()->GetUp() : nullptr;
    SplineObject* real = grand ? grand->GetRealSpline() : nullptr;
    g_seen.splineFirst = real ? real->GetPointR()[0] : Vector(-1, -1, -1);
    // Leaves before a point is moved, but after the records above are made.
    if (mod->GetDataInstance()->GetBool(1001)) return FALSE;
    const Real lift = mod->GetDataInstance()->GetReal(1000);
    for (LONG i = 0; i < po->GetPointCount(); ++i) po->GetPointW()[i] += Vector(0, lift, 0);
    return TRUE;
  }
};

TEST(SplineDeformers, BendTheLineOfASplineHandedUnderACopyOfIt) {
  hostkit::NodeTypeScope types({kLineDeformer});
  ASSERT_TRUE(hostkit::RegisterTestType(kLineDeformer, hostimpl::NodeKind::Object, hostkit::AllocData<LineDeformer>,
                                        OBJECT_MODIFIER));
  g_seen = Seen();
  hostkit::DocFixture f;
  auto* spline = static_cast<SplineObject*>(f.Add(Ospline, "spline"));
  ASSERT_TRUE(spline->ResizeObject(2));
  spline->GetPointW()[0] = Vector(1, 2, 3);
  spline->GetPointW()[1] = Vector(11, 2, 3);
  // The points were written directly through the pointer, so the object has to be told of the
  // change.
  spline->Message(MSG_UPDATE);
  spline->SetMg(MatrixMove(Vector(0, 0, 100)));
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(spline->GetDeformCache(), nullptr) << "no deformer, no deformed line";

  BaseObject* d = f.Add(kLineDeformer, "grow", spline);
  hostkit::SetParam(d, 1000, GeData(5.0));
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(g_seen.bends, 1);
  EXPECT_EQ(g_seen.type, Oline);
  EXPECT_EQ(g_seen.firstPoint, Vector(1, 2, 3)) << "the line in the spline's own frame";
  EXPECT_EQ(g_seen.splineFirst, Vector(1, 2, 3));
  // The matrix carries the spline's place at z = 100 while the points keep local coordinates: the
  // first one still reads (1, 2, 3).
  EXPECT_EQ(g_seen.opMg.off, Vector(0, 0, 100));
  auto* bent = dynamic_cast<LineObject*>(spline->GetDeformCache());
  ASSERT_TRUE(bent);
  ASSERT_EQ(bent->GetPointCount(), 2);
  EXPECT_EQ(bent->GetPointR()[1], Vector(11, 7, 3));
  // The deformed line has no parent in the hierarchy. Its way back to the spline is the cache
  // parent.
  EXPECT_EQ(bent->GetUp(), nullptr);
  EXPECT_EQ(bent->GetCacheParent(), spline);
  EXPECT_EQ(spline->GetPointR()[1], Vector(11, 2, 3)) << "the spline stays";

  const int checks = g_seen.checks;
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(g_seen.checks, checks + 1) << "asked on every pass";
  EXPECT_EQ(g_seen.bends, 1) << "nothing changed: the line stays";
  hostkit::SetParam(d, 1002, GeData(TRUE));
  ASSERT_TRUE(f.Step());
  ASSERT_TRUE(f.Step());
  // One bend from before plus one for each of the two steps gives 3.
  EXPECT_EQ(g_seen.bends, 3) << "a deformer that marks itself dirty bends on every pass";
  hostkit::SetParam(d, 1002, GeData(FALSE));

  hostkit::SetParam(d, 1001, GeData(TRUE));
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(spline->GetDeformCache(), nullptr) << "a failing deformer leaves the line as drawn";
  hostkit::SetParam(d, 1001, GeData(FALSE));
  d->SetDeformMode(FALSE);
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(spline->GetDeformCache(), nullptr) << "a disabled deformer";
  // The deformer is enabled again before the spline is disabled, so the missing line can be put
  // down to the spline alone.
  d->SetDeformMode(TRUE);
  spline->SetDeformMode(FALSE);
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(spline->GetDeformCache(), nullptr) << "a disabled spline";
}

TEST(SplineDeformers, BendTheLineOfASplinePrimitivesContour) {
  hostkit::NodeTypeScope types({kLineDeformer});
  ASSERT_TRUE(hostkit::RegisterTestType(kLineDeformer, hostimpl::NodeKind::Object, hostkit::AllocData<LineDeformer>,
                                        OBJECT_MODIFIER));
  g_seen = Seen();
  hostkit::DocFixture f;
  BaseObject* circle = f.Add(Osplineprimitive_first, "circle");
  hostkit::SetParam(circle, PRIM_SPLINE_RADIUS, GeData(50.0));
  // No lift is set on this deformer, so the bent line must coincide with the contour, which is
  // what the last check compares.
  f.Add(kLineDeformer, "lift", circle);
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(g_seen.bends, 1);
  auto* bent = dynamic_cast<LineObject*>(circle->GetDeformCache());
  ASSERT_TRUE(bent);
  SplineObject* contour = circle->GetRealSpline();
  ASSERT_TRUE(contour);
  EXPECT_EQ(g_seen.splineFirst, contour->GetPointR()[0]);
  EXPECT_LT(Len(bent->GetPointR()[0] - contour->GetPointR()[0]), 1e-12);
}

}  // namespace
