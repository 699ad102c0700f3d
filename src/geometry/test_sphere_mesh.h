// Closed test meshes with a known signed distance: the subdivided icosahedron (a sphere of
// 20 * 4^n triangles, welded) and a torus of 2 * U * V triangles, both wound so that
// (b - a) x (c - a) points outward, and a grid placed around a box of them.
//
//   TriMesh sphere = geometry_test::MakeIcosphere(1.0, 5, {});   // 20,480 triangles
//   auto* grid = geometry_test::MakeCornerGrid(64, sphere.GetBoundsMin(), sphere.GetBoundsMax(), 3);
//   double d = geometry_test::SphereDistance(p, {}, 1.0);         // negative inside
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/grid.h"
#include "geometry/tri_mesh.h"

namespace geometry_test {

using QUARN_GLOBAL::TriMesh;
using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::VecInt3D;

// Turns every triangle whose normal points against the outward direction at its centroid, and
// sets the bounds from the vertices.
template <class Outward>
inline void OrientOutward(TriMesh& mesh, Outward&& outwardAt) {
  auto& v = mesh.GetVertices();
  Vec3D<double> lo(1e300, 1e300, 1e300), hi(-1e300, -1e300, -1e300);
  for (const auto& p : v)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  for (auto& t : mesh.GetTriangles()) {
    const Vec3D<double>& a = v[std::size_t(t.x)];
    const Vec3D<double>& b = v[std::size_t(t.y)];
    const Vec3D<double>& c = v[std::size_t(t.z)];
    const Vec3D<double> centroid = (a + b + c) / 3.0;
    if (Dot(Cross(b - a, c - a), outwardAt(centroid)) < 0.0) std::swap(t.y, t.z);
  }
  mesh.SetBounds(lo, hi);
}

// A sphere of the given radius: the icosahedron subdivided `levels` times, vertices on the sphere.
inline TriMesh MakeIcosphere(double radius, int levels, const Vec3D<double>& centre) {
  const double g = (1.0 + std::sqrt(5.0)) / 2.0;
  std::vector<Vec3D<double>> verts = {{-1, g, 0},  {1, g, 0},  {-1, -g, 0}, {1, -g, 0}, {0, -1, g},  {0, 1, g},
                                      {0, -1, -g}, {0, 1, -g}, {g, 0, -1},  {g, 0, 1},  {-g, 0, -1}, {-g, 0, 1}};
  std::vector<VecInt3D> tris = {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                                {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                                {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
  for (auto& p : verts) p = p / Length(p);
  for (int l = 0; l < levels; ++l) {
    std::unordered_map<std::uint64_t, std::int32_t> middle;
    auto mid = [&](std::int32_t a, std::int32_t b) {
      const std::uint64_t key = (std::uint64_t(std::min(a, b)) << 32) | std::uint32_t(std::max(a, b));
      auto it = middle.find(key);
      if (it != middle.end()) return it->second;
      Vec3D<double> m = verts[std::size_t(a)] + verts[std::size_t(b)];
      verts.push_back(m / Length(m));
      const auto index = std::int32_t(verts.size() - 1);
      middle.emplace(key, index);
      return index;
    };
    std::vector<VecInt3D> next;
    next.reserve(tris.size() * 4);
    for (const VecInt3D& t : tris) {
      const std::int32_t ab = mid(t.x, t.y), bc = mid(t.y, t.z), ca = mid(t.z, t.x);
      next.push_back({t.x, ab, ca});
      next.push_back({t.y, bc, ab});
      next.push_back({t.z, ca, bc});
      next.push_back({ab, bc, ca});
    }
    tris.swap(next);
  }
  TriMesh mesh;
  mesh.Resize(std::int32_t(tris.size()), std::int32_t(verts.size()));
  for (std::size_t i = 0; i < verts.size(); ++i) mesh.GetVertices()[i] = centre + verts[i] * radius;
  for (std::size_t i = 0; i < tris.size(); ++i) mesh.GetTriangles()[i] = tris[i];
  OrientOutward(mesh, [&](const Vec3D<double>& p) { return p - centre; });
  return mesh;
}

// A torus around the z axis through `centre`: ring radius `major`, tube radius `minor`, `u`
// segments around the ring and `v` around the tube.
inline TriMesh MakeTorus(double major, double minor, int u, int v, const Vec3D<double>& centre) {
  TriMesh mesh;
  mesh.Resize(2 * u * v, u * v);
  const double pi = std::acos(-1.0);
  for (int a = 0; a < u; ++a)
    for (int b = 0; b < v; ++b) {
      const double s = 2.0 * pi * a / u, t = 2.0 * pi * b / v;
      mesh.GetVertices()[std::size_t(a * v + b)] =
          centre + Vec3D<double>((major + minor * std::cos(t)) * std::cos(s),
                                 (major + minor * std::cos(t)) * std::sin(s), minor * std::sin(t));
    }
  for (int a = 0; a < u; ++a)
    for (int b = 0; b < v; ++b) {
      const std::int32_t p00 = a * v + b, p10 = ((a + 1) % u) * v + b, p01 = a * v + (b + 1) % v,
                         p11 = ((a + 1) % u) * v + (b + 1) % v;
      mesh.GetTriangles()[std::size_t(2 * (a * v + b))] = VecInt3D(p00, p10, p11);
      mesh.GetTriangles()[std::size_t(2 * (a * v + b) + 1)] = VecInt3D(p00, p11, p01);
    }
  OrientOutward(mesh, [&](const Vec3D<double>& p) {
    const Vec3D<double> q = p - centre;
    const double r = std::hypot(q.x, q.y);
    return q - Vec3D<double>(q.x * major / r, q.y * major / r, 0.0);
  });
  return mesh;
}

inline double SphereDistance(const Vec3D<double>& p, const Vec3D<double>& centre, double radius) {
  return Length(p - centre) - radius;
}

inline double TorusDistance(const Vec3D<double>& p, const Vec3D<double>& centre, double major, double minor) {
  const Vec3D<double> q = p - centre;
  return std::hypot(std::hypot(q.x, q.y) - major, q.z) - minor;
}

// A corner-sampled distance grid of `cells` cells along the longest side of the box [lo, hi]
// grown by `margin` cells, nodes on multiples of the cell size. Owned by the caller (gDelete).
inline QUARN_GLOBAL::EGrid<double, double>* MakeCornerGrid(int cells, const Vec3D<double>& lo, const Vec3D<double>& hi,
                                                           int margin) {
  const double longest = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
  const float h = float(longest / (cells - 2 * margin));
  VecInt3D nodes;
  Vec3D<double> origin, size;
  for (int a = 0; a < 3; ++a) {
    const long first = long(std::floor(lo[a] / h)) - margin;
    const long last = long(std::ceil(hi[a] / h)) + margin;
    nodes[a] = std::int32_t(last - first + 1);
    origin[a] = double(first) * h;
    size[a] = double(nodes[a] - 1) * h;
  }
  return QUARN_GLOBAL::EGrid<double, double>::Create(nodes, size, h, 14, origin);
}

}  // namespace geometry_test
