/*
 * Sends rays at a small hand-built mesh and checks which faces are hit, in what order, and with
 * which distances, weights and normals. A collider must be given a mesh by Init before Intersect
 * can find anything. Intersect keeps its hits in the collider, and the getters read those of the
 * latest call, nearest first. Unusable rays and meshes must end in a false result and no hits. The
 * last test is separate and checks that requests to redraw the views are recorded.
 */
#include "host/ray_collider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/host.h"
#include "host/variable_tags.h"
#include "host/view_requests.h"

namespace {

// A unit quad in z = 0 (a-b-c-d counter-clockwise seen from +z), and a triangle in z = -1 beside
// the quad's second half.
PolygonObject* QuadAndTriangle() {
  // Four points for the quad and three for the triangle, so the two faces share none.
  PolygonObject* q = PolygonObject::Alloc(7, 2);
  Vector* p = q->GetPointW();
  p[0] = Vector(0, 0, 0), p[1] = Vector(1, 0, 0), p[2] = Vector(1, 1, 0), p[3] = Vector(0, 1, 0);
  p[4] = Vector(0, 0, -1), p[5] = Vector(1, 0, -1), p[6] = Vector(0, 1, -1);
  q->GetPolygonW()[0] = CPolygon(0, 1, 2, 3);
  q->GetPolygonW()[1] = CPolygon(4, 5, 6);
  return q;
}

void ExpectNear(const Vector& a, const Vector& b, const char* what) {
  EXPECT_NEAR(a.x, b.x, 1e-12) << what;
  EXPECT_NEAR(a.y, b.y, 1e-12) << what;
  EXPECT_NEAR(a.z, b.z, 1e-12) << what;
}

TEST(RayCollider, SignedTrianglesWeightsAndOrder) {
  PolygonObject* q = QuadAndTriangle();
  GeRayCollider* rc = GeRayCollider::Alloc();
  ASSERT_TRUE(rc && rc->Init(q, TRUE));
  struct Case {
    const char* name;
    Vector origin;
    LONG hits;
    LONG id;  // the nearest hit's signed triangle
  };
  const Case cases[] = {
      {"first half of the quad, then nothing below", Vector(0.8, 0.3, 2), 1, 1},
      {"second half of the quad, then the triangle", Vector(0.2, 0.7, 2), 2, -1},
      {"beside everything", Vector(2, 2, 2), 0, 0},
  };
  for (const Case& c : cases) {
    // The direction has length 5 while the expected distance is 2, so distances are in units of
    // space and not in multiples of the direction.
    EXPECT_EQ(rc->Intersect(c.origin, Vector(0, 0, -5), 1.0e308), c.hits > 0) << c.name;
    ASSERT_EQ(rc->GetIntersectionCount(), c.hits) << c.name;
    if (!c.hits) continue;
    GeRayColResult hit;
    ASSERT_TRUE(rc->GetNearestIntersection(&hit)) << c.name;
    // The number is the face index plus one, and the sign picks the half of a quad: face 0 gives 1
    // for a-b-c and -1 for c-d-a, and the triangle, face 1, gives 2.
    EXPECT_EQ(hit.tri_face_id, c.id) << c.name;
    EXPECT_EQ(hit.face_id, 0) << c.name;
    EXPECT_NEAR(hit.distance, 2.0, 1e-12) << c.name;
    ExpectNear(hit.hitpos, Vector(c.origin.x, c.origin.y, 0), c.name);
    ExpectNear(hit.f_normal, Vector(0, 0, 1), c.name);
    ExpectNear(hit.s_normal, Vector(0, 0, 1), c.name);
    EXPECT_FALSE(hit.backface) << c.name;
    // The weights rebuild the hit from the triangle's corners: a-b-c, or c-d-a for the second.
    const Vector* p = q->GetPointR();
    const Vector corners[2][3] = {{p[0], p[1], p[2]}, {p[2], p[3], p[0]}};
    const Vector* t = corners[c.id > 0 ? 0 : 1];
    const Vector& w = hit.barrycoords;
    ExpectNear(t[0] * w.x + t[1] * w.y + t[2] * w.z, hit.hitpos, c.name);
    if (c.hits == 2) {
      GeRayColResult far;
      // Index 1 is the hit behind the nearest one: from z = 2 down to the triangle at z = -1 is a
      // distance of 3.
      ASSERT_TRUE(rc->GetIntersection(1, &far));
      EXPECT_EQ(far.tri_face_id, 2);
      EXPECT_EQ(far.face_id, 1);
      EXPECT_NEAR(far.distance, 3.0, 1e-12);
    }
  }
  // From below: the quad's back.
  ASSERT_TRUE(rc->Intersect(Vector(0.7, 0.2, -0.5), Vector(0, 0, 1), 10.0));
  // The ray starts between the two faces and goes up, so the triangle at z = -1 lies behind it and
  // only the quad is met.
  GeRayColResult back;
  ASSERT_TRUE(rc->GetNearestIntersection(&back));
  EXPECT_TRUE(back.backface);
  // The length bounds the hits.
  EXPECT_FALSE(rc->Intersect(Vector(0.7, 0.2, 2), Vector(0, 0, -1), 1.5));
  GeRayCollider::Free(rc);
  EXPECT_EQ(rc, nullptr);
  BaseObject* op = q;
  BaseObject::Free(op);
}

TEST(RayCollider, CornerNormalsBlendByTheWeights) {
  PolygonObject* q = QuadAndTriangle();
  NormalTag* tag = NormalTag::Alloc(2);
  ASSERT_NE(tag, nullptr);
  q->InsertTag(tag);
  // Corners a and b lean towards +x, c and d towards -x.
  const Real s = std::sqrt(0.5);
  // Only face 0 gets normals. Each has length 1, since s squared is one half.
  tag->Set(0, NormalStruct{Vector(s, 0, s), Vector(s, 0, s), Vector(-s, 0, s), Vector(-s, 0, s)});
  GeRayCollider* rc = GeRayCollider::Alloc();
  ASSERT_TRUE(rc->Init(q));
  ASSERT_TRUE(rc->Intersect(Vector(0.5, 0.5, 1), Vector(0, 0, -1), 10.0));
  GeRayColResult hit;
  ASSERT_TRUE(rc->GetNearestIntersection(&hit));
  // On the diagonal a-c the weights of a and c are equal: the blend points along +z.
  EXPECT_NEAR(hit.s_normal.x, 0.0, 1e-4);
  EXPECT_NEAR(hit.s_normal.z, 1.0, 1e-4);
  ASSERT_TRUE(rc->Intersect(Vector(0.9, 0.1, 1), Vector(0, 0, -1), 10.0));
  ASSERT_TRUE(rc->GetNearestIntersection(&hit));
  // The weights of a, b and c are 0.1, 0.8 and 0.1, so x is (0.1 + 0.8 - 0.1) x s, about 0.57, and
  // about 0.62 once the blend is brought to length 1.
  EXPECT_GT(hit.s_normal.x, 0.3);
  EXPECT_NEAR(hit.s_normal.GetLength(), 1.0, 1e-12);
  GeRayCollider::Free(rc);
  BaseObject* op = q;
  BaseObject::Free(op);
}

TEST(RayCollider, BadInputsGiveNoHits) {
  const Real nan = std::numeric_limits<Real>::quiet_NaN();
  const Real inf = std::numeric_limits<Real>::infinity();
  PolygonObject* q = QuadAndTriangle();
  q->GetPolygonW()[1] = CPolygon(4, 5, 99);  // a corner past the points: left out
  GeRayCollider* rc = GeRayCollider::Alloc();
  EXPECT_FALSE(rc->Intersect(Vector(0.2, 0.7, 2), Vector(0, 0, -1), 10.0)) << "before Init";
  EXPECT_FALSE(rc->Init(nullptr));
  BaseObject* null = BaseObject::Alloc(Onull);
  // A null object has no polygons to collide with, so it is refused just as a missing object is.
  EXPECT_FALSE(rc->Init(null));
  ASSERT_TRUE(rc->Init(q));
  struct Case {
    const char* name;
    Vector origin, direction;
    Real length;
  };
  const Case cases[] = {
      {"zero direction", Vector(0.2, 0.7, 2), Vector(0, 0, 0), 10.0},
      {"NaN origin", Vector(nan, 0.7, 2), Vector(0, 0, -1), 10.0},
      {"infinite direction", Vector(0.2, 0.7, 2), Vector(0, 0, -inf), 10.0},
      {"negative length", Vector(0.2, 0.7, 2), Vector(0, 0, -1), -1.0},
      {"NaN length", Vector(0.2, 0.7, 2), Vector(0, 0, -1), nan},
      {"parallel to the faces", Vector(-1, 0.5, 0), Vector(1, 0, 0), 10.0},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(rc->Intersect(c.origin, c.direction, c.length)) << c.name;
    // The count is checked too, so that a refused ray cannot leave hits for the getters to return.
    EXPECT_EQ(rc->GetIntersectionCount(), 0) << c.name;
  }
  // The damaged triangle is gone; the quad still answers.
  ASSERT_TRUE(rc->Intersect(Vector(0.2, 0.7, 2), Vector(0, 0, -1), 10.0));
  // The same ray met two faces in the first test; the triangle behind the quad now no longer
  // counts.
  EXPECT_EQ(rc->GetIntersectionCount(), 1);
  GeRayColResult r;
  // With one hit only index 0 is valid: 1 is just past the end, -1 lies before it, and a null
  // result pointer is refused even for a valid index.
  EXPECT_FALSE(rc->GetIntersection(1, &r));
  EXPECT_FALSE(rc->GetIntersection(-1, &r));
  EXPECT_FALSE(rc->GetIntersection(0, nullptr));
  GeRayCollider::Free(rc);
  BaseObject::Free(null);
  BaseObject* op = q;
  BaseObject::Free(op);
}

TEST(ViewRequests, DrawViewsIsRecorded) {
  // The list is shared by the whole process, so requests made earlier must go before the count.
  hostimpl::ClearDrawViewsRequests();
  DrawViews(DRAWFLAGS_ONLY_ACTIVE_VIEW | DRAWFLAGS_NO_THREAD);
  // One entry per call, holding both flags combined in a single value.
  EXPECT_EQ(hostimpl::DrawViewsRequests(), std::vector<LONG>{0x402});
  hostimpl::ClearDrawViewsRequests();
  EXPECT_TRUE(hostimpl::DrawViewsRequests().empty());
}

}  // namespace
