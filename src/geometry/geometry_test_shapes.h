// Test geometry: axis-aligned boxes as host polygon objects and as triangle meshes, their faces
// wound so that (b - a) x (c - a) points outward.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry/tri_mesh.h"
#include "host/host.h"

namespace geometry_test {

// Corner i of the unit box: bit 0 x, bit 1 y, bit 2 z (0 is -0.5, 1 is +0.5).
inline Vector BoxCorner(int i) { return Vector(i & 1 ? 0.5 : -0.5, i & 2 ? 0.5 : -0.5, i & 4 ? 0.5 : -0.5); }

// The six faces as quads.
inline constexpr LONG kBoxQuads[6][4] = {
    {0, 2, 3, 1},  // -z
    {4, 5, 7, 6},  // +z
    {0, 1, 5, 4},  // -y
    {2, 6, 7, 3},  // +y
    {0, 4, 6, 2},  // -x
    {1, 3, 7, 5},  // +x
};

// A triangle mesh as a host polygon object, point for vertex and triangle for triangle.
inline PolygonObject* MakePolygonObject(const QUARN_GLOBAL::TriMesh& mesh) {
  PolygonObject* op = PolygonObject::Alloc(mesh.GetVertexCount(), mesh.GetTriangleCount());
  for (std::int32_t i = 0; i < mesh.GetVertexCount(); ++i) {
    const QUARN_GLOBAL::Vec3D<double>& p = mesh.GetVertices()[std::size_t(i)];
    op->GetPointW()[i] = Vector(p.x, p.y, p.z);
  }
  for (std::int32_t t = 0; t < mesh.GetTriangleCount(); ++t) {
    const QUARN_GLOBAL::VecInt3D& tri = mesh.GetTriangles()[std::size_t(t)];
    op->GetPolygonW()[t] = CPolygon(tri.x, tri.y, tri.z);
  }
  return op;
}

// A box of `size` around the object's origin.
inline PolygonObject* MakeBoxObject(const Vector& size) {
  PolygonObject* op = PolygonObject::Alloc(8, 6);
  for (int i = 0; i < 8; ++i) {
    const Vector c = BoxCorner(i);
    op->GetPointW()[i] = Vector(c.x * size.x, c.y * size.y, c.z * size.z);
  }
  for (int f = 0; f < 6; ++f)
    op->GetPolygonW()[f] = CPolygon(kBoxQuads[f][0], kBoxQuads[f][1], kBoxQuads[f][2], kBoxQuads[f][3]);
  return op;
}

// The same box as twelve triangles, vertices placed by `placement` (which the mesh keeps).
inline QUARN_GLOBAL::TriMesh MakeBoxMesh(const Vector& size, const Matrix& placement = Matrix()) {
  QUARN_GLOBAL::TriMesh mesh;
  mesh.Resize(12, 8);
  for (int i = 0; i < 8; ++i) {
    const Vector c = BoxCorner(i);
    const Vector p = placement * Vector(c.x * size.x, c.y * size.y, c.z * size.z);
    mesh.GetVertices()[size_t(i)] = QUARN_GLOBAL::Vec3D<double>(p.x, p.y, p.z);
  }
  for (int f = 0; f < 6; ++f) {
    const LONG* q = kBoxQuads[f];
    mesh.GetTriangles()[size_t(2 * f)] = QUARN_GLOBAL::VecInt3D(q[0], q[1], q[2]);
    mesh.GetTriangles()[size_t(2 * f + 1)] = QUARN_GLOBAL::VecInt3D(q[0], q[2], q[3]);
  }
  mesh.SetPlacement(placement);
  return mesh;
}

}  // namespace geometry_test
