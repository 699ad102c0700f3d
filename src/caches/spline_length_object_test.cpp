// "Spline Growth": cutting and squeezing a spline's line, segments growing together, the handle,
// the defaults, and objects it must leave alone.
#include "caches/spline_length_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hostkit/doc_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using O = C4D_SplineLength_Object;

// Fixture that runs the deformer inside a document. Spline() builds the spline and puts a new
// deformer under it, Grown() sets that deformer's parameters, steps the document and reads the
// result back. Spline() has to come first, because grow is null until then.
class SplineGrowth : public ::testing::Test {
 protected:
  void SetUp() override {
    // The type must be registered before a test allocates it by id. A failed ASSERT here keeps the
    // test body from running.
    ASSERT_TRUE(hostkit::RegisterTestType(O::kPluginId, hostimpl::NodeKind::Object, hostkit::AllocData<O>,
                                          OBJECT_MODIFIER));
  }
  // A linear spline in the document with these segments of points, and the deformer under it.
  SplineObject* Spline(const std::vector<std::vector<Vector>>& segments) {
    auto* s = static_cast<SplineObject*>(f.Add(Ospline, "spline"));
    std::vector<Vector> all;
    std::vector<LONG> counts;
    for (const auto& seg : segments) {
      all.insert(all.end(), seg.begin(), seg.end());
      counts.push_back(LONG(seg.size()));
    }
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this method returns a
    // pointer.
    EXPECT_TRUE(s->ResizeObject(LONG(all.size())));
    std::copy(all.begin(), all.end(), s->GetPointW());
    // The counts tell the deformer where each segment's points begin: with counts 5 and 3, the
    // second segment is read from point 5 on.
    EXPECT_TRUE(s->SetSegments(counts));
    s->Message(MSG_UPDATE);
    grow = f.Add(O::kPluginId, "grow", s);
    return s;
  }
  // The spline's line as the deformer leaves it.
  std::vector<Vector> Grown(SplineObject* s, Real amount, LONG mode, Bool reverse) {
    hostkit::SetParam(grow, O::kParamAmount, GeData(amount));
    hostkit::SetParam(grow, O::kParamMode, GeData(mode));
    hostkit::SetParam(grow, O::kParamReverse, GeData(reverse));
    EXPECT_TRUE(f.Step());
    // A missing cache and one that is no line both give null here. The caller then gets an empty
    // list, which its check of the size reports.
    auto* line = dynamic_cast<LineObject*>(s->GetDeformCache());
    if (!line) return {};
    // Copied out, since a later step can replace the cache that owns these points.
    return std::vector<Vector>(line->GetPointR(), line->GetPointR() + line->GetPointCount());
  }

  // Declared before the document: members are destroyed in reverse order, so the document and its
  // nodes go while this scope still stands.
  hostkit::NodeTypeScope types{O::kPluginId};
  hostkit::DocFixture f;
  BaseObject* grow = nullptr;
};

// Text for failure messages. It holds x and y but not z, with six decimals, so a difference just
// over the 1e-9 tolerance does not show in it.
std::string Xs(const std::vector<Vector>& pts) {
  std::string s;
  for (const Vector& p : pts) s += std::to_string(p.x) + "," + std::to_string(p.y) + " ";
  return s;
}

// Five points 10 apart along x: the line is the points, each at u = k / 4.
TEST_F(SplineGrowth, CutsAndSqueezesASegmentFromEitherEnd) {
  SplineObject* s = Spline({{Vector(0, 0, 0), Vector(10, 0, 0), Vector(20, 0, 0), Vector(30, 0, 0), Vector(40, 0, 0)}});
  struct Case {
    Real amount;
    LONG mode;
    Bool reverse;
    std::vector<Real> x;
    const char* what;
  };
  // Worked through for the points at u = 0, 0.25, 0.5, 0.75 and 1. Cut at 0.6: 0.75 is the first u
  // above it, so that point and the last go to P(0.6) = 24. Squeezed to 0.5: u = 0.75 becomes
  // 0.375, x = 15. Squeezed from the end by 0.5: u = 0.25 becomes 0.25 + 0.75 * 0.5 = 0.625, x =
  // 25. ModifyObject does not clamp the amount, so with -1 even u = 0 lies above it.
  const Case cases[] = {
      {1.0, 0, FALSE, {0, 10, 20, 30, 40}, "the whole spline"},
      {0.0, 0, FALSE, {0, 0, 0, 0, 0}, "every point with u > 0 at P(0)"},
      {0.5, 0, FALSE, {0, 10, 20, 20, 20}, "cut at the middle"},
      {0.6, 0, FALSE, {0, 10, 20, 24, 24}, "cut within a span"},
      {0.5, 0, TRUE, {20, 20, 20, 30, 40}, "reversed: points up to L at P(L)"},
      {0.0, 0, TRUE, {0, 10, 20, 30, 40}, "reversed at 0: all but the first keep their place"},
      {1.0, 0, TRUE, {40, 40, 40, 40, 40}, "reversed at 1"},
      {0.0, 1, FALSE, {0, 0, 0, 0, 0}, "squeezed onto the first point"},
      {0.5, 1, FALSE, {0, 5, 10, 15, 20}, "squeezed into the first half"},
      {1.0, 1, FALSE, {0, 10, 20, 30, 40}, "squeezed by nothing"},
      {0.0, 1, TRUE, {0, 10, 20, 30, 40}, "squeezed from the end by nothing"},
      {0.5, 1, TRUE, {20, 25, 30, 35, 40}, "squeezed into the second half"},
      {1.0, 1, TRUE, {40, 40, 40, 40, 40}, "squeezed onto the last point"},
      {0.5, 2, FALSE, {0, 10, 20, 30, 40}, "another mode leaves the line"},
      {-1.0, 0, FALSE, {0, 0, 0, 0, 0}, "below 0 cuts everything"},
      {NAN, 1, FALSE, {0, 0, 0, 0, 0}, "not a number lands on the start"},
  };
  // The cases share one spline, so they also show that a result does not build on the one before:
  // mode 2 keeps the points it is handed and still gives 0 to 40, though the case before it left
  // them all at 40.
  for (const Case& c : cases) {
    const std::vector<Vector> got = Grown(s, c.amount, c.mode, c.reverse);
    ASSERT_EQ(got.size(), c.x.size()) << c.what;
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_LT(Len(got[k] - Vector(c.x[k], 0, 0)), 1e-9) << c.what << ": " << Xs(got);
  }
  EXPECT_EQ(s->GetPointR()[4], Vector(40, 0, 0)) << "the spline keeps its points";
}

// At amount 1 both modes leave u as it is, so the result checks the path from a vertex's t through
// UniformToSpline to GetSplinePoint. On a curved spline an error in that mapping would move the
// vertices.
TEST_F(SplineGrowth, ASmoothSplineAtFullLengthIsItsOwnLine) {
  SplineObject* s = Spline({{Vector(0, 0, 0), Vector(10, 5, 0), Vector(25, -5, 3), Vector(30, 10, 0)}});
  hostkit::SetParam(s, SPLINEOBJECT_TYPE, GeData(LONG(SPLINETYPE_SMOOTH)));
  // The reference comes straight from the spline, without the deformer.
  LineObject* drawn = s->GetLineObject(f.doc(), 1.0, nullptr);
  ASSERT_TRUE(drawn);
  for (LONG mode : {0, 1}) {
    const std::vector<Vector> got = Grown(s, 1.0, mode, FALSE);
    ASSERT_EQ(LONG(got.size()), drawn->GetPointCount());
    for (LONG k = 0; k < drawn->GetPointCount(); ++k)
      EXPECT_LT(Len(got[size_t(k)] - drawn->GetPointR()[k]), 1e-9) << "mode " << mode << " vertex " << k;
  }
  // The test owns the drawn line and frees it through a BaseObject pointer, since Free takes a
  // reference to one.
  BaseObject* d = drawn;
  BaseObject::Free(d);
}

TEST_F(SplineGrowth, SegmentsGrowTogether) {
  SplineObject* s = Spline({{Vector(0, 0, 0), Vector(10, 0, 0), Vector(20, 0, 0), Vector(30, 0, 0), Vector(40, 0, 0)},
                            {Vector(0, 100, 0), Vector(20, 100, 0), Vector(40, 100, 0)}});
  struct Case {
    LONG mode;
    std::vector<Vector> pts;
  };
  // The amount applies to each segment's own range, not to the total length. The second segment
  // has u = 0, 0.5 and 1: the cut keeps 0.5 and brings 1 back to it, x = 20, while the squeeze
  // turns them into 0, 0.25 and 0.5, x = 0, 10 and 20. Its y of 100 shows that it is read from its
  // own points.
  const Case cases[] = {
      {0,
       {Vector(0, 0, 0), Vector(10, 0, 0), Vector(20, 0, 0), Vector(20, 0, 0), Vector(20, 0, 0), Vector(0, 100, 0),
        Vector(20, 100, 0), Vector(20, 100, 0)}},
      {1,
       {Vector(0, 0, 0), Vector(5, 0, 0), Vector(10, 0, 0), Vector(15, 0, 0), Vector(20, 0, 0), Vector(0, 100, 0),
        Vector(10, 100, 0), Vector(20, 100, 0)}},
  };
  for (const Case& c : cases) {
    const std::vector<Vector> got = Grown(s, 0.5, c.mode, FALSE);
    ASSERT_EQ(got.size(), c.pts.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_LT(Len(got[k] - c.pts[k]), 1e-9) << c.mode << ": " << Xs(got);
  }
}

TEST_F(SplineGrowth, InitMessageAndAFrameChangeRebuildTheLine) {
  BaseObject* op = BaseObject::Alloc(O::kPluginId);
  ASSERT_TRUE(op);
  const BaseContainer* bc = op->GetDataInstance();
  // The fallbacks differ from the expected values, so an entry that Init failed to set would show.
  EXPECT_EQ(bc->GetReal(O::kParamAmount, -1.0), 1.0);
  EXPECT_EQ(bc->GetLong(O::kParamMode, -1), 1);
  EXPECT_FALSE(bc->GetBool(O::kParamReverse, TRUE));
  // Switched off first, so that the change made by the menu message can be seen and an ordinary
  // message is shown to leave it alone.
  op->SetDeformMode(FALSE);
  EXPECT_TRUE(op->Message(MSG_UPDATE));
  EXPECT_FALSE(op->GetDeformMode());
  EXPECT_TRUE(op->Message(MSG_MENUPREPARE, f.doc()));
  EXPECT_TRUE(op->GetDeformMode()) << "made from the menu it starts on";
  BaseObject::Free(op);

  SplineObject* s = Spline({{Vector(0, 0, 0), Vector(10, 0, 0)}});
  ASSERT_TRUE(f.Step());
  const BaseObject* first = s->GetDeformCache();
  ASSERT_TRUE(first);
  // The document time is unchanged, so CheckDirty returns early and does not mark the deformer
  // dirty.
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(s->GetDeformCache(), first) << "the same frame keeps the line";
  // A time other than the one CheckDirty remembers makes it set the data dirty flag, which leads
  // to the rebuild.
  f.doc()->SetTime(BaseTime(1, 30));
  ASSERT_TRUE(f.Step());
  EXPECT_NE(s->GetDeformCache(), first) << "a new frame builds it again";
  EXPECT_TRUE(s->GetDeformCache());
}

TEST_F(SplineGrowth, TheHandleDragsAlongYAndStaysWithinZeroAndOne) {
  BaseObject* op = BaseObject::Alloc(O::kPluginId);
  auto* data = static_cast<ObjectData*>(op->GetNodeData());
  EXPECT_EQ(data->GetHandleCount(op), 1);
  HandleInfo info;
  data->GetHandle(op, 0, info);
  EXPECT_EQ(info.position, Vector(100, 0, 0));
  EXPECT_EQ(info.direction, Vector(0, 1, 0));
  EXPECT_EQ(info.type, 0);
  struct Case {
    Vector drag;
    Real amount;
  };
  // SetHandle takes the drag along info.direction and scales it by 0.01: 50 gives 0.5, -30 gives
  // -0.3 and is raised to 0, 500 gives 5 and is lowered to 1. Not a number fails the test v > 0
  // and gives 0.
  for (const Case& c : {Case{Vector(0, 50, 0), 0.5}, Case{Vector(0, -30, 0), 0.0}, Case{Vector(0, 500, 0), 1.0},
                        Case{Vector(0, NAN, 0), 0.0}}) {
    data->SetHandle(op, 0, c.drag, info);
    EXPECT_EQ(op->GetDataInstance()->GetReal(O::kParamAmount), c.amount) << c.drag.y;
  }
  // Dragged again because the last case left the amount at 0.
  data->SetHandle(op, 0, Vector(0, 50, 0), info);
  data->GetHandle(op, 0, info);
  EXPECT_EQ(info.position, Vector(50, 0, 0)) << "up 50: L = 0.5, the handle at x = 50";
  BaseObject::Free(op);
}

// Handed anything but a spline's line, or a line it cannot walk to the end, it leaves what it cannot
// reach as it was.
TEST_F(SplineGrowth, LeavesWhatItCannotGrowInPlace) {
  BaseObject* grower = BaseObject::Alloc(O::kPluginId);
  // The mode stays at squeeze, set by Init. With amount 0 a segment that is reached collapses onto
  // its first point, whatever t its other points have, so it is easy to tell from an untouched
  // one.
  hostkit::SetParam(grower, O::kParamAmount, GeData(0.0));
  auto* data = static_cast<ObjectData*>(grower->GetNodeData());
  // Calls ModifyObject directly, so the test can hand it objects and hierarchies that it builds
  // itself.
  auto bend = [&](BaseObject* op) { return data->ModifyObject(grower, f.doc(), op, Matrix(), Matrix(), 1.0, 0, nullptr); };

  SplineObject* spline = SplineObject::Alloc(4, SPLINETYPE_LINEAR);
  for (LONG i = 0; i < 4; ++i) spline->GetPointW()[i] = Vector(10.0 * i, 0, 0);
  // The deformer looks for the spline at the line's grandparent, so a null object has to stand
  // between the two.
  BaseObject* holder = BaseObject::Alloc(Onull);
  holder->InsertUnder(spline);
  LineObject* line = LineObject::Alloc(4);
  for (LONG i = 0; i < 4; ++i) line->GetPointW()[i] = Vector(10.0 * i, 0, 0);
  // Two line segments, the spline has one: the second is not reached.
  ASSERT_TRUE(line->SetSegments({{2, FALSE}, {2, FALSE}}));
  auto xs = [&] { return std::vector<Real>{line->GetPointR()[0].x, line->GetPointR()[1].x, line->GetPointR()[2].x,
                                           line->GetPointR()[3].x}; };

  EXPECT_TRUE(bend(line));
  EXPECT_EQ(xs(), (std::vector<Real>{0, 10, 20, 30})) << "a line without parents";
  line->InsertUnder(holder);
  EXPECT_TRUE(bend(line));
  EXPECT_EQ(xs(), (std::vector<Real>{0, 0, 20, 30})) << "the first segment grown, the second out of the spline's reach";

  PolygonObject* poly = PolygonObject::Alloc(1, 0);
  poly->GetPointW()[0] = Vector(5, 5, 5);
  poly->InsertUnder(holder);
  EXPECT_TRUE(bend(poly));
  EXPECT_EQ(poly->GetPointR()[0], Vector(5, 5, 5)) << "not a line";

  BaseObject* nullTop = BaseObject::Alloc(Onull);
  holder->Remove();
  holder->InsertUnder(nullTop);
  // Reset, because the earlier call moved the second point to 0.
  for (LONG i = 0; i < 4; ++i) line->GetPointW()[i] = Vector(10.0 * i, 0, 0);
  EXPECT_TRUE(bend(line));
  EXPECT_EQ(xs(), (std::vector<Real>{0, 10, 20, 30})) << "a grandparent that is no spline";

  SplineObject* empty = SplineObject::Alloc(0, SPLINETYPE_LINEAR);
  holder->Remove();
  holder->InsertUnder(empty);
  EXPECT_TRUE(bend(line));
  EXPECT_EQ(xs(), (std::vector<Real>{0, 10, 20, 30})) << "a spline without points";

  // A line without a segment table is one segment.
  LineObject* bare = LineObject::Alloc(3);
  for (LONG i = 0; i < 3; ++i) bare->GetPointW()[i] = Vector(15.0 * i, 0, 0);
  // The cut compares these parameters with the amount. At 0.5 the last point, u = 1, is brought
  // back from x = 30 to P(0.5) = 15 on the spline from 0 to 30.
  bare->GetLineW()[1].t = 0.5;
  bare->GetLineW()[2].t = 1.0;
  holder->Remove();
  holder->InsertUnder(spline);
  bare->InsertUnder(holder);
  hostkit::SetParam(grower, O::kParamMode, GeData(LONG(0)));
  hostkit::SetParam(grower, O::kParamAmount, GeData(0.5));
  EXPECT_TRUE(bend(bare));
  EXPECT_LT(Len(bare->GetPointR()[2] - Vector(15, 0, 0)), 1e-9);

  // The holder is back under this spline, so freeing the spline also frees the holder with both
  // lines and the polygon object. The other two tops have no children left and are freed on their
  // own.
  BaseObject* b = spline;
  BaseObject::Free(b);
  BaseObject::Free(nullTop);
  b = empty;
  BaseObject::Free(b);
  BaseObject::Free(grower);
}

}  // namespace
