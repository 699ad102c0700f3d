// @brief The rigid body of one mesh in the scene's physics world: what the world reads of it while
// it steps (contact records, the constraint lists that modulate the contact material, and the
// material values themselves).
//
//   RigidBody body(&world, scene);
//   body.body = world.AddBody(start, shape, 1.0f, false);
//   body.body->setUserPointer(&body);        // the world finds its owner through this
//   body.friction = 0.3f;
//
// Vectors of contact records are in host convention (left-handed: z of the physics frame negated).
#pragma once

#include <cstdint>
#include <vector>

#include "core/vec3d.h"

class btRigidBody;

namespace QUARN_GLOBAL {

class BulletWorld;

namespace QUARN_TOLUM {
class Constraint;
class TolumScene;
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

class RigidBody {
 public:
  RigidBody(BulletWorld* world, QUARN_TOLUM::TolumScene* scene) : world(world), scene(scene) {}
  RigidBody(const RigidBody&) = default;
  RigidBody& operator=(const RigidBody&) = default;
  virtual ~RigidBody() = default;

  // Prepares the restitution, friction and rolling-friction constraints (in that order) with this
  // body as owner; the finish releases them again.
  void NotifyBeforeStep();
  void NotifyAfterStep();
  void AddContactRecord(const RigidBodyContact& record) { contacts.push_back(record); }

  BulletWorld* world = nullptr;              // not owned
  QUARN_TOLUM::TolumScene* scene = nullptr;  // not owned
  btRigidBody* body = nullptr;               // its user pointer is this body

  float restitution = 0.0f;
  float friction = 0.0f;
  float rollingFriction = 0.0f;
  std::vector<RigidBodyContact> contacts;
  // Owned by the scene.
  std::vector<QUARN_TOLUM::Constraint*> frictionConstraints;
  std::vector<QUARN_TOLUM::Constraint*> rollingFrictionConstraints;
  std::vector<QUARN_TOLUM::Constraint*> restitutionConstraints;
};

}  // namespace QUARN_GLOBAL
