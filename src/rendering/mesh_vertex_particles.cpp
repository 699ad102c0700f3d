// The vertex particles are made with the particle sampler, which takes its mesh sources this way.
#include "particles/mesh_vertex_particles.h"

#include <algorithm>

#include "geometry/tri_mesh.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Walks the half-open range [first, end) and gives each vertex there one particle of `type`. True
// does not mean that particles were made: an empty range or a refused particle gives true as well.
bool AddPointsAsParticles(const VertexMesh& mesh, ParticleGroup& group, std::int32_t type, std::int32_t propertyId,
                          BaseObject* owner, std::int32_t first, std::int32_t end) {
  const std::vector<Vec3D<double>>& vertices = mesh.GetVertices();
  const std::vector<MeshProperty>& records = mesh.GetProperties();
  // Both ids have their own fields in the particle, filled below, so they must not be stored a
  // second time as a property.
  const bool withProperty = propertyId != ParticlePropertyId::Position && propertyId != ParticlePropertyId::Velocity;
  // A range beyond the mesh would read vertices that are not there.
  const std::int32_t last = std::min(end, std::int32_t(vertices.size()));
  // With four vertices, -5 to 1 visits vertex 0 only, 2 to 40 visits 2 and 3, and 3 to 1 visits
  // none.
  for (std::int32_t i = std::max(first, 0); i < last; ++i) {
    TolumParticle* p = group.NewParticle(type);
    if (!p) continue;
    p->position = vertices[std::size_t(i)];
    // A vertex without a record still keeps its particle, with the position alone.
    if (std::size_t(i) >= records.size()) continue;
    const MeshProperty& record = records[std::size_t(i)];
    p->velocity = record.GetVelocity();
    Vec3D<double> value;
    if (withProperty && record.GetVectorIfPresent(propertyId, value, owner))
      p->SetVector(value, propertyId, owner, group.GetScene());
  }
  return true;
}

bool AddMeshVerticesAsParticles(const VertexMesh& mesh, ParticleGroup& group, std::int32_t type,
                                std::int32_t propertyId, BaseObject* owner) {
  return AddPointsAsParticles(mesh, group, type, propertyId, owner, 0, mesh.GetVertexCount());
}

// Covers the whole mesh and takes id and owner from the property object.
bool MeshVerticesToParticlesScalar(const VertexMesh& mesh, ParticleGroup& group, std::int32_t type,
                                   const Property<double>& property) {
  const std::vector<Vec3D<double>>& vertices = mesh.GetVertices();
  const std::vector<MeshProperty>& records = mesh.GetProperties();
  const std::int32_t id = property.propertyId;
  BaseObject* owner = property.GetOwner();
  const bool withProperty = id != ParticlePropertyId::Position && id != ParticlePropertyId::Velocity;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    TolumParticle* p = group.NewParticle(type);
    if (!p) continue;
    p->position = vertices[i];
    if (i >= records.size()) continue;
    const MeshProperty& record = records[i];
    p->velocity = record.GetVelocity();
    // Without this test the 0.0 default would be stored on particles whose vertex lacks the
    // property.
    if (withProperty && record.HasProperty(id, owner))
      p->SetScalar(record.GetScalar(0.0, id, owner), id, owner, group.GetScene());
  }
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
