/*
 * Runs the operator against a real Bullet body, with fake volumes and forces whose values are
 * known in advance. The RigidForces fixture builds a scene with one dynamic mesh, links the fakes
 * into the operator's lists through their host nodes, and drives the operator's steps by hand in
 * the order they depend on. Results are read from two sides: what the fake force saw and counted,
 * and the total force and torque the body collected. The last test leaves out the fixture and lets
 * the scene create and update the operator itself.
 */
#include "geometry/rigid_forces.h"

#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/volume_access.h"
#include "geometry/bullet_convert.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"

namespace {

using namespace mesh_fixture;
using V = Vec3D<double>;

constexpr LONG kRigidForcesNode = 1300123;

// A volume of a mesh: a corner-sampled 3 x 3 x 3 distance grid of cell size 0.5, or none.
class FakeVolume : public iObject, public iVolumeAccess {
 public:
  FakeVolume(BaseObject* host, TolumScene* scene, Mesh* mesh, bool withGrid) : iObject(host, scene) {
    if (mesh) ports_.SetPort(0, mesh);
    if (withGrid) {
      // Three corner samples at a spacing of 0.5 span a length of 1 along each axis, starting at
      // the origin.
      grid_ = EGrid<double, double>::Create(VecInt3D(3, 3, 3), V(1, 1, 1), 0.5f, 14, V());
      // 10 lies far outside the band of one cell size (0.5), so in mode 2 no cell counts until a
      // test writes its own distances.
      grid_->FillCells(10.0);
    }
  }
  // The volume owns grid_ through a raw pointer; a copy would free the same grid twice.
  FakeVolume(const FakeVolume&) = delete;
  ~FakeVolume() override { gDelete(grid_); }
  int GetCategory() const override { return kCategoryGeometry; }
  int GetTypeId() const override { return kTypeVolumeBase; }
  // ResolveLinks needs both bits: it collects objects by the extra-data bit and then keeps those
  // with the volume bit.
  void GetDataFlags(ULONG& mask) const override { mask |= (1u << kDataBitVolume) | (1u << kDataBitExtraData); }
  iBase* Clone() const override { return nullptr; }
  const EGrid<double, double>* GetDistanceGrid() const override { return grid_; }
  const V& GetBoundsCenter() const override { return center_; }
  const iBase::iPortData& GetPorts() const override { return ports_; }

  EGrid<double, double>* grid_ = nullptr;
  // The three components differ, so a swapped axis shows up in the sampled position.
  V center_{0.25, 0.5, 0.75};
  iBase::iPortData ports_;
};

// A particle force that adds a fixed vector to every sample and keeps the last one it saw.
class FakeForce : public iObject {
 public:
  FakeForce(BaseObject* host, TolumScene* scene, V push) : iObject(host, scene), push_(push) {}
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return nullptr; }
  void Execute(EvaluationThreadData& data) override {
    RigidForceSample* s = AsForceRecord(data);
    ASSERT_NE(s, nullptr);
    s->particle.accumulator += push_;
    // Copied after the push, so `last` holds the accumulator including this force's own share.
    last = *s;
    ++calls;
  }
  V push_;
  RigidForceSample last;
  std::atomic<int> calls{0};
};

// A scene with one dynamic mesh body, and the operator's host node.
struct RigidForces {
  explicit RigidForces(BaseObject* geometry) {
    f.FixedSubsteps(1);
    f.AddGeometry(geometry, MatrixMove(Vector(0, 500, 0)), "geometry");
    meshNode = f.AddMeshNode(geometry);
    f.AddObstacle(meshNode, {{kObstacleMass, GeData(1.0)}});
    EXPECT_TRUE(f.Frames(0, 1));
    mesh = f.MeshOf(meshNode);
    EXPECT_TRUE(mesh && mesh->IsDynamicRigidBody());
    // The frames just run may have left force on the body. Clearing it makes the totals contain
    // only what the operator adds.
    mesh->GetRigidBody()->body->clearForces();
    opNode = f.doc.Add(Onull, "forces");
  }
  // Unless `source` is given, each volume is built from the fixture's one mesh, so several volumes
  // all push the same body.
  FakeVolume* AddVolume(bool withGrid = true, Mesh* source = nullptr) {
    BaseObject* host = f.doc.Add(Onull, "volume");
    auto* v = new FakeVolume(host, f.scene.get(), source ? source : mesh, withGrid);
    EXPECT_TRUE(f.scene->AddObject(kCategoryGeometry, v));
    // The list holds the host node, not the engine object; ResolveLinks finds the object through
    // the scene.
    hostkit::AddToList(opNode, Bullet_VelocityEmitter::kParamVolumes, host);
    return v;
  }
  FakeForce* AddForce(V push) {
    BaseObject* host = f.doc.Add(Onull, "force");
    auto* force = new FakeForce(host, f.scene.get(), push);
    EXPECT_TRUE(f.scene->AddObject(kCategoryForce, force));
    hostkit::AddToList(opNode, Bullet_VelocityEmitter::kParamForces, host);
    return force;
  }
  // One stage run of the operator in `mode` with `threads` workers.
  void Run(Bullet_VelocityEmitter& op, LONG mode, LONG threads = 1) {
    // `threads` sets only how many Execute calls are made. PrepareExecute deals the volumes by the
    // scene's own thread count, so the two must agree when there are several volumes; a single
    // volume always lands in list 0, which the default of one call covers.
    hostkit::SetParam(opNode, Bullet_VelocityEmitter::kParamMode, GeData(mode));
    ASSERT_TRUE(op.ReadParameters(0));
    ASSERT_TRUE(op.ResolveLinks(0));
    // Nothing here calls SyncDirtyState, so the dirty state is set by hand. Without it
    // PrepareExecute returns early and modes 1 and 2 have no lists to work from.
    op.SetState(kStateDirty, true);
    op.Prepare(0);
    op.PrepareExecute(0);
    // The workers run one after another on the calling thread, each with its own index.
    for (LONG t = 0; t < threads; ++t) {
      EvaluationThreadData data;
      data.threadIndex = t;
      data.lastThread = t == threads - 1;
      op.Execute(data);
    }
  }
  V TotalForce() const { return BulletToHostVec(mesh->GetRigidBody()->body->getTotalForce()); }
  // Left in Bullet's own vector type, so tests convert their expected torque to Bullet instead.
  btVector3 TotalTorque() const { return mesh->GetRigidBody()->body->getTotalTorque(); }

  MeshScene f;
  BaseObject* meshNode = nullptr;
  BaseObject* opNode = nullptr;
  Mesh* mesh = nullptr;
};

void ExpectNear(const V& a, const V& b, double eps) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

TEST(RigidForces, WithoutForcesOrVolumesNotReady) {
  // Round 0 has a volume but no force, round 1 a force but no volume; either gap must keep Prepare
  // from setting the ready state.
  for (int missing = 0; missing < 2; ++missing) {
    RigidForces r(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
    FakeForce* force = nullptr;
    if (missing == 0)
      r.AddVolume();
    else
      force = r.AddForce(V(1, 0, 0));
    Bullet_VelocityEmitter op(r.opNode, r.f.scene.get());
    r.Run(op, 0);
    EXPECT_FALSE(op.HasState(kStateDataReady)) << missing;
    EXPECT_EQ(r.TotalForce(), V());
    if (force) {
      EXPECT_EQ(force->calls, 0);
    }
  }
}

TEST(RigidForces, ModeZeroSamplesEachVolumeCentreOnce) {
  RigidForces r(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
  FakeVolume* v = r.AddVolume();
  r.AddVolume(false);  // no grid: skipped
  FakeForce* force = r.AddForce(V(0, 5, 0));
  Bullet_VelocityEmitter op(r.opNode, r.f.scene.get());
  EXPECT_EQ(op.GetPriority(), 20);
  EXPECT_TRUE(op.RunsInStage(kStageEmitters));
  r.Run(op, 0);
  EXPECT_TRUE(op.IsSerial());
  // The volume without a grid still takes a port, because the grid is looked at only in Execute.
  // That is why two volumes give one force call.
  EXPECT_EQ(op.GetPortData().volumeCount, 2);
  EXPECT_EQ(force->calls, 1);
  EXPECT_EQ(force->last.particle.position, v->center_);
  ExpectNear(force->last.particle.hostPosition, V(25, 50, 75), 1e-4);  // 100 host units per simulation unit
  EXPECT_EQ(force->last.kind, RigidForceSample::kParticle);
  EXPECT_EQ(force->last.group, nullptr);
  EXPECT_EQ(force->last.particle.type, 255);
  EXPECT_EQ(force->last.particle.index, -1);
  EXPECT_DOUBLE_EQ(force->last.particle.weight, 1.0);
  ExpectNear(r.TotalForce(), V(0, 5, 0), 1e-6);
  EXPECT_LT(r.TotalTorque().length(), 1e-6f);  // a central force
}

TEST(RigidForces, ModeOneGivesEachOfFourVerticesAQuarter) {
  PolygonObject* tetra = PolygonObject::Alloc(4, 4);
  const Vector p[4] = {Vector(0, 0, 0), Vector(100, 0, 0), Vector(0, 100, 0), Vector(0, 0, 100)};
  for (int i = 0; i < 4; ++i) tetra->GetPointW()[i] = p[i];
  tetra->GetPolygonW()[0] = CPolygon(0, 2, 1);
  tetra->GetPolygonW()[1] = CPolygon(0, 1, 3);
  tetra->GetPolygonW()[2] = CPolygon(0, 3, 2);
  tetra->GetPolygonW()[3] = CPolygon(1, 2, 3);
  RigidForces r(tetra);
  r.AddVolume();
  FakeForce* force = r.AddForce(V(0, 8, 0));
  Bullet_VelocityEmitter op(r.opNode, r.f.scene.get());
  r.Run(op, 1);
  EXPECT_FALSE(op.IsSerial());
  EXPECT_EQ(force->calls, 4);
  ExpectNear(r.TotalForce(), V(0, 8, 0), 1e-5);
  // Four quarters at the vertices: the torque of the whole force at their mean.
  btVector3 expected(0, 0, 0);
  // Bullet measures torque about the centre of mass, so the lever arms below start there.
  const btVector3 centre = r.mesh->GetRigidBody()->body->getCenterOfMassPosition();
  for (const V& v : r.mesh->GetMesh().GetVertices())
    expected += (HostToBulletVector(v) - centre).cross(HostToBulletVector(V(0, 2, 0)));
  // Guards the comparison that follows: if the expected torque were near zero, a force without any
  // lever arm would pass as well.
  EXPECT_GT(expected.length(), 0.1f);
  EXPECT_NEAR(r.TotalTorque().distance(expected), 0.0f, 1e-5f);
}

TEST(RigidForces, ModeTwoTakesOnlyCellsWithinOneCellOfTheSurface) {
  RigidForces r(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
  FakeVolume* v = r.AddVolume();
  double* d = v->grid_->cells;
  // Cell size 0.5: -0.5, 0.25 and 0.5 count; -0.51, 0.6 and the far cells do not.
  d[0] = -0.5, d[3] = 0.25, d[26] = 0.5, d[5] = -0.51, d[7] = 0.6;
  FakeForce* force = r.AddForce(V(1, 0, 0));
  Bullet_VelocityEmitter op(r.opNode, r.f.scene.get());
  r.Run(op, 2);
  EXPECT_EQ(force->calls, 3);
  // Three cells, each with force 1 times cell size 0.5, give 1.5.
  ExpectNear(r.TotalForce(), V(1.5, 0, 0), 1e-6);
  // The last sample is corner (2, 2, 2) of the grid.
  ExpectNear(force->last.particle.position, V(1, 1, 1), 1e-9);
}

TEST(RigidForces, VolumesAreDealtRoundTheWorkers) {
  // Set before the fixture is built, so that its scene reports three threads.
  hostimpl::SetCPUCount(3);
  RigidForces r(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
  ASSERT_EQ(r.f.scene->GetThreadCount(), 3);
  for (int i = 0; i < 5; ++i) r.AddVolume();
  FakeForce* force = r.AddForce(V(0, 1, 0));
  Bullet_VelocityEmitter op(r.opNode, r.f.scene.get());
  r.Run(op, 1, 3);
  // Port 3 wraps round to worker 0 and port 4 to worker 1, which leaves worker 2 with a single
  // volume.
  const std::vector<std::vector<LONG>> expected = {{0, 3}, {1, 4}, {2}};
  EXPECT_EQ(op.GetThreadLists(), expected);
  EXPECT_EQ(force->calls, 5 * 8);  // every box vertex of every volume
  // Each volume's eight vertices get an eighth of the force, so a volume adds 1 and the five
  // together add 5.
  ExpectNear(r.TotalForce(), V(0, 5, 0), 1e-5);
  // Finish empties the lists but leaves the three of them in place.
  op.Finish();
  for (const auto& list : op.GetThreadLists()) EXPECT_TRUE(list.empty());
  hostimpl::SetCPUCount(0);
}

TEST(RigidForces, TheSceneBuildsItAndKeepsItDirtyWhileSimulating) {
  // Node types are registered for the whole process, so the type is added only if it is not there
  // yet.
  if (!hostimpl::FindNodeType(kRigidForcesNode)) {
    hostimpl::NodeType t;
    t.id = kRigidForcesNode;
    t.name = "ROP::Forces";
    t.bases = {kSceneRootType};
    hostimpl::RegisterNodeType(t);
  }
  MeshScene f;
  // A falling body keeps the scene simulating.
  PolygonObject* box =
      f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)), MatrixMove(Vector(0, 500, 0)));
  f.AddObstacle(f.AddMeshNode(box), {{kObstacleMass, GeData(1.0)}});
  BaseObject* node = f.doc.Add(kRigidForcesNode, "forces", f.root);
  ASSERT_TRUE(f.Frame(0));
  iBase* op = f.scene->FindObject(node, kCategoryOperator, kDataBitParticles, kDataBitAny, kTypeBullet_VelocityEmitter);
  ASSERT_NE(op, nullptr);
  // At the first frame no simulated time has passed, so SyncDirtyState clears the dirty state.
  EXPECT_FALSE(op->IsDirty());
  ASSERT_TRUE(f.Frames(1, 3));
  // Later frames advance the simulation, and SyncDirtyState marks the operator again.
  EXPECT_TRUE(op->IsDirty());
  EXPECT_FALSE(op->HasState(kStateDataReady));  // nothing to push
}

}  // namespace
