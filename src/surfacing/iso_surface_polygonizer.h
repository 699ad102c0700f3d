// @brief `IsoSurfacePolygonizer`: one scalar grid to triangles along the surface where the grid's
// value equals an iso value, one slab per thread, each thread into a triangle mesh of its own.
//
// Modes: 0 marching cubes on the grid's cells (three new vertices per triangle in the thread
// mesh, never shared; triangles face the positive side), 1 five tetrahedra per cube (vertices
// shared in a thread; triangles face the negative side), 2 the 46-tetrahedron quarter-cell tile
// (vertices shared in a thread; triangles face the positive side). A mode below 0 works as 0, one above 2 gives
// nothing. Every sample enters as (sample - iso value).
//
//   IsoSurfacePolygonizer poly(threads, mode, ox, oy, oz, cellSize, grid, iso, samplingMode);
//   // on worker t, slab [start, end) from SplitGridSlabs (border excluded):
//   poly.Polygonize(start, end, t);
//   // afterwards, on one thread:
//   std::int32_t triangles = 0, vertices = 0;
//   if (poly.GetOutputCounts(triangles, vertices)) poly.ComputeNormals();
//   const TriMesh& m = poly.GetThreadMesh(t);   // vertices in the grid's scaled space
//
// Vertices are placed in the grid's scaled (cell-size) space: mode 0 uses the grid's own
// placement (scaled origin, per-axis cell size), modes 1 and 2 the origin and cell size given to
// the constructor; callers pass the grid's scaled origin so that every mode agrees.
#pragma once

#include <cstdint>
#include <vector>

#include "core/grid.h"
#include "core/vec3d.h"
#include "geometry/tri_mesh.h"
#include "surfacing/marching_cubes_tables.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Open hash map from a lattice edge (two points, six ints) to a vertex index: power-of-two
// buckets, entries chained through one array with a free list, doubling when full.
class LatticeEdgeMap {
 public:
  static constexpr std::int32_t kNone = -1;

  struct Entry {
    std::int32_t key[6] = {0, 0, 0, 0, 0, 0};
    std::int32_t value = 0;
    std::int32_t next = kNone;
  };

  // Buckets and entries for twice the smallest power of two (at least 16) that holds `size`.
  explicit LatticeEdgeMap(std::int32_t size = 256);

  // The index stored for the key, or kNone.
  std::int32_t Find(const std::int32_t key[6]) const;
  // Stores key -> value (a key already present is stored again, the newer found first).
  void Insert(const std::int32_t key[6], std::int32_t value);

  std::int32_t GetCount() const { return count_; }
  std::int32_t GetBucketCount() const { return std::int32_t(buckets_.size()); }
  std::int32_t GetCapacity() const { return std::int32_t(entries_.size()); }
  static std::uint32_t Hash(const std::int32_t key[6]);

 private:
  void Grow();

  std::int32_t bits_ = 0;
  std::uint32_t mask_ = 0;
  std::vector<std::int32_t> buckets_;
  std::int32_t count_ = 0;
  std::vector<Entry> entries_;
  std::int32_t freeHead_ = kNone;
};

// The working record of one marching-cubes cell: clamped corner values 1..8, then the bounds.
struct MarchingCubesCell {
  double values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
};

class IsoSurfacePolygonizer {
 public:
  // Modes 1 and 2 place vertices at origin + lattice point x cell size (quarter cells in mode 2);
  // the skip distance is 1.35 x cell size. The grid is not owned and must outlive the passes.
  IsoSurfacePolygonizer(std::int32_t threadCount, std::int32_t mode, double originX, double originY, double originZ,
                        double cellSize, const EGrid<double, double>* grid, double isoValue, std::int32_t samplingMode);
  IsoSurfacePolygonizer(const IsoSurfacePolygonizer&) = default;
  IsoSurfacePolygonizer& operator=(const IsoSurfacePolygonizer&) = default;

  // Cells [start, end) (end exclusive) into the mesh of thread `threadIndex`; every cell read
  // (x..x+1, y..y+1, z..z+1) must lie inside the grid. A thread index outside [0, thread count)
  // does nothing.
  void Polygonize(const VecInt3D& start, const VecInt3D& end, std::int32_t threadIndex);

  // Adds the triangle and vertex counts of every thread mesh; true when both sums are non-zero.
  bool GetOutputCounts(std::int32_t& triangleCount, std::int32_t& vertexCount) const;
  // Vertex property 34 ("PP::Normal") of every vertex from the grid's gradient; zero where the
  // gradient is zero.
  void ComputeNormals();
  // The normal ComputeNormals gives a vertex at `p` (zero without grid or cell size): the
  // gradient half a cell up from the vertex's cell coordinates, which mode 0 takes from the grid's
  // placement and modes 1 and 2 from the origin and cell size given to the constructor.
  Vec3D<double> NormalAt(const Vec3D<double>& p) const;

  // Thread i's output with one vertex per lattice-edge crossing of the thread, for callers that
  // weld anyway: in modes 1 and 2 the thread mesh itself; in mode 0 the same triangles over
  // shared vertices (each placed bit for bit as the thread mesh places its copies), without
  // property records. Thread meshes expand from it when first read.
  const TriMesh& GetSharedMesh(std::int32_t i) const;
  // GetOutputCounts over the shared meshes.
  bool GetSharedOutputCounts(std::int32_t& triangleCount, std::int32_t& vertexCount) const;
  // All thread meshes into `target` in thread order, indices offset; nothing when empty.
  void MergeInto(TriMesh& target) const;

  std::int32_t GetThreadCount() const { return threadCount_; }
  std::int32_t GetMode() const { return mode_; }
  std::int32_t GetSamplingMode() const { return samplingMode_; }
  double GetCellSize() const { return cellSize_; }
  double GetSkipDistance() const { return skipDistance_; }
  double GetIsoValue() const { return isoValue_; }
  Vec3D<double> GetOrigin() const { return Vec3D<double>(origin_[0], origin_[1], origin_[2]); }
  const EGrid<double, double>* GetGrid() const { return grid_; }

  // Thread i's mesh (element i); valid for 0 <= i < thread count. Read on one thread, after the
  // passes: mode 0 fills it here from the shared mesh.
  const TriMesh& GetThreadMesh(std::int32_t i) const { return Expanded(i); }
  TriMesh& GetThreadMesh(std::int32_t i) { return Expanded(i); }
  const std::vector<TriMesh>& GetThreadMeshes() const { return ExpandedAll(); }
  std::vector<TriMesh>& GetThreadMeshes() { return ExpandedAll(); }

  // Class-13 cells mode 0 met (each tested on all six faces), summed over the threads.
  std::int64_t GetAmbiguousClass13Count() const;

 private:
  void PolygonizeMarchingCubes(const VecInt3D& start, const VecInt3D& end, std::int32_t thread);
  void PolygonizeCubeTetrahedra(const VecInt3D& start, const VecInt3D& end, std::int32_t thread);
  void PolygonizeQuarterTiles(const VecInt3D& start, const VecInt3D& end, std::int32_t thread);
  // Clamps the eight values, answers the case index and sets the face-test outcome bits.
  std::uint32_t ClassifyCell(double* values, std::uint32_t& outcome, std::int32_t thread);
  // Mode 0's three vertices per triangle from the shared mesh, for the triangles not yet added.
  TriMesh& Expanded(std::int32_t i) const;
  std::vector<TriMesh>& ExpandedAll() const;
  void Tetrahedron(const VecInt3D* points, const double* values, double spacing, std::int32_t thread);
  std::int32_t EdgeVertex(const VecInt3D& p, double fp, const VecInt3D& q, double fq, double spacing,
                          std::int32_t thread);

  // Mode 0 writes shared_ and fills meshes_ only when they are read.
  mutable std::vector<TriMesh> meshes_;
  std::vector<TriMesh> shared_;
  mutable std::vector<std::int32_t> expanded_;
  std::vector<MarchingCubesCell> cells_;
  std::vector<LatticeEdgeMap> edgeMaps_;
  const EGrid<double, double>* grid_ = nullptr;
  double origin_[3] = {0, 0, 0};
  double cellSize_ = 0;
  double skipDistance_ = 0;
  double isoValue_ = 0;
  std::int32_t threadCount_ = 0;
  std::int32_t mode_ = 0;
  std::int32_t samplingMode_ = 0;
  std::vector<std::int64_t> class13Cells_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
