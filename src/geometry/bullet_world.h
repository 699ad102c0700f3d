// @brief The scene's physics world: one Bullet dynamics world with the broadphase and solver the
// scene root object selects, stepped once per substep.
//
//   InstallPhysicsWorldMaker(&BulletWorld::Make);   // at start: every scene gets its own world
//
//   BulletWorld world;                          // broadphase mode 2, 10 solver iterations
//   world.SetBroadphaseMode(0);                 // takes effect at the next Reset
//   world.Reset();
//   btRigidBody* b = world.AddBody(start, shape, 2.0f, false);
//   world.BeforeStep();
//   world.StepSimulation(dt, 10, Vec3D<double>(0, -9.81, 0));   // host vector: z is negated
//   world.AfterStep();
//
// The world references its bodies; their `RigidBody` owners own them. Everything runs on the scene
// thread; the contact callback runs inside the step.
#pragma once

#include "core/physics_world.h"
#include "core/vec3d.h"
#include "host/types.h"

class btBroadphaseInterface;
class btCollisionDispatcher;
class btCollisionShape;
class btDefaultCollisionConfiguration;
class btDiscreteDynamicsWorld;
class btManifoldPoint;
class btRigidBody;
class btSequentialImpulseConstraintSolver;
class btTransform;
struct btCollisionObjectWrapper;

namespace QUARN_GLOBAL {

class BulletWorld : public iPhysicsWorld {
 public:
  // Broadphase modes; any other value picks the 32-bit sweep.
  static constexpr LONG kBroadphaseTree = 0;
  static constexpr LONG kBroadphaseSweep16 = 1;
  static constexpr LONG kBroadphaseSweep32 = 2;
  // Both sweeps cover this box on each axis.
  static constexpr float kSweepExtent = 10000.0f;

  // No world until CreateWorld.
  BulletWorld() = default;
  // Mode and iterations; a world of its own when the source has one.
  BulletWorld(const BulletWorld& other);
  BulletWorld& operator=(const BulletWorld&) = delete;
  ~BulletWorld() override;
  iPhysicsWorld* Clone() const override;

  // Also installs the process-wide contact callback.
  void CreateWorld();
  void DestroyWorld();
  // A new world with the current mode and iteration count.
  void Reset() override;

  // A body on a default motion state, added to the world; massless with `kinematic` makes it
  // kinematic. Null without a world.
  btRigidBody* AddBody(const btTransform& transform, btCollisionShape* shape, float mass, bool kinematic);
  void AddExistingBody(btRigidBody* body);
  void RemoveBody(btRigidBody* body);

  // Constraint set-up and release of every body's contact material, around a step.
  void BeforeStep() override;
  void AfterStep() override;
  // `substeps` equal internal steps of dt / substeps (at least one); `gravity` in host convention.
  bool StepSimulation(double dt, LONG substeps, const Vec3D<double>& gravity) override;

  // The contact callback: records the contact on both bodies and combines their friction, rolling
  // friction and restitution, each scaled by the bodies' constraints at the contact (no clamping).
  static bool ContactAdded(btManifoldPoint& cp, const btCollisionObjectWrapper* wrap0, int part0, int index0,
                           const btCollisionObjectWrapper* wrap1, int part1, int index1);

  LONG GetBroadphaseMode() const { return broadphaseMode_; }
  void SetBroadphaseMode(LONG mode) override { broadphaseMode_ = mode; }
  LONG GetSolverIterations() const { return solverIterations_; }
  void SetSolverIterations(LONG iterations) override { solverIterations_ = iterations; }
  btDiscreteDynamicsWorld* GetDynamicsWorld() const { return world_; }

  // What scenes build their world with: a created world, or null when memory is short.
  static iPhysicsWorld* Make();

 private:
  LONG broadphaseMode_ = kBroadphaseSweep32;
  LONG solverIterations_ = 10;
  btDiscreteDynamicsWorld* world_ = nullptr;
  btDefaultCollisionConfiguration* configuration_ = nullptr;
  btCollisionDispatcher* dispatcher_ = nullptr;
  btBroadphaseInterface* broadphase_ = nullptr;
  btSequentialImpulseConstraintSolver* solver_ = nullptr;
};

}  // namespace QUARN_GLOBAL
