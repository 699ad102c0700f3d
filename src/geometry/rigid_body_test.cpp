#include "geometry/rigid_body.h"

#include <BulletCollision/Gimpact/btGImpactShape.h>
#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include "core/scene.h"
#include "geometry/bullet_convert.h"
#include "geometry/bullet_world.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"

namespace QUARN_GLOBAL {
namespace {

using geometry_test::MakeBoxMesh;
using QUARN_TOLUM::RigidBody_Variational;
using QUARN_TOLUM::TolumScene;
using V = Vec3D<double>;

void ExpectNear(const Vector& a, const Vector& b, double eps) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

// Placements with scale-free axes: turns in every order, near and at gimbal lock, and moves.
std::vector<Matrix> Placements() {
  return {
      Matrix(),
      MatrixMove(Vector(1, -2, 3)),
      MatrixMove(Vector(0.5, 4, -7)) * HPBToMatrix(Vector(0.3, -0.4, 1.1)),
      HPBToMatrix(Vector(pi / 2, 0, 0)),
      HPBToMatrix(Vector(-2.5, 1.2, -0.2)),
      HPBToMatrix(Vector(0.7, pi / 2 - 1e-3, 0.4)),
      MatrixMove(Vector(-3, 0, 2)) * HPBToMatrix(Vector(1.0, -pi / 2, 0.0)),
  };
}

TEST(FrameConversion, VectorsNegateZ) {
  EXPECT_EQ(HostToBulletVector(Vector(1, 2, 3)), btVector3(1, 2, -3));
  EXPECT_EQ(BulletToHostVector(btVector3(1, 2, 3)), Vector(1, 2, -3));
}

TEST(FrameConversion, TransformsRoundTripAndPlaceGeometryAsTheHostDoes) {
  for (const Matrix& m : Placements()) {
    const btTransform t = HostToBulletTransform(m);
    const Matrix back = BulletToHostMatrix(t);
    ExpectNear(back.off, m.off, 1e-5);
    ExpectNear(back.v1, m.v1, 1e-5);
    ExpectNear(back.v2, m.v2, 1e-5);
    ExpectNear(back.v3, m.v3, 1e-5);
    // A local point placed in the physics frame is the host's placed point with z negated.
    for (const Vector& local : {Vector(1, 0, 0), Vector(0.2, -0.7, 0.4), Vector(0, 0, 1)}) {
      const btVector3 placed = t * HostToBulletVector(local);
      ExpectNear(BulletToHostVector(placed), m * local, 1e-5);
    }
  }
  // Scale does not cross: the axes come back unit length.
  const Matrix back = BulletToHostMatrix(HostToBulletTransform(MatrixScale(Vector(2, 3, 4))));
  ExpectNear(back.v1, Vector(1, 0, 0), 1e-6);
  ExpectNear(back.v3, Vector(0, 0, 1), 1e-6);
}

class RigidBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.CreateWorld();
    scene_.UpdateDomain(2.0, 1.0, 0.1);  // 2 host units to one simulation unit
  }

  // The tag's values for a body: the Obstacle tag's own defaults, then the changes.
  BaseContainer Tag(std::initializer_list<std::pair<LONG, GeData>> changes = {}) {
    BaseContainer bc;
    mesh_fixture::WriteObstacleDefaults(bc);
    for (const auto& [id, value] : changes) bc.SetData(id, value);
    return bc;
  }

  BulletWorld world_;
  TolumScene scene_;
};

TEST_F(RigidBodyTest, ShapeAndKindFollowMassAndKinematicRequest) {
  struct Case {
    double mass;
    bool kinematic;
    bool playBack;
    bool bvh;
    std::int32_t kind;
  };
  const Case cases[] = {
      {0.0, false, false, true, kRigidStatic},
      {0.0, true, false, false, kRigidKinematic},
      {2.0, false, false, false, kRigidDynamic},
      {2.0, true, false, false, kRigidDynamic},    // a body with mass ignores the request
      {2.0, false, true, false, kRigidKinematic},  // playback forces mass 0 and a kinematic body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mass << " " << c.kinematic << " " << c.playBack);
    RigidBody_Variational body(&world_, &scene_);
    BaseContainer bc = Tag({{kObstacleMass, GeData(c.mass)}, {kObstacleRecord, GeData(c.playBack)}});
    body.ReadSettings(&bc);
    const TriMesh mesh = MakeBoxMesh(Vector(1, 1, 1), MatrixMove(Vector(0, 3, 0)));
    ASSERT_TRUE(body.Create(mesh, c.kinematic));
    EXPECT_EQ(dynamic_cast<btBvhTriangleMeshShape*>(body.shape) != nullptr, c.bvh);
    EXPECT_EQ(dynamic_cast<btGImpactMeshShape*>(body.shape) != nullptr, !c.bvh);
    EXPECT_EQ(body.kind, c.kind);
    EXPECT_EQ(body.body->getUserPointer(), &body);
    EXPECT_TRUE(body.body->getCollisionFlags() & btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
    EXPECT_EQ(world_.GetDynamicsWorld()->getNumCollisionObjects(), 1);
  }
  EXPECT_EQ(world_.GetDynamicsWorld()->getNumCollisionObjects(), 0);  // each body left with its owner
}

TEST_F(RigidBodyTest, CreateStoresLocalVerticesInThePhysicsFrameWithReversedWinding) {
  const Matrix placement = MatrixMove(Vector(1, 2, 3)) * HPBToMatrix(Vector(0.4, 0.2, -0.3));
  const TriMesh mesh = MakeBoxMesh(Vector(2, 1, 1), placement);
  RigidBody body(&world_, &scene_);
  ASSERT_TRUE(body.Create(mesh, false));
  for (int t = 0; t < mesh.GetTriangleCount(); ++t) {
    const VecInt3D& tri = mesh.GetTriangles()[size_t(t)];
    EXPECT_EQ(VecInt3D(body.indices[3 * t], body.indices[3 * t + 1], body.indices[3 * t + 2]),
              VecInt3D(tri.z, tri.y, tri.x));
    // Faces still point out of the box in the physics frame.
    btVector3 p[3];
    for (int k = 0; k < 3; ++k) {
      const float* v = body.vertices + 3 * body.indices[3 * t + k];
      p[k] = btVector3(v[0], v[1], v[2]);
    }
    const btVector3 n = (p[1] - p[0]).cross(p[2] - p[0]);
    EXPECT_GT(n.dot((p[0] + p[1] + p[2]) / 3.0f), 0.0f) << t;
  }
  // Vertex 7 is the (+, +, +) corner: mesh-local (1, 0.5, 0.5), z negated.
  EXPECT_NEAR(body.vertices[21], 1.0f, 1e-6f);
  EXPECT_NEAR(body.vertices[22], 0.5f, 1e-6f);
  EXPECT_NEAR(body.vertices[23], -0.5f, 1e-6f);
  ExpectNear(body.GetHostMatrix().off, placement.off, 1e-6);
}

TEST_F(RigidBodyTest, MarginNegativeKeepsBulletsAndOtherwiseScalesToSimulationUnits) {
  for (double margin : {-0.01, 0.04}) {
    RigidBody body(&world_, &scene_);
    BaseContainer bc = Tag({{kObstacleMargin, GeData(margin)}, {kObstacleMass, GeData(1.0)}});
    body.ReadSettings(&bc);
    ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
    btGImpactMeshShape fresh(body.meshInterface);
    EXPECT_FLOAT_EQ(body.shape->getMargin(), margin < 0 ? fresh.getMargin() : float(margin * 0.5)) << margin;
  }
}

TEST_F(RigidBodyTest, MassDroppedAfterTheStartFreezesAsleepAndComesBack) {
  RigidBody_Variational body(&world_, &scene_);
  BaseContainer bc = Tag({{kObstacleMass, GeData(2.0)}});
  body.ReadSettings(&bc);
  ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
  ASSERT_EQ(body.kind, kRigidDynamic);

  scene_.GetFrameTime().simulatedTime = 0.5;  // the simulation has started
  bc.SetReal(kObstacleMass, 0.0);
  body.ReadSettings(&bc);
  body.ApplySettings(false, false);
  EXPECT_TRUE(body.frozen);
  EXPECT_EQ(body.kind, kRigidDynamic);
  EXPECT_FLOAT_EQ(body.body->getInvMass(), 1.0f / 0.0001f);
  EXPECT_EQ(body.body->getActivationState(), ISLAND_SLEEPING);
  EXPECT_EQ(world_.GetDynamicsWorld()->getNumCollisionObjects(), 1);

  bc.SetReal(kObstacleMass, 3.0);
  body.ReadSettings(&bc);
  body.ApplySettings(false, false);
  EXPECT_FALSE(body.frozen);
  EXPECT_FLOAT_EQ(body.body->getInvMass(), 1.0f / 3.0f);
  EXPECT_EQ(world_.GetDynamicsWorld()->getNumCollisionObjects(), 1);

  // Before the start a massless body is simply static.
  scene_.GetFrameTime().simulatedTime = 0.0;
  bc.SetReal(kObstacleMass, 0.0);
  body.ReadSettings(&bc);
  body.ApplySettings(false, false);
  EXPECT_FALSE(body.frozen);
  EXPECT_EQ(body.kind, kRigidStatic);
}

TEST_F(RigidBodyTest, WakeOnForceOnlyAboveTheThreshold) {
  RigidBody body(&world_, &scene_);
  BaseContainer bc = Tag({{kObstacleMass, GeData(1.0)}, {kObstacleWakeOnForce, GeData(TRUE)}});
  body.ReadSettings(&bc);
  ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
  EXPECT_EQ(body.body->getActivationState(), ISLAND_SLEEPING);  // starts asleep
  body.ReadSettings(&bc);  // as every frame does: the mass no longer counts as changed
  struct Case {
    double force;
    bool awake;
  };
  for (const Case& c : {Case{10.0, false}, Case{10.001, true}}) {
    body.body->clearForces();
    body.body->setActivationState(ISLAND_SLEEPING);
    body.ApplyCentralForce(V(0, c.force, 0));
    body.ApplySettings(false, false);
    EXPECT_EQ(body.body->isActive(), c.awake) << c.force;
  }
}

TEST_F(RigidBodyTest, DensityZeroInMassModeOneGivesNoMass) {
  RigidBody_Variational body(&world_, &scene_);
  EXPECT_FLOAT_EQ(body.GetMass(), 1.0f);
  EXPECT_DOUBLE_EQ(body.angularVelocityFactor, 0.25);
  BaseContainer bc = Tag({{kObstacleMass, GeData(5.0)},
                          {kObstacleMassMode, GeData(LONG(1))},
                          {kObstacleDensity, GeData(0.0)},
                          {kObstacleAngularVelocityFactor, GeData(0.5)}});
  body.ReadSettings(&bc);
  EXPECT_FLOAT_EQ(body.GetMass(), 0.0f);
  EXPECT_FLOAT_EQ(body.mass, 0.0f);
  EXPECT_DOUBLE_EQ(body.angularVelocityFactor, 0.5);
  ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
  EXPECT_EQ(body.kind, kRigidStatic);
  // Mode 0 keeps the given mass.
  bc.SetLong(kObstacleMassMode, 0);
  body.ReadSettings(&bc);
  EXPECT_FLOAT_EQ(body.GetMass(), 5.0f);
}

TEST_F(RigidBodyTest, CopiesNeverShareBulletObjects) {
  RigidBody_Variational body(&world_, &scene_);
  BaseContainer bc = Tag({{kObstacleMass, GeData(1.0)}, {kObstacleFriction, GeData(0.7)}});
  body.ReadSettings(&bc);
  ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
  body.AddContactRecord(RigidBodyContact());
  {
    RigidBody_Variational copy(body);
    EXPECT_EQ(copy.body, nullptr);
    EXPECT_EQ(copy.shape, nullptr);
    EXPECT_EQ(copy.kind, kRigidStatic);
    EXPECT_FLOAT_EQ(copy.friction, 0.7f);
    EXPECT_EQ(copy.contacts.size(), 1u);
    RigidBody_Variational assigned(&world_, &scene_);
    ASSERT_TRUE(assigned.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
    assigned = body;  // frees its own body first
    EXPECT_EQ(assigned.body, nullptr);
    EXPECT_EQ(world_.GetDynamicsWorld()->getNumCollisionObjects(), 1);
  }
  EXPECT_NE(body.body, nullptr);
  EXPECT_EQ(world_.GetDynamicsWorld()->getNumCollisionObjects(), 1);
}

TEST_F(RigidBodyTest, EmptyMeshOrNoWorldBuildsNothing) {
  RigidBody body(&world_, &scene_);
  EXPECT_FALSE(body.Create(TriMesh(), false));
  EXPECT_EQ(body.body, nullptr);
  RigidBody lonely(nullptr, nullptr);
  EXPECT_FALSE(lonely.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
  lonely.ApplySettings(true, false);  // nothing without a body
  lonely.ApplyCentralForce(V(1, 0, 0));
  EXPECT_EQ(lonely.GetHostMatrix(), Matrix());
  EXPECT_EQ(lonely.GetInverseInertiaLocal(), V());
}

TEST_F(RigidBodyTest, KinematicBodyFollowsItsTransformAndSyncMovesTheMesh) {
  RigidBody body(&world_, &scene_);
  TriMesh mesh = MakeBoxMesh(Vector(1, 1, 1));
  ASSERT_TRUE(body.Create(mesh, true));
  const Matrix target = MatrixMove(Vector(0, 0, 5)) * HPBToMatrix(Vector(0.5, 0, 0));
  EXPECT_TRUE(body.SetKinematicTransform(target));
  world_.StepSimulation(1.0 / 30.0, 1, V(0, -9.81, 0));
  body.SyncMeshFromBody(mesh);
  ExpectNear(mesh.GetPlacement().off, target.off, 1e-5);
  const V corner = mesh.GetVertices()[7];
  ExpectNear(Vector(corner.x, corner.y, corner.z), target * Vector(0.5, 0.5, 0.5), 1e-5);

  RigidBody dynamic(&world_, &scene_);
  BaseContainer bc = Tag({{kObstacleMass, GeData(1.0)}});
  dynamic.ReadSettings(&bc);
  ASSERT_TRUE(dynamic.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
  EXPECT_FALSE(dynamic.SetKinematicTransform(target));  // only kinematic bodies
}

TEST_F(RigidBodyTest, FreeBoxFallsAsGTSquaredOverTwo) {
  RigidBody body(&world_, &scene_);
  BaseContainer bc = Tag({{kObstacleMass, GeData(1.0)}});
  body.ReadSettings(&bc);
  TriMesh mesh = MakeBoxMesh(Vector(1, 1, 1), MatrixMove(Vector(0, 10, 0)));
  ASSERT_TRUE(body.Create(mesh, false));
  // One second of 30 frames with 10 internal steps each.
  for (int frame = 0; frame < 30; ++frame) world_.StepSimulation(1.0 / 30.0, 10, V(0, -9.81, 0));
  const double fallen = 10.0 - body.GetHostMatrix().off.y;
  EXPECT_NEAR(fallen, 9.81 / 2.0, 0.01 * 9.81 / 2.0);
}

}  // namespace
}  // namespace QUARN_GLOBAL
