/*
 * Moves values between the vertices and triangles of a mesh, starting from samples of a grid. A
 * pass averages the vertices into each triangle, adds the triangles back onto their vertices and
 * then divides by the counts. The steps share the two value lists, so they must run in that order.
 */
#include "surfacing/polygon_value_distributor.h"

#include <algorithm>

namespace QUARN_GLOBAL {

PolygonValueDistributor::PolygonValueDistributor(std::int32_t polygons, std::int32_t vertices)
    : polygons_(std::size_t(std::max(polygons, 0)), 0.0), vertices_(std::size_t(std::max(vertices, 0))) {}

void PolygonValueDistributor::NormaliseVertices() {
  for (VertexValueRecord& r : vertices_) {
    if (r.count != 0) r.value /= double(r.count);
    // Back to 1, so that in the next pass the vertex's own value weighs as much as one triangle.
    r.count = 1;
  }
}

PolygonValueDistributor_STL::PolygonValueDistributor_STL(const EGrid<double, double>* grid, const TriMesh* mesh)
    : PolygonValueDistributor(mesh ? mesh->GetTriangleCount() : 0, mesh ? mesh->GetVertexCount() : 0),
      grid_(grid),
      mesh_(mesh) {}

Vec3D<double> PolygonValueDistributor_STL::GridPosition(bool corner, const Vec3D<double>& p) const {
  if (!grid_) return Vec3D<double>();
  const GridSpace& s = grid_->placement;
  Vec3D<double> c = Mul(p - s.scaledOrigin, s.invCellSize);
  // Shifts to cell centres: a point one cell from the origin becomes 0.5, halfway between the
  // first two.
  if (!corner) c = c - Vec3D<double>(0.5, 0.5, 0.5);
  return c;
}

bool PolygonValueDistributor_STL::ValidTriangle(const VecInt3D& t) const {
  const std::int32_t n = std::int32_t(vertices_.size());
  return t.x >= 0 && t.y >= 0 && t.z >= 0 && t.x < n && t.y < n && t.z < n;
}

void PolygonValueDistributor_STL::SampleVertices() {
  if (!mesh_) return;
  const bool corner = grid_ && grid_->layout == 14;
  const auto& x = mesh_->GetVertices();
  for (std::size_t i = 0; i < vertices_.size() && i < x.size(); ++i) {
    double v = 0.0;
    if (grid_ && grid_->HasCells()) {
      const Vec3D<double> c = GridPosition(corner, x[i]);
      v = grid_->SampleSmooth(c.x, c.y, c.z);
    }
    // Without a grid or cells the vertex gets 0, still with count 1.
    vertices_[i] = {v, 1};
  }
}

void PolygonValueDistributor_STL::VerticesToPolygons() {
  if (!mesh_) return;
  const auto& tris = mesh_->GetTriangles();
  for (std::size_t t = 0; t < polygons_.size() && t < tris.size(); ++t) {
    const VecInt3D& k = tris[t];
    // A skipped triangle keeps its initial 0, and PolygonsToVertices skips it too.
    if (!ValidTriangle(k)) continue;
    polygons_[t] = (vertices_[std::size_t(k.x)].value + vertices_[std::size_t(k.y)].value +
                    vertices_[std::size_t(k.z)].value) *
                   0.3333333333333333;
  }
}

void PolygonValueDistributor_STL::PolygonsToVertices() {
  if (!mesh_) return;
  const auto& tris = mesh_->GetTriangles();
  for (std::size_t t = 0; t < polygons_.size() && t < tris.size(); ++t) {
    const VecInt3D& k = tris[t];
    if (!ValidTriangle(k)) continue;
    for (const std::int32_t v : {k.x, k.y, k.z}) {
      // A vertex at 2 with triangles of 3 and 5 reaches value 10, count 3, and normalises to 3.33.
      vertices_[std::size_t(v)].value += polygons_[t];
      vertices_[std::size_t(v)].count += 1;
    }
  }
}

}  // namespace QUARN_GLOBAL
