#include "surfacing/iso_surface_polygonizer.h"

#include <algorithm>
#include <cmath>

#include "core/grid_sampling.h"
#include "particles/particle_properties.h"
#include "surfacing/marching_cubes_tables.h"
#include "surfacing/polygonizer_tables.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using namespace polygonizer;

bool Positive(double v) { return v >= 0.0 || v != v; }

// Central differences (half the difference of the neighbours) interpolated trilinearly; each
// coordinate is held to [1, n - 2], so no difference reads outside the cells.
Vec3D<double> InterpolateCentralGradient(const Grid<double>& g, double x, double y, double z) {
  if (!g.cells || g.nx < 3 || g.ny < 3 || g.nz < 3) return Vec3D<double>{};
  const double p[3] = {x, y, z};
  const std::int32_t n[3] = {g.nx, g.ny, g.nz};
  std::int32_t i0[3], i1[3];
  double t[3];
  for (int a = 0; a < 3; ++a) {
    double c = p[a] != p[a] ? 1.0 : std::clamp(p[a], 1.0, double(n[a] - 2));
    i0[a] = std::int32_t(std::floor(c));
    t[a] = c - i0[a];
    i1[a] = std::min(i0[a] + 1, n[a] - 2);
  }
  auto diff = [&g](std::int32_t i, std::int32_t j, std::int32_t k) {
    return Vec3D<double>(0.5 * (g.At(i + 1, j, k) - g.At(i - 1, j, k)), 0.5 * (g.At(i, j + 1, k) - g.At(i, j - 1, k)),
                         0.5 * (g.At(i, j, k + 1) - g.At(i, j, k - 1)));
  };
  Vec3D<double> out;
  for (int c = 0; c < 8; ++c) {
    const double w = (c & 1 ? t[0] : 1.0 - t[0]) * (c & 2 ? t[1] : 1.0 - t[1]) * (c & 4 ? t[2] : 1.0 - t[2]);
    if (w == 0.0) continue;
    out = out + diff(c & 1 ? i1[0] : i0[0], c & 2 ? i1[1] : i0[1], c & 4 ? i1[2] : i0[2]) * w;
  }
  return out;
}

void AppendVertex(TriMesh& mesh, const Vec3D<double>& p) {
  mesh.GetVertices().push_back(p);
  mesh.GetProperties().emplace_back();
}

}  // namespace

LatticeEdgeMap::LatticeEdgeMap(std::int32_t size) {
  std::int32_t b = 4;
  while ((std::int64_t(1) << b) < size && b < 29) ++b;
  bits_ = b + 1;
  mask_ = (std::uint32_t(1) << bits_) - 1u;
  buckets_.assign(std::size_t(1) << bits_, kNone);
  entries_.resize(std::size_t(1) << bits_);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    entries_[i].next = i + 1 < entries_.size() ? std::int32_t(i + 1) : kNone;
  freeHead_ = 0;
}

std::uint32_t LatticeEdgeMap::Hash(const std::int32_t key[6]) {
  constexpr std::uint32_t G = 0x9e3779b9u;
  std::uint32_t h = (std::uint32_t(key[0]) ^ std::uint32_t(key[1])) * G;
  for (int i = 2; i < 6; ++i) h = (h ^ std::uint32_t(key[i])) * G;
  return h;
}

std::int32_t LatticeEdgeMap::Find(const std::int32_t key[6]) const {
  for (std::int32_t e = buckets_[Hash(key) & mask_]; e != kNone; e = entries_[std::size_t(e)].next) {
    const Entry& en = entries_[std::size_t(e)];
    if (en.key[0] == key[0] && en.key[1] == key[1] && en.key[2] == key[2] && en.key[3] == key[3] &&
        en.key[4] == key[4] && en.key[5] == key[5])
      return en.value;
  }
  return kNone;
}

void LatticeEdgeMap::Insert(const std::int32_t key[6], std::int32_t value) {
  if (freeHead_ == kNone) Grow();
  const std::int32_t e = freeHead_;
  Entry& en = entries_[std::size_t(e)];
  freeHead_ = en.next;
  std::copy(key, key + 6, en.key);
  en.value = value;
  std::int32_t& head = buckets_[Hash(key) & mask_];
  en.next = head;
  head = e;
  ++count_;
}

void LatticeEdgeMap::Grow() {
  const std::size_t old = entries_.size();
  ++bits_;
  mask_ = (std::uint32_t(1) << bits_) - 1u;
  entries_.resize(old * 2);
  buckets_.assign(std::size_t(1) << bits_, kNone);
  // Every old entry is in use (the map grows only when full): rechain them all.
  for (std::size_t i = 0; i < old; ++i) {
    std::int32_t& head = buckets_[Hash(entries_[i].key) & mask_];
    entries_[i].next = head;
    head = std::int32_t(i);
  }
  for (std::size_t i = old; i < entries_.size(); ++i)
    entries_[i].next = i + 1 < entries_.size() ? std::int32_t(i + 1) : kNone;
  freeHead_ = std::int32_t(old);
}

IsoSurfacePolygonizer::IsoSurfacePolygonizer(std::int32_t threadCount, std::int32_t mode, double originX,
                                             double originY, double originZ, double cellSize,
                                             const EGrid<double, double>* grid, double isoValue,
                                             std::int32_t samplingMode)
    : grid_(grid),
      origin_{originX, originY, originZ},
      cellSize_(cellSize),
      skipDistance_(1.35 * cellSize),
      isoValue_(isoValue),
      threadCount_(std::clamp(threadCount, 0, kMaxGridSlabs)),
      mode_(mode),
      samplingMode_(samplingMode) {
  const std::size_t n = std::size_t(threadCount_);
  meshes_.resize(n);
  class13Cells_.assign(n, 0);
  if (mode_ == 1 || mode_ == 2) edgeMaps_.assign(n, LatticeEdgeMap(256));
  if (mode_ <= 0) cells_.resize(n);
}

void IsoSurfacePolygonizer::Polygonize(const VecInt3D& start, const VecInt3D& end, std::int32_t threadIndex) {
  if (threadIndex < 0 || threadIndex >= threadCount_ || !grid_ || !grid_->cells) return;
  // Every cell read (x..x+1, y..y+1, z..z+1) stays inside the grid.
  const VecInt3D lo{std::max(start.x, 0), std::max(start.y, 0), std::max(start.z, 0)};
  const VecInt3D hi{std::min(end.x, grid_->nx - 1), std::min(end.y, grid_->ny - 1), std::min(end.z, grid_->nz - 1)};
  if (mode_ <= 0) PolygonizeMarchingCubes(lo, hi, threadIndex);
  else if (mode_ == 1) PolygonizeCubeTetrahedra(lo, hi, threadIndex);
  else if (mode_ == 2) PolygonizeQuarterTiles(lo, hi, threadIndex);
}

void IsoSurfacePolygonizer::PolygonizeMarchingCubes(const VecInt3D& start, const VecInt3D& end, std::int32_t thread) {
  TriMesh& mesh = meshes_[std::size_t(thread)];
  MarchingCubesCell& cell = cells_[std::size_t(thread)];
  constexpr std::size_t kReserve = 100000;
  if (mesh.GetVertices().capacity() < kReserve) mesh.GetVertices().reserve(kReserve);
  if (mesh.GetProperties().capacity() < kReserve) mesh.GetProperties().reserve(kReserve);
  if (mesh.GetTriangles().capacity() < kReserve) mesh.GetTriangles().reserve(kReserve);
  const Grid<double>& g = *grid_;
  const GridSpace& s = grid_->placement;
  const std::int64_t sx = 1, sy = g.nx, sz = g.slice;
  const std::int64_t offsets[8] = {sz, sz + sx, sz + sy + sx, sz + sy, 0, sx, sy + sx, sy};
  for (std::int32_t z = start.z; z < end.z; ++z) {
    for (std::int32_t y = start.y; y < end.y; ++y) {
      const double* row = g.cells + g.Index(0, y, z);
      for (std::int32_t x = start.x; x < end.x; ++x) {
        // A cell is skipped only when its eight values have one sign: a corner of a crossed cell
        // can lie up to the cell's diagonal from the surface.
        const double* c = row + x;
        bool anyPositive = false, anyNegative = false;
        for (int k = 0; k < 8; ++k) {
          const double v = c[offsets[k]] - isoValue_;
          cell.values[k] = v;
          if (v > 0.0 || v != v || std::fabs(v) < kCellEpsilon) anyPositive = true;
          else anyNegative = true;
        }
        if (!anyPositive || !anyNegative) continue;
        cell.x0 = s.scaledOrigin.x + x * s.cellSizeAxis.x;
        cell.x1 = s.scaledOrigin.x + (x + 1) * s.cellSizeAxis.x;
        cell.y0 = s.scaledOrigin.y + y * s.cellSizeAxis.y;
        cell.y1 = s.scaledOrigin.y + (y + 1) * s.cellSizeAxis.y;
        cell.z0 = s.scaledOrigin.z + z * s.cellSizeAxis.z;
        cell.z1 = s.scaledOrigin.z + (z + 1) * s.cellSizeAxis.z;
        MarchCell(cell, mesh, thread);
      }
    }
  }
}

void IsoSurfacePolygonizer::MarchCell(MarchingCubesCell& cell, TriMesh& mesh, std::int32_t thread) {
  double* v = cell.values;
  std::uint32_t pattern = 0;
  for (int k = 0; k < 8; ++k) {
    if (!(std::fabs(v[k]) >= kCellEpsilon)) v[k] = kCellEpsilon;  // NaN too
    if (v[k] > 0.0) pattern |= 1u << k;
  }
  const int cls = kMcCaseTable[pattern][0];
  if (cls == 0) return;
  if (cls == 13) ++class13Cells_[std::size_t(thread)];
  std::uint32_t outcome = 0;
  for (int f = 0; f < McFaceTestCount(cls); ++f) {
    const std::uint8_t* t = kMcFaceTests[pattern][f];
    const double a = v[t[0] - 1], b = v[t[1] - 1], c = v[t[2] - 1], d = v[t[3] - 1];
    const double ac = a * c, bd = b * d;
    if (ac > bd || (ac == bd && a > 0.0)) outcome |= 1u << f;
  }
  const McTiling& tiling = kMcTilings[pattern][outcome];
  const double lo[3] = {cell.x0, cell.y0, cell.z0}, hi[3] = {cell.x1, cell.y1, cell.z1};
  auto corner = [&](int k, int axis) { return kMcCornerOffsets[k - 1][axis] ? hi[axis] : lo[axis]; };
  std::vector<Vec3D<double>>& verts = mesh.GetVertices();
  std::int32_t n = std::int32_t(verts.size());
  for (int i = 0; i < tiling.count; ++i) {
    const std::uint8_t* tri = kMcTriangles[tiling.first + i];
    for (int j = 0; j < 3; ++j) {
      const int e = tri[j];
      Vec3D<double> p;
      if (e == kMcCentreEdge) {
        p = Vec3D<double>((lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5);
      } else {
        const int a = kMcEdgeCorners[e - 1][0], b = kMcEdgeCorners[e - 1][1], axis = kMcEdgeAxis[e - 1];
        const double fl = v[a - 1], fh = v[b - 1];
        for (int ax = 0; ax < 3; ++ax) p[ax] = corner(a, ax);
        p[axis] = (fh * lo[axis] - fl * hi[axis]) / (fh - fl);
      }
      AppendVertex(mesh, p);
    }
    mesh.GetTriangles().push_back(VecInt3D(n, n + 1, n + 2));
    n += 3;
  }
}

void IsoSurfacePolygonizer::PolygonizeCubeTetrahedra(const VecInt3D& start, const VecInt3D& end,
                                                     std::int32_t thread) {
  const Grid<double>& g = *grid_;
  for (std::int32_t z = start.z; z < end.z; ++z) {
    for (std::int32_t y = start.y; y < end.y; ++y) {
      for (std::int32_t x = start.x; x < end.x; ++x) {
        double f[2][2][2];
        for (int dz = 0; dz < 2; ++dz)
          for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) f[dx][dy][dz] = g.At(x + dx, y + dy, z + dz) - isoValue_;
        // The lowest corner is the quick test; when it is far from the surface the cell is still
        // crossed unless all eight values have one sign.
        if (!(std::fabs(f[0][0][0]) <= skipDistance_)) {
          const bool first = Positive(f[0][0][0]);
          bool mixed = false;
          for (int k = 1; k < 8 && !mixed; ++k) mixed = Positive(f[k & 1][(k >> 1) & 1][k >> 2]) != first;
          if (!mixed) continue;
        }
        const int parity = (x + y + z) & 1;
        for (const auto& tet : kCubeTetrahedra[parity]) {
          VecInt3D pts[4];
          double vals[4];
          for (int i = 0; i < 4; ++i) {
            pts[i] = VecInt3D(x + tet[i][0], y + tet[i][1], z + tet[i][2]);
            vals[i] = f[tet[i][0]][tet[i][1]][tet[i][2]];
          }
          Tetrahedron(pts, vals, cellSize_, thread);
        }
      }
    }
  }
}

void IsoSurfacePolygonizer::PolygonizeQuarterTiles(const VecInt3D& start, const VecInt3D& end,
                                                   std::int32_t thread) {
  const Grid<double>& g = *grid_;
  const double spacing = cellSize_ / 4.0;
  for (std::int32_t z = start.z; z < end.z; ++z) {
    for (std::int32_t y = start.y; y < end.y; ++y) {
      for (std::int32_t x = start.x; x < end.x; ++x) {
        // Each of the tile's points is sampled once per cell, when a tetrahedron first needs it.
        double sampled[40];
        bool have[40] = {};
        VecInt3D q[40];
        for (int i = 0; i < 40; ++i)
          q[i] = VecInt3D(kTilePoints[i][0] + 4 * x, kTilePoints[i][1] + 4 * y, kTilePoints[i][2] + 4 * z);
        auto value = [&](int i) {
          if (!have[i]) {
            const float cx = float(q[i].x) / 4.0f, cy = float(q[i].y) / 4.0f, cz = float(q[i].z) / 4.0f;
            sampled[i] = SampleGridAt(g, cx, cy, cz, samplingMode_, nullptr, true) - isoValue_;
            have[i] = true;
          }
          return sampled[i];
        };
        for (const auto& tet : kTileTetrahedra) {
          VecInt3D pts[4];
          double vals[4];
          bool keep = true;
          for (int i = 0; i < 4 && keep; ++i) {
            vals[i] = value(tet[i]);
            pts[i] = q[tet[i]];
            keep = std::fabs(vals[i]) <= skipDistance_;
          }
          if (keep) Tetrahedron(pts, vals, spacing, thread);
        }
      }
    }
  }
}

void IsoSurfacePolygonizer::Tetrahedron(const VecInt3D* points, const double* values, double spacing,
                                        std::int32_t thread) {
  double f[4];
  int index = 0;
  for (int i = 0; i < 4; ++i) {
    f[i] = values[i] == 0.0 || values[i] != values[i] ? double(kTetEpsilon) : values[i];
    if (f[i] >= 0.0) index |= 8 >> i;
  }
  const TetCase& tc = kTetCases[index];
  for (int t = 0; t < tc.count; ++t) {
    VecInt3D tri;
    for (int j = 0; j < 3; ++j) {
      const int p = tc.t[t].e[j][0], q = tc.t[t].e[j][1];
      tri[j] = EdgeVertex(points[p], f[p], points[q], f[q], spacing, thread);
    }
    meshes_[std::size_t(thread)].GetTriangles().push_back(tri);
  }
}

std::int32_t IsoSurfacePolygonizer::EdgeVertex(const VecInt3D& p, double fp, const VecInt3D& q, double fq,
                                               double spacing, std::int32_t thread) {
  // The edge is taken from its lower point, so that (P, Q) and (Q, P) are one entry and every
  // thread that meets an edge places its vertex bit for bit the same.
  const bool swap = q.x < p.x || (q.x == p.x && (q.y < p.y || (q.y == p.y && q.z < p.z)));
  const VecInt3D& a = swap ? q : p;
  const VecInt3D& b = swap ? p : q;
  const double fa = swap ? fq : fp, fb = swap ? fp : fq;
  LatticeEdgeMap& map = edgeMaps_[std::size_t(thread)];
  const std::int32_t key[6] = {a.x, a.y, a.z, b.x, b.y, b.z};
  const std::int32_t found = map.Find(key);
  if (found != LatticeEdgeMap::kNone) return found;
  TriMesh& mesh = meshes_[std::size_t(thread)];
  const std::int32_t index = mesh.GetVertexCount();
  const double t = fb / (fb - fa);
  Vec3D<double> w;
  for (int i = 0; i < 3; ++i) w[i] = origin_[i] + (a[i] * t + b[i] * (1.0 - t)) * spacing;
  AppendVertex(mesh, w);
  map.Insert(key, index);
  return index;
}

bool IsoSurfacePolygonizer::GetOutputCounts(std::int32_t& triangleCount, std::int32_t& vertexCount) const {
  std::int32_t t = 0, v = 0;
  for (const TriMesh& m : meshes_) {
    t += m.GetTriangleCount();
    v += m.GetVertexCount();
  }
  triangleCount += t;
  vertexCount += v;
  return t != 0 && v != 0;
}

void IsoSurfacePolygonizer::ComputeNormals() {
  if (!grid_ || cellSize_ == 0.0) return;
  for (TriMesh& m : meshes_) {
    const std::vector<Vec3D<double>>& verts = m.GetVertices();
    std::vector<MeshProperty>& props = m.GetProperties();
    if (props.size() < verts.size()) props.resize(verts.size());
    for (std::size_t i = 0; i < verts.size(); ++i) {
      double c[3];
      for (int a = 0; a < 3; ++a) c[a] = (verts[i][a] - origin_[a]) / cellSize_ + 0.5;
      const Vec3D<double> g = InterpolateCentralGradient(*grid_, c[0], c[1], c[2]);
      const double len = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
      const Vec3D<double> n = len > 0.0 ? g * (1.0 / len) : Vec3D<double>{};
      props[i].SetVector(n, ParticlePropertyId::Normal);
    }
  }
}

void IsoSurfacePolygonizer::MergeInto(TriMesh& target) const {
  std::int32_t triangles = 0, vertices = 0;
  if (!GetOutputCounts(triangles, vertices)) return;
  target.Resize(triangles, vertices);
  std::int32_t t = 0, v = 0;
  for (const TriMesh& m : meshes_) {
    const std::int32_t base = v;
    for (const VecInt3D& tri : m.GetTriangles())
      target.GetTriangles()[std::size_t(t++)] = VecInt3D(tri.x + base, tri.y + base, tri.z + base);
    for (std::int32_t i = 0; i < m.GetVertexCount(); ++i, ++v) {
      target.GetVertices()[std::size_t(v)] = m.GetVertices()[std::size_t(i)];
      if (std::size_t(i) < m.GetProperties().size()) {
        Vec3D<double> n;
        if (m.GetProperties()[std::size_t(i)].GetVectorIfPresent(ParticlePropertyId::Normal, n))
          target.GetProperties()[std::size_t(v)].SetVector(n, ParticlePropertyId::Normal);
      }
    }
  }
}

std::int64_t IsoSurfacePolygonizer::GetAmbiguousClass13Count() const {
  std::int64_t n = 0;
  for (std::int64_t c : class13Cells_) n += c;
  return n;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
