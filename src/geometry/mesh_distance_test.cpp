// "CS::Distance To Object" over a real mesh node: the constraint reads the node's imported vertices
// through the core seam, in simulation units (100 host units to one at the root's defaults).
#include <gtest/gtest.h>

#include "constraints/constraint_voxel_distance.h"
#include "core/mesh_vertex_source.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"

namespace {

using namespace mesh_fixture;
using geometry_test::MakeBoxObject;
using V = Vec3D<double>;

TEST(MeshDistance, TheFactorFollowsTheNearestImportedVertex) {
  MeshScene f;
  PolygonObject* box = f.AddGeometry(MakeBoxObject(Vector(200, 200, 200)), MatrixMove(Vector(300, 0, 0)));
  BaseObject* node = f.AddMeshNode(box);
  BaseObject* op = f.doc.Add(Onull, "distance", f.root);
  hostkit::SetLinkParam(op, VoxelDistanceConstraint::kParamObject, node);
  hostkit::SetParam(op, VoxelDistanceConstraint::kParamDistance, GeData(100.0));
  hostkit::SetParam(op, Constraint::kParamInputMaximum, GeData(100.0));
  ASSERT_TRUE(f.Frame(0));
  Mesh* mesh = f.MeshOf(node);
  ASSERT_NE(mesh, nullptr);
  const auto* seam = dynamic_cast<const iMeshVertexSource*>(mesh);
  ASSERT_NE(seam, nullptr);
  EXPECT_EQ(seam->GetMeshVertexCount(), mesh->GetMesh().GetVertexCount());
  EXPECT_EQ(seam->GetMeshVertices(), mesh->GetMesh().GetVertices().data());

  VoxelDistanceConstraint c(op, f.scene.get());
  ASSERT_TRUE(c.ReadParameters(0));
  ASSERT_TRUE(c.ResolveLinks(0));
  EXPECT_EQ(c.GetMeshSource(), seam);
  c.Prepare(nullptr);
  struct Case {
    V host;
    double factor;
  };
  // The box's corners lie at x 200 and 400, y and z +-100 (host units).
  for (const Case& k : {Case{{400, 100, 100}, 0.0}, Case{{400, 100, 150}, 0.5}, Case{{300, 0, 0}, 1.0}}) {
    double value = 1.0;
    c.Evaluate(k.host * 0.01, value, nullptr, 0);
    EXPECT_NEAR(value, k.factor, 1e-6) << k.host.x << " " << k.host.y << " " << k.host.z;
  }
  c.Finish();
}

}  // namespace
