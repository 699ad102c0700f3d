/*
 * Drives mesh nodes through a host document and a scene, then compares the engine's mesh, pivot,
 * velocities and Bullet body with values worked out by hand. A test adds host objects, mesh nodes
 * and optional obstacle tags first, then steps frames in ascending order, because motion is
 * measured from the previous update and bodies are built at the start. Where results per substep
 * matter, the scene gets a factory that makes a logging subclass of the mesh, whose static logs
 * outlive each scene and are cleared before each recording. Expected lengths follow from 100 host
 * units being one simulation unit.
 */
#include "geometry/mesh_node.h"

#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <map>
#include <tuple>

#include "geometry/bullet_convert.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"

namespace {

using namespace mesh_fixture;
using geometry_test::MakeBoxObject;
using V = Vec3D<double>;

// Compares each component on its own, so a failure names the axis; eps is an absolute bound, not a
// relative one.
void ExpectNear(const V& a, const V& b, double eps) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

// A mesh that logs its imports and its pivot after every update, by (frame, substep).
class TrackingMesh : public Mesh {
 public:
  using Mesh::Mesh;
  struct Import {
    LONG frame, substep;
    int mode;
  };
  // Static because the scene creates the nodes itself, leaving a test no instance to hand a log
  // to. All instances write to the same two containers, so a test that reads them by frame and
  // substep should have one tracked node.
  static inline std::vector<Import> imports;
  static inline std::map<std::pair<LONG, LONG>, V> pivots;

  // Repeated here so that CloneAs sees the derived type; the inherited version would be
  // instantiated for Mesh and a copy would stop logging.
  iBase* Clone() const override { return CloneAs(*this); }
  int ImportGeometry(const GridSpace& placement, BaseDocument* doc, const FrameController& frames, float timeOffset,
                     int mode, BaseThread* thread, const V& scale, bool useGivenMatrix, const Matrix& matrix) override {
    // Logged before the base call, so an import that finds no object or no change is counted too.
    imports.push_back({frameTime_->frame, frameTime_->substepNumber, mode});
    return Mesh::ImportGeometry(placement, doc, frames, timeOffset, mode, thread, scale, useGivenMatrix, matrix);
  }
  void Prepare(int flags) override {
    Mesh::Prepare(flags);
    // Read after the base update, so this is the placement the substep ends with. A second update
    // of the same substep overwrites the first.
    pivots[{frameTime_->frame, frameTime_->substepNumber}] = GetPivot();
  }
  static void Clear() {
    imports.clear();
    pivots.clear();
  }
};

// Maps the mesh plug-in id to the logging class, so a scene given this factory builds it wherever
// it would build a plain mesh.
constexpr EngineClassRow kTrackingRows[] = {{kMeshNode, MakeEngineObject<TrackingMesh>}};
const EngineFactory& TrackingFactory() {
  static const EngineFactory factory(kTrackingRows);
  return factory;
}

// The box is 200 host units wide and centred at x = 300, so it spans 200 to 400, which is 2 to 4
// in simulation units.
TEST(MeshNode, AtTheRootDefaultsHundredHostUnitsAreOneSimulationUnit) {
  MeshScene f;
  PolygonObject* box = f.AddGeometry(MakeBoxObject(Vector(200, 200, 200)), MatrixMove(Vector(300, 0, 0)));
  BaseObject* node = f.AddMeshNode(box);
  ASSERT_TRUE(f.Frame(0));
  Mesh* mesh = f.MeshOf(node);
  ASSERT_NE(mesh, nullptr);
  EXPECT_TRUE(mesh->HasState(kStateDataReady));
  // To the precision of the single-precision cell size the scale comes from.
  ExpectNear(mesh->GetPivot(), V(3, 0, 0), 1e-7);
  // Six quads split in two give 12 triangles, while the polygon map still counts the 6 host
  // polygons.
  EXPECT_EQ(mesh->GetMesh().GetTriangleCount(), 12);
  EXPECT_EQ(mesh->GetMesh().GetPolygonMap().GetCount(), 6u);
  ExpectNear(mesh->GetMesh().GetBoundsMin(), V(2, -1, -1), 1e-7);
  ExpectNear(mesh->GetMesh().GetBoundsMax(), V(4, 1, 1), 1e-7);
  // One quad, two triangles (a, b, c) and (a, c, d).
  EXPECT_EQ(mesh->GetMesh().GetTriangles()[0], VecInt3D(0, 2, 3));
  // With the first quad as a = 0, b = 2, c = 3, d = 1, the split gives (0, 2, 3) and then (0, 3,
  // 1). Both keep the quad's winding.
  EXPECT_EQ(mesh->GetMesh().GetTriangles()[1], VecInt3D(0, 3, 1));
  EXPECT_EQ(mesh->GetTypeId(), 95);
  EXPECT_EQ(mesh->GetCategory(), 2);
}

TEST(MeshNode, StillObjectIsImportedOnlyAtTheFirstSubstepAndDoesNotMove) {
  TrackingMesh::Clear();
  MeshScene f(&TrackingFactory());
  f.FixedSubsteps(4);
  PolygonObject* box = f.AddGeometry(MakeBoxObject(Vector(100, 100, 100)));
  BaseObject* node = f.AddMeshNode(box);
  ASSERT_TRUE(f.Frames(0, 4));
  // Without this check the loop below would pass on an empty log.
  ASSERT_FALSE(TrackingMesh::imports.empty());
  for (const auto& i : TrackingMesh::imports) {
    EXPECT_LE(i.substep, 1) << "frame " << i.frame;
    EXPECT_EQ(i.mode, 0);
  }
  // Started at non-zero values, so the zeros expected below must have been written by the call.
  V linear(1, 1, 1), angular(1, 1, 1);
  f.MeshOf(node)->GetRigidVelocities(linear, angular);
  EXPECT_EQ(linear, V());
  EXPECT_EQ(angular, V());
}

TEST(MeshNode, MovingObjectIsEvaluatedAtEverySubstepTime) {
  TrackingMesh::Clear();
  MeshScene f(&TrackingFactory());
  f.FixedSubsteps(4);
  PolygonObject* box = f.AddGeometry(MakeBoxObject(Vector(100, 100, 100)));
  // 10 host units (0.1 simulation units) along x per frame.
  box->SetTransformKey({BaseTime(0, 30), Vector(0, 0, 0), Vector()});
  box->SetTransformKey({BaseTime(30, 30), Vector(300, 0, 0), Vector()});
  BaseObject* node = f.AddMeshNode(box);
  for (LONG frame = 0; frame <= 3; ++frame) {
    // The host has to evaluate its animation at this frame before the scene runs, so that the
    // object stands where its keys put it.
    f.doc.doc()->SetTime(BaseTime(frame, 30));
    f.doc.doc()->ExecutePasses(nullptr, TRUE, FALSE, FALSE, 0);
    ASSERT_TRUE(f.Frame(frame));
  }
  for (LONG substep = 1; substep <= 4; ++substep) {
    SCOPED_TRACE(substep);
    ASSERT_TRUE(TrackingMesh::pivots.count({3, substep}));
    const V pivot = TrackingMesh::pivots[{3, substep}];
    // Frame 3 covers the way from 0.2 (frame 2) to 0.3 (frame 3) in four steps of 0.025: substep 1
    // ends at 0.225 and substep 4 exactly at the frame's own position.
    EXPECT_NEAR(pivot.x, 0.2 + 0.025 * double(substep), 1e-7);
  }
  int atFrame3 = 0;
  for (const auto& i : TrackingMesh::imports)
    if (i.frame == 3) {
      ++atFrame3;
      // Mode 1 evaluates a copy of the object at the substep's time; mode 0 would see the same
      // host state four times.
      EXPECT_EQ(i.mode, 1);
    }
  EXPECT_EQ(atFrame3, 4);
  Mesh* mesh = f.MeshOf(node);
  V linear, angular;
  mesh->GetRigidVelocities(linear, angular);
  // The rigid velocity is the displacement of one update, 0.1 / 4 = 0.025, not a speed per second.
  // Without rotation, each point gets the same value, however far it is from the pivot.
  ExpectNear(linear, V(0.025, 0, 0), 1e-8);
  ExpectNear(mesh->GetPointVelocity(V(5, 5, 5)), V(0.025, 0, 0), 1e-8);
}

TEST(MeshNode, PointCountChangeZeroesVertexVelocities) {
  MeshScene f;
  f.FixedSubsteps(1);
  PolygonObject* box = f.AddGeometry(MakeBoxObject(Vector(100, 100, 100)));
  BaseObject* node = f.AddMeshNode(box);
  hostkit::SetParam(node, Mesh::kParamVertexVelocities, GeData(TRUE));
  for (LONG frame = 0; frame <= 2; ++frame) {
    box->SetMg(MatrixMove(Vector(10.0 * frame, 0, 0)));
    ASSERT_TRUE(f.Frame(frame));
  }
  Mesh* mesh = f.MeshOf(node);
  // Vertex velocities are per second, unlike the rigid ones: 10 host units per frame are 0.1 units
  // in 1/30 s, which gives 3.0.
  for (const MeshProperty& p : mesh->GetMesh().GetProperties()) ExpectNear(p.GetVelocity(), V(3.0, 0, 0), 1e-6);

  // The box goes from 8 points to 10, so its vertices no longer pair up with those of the previous
  // mesh. The object still moves its usual 10 host units in this frame, so the zeros below come
  // from the changed count and not from standing still.
  box->ResizeObject(10, 6);
  box->GetPointW()[8] = Vector(1, 2, 3);
  box->SetMg(MatrixMove(Vector(30, 0, 0)));
  ASSERT_TRUE(f.Frame(3));
  ASSERT_EQ(mesh->GetMesh().GetVertexCount(), 10);
  for (const MeshProperty& p : mesh->GetMesh().GetProperties()) EXPECT_EQ(p.GetVelocity(), V());
}

TEST(MeshNode, NewPolygonsOverUnmovedPointsGiveNewTriangles) {
  MeshScene f;
  PolygonObject* quad = PolygonObject::Alloc(4, 1);
  for (int i = 0; i < 4; ++i) quad->GetPointW()[i] = geometry_test::BoxCorner(i) * 100.0;
  quad->GetPolygonW()[0] = CPolygon(0, 1, 3, 2);
  f.AddGeometry(quad);
  BaseObject* node = f.AddMeshNode(quad);
  ASSERT_TRUE(f.Frames(0, 1));
  Mesh* mesh = f.MeshOf(node);
  EXPECT_EQ(mesh->GetMesh().GetTriangles()[1], VecInt3D(0, 3, 2));
  quad->GetPolygonW()[0] = CPolygon(1, 3, 2, 0);
  // Polygons written directly need this message for the host to register the change; the points
  // and the matrix stay as they were, so nothing else signals it.
  quad->Message(MSG_UPDATE);
  ASSERT_TRUE(f.Frame(2));
  // The quad now starts at another corner: (1, 3, 2, 0) splits into (1, 3, 2) and (1, 2, 0).
  EXPECT_EQ(mesh->GetMesh().GetTriangles()[0], VecInt3D(1, 3, 2));
  EXPECT_EQ(mesh->GetMesh().GetTriangles()[1], VecInt3D(1, 2, 0));
}

TEST(MeshNode, WithoutObstacleTagNoBodyAndNoExtraDataKind) {
  MeshScene f;
  PolygonObject* box = f.AddGeometry(MakeBoxObject(Vector(100, 100, 100)));
  BaseObject* plain = f.AddMeshNode(box, "plain");
  BaseObject* obstacle = f.AddMeshNode(box, "obstacle");
  f.AddObstacle(obstacle);
  ASSERT_TRUE(f.Frames(0, 1));
  Mesh* a = f.MeshOf(plain);
  Mesh* b = f.MeshOf(obstacle);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->HasDataFlag(kDataBitExtraData));
  EXPECT_TRUE(a->HasDataFlag(kDataBitMesh));
  // The settings record exists even without a tag; only the Bullet body inside it is null. That is
  // why the kind can still be asked for and reads as static.
  EXPECT_EQ(a->GetRigidBody()->body, nullptr);
  EXPECT_TRUE(a->IsStaticRigidBody());
  EXPECT_FALSE(a->IsDynamicRigidBody());
  EXPECT_FALSE(a->IsKinematicRigidBody());
  EXPECT_DOUBLE_EQ(a->GetInverseMass(), 1.0);
  EXPECT_EQ(a->GetInverseInertiaLocal(), V());
  EXPECT_TRUE(b->HasDataFlag(kDataBitExtraData));
  EXPECT_NE(b->GetRigidBody()->body, nullptr);
  EXPECT_TRUE(b->IsStaticRigidBody());  // the tag's default mass 0
  std::vector<iBase*> withExtra;
  f.scene->CollectMeshesWithExtraData(nullptr, withExtra, false);
  EXPECT_EQ(withExtra, std::vector<iBase*>{b});
}

TEST(MeshNode, MeshWithoutVerticesKeepsTheInvertedBox) {
  Mesh mesh;
  // No points means nothing shrinks the box from its starting extremes, so minimum stays above
  // maximum and a caller can recognise it as empty.
  mesh.UpdateBounds();
  EXPECT_EQ(mesh.GetMesh().GetBoundsMin(), V(DBL_MAX, DBL_MAX, DBL_MAX));
  EXPECT_EQ(mesh.GetMesh().GetBoundsMax(), V(-DBL_MAX, -DBL_MAX, -DBL_MAX));
  // This is the fallback when the record itself is absent, and it differs from the zero vector
  // that a mesh with a record but no obstacle tag returns.
  EXPECT_EQ(mesh.GetInverseInertiaLocal(), V(1, 1, 1));  // no rigid body at all
  EXPECT_DOUBLE_EQ(mesh.GetRigidDensity(), 1.0);
}

TEST(MeshNode, FreeBoxFallsHalfGTSquaredAndComesToRestOnAStaticPlane) {
  MeshScene f;
  f.FixedSubsteps(1);
  PolygonObject* plane = PolygonObject::Alloc(4, 1);
  const Vector corners[4] = {Vector(-500, 0, -500), Vector(-500, 0, 500), Vector(500, 0, 500), Vector(500, 0, -500)};
  for (int i = 0; i < 4; ++i) plane->GetPointW()[i] = corners[i];
  plane->GetPolygonW()[0] = CPolygon(0, 1, 2, 3);
  f.AddGeometry(plane, Matrix(), "plane");
  // No mass is given, so the default of 0 makes the ground a static body.
  f.AddObstacle(f.AddMeshNode(plane, "ground"));
  const Matrix start = MatrixMove(Vector(0, 600, 0));
  PolygonObject* box = f.AddGeometry(MakeBoxObject(Vector(100, 100, 100)), start, "box");
  BaseObject* node = f.AddMeshNode(box, "falling");
  f.AddObstacle(node, {{kObstacleMass, GeData(1.0)}});

  // Frame 1 builds the bodies; frames 2 to 31 step one second.
  ASSERT_TRUE(f.Frames(0, 31));
  Mesh* mesh = f.MeshOf(node);
  ASSERT_TRUE(mesh->IsDynamicRigidBody());
  // The drop starts at 600 host units, 6.0 in simulation units. After one second it should have
  // fallen 4.905, to about 1.095, which is still clear of the resting height of 0.5, so the plane
  // has not yet affected the result.
  const double fallen = 6.0 - mesh->GetPivot().y;
  EXPECT_NEAR(fallen, 9.81 / 2.0, 0.01 * 9.81 / 2.0);
  EXPECT_NEAR(box->GetMg().off.y, 100.0 * mesh->GetPivot().y, 1e-3);  // written back to the host

  ASSERT_TRUE(f.Frames(32, 150));
  // At rest the pivot sits half an edge above the plane: 0.5 units, or 50 host units.
  EXPECT_NEAR(mesh->GetPivot().y, 0.5, 0.02);
  EXPECT_LT(mesh->GetRigidBody()->body->getLinearVelocity().length(), 0.01f);
  EXPECT_NEAR(box->GetMg().off.y, 50.0, 2.0);

  // Back at the start the host object stands where it started.
  ASSERT_TRUE(f.Frame(0));
  EXPECT_EQ(box->GetMg(), start);
}

TEST(MeshNode, RecordedMatricesReplayAtEverySubstep) {
  TrackingMesh::Clear();
  MeshScene f(&TrackingFactory());
  f.FixedSubsteps(4);
  PolygonObject* box = f.AddGeometry(MakeBoxObject(Vector(100, 100, 100)), MatrixMove(Vector(0, 500, 0)));
  BaseObject* node = f.AddMeshNode(box);
  BaseTag* tag = f.AddObstacle(node, {{kObstacleMass, GeData(1.0)},
                                      {kObstacleRecord, GeData(TRUE)},
                                      {kObstacleRecordEverySubstep, GeData(TRUE)},
                                      {kObstaclePlayBack, GeData(FALSE)}});
  ASSERT_TRUE(f.Frames(0, 6));
  // A copy, not a reference, since the log is cleared before the replay.
  const auto recorded = TrackingMesh::pivots;
  // Recording every substep stores four samples for a frame of four substeps.
  EXPECT_EQ(f.MeshOf(node)->GetMatrixCache().GetFrameSamples(4).size(), 4u);
  EXPECT_LT(recorded.at({6, 4}).y, recorded.at({3, 4}).y);  // it fell

  // Switching to playback turns the body from dynamic to kinematic: its placement then comes from
  // the matrix cache instead of the physics step.
  tag->GetDataInstance()->SetBool(kObstaclePlayBack, TRUE);
  TrackingMesh::Clear();
  ASSERT_TRUE(f.Frames(0, 6));
  Mesh* mesh = f.MeshOf(node);
  EXPECT_TRUE(mesh->IsKinematicRigidBodyWithOption());
  for (LONG frame = 2; frame <= 6; ++frame)
    for (LONG substep = 1; substep <= 4; ++substep) {
      SCOPED_TRACE(testing::Message() << frame << ":" << substep);
      ASSERT_TRUE(TrackingMesh::pivots.count({frame, substep}));
      ExpectNear(TrackingMesh::pivots[{frame, substep}], recorded.at({frame, substep}), 1e-9);
    }
}

TEST(MeshNode, CopiesBuildTheirOwnBodyInTheirOwnWorld) {
  MeshScene f;
  PolygonObject* box = f.AddGeometry(MakeBoxObject(Vector(100, 100, 100)), MatrixMove(Vector(0, 500, 0)));
  BaseObject* node = f.AddMeshNode(box);
  f.AddObstacle(node, {{kObstacleMass, GeData(1.0)}});
  ASSERT_TRUE(f.Frames(0, 5));
  Mesh* source = f.MeshOf(node);
  ASSERT_NE(source->GetRigidBody()->body, nullptr);

  TolumScene copy(*f.scene);
  auto* mesh = dynamic_cast<Mesh*>(copy.FindObject(node, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeMesh));
  ASSERT_NE(mesh, nullptr);
  ASSERT_NE(mesh, source);
  EXPECT_EQ(mesh->GetRigidBody()->body, nullptr);  // nothing of the source's world is shared

  // The order matters: the tag's settings must reach the copy's body before Prepare builds it, and
  // the dirty flag forces the update although no frame is running.
  mesh->UpdateDerived(0);
  mesh->SetState(kStateDirty, true);
  mesh->Prepare(0);
  btRigidBody* own = mesh->GetRigidBody()->body;
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, source->GetRigidBody()->body);
  auto* world = dynamic_cast<BulletWorld*>(copy.GetPhysicsWorld());
  ASSERT_NE(world, nullptr);
  // Exactly one object shows that the copy's world holds its own body and nothing carried over
  // from the source.
  EXPECT_EQ(world->GetDynamicsWorld()->getNumCollisionObjects(), 1);
  // The new body takes over the speed the source had reached while falling, so the copy continues
  // the motion rather than starting from rest.
  ExpectNear(BulletToHostVec(own->getLinearVelocity()),
             BulletToHostVec(source->GetRigidBody()->body->getLinearVelocity()), 1e-6);
}

TEST(MeshNode, CloneMemberImportsWithItsCloneMatrixAndNeverWritesBack) {
  MeshScene f;
  f.FixedSubsteps(1);
  const Matrix start = MatrixMove(Vector(0, 500, 0));
  PolygonObject* box = f.AddGeometry(MakeBoxObject(Vector(100, 100, 100)), start);
  BaseObject* node = f.AddMeshNode(box);
  f.AddObstacle(node, {{kObstacleMass, GeData(1.0)}});
  ASSERT_TRUE(f.Frame(0));
  Mesh* mesh = f.MeshOf(node);
  ASSERT_NE(mesh, nullptr);

  // What the multi-mesh does for its members after their links are resolved.
  auto asMember = [&] {
    mesh->SetTag(0);
    // Link resolution puts back the object's own matrix and a scale of (1, 1, 1), so the clone
    // placement has to be set after it. A failed assertion here leaves only the lambda, not the
    // test.
    ASSERT_TRUE(mesh->ResolveLinks(0));
    mesh->SetCloneMember(3, nullptr, MatrixMove(Vector(200, 500, 0)), V(2, 1, 1));
    mesh->SetState(kStateDirty, true);
  };
  asMember();
  mesh->Prepare(0);
  ExpectNear(mesh->GetPivot(), V(2, 5, 0), 1e-7);
  // The half edge of 0.5 doubles along x, so the box reaches 2 + 1 = 3 there, and 5.5 and 0.5 on
  // the unscaled axes.
  ExpectNear(mesh->GetMesh().GetBoundsMax(), V(3, 5.5, 0.5), 1e-7);  // the clone scale widens x
  EXPECT_EQ(mesh->GetCloneId(), 3);

  // Falling as a dynamic body, it leaves the host object where it is.
  for (LONG frame = 1; frame <= 10; ++frame) {
    f.doc.doc()->SetTime(BaseTime(frame, 30));
    ASSERT_TRUE(f.scene->ExecuteFrame(nullptr, false));
  }
  ASSERT_TRUE(mesh->IsDynamicRigidBody());
  // Nine frames of free fall, 0.3 s, already take 9.81 * 0.09 / 2, about 0.44 units, off the
  // starting height of 5.
  EXPECT_LT(mesh->GetPivot().y, 4.9);
  EXPECT_EQ(box->GetMg(), start);
}

}  // namespace

// What a mesh keeps for its next frame: a body in the physics world (made only at the start), or,
// for a mesh that moved, the placement its next motion is measured from. No cache holds either.
TEST(MeshNode, CarriesItsBodyAndThePlacementOfAMoveIntoTheNextFrame) {
  enum Kind { kStill, kMoving, kStaticBody, kDynamicBody };
  const struct {
    const char* what;
    Kind kind;
    bool carries;
  } cases[] = {
      {"still, no body", kStill, false},
      {"moving", kMoving, true},
      {"still, static body", kStaticBody, true},
      {"dynamic body", kDynamicBody, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so no body or placement from the previous case can affect the
    // answer.
    MeshScene f;
    f.FixedSubsteps(1);
    PolygonObject* box = f.AddGeometry(MakeBoxObject(Vector(100, 100, 100)));
    if (c.kind == kMoving) {
      box->SetTransformKey({BaseTime(0, 30), Vector(0, 0, 0), Vector()});
      box->SetTransformKey({BaseTime(30, 30), Vector(300, 0, 0), Vector()});
    }
    BaseObject* node = f.AddMeshNode(box);
    // Even a body that never moves counts as carried state, because it is made in the world only
    // at the start and a later frame could not recreate it.
    if (c.kind == kStaticBody) f.AddObstacle(node);
    if (c.kind == kDynamicBody) f.AddObstacle(node, {{kObstacleMass, GeData(1.0)}});
    for (LONG frame = 0; frame <= 2; ++frame) {
      f.doc.doc()->SetTime(BaseTime(frame, 30));
      f.doc.doc()->ExecutePasses(nullptr, TRUE, FALSE, FALSE, 0);
      ASSERT_TRUE(f.Frame(frame));
    }
    const Mesh* mesh = f.MeshOf(node);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->CarriesState(), c.carries);
    // Expected in all four cases, including the still mesh that carries nothing.
    EXPECT_FALSE(mesh->IsHeld({}));
  }
}
