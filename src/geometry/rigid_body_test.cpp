/*
 * Checks the z-negating conversion between the host's and Bullet's frames, then drives bodies
 * through a real Bullet world and compares their motion with closed formulas. The usual path is
 * tag values into ReadSettings, Create with a box mesh, later changes pushed by ApplySettings,
 * then world steps whose result is read back in host convention. Most fixture tests share this
 * order because ReadSettings stores values and Bullet sees them at Create or ApplySettings. One
 * test runs a whole document through an engine factory instead, to cover the tag's link to a
 * velocity source.
 */
#include "geometry/rigid_body.h"

#include <BulletCollision/Gimpact/btGImpactShape.h>
#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "core/direction_source.h"
#include "core/scene.h"
#include "core/scene_test_fixture.h"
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
  // The move stands to the left of the turn in each product, so the offset of the result is the
  // move itself, not a rotated copy of it.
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
  // Negating a component is exact, so these two compare without a tolerance.
  EXPECT_EQ(HostToBulletVector(Vector(1, 2, 3)), btVector3(1, 2, -3));
  EXPECT_EQ(BulletToHostVector(btVector3(1, 2, 3)), Vector(1, 2, -3));
}

// A round trip alone would also pass if both directions made the same mistake, so the inner loop
// additionally places points through the Bullet transform and compares them with the host's own
// product.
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
      // For the pure move (1, -2, 3) and the local point (1, 0, 0), the Bullet offset is (1, -2,
      // -3), the placed point (2, -2, -3), and converting back gives (2, -2, 3), which is the
      // host's m * local.
      const btVector3 placed = t * HostToBulletVector(local);
      ExpectNear(BulletToHostVector(placed), m * local, 1e-5);
    }
  }
  // Scale does not cross: the axes come back unit length.
  const Matrix back = BulletToHostMatrix(HostToBulletTransform(MatrixScale(Vector(2, 3, 4))));
  // The scaled axis (2, 0, 0) comes back as (1, 0, 0), so a caller that needs the scale has to
  // keep it apart from the body.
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
    // The changes are written after the defaults, so a changed id replaces its default, and if an
    // id is listed twice the later entry wins.
    BaseContainer bc;
    mesh_fixture::WriteObstacleDefaults(bc);
    for (const auto& [id, value] : changes) bc.SetData(id, value);
    return bc;
  }

  // Bodies are locals of the tests and so are destroyed before these members. That order matters,
  // because a body has to take itself out of a world that still exists.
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
    // Declared inside the loop so that its destructor takes it out of the world before the next
    // case. The count of 1 below depends on that.
    RigidBody_Variational body(&world_, &scene_);
    BaseContainer bc = Tag({{kObstacleMass, GeData(c.mass)}, {kObstacleRecord, GeData(c.playBack)}});
    body.ReadSettings(&bc);
    const TriMesh mesh = MakeBoxMesh(Vector(1, 1, 1), MatrixMove(Vector(0, 3, 0)));
    ASSERT_TRUE(body.Create(mesh, c.kinematic));
    // Bullet's BVH triangle mesh shape serves static geometry only, so a body that moves, by
    // forces or by its transform, needs the GImpact shape. The two checks together show that
    // exactly one of the two was chosen.
    EXPECT_EQ(dynamic_cast<btBvhTriangleMeshShape*>(body.shape) != nullptr, c.bvh);
    EXPECT_EQ(dynamic_cast<btGImpactMeshShape*>(body.shape) != nullptr, !c.bvh);
    EXPECT_EQ(body.kind, c.kind);
    // Bullet's object leads back to the RigidBody through this raw pointer, so a RigidBody has to
    // stay at its address for as long as its Bullet body exists.
    EXPECT_EQ(body.body->getUserPointer(), &body);
    // Bullet calls the contact-added callback just for contacts where one of the objects carries
    // this flag. Losing it would silence that callback for the body.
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
    // Negating z mirrors the mesh and would turn its faces inside out. Swapping the first and last
    // index undoes that: a triangle (0, 1, 2) is stored as (2, 1, 0).
    EXPECT_EQ(VecInt3D(body.indices[3 * t], body.indices[3 * t + 1], body.indices[3 * t + 2]),
              VecInt3D(tri.z, tri.y, tri.x));
    // Faces still point out of the box in the physics frame.
    btVector3 p[3];
    for (int k = 0; k < 3; ++k) {
      // An index counts vertices, and each vertex takes three floats, hence the factor 3.
      const float* v = body.vertices + 3 * body.indices[3 * t + k];
      p[k] = btVector3(v[0], v[1], v[2]);
    }
    // The box is centred on its local origin, so the centroid of a face triangle points outwards.
    // A positive dot product therefore means that the normal points outwards too.
    const btVector3 n = (p[1] - p[0]).cross(p[2] - p[0]);
    EXPECT_GT(n.dot((p[0] + p[1] + p[2]) / 3.0f), 0.0f) << t;
  }
  // Vertex 7 is the (+, +, +) corner: mesh-local (1, 0.5, 0.5), z negated.
  EXPECT_NEAR(body.vertices[21], 1.0f, 1e-6f);
  EXPECT_NEAR(body.vertices[22], 0.5f, 1e-6f);
  EXPECT_NEAR(body.vertices[23], -0.5f, 1e-6f);
  // The stored vertices leave the placement out, so it has to come back from the body's transform.
  // Had it been applied to the vertices as well, the shape would be placed twice.
  ExpectNear(body.GetHostMatrix().off, placement.off, 1e-6);
}

TEST_F(RigidBodyTest, MarginNegativeKeepsBulletsAndOtherwiseScalesToSimulationUnits) {
  for (double margin : {-0.01, 0.04}) {
    RigidBody body(&world_, &scene_);
    BaseContainer bc = Tag({{kObstacleMargin, GeData(margin)}, {kObstacleMass, GeData(1.0)}});
    body.ReadSettings(&bc);
    ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
    // A second shape over the same mesh interface shows the margin Bullet picks by itself. It
    // views the body's arrays, and being declared later it is destroyed before the body frees
    // them.
    btGImpactMeshShape fresh(body.meshInterface);
    // With 2 host units to one simulation unit, 0.04 becomes 0.04 * 0.5 = 0.02, while -0.01 is not
    // used as a length at all.
    EXPECT_FLOAT_EQ(body.shape->getMargin(), margin < 0 ? fresh.getMargin() : float(margin * 0.5)) << margin;
  }
}

TEST_F(RigidBodyTest, MassDroppedAfterTheStartFreezesAsleepAndComesBack) {
  RigidBody_Variational body(&world_, &scene_);
  BaseContainer bc = Tag({{kObstacleMass, GeData(2.0)}});
  body.ReadSettings(&bc);
  ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
  ASSERT_EQ(body.kind, kRigidDynamic);

  // A simulated time above 0 is what separates freezing from turning static. The last part of the
  // test sets it back to 0 and gets the other result for the same mass.
  scene_.GetFrameTime().simulatedTime = 0.5;  // the simulation has started
  bc.SetReal(kObstacleMass, 0.0);
  body.ReadSettings(&bc);
  // Reading the tag changes the stored mass alone; this call carries it into Bullet and decides
  // between frozen and static.
  body.ApplySettings(false, false);
  EXPECT_TRUE(body.frozen);
  EXPECT_EQ(body.kind, kRigidDynamic);
  EXPECT_FLOAT_EQ(body.body->getInvMass(), 1.0f / 0.0001f);
  EXPECT_EQ(body.body->getActivationState(), ISLAND_SLEEPING);
  // Changing the mass must leave the body registered exactly once, neither dropped from the world
  // nor added twice.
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
  // The tag's default threshold lies at 10 and is held squared. A force of 10 gives 100, which
  // does not exceed it; 10.001 gives about 100.02, which does. The comparison is strict.
  for (const Case& c : {Case{10.0, false}, Case{10.001, true}}) {
    // Forces add up in Bullet until they are cleared. Without this the second case would hold 10 +
    // 10.001 and would pass whatever the threshold's exact place.
    body.body->clearForces();
    body.body->setActivationState(ISLAND_SLEEPING);
    body.ApplyCentralForce(V(0, c.force, 0));
    body.ApplySettings(false, false);
    EXPECT_EQ(body.body->isActive(), c.awake) << c.force;
  }
}

TEST_F(RigidBodyTest, DensityZeroInMassModeOneGivesNoMass) {
  RigidBody_Variational body(&world_, &scene_);
  // These two values are the member defaults, before any tag has been read. The read below
  // replaces both.
  EXPECT_FLOAT_EQ(body.GetMass(), 1.0f);
  EXPECT_DOUBLE_EQ(body.angularVelocityFactor, 0.25);
  BaseContainer bc = Tag({{kObstacleMass, GeData(5.0)},
                          {kObstacleMassMode, GeData(LONG(1))},
                          {kObstacleDensity, GeData(0.0)},
                          {kObstacleAngularVelocityFactor, GeData(0.5)}});
  body.ReadSettings(&bc);
  // In mode 1 the given mass of 5 is ignored and density decides, so density 0 means mass 0. The
  // base class's mass has to agree with the effective one, or Create would build a dynamic body.
  EXPECT_FLOAT_EQ(body.GetMass(), 0.0f);
  EXPECT_FLOAT_EQ(body.mass, 0.0f);
  EXPECT_DOUBLE_EQ(body.angularVelocityFactor, 0.5);
  ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
  EXPECT_EQ(body.kind, kRigidStatic);
  // Mode 0 keeps the given mass.
  bc.SetLong(kObstacleMassMode, 0);
  body.ReadSettings(&bc);
  // The tag still holds the 5.0 from the start of the test, so switching the mode is enough to
  // bring it back.
  EXPECT_FLOAT_EQ(body.GetMass(), 5.0f);
}

TEST_F(RigidBodyTest, CopiesNeverShareBulletObjects) {
  RigidBody_Variational body(&world_, &scene_);
  BaseContainer bc = Tag({{kObstacleMass, GeData(1.0)}, {kObstacleFriction, GeData(0.7)}});
  body.ReadSettings(&bc);
  ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
  body.AddContactRecord(RigidBodyContact());
  {
    // The inner scope ends the copy and the assigned body before the checks at the bottom, which
    // then show that their destructors left the source's Bullet body alone.
    RigidBody_Variational copy(body);
    EXPECT_EQ(copy.body, nullptr);
    EXPECT_EQ(copy.shape, nullptr);
    // The source is dynamic, but the kind describes a Bullet body. A copy has none, so it starts
    // as static again.
    EXPECT_EQ(copy.kind, kRigidStatic);
    EXPECT_FLOAT_EQ(copy.friction, 0.7f);
    EXPECT_EQ(copy.contacts.size(), 1u);
    RigidBody_Variational assigned(&world_, &scene_);
    // Now the world holds two bodies. The assignment has to remove this one, which is why the
    // count drops back to 1 while the source stays registered.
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
  // A failed Create reports false and leaves the body pointer null. The calls on the body without
  // a world then show that the operations accept that state and that the getters return identity
  // and zero.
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
  // No tag has been read, so the mass is still its default 0, and it is the request that makes
  // this body kinematic rather than static.
  ASSERT_TRUE(body.Create(mesh, true));
  const Matrix target = MatrixMove(Vector(0, 0, 5)) * HPBToMatrix(Vector(0.5, 0, 0));
  EXPECT_TRUE(body.SetKinematicTransform(target));
  // Gravity is passed on purpose: a kinematic body must ignore it, so the height of the target
  // offset stays 0 after the step.
  world_.StepSimulation(1.0 / 30.0, 1, V(0, -9.81, 0));
  body.SyncMeshFromBody(mesh);
  ExpectNear(mesh.GetPlacement().off, target.off, 1e-5);
  // The mesh's vertices hold placed positions, so the sync has to move them along with the
  // placement. Corner 7 of the unit cube is (0.5, 0.5, 0.5) before it is placed.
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
  // Bullet updates the velocity before the position, so n steps miss g t² / 2 by about one part in
  // n. With 300 steps that is about 0.3%, inside the 1% allowed; with 30 steps it would be about
  // 3% and fail.
  EXPECT_NEAR(fallen, 9.81 / 2.0, 0.01 * 9.81 / 2.0);
}

// A direction source that answers one direction and logs what it was asked.
class FixedDirection : public QUARN_TOLUM::iBase, public QUARN_TOLUM::iDirectionSource {
 public:
  FixedDirection() = default;
  // The form the engine factory needs when it builds the source for a document node. The default
  // constructor serves tests that make one directly.
  FixedDirection(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}
  int GetCategory() const override { return QUARN_TOLUM::kCategorySettings; }
  iBase* Clone() const override { return CloneAs(*this); }
  V GetDirectionAt(const V& position, std::int64_t key) override {
    askedAt = position;
    askedKey = key;
    return direction;
  }

  // Static because the instance a scene builds is out of the test's reach beforehand. It outlives
  // a test, so it has to be set before every creation that reads it.
  static inline V direction;  // every instance's answer
  // Start values that no test expects, so a source that was not asked at all fails the checks on
  // position and key.
  V askedAt{-1, -1, -1};
  std::int64_t askedKey = -1;
};

V HostVelocity(const RigidBody& body) { return BulletToHostVec(body.body->getLinearVelocity()); }
V HostSpin(const RigidBody& body) { return BulletToHostVec(body.body->getAngularVelocity()); }

// Vec3D<double> and Vector are different types, so this calls the overload above and does not
// recurse.
void ExpectNear(const V& a, const V& b, double eps) { ExpectNear(Vector(a.x, a.y, a.z), Vector(b.x, b.y, b.z), eps); }

const V kNoGravity(0, 0, 0);

TEST_F(RigidBodyTest, InitialVelocityIsTheSourcesDirectionAtTheMeshTimesTheSpeed) {
  struct Case {
    const char* name;
    bool source;
    V direction;
    double speed;
    V velocity;  // host convention, simulation units per second
  };
  // The direction (3, 0, -4) has length 5, so it becomes (0.6, 0, -0.8) and, at speed 2, (1.2, 0,
  // -1.6). A zero direction has no length to divide by and has to yield zero velocity, not NaN.
  const Case cases[] = {
      {"unit length", true, V(0, 0, 1), 1.0, V(0, 0, 1)},
      {"normalised, then scaled", true, V(3, 0, -4), 2.0, V(1.2, 0, -1.6)},
      {"zero direction", true, V(0, 0, 0), 5.0, V(0, 0, 0)},
      {"no source", false, V(1, 0, 0), 5.0, V(0, 0, 0)},
  };
  const Matrix placement = MatrixMove(Vector(1, 2, 3)) * HPBToMatrix(Vector(0.4, 0, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedDirection source;
    FixedDirection::direction = c.direction;
    RigidBody body(&world_, &scene_);
    BaseContainer bc = Tag({{kObstacleMass, GeData(1.0)}, {kObstacleInitialSpeed, GeData(c.speed)}});
    body.ReadSettings(&bc);
    // The source has to be set before Create, which gives the body its velocity: the check follows
    // right after it, with no step in between.
    if (c.source) body.initialVelocitySource = &source;
    ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1), placement), false));
    ExpectNear(HostVelocity(body), c.velocity, 1e-6);
    ExpectNear(HostSpin(body), V(), 0.0);
    if (c.source) {
      // Asked at the mesh's placement.
      ExpectNear(source.askedAt, V(1, 2, 3), 0.0);
      EXPECT_EQ(source.askedKey, 0);
    }
    // Without gravity or damping the body keeps that velocity: one second moves it by it. (The
    // body itself: its motion state, which GetHostMatrix reads, trails by one internal step.)
    for (int frame = 0; frame < 30; ++frame) world_.StepSimulation(1.0 / 30.0, 1, kNoGravity);
    const V moved = BulletToHostVec(body.body->getCenterOfMassPosition()) - V(1, 2, 3);
    ExpectNear(moved, c.velocity, 1e-4);
    // The orientation stays the mesh's.
    ExpectNear(body.GetHostMatrix().v1, placement.v1, 1e-5);
  }
}

constexpr LONG kDirectionNode = 1309901;  // builds a FixedDirection
// Maps a document node's type number to the function that makes its engine object. A scene here
// can build meshes and direction sources and nothing else.
constexpr QUARN_TOLUM::EngineClassRow kDirectionRows[] = {
    {mesh_fixture::kMeshNode, QUARN_TOLUM::MakeEngineObject<QUARN_TOLUM::Mesh>},
    {kDirectionNode, QUARN_TOLUM::MakeEngineObject<FixedDirection>},
};

TEST(RigidBodyInScene, TheObstaclesLinkedSourceSetsTheInitialVelocity) {
  scene_fixture::RegisterNodeType(kDirectionNode);
  static const QUARN_TOLUM::EngineFactory factory(kDirectionRows);
  struct Case {
    const char* name;
    bool linkSource;  // else the link names the mesh's own geometry, which is no source
    V velocity;
  };
  const double g = 9.81;
  for (const Case& c : {Case{"linked source", true, V(1.2, 0, -1.6)}, Case{"no source behind the link", false, V()}}) {
    SCOPED_TRACE(c.name);
    mesh_fixture::MeshScene f(&factory);
    f.FixedSubsteps(1);
    FixedDirection::direction = V(3, 0, -4);
    BaseObject* direction = f.doc.Add(kDirectionNode, "direction", f.root);
    // The box starts at height 600 in host units and the pivot is later compared with 6, so this
    // scene counts 100 host units to one simulation unit.
    PolygonObject* box =
        f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)), MatrixMove(Vector(0, 600, 0)));
    BaseObject* node = f.AddMeshNode(box);
    BaseTag* tag = f.AddObstacle(node, {{kObstacleMass, GeData(1.0)}, {kObstacleInitialSpeed, GeData(2.0)}});
    // In the second case the link is valid but names a plain geometry object. The source must then
    // be null, so the speed of 2 has no direction and the body just falls.
    tag->GetDataInstance()->SetLink(kObstacleVelocitySource, c.linkSource ? static_cast<BaseObject*>(direction) : box);
    // Frame 1 builds the body; frames 2 to 31 step one second.
    ASSERT_TRUE(f.Frames(0, 31));
    QUARN_TOLUM::Mesh* mesh = f.MeshOf(node);
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(mesh->IsDynamicRigidBody());
    EXPECT_EQ(mesh->GetRigidBody()->initialVelocitySource != nullptr, c.linkSource);
    const V moved = mesh->GetPivot() - V(0, 6, 0);
    EXPECT_NEAR(moved.x, c.velocity.x, 0.01);
    EXPECT_NEAR(moved.z, c.velocity.z, 0.01);
    EXPECT_NEAR(moved.y, -g / 2.0, 0.01 * g / 2.0);
  }
}

TEST_F(RigidBodyTest, DampingScaledByItsConstraintChainsSlowsAsOneMinusDToTheTime) {
  using mesh_fixture::ScaleConstraint;
  // The second argument false makes a constraint the last one of its chain. So unused, which
  // stands behind stop, would show up as an extra factor of 0.1 if the chain ran on.
  ScaleConstraint half(0.5), stop(0.5, false), unused(0.1), zero(0.0), disabled(0.0);
  disabled.SetState(QUARN_TOLUM::kStateEnabled, false);
  struct Case {
    const char* name;
    double linear, angular;
    std::vector<QUARN_TOLUM::Constraint*> linearList, angularList;
    double linearEffective, angularEffective;  // the damping Bullet applies
  };
  // A chain multiplies the tag's damping: 0.5 * 0.5 = 0.25 for one half. In the angular chain
  // disabled is skipped and stop gives 0.8 * 0.5 = 0.4; counting unused as well would give 0.04.
  const Case cases[] = {
      {"none", 0.0, 0.0, {}, {}, 0.0, 0.0},
      {"linear only", 0.5, 0.0, {}, {}, 0.5, 0.0},
      {"angular only", 0.0, 0.3, {}, {}, 0.0, 0.3},
      {"full linear damping stops at once", 1.0, 0.0, {}, {}, 1.0, 0.0},
      {"linear halved by its constraint", 0.5, 0.4, {&half}, {}, 0.25, 0.4},
      {"angular chain: disabled skipped, stops after the second", 0.2, 0.8, {}, {&disabled, &stop, &unused}, 0.2,
       0.4},
      {"a factor of 0 ends the chain and the damping", 0.5, 0.5, {&zero, &half}, {&half}, 0.0, 0.25},
  };
  const V v0(1.0, -0.5, 2.0), w0(0.0, 3.0, 0.0);  // spin about a principal axis of the cube
  const double seconds = 1.5;
  const V centre(2, -1, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RigidBody body(&world_, &scene_);
    // Sleeping thresholds of 0 keep Bullet from putting the slowed body to sleep, which would cut
    // the decay short of the formula.
    BaseContainer bc = Tag({{kObstacleMass, GeData(1.0)},
                            {kObstacleLinearDamping, GeData(c.linear)},
                            {kObstacleAngularDamping, GeData(c.angular)},
                            {kObstacleLinearSleeping, GeData(0.0)},
                            {kObstacleAngularSleeping, GeData(0.0)}});
    body.ReadSettings(&bc);
    ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1), MatrixMove(Vector(centre.x, centre.y, centre.z))), false));
    // As the next frame's settings would read them (creating the body empties the lists).
    body.linearDampingConstraints = c.linearList;
    body.angularDampingConstraints = c.angularList;
    body.ApplySettings(false, false);
    EXPECT_FLOAT_EQ(body.body->getLinearDamping(), float(c.linearEffective));
    EXPECT_FLOAT_EQ(body.body->getAngularDamping(), float(c.angularEffective));
    body.body->setLinearVelocity(HostToBulletVector(v0));
    // Written with the same conversion that HostVelocity and HostSpin undo, so the comparison does
    // not depend on the sign convention for spins.
    body.body->setAngularVelocity(HostToBulletVector(w0));
    for (int step = 0; step < int(seconds * 30); ++step) world_.StepSimulation(1.0 / 30.0, 1, kNoGravity);
    // Bullet scales the velocity by (1 - d)^dt in each step, so 45 steps of 1/30 s make (1 -
    // d)^1.5 however the time is divided. For d = 0.5 that is about 0.354; for d = 1 it is 0.
    ExpectNear(HostVelocity(body), v0 * std::pow(1.0 - c.linearEffective, seconds), 1e-4);
    ExpectNear(HostSpin(body), w0 * std::pow(1.0 - c.angularEffective, seconds), 1e-4);
  }
  // Every constraint of both lists is prepared and finished once per sync, and asked at the body's
  // centre in host convention; disabled ones and those after the end of a chain are not asked.
  EXPECT_EQ(half.prepared, 3);
  EXPECT_EQ(half.finished, 3);
  // half appears once in the fifth case and in both lists of the last one, hence 3 preparations.
  // In the last linear list zero comes first and ends the chain, which leaves 2 evaluations.
  EXPECT_EQ(half.evaluated, 2);  // the last case's linear chain ends before it
  EXPECT_EQ(stop.evaluated, 1);
  EXPECT_EQ(zero.evaluated, 1);
  EXPECT_EQ(unused.evaluated, 0);
  EXPECT_EQ(disabled.evaluated, 0);
  ExpectNear(half.lastPosition, centre, 1e-6);
}

TEST_F(RigidBodyTest, NoContactResponseLetsABodyFallThroughWhileItsContactsAreStillRecorded) {
  struct Case {
    bool floorFlag, boxFlag;
    bool fallsThrough;
  };
  const double seconds = 2.0, g = 9.81, start = 2.0;
  // Either body's flag is enough to suppress the response, so one case sets it on the floor and
  // another on the box.
  for (const Case& c : {Case{false, false, false}, Case{false, true, true}, Case{true, false, true}}) {
    SCOPED_TRACE(testing::Message() << "floor " << c.floorFlag << ", box " << c.boxFlag);
    RigidBody floor(&world_, &scene_), box(&world_, &scene_);
    BaseContainer floorTag = Tag({{kObstacleNoContactResponse, GeData(c.floorFlag)}});
    BaseContainer boxTag = Tag({{kObstacleMass, GeData(1.0)}, {kObstacleNoContactResponse, GeData(c.boxFlag)}});
    floor.ReadSettings(&floorTag);
    box.ReadSettings(&boxTag);
    // The floor is 1 high and centred at -0.5, so its top face lies at height 0 and a unit box
    // resting there has its centre near 0.5 plus the margins.
    ASSERT_TRUE(floor.Create(MakeBoxMesh(Vector(10, 1, 10), MatrixMove(Vector(0, -0.5, 0))), false));
    ASSERT_TRUE(box.Create(MakeBoxMesh(Vector(1, 1, 1), MatrixMove(Vector(0, start, 0))), false));
    for (const RigidBody* b : {&floor, &box})
      EXPECT_EQ((b->body->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) != 0, b->noContactResponse);
    for (int frame = 0; frame < int(seconds * 30); ++frame) world_.StepSimulation(1.0 / 30.0, 10, V(0, -g, 0));
    const double y = box.GetHostMatrix().off.y;
    if (c.fallsThrough)
      EXPECT_NEAR(y, start - g * seconds * seconds / 2.0, 0.01 * g * seconds * seconds / 2.0);
    else
      EXPECT_NEAR(y, 0.6, 0.15);  // on the floor's top face (the mesh contact rocks by a few margins)
    // The flag removes the push, not the detection, so both bodies collect records in the cases
    // that fall through too.
    EXPECT_FALSE(box.contacts.empty());
    EXPECT_FALSE(floor.contacts.empty());
  }
  // Reading the flag off again clears it.
  RigidBody body(&world_, &scene_);
  BaseContainer bc = Tag({{kObstacleMass, GeData(1.0)}, {kObstacleNoContactResponse, GeData(TRUE)}});
  body.ReadSettings(&bc);
  ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1)), false));
  ASSERT_TRUE(body.body->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE);
  bc.SetBool(kObstacleNoContactResponse, FALSE);
  body.ReadSettings(&bc);
  body.ApplySettings(false, false);
  EXPECT_FALSE(body.body->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE);
  // Clearing one flag must leave the others standing, so the flags have to be changed bit by bit
  // and not overwritten.
  EXPECT_TRUE(body.body->getCollisionFlags() & btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
}

TEST_F(RigidBodyTest, PendingRecordsWakeASleepingBodyThatWakesOnContact) {
  enum Record { kImpulse, kContact };
  struct Case {
    const char* name;
    bool wakeOnContact;
    bool asleep;
    Record record;
    bool awake;
  };
  const Case cases[] = {
      {"impulse record, wakes on contact", true, true, kImpulse, true},
      {"impulse record, does not wake on contact", false, true, kImpulse, false},
      {"impulse record, already awake", true, false, kImpulse, true},
      {"contact record at the next sync, wakes on contact", true, true, kContact, true},
      {"contact record at the next sync, does not wake on contact", false, true, kContact, false},
  };
  const double g = 9.81;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RigidBody body(&world_, &scene_);
    BaseContainer bc = Tag({{kObstacleMass, GeData(1.0)}, {kObstacleWakeOnContact, GeData(c.wakeOnContact)}});
    body.ReadSettings(&bc);
    ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1), MatrixMove(Vector(0, 10, 0))), false));
    body.ReadSettings(&bc);  // as every frame does: the mass no longer counts as changed
    if (c.asleep) {
      body.body->setActivationState(ISLAND_SLEEPING);  // those that wake on contact start so anyway
      // Asleep, gravity does not move it.
      for (int frame = 0; frame < 10; ++frame) world_.StepSimulation(1.0 / 30.0, 10, V(0, -g, 0));
      // A sleeping body is not integrated at all, so its height is compared without a real
      // tolerance.
      ASSERT_DOUBLE_EQ(body.GetHostMatrix().off.y, 10.0);
    } else {
      // Needed because a body that wakes on contact starts asleep.
      body.body->activate(true);
    }

    if (c.record == kImpulse) {
      // An impulse record wakes the body at once, while a contact record takes effect at the next
      // ApplySettings, as the other branch shows.
      body.AddImpulseRecord(RigidBodyImpulse{V(0, 9.5, 0), V(0, -1, 0)});
      EXPECT_EQ(body.impulses.size(), 1u);
    } else {
      body.AddContactRecord(RigidBodyContact());
      EXPECT_EQ(body.body->getActivationState(), ISLAND_SLEEPING);  // the record alone changes nothing
      body.ApplySettings(false, false);
    }
    EXPECT_EQ(body.body->getActivationState(), c.awake ? ACTIVE_TAG : ISLAND_SLEEPING);
    // Awake, it falls freely for the next second.
    for (int frame = 0; frame < 30; ++frame) world_.StepSimulation(1.0 / 30.0, 10, V(0, -g, 0));
    // The recorded impulse of -1 is not applied: on mass 1 it would add 1 unit to the fall of
    // 4.905 in that second, far outside the tolerance of 0.049.
    EXPECT_NEAR(10.0 - body.GetHostMatrix().off.y, c.awake ? g / 2.0 : 0.0, 0.01 * g / 2.0);

    body.ClearPendingRecords();
    EXPECT_TRUE(body.impulses.empty());
    EXPECT_TRUE(body.contacts.empty());
  }
}

TEST_F(RigidBodyTest, ForceAtAPointAcceleratesTheCentreAndTurnsTheBodyAboutIt) {
  enum Apply { kForceAtPoint, kImpulseAtOffset };
  struct Case {
    const char* name;
    Apply apply;
    V offset;  // of the point from the body's centre, host convention
    bool turns;  // angular factor 1, else 0
  };
  const Case cases[] = {
      {"at the centre", kForceAtPoint, V(0, 0, 0), true},
      {"along the force's own line", kForceAtPoint, V(0, 0.5, 0), true},
      {"at the +x face", kForceAtPoint, V(0.5, 0, 0), true},
      {"at the -z face", kForceAtPoint, V(0, 0, -0.5), true},
      {"at a corner", kForceAtPoint, V(0.5, 0.5, 0.5), true},
      {"no turning with angular factor 0", kForceAtPoint, V(0.5, 0, 0), false},
      {"an impulse at an offset", kImpulseAtOffset, V(0.5, 0.5, -0.5), true},
  };
  const double mass = 2.0, dt = 0.1;
  const V force(0, 4, 0);
  const V centre(1, 2, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RigidBody body(&world_, &scene_);
    const double a = c.turns ? 1.0 : 0.0;
    BaseContainer bc = Tag({{kObstacleMass, GeData(mass)}, {kObstacleAngularFactor, GeData(Vector(a, a, a))}});
    body.ReadSettings(&bc);
    ASSERT_TRUE(body.Create(MakeBoxMesh(Vector(1, 1, 1), MatrixMove(Vector(centre.x, centre.y, centre.z))), false));
    // The cube's inertia is the same about every axis through its centre.
    btVector3 inertia;
    body.shape->calculateLocalInertia(btScalar(mass), inertia);
    ASSERT_FLOAT_EQ(inertia.x(), inertia.y());
    ASSERT_FLOAT_EQ(inertia.x(), inertia.z());
    // The force takes a world point, the impulse an offset from the centre. Multiplying by dt
    // gives the impulse the same momentum that the force delivers during the single step below.
    if (c.apply == kForceAtPoint) body.ApplyForceAtPoint(force, centre + c.offset);
    else body.ApplyImpulseAtOffset(force * dt, c.offset);
    world_.StepSimulation(dt, 1, kNoGravity);
    // The centre takes F dt / m wherever the point; the point also turns about the centre with
    // w = (r x F) dt / I, so it moves by (r x F) x r dt / I = (F r.r - r (r.F)) dt / I on top,
    // whichever the handedness of the frame.
    ExpectNear(HostVelocity(body), force * (dt / mass), 1e-6);
    const V r = c.offset;
    const V turn = c.turns ? (force * Dot(r, r) - r * Dot(r, force)) * (dt / double(inertia.x())) : V();
    // Bullet returns v + w x r here, with r measured from the centre along the world's axes, so
    // the offset goes in without the centre added.
    const V atPoint = BulletToHostVec(body.body->getVelocityInLocalPoint(HostToBulletVector(r)));
    ExpectNear(atPoint, force * (dt / mass) + turn, 1e-5);
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL
