/*
 * Checks how mesh vertices become particles, on a mesh of four vertices whose positions and
 * velocities both encode the vertex number. A table of cases runs the whole-mesh call or the range
 * call into a new group and then reads the first cell of the factory asked for. A second test
 * covers a mesh that has no vertices.
 */
#include "particles/mesh_vertex_particles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "geometry/tri_mesh.h"
#include "hostkit/hostkit.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

constexpr std::int32_t kCustom = 80;

// Four vertices at (i, 0, 0) moving at (0, i, 0); vertex 2's record carries a normal and a custom
// vector of `owner`, vertex 3's a custom vector of `other`.
void FourVertices(TriMesh& mesh, BaseObject* owner, BaseObject* other) {
  mesh.Resize(0, 4);
  for (int i = 0; i < 4; ++i) {
    mesh.GetVertices()[std::size_t(i)] = V(i, 0, 0);
    mesh.GetProperties()[std::size_t(i)].SetVelocity(V(0, i, 0));
  }
  // Stored without an owner, while the cases ask for it with `node`: the normals are expected to
  // be found whatever owner is passed.
  mesh.GetProperties()[2].SetVector(V(0, 0, 1), ParticlePropertyId::Normal);
  mesh.GetProperties()[2].SetVector(V(0, 0, 1), kCustom, owner);
  mesh.GetProperties()[3].SetVector(V(1, 0, 0), kCustom, other);
}

TEST(MeshVertexParticles, OneParticlePerVertexOfTheRange) {
  hostkit::DocFixture f;
  BaseObject* node = f.Add(Onull, "node");
  BaseObject* other = f.Add(Onull, "other");
  struct Case {
    const char* name;
    std::int32_t first, end;  // -1: every vertex
    std::int32_t property;
    std::vector<double> xs;       // particles made, by position
    std::vector<int> carrying;  // of them, those with the property (of the node) at (0, 0, 1)
  };
  // `carrying` counts particles, not vertices: the range 1 to 3 makes particle 0 from vertex 1 and
  // particle 1 from vertex 2, so the normal is expected on 1.
  const Case cases[] = {
      {"every vertex, positions only", -1, -1, ParticlePropertyId::Position, {0, 1, 2, 3}, {}},
      {"velocity is never copied as a property", -1, -1, ParticlePropertyId::Velocity, {0, 1, 2, 3}, {}},
      {"normals", -1, -1, ParticlePropertyId::Normal, {0, 1, 2, 3}, {2}},
      {"a custom vector of the owner only", -1, -1, kCustom, {0, 1, 2, 3}, {2}},
      {"a range", 1, 3, ParticlePropertyId::Normal, {1, 2}, {1}},
      {"a range beyond the mesh is cut to it", 2, 40, ParticlePropertyId::Position, {2, 3}, {}},
      {"a range before the mesh too", -5, 1, ParticlePropertyId::Position, {0}, {}},
      {"an empty range", 3, 1, ParticlePropertyId::Position, {}, {}},
  };
  for (const Case& c : cases) {
    TriMesh mesh;
    FourVertices(mesh, node, other);
    ParticleGroup group(nullptr, nullptr);
    // Only two negative bounds choose the whole-mesh call; the case from -5 to 1 still goes
    // through the range call.
    const bool made = c.first < 0 && c.end < 0
                          ? AddMeshVerticesAsParticles(mesh, group, 2, c.property, node)
                          : AddPointsAsParticles(mesh, group, 2, c.property, node, c.first, c.end);
    EXPECT_TRUE(made) << c.name;
    // The particles are asked for as type 2, so type 0 has to stay empty.
    EXPECT_EQ(group.GetFactory(0)->LiveCount(), 0) << c.name;
    const ParticleCell& cell = group.GetFactory(2)->cells[0];
    ASSERT_EQ(cell.size(), c.xs.size()) << c.name;
    for (std::size_t i = 0; i < cell.size(); ++i) {
      const TolumParticle& p = *cell[i];
      EXPECT_EQ(p.position, V(c.xs[i], 0, 0)) << c.name;
      // Vertex i sits at x = i and moves with y = i, so one list of numbers serves both checks.
      EXPECT_EQ(p.velocity, V(0, c.xs[i], 0)) << c.name;
      EXPECT_EQ(p.id, std::int32_t(i)) << c.name;
      const bool carries = std::find(c.carrying.begin(), c.carrying.end(), int(i)) != c.carrying.end();
      // Counting the stored vectors also catches extra ones, such as a velocity stored as a
      // property or the vector of `other` on vertex 3.
      EXPECT_EQ(p.GetVectors().size(), carries ? 1u : 0u) << c.name << " " << i;
      V value;
      if (carries) {
        EXPECT_TRUE(p.GetVectorIfPresent(c.property, value, node)) << c.name;
        EXPECT_EQ(value, V(0, 0, 1)) << c.name;
      }
    }
  }
}

// The range call gets an end of 10 here, which has to be cut to 0 before a vertex is read.
TEST(MeshVertexParticles, AMeshWithoutVerticesAddsNone) {
  TriMesh mesh;
  ParticleGroup group(nullptr, nullptr);
  EXPECT_TRUE(AddMeshVerticesAsParticles(mesh, group, 0, ParticlePropertyId::Position, nullptr));
  EXPECT_TRUE(AddPointsAsParticles(mesh, group, 0, ParticlePropertyId::Position, nullptr, 0, 10));
  EXPECT_EQ(group.GetFactory(0)->cells[0].size(), 0u);
}

}  // namespace
