// @brief What a scene needs of its rigid-body world, so the core does not depend on the physics
// library. The rigid-body world class implements `iPhysicsWorld` and installs its maker at start:
//
//   InstallPhysicsWorldMaker([]() -> iPhysicsWorld* { return new (std::nothrow) BulletWorld(); });
//
// Every scene then builds its own world through the maker when a body first needs one (none while no
// maker is installed, which is how the core's tests run) and steps it once per substep at the start
// of stage 3 "Volumes": BeforeStep, StepSimulation (step, the scene's largest rigid-body substep
// count, gravity in host coordinates), AfterStep. All calls come from the scene thread.
#pragma once

#include "core/vec3d.h"
#include "host/types.h"

namespace QUARN_GLOBAL {

class iPhysicsWorld {
 public:
  virtual ~iPhysicsWorld() = default;

  // A world of its own with the same settings (a copied scene never shares its world).
  virtual iPhysicsWorld* Clone() const = 0;
  // Root object setting 1302; takes effect at the next Reset.
  virtual void SetBroadphaseMode(LONG mode) = 0;
  // Root object setting 1300; takes effect at the next Reset.
  virtual void SetSolverIterations(LONG iterations) = 0;
  // Rebuilds the world from its current settings; bodies re-add themselves later.
  virtual void Reset() = 0;
  virtual void BeforeStep() = 0;
  virtual bool StepSimulation(double step, LONG substeps, const Vec3D<double>& gravity) = 0;
  virtual void AfterStep() = 0;
};

// Null when memory is short.
using PhysicsWorldMaker = iPhysicsWorld* (*)();

// Set once at start-up, before any scene is built; null removes it.
void InstallPhysicsWorldMaker(PhysicsWorldMaker maker);
PhysicsWorldMaker InstalledPhysicsWorldMaker();

namespace QUARN_TOLUM {

// Geometry that queues rigid-body records between substeps; stage 2 of every advancing substep
// clears the queues of the scene's meshes that carry extra data.
class iRigidPendingRecords {
 public:
  virtual void ClearRigidPendingRecords() = 0;

 protected:
  ~iRigidPendingRecords() = default;
};

}  // namespace QUARN_TOLUM

}  // namespace QUARN_GLOBAL
