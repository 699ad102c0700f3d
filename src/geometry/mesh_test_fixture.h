// Test support for mesh nodes in a running scene: a document at 30 frames per second with a scene
// root object at its defaults (100 host units to one simulation unit), mesh host nodes linking
// host polygon objects, Obstacle tags with their defaults, a scene with a physics world, and a
// constraint that scales by a fixed factor.
//
//   mesh_fixture::MeshScene f;
//   PolygonObject* box = f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
//   BaseObject* node = f.AddMeshNode(box);
//   f.AddObstacle(node, {{kObstacleMass, GeData(1.0)}});
//   f.Frame(0);
//   Mesh* mesh = f.MeshOf(node);
#pragma once

#include <memory>
#include <utility>

#include "constraints/constraint.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "geometry/bullet_world.h"
#include "geometry/mesh_node.h"
#include "geometry/multi_volume.h"
#include "geometry/rigid_forces.h"
#include "geometry/volume_mesh.h"
#include "hostkit/hostkit.h"
#include "nodebase/server_object.h"
#include "particles/particle_group.h"

namespace mesh_fixture {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kMeshNode = 1300143;

inline void RegisterTypes() {
  if (!hostimpl::FindNodeType(kSceneRootType)) {
    hostimpl::NodeType t;
    t.id = kSceneRootType;
    t.name = "Tolum Scene";
    t.alloc = hostkit::AllocData<C4D_Server_Object>;
    hostimpl::RegisterNodeType(t);
  }
  if (!hostimpl::FindNodeType(kMeshNode)) {
    hostimpl::NodeType t;
    t.id = kMeshNode;
    t.name = "Mesh";
    t.bases = {kSceneRootType};
    hostimpl::RegisterNodeType(t);
  }
  if (!hostimpl::FindNodeType(kObstacleTagType)) {
    hostimpl::NodeType t;
    t.id = kObstacleTagType;
    t.kind = hostimpl::NodeKind::Tag;
    t.name = "Obstacle";
    hostimpl::RegisterNodeType(t);
  }
}

// The values a new Obstacle tag holds.
inline void WriteObstacleDefaults(BaseContainer& bc) {
  bc.SetReal(kObstacleMass, 0.0);
  bc.SetReal(kObstacleDensity, 100.0);
  bc.SetReal(kObstacleLinearVelocityFactor, 1.0);
  bc.SetReal(kObstacleAngularVelocityFactor, 1.0);
  bc.SetBool(kObstacleNoContactResponse, FALSE);
  bc.SetReal(kObstacleLinearSleeping, 0.1);
  bc.SetLong(kObstacleMassMode, 0);
  bc.SetReal(kObstacleLinearDamping, 0.0);
  bc.SetReal(kObstacleAngularDamping, 0.0);
  bc.SetReal(kObstacleMargin, 0.04);
  bc.SetReal(kObstacleRestitution, 0.4);
  bc.SetReal(kObstacleFriction, 0.3);
  bc.SetReal(kObstacleRollingFriction, 0.3);
  bc.SetReal(kObstacleAngularSleeping, 0.08726646259971647);
  bc.SetVector(kObstacleLinearFactor, Vector(1, 1, 1));
  bc.SetVector(kObstacleAngularFactor, Vector(1, 1, 1));
  bc.SetReal(kObstacleInitialSpeed, 1.0);
  bc.SetReal(kObstacleFluidForce, 1.0);
  bc.SetReal(kObstacleFluidTorque, 1.0);
  bc.SetBool(kObstacleWakeOnContact, FALSE);
  bc.SetBool(kObstacleWriteBack, TRUE);
  bc.SetBool(kObstacleWakeOnForce, FALSE);
  bc.SetReal(kObstacleForceThreshold, 10.0);
  bc.SetBool(kObstacleRecord, FALSE);
  bc.SetBool(kObstacleRecordEverySubstep, FALSE);
  bc.SetBool(kObstaclePlayBack, TRUE);
  bc.SetReal(kObstacleFrameOffset, 0.0);
}

// Scales by a fixed factor, goes on or stops the chain, and counts its step calls.
class ScaleConstraint : public Constraint {
 public:
  explicit ScaleConstraint(double k, bool goOn = true) : k_(k), goOn_(goOn) {}
  void Prepare(void* owner) override {
    ++prepared;
    lastOwner = owner;
  }
  void Finish() override { ++finished; }
  bool Evaluate(const Vec3D<double>& position, double& factor, void*, LONG) override {
    factor *= k_;
    ++evaluated;
    lastPosition = position;
    return goOn_;
  }
  int prepared = 0, finished = 0, evaluated = 0;
  void* lastOwner = nullptr;
  Vec3D<double> lastPosition;

 private:
  double k_;
  bool goOn_;
};

// The geometry classes by their host ids.
inline constexpr EngineClassRow kGeometryRows[] = {
    {1028106, MakeEngineObject<VolumeMesh>},    {1300133, MakeEngineObject<MultiVolume>},
    {kMeshNode, MakeEngineObject<Mesh>},        {1300123, MakeEngineObject<Bullet_VelocityEmitter>},
    {1300036, MakeEngineObject<ParticleGroup>},
};

inline const EngineFactory& GeometryFactory() {
  static const EngineFactory factory(kGeometryRows);
  return factory;
}

struct MeshScene {
  explicit MeshScene(const EngineFactory* factory = &GeometryFactory()) {
    RegisterTypes();
    InstallPhysicsWorldMaker(&BulletWorld::Make);
    doc.doc()->SetFps(30);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<TolumScene>(root);
    scene->SetFactory(factory);
  }
  ~MeshScene() {
    scene.reset();
    InstallPhysicsWorldMaker(nullptr);
  }

  void SetRoot(LONG id, const GeData& value) { hostkit::SetParam(root, id, value); }
  // Fixed substeps: `count` per frame.
  void FixedSubsteps(LONG count) {
    SetRoot(kRootTimeStepMode, LONG(1));
    SetRoot(kRootSubsteps, count - 1);
  }

  template <class T>
  T* AddGeometry(T* op, const Matrix& mg = Matrix(), const char* name = "geometry") {
    op->SetName(name);
    doc.doc()->InsertObject(op, nullptr, nullptr);
    op->SetMg(mg);
    return op;
  }
  BaseObject* AddMeshNode(BaseObject* geometry, const char* name = "mesh") {
    BaseObject* node = doc.Add(kMeshNode, name, root);
    hostkit::SetLinkParam(node, Mesh::kParamGeometry, geometry);
    return node;
  }
  BaseTag* AddObstacle(BaseObject* node, std::initializer_list<std::pair<LONG, GeData>> changes = {}) {
    BaseTag* tag = node->MakeTag(kObstacleTagType);
    BaseContainer* bc = tag->GetDataInstance();
    WriteObstacleDefaults(*bc);
    for (const auto& [id, value] : changes) bc->SetData(id, value);
    return tag;
  }

  bool Frame(LONG frame) {
    doc.doc()->SetTime(BaseTime(frame, doc.doc()->GetFps()));
    return scene->ExecuteFrame(nullptr, false);
  }
  // Frames from..to, in order.
  bool Frames(LONG from, LONG to) {
    for (LONG f = from; f <= to; ++f)
      if (!Frame(f)) return false;
    return true;
  }
  Mesh* MeshOf(const BaseObject* node) const {
    return dynamic_cast<Mesh*>(scene->FindObject(node, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeMesh));
  }

  hostkit::DocFixture doc;
  BaseObject* root = nullptr;
  std::unique_ptr<TolumScene> scene;
};

}  // namespace mesh_fixture
