// @brief Carries a scalar grid onto the vertices of a triangle mesh and smooths it over the
// triangles: sample, then any number of (vertices to polygons, polygons to vertices, normalise)
// passes. The foam generator gives every vertex of the liquid surface its mean curvature this way.
//
//   PolygonValueDistributor_STL d(curvature, mesh);
//   d.SampleVertices();
//   for (int i = 0; i < passes; ++i) {
//     d.VerticesToPolygons();
//     d.PolygonsToVertices();
//     d.NormaliseVertices();
//   }
//   double k = d.GetVertexRecords()[v].value;
#pragma once

#include <cstdint>
#include <vector>

#include "core/grid.h"
#include "geometry/tri_mesh.h"

namespace QUARN_GLOBAL {

// Per-vertex running sum and count side by side, so a pass needs no neighbour lists.
struct VertexValueRecord {
  double value = 0.0;
  std::int32_t count = 0;
};

class PolygonValueDistributor {
 public:
  PolygonValueDistributor(std::int32_t polygons, std::int32_t vertices);
  virtual ~PolygonValueDistributor() = default;

  virtual void SampleVertices() = 0;
  virtual void VerticesToPolygons() = 0;
  virtual void PolygonsToVertices() = 0;
  // Every vertex record becomes (value / count, 1); a count of 0 keeps the value.
  virtual void NormaliseVertices();

  const std::vector<double>& GetPolygonValues() const { return polygons_; }
  const std::vector<VertexValueRecord>& GetVertexRecords() const { return vertices_; }
  std::vector<VertexValueRecord>& GetVertexRecords() { return vertices_; }

 protected:
  std::vector<double> polygons_;
  std::vector<VertexValueRecord> vertices_;
};

class PolygonValueDistributor_STL : public PolygonValueDistributor {
 public:
  // Neither the grid nor the mesh is owned; both must outlive the distributor.
  PolygonValueDistributor_STL(const EGrid<double, double>* grid, const TriMesh* mesh);

  // Each vertex takes the grid's smooth sample at its position (simulation units), count 1.
  void SampleVertices() override;
  void VerticesToPolygons() override;
  // Adds each polygon value to its three vertices without resetting them first, so a pass gives
  // (own value + means of the triangles around) / (1 + their number).
  void PolygonsToVertices() override;

  // Sample coordinates of the grid at world position p: (p - origin) x inverse cell size, less
  // half a cell unless `corner`.
  Vec3D<double> GridPosition(bool corner, const Vec3D<double>& p) const;
  const TriMesh* GetMesh() const { return mesh_; }

 private:
  // Indices outside the vertex list are skipped rather than read.
  bool ValidTriangle(const VecInt3D& t) const;

  const EGrid<double, double>* grid_ = nullptr;
  const TriMesh* mesh_ = nullptr;
};

}  // namespace QUARN_GLOBAL
