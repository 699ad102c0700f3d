/*
 * Checks the import from host polygons to triangle mesh on tiny hand-made objects. Most cases
 * build an object with MakePolys, size and fill a mesh through Fill, and compare the result with
 * values worked out by hand. The others call FillTriangleMesh directly to see what a second fill
 * leaves alone, or take object states from a document with keyed motion. The tests own the objects
 * they build outside a document and the states they receive, and free them at the end.
 */
#include "geometry/mesh_import.h"

#include <gtest/gtest.h>

#include "hostkit/doc_fixture.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

constexpr std::uint32_t kNone = PolygonTriangleMap::kNone;

// 100 host units to one simulation unit.
GridSpace HostScale100() {
  GridSpace s;
  s.Setup(VecInt3D(1, 1, 1), V(100, 100, 100), 1.0f, V());
  return s;
}

// Points on a line (x = i) and the given polygons.
PolygonObject* MakePolys(LONG points, std::initializer_list<CPolygon> polys) {
  PolygonObject* op = PolygonObject::Alloc(points, LONG(polys.size()));
  // The y value alternates between 0 and 1, so point 1 is (1, 1, 0) and point 2 is (2, 0, 0). The
  // matrix test relies on these values.
  for (LONG i = 0; i < points; ++i) op->GetPointW()[i] = Vector(Real(i), Real(i % 2), 0);
  LONG j = 0;
  for (const CPolygon& p : polys) op->GetPolygonW()[j++] = p;
  return op;
}

// Keeps the mesh together with the answer of its latest Fill.
struct Filled {
  TriMesh mesh;
  bool changed = false;
};

// Sizes the mesh first, as FillTriangleMesh needs, and sizes the UVs only for an object with a UVW
// tag. `rebuild` stays at its default, so `changed` tells whether a vertex moved.
void Fill(Filled& f, const PolygonObject* op, const Matrix& m = Matrix(), V scale = V(1, 1, 1), bool normals = true) {
  f.mesh.Resize(CountTriangles(op), op->GetPointCount());
  if (op->GetTag(Tuvw)) f.mesh.ResizeCornerUVs();
  f.changed = FillTriangleMesh(op, m, scale, f.mesh, HostScale100(), normals);
}

// The base pointer is a local copy, so the caller's own pointer still holds the old address and
// must not be used again.
void Free(PolygonObject* op) {
  BaseObject* b = op;
  BaseObject::Free(b);
}

TEST(MeshImport, TrianglesQuadsAndThePolygonMap) {
  struct Case {
    const char* name;
    std::initializer_list<CPolygon> polys;
    std::vector<VecInt3D> triangles;
    std::vector<std::pair<std::uint32_t, PolygonTriangles>> map;  // polygon -> triangles
    std::uint32_t mapCount;
  };
  // In the mixed case the first triangle takes index 0, the quad 1 and 2, and the last triangle 3.
  // The map starts at the quad, which leaves two entries and none for polygon 0.
  const Case cases[] = {
      {"triangles only", {CPolygon(0, 1, 2), CPolygon(2, 1, 3)}, {{0, 1, 2}, {2, 1, 3}}, {{0, {kNone, kNone}}}, 0},
      {"one quad", {CPolygon(0, 1, 2, 3)}, {{0, 1, 2}, {0, 2, 3}}, {{0, {0, 1}}}, 1},
      {"triangle, quad, triangle",
       {CPolygon(0, 1, 2), CPolygon(0, 1, 2, 3), CPolygon(1, 2, 3)},
       {{0, 1, 2}, {0, 1, 2}, {0, 2, 3}, {1, 2, 3}},
       {{0, {kNone, kNone}}, {1, {1, 2}}, {2, {3, kNone}}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolygonObject* op = MakePolys(4, c.polys);
    EXPECT_EQ(CountTriangles(op), std::int32_t(c.triangles.size()));
    Filled f;
    Fill(f, op);
    EXPECT_TRUE(f.changed);
    EXPECT_EQ(f.mesh.GetTriangles(), c.triangles);
    EXPECT_EQ(f.mesh.GetPolygonMap().GetCount(), c.mapCount);
    for (const auto& [polygon, tris] : c.map) EXPECT_EQ(f.mesh.GetPolygonMap().Find(polygon), tris) << polygon;
    Free(op);
  }
}

TEST(MeshImport, PointsGoToSimulationSpaceThroughMatrixAndScale) {
  PolygonObject* op = MakePolys(4, {CPolygon(0, 1, 2, 3)});
  // The right-hand factor acts first, so points are turned and then moved.
  const Matrix m = MatrixMove(Vector(100, 0, -50)) * MatrixRotY(pi / 2);
  Filled f;
  Fill(f, op, m, V(2, 1, 1));
  // Point 1 (1, 1, 0) scaled to (2, 1, 0), turned to (0, 1, -2), moved to (100, 1, -52), / 100.
  const V p = f.mesh.GetVertices()[1];
  EXPECT_NEAR(p.x, 1.0, 1e-12);
  EXPECT_NEAR(p.y, 0.01, 1e-12);
  EXPECT_NEAR(p.z, -0.52, 1e-12);
  // The offset (100, 0, -50) is divided by 100 like the vertices, while the axes keep their
  // length.
  EXPECT_EQ(f.mesh.GetPlacement().off, Vector(1.0, 0.0, -0.5));
  EXPECT_EQ(f.mesh.GetPlacement().v1, m.v1);
  Free(op);
}

TEST(MeshImport, UnchangedPointsLeaveTrianglesAndPlacementAlone) {
  PolygonObject* op = MakePolys(4, {CPolygon(0, 1, 2, 3)});
  Filled f;
  Fill(f, op);
  // These false values act as markers: if the second fill wrote triangles or a placement, they
  // would be gone.
  f.mesh.GetTriangles()[0] = VecInt3D(9, 9, 9);
  f.mesh.SetPlacement(MatrixMove(Vector(7, 7, 7)));
  EXPECT_FALSE(FillTriangleMesh(op, Matrix(), V(1, 1, 1), f.mesh, HostScale100(), true));
  EXPECT_EQ(f.mesh.GetTriangles()[0], VecInt3D(9, 9, 9));
  EXPECT_EQ(f.mesh.GetPlacement().off, Vector(7, 7, 7));
  // One moved point rewrites everything, and refilling does not grow the polygon map.
  op->GetPointW()[3] = Vector(5, 5, 5);
  EXPECT_TRUE(FillTriangleMesh(op, Matrix(), V(1, 1, 1), f.mesh, HostScale100(), true));
  EXPECT_EQ(f.mesh.GetTriangles()[0], VecInt3D(0, 1, 2));
  EXPECT_EQ(f.mesh.GetPlacement(), Matrix());
  EXPECT_EQ(f.mesh.GetPolygonMap().GetCount(), 1u);
  Free(op);
}

TEST(MeshImport, CornerUVsAndNormalsFollowTheTriangleCorners) {
  PolygonObject* op = MakePolys(4, {CPolygon(0, 1, 2, 3)});
  UVWTag* uvw = UVWTag::Alloc(1);
  uvw->SetSlow(0, UVWStruct(Vector(0.1, 0.2, 0), Vector(0.3, 0.4, 0), Vector(0.5, 0.6, 0), Vector(0.7, 0.8, 0)));
  op->InsertTag(uvw);
  NormalTag* nt = NormalTag::Alloc(1);
  nt->Set(0, NormalStruct{Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1), Vector(0, 0, -1)});
  op->InsertTag(nt);

  Filled f;
  // Sized by hand instead of through Fill, because the normal entries have to be put in between
  // sizing and filling.
  f.mesh.Resize(2, 4);
  f.mesh.ResizeCornerUVs();
  // Normals land only where the vertex record already has an entry for them.
  for (int i : {0, 3}) f.mesh.GetProperties()[size_t(i)].SetVector(V(), ParticlePropertyId::Normal);
  ASSERT_TRUE(FillTriangleMesh(op, Matrix(), V(1, 1, 1), f.mesh, HostScale100(), true));
  EXPECT_EQ(f.mesh.GetCornerUV(0, 1), Vec2D<double>(0.3, 0.4));  // (a, b, c)
  EXPECT_EQ(f.mesh.GetCornerUV(1, 1), Vec2D<double>(0.5, 0.6));  // (a, c, d)
  EXPECT_EQ(f.mesh.GetCornerUV(1, 2), Vec2D<double>(0.7, 0.8));
  V n;
  EXPECT_EQ(f.mesh.GetProperties()[0].GetVector(n, V(9, 9, 9), ParticlePropertyId::Normal), V(1, 0, 0));
  EXPECT_EQ(f.mesh.GetProperties()[3].GetVector(n, V(9, 9, 9), ParticlePropertyId::Normal), V(0, 0, -1));
  // Vertex 1 has no normal entry, so the fallback (9, 9, 9) comes back: the fill dropped corner
  // b's normal and did not add an entry.
  EXPECT_EQ(f.mesh.GetProperties()[1].GetVector(n, V(9, 9, 9), ParticlePropertyId::Normal), V(9, 9, 9));
  Free(op);
}

TEST(MeshImport, EvaluateAtTimeAnimatesACopyUnderItsParentsPlace) {
  hostkit::DocFixture f;
  BaseObject* parent = f.Add(Onull, "parent");
  parent->SetMl(MatrixMove(Vector(0, 100, 0)));
  PolygonObject* op = MakePolys(3, {CPolygon(0, 1, 2)});
  f.doc()->InsertObject(op, parent, nullptr);
  // The keys lie at 0 and 1/30 second, so 1/60 second falls half-way and gives x 15. The parent
  // adds its y of 100.
  op->SetTransformKey({BaseTime(0, 30), Vector(0, 0, 0), Vector()});
  op->SetTransformKey({BaseTime(1, 30), Vector(30, 0, 0), Vector()});

  BaseObject* state = EvaluateObjectAtTime(f.doc(), BaseTime(1, 60), op);
  ASSERT_TRUE(dynamic_cast<PolygonObject*>(state));
  EXPECT_EQ(state->GetMg().off, Vector(15, 100, 0));  // half-way, in the parent's frame
  EXPECT_EQ(op->GetMg().off, Vector(0, 100, 0));      // the object itself did not move
  EXPECT_EQ(state->GetUp(), nullptr);
  BaseObject::Free(state);

  BaseObject* now = CurrentStateToObject(op, f.doc());
  ASSERT_TRUE(now);
  EXPECT_EQ(static_cast<PolygonObject*>(now)->GetPointCount(), 3);
  BaseObject::Free(now);
  // A null object gives null from both functions instead of reaching the host's calls.
  EXPECT_EQ(CurrentStateToObject(nullptr, f.doc()), nullptr);
  EXPECT_EQ(EvaluateObjectAtTime(f.doc(), BaseTime(), nullptr), nullptr);
}

}  // namespace
