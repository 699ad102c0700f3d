/*
 * Pins down how the triangle mesh, its polygon map and the per-vertex records behave, through
 * their public calls. The mesh cases build small meshes by hand and follow what survives resizing,
 * clearing and copying, where the ways of copying differ in what they carry over. The map cases
 * fill the entry pool and go one past it, so lookups are tried on both sides of a rehash. The
 * record cases follow the velocity, which copy construction drops and assignment keeps. Results
 * are compared exactly, so the inputs are numbers that come out without rounding.
 */
#include "geometry/tri_mesh.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace QUARN_GLOBAL;
using QUARN_TOLUM::MeshProperty;
using QUARN_TOLUM::ParticlePropertyId;
using V = Vec3D<double>;

// The map is asked for 256 entries and holds 512, twice the power of two that fits them. The
// generator is checked by its first draw against one freshly seeded with 10001.
TEST(TriMesh, DefaultMeshHasZeroBoxIdentityPlacementAndOneGenerator) {
  TriMesh m;
  EXPECT_EQ(m.GetBoundsMin(), V());
  EXPECT_EQ(m.GetBoundsMax(), V());
  EXPECT_EQ(m.GetCenter(), V());
  EXPECT_EQ(m.GetPlacement(), Matrix());
  EXPECT_EQ(m.GetTriangleCount(), 0);
  EXPECT_TRUE(m.GetCornerUVs().empty());
  ASSERT_EQ(m.GetRandomGenerators().size(), 1u);
  EXPECT_EQ(m.GetRandomGenerators()[0](), std::mt19937(10001u)());
  EXPECT_EQ(m.GetPolygonMap().GetCapacity(), 512u);
}

TEST(TriMesh, ResizeReportsChangesAndKeepsUVSize) {
  struct Case {
    std::int32_t t, v;
    // What Resize must return, judged against the counts the previous row left behind.
    bool changed;
    std::int32_t vertices;
  };
  TriMesh m;
  ASSERT_TRUE(m.Resize(2, 4));
  m.ResizeCornerUVs();
  ASSERT_EQ(m.GetCornerUVs().size(), 6u);
  m.GetVertices()[1] = V(1, 2, 3);
  // The rows run in order on one mesh, so moving a row changes its expected result: {5, 6} changes
  // the vertices alone because the triangles are already 5.
  const Case cases[] = {
      {2, 4, false, 4},  // same counts: nothing
      {5, 4, true, 4},   // triangles only: vertices untouched
      {5, 6, true, 6},   // vertices only
      {-3, 6, true, 6},  // a negative count counts as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t << "," << c.v);
    EXPECT_EQ(m.Resize(c.t, c.v), c.changed);
    EXPECT_EQ(m.GetVertexCount(), c.vertices);
    EXPECT_EQ(m.GetProperties().size(), std::size_t(c.vertices));
    EXPECT_EQ(m.GetVertices()[1], V(1, 2, 3));
    EXPECT_EQ(m.GetCornerUVs().size(), 6u);  // Resize never sizes the UVs
  }
  EXPECT_EQ(m.GetTriangleCount(), 0);
  // Growing to 5 triangles has to reserve 5 * 3 = 15 UV entries while the size stays 6, and
  // dropping to 0 triangles keeps that room.
  EXPECT_GE(m.GetCornerUVs().capacity(), 15u);
}

// Triangle 1 starts at double 6 and corner 2 adds 4, so its pair lies at doubles 10 and 11, which
// are y and z of entry 3. A pair can also straddle two entries, as corner 1 of triangle 0 does at
// doubles 2 and 3.
TEST(TriMesh, CornerUVsSitAtSixDoublesPerTriangle) {
  TriMesh m;
  m.Resize(2, 3);
  m.ResizeCornerUVs();
  m.SetCornerUV(1, 2, 0.25, 0.75);
  const double* flat = &m.GetCornerUVs()[0].x;
  EXPECT_EQ(flat[6 + 4], 0.25);
  EXPECT_EQ(flat[6 + 5], 0.75);
  EXPECT_EQ(m.GetCornerUV(1, 2), Vec2D<double>(0.25, 0.75));
}

// One triangle with bounds, placement, a moving vertex record and a map entry.
void MakeOneTriangle(TriMesh& src) {
  src.Resize(1, 3);
  src.GetTriangles()[0] = VecInt3D(0, 1, 2);
  // The new vector has the 3 vertices given to Resize, so there is still one property record per
  // vertex.
  src.GetVertices() = {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0)};
  src.SetBounds(V(0, 0, 0), V(1, 1, 0));
  src.SetPlacement(MatrixMove(Vector(5, 6, 7)));
  src.GetProperties()[2].SetVelocity(V(1, 2, 3));
  src.AddPolygonTriangles(0, 1, 9);
}

TEST(TriMesh, CopyFromKeepsBoundsAndMapButCopyConstructorCopiesBounds) {
  TriMesh src;
  MakeOneTriangle(src);

  TriMesh dst;
  // Differs from the source box in every component, so a copied bound would show.
  dst.SetBounds(V(-1, -1, -1), V(2, 2, 2));
  // This mesh has no triangles 4 and 5; the map keeps the numbers as given, and key 3 cannot be
  // confused with the source's key 9.
  dst.AddPolygonTriangles(4, 5, 3);
  dst.CopyFrom(src);
  EXPECT_EQ(dst.GetTriangles()[0], VecInt3D(0, 1, 2));
  EXPECT_EQ(dst.GetVertices()[2], V(0, 1, 0));
  EXPECT_EQ(dst.GetPlacement(), src.GetPlacement());
  EXPECT_EQ(dst.GetBoundsMin(), V(-1, -1, -1));  // bounds stay
  EXPECT_EQ(dst.GetPolygonMap().Find(3), (PolygonTriangles{4, 5}));
  EXPECT_EQ(dst.GetProperties()[2].GetVelocity(), V(1, 2, 3));  // assignment copies the vector

  TriMesh copy(src);
  EXPECT_EQ(copy.GetBoundsMax(), V(1, 1, 0));
  EXPECT_EQ(copy.GetCenter(), V(0.5, 0.5, 0));
  EXPECT_EQ(copy.GetPlacement(), src.GetPlacement());
  EXPECT_EQ(copy.GetPolygonMap().GetCount(), 0u);         // a fresh map
  EXPECT_EQ(copy.GetProperties()[2].GetVelocity(), V());  // copied records start at rest
  EXPECT_EQ(copy.GetRandomGenerators().size(), 1u);
}

// Assignment gives what the copy constructor gives, in the vectors the mesh already has when
// they have room.
TEST(TriMesh, AssignmentCopiesAsTheConstructorIntoTheMeshsOwnStorage) {
  TriMesh src;
  MakeOneTriangle(src);
  // Three generators, so that assignment copying them would differ from the single one a copy
  // starts with.
  src.SeedThreadRandomGenerators(3, 1);

  TriMesh dst;
  // Larger than the source in both counts, so 1 triangle and 3 vertices fit the existing storage.
  // The addresses taken below prove at the end that nothing was reallocated.
  dst.Resize(4, 8);
  dst.GetProperties()[2].SetVelocity(V(4, 5, 6));
  dst.AddPolygonTriangles(4, 5, 3);
  const V* vertices = dst.GetVertices().data();
  const VecInt3D* triangles = dst.GetTriangles().data();
  dst = src;
  TriMesh copy(src);
  EXPECT_EQ(dst.GetVertices(), copy.GetVertices());
  EXPECT_EQ(dst.GetTriangles(), copy.GetTriangles());
  EXPECT_EQ(dst.GetBoundsMax(), copy.GetBoundsMax());
  EXPECT_EQ(dst.GetPlacement(), copy.GetPlacement());
  EXPECT_EQ(dst.GetProperties().size(), 3u);
  // Record 2 exists before and after the shrink from 8 to 3, so a leftover (4, 5, 6) or a copied
  // (1, 2, 3) would show here.
  EXPECT_EQ(dst.GetProperties()[2].GetVelocity(), V());
  EXPECT_EQ(dst.GetPolygonMap().GetCount(), 0u);
  EXPECT_EQ(dst.GetPolygonMap().GetCapacity(), copy.GetPolygonMap().GetCapacity());
  EXPECT_EQ(dst.GetRandomGenerators(), copy.GetRandomGenerators());
  EXPECT_EQ(dst.GetVertices().data(), vertices);
  EXPECT_EQ(dst.GetTriangles().data(), triangles);
}

// Box, placement and generator count are first moved away from their defaults; otherwise a kept
// value could not be told from a reset one.
TEST(TriMesh, ClearKeepsPlacementBoundsAndGenerators) {
  TriMesh m;
  m.Resize(3, 3);
  m.ResizeCornerUVs();
  m.SetBounds(V(1, 1, 1), V(2, 2, 2));
  m.SetPlacement(MatrixMove(Vector(1, 0, 0)));
  m.AddPolygonTriangles(0, 1, 0);
  m.SeedThreadRandomGenerators(4, 1);
  m.Clear();
  EXPECT_EQ(m.GetTriangleCount(), 0);
  EXPECT_EQ(m.GetVertexCount(), 0);
  EXPECT_TRUE(m.GetCornerUVs().empty());
  EXPECT_TRUE(m.GetProperties().empty());
  EXPECT_EQ(m.GetPolygonMap().GetCount(), 0u);
  EXPECT_EQ(m.GetBoundsMin(), V(1, 1, 1));
  EXPECT_EQ(m.GetPlacement().off, Vector(1, 0, 0));
  EXPECT_EQ(m.GetRandomGenerators().size(), 4u);
}

TEST(TriMesh, BoundsSizeCentreAndExtend) {
  TriMesh m;
  m.SetBounds(V(-1, 0, 2), V(3, 4, 2));
  V size;
  m.GetBoundsSize(size);
  EXPECT_EQ(size, V(4, 4, 0));
  EXPECT_EQ(m.GetCenter(), V(1, 2, 2));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In y the comparison 0 < NaN is false, so the separate NaN test has to replace it. The maximum
  // keeps its 10 in y, since 4 is not above it.
  V lo(0, nan, 5), hi(1, 10, 1);
  m.ExtendBounds(lo, hi);
  EXPECT_EQ(lo, V(-1, 0, 2));  // the NaN is replaced
  EXPECT_EQ(hi, V(3, 10, 2));
}

TEST(TriMesh, ThreadGeneratorsFollowCountOrFallback) {
  struct Case {
    std::int32_t count, fallback;
    std::size_t expected;
  };
  // Counts 0 and -2 are below 1 and take the fallback, while 3 wins over the fallback 8.
  for (const Case& c : {Case{0, 8, 8}, Case{3, 8, 3}, Case{-2, 5, 5}}) {
    TriMesh m;
    m.SeedThreadRandomGenerators(c.count, c.fallback);
    ASSERT_EQ(m.GetRandomGenerators().size(), c.expected);
    for (std::size_t i = 0; i < c.expected; ++i)
      EXPECT_EQ(m.GetRandomGenerators()[i](), std::mt19937(12243510u + std::uint32_t(i))());
  }
}

// The request is rounded up to a power of two, doubled and held to at least 32: 17 becomes 32 and
// then 64, while 16 gives 32.
TEST(PolygonTriangleMap, SizesFromRequestedCapacity) {
  struct Case {
    std::uint32_t n, size;
  };
  for (const Case& c : {Case{0, 32}, Case{16, 32}, Case{17, 64}, Case{32, 64}, Case{256, 512}, Case{257, 1024}}) {
    PolygonTriangleMap map(c.n);
    EXPECT_EQ(map.GetCapacity(), c.size) << c.n;
    EXPECT_EQ(map.GetBucketCount(), c.size) << c.n;
  }
}

// A polygon with one triangle has the same second index as an absent key, so the first index is
// what tells them apart.
TEST(PolygonTriangleMap, AbsentOneTriangleAndDuplicateKeys) {
  PolygonTriangleMap map(256);
  EXPECT_EQ(map.Find(7), (PolygonTriangles{0xFFFFFFFFu, 0xFFFFFFFFu}));
  ASSERT_TRUE(map.Insert(4, 0xFFFFFFFFu, 7));
  EXPECT_EQ(map.Find(7), (PolygonTriangles{4, 0xFFFFFFFFu}));
  ASSERT_TRUE(map.Insert(9, 10, 7));
  EXPECT_EQ(map.Find(7), (PolygonTriangles{9, 10}));  // the later entry is found
  EXPECT_EQ(map.GetCount(), 2u);
  map.Clear();
  EXPECT_EQ(map.Find(7), PolygonTriangles{});
  EXPECT_EQ(map.GetCapacity(), 512u);
}

// Growth has to rehash, because a bucket depends on the mask: Hash(9, 511) is 385 but Hash(9,
// 1023) is 897, so an entry left in its old bucket would be missed.
TEST(PolygonTriangleMap, The513thEntryGrowsTo1024AndKeepsEveryKey) {
  PolygonTriangleMap map(256);
  for (std::uint32_t k = 0; k < 512; ++k) ASSERT_TRUE(map.Insert(2 * k, 2 * k + 1, k * 3));
  EXPECT_EQ(map.GetCapacity(), 512u);
  ASSERT_TRUE(map.Insert(5000, 5001, 100000));
  EXPECT_EQ(map.GetCapacity(), 1024u);
  EXPECT_EQ(map.GetBucketCount(), 1024u);
  EXPECT_EQ(map.GetCount(), 513u);
  for (std::uint32_t k = 0; k < 512; ++k) ASSERT_EQ(map.Find(k * 3), (PolygonTriangles{2 * k, 2 * k + 1})) << k;
  EXPECT_EQ(map.Find(100000), (PolygonTriangles{5000, 5001}));
}

// A request for 16 gives 32 entries. Rehashing moves both entries of key 5, and the later one must
// still be met before the earlier {5, 5}.
TEST(PolygonTriangleMap, DuplicateKeyStillFoundAfterGrowth) {
  PolygonTriangleMap map(16);
  for (std::uint32_t k = 0; k < 31; ++k) map.Insert(k, k, k);
  map.Insert(100, 0xFFFFFFFFu, 5);  // the 32nd entry fills the pool
  map.Insert(7, 7, 1000);           // grows
  EXPECT_EQ(map.GetCapacity(), 64u);
  EXPECT_EQ(map.Find(5), (PolygonTriangles{100, 0xFFFFFFFFu}));
}

// Both copies hold one stored vector; the velocity is what differs between them.
TEST(MeshProperty, CopyConstructionStartsAtRestAssignmentCopies) {
  MeshProperty a;
  a.SetVelocity(V(1, 2, 3));
  ASSERT_TRUE(a.SetVector(V(0, 0, 1), ParticlePropertyId::Normal));

  MeshProperty copied(a);
  EXPECT_EQ(copied.GetVelocity(), V());
  EXPECT_EQ(copied.GetVectors().size(), 1u);
  MeshProperty assigned;
  assigned = a;
  EXPECT_EQ(assigned.GetVelocity(), V(1, 2, 3));
  EXPECT_EQ(assigned.GetVectors().size(), 1u);
}

TEST(MeshProperty, PositionReadsTheVelocityVectorAndIgnoresWrites) {
  MeshProperty p;
  p.SetVelocity(V(4, 5, 6));
  p.SetPosition(V(9, 9, 9));
  EXPECT_EQ(p.GetPosition(), V(4, 5, 6));
  // Through the particle accessors: 37 stores, 40 reads the same vector.
  ASSERT_TRUE(p.SetVector(V(0, 1, 0), ParticlePropertyId::Normal));
  p.SetVector(V(7, 7, 7), ParticlePropertyId::Velocity);
  // This write is dropped, so the read below gives the 7s stored under Velocity.
  p.SetVector(V(8, 8, 8), ParticlePropertyId::Position);
  Vec3D<double> out;
  EXPECT_EQ(p.GetVector(out, V(), ParticlePropertyId::Position), V(7, 7, 7));
}

}  // namespace

namespace {

// For the long edges the cross product is (-35, 0, 0) with length 35, which divides to exactly
// (-1, 0, 0).
TEST(TriMesh, TriangleNormalFollowsCornerOrder) {
  using QUARN_GLOBAL::TriangleNormal;
  struct Case {
    const char* name;
    V a, b, c, expected;
  };
  const Case cases[] = {
      {"counter-clockwise in x-y", V(0, 0, 0), V(1, 0, 0), V(0, 1, 0), V(0, 0, 1)},
      {"corners swapped", V(0, 0, 0), V(0, 1, 0), V(1, 0, 0), V(0, 0, -1)},
      {"long edges still unit", V(0, 0, 0), V(0, 0, 5), V(0, 7, 0), V(-1, 0, 0)},
      {"collinear", V(0, 0, 0), V(1, 1, 1), V(2, 2, 2), V(0, 0, 0)},
      {"coincident", V(3, 3, 3), V(3, 3, 3), V(3, 3, 3), V(0, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(TriangleNormal(c.a, c.b, c.c), c.expected) << c.name;

  TriMesh mesh;
  mesh.Resize(2, 3);
  mesh.GetVertices() = {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0)};
  // Both triangles use the same three vertices in opposite order, so their normals must be
  // opposite.
  mesh.GetTriangles() = {VecInt3D(0, 1, 2), VecInt3D(0, 2, 1)};
  EXPECT_EQ(mesh.GetFaceNormal(0), V(0, 0, 1));
  EXPECT_EQ(mesh.GetFaceNormal(1), V(0, 0, -1));
}

}  // namespace
