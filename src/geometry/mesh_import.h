// @brief Turning host geometry into a triangle mesh: the current polygon state of a host object,
// the state of a copy of it at another time, and the fill of a `TriMesh` from a polygon object.
//
//   BaseObject* state = CurrentStateToObject(op, doc);     // the caller frees it
//   auto* poly = dynamic_cast<PolygonObject*>(state);
//   if (poly && CountTriangles(poly) > 0) {
//     bool sized = mesh.Resize(CountTriangles(poly), poly->GetPointCount());
//     FillTriangleMesh(poly, poly->GetMg(), Vec3D<double>(1, 1, 1), mesh, scene->GetDomain(), sized);
//   }
//   BaseObject::Free(state);
//
// Positions go into the scene's simulation space: each axis times the placement's index extent
// divided by its size.
#pragma once

#include "core/grid_space.h"
#include "geometry/tri_mesh.h"
#include "host/host.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Sent to the copy of an object that was animated to another time, before its state is taken.
constexpr LONG kMsgEvaluatedAtTime = 300001037;

// Triangles of a polygon object: one per triangle, two per quad. 0 for objects without polygons.
std::int32_t CountTriangles(const BaseObject* object);

// The object's current polygon state as a new free object at its global matrix (modelling
// command 245); null when the command fails.
BaseObject* CurrentStateToObject(BaseObject* object, BaseDocument* document);

// The current state of a copy of `object` animated to `time` (placed under a stand-in for its
// parent, so its keys act as they do on the object), at the copy's global matrix; null when
// memory is short or the state cannot be had.
BaseObject* EvaluateObjectAtTime(BaseDocument* document, const BaseTime& time, BaseObject* object);

// Writes the object's points, as `M` places them (each point times `scale` per axis first), into
// the mesh's vertices 0 .. v-1, scaled into simulation space. When no vertex changed and `rebuild`
// is not set, nothing else is written and the answer is false. Otherwise the triangles are rewritten from the polygons
// (a quad (a, b, c, d) as (a, b, c) and (a, c, d)), with their corner UVs when the object has a UVW tag and the mesh's
// UVs are sized, with the corner normals into vector property 34 of existing entries when `readNormals` is set and the
// object has a normal tag; quads and every polygon after the first quad enter the polygon map, which starts empty; the
// placement becomes `M` with its offset in simulation space. The mesh must be sized (`CountTriangles`, point count)
// beforehand.
bool FillTriangleMesh(const PolygonObject* object, const Matrix& M, const Vec3D<double>& scale, TriMesh& mesh,
                      const GridSpace& placement, bool readNormals, bool rebuild = false);

// Whether the mesh's triangles are the ones the object's polygons give.
bool TrianglesMatch(const PolygonObject* object, const TriMesh& mesh);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
