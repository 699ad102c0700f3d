// @brief Particles at the vertices of a triangle mesh, as the particle sampler takes a mesh source:
// one particle per vertex at its position with its velocity, optionally with one vector or scalar
// property of the vertex records.
//
//   AddMeshVerticesAsParticles(mesh, group, 0, ParticlePropertyId::Position, nullptr);  // every vertex
//   AddPointsAsParticles(mesh, group, 2, ParticlePropertyId::Normal, node, 10, 20);     // 10 to 19
//   MeshVerticesToParticlesScalar(mesh, group, 0, temperature);                        // and a scalar
//
// The mesh comes from the geometry layer above; the routine is compiled with the particle sampler.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vec3d.h"
#include "host/host.h"

namespace QUARN_GLOBAL {
template <class TriT, class TriVec, class VertT, class VertVec>
class TriMeshSTL;
}

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;
template <class T>
class Property;

using VertexMesh = TriMeshSTL<VecInt3D, std::vector<VecInt3D>, Vec3D<double>, std::vector<Vec3D<double>>>;

// For each vertex of [first, end), clamped to the mesh's vertices, a new particle of `type` in the
// group at the vertex with the velocity of its record; with an id other than position (40) and
// velocity (37), a vertex record's vector property of that id and owner goes along. True.
bool AddPointsAsParticles(const VertexMesh& mesh, ParticleGroup& group, std::int32_t type, std::int32_t propertyId,
                          BaseObject* owner, std::int32_t first, std::int32_t end);
// Every vertex of the mesh.
bool AddMeshVerticesAsParticles(const VertexMesh& mesh, ParticleGroup& group, std::int32_t type,
                                std::int32_t propertyId, BaseObject* owner);
// Every vertex of the mesh, as AddMeshVerticesAsParticles, with the vertex record's scalar of the
// property's id (custom ones of the property's node) where the record has one.
bool MeshVerticesToParticlesScalar(const VertexMesh& mesh, ParticleGroup& group, std::int32_t type,
                                   const Property<double>& property);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
