/*
 * Owns a Bullet dynamics world with its helper objects, steps it and reports contacts to the rigid
 * bodies involved. Make and Clone build worlds through one guarded path that turns a failed
 * allocation into a null and a note for the frame. Bodies are linked to their RigidBody owner
 * through Bullet's user pointer, which the step notifications and the contact callback both read.
 * BeforeStep, StepSimulation and AfterStep are separate calls, so the caller has to run them in
 * that order. Vectors change the sign of z on each crossing.
 */
#include "geometry/bullet_world.h"

#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/Gimpact/btGImpactCollisionAlgorithm.h>
#include <btBulletDynamicsCommon.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "constraints/constraint.h"
#include "core/frame_failures.h"
#include "geometry/rigid_body.h"

namespace QUARN_GLOBAL {

namespace {

// Host frames are left-handed: a vector crosses by negating z.
Vec3D<double> ToHost(const btVector3& v) { return {double(v.x()), double(v.y()), -double(v.z())}; }

// The cast is unchecked: whatever is stored as user pointer in this world must be a RigidBody.
// Objects without one give null and are skipped by the callers.
RigidBody* OwnerOf(const btCollisionObject* obj) {
  return obj ? static_cast<RigidBody*>(obj->getUserPointer()) : nullptr;
}

// The product of the enabled constraints' factors at p, up to the first that stops the chain or
// brings the factor to 0.
double ConstraintFactor(const std::vector<QUARN_TOLUM::Constraint*>& list, const Vec3D<double>& p, RigidBody* owner) {
  // An empty list leaves the factor at 1, so a body without constraints keeps its plain
  // coefficient.
  double k = 1.0;
  for (QUARN_TOLUM::Constraint* c : list) {
    if (!c || !c->IsEnabledState()) continue;
    // When a constraint stops the chain, the factor it left in k is still the result.
    if (!c->Evaluate(p, k, owner, 0) || k == 0.0) break;
  }
  return k;
}

// The position is passed in because each side records its own surface point. The normal is the one
// Bullet stores on B, for both sides alike, and a negative distance means the shapes overlap.
RigidBodyContact MakeContact(const btManifoldPoint& cp, const btVector3& position, int index, int part) {
  RigidBodyContact r;
  r.existedBefore = cp.getLifeTime() > 0;
  r.position = ToHost(position);
  r.normal = ToHost(cp.m_normalWorldOnB);
  r.distance = cp.getDistance();
  r.lifetime = cp.getLifeTime();
  r.triangle = index;
  r.part = part;
  return r;
}

// The physics library writes into what it allocates without looking: a refusal must not come
// back as a null it would fill, but as the exception the frame answers.
void* AllocateOrThrow(size_t size) {
  // malloc may return null for a size of 0 without having run out of memory, so at least one byte
  // is requested.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void AllocateThroughUs() { btAlignedAllocSetCustom(&AllocateOrThrow, &std::free); }

// A world the system refused memory for is no world: the caller answers the null, and the frame
// says what did not fit.
BulletWorld* Made(BulletWorld* (*make)(const BulletWorld*), const BulletWorld* from) {
  // The static runs its initialiser once, before the first make call, so the worlds built here
  // already allocate through the throwing function.
  static const bool routed = (AllocateThroughUs(), true);
  (void)routed;
  try {
    return make(from);
  } catch (const std::bad_alloc&) {
    QUARN_TOLUM::NoteMemoryRanOut("a rigid-body world", -1);
    return nullptr;
  }
}

}  // namespace

// Only the settings are taken over. If the source has a world, the copy gets a new, empty one; no
// bodies are shared or duplicated.
BulletWorld::BulletWorld(const BulletWorld& other)
    : broadphaseMode_(other.broadphaseMode_), solverIterations_(other.solverIterations_) {
  if (other.world_) CreateWorld();
}

BulletWorld::~BulletWorld() { DestroyWorld(); }

iPhysicsWorld* BulletWorld::Clone() const {
  return Made([](const BulletWorld* from) { return new BulletWorld(*from); }, this);
}

iPhysicsWorld* BulletWorld::Make() {
  return Made(
      [](const BulletWorld*) {
        // The unique_ptr holds the object until CreateWorld has succeeded; if that throws, the
        // object is destroyed, and otherwise release hands it to the caller.
        auto world = std::make_unique<BulletWorld>();
        world->CreateWorld();
        return world.release();
      },
      nullptr);
}

void BulletWorld::CreateWorld() {
  if (world_) DestroyWorld();
  // This is one global hook for all worlds, hence a static function. Bullet calls it only for
  // pairs in which at least one object carries CF_CUSTOM_MATERIAL_CALLBACK.
  gContactAddedCallback = &BulletWorld::ContactAdded;
  solver_ = new btSequentialImpulseConstraintSolver();

  btDefaultCollisionConstructionInfo info;
  // With null pools the configuration creates and owns its own, using the sizes set below.
  info.m_persistentManifoldPool = nullptr;
  info.m_collisionAlgorithmPool = nullptr;
  info.m_defaultMaxPersistentManifoldPoolSize = 4096;
  info.m_defaultMaxCollisionAlgorithmPoolSize = 4096;
  info.m_useEpaPenetrationAlgorithm = 1;
  configuration_ = new btDefaultCollisionConfiguration(info);
  dispatcher_ = new btCollisionDispatcher(configuration_);

  // The two sweep variants quantise positions within these fixed bounds and reserve room for 1024
  // proxies; the tree needs neither.
  const btVector3 lo(-kSweepExtent, -kSweepExtent, -kSweepExtent), hi(kSweepExtent, kSweepExtent, kSweepExtent);
  if (broadphaseMode_ == kBroadphaseTree)
    broadphase_ = new btDbvtBroadphase(nullptr);
  else if (broadphaseMode_ == kBroadphaseSweep16)
    broadphase_ = new btAxisSweep3(lo, hi, 1024, nullptr, false);
  else
    broadphase_ = new bt32BitAxisSweep3(lo, hi, 1024, nullptr, false);

  world_ = new btDiscreteDynamicsWorld(dispatcher_, broadphase_, solver_, configuration_);
  btContactSolverInfo& solverInfo = world_->getSolverInfo();
  solverInfo.m_solverMode |= SOLVER_SIMD | SOLVER_RANDMIZE_ORDER;
  solverInfo.m_numIterations = solverIterations_;
  solverInfo.m_splitImpulse = 1;
  // Contacts deeper than 0.02 are pushed apart by the split impulse, which adds no lasting
  // velocity: a distance of -0.05 takes that path, -0.01 the ordinary one.
  solverInfo.m_splitImpulsePenetrationThreshold = -0.02f;
  solverInfo.m_splitImpulseTurnErp = 0.1f;
  btDispatcherInfo& dispatchInfo = world_->getDispatchInfo();
  // This only permits continuous collision; Bullet applies it to bodies that also have a motion
  // threshold, which AddBody does not set.
  dispatchInfo.m_useContinuous = true;
  dispatchInfo.m_allowedCcdPenetration = 0.04f;
  // GImpact mesh shapes collide with every other shape.
  btGImpactCollisionAlgorithm::registerAlgorithm(dispatcher_);
}

// The world goes first because its destructor still uses the broadphase and dispatcher to release
// the proxies of remaining objects. Bodies, shapes and motion states are not deleted here. The
// null pointers make a second call harmless and let the other methods detect the missing world.
void BulletWorld::DestroyWorld() {
  delete world_;
  delete configuration_;
  delete dispatcher_;
  delete broadphase_;
  delete solver_;
  world_ = nullptr;
  configuration_ = nullptr;
  dispatcher_ = nullptr;
  broadphase_ = nullptr;
  solver_ = nullptr;
}

// The new world starts empty, so bodies that should stay in the simulation must be added again.
void BulletWorld::Reset() {
  DestroyWorld();
  CreateWorld();
}

btRigidBody* BulletWorld::AddBody(const btTransform& transform, btCollisionShape* shape, float mass, bool kinematic) {
  if (!world_ || !shape) return nullptr;
  btVector3 inertia(0, 0, 0);
  // Bullet treats mass 0 as immovable, and such a body keeps zero inertia.
  if (mass != 0.0f) shape->calculateLocalInertia(mass, inertia);
  auto* motion = new btDefaultMotionState(transform);
  btRigidBody::btRigidBodyConstructionInfo info(mass, motion, shape, inertia);
  auto* body = new btRigidBody(info);
  body->setContactProcessingThreshold(1e18f);
  // Bullet marks a massless body static on construction, so that flag is swapped for the kinematic
  // one. This must precede addRigidBody, which sorts bodies by these flags. With a nonzero mass
  // the kinematic request has no effect.
  if (kinematic && mass == 0.0f)
    body->setCollisionFlags((body->getCollisionFlags() & ~btCollisionObject::CF_STATIC_OBJECT) |
                            btCollisionObject::CF_KINEMATIC_OBJECT);
  world_->addRigidBody(body);
  return body;
}

void BulletWorld::AddExistingBody(btRigidBody* body) {
  if (body && world_) world_->addRigidBody(body);
}

// Only takes the body out of the world; deleting it is left to the caller. An empty world, as
// after Reset, is left alone.
void BulletWorld::RemoveBody(btRigidBody* body) {
  if (body && world_ && world_->getNumCollisionObjects() > 0) world_->removeRigidBody(body);
}

void BulletWorld::BeforeStep() {
  if (!world_) return;
  const btCollisionObjectArray& objects = world_->getCollisionObjectArray();
  // The loop walks Bullet's live array, so an owner that removes bodies during its notification
  // could cause others to be skipped.
  for (int i = 0; i < objects.size(); ++i)
    if (RigidBody* owner = OwnerOf(objects[i])) owner->NotifyBeforeStep();
}

void BulletWorld::AfterStep() {
  if (!world_) return;
  const btCollisionObjectArray& objects = world_->getCollisionObjectArray();
  for (int i = 0; i < objects.size(); ++i)
    if (RigidBody* owner = OwnerOf(objects[i])) owner->NotifyAfterStep();
}

bool BulletWorld::StepSimulation(double dt, LONG substeps, const Vec3D<double>& gravity) {
  if (!world_) return true;
  // A count below one would make the fixed step infinite.
  const int n = substeps < 1 ? 1 : int(substeps);
  world_->setGravity(btVector3(float(gravity.x), float(gravity.y), -float(gravity.z)));
  // The fixed step is dt / n with at most n steps: a dt of 0.04 and 4 substeps give steps of 0.01.
  world_->stepSimulation(float(dt), n, float(dt / n));
  return true;
}

bool BulletWorld::ContactAdded(btManifoldPoint& cp, const btCollisionObjectWrapper* wrap0, int part0, int index0,
                               const btCollisionObjectWrapper* wrap1, int part1, int index1) {
  RigidBody* a = OwnerOf(wrap0 ? wrap0->getCollisionObject() : nullptr);
  RigidBody* b = OwnerOf(wrap1 ? wrap1->getCollisionObject() : nullptr);
  if (a) a->AddContactRecord(MakeContact(cp, cp.getPositionWorldOnA(), index0, part0));
  if (b) b->AddContactRecord(MakeContact(cp, cp.getPositionWorldOnB(), index1, part1));
  // Unless both sides have an owner with a body, the coefficients Bullet combined itself stay in
  // place.
  if (a && b && a->body && b->body) {
    // Both constraint chains are evaluated at this one point on B, so they judge the same place.
    const Vec3D<double> p = ToHost(cp.getPositionWorldOnB());
    auto combine = [&](float va, const std::vector<QUARN_TOLUM::Constraint*>& la, float vb,
                       const std::vector<QUARN_TOLUM::Constraint*>& lb) {
      const double ka = ConstraintFactor(la, p, a);  // A's chain runs before B's
      const double kb = ConstraintFactor(lb, p, b);
      // Friction 0.5 with factor 1 against friction 0.4 with factor 0.5 gives 0.5 * 1 * 0.4 * 0.5
      // = 0.1; a zero on either side removes the effect.
      return float(double(va) * ka * double(vb) * kb);
    };
    cp.m_combinedFriction = combine(a->friction, a->frictionConstraints, b->friction, b->frictionConstraints);
    cp.m_combinedRollingFriction =
        combine(a->rollingFriction, a->rollingFrictionConstraints, b->rollingFriction, b->rollingFrictionConstraints);
    cp.m_combinedRestitution =
        combine(a->restitution, a->restitutionConstraints, b->restitution, b->restitutionConstraints);
  }
  return true;
}

}  // namespace QUARN_GLOBAL
