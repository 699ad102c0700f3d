// Particles attached to polygons: the corner rule of the signed ids, the weights, the drawing and
// the normal.
#include "nodebase/surface_particles.h"

#include <gtest/gtest.h>

#include <vector>

#include "hostkit/draw_recorder.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Polygon 0 a triangle, polygons 1 and 2 quadrangles of the unit square in x-y, at z 0 and 2.
const std::vector<Vector> kPoints = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(1, 1, 0), Vector(0, 1, 0),
                                     Vector(0, 0, 2), Vector(1, 0, 2), Vector(1, 1, 2), Vector(0, 1, 2)};
const std::vector<CPolygon> kPolygons = {CPolygon(0, 1, 2), CPolygon(0, 1, 2, 3), CPolygon(4, 5, 6, 7)};

TolumParticle Particle(std::int32_t id, const Vec3D<double>& weights, bool withNormal) {
  TolumParticle p(Vec3D<double>(9, 9, 9));
  p.id = id;
  p.SetVector(weights, kSurfaceWeightsProperty);
  if (withNormal) p.SetVector(Vec3D<double>(), kSurfaceNormalProperty);
  return p;
}

TEST(SurfaceParticles, TheIdPicksTheTriangleAndTheWeightsThePoint) {
  struct Case {
    std::int32_t id;
    Vec3D<double> weights;
    bool moved;
    Vector at;  // before the matrix
  };
  const Matrix m = MatrixMove(Vector(10, 0, 0));
  const std::vector<Case> cases = {
      {0, {1, 0, 0}, false, {}},
      {4, {1, 0, 0}, false, {}},   // polygon 3 does not exist
      {-4, {1, 0, 0}, false, {}},
      {1, {1, 0, 0}, true, {0, 0, 0}},     // a of polygon 0
      {2, {0, 0, 1}, true, {1, 1, 0}},     // c of (a, b, c) of polygon 1
      {-3, {1, 0, 0}, true, {1, 1, 2}},    // c of (c, d, a) of polygon 2
      {-3, {0, 1, 0}, true, {0, 1, 2}},    // d
      {-3, {0, 0, 1}, true, {0, 0, 2}},    // a
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    BaseDraw bd;
    TolumParticle p = Particle(c.id, c.weights, false);
    AttachParticleToPolygon(p, &bd, FALSE, m, kPolygons.data(), kPoints.data(), LONG(kPolygons.size()), nullptr);
    const auto handles = hostkit::Drawn(bd, hostkit::DrawKind::Handle);
    if (!c.moved) {
      EXPECT_EQ(p.GetPosition(), Vec3D<double>(9, 9, 9));
      EXPECT_TRUE(handles.empty());
      continue;
    }
    const Vector q = m * c.at;
    EXPECT_EQ(p.GetPosition(), Vec3D<double>(q.x, q.y, q.z));
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].points[0], q);
    EXPECT_EQ(handles[0].type, 1);
  }
  // Without weights the three corners count half each.
  TolumParticle plain(Vec3D<double>(9, 9, 9));
  plain.id = 1;
  EXPECT_EQ(GetSurfaceWeights(plain), Vec3D<double>(0.5, 0.5, 0.5));
  AttachParticleToPolygon(plain, nullptr, FALSE, Matrix(), kPolygons.data(), kPoints.data(), 3, nullptr);
  EXPECT_EQ(plain.GetPosition(), Vec3D<double>(1.0, 0.5, 0.0));
}

TEST(SurfaceParticles, TheNormalFromCornersOrTheFaceIsStoredUnturnedAndDrawnTurned) {
  const Matrix turned = MatrixRotY(M_PI / 2.0);
  std::vector<SVector> corners(kPolygons.size() * 4, SVector(0, 0, 0));
  corners[2 * 4 + 2] = SVector(0, 0, 3);  // c of polygon 2
  corners[2 * 4 + 3] = SVector(0, 4, 0);  // d
  struct Case {
    const SVector* corners;
    Vec3D<double> weights;
    Vec3D<double> normal;
  };
  const std::vector<Case> cases = {
      {corners.data(), {1, 0, 0}, {0, 0, 1}},
      {corners.data(), {0, 1, 0}, {0, 1, 0}},
      {corners.data(), {0, 0, 1}, {0, 0, 0}},  // a has a zero normal: it stays zero
      {nullptr, {1, 0, 0}, {0, 0, 1}},         // the face normal of the square
  };
  for (const Case& c : cases) {
    BaseDraw bd;
    TolumParticle p = Particle(-3, c.weights, true);
    AttachParticleToPolygon(p, &bd, TRUE, turned, kPolygons.data(), kPoints.data(), 3, c.corners);
    Vec3D<double> n;
    ASSERT_TRUE(p.GetVectorIfPresent(kSurfaceNormalProperty, n));
    EXPECT_NEAR(n.x, c.normal.x, 1e-12);
    EXPECT_NEAR(n.y, c.normal.y, 1e-12);
    EXPECT_NEAR(std::abs(n.z), std::abs(c.normal.z), 1e-12);
    const auto lines = hostkit::Drawn(bd, hostkit::DrawKind::Line);
    ASSERT_EQ(lines.size(), 1u);
    const Vector along = lines[0].points[1] - lines[0].points[0];
    const Vector expected = turned.TransformVector(Vector(n.x, n.y, n.z)) * 5.0;
    EXPECT_NEAR((along - expected).GetLength(), 0.0, 1e-12);
  }
  // A particle without a normal property is placed, its properties untouched.
  TolumParticle bare = Particle(-3, {1, 0, 0}, false);
  AttachParticleToPolygon(bare, nullptr, TRUE, Matrix(), kPolygons.data(), kPoints.data(), 3, nullptr);
  EXPECT_FALSE(bare.HasProperty(kSurfaceNormalProperty));
  EXPECT_EQ(bare.GetPosition(), Vec3D<double>(1, 1, 2));
}

TEST(SurfaceParticles, AnObjectGivesItsPolygonsAndMatrixAndAPointHandleMarksAParticle) {
  PolygonObject* op = PolygonObject::Alloc(LONG(kPoints.size()), LONG(kPolygons.size()));
  std::copy(kPoints.begin(), kPoints.end(), op->GetPointW());
  std::copy(kPolygons.begin(), kPolygons.end(), op->GetPolygonW());
  op->SetMg(MatrixMove(Vector(0, 0, 5)));
  TolumParticle p = Particle(-3, {1, 0, 0}, false);
  BaseDraw bd;
  AttachParticleToObject(p, &bd, FALSE, op, nullptr);
  EXPECT_EQ(p.GetPosition(), Vec3D<double>(1, 1, 7));
  DrawPointHandle(p, &bd);
  const auto handles = hostkit::Drawn(bd, hostkit::DrawKind::Handle);
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[1].points[0], Vector(1, 1, 7));
  EXPECT_EQ(handles[1].flags, 1);
  BaseObject* o = op;
  BaseObject::Free(o);
}

}  // namespace
