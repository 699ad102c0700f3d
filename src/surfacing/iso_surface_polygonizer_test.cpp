#include "surfacing/iso_surface_polygonizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "host/modeling.h"
#include "particles/particle_properties.h"
#include "particles/particle_test_fixture.h"
#include "surfacing/marching_cubes_tables.h"
#include "surfacing/polygonizer_tables.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using G = EGrid<double, double>;
using V = Vec3D<double>;

struct GridDeleter {
  void operator()(G* g) const { gDelete(g); }
};
using GridPtr = std::unique_ptr<G, GridDeleter>;

// n^3 cells of size 1 at the origin, cell (i,j,k) = f(i, j, k).
GridPtr MakeGrid(std::int32_t n, const std::function<double(int, int, int)>& f) {
  GridPtr g(G::Create(VecInt3D{n, n, n}, V{double(n), double(n), double(n)}, 1.0f, 60, V{}));
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) g->At(i, j, k) = f(i, j, k);
  return g;
}

// The polygonizer of the mesher's making (origin and cell size of the grid), its slabs from
// SplitGridSlabs run on one host worker each.
IsoSurfacePolygonizer Polygonized(const G& g, int mode, double iso, int threads, int sampling = 0) {
  IsoSurfacePolygonizer p(threads, mode, 0, 0, 0, 1.0, &g, iso, sampling);
  VecInt3D starts[kMaxGridSlabs], ends[kMaxGridSlabs];
  std::int32_t slabs = 0;
  if (!SplitGridSlabs(starts, ends, g.Resolution(), false, threads, &slabs)) return p;
  EXPECT_TRUE(particletest::RunOnWorkers(threads, [&](LONG t) {
    if (t < slabs) p.Polygonize(starts[t], ends[t], std::int32_t(t));
  }));
  return p;
}

using Tri = std::array<V, 3>;

// Every thread's triangles as positions, in thread order.
std::vector<Tri> Triangles(const IsoSurfacePolygonizer& p) {
  std::vector<Tri> out;
  for (const TriMesh& m : p.GetThreadMeshes())
    for (const VecInt3D& t : m.GetTriangles())
      out.push_back({m.GetVertices()[t.x], m.GetVertices()[t.y], m.GetVertices()[t.z]});
  return out;
}

bool operator<(const V& a, const V& b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); }

// Welded by position (every edge crossing is placed bit for bit the same by each cell and thread
// that meets it): triangles as point indices, dropping those with a repeated point.
struct Welded {
  std::vector<V> points;
  std::vector<std::array<int, 3>> triangles;
};
Welded Weld(const std::vector<Tri>& tris) {
  Welded w;
  std::map<V, int, bool (*)(const V&, const V&)> index([](const V& a, const V& b) { return a < b; });
  for (const Tri& t : tris) {
    std::array<int, 3> ids{};
    for (int i = 0; i < 3; ++i) {
      auto [it, added] = index.emplace(t[i], int(w.points.size()));
      if (added) w.points.push_back(t[i]);
      ids[i] = it->second;
    }
    if (ids[0] != ids[1] && ids[1] != ids[2] && ids[0] != ids[2]) w.triangles.push_back(ids);
  }
  return w;
}

// Edges not matched by exactly one edge in the opposite direction.
std::vector<std::pair<int, int>> OpenEdges(const Welded& w) {
  std::map<std::pair<int, int>, int> directed;
  for (const auto& t : w.triangles)
    for (int i = 0; i < 3; ++i) ++directed[{t[i], t[(i + 1) % 3]}];
  std::vector<std::pair<int, int>> open;
  for (const auto& [e, n] : directed) {
    auto back = directed.find({e.second, e.first});
    if (n != 1 || back == directed.end() || back->second != 1) open.push_back(e);
  }
  return open;
}

V Cross(const V& a, const V& b) { return V(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x); }
double Dot(const V& a, const V& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Length(const V& a) { return std::sqrt(Dot(a, a)); }

const V kCentre(16, 16, 16);
GridPtr SphereGrid() {
  return MakeGrid(32, [](int i, int j, int k) { return Length(V(i, j, k) - kCentre) - 10.0; });
}

// --- lattices of modes 1 and 2 ---------------------------------------------------------------

double Det(const V& a, const V& b, const V& c, const V& d) { return Dot(b - a, Cross(c - a, d - a)); }

V TilePoint(int i, const VecInt3D& shift = {}) {
  const auto& p = polygonizer::kTilePoints[i];
  return V(p[0] + shift.x, p[1] + shift.y, p[2] + shift.z);
}

TEST(PolygonizerLattices, TileIsPositiveFillsOneCellAndRepeats) {
  double sixVolumes = 0;
  for (const auto& t : polygonizer::kTileTetrahedra) {
    const double d = Det(TilePoint(t[0]), TilePoint(t[1]), TilePoint(t[2]), TilePoint(t[3]));
    EXPECT_GT(d, 0.0);
    sixVolumes += d;
  }
  EXPECT_EQ(sixVolumes, 6.0 * 64.0);  // 64 cubic quarter cells
  // With its copies every 4 quarter cells, every point of space lies in exactly one tetrahedron.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 4.0);
  for (int probe = 0; probe < 300; ++probe) {
    const V x(u(rng), u(rng), u(rng));
    int inside = 0;
    for (int sx = -8; sx <= 4; sx += 4)
      for (int sy = -8; sy <= 4; sy += 4)
        for (int sz = -8; sz <= 4; sz += 4)
          for (const auto& t : polygonizer::kTileTetrahedra) {
            const VecInt3D s(sx, sy, sz);
            const V a = TilePoint(t[0], s), b = TilePoint(t[1], s), c = TilePoint(t[2], s), d = TilePoint(t[3], s);
            const double whole = Det(a, b, c, d);
            const double w[4] = {Det(x, b, c, d) / whole, Det(a, x, c, d) / whole, Det(a, b, x, d) / whole,
                                 Det(a, b, c, x) / whole};
            inside += std::all_of(w, w + 4, [](double v) { return v > 0.0; });
          }
    EXPECT_EQ(inside, 1) << x.x << " " << x.y << " " << x.z;
  }
}

TEST(PolygonizerLattices, CubeTetrahedraAreNegativeAndFillTheCube) {
  for (const auto& parity : polygonizer::kCubeTetrahedra) {
    double volume = 0;
    for (const auto& t : parity) {
      V p[4];
      for (int i = 0; i < 4; ++i) p[i] = V(t[i][0], t[i][1], t[i][2]);
      const double d = Det(p[0], p[1], p[2], p[3]);
      EXPECT_LT(d, 0.0);
      volume -= d / 6.0;
    }
    EXPECT_DOUBLE_EQ(volume, 1.0);
  }
}

TEST(PolygonizerLattices, TetrahedronTrianglesFaceThePositiveSide) {
  // A positively oriented tetrahedron; for each sign case the vertices at the crossings of a linear
  // field and every triangle's normal along the field's gradient.
  const V pts[4] = {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0), V(0, 0, 1)};
  ASSERT_GT(Det(pts[0], pts[1], pts[2], pts[3]), 0.0);
  for (int index = 0; index < 16; ++index) {
    double f[4];
    for (int i = 0; i < 4; ++i) f[i] = (index & (8 >> i)) ? 1.0 + 0.3 * i : -1.0 - 0.2 * i;
    const V grad(f[1] - f[0], f[2] - f[0], f[3] - f[0]);
    const polygonizer::TetCase& c = polygonizer::kTetCases[index];
    const int crossings = (index == 0 || index == 15) ? 0 : (__builtin_popcount(index) == 2 ? 2 : 1);
    ASSERT_EQ(c.count, crossings) << index;
    for (int t = 0; t < c.count; ++t) {
      V v[3];
      for (int j = 0; j < 3; ++j) {
        const int a = c.t[t].e[j][0], b = c.t[t].e[j][1];
        ASSERT_NE((index & (8 >> a)) != 0, (index & (8 >> b)) != 0) << "edge not crossed, case " << index;
        const double s = f[a] / (f[a] - f[b]);
        v[j] = pts[a] + (pts[b] - pts[a]) * s;
      }
      EXPECT_GT(Dot(Cross(v[1] - v[0], v[2] - v[0]), grad), 0.0) << "case " << index;
    }
  }
}

TEST(LatticeEdgeMap, GrowsAtThe513thEntryAndFindsEveryKey) {
  LatticeEdgeMap map(256);
  EXPECT_EQ(map.GetBucketCount(), 512);
  EXPECT_EQ(map.GetCapacity(), 512);
  auto key = [](int i, std::int32_t k[6]) {
    const std::int32_t v[6] = {i, -i, 3 * i, i + 1, -i, 3 * i};
    std::copy(v, v + 6, k);
  };
  std::int32_t k[6];
  for (int i = 0; i < 513; ++i) {
    key(i, k);
    ASSERT_EQ(map.Find(k), LatticeEdgeMap::kNone);
    map.Insert(k, 1000 + i);
    EXPECT_EQ(map.GetBucketCount(), i < 512 ? 512 : 1024);
  }
  EXPECT_EQ(map.GetCount(), 513);
  for (int i = 0; i < 513; ++i) {
    key(i, k);
    EXPECT_EQ(map.Find(k), 1000 + i);
  }
  // The reversed edge is another key.
  const std::int32_t reversed[6] = {1, 0, 3, 0, 0, 0};
  EXPECT_EQ(map.Find(reversed), LatticeEdgeMap::kNone);
}

// --- edge cases ----------------------------------------------------------------------------------

std::int32_t TriangleCount(const IsoSurfacePolygonizer& p) {
  std::int32_t t = 0, v = 0;
  p.GetOutputCounts(t, v);
  return t;
}

TEST(IsoSurfacePolygonizer, CornerAtTheIsoValueCountsPositive) {
  // All -1 but sample (4,4,4) = 0. Mode 2 samples trilinearly: its largest quarter-cell samples
  // beside (4,4,4) are -0.25.
  auto g = MakeGrid(8, [](int i, int j, int k) { return i == 4 && j == 4 && k == 4 ? 0.0 : -1.0; });
  struct Case {
    int mode;
    double iso;
    bool surface;
  } cases[] = {
      {0, 0.0, true},   {0, 5e-9, true},           {0, 2e-8, false},  // within 1e-8 of the iso value: positive
      {1, 0.0, true},   {1, 1e-12, false},                            // exactly the iso value only
      {2, -0.25, true}, {2, -0.25 + 1e-12, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TriangleCount(Polygonized(*g, c.mode, c.iso, 1)) > 0, c.surface) << c.mode << " " << c.iso;
  EXPECT_EQ(double(polygonizer::kTetEpsilon), 1.0000000031710769e-30);
}

TEST(IsoSurfacePolygonizer, LayerZeroIsNeverPolygonized) {
  for (int mode : {0, 1, 2}) {
    for (int wall : {0, 1}) {
      // The surface lies between x = wall and wall + 1.
      auto g = MakeGrid(6, [wall](int i, int, int) { return i <= wall ? -1.0 : 1.0; });
      EXPECT_EQ(TriangleCount(Polygonized(*g, mode, 0.0, 2)) > 0, wall == 1) << mode << " " << wall;
    }
  }
}

TEST(IsoSurfacePolygonizer, ModesBelowZeroWorkAsZeroAndAboveTwoGiveNothing) {
  auto g = SphereGrid();
  const auto zero = Triangles(Polygonized(*g, 0, -0.3, 2));
  ASSERT_FALSE(zero.empty());
  for (int mode : {-1, -7}) EXPECT_TRUE(Triangles(Polygonized(*g, mode, -0.3, 2)) == zero) << mode;
  for (int mode : {3, 9}) {
    auto p = Polygonized(*g, mode, -0.3, 2);
    std::int32_t t = 0, v = 0;
    EXPECT_FALSE(p.GetOutputCounts(t, v));
    EXPECT_EQ(t + v, 0);
  }
}

TEST(IsoSurfacePolygonizer, VertexSharingPerMode) {
  auto g = SphereGrid();
  for (int mode : {0, 1, 2}) {
    auto p = Polygonized(*g, mode, -0.3, 2);
    const TriMesh& a = p.GetThreadMesh(0);
    const TriMesh& b = p.GetThreadMesh(1);
    ASSERT_GT(a.GetTriangleCount(), 0);
    ASSERT_GT(b.GetTriangleCount(), 0);
    std::set<V, bool (*)(const V&, const V&)> inA([](const V& x, const V& y) { return x < y; });
    for (const TriMesh* m : {&a, &b}) {
      EXPECT_EQ(m->GetProperties().size(), m->GetVertices().size());
      std::set<V, bool (*)(const V&, const V&)> unique([](const V& x, const V& y) { return x < y; });
      unique.insert(m->GetVertices().begin(), m->GetVertices().end());
      if (mode == 0) {
        // Three new vertices per triangle, in order.
        EXPECT_EQ(m->GetVertexCount(), 3 * m->GetTriangleCount());
        for (std::int32_t t = 0; t < m->GetTriangleCount(); ++t)
          EXPECT_EQ(m->GetTriangles()[t], VecInt3D(3 * t, 3 * t + 1, 3 * t + 2));
      } else {
        // One vertex per edge crossing in a thread.
        EXPECT_EQ(std::int32_t(unique.size()), m->GetVertexCount()) << mode;
        EXPECT_LT(m->GetVertexCount(), m->GetTriangleCount()) << mode;
      }
    }
    inA.insert(a.GetVertices().begin(), a.GetVertices().end());
    int shared = 0;
    for (const V& v : b.GetVertices()) shared += int(inA.count(v));
    if (mode == 0) continue;
    // Crossings on the slab border are made by both threads (mode 1: exactly the border plane).
    EXPECT_GT(shared, 0) << mode;
    if (mode == 1) {
      for (const V& v : b.GetVertices()) {
        if (inA.count(v)) {
          EXPECT_EQ(v.z, 16.0);
        }
      }
    }
  }
}

TEST(IsoSurfacePolygonizer, SkipsOnlyCellsOfOneSignInModesZeroAndOne) {
  // A steep ramp: every crossed cell has corners 5 from the iso value, beyond the skip distance.
  auto g = MakeGrid(8, [](int i, int, int) { return 10.0 * (i - 3.5); });
  EXPECT_GT(TriangleCount(Polygonized(*g, 0, 0.0, 1)), 0);
  EXPECT_GT(TriangleCount(Polygonized(*g, 1, 0.0, 1)), 0);
  // Mode 2 keeps its per-tetrahedron test: no tetrahedron of the steep ramp passes it.
  EXPECT_EQ(TriangleCount(Polygonized(*g, 2, 0.0, 1)), 0);
  auto gentle = MakeGrid(8, [](int i, int, int) { return 0.5 * (i - 3.5); });
  EXPECT_GT(TriangleCount(Polygonized(*gentle, 2, 0.0, 1)), 0);
}

// Cell (3,3,3) of an 8^3 grid with the given corner values (1 to 8), polygonized alone.
IsoSurfacePolygonizer OneCell(const double v[8]) {
  auto g = MakeGrid(8, [](int, int, int) { return 0.0; });
  for (int k = 0; k < 8; ++k) {
    const auto& o = kMcCornerOffsets[k];
    g->At(3 + o[0], 3 + o[1], 3 + o[2]) = v[k];
  }
  IsoSurfacePolygonizer p(1, 0, 0, 0, 0, 1.0, g.get(), 0.0, 0);
  p.Polygonize(VecInt3D(3, 3, 3), VecInt3D(4, 4, 4), 0);
  return p;
}

TEST(IsoSurfacePolygonizer, ClassFourKeepsItsOneTilingAndClassThirteenFollowsItsSixFaces) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> mag(0.05, 1.0);
  for (int pattern : {90, 165, 20, 65, 130}) {
    const int cls = kMcCaseTable[pattern][0];
    ASSERT_TRUE(cls == 13 || cls == 4);
    for (int trial = 0; trial < 40; ++trial) {
      double v[8];
      for (int k = 0; k < 8; ++k) v[k] = ((pattern >> k) & 1 ? 1.0 : -1.0) * mag(rng);
      auto p = OneCell(v);
      if (cls == 4) {
        EXPECT_EQ(p.GetThreadMesh(0).GetTriangleCount(), 2) << pattern;
      }
      EXPECT_EQ(p.GetAmbiguousClass13Count(), cls == 13 ? 1 : 0);
    }
  }
  // Class 13 (corners 2, 4, 5 and 7 positive) with positives of 0.5 and negatives of -1: every
  // face keeps the positive corners apart, four corner triangles (13.1). Corners 5 and 7 raised to
  // 1.5 join across the bottom face alone: two corner triangles and a hexagon of four (13.2).
  double v[8];
  for (int k = 0; k < 8; ++k) v[k] = (90 >> k) & 1 ? 0.5 : -1.0;
  EXPECT_EQ(OneCell(v).GetThreadMesh(0).GetTriangleCount(), 4);
  v[4] = v[6] = 1.5;
  EXPECT_EQ(OneCell(v).GetThreadMesh(0).GetTriangleCount(), 6);
}

TEST(IsoSurfacePolygonizer, FaceTestPicksTheSubCase) {
  // Pattern 5 (corners 1 and 3 on the top face): joined when 1 x 3 > 2 x 4.
  struct Case {
    double v1, v3, v2, v4;
    int triangles;
  } cases[] = {{1, 1, -2, -2, 2}, {2, 2, -1, -1, 4}, {1, 1, -1, -1, 4}};  // a tie joins the positive diagonal
  for (const Case& c : cases) {
    const double v[8] = {c.v1, c.v2, c.v3, c.v4, -1, -1, -1, -1};
    EXPECT_EQ(OneCell(v).GetThreadMesh(0).GetTriangleCount(), c.triangles);
  }
}

TEST(IsoSurfacePolygonizer, WindingAndNormalsPerMode) {
  auto g = SphereGrid();
  for (int mode : {0, 1, 2}) {
    auto p = Polygonized(*g, mode, -0.3, 3);
    p.ComputeNormals();
    int outward = 0, inward = 0;
    for (const Tri& t : Triangles(p)) {
      const double d = Dot(Cross(t[1] - t[0], t[2] - t[0]), (t[0] + t[1] + t[2]) * (1.0 / 3.0) - kCentre);
      outward += d > 0;
      inward += d < 0;
    }
    // The distance field grows outward: modes 0 and 2 face it, mode 1 is wound the other way.
    EXPECT_EQ(mode == 1 ? outward : inward, 0) << mode;
    EXPECT_GT(mode == 1 ? inward : outward, 0) << mode;
    for (const TriMesh& m : p.GetThreadMeshes())
      for (std::int32_t i = 0; i < m.GetVertexCount(); ++i) {
        V n;
        ASSERT_TRUE(m.GetProperties()[i].GetVectorIfPresent(ParticlePropertyId::Normal, n));
        EXPECT_NEAR(Length(n), 1.0, 1e-12);
        EXPECT_GT(Dot(n, m.GetVertices()[i] - kCentre), 0.0) << mode;
      }
  }
}

TEST(IsoSurfacePolygonizer, ZeroGradientGivesZeroNormal) {
  auto g = MakeGrid(6, [](int, int, int) { return 2.0; });
  IsoSurfacePolygonizer p(2, 1, 0, 0, 0, 1.0, g.get(), 0.0, 0);
  p.GetThreadMesh(1).GetVertices().push_back(V(2.2, 2.5, 3.1));
  p.GetThreadMesh(1).GetProperties().emplace_back();
  p.ComputeNormals();
  V n(9, 9, 9);
  ASSERT_TRUE(p.GetThreadMesh(1).GetProperties()[0].GetVectorIfPresent(ParticlePropertyId::Normal, n));
  EXPECT_EQ(n, V());
}

TEST(IsoSurfacePolygonizer, NormalsAreLookedUpHalfACellUp) {
  // f = x^2: its central gradient at sample x is 2x; a vertex at x = 2.0 reads x = 2.5.
  auto g = MakeGrid(8, [](int i, int, int) { return double(i * i); });
  IsoSurfacePolygonizer p(1, 0, 0, 0, 0, 1.0, g.get(), 0.0, 0);
  p.GetThreadMesh(0).GetVertices().push_back(V(2.0, 3.0, 3.0));
  p.GetThreadMesh(0).GetProperties().emplace_back();
  p.ComputeNormals();
  V n;
  ASSERT_TRUE(p.GetThreadMesh(0).GetProperties()[0].GetVectorIfPresent(ParticlePropertyId::Normal, n));
  EXPECT_EQ(n, V(1, 0, 0));
}

TEST(IsoSurfacePolygonizer, MergeIntoJoinsThreadsInOrder) {
  auto g = SphereGrid();
  auto p = Polygonized(*g, 1, -0.3, 3);
  p.ComputeNormals();
  TriMesh merged;
  p.MergeInto(merged);
  std::int32_t t = 0, v = 0;
  ASSERT_TRUE(p.GetOutputCounts(t, v));
  ASSERT_EQ(merged.GetTriangleCount(), t);
  ASSERT_EQ(merged.GetVertexCount(), v);
  std::vector<Tri> tris;
  for (const VecInt3D& tri : merged.GetTriangles())
    tris.push_back({merged.GetVertices()[tri.x], merged.GetVertices()[tri.y], merged.GetVertices()[tri.z]});
  EXPECT_TRUE(tris == Triangles(p));
  V n;
  ASSERT_TRUE(merged.GetProperties()[v - 1].GetVectorIfPresent(ParticlePropertyId::Normal, n));
  EXPECT_NEAR(Length(n), 1.0, 1e-12);
  // Nothing to merge: the target stays as it was.
  IsoSurfacePolygonizer empty(2, 0, 0, 0, 0, 1.0, g.get(), 0.0, 0);
  empty.MergeInto(merged);
  EXPECT_EQ(merged.GetTriangleCount(), t);
}

TEST(IsoSurfacePolygonizer, SlabsAreHeldToTheGridAndThreadIndicesChecked) {
  auto g = MakeGrid(10, [](int i, int j, int k) { return Length(V(i, j, k) - V(5, 5, 5)) - 3.0; });
  for (int mode : {0, 1, 2}) {
    IsoSurfacePolygonizer inside(1, mode, 0, 0, 0, 1.0, g.get(), 0.0, 0);
    inside.Polygonize(VecInt3D(1, 1, 1), VecInt3D(9, 9, 9), 0);
    // A slab reaching past the grid reads only the cells inside it.
    IsoSurfacePolygonizer beyond(1, mode, 0, 0, 0, 1.0, g.get(), 0.0, 0);
    beyond.Polygonize(VecInt3D(-4, 1, 1), VecInt3D(40, 40, 9), 0);
    EXPECT_TRUE(Triangles(beyond) == Triangles(inside)) << mode;
    ASSERT_GT(TriangleCount(inside), 0);
    for (int thread : {-1, 1, 64}) {
      IsoSurfacePolygonizer p(1, mode, 0, 0, 0, 1.0, g.get(), 0.0, 0);
      p.Polygonize(VecInt3D(1, 1, 1), VecInt3D(9, 9, 9), thread);
      EXPECT_EQ(TriangleCount(p), 0) << mode << " " << thread;
    }
  }
  // More than 64 threads: 64 stores.
  EXPECT_EQ(IsoSurfacePolygonizer(100, 0, 0, 0, 0, 1.0, g.get(), 0.0, 0).GetThreadMeshes().size(), 64u);
}

TEST(IsoSurfacePolygonizer, QuarterTilesCloseWithEverySampler) {
  auto g = MakeGrid(16, [](int i, int j, int k) { return Length(V(i, j, k) - V(8, 8, 8)) - 4.5; });
  const std::vector<Tri> trilinear = Triangles(Polygonized(*g, 2, 0.0, 2, 0));
  for (int sampling : {0, 1, 2, 3, 4, 7}) {
    const std::vector<Tri> tris = Triangles(Polygonized(*g, 2, 0.0, 2, sampling));
    EXPECT_TRUE(OpenEdges(Weld(tris)).empty()) << sampling;
    // Every interpolator but the trilinear one (0 and any unknown code) moves the surface.
    EXPECT_EQ(tris == trilinear, sampling == 0 || sampling == 7) << sampling;
  }
}

// --- closed surfaces -----------------------------------------------------------------------------

TEST(IsoSurfacePolygonizer, SphereIsClosedAndOnTheShrunkSphereInEveryMode) {
  auto g = SphereGrid();
  for (int mode : {0, 1, 2}) {
    auto p = Polygonized(*g, mode, -0.3, 1);
    const Welded w = Weld(Triangles(p));
    ASSERT_GT(w.triangles.size(), 1000u) << mode;
    EXPECT_TRUE(OpenEdges(w).empty()) << mode << ": " << OpenEdges(w).size() << " open edges";
    if (mode == 2) continue;
    // Edge vertices lie within 0.05 cells of the sphere shrunk by the iso offset.
    double worst = 0;
    for (const V& v : w.points) {
      if (v.x - std::floor(v.x) == 0.5 && v.y - std::floor(v.y) == 0.5 && v.z - std::floor(v.z) == 0.5) continue;
      worst = std::max(worst, std::fabs(Length(v - kCentre) - 9.7));
    }
    EXPECT_LT(worst, 0.05) << mode;
  }
}

TEST(IsoSurfacePolygonizer, SameTrianglesForAnyWorkerCount) {
  auto g = SphereGrid();
  for (int mode : {0, 1, 2}) {
    const std::vector<Tri> one = Triangles(Polygonized(*g, mode, -0.3, 1));
    for (int threads : {2, 3, 8}) {
      auto p = Polygonized(*g, mode, -0.3, threads);
      // Thread meshes in thread order hold the cells in the one-thread order, bit for bit.
      EXPECT_TRUE(Triangles(p) == one) << mode << " " << threads;
    }
  }
}

TEST(IsoSurfacePolygonizer, RandomValuesGiveClosedMeshesInEveryMode) {
  // Values uniform in +-[0.1, 1] inside, a positive band of four samples around them.
  std::mt19937 rng(2026);
  std::uniform_real_distribution<double> mag(0.1, 1.0);
  std::bernoulli_distribution sign(0.5);
  const int n = 18;
  std::vector<double> values(n * n * n);
  for (double& v : values) v = (sign(rng) ? 1.0 : -1.0) * mag(rng);
  auto g = MakeGrid(n, [&](int i, int j, int k) {
    const bool band = std::min({i, j, k}) < 4 || std::max({i, j, k}) > n - 5;
    return band ? 1.0 : values[(k * n + j) * n + i];
  });
  for (int mode : {0, 1, 2}) {
    auto p = Polygonized(*g, mode, 0.0, 1);
    const Welded w = Weld(Triangles(p));
    ASSERT_GT(w.triangles.size(), 1000u);
    EXPECT_TRUE(OpenEdges(w).empty()) << mode << ": " << OpenEdges(w).size() << " open edges";
    if (mode != 0) continue;
    // The field meets class-13 cells, whose faces their neighbours test too.
    auto class13 = [&](int x, int y, int z) {
      int pattern = 0;
      for (int k = 0; k < 8; ++k) {
        const auto& o = kMcCornerOffsets[k];
        pattern |= (g->At(x + o[0], y + o[1], z + o[2]) > 0.0) << k;
      }
      return kMcCaseTable[pattern][0] == 13;
    };
    std::int64_t cells13 = 0;
    for (int z = 1; z < n - 1; ++z)
      for (int y = 1; y < n - 1; ++y)
        for (int x = 1; x < n - 1; ++x) cells13 += class13(x, y, z);
    EXPECT_EQ(p.GetAmbiguousClass13Count(), cells13);
    ASSERT_GT(cells13, 0);
  }
}

// The thread meshes (modes 1, 2) or the shared meshes (mode 0) as one host polygon object
// (a, b, c, c), welded by the optimise command: points and polygons.
std::pair<std::vector<Vector>, std::vector<CPolygon>> WeldedObject(const std::vector<const TriMesh*>& meshes,
                                                                    double tolerance) {
  std::int32_t points = 0, polygons = 0;
  for (const TriMesh* m : meshes) points += m->GetVertexCount(), polygons += m->GetTriangleCount();
  PolygonObject* op = PolygonObject::Alloc(points, polygons);
  std::int32_t base = 0, j = 0;
  for (const TriMesh* m : meshes) {
    for (std::int32_t i = 0; i < m->GetVertexCount(); ++i) {
      const V& v = m->GetVertices()[std::size_t(i)];
      op->GetPointW()[base + i] = Vector(v.x, v.y, v.z);
    }
    for (const VecInt3D& t : m->GetTriangles())
      op->GetPolygonW()[j++] = CPolygon(t.x + base, t.y + base, t.z + base, t.z + base);
    base += m->GetVertexCount();
  }
  BaseContainer bc;
  bc.SetReal(MDATA_OPTIMIZE_TOLERANCE, tolerance);
  bc.SetBool(MDATA_OPTIMIZE_POINTS, TRUE);
  bc.SetBool(MDATA_OPTIMIZE_POLYGONS, FALSE);
  bc.SetBool(MDATA_OPTIMIZE_UNUSEDPOINTS, TRUE);
  ModelingCommandData mcd;
  mcd.op = op;
  mcd.bc = &bc;
  EXPECT_TRUE(SendModelingCommand(MCOMMAND_OPTIMIZE, mcd));
  std::pair<std::vector<Vector>, std::vector<CPolygon>> out{
      std::vector<Vector>(op->GetPointR(), op->GetPointR() + op->GetPointCount()),
      std::vector<CPolygon>(op->GetPolygonR(), op->GetPolygonR() + op->GetPolygonCount())};
  BaseObject* free = op;
  BaseObject::Free(free);
  return out;
}

TEST(IsoSurfacePolygonizer, SharedMeshWeldsToTheSameObjectAsTheThreadMeshes) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> noise(20 * 20 * 20);
  for (double& v : noise) v = value(rng);
  auto sphere = SphereGrid();
  // Samples that sit on the iso value put several crossings on one corner: equal points in
  // the thread meshes, and points within the larger tolerance of each other.
  auto random = MakeGrid(20, [&](int i, int j, int k) {
    const double v = noise[std::size_t((k * 20 + j) * 20 + i)];
    return std::fabs(v) < 0.2 ? 0.0 : v;
  });
  struct Case {
    const G* grid;
    int mode, threads;
  };
  for (const Case& c : {Case{sphere.get(), 0, 1}, Case{sphere.get(), 0, 3}, Case{random.get(), 0, 2},
                        Case{random.get(), 1, 2}, Case{random.get(), 2, 3}}) {
    auto p = Polygonized(*c.grid, c.mode, 0.0, c.threads);
    std::vector<const TriMesh*> shared, threads;
    std::int32_t t = 0, v = 0, st = 0, sv = 0;
    ASSERT_TRUE(p.GetSharedOutputCounts(st, sv));
    for (std::int32_t i = 0; i < c.threads; ++i) {
      const TriMesh& s = p.GetSharedMesh(i);
      shared.push_back(&s);
      threads.push_back(&p.GetThreadMesh(i));
      // The thread mesh is the shared mesh's triangles, vertex for vertex.
      ASSERT_EQ(s.GetTriangleCount(), threads.back()->GetTriangleCount());
      for (std::int32_t k = 0; k < s.GetTriangleCount(); ++k)
        for (int j = 0; j < 3; ++j)
          ASSERT_EQ(s.GetVertices()[s.GetTriangles()[k][j]],
                    threads.back()->GetVertices()[threads.back()->GetTriangles()[k][j]]);
    }
    ASSERT_TRUE(p.GetOutputCounts(t, v));
    EXPECT_EQ(st, t);
    if (c.mode == 0) EXPECT_LT(2 * sv, v) << "crossings shared within a thread";
    else EXPECT_EQ(sv, v);
    for (double tolerance : {0.0, 0.01, 0.3}) {
      const auto a = WeldedObject(shared, tolerance), b = WeldedObject(threads, tolerance);
      ASSERT_EQ(a.first.size(), b.first.size()) << c.mode << " " << tolerance;
      EXPECT_EQ(0, std::memcmp(a.first.data(), b.first.data(), a.first.size() * sizeof(Vector)));
      ASSERT_EQ(a.second.size(), b.second.size());
      EXPECT_EQ(0, std::memcmp(a.second.data(), b.second.data(), a.second.size() * sizeof(CPolygon)));
    }
  }
}

}  // namespace
