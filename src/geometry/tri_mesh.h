// @brief The one indexed triangle mesh of the system: `TriMeshSTL` on the abstract mesh interface
// `iMesh`, with its placement (the host object's global matrix), bounds, triangles, vertices,
// per-corner UVs, the map from host polygons to the triangles made from them, one property record
// per vertex and per-worker random generators.
//
//   TriMesh mesh;
//   mesh.Resize(2, 4);                       // 2 triangles; 4 vertices and property records
//   mesh.GetVertices()[3] = Vec3D<double>(0, 1, 0);
//   mesh.GetTriangles()[1] = VecInt3D(0, 2, 3);
//   mesh.AddPolygonTriangles(0, 1, 7);       // host polygon 7 became triangles 0 and 1
//   PolygonTriangles t = mesh.GetPolygonMap().Find(7);
//
// One thread writes a mesh (its owner's import); any number of workers read it during a stage.
// Worker i samples with generator i after `SeedThreadRandomGenerators` with the thread count.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "core/vec3d.h"
#include "geometry/mesh_property.h"
#include "host/vector_math.h"

namespace QUARN_GLOBAL {

// The one or two triangles a host polygon became.
struct PolygonTriangles {
  std::uint32_t first = 0xFFFFFFFFu;
  std::uint32_t second = 0xFFFFFFFFu;  // none: the polygon gave one triangle
  bool operator==(const PolygonTriangles&) const = default;
};

// Host polygon index -> its triangles: a chained hash table with one array of buckets and one
// pool of entries, both growing by doubling.
class PolygonTriangleMap {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  struct Entry {
    std::uint32_t key = 0;
    std::uint32_t first = 0;
    std::uint32_t second = kNone;
    std::uint32_t next = kNone;
  };

  explicit PolygonTriangleMap(std::uint32_t capacity = 256) { Initialise(capacity); }

  // Room for twice the smallest power of two that holds `n` (at least 32); empty.
  void Initialise(std::uint32_t n);
  // A key inserted twice is stored twice; the later entry is the one found. False when the pool
  // cannot grow.
  bool Insert(std::uint32_t first, std::uint32_t second, std::uint32_t key);
  // At least `n` entries and buckets (a power of two); the stored keys are rehashed.
  bool Grow(std::uint32_t n);
  // Empty; the sizes stay.
  void Clear();
  // (kNone, kNone) for a key never inserted.
  PolygonTriangles Find(std::uint32_t key) const;

  std::uint32_t GetCount() const { return count_; }
  std::uint32_t GetCapacity() const { return std::uint32_t(entries_.size()); }
  std::uint32_t GetBucketCount() const { return std::uint32_t(buckets_.size()); }
  static std::uint32_t Hash(std::uint32_t key, std::uint32_t mask) { return (key * 0x9E3779B9u) & mask; }

 private:
  void ChainFree(std::uint32_t from, std::uint32_t tail);

  std::uint32_t bits_ = 0;
  std::uint32_t mask_ = 0;
  std::vector<std::uint32_t> buckets_;
  std::uint32_t count_ = 0;
  std::vector<Entry> entries_;
  std::uint32_t freeHead_ = kNone;
};

// The unit normal of (b - a) x (c - a), right-handed over the corner order; (0, 0, 0) when the
// cross product has length 0 (collinear or coincident corners).
Vec3D<double> TriangleNormal(const Vec3D<double>& a, const Vec3D<double>& b, const Vec3D<double>& c);

// The abstract mesh: placement, bounds and access to triangles and vertices.
template <class TriT, class TriVec, class VertT, class VertVec>
class iMesh {
 public:
  iMesh() = default;
  iMesh(const iMesh&) = default;
  iMesh& operator=(const iMesh&) = default;
  virtual ~iMesh() = default;

  virtual std::int32_t GetTriangleCount() const = 0;
  virtual std::int32_t GetVertexCount() const = 0;
  virtual TriVec& GetTriangles() = 0;
  virtual VertVec& GetVertices() = 0;
  virtual const TriVec& GetTriangles() const = 0;
  virtual const VertVec& GetVertices() const = 0;

  // Also derives the centre.
  virtual void SetBounds(const VertT& min, const VertT& max) {
    boundsMin_ = min;
    boundsMax_ = max;
    center_ = min + (max - min) * 0.5;
  }
  virtual const VertT& GetBoundsMin() const { return boundsMin_; }
  virtual const VertT& GetBoundsMax() const { return boundsMax_; }
  virtual void GetBoundsSize(VertT& out) const { out = boundsMax_ - boundsMin_; }
  virtual const VertT& GetCenter() const { return center_; }
  // Grows the caller's box by the mesh's; a NaN in the caller's minimum is replaced as well.
  virtual void ExtendBounds(VertT& min, VertT& max) const {
    for (int i = 0; i < 3; ++i) {
      if (boundsMin_[i] < min[i] || min[i] != min[i]) min[i] = boundsMin_[i];
      if (boundsMax_[i] > max[i]) max[i] = boundsMax_[i];
    }
  }

  // The host object's global matrix the vertices were built with (offset, then the three axes).
  const Matrix& GetPlacement() const { return placement_; }
  void SetPlacement(const Matrix& m) { placement_ = m; }

 protected:
  Matrix placement_;
  VertT boundsMin_{};
  VertT boundsMax_{};
  VertT center_{};
};

template <class TriT, class TriVec, class VertT, class VertVec>
class TriMeshSTL : public iMesh<TriT, TriVec, VertT, VertVec> {
  using Base = iMesh<TriT, TriVec, VertT, VertVec>;

 public:
  using Property = QUARN_TOLUM::MeshProperty;

  // Identity placement, zero bounds, no geometry, a polygon map for 256 entries, one generator
  // seeded 10001.
  TriMeshSTL();
  // Placement, bounds, geometry, UVs and property maps (not their vectors); a fresh polygon map
  // and one fresh generator.
  TriMeshSTL(const TriMeshSTL& other);
  // As the copy constructor.
  TriMeshSTL& operator=(const TriMeshSTL& other);
  ~TriMeshSTL() override { Clear(); }

  std::int32_t GetTriangleCount() const override { return std::int32_t(triangles_.size()); }
  std::int32_t GetVertexCount() const override { return std::int32_t(vertices_.size()); }
  TriVec& GetTriangles() override { return triangles_; }
  VertVec& GetVertices() override { return vertices_; }
  const TriVec& GetTriangles() const override { return triangles_; }
  const VertVec& GetVertices() const override { return vertices_; }

  // Geometry, UVs, property records (with their vectors) and placement of `source`; this mesh's
  // bounds, polygon map and generators stay.
  virtual void CopyFrom(const Base& source);
  // `t` triangles, `v` vertices and property records (negative counts count as 0); new entries
  // are zero. True when a count changed. The UV vector keeps its size.
  virtual bool Resize(std::int32_t t, std::int32_t v);
  // No triangles, vertices, UVs, properties or map entries; placement, bounds and generators stay.
  virtual void Clear();

  // Three UV entries per triangle (the (u, v) pairs of corners a, b, c sit at doubles 6t .. 6t+5
  // of the flat array); new entries zero.
  void ResizeCornerUVs() { cornerUVs_.resize(triangles_.size() * 3); }
  VertVec& GetCornerUVs() { return cornerUVs_; }
  const VertVec& GetCornerUVs() const { return cornerUVs_; }
  // Corner 0 to 2 of triangle t; the UVs must have been sized.
  void SetCornerUV(std::int32_t t, int corner, double u, double v) {
    double* d = &cornerUVs_[0].x + 6 * std::size_t(t) + 2 * corner;
    d[0] = u;
    d[1] = v;
  }
  Vec2D<double> GetCornerUV(std::int32_t t, int corner) const {
    const double* d = &cornerUVs_[0].x + 6 * std::size_t(t) + 2 * corner;
    return Vec2D<double>(d[0], d[1]);
  }

  // False when the map cannot grow.
  bool AddPolygonTriangles(std::uint32_t first, std::uint32_t second, std::uint32_t polygon) {
    return polygonMap_.Insert(first, second, polygon);
  }
  const PolygonTriangleMap& GetPolygonMap() const { return polygonMap_; }
  void ClearPolygonMap() { polygonMap_.Clear(); }

  std::vector<Property>& GetProperties() { return properties_; }
  const std::vector<Property>& GetProperties() const { return properties_; }

  // The unit normal of triangle `i` (a valid index) by its corner order.
  VertT GetFaceNormal(std::int32_t i) const;

  // `count` generators (`fallback` when count is below 1), generator i seeded 12243510 + i.
  void SeedThreadRandomGenerators(std::int32_t count, std::int32_t fallback);
  std::vector<std::mt19937>& GetRandomGenerators() { return generators_; }

 private:
  TriVec triangles_;
  VertVec vertices_;
  VertVec cornerUVs_;
  PolygonTriangleMap polygonMap_{256};
  std::vector<Property> properties_;
  std::vector<std::mt19937> generators_;
};

using iTriMesh = iMesh<VecInt3D, std::vector<VecInt3D>, Vec3D<double>, std::vector<Vec3D<double>>>;
using TriMesh = TriMeshSTL<VecInt3D, std::vector<VecInt3D>, Vec3D<double>, std::vector<Vec3D<double>>>;
extern template class TriMeshSTL<VecInt3D, std::vector<VecInt3D>, Vec3D<double>, std::vector<Vec3D<double>>>;

}  // namespace QUARN_GLOBAL
