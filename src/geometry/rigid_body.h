// @brief The rigid body of one triangle mesh in the scene's physics world (`RigidBody`), and the
// form every mesh node owns (`RigidBody_Variational`: mass from density, velocity and fluid force
// factors).
//
// A body keeps the settings of the host "Obstacle" tag, builds its collision shape and Bullet body
// from a mesh, pushes its settings into Bullet before every step and carries the constraint lists
// that scale damping and the contact material:
//
//   RigidBody_Variational body(scene);          // in the scene's world
//   body.ReadSettings(tag->GetDataInstance());  // mass 2002, friction 2013 ...
//   body.Create(mesh, false);                   // mass 0: a static BVH shape, else GImpact
//   ... the world steps ...
//   body.SyncMeshFromBody(mesh);                // dynamic bodies move their mesh
//
// A body owns its Bullet body, motion state, shape, mesh interface and the two arrays the shape
// views; the world only references the body. Copies take the settings and the record lists, never
// the Bullet objects: a copy has no Bullet body until it creates one. Vectors of records are in host
// convention. Everything runs on the scene thread except the force and impulse operations, which
// one worker per body may call during a stage.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vec3d.h"
#include "geometry/tri_mesh.h"
#include "host/host.h"

class btCollisionShape;
class btRigidBody;
class btTriangleIndexVertexArray;

namespace QUARN_GLOBAL {

class BulletWorld;

namespace QUARN_TOLUM {
class Constraint;
class TolumScene;
class iDirectionSource;
}  // namespace QUARN_TOLUM

// One contact point as the body saw it; only its presence matters to the body (wake-up).
struct RigidBodyContact {
  bool existedBefore = false;  // the contact's lifetime was above 0
  Vec3D<double> position;
  Vec3D<double> normal;
  double distance = 0.0;
  double time = 0.033;
  Vec3D<double> first;
  Vec3D<double> second;
  std::int32_t lifetime = 0;
  std::int32_t triangle = 0;
  std::int32_t part = 0;
};

// What particle advection records of an impulse it gave the body; the body only keeps it.
struct RigidBodyImpulse {
  Vec3D<double> position;
  Vec3D<double> impulse;
};

// Body kinds.
enum : std::int32_t {
  kRigidStatic = 0,
  kRigidKinematic = 1,
  kRigidDynamic = 2,
};

// Parameters of the Obstacle tag (host tag type 1300111).
constexpr LONG kObstacleTagType = 1300111;
enum : LONG {
  kObstacleMass = 2002,
  kObstacleDensity = 2003,
  kObstacleLinearVelocityFactor = 2004,
  kObstacleAngularVelocityFactor = 2005,
  kObstacleNoContactResponse = 2006,
  kObstacleLinearSleeping = 2007,
  kObstacleMassMode = 2008,  // 0 mass given, 1 mass from density and volume
  kObstacleLinearDamping = 2009,
  kObstacleAngularDamping = 2010,
  kObstacleMargin = 2011,
  kObstacleRestitution = 2012,
  kObstacleFriction = 2013,
  kObstacleRollingFriction = 2014,
  kObstacleAngularSleeping = 2020,
  kObstacleLinearFactor = 2021,
  kObstacleAngularFactor = 2022,
  kObstacleVelocitySource = 2023,
  kObstacleInitialSpeed = 2024,
  kObstacleLinearDampingList = 2025,
  kObstacleAngularDampingList = 2026,
  kObstacleRestitutionList = 2027,
  kObstacleFrictionList = 2028,
  kObstacleRollingFrictionList = 2029,
  kObstacleFluidForce = 2030,
  kObstacleFluidTorque = 2031,
  kObstacleWakeOnContact = 2032,
  kObstacleWriteBack = 2033,
  kObstacleWakeOnForce = 2034,
  kObstacleForceThreshold = 2035,
  kObstacleRecord = 2036,
  kObstacleRecordEverySubstep = 2038,
  kObstaclePlayBack = 2040,
  kObstacleFrameOffset = 2041,
};

class RigidBody {
 public:
  // In `scene`'s world (none without a scene or world).
  explicit RigidBody(QUARN_TOLUM::TolumScene* scene);
  RigidBody(BulletWorld* world, QUARN_TOLUM::TolumScene* scene);
  // Settings, constraint and record lists; no Bullet objects.
  RigidBody(const RigidBody& other);
  RigidBody& operator=(const RigidBody& other);
  virtual ~RigidBody();

  // Builds shape and body from the mesh (vertices mesh-local, in the physics frame) at the mesh's
  // placement; false, with no body left, when memory is short, the mesh is empty or there is no
  // world.
  virtual bool Create(const TriMesh& mesh, bool kinematicRequest);
  // Moves the mesh's vertices and placement to the body's pose; true.
  virtual bool SyncMeshFromBody(TriMesh& mesh);
  // Kinematic bodies only: their motion state follows `matrix`.
  virtual bool SetKinematicTransform(const Matrix& matrix);
  // Pushes mass, margin, material, damping, flags and sleeping into Bullet; nothing without a body.
  virtual void ApplySettings(bool initial, bool kinematicRequest);
  // Removes and frees the Bullet objects and empties the lists.
  virtual void Destroy();
  // The Obstacle tag's parameters; nothing for a null container.
  virtual void ReadSettings(const BaseContainer* bc);
  virtual float GetMass() const { return mass; }

  void NotifyBeforeStep();
  void NotifyAfterStep();
  // The body's transform (its motion state's when it has one) as a host matrix; identity without body.
  Matrix GetHostMatrix() const;
  // Local inverse inertia diagonal, z negated; zero without body.
  Vec3D<double> GetInverseInertiaLocal() const;
  // Force at a world point, applied relative to the body's centre.
  void ApplyForceAtPoint(const Vec3D<double>& force, const Vec3D<double>& point);
  // Impulse at an offset already relative to the body's centre.
  void ApplyImpulseAtOffset(const Vec3D<double>& impulse, const Vec3D<double>& offset);
  void ApplyCentralForce(const Vec3D<double>& force);
  void ApplyTorque(const Vec3D<double>& torque);
  void ApplyCentralImpulse(const Vec3D<double>& impulse);
  void ApplyTorqueImpulse(const Vec3D<double>& impulse);
  void AddContactRecord(const RigidBodyContact& record) { contacts.push_back(record); }
  // Also wakes a sleeping body that wakes on contact.
  void AddImpulseRecord(const RigidBodyImpulse& record);
  void ClearPendingRecords();

  // Re-targets the body at another scene (and its world); Bullet objects of the old world are freed.
  void BindScene(QUARN_TOLUM::TolumScene* scene);

  bool IsStatic() const { return kind == kRigidStatic; }
  bool IsKinematic() const { return kind == kRigidKinematic; }
  bool IsDynamic() const { return kind == kRigidDynamic; }

  BulletWorld* world = nullptr;              // not owned
  QUARN_TOLUM::TolumScene* scene = nullptr;  // not owned
  btRigidBody* body = nullptr;               // its user pointer is this body
  btCollisionShape* shape = nullptr;
  std::int32_t* indices = nullptr;  // 3 per triangle, host allocator
  float* vertices = nullptr;        // 3 per vertex, mesh-local, physics frame, host allocator
  btTriangleIndexVertexArray* meshInterface = nullptr;

  std::int32_t kind = kRigidStatic;  // from the Bullet flags after each ApplySettings
  bool frozen = false;               // the mass dropped to 0 after the start
  bool noContactResponse = false;
  float linearSleepingThreshold = 0.0f;
  float angularSleepingThreshold = 0.0f;
  float previousMass = 0.0f;
  float mass = 0.0f;
  bool wakeOnContact = false;
  bool wakeOnForce = false;
  bool writeBack = false;           // the host object follows the body
  float forceWakeThreshold = 0.0f;  // squared
  float linearDamping = 0.0f;
  float angularDamping = 0.0f;
  Vec3D<float> linearFactor;
  Vec3D<float> angularFactor;
  QUARN_TOLUM::iDirectionSource* initialVelocitySource = nullptr;  // the scene's
  float initialSpeed = 0.0f;
  float margin = 0.0f;  // negative: Bullet's own
  float restitution = 0.0f;
  float friction = 0.0f;
  float rollingFriction = 0.0f;
  std::vector<RigidBodyContact> contacts;
  std::vector<RigidBodyImpulse> impulses;
  // Owned by the scene.
  std::vector<QUARN_TOLUM::Constraint*> linearDampingConstraints;
  std::vector<QUARN_TOLUM::Constraint*> angularDampingConstraints;
  std::vector<QUARN_TOLUM::Constraint*> frictionConstraints;
  std::vector<QUARN_TOLUM::Constraint*> rollingFrictionConstraints;
  std::vector<QUARN_TOLUM::Constraint*> restitutionConstraints;
  bool record = false;    // store the mesh matrices per frame
  bool playBack = false;  // replay them (mass 0, kinematic)
  bool recordEverySubstep = false;
  float frameOffset = 0.0f;

 protected:
  // Whether the scene has simulated past its start.
  bool SimulationStarted() const;
  void CopySettings(const RigidBody& other);
};

namespace QUARN_TOLUM {

class RigidBody_Variational : public RigidBody {
 public:
  explicit RigidBody_Variational(TolumScene* scene) : RigidBody(scene) {}
  RigidBody_Variational(BulletWorld* world, TolumScene* scene) : RigidBody(world, scene) {}
  RigidBody_Variational(const RigidBody_Variational& other) = default;
  RigidBody_Variational& operator=(const RigidBody_Variational& other) = default;
  ~RigidBody_Variational() override = default;

  // Also the velocity and fluid factors, the mass mode and the density.
  void ReadSettings(const BaseContainer* bc) override;
  // The effective mass.
  float GetMass() const override { return effectiveMass; }

  std::int32_t massMode = 0;  // 0 mass given, 1 from density (set by the mesh volume)
  float density = 100.0f;
  float effectiveMass = 1.0f;
  double linearVelocityFactor = 1.0;
  double angularVelocityFactor = 0.25;  // until settings are read
  double fluidForceFactor = 1.0;
  double fluidTorqueFactor = 1.0;
};

}  // namespace QUARN_TOLUM

}  // namespace QUARN_GLOBAL
