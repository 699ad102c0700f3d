// The Obstacle tag's icon choice, its cache-clearing button's reach and its empty execution.
#include <gtest/gtest.h>

#include "geometry/geometry_nodes.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"
#include "host/messages.h"

namespace {

using namespace mesh_fixture;

constexpr LONG kVolumeNode = 1028106;

void RegisterVolumeNode() {
  if (hostimpl::FindNodeType(kVolumeNode)) return;
  hostimpl::NodeType t;
  t.id = kVolumeNode;
  t.name = "Volume";
  t.bases = {kSceneRootType};
  hostimpl::RegisterNodeType(t);
}

TEST(ObstacleTag, IconByTheBodyAndTheMass) {
  MeshScene f;
  PolygonObject* heavyBox = f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
  PolygonObject* lightBox = f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)),
                                          MatrixMove(Vector(300, 0, 0)));
  BaseObject* heavy = f.AddMeshNode(heavyBox, "heavy");
  BaseObject* light = f.AddMeshNode(lightBox, "light");
  f.AddObstacle(heavy, {{kObstacleMass, GeData(1.0)}});
  f.AddObstacle(light);
  ASSERT_TRUE(f.Frame(0));
  Mesh* dynamic = C4D_Obstacle_Tag::ObstacleMesh(f.scene.get(), heavy);
  Mesh* still = C4D_Obstacle_Tag::ObstacleMesh(f.scene.get(), light);
  ASSERT_EQ(dynamic, f.MeshOf(heavy));
  ASSERT_EQ(still, f.MeshOf(light));
  ASSERT_TRUE(dynamic->IsDynamicRigidBody());
  // A body without mass is moved by its object, without the recording option.
  ASSERT_TRUE(still->IsKinematicRigidBody());
  ASSERT_FALSE(still->IsKinematicRigidBodyWithOption());

  BaseContainer defaults, massive;
  WriteObstacleDefaults(defaults);
  WriteObstacleDefaults(massive);
  massive.SetReal(kObstacleMass, 0.5);
  struct Case {
    const Mesh* mesh;
    const BaseContainer* bc;
    const char* file;
  } const cases[] = {
      {nullptr, &defaults, "obstacle.tif"},
      {nullptr, &massive, "obstacle_dyn.tif"},
      {still, &defaults, "obstacle_kin.tif"},
      {still, &massive, "obstacle_dyn.tif"},
      {dynamic, &defaults, "obstacle_dyn.tif"},
  };
  for (const Case& c : cases) EXPECT_STREQ(C4D_Obstacle_Tag::IconFile(c.mesh, *c.bc), c.file);
  EXPECT_EQ(C4D_Obstacle_Tag::ObstacleMesh(nullptr, heavy), nullptr);
  EXPECT_EQ(C4D_Obstacle_Tag::ObstacleMesh(f.scene.get(), heavyBox), nullptr);
}

TEST(ObstacleTag, TheCacheButtonClearsTheVolumeMeshOnly) {
  RegisterVolumeNode();
  MeshScene f;
  PolygonObject* box = f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
  BaseObject* node = f.AddMeshNode(box);
  BaseObject* volume = f.doc.Add(kVolumeNode, "volume", f.root);
  hostkit::SetLinkParam(volume, VolumeMesh::kParamSource, node);
  ASSERT_TRUE(f.Frame(0));
  Mesh* mesh = f.MeshOf(node);
  ASSERT_NE(mesh, nullptr);
  ASSERT_EQ(C4D_Obstacle_Tag::ObstacleMesh(f.scene.get(), volume), mesh);
  mesh->GetMatrixCache().AddSample(3, Matrix(), 0.5f);
  // The mesh node has no volume: nothing is cleared.
  EXPECT_EQ(C4D_Obstacle_Tag::ClearMatrixCaches(f.scene.get(), node), 0);
  EXPECT_FALSE(mesh->GetMatrixCache().IsFrameEmpty(3));
  EXPECT_EQ(C4D_Obstacle_Tag::ClearMatrixCaches(nullptr, volume), 0);
  EXPECT_EQ(C4D_Obstacle_Tag::ClearMatrixCaches(f.scene.get(), volume), 1);
  EXPECT_TRUE(mesh->GetMatrixCache().IsFrameEmpty(3));
}

TEST(ObstacleTag, MessagesWithoutASceneAnswerAndExecuteDoesNothing) {
  MeshScene f;
  BaseObject* null = f.doc.Add(Onull, "plain");
  BaseTag* tag = f.AddObstacle(null);
  C4D_Obstacle_Tag data;
  // No bitmap to fill: the request is still answered, with the mass deciding.
  IconData icon;
  GetCustomIconData request;
  request.dat = &icon;
  EXPECT_TRUE(data.Message(tag, MSG_GETCUSTOMICON, &request));
  EXPECT_TRUE(request.filled);
  DescriptionCommand press;
  press.id = DescID(C4D_Obstacle_Tag::kButtonClearCache);
  EXPECT_TRUE(data.Message(tag, MSG_DESCRIPTION_COMMAND, &press));
  EXPECT_EQ(data.Execute(tag, f.doc.doc(), null, nullptr, 0, 0), EXECUTIONRESULT_OK);
}

}  // namespace
