// @brief The engine node of one host polygon object (`Mesh`, type 95, category 2): its triangle
// mesh in simulation space, the previous mesh, the rigid motion since the last update, optional
// per-vertex velocities and, under an "Obstacle" tag, a rigid body in the scene's physics world.
//
// The scene makes one for every "Mesh" host node (plug-in id 1300143) and runs it in stage 3
// "Volumes", right after the physics step, so emitters, volumes and solvers read this substep's
// geometry:
//
//   auto* mesh = static_cast<Mesh*>(FindMeshObject(scene, meshNode));
//   const TriMesh& tris = mesh->GetMesh();            // simulation space
//   Vec3D<double> v = mesh->GetPointVelocity(p);       // rigid motion of this update at p
//   if (mesh->IsDynamicRigidBody()) mesh->ApplyRigidForce(f, false);
//
// A still object costs one pass over its points per frame and is not re-imported after the first
// substep; a moving one (its pivot moved) is evaluated at every substep's time. Copies take the
// meshes and the settings but never the source's Bullet objects: a copy rebuilds its own body in
// its own scene's world on its next update.
#pragma once

#include <memory>

#include "core/carried_state.h"
#include "core/engine_object.h"
#include "core/mesh_vertex_source.h"
#include "core/physics_world.h"
#include "core/scene.h"
#include "geometry/ram_cache.h"
#include "geometry/rigid_body.h"
#include "geometry/tri_mesh.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Mesh : public iObject, public iRigidPendingRecords, public iMeshVertexSource, public iCarriedState {
 public:
  // Host node parameters.
  static constexpr LONG kParamGeometry = 1000;          // object link
  static constexpr LONG kParamVertexVelocities = 1004;  // bool

  // Import results.
  enum : int { kImportNone = 0, kImportUnchanged = 1, kImportChanged = 2 };

  Mesh();
  Mesh(BaseObject* host, TolumScene* scene);
  Mesh(const Mesh& other);
  Mesh& operator=(const Mesh& other);
  ~Mesh() override;

  void Reset() override;
  int GetTypeId() const override { return kTypeMesh; }
  int GetCategory() const override { return kCategoryGeometry; }
  void GetDataFlags(ULONG& mask) const override;
  bool IsSerial() const override { return true; }
  bool RunsOnCachedFrame() const override { return true; }
  bool ReadParameters(int flags) override;
  // Finds the Obstacle tag and hands its settings to the body.
  bool UpdateDerived(int flags) override;
  bool ResolveLinks(int flags) override;
  void SyncDirtyState() override;
  // Only at the first substep of a frame, or while forced.
  bool IsDirty() const override;
  iBase* Clone() const override { return CloneAs(*this); }
  void Prepare(int flags) override;
  void Finish() override {}

  // Rebuilds the mesh from the host object: 0 no object (or no triangles), 1 unchanged, 2 changed.
  // Mode 1 evaluates a copy of the object at the frame's time plus `timeOffset`; mode 0 takes its
  // current state. With `useGivenMatrix` the vertices are placed by `matrix`.
  virtual int ImportGeometry(const GridSpace& placement, BaseDocument* doc, const FrameController& frames,
                             float timeOffset, int mode, BaseThread* thread, const Vec3D<double>& scale,
                             bool useGivenMatrix, const Matrix& matrix);
  // The vertices' box into the mesh; a mesh without vertices keeps the inverted box.
  virtual void UpdateBounds();

  void ClearRigidPendingRecords() override;

  // ---- read by other nodes between Prepare calls

  const TriMesh& GetMesh() const { return mesh_; }
  const Vec3D<double>* GetMeshVertices() const override {
    return mesh_.GetVertexCount() > 0 ? mesh_.GetVertices().data() : nullptr;
  }
  std::int32_t GetMeshVertexCount() const override { return mesh_.GetVertexCount(); }
  TriMesh& GetMesh() { return mesh_; }
  const TriMesh& GetPreviousMesh() const { return previous_; }
  Vec3D<double> GetPivot() const;
  // Displacement and rotation (axis times angle) of this update, with the body's velocity
  // factors when it has moved.
  void GetRigidVelocities(Vec3D<double>& linear, Vec3D<double>& angular) const;
  Vec3D<double> GetPointVelocity(const Vec3D<double>& point) const;
  bool GetRigidMotionAtPoint(const Vec3D<double>& point, Vec3D<double>& linear, Vec3D<double>& angular,
                             Vec3D<double>& tangential, Vec3D<double>& copy) const;
  double GetRigidAngle() const { return rigidAngle_; }
  // Displacement and rotation as stored, without the body's velocity factors.
  void GetRigidMotion(Vec3D<double>& d, Vec3D<double>& r) const { d = rigidDisplacement_; r = rigidRotation_; }
  bool IsDynamicRigidBody() const { return body_ && body_->kind == kRigidDynamic; }
  // A dynamic body's motion is the physics world's, from step to step, and a body of any kind is
  // made in the world only at the start; a mesh that moved measures its next motion (its
  // velocities) from the placement its last update left. A still mesh takes all from its host.
  bool CarriesState() const override;
  // The mesh, the rigid motion since the last update and the body's placement.
  void DigestKept(StateDigest& digest) const override;
  bool IsKinematicRigidBody() const { return body_ && body_->kind == kRigidKinematic; }
  bool IsStaticRigidBody() const { return body_ && body_->kind == kRigidStatic; }
  bool IsKinematicRigidBodyWithOption() const { return IsKinematicRigidBody() && body_->playBack; }
  double GetInverseMass() const;
  Vec3D<double> GetInverseInertiaLocal() const;
  double GetRigidDensity() const { return body_ ? double(body_->density) : 1.0; }
  // Null without a rigid body.
  double* GetFluidForceScale() { return body_ ? &body_->fluidForceFactor : nullptr; }
  double* GetFluidTorqueScale() { return body_ ? &body_->fluidTorqueFactor : nullptr; }

  // Dynamic bodies only. The force and impulse calls may come from one worker per body.
  void ApplyRigidForce(const Vec3D<double>& v, bool impulse);
  void ApplyRigidTorque(const Vec3D<double>& v, bool impulse);
  void ApplyRigidForceAtPoint(const Vec3D<double>& force, const Vec3D<double>& point);
  void ApplyRigidImpulseAtOffset(const Vec3D<double>& impulse, const Vec3D<double>& offset);
  void AddRigidContactRecord(const RigidBodyContact& record);
  void AddRigidImpulseRecord(const RigidBodyImpulse& record);

  RigidBody_Variational* GetRigidBody() const { return body_.get(); }
  iRamCache<LMatrix>& GetMatrixCache() { return matrixCache_; }
  bool HasObstacleTag() const { return hasObstacleTag_; }
  BaseObject* GetGeometryObject() const { return geometry_; }
  const Matrix& GetStartMatrix() const { return startMatrix_; }

  // Set by the multi-mesh for its members.
  void SetObstacleSource(BaseObject* op) { obstacleSource_ = op; }
  void SetCloneMember(LONG cloneId, BaseObject* generator, const Matrix& matrix, const Vec3D<double>& scale);
  void SetCloneSource(LONG cloneId, BaseObject* generator) {
    cloneId_ = cloneId;
    cloneGenerator_ = generator;
  }
  // The clone's host matrix and scale; link resolution puts back the object's own and (1, 1, 1).
  void SetClonePlacement(const Matrix& matrix, const Vec3D<double>& scale) {
    currentMatrix_ = matrix;
    cloneScale_ = scale;
  }
  const Matrix& GetCurrentMatrix() const { return currentMatrix_; }
  const Vec3D<double>& GetCloneScale() const { return cloneScale_; }
  LONG GetCloneId() const { return cloneId_; }
  BaseObject* GetCloneGenerator() const { return cloneGenerator_; }

 private:
  // The body follows the node's scene (a copied node is bound to its new scene after copying).
  void BindBody();
  // Recording of the mesh placement into the matrix cache.
  void StoreMatrix();
  // The recorded matrix for this substep, in host space; false when the frame has none.
  bool PlayBackMatrix(Matrix& out);
  // The host object's evaluated `state` into the mesh, as ImportGeometry's result.
  int FillFromState(BaseObject* state, const GridSpace& placement, const Vec3D<double>& scale, bool useGivenMatrix,
                    const Matrix& matrix);
  // After a jump: the mesh and the placement it measures from are where the frame before, run,
  // would have left them, at rest.
  void StandWhereTheFrameBeforeLeft();
  void UpdateRigidMotion();
  void UpdateVertexVelocities();
  void CopyFields(const Mesh& other);

  BaseObject* geometry_ = nullptr;
  BaseObject* obstacleSource_ = nullptr;
  TriMesh mesh_;
  TriMesh previous_;
  ULONG geometryDirty_ = 0;
  ULONG hierarchyDirty_ = 0;
  Matrix startMatrix_;
  Matrix currentMatrix_;
  Vec3D<double> cloneScale_{1.0, 1.0, 1.0};
  bool vertexVelocities_ = false;
  Vec3D<double> rigidDisplacement_;
  Vec3D<double> rigidRotation_;
  double rigidAngle_ = 0.0;
  std::unique_ptr<RigidBody_Variational> body_;
  iRamCache<LMatrix> matrixCache_;
  bool hasObstacleTag_ = false;
  LONG cloneId_ = -1;
  BaseObject* cloneGenerator_ = nullptr;
  // A copy of a node whose body existed builds its own at its next update, moving as the source's.
  bool rebuildBody_ = false;
  bool rebuildKinematic_ = false;
  Vec3D<double> rebuildLinearVelocity_;
  Vec3D<double> rebuildAngularVelocity_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
