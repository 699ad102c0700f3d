/*
 * Turns a triangle mesh and a set of settings into a Bullet rigid body and keeps mesh and body in
 * step. ReadSettings fills plain fields, Create builds the buffers, shape and body from the mesh,
 * and ApplySettings pushes the fields onto the live body. The mesh sync and the kinematic update
 * run ApplySettings again, which is how later changes reach Bullet. Buffers, mesh interface,
 * shape, body and motion state are released together in Destroy; the scene, world and constraints
 * are merely pointed to. Vectors and matrices are converted wherever they cross between host and
 * Bullet coordinates.
 */
#include "geometry/rigid_body.h"

#include <BulletCollision/Gimpact/btGImpactShape.h>
#include <btBulletDynamicsCommon.h>

#include <new>

#include "constraints/constraint.h"
#include "core/direction_source.h"
#include "core/frame_failures.h"
#include "core/scene.h"
#include "geometry/bullet_convert.h"
#include "geometry/bullet_world.h"

namespace QUARN_GLOBAL {

using QUARN_TOLUM::Constraint;
using QUARN_TOLUM::TolumScene;

namespace {

// Gives null for a missing scene as well as for a physics world of another type, so callers need
// just one test.
BulletWorld* WorldOf(TolumScene* scene) {
  return scene ? dynamic_cast<BulletWorld*>(scene->GetPhysicsWorld()) : nullptr;
}

// The product of the enabled constraints' factors at p, up to the first that stops the chain or
// brings the factor to 0.
double ChainFactor(const std::vector<Constraint*>& list, const Vec3D<double>& p, RigidBody* owner) {
  // Starting from 1 means that an empty list, or one with all its constraints disabled, leaves the
  // caller's value unscaled.
  double k = 1.0;
  for (Constraint* c : list) {
    if (!c || !c->IsEnabledState()) continue;
    // The constraint that stops the chain still counts: whatever it left in k is what gets
    // returned.
    if (!c->Evaluate(p, k, owner, 0) || k == 0.0) break;
  }
  return k;
}

// Disabled constraints are prepared as well, and Finish treats them the same way, so the two calls
// stay paired even if a constraint is switched on or off in between.
void Prepare(const std::vector<Constraint*>& list, RigidBody* owner) {
  for (Constraint* c : list)
    if (c) c->Prepare(owner);
}

void Finish(const std::vector<Constraint*>& list) {
  for (Constraint* c : list)
    if (c) c->Finish();
}

// The constraints among the hosts of the list under `id`; an absent list leaves the vector empty.
void ReadConstraintList(const BaseContainer* bc, LONG id, TolumScene* scene, std::vector<Constraint*>& out) {
  out.clear();
  auto* list = static_cast<InExcludeData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
  if (!list || !scene) return;
  std::vector<QUARN_TOLUM::iBase*> found;
  // The collected objects are typed by their common base, so the cast below drops whatever is not
  // a constraint.
  QUARN_TOLUM::CollectConstraints(scene, list, found);
  for (QUARN_TOLUM::iBase* obj : found)
    if (auto* c = dynamic_cast<Constraint*>(obj)) out.push_back(c);
}

// Rotation and offset of a placement without its scale: the body takes the mesh's scale into its
// local vertices, since a Bullet transform cannot carry it.
Matrix RigidPart(const Matrix& m) {
  return Matrix(m.off, m.v1.GetNormalized(), m.v2.GetNormalized(), m.v3.GetNormalized());
}

// Whether the body is one of the world's objects (a world rebuilt meanwhile no longer holds it).
bool InWorld(const BulletWorld* world, const btRigidBody* body) {
  const btDiscreteDynamicsWorld* w = world ? world->GetDynamicsWorld() : nullptr;
  if (!w || !body) return false;
  // The index alone proves nothing: a body left from an earlier world may still carry 3 while slot
  // 3 of the present world holds something else. Hence the range check and then the pointer
  // comparison.
  const int i = body->getWorldArrayIndex();
  return i >= 0 && i < w->getNumCollisionObjects() && w->getCollisionObjectArray()[i] == body;
}

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>(v.x, v.y, v.z); }
Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }
btVector3 ToBullet(const Vec3D<float>& v) { return btVector3(v.x, v.y, v.z); }

}  // namespace

RigidBody::RigidBody(TolumScene* scene) : RigidBody(WorldOf(scene), scene) {}

RigidBody::RigidBody(BulletWorld* world, TolumScene* scene) : world(world), scene(scene) {}

// Copies the settings but no Bullet objects. Sharing the body or shape would have both destructors
// delete it, so the copy has no body until its own Create.
RigidBody::RigidBody(const RigidBody& other) : world(other.world), scene(other.scene) { CopySettings(other); }

RigidBody& RigidBody::operator=(const RigidBody& other) {
  if (this == &other) return *this;
  // Must come before world is replaced, since the old body has to be removed from the world that
  // holds it.
  Destroy();
  world = other.world;
  scene = other.scene;
  // Must follow Destroy, which empties the contacts, impulses and constraint lists that are copied
  // here.
  CopySettings(other);
  return *this;
}

RigidBody::~RigidBody() { Destroy(); }

void RigidBody::CopySettings(const RigidBody& o) {
  noContactResponse = o.noContactResponse;
  linearSleepingThreshold = o.linearSleepingThreshold;
  angularSleepingThreshold = o.angularSleepingThreshold;
  previousMass = o.previousMass;
  mass = o.mass;
  wakeOnContact = o.wakeOnContact;
  wakeOnForce = o.wakeOnForce;
  writeBack = o.writeBack;
  forceWakeThreshold = o.forceWakeThreshold;
  linearDamping = o.linearDamping;
  angularDamping = o.angularDamping;
  linearFactor = o.linearFactor;
  angularFactor = o.angularFactor;
  initialVelocitySource = o.initialVelocitySource;
  initialSpeed = o.initialSpeed;
  margin = o.margin;
  restitution = o.restitution;
  friction = o.friction;
  rollingFriction = o.rollingFriction;
  contacts = o.contacts;
  impulses = o.impulses;
  linearDampingConstraints = o.linearDampingConstraints;
  angularDampingConstraints = o.angularDampingConstraints;
  frictionConstraints = o.frictionConstraints;
  rollingFrictionConstraints = o.rollingFrictionConstraints;
  restitutionConstraints = o.restitutionConstraints;
  record = o.record;
  playBack = o.playBack;
  recordEverySubstep = o.recordEverySubstep;
  frameOffset = o.frameOffset;
}

void RigidBody::BindScene(TolumScene* newScene) {
  BulletWorld* newWorld = WorldOf(newScene);
  // Rebinding to the same scene and world keeps the body alive. A scene whose world has been
  // replaced counts as a change, because the body belonged to the old one.
  if (newScene == scene && newWorld == world) return;
  Destroy();
  scene = newScene;
  world = newWorld;
}

// True once simulated time has passed or the current frame lies beyond the start frame.
// ReadSettings uses it to tell a mass edited during the run from one set up beforehand.
bool RigidBody::SimulationStarted() const {
  if (!scene) return false;
  if (scene->GetFrameTime().simulatedTime > 0.0) return true;
  const QUARN_TOLUM::FrameController& fc = scene->GetFrameController();
  return fc.GetCurrentFrame() > fc.GetStartFrame();
}

void RigidBody::ReadSettings(const BaseContainer* bc) {
  if (!bc) return;
  BaseDocument* doc = scene ? scene->GetDocument() : nullptr;
  BaseList2D* source = doc ? bc->GetLink(kObstacleVelocitySource, doc, Obase) : nullptr;
  noContactResponse = bc->GetBool(kObstacleNoContactResponse);
  linearSleepingThreshold = float(bc->GetReal(kObstacleLinearSleeping, 0.0));
  angularSleepingThreshold = float(bc->GetReal(kObstacleAngularSleeping, 0.0));
  initialSpeed = float(bc->GetReal(kObstacleInitialSpeed, 1.0));
  // Reset first, so a removed link or an object that is no direction source leaves no stale
  // pointer behind.
  initialVelocitySource = nullptr;
  if (source && scene)
    initialVelocitySource = dynamic_cast<QUARN_TOLUM::iDirectionSource*>(
        scene->FindObject(source, QUARN_TOLUM::kCategorySettings, QUARN_TOLUM::kDataBitAny, QUARN_TOLUM::kDataBitAny,
                          QUARN_TOLUM::kTypeAny));
  linearDamping = float(bc->GetReal(kObstacleLinearDamping, 0.0));
  angularDamping = float(bc->GetReal(kObstacleAngularDamping, 0.0));
  const Vector lf = bc->GetVector(kObstacleLinearFactor, Vector());
  const Vector af = bc->GetVector(kObstacleAngularFactor, Vector());
  linearFactor = Vec3D<float>(float(lf.x), float(lf.y), float(lf.z));
  angularFactor = Vec3D<float>(float(af.x), float(af.y), float(af.z));
  wakeOnContact = bc->GetBool(kObstacleWakeOnContact);
  wakeOnForce = bc->GetBool(kObstacleWakeOnForce);
  const float threshold = float(bc->GetReal(kObstacleForceThreshold, 10.0));
  // Stored squared because ApplySettings compares it with the squared length of the total force,
  // which saves a root: a setting of 10 is kept as 100.
  forceWakeThreshold = threshold * threshold;
  writeBack = bc->GetBool(kObstacleWriteBack);
  record = bc->GetBool(kObstacleRecord);
  playBack = record && bc->GetBool(kObstaclePlayBack);
  recordEverySubstep = bc->GetBool(kObstacleRecordEverySubstep);
  frameOffset = float(bc->GetReal(kObstacleFrameOffset, 0.0));

  previousMass = mass;
  // A body that plays back its recording follows given transforms, so it takes mass 0 whatever the
  // setting says.
  mass = playBack ? 0.0f : float(bc->GetReal(kObstacleMass, 0.0));
  // Dropping the mass from 5 to 0 during the run freezes the body where it is. Reading 0 again
  // changes nothing, and going back to 5 releases it. Before the run, a mass of 0 simply means a
  // body that doesn't move.
  if (SimulationStarted()) {
    if (mass == 0.0f && previousMass > 0.0f)
      frozen = true;
    else if (mass > 0.0f && previousMass == 0.0f)
      frozen = false;
  }
  // The margin setting is scaled by the domain's x ratio. A negative result, such as the default
  // gives with a positive ratio, means that Bullet's own margin is left in place.
  const double scale = scene ? scene->GetDomain().extentOverSize.x : 1.0;
  margin = float(bc->GetReal(kObstacleMargin, -0.01) * scale);
  restitution = float(bc->GetReal(kObstacleRestitution, 0.1));
  friction = float(bc->GetReal(kObstacleFriction, 0.1));
  rollingFriction = float(bc->GetReal(kObstacleRollingFriction, 0.1));

  ReadConstraintList(bc, kObstacleRestitutionList, scene, restitutionConstraints);
  ReadConstraintList(bc, kObstacleFrictionList, scene, frictionConstraints);
  ReadConstraintList(bc, kObstacleRollingFrictionList, scene, rollingFrictionConstraints);
  ReadConstraintList(bc, kObstacleLinearDampingList, scene, linearDampingConstraints);
  ReadConstraintList(bc, kObstacleAngularDampingList, scene, angularDampingConstraints);
}

// Builds the body from scratch. False means that no body exists: the mesh is empty, there is no
// world, or an allocation failed, and the partial results have been released by then.
bool RigidBody::Create(const TriMesh& mesh, bool kinematicRequest) {
  Destroy();
  const std::int32_t t = mesh.GetTriangleCount(), v = mesh.GetVertexCount();
  // The scene's world is made for the first body that needs it.
  if (!world && scene) world = dynamic_cast<BulletWorld*>(scene->RequirePhysicsWorld());
  if (t <= 0 || v <= 0 || !world) return false;
  indices = static_cast<std::int32_t*>(GeAlloc(sizeof(std::int32_t) * 3 * std::size_t(t)));
  vertices = static_cast<float*>(GeAlloc(sizeof(float) * 3 * std::size_t(v)));
  if (!indices || !vertices) {
    Destroy();
    return false;
  }
  // z is negated on the way in, so the winding turns round to keep the faces outward.
  const std::vector<VecInt3D>& tris = mesh.GetTriangles();
  for (std::int32_t i = 0; i < t; ++i) {
    indices[3 * i] = tris[std::size_t(i)].z;
    indices[3 * i + 1] = tris[std::size_t(i)].y;
    indices[3 * i + 2] = tris[std::size_t(i)].x;
  }
  // The vertices arrive already placed, so rotation and offset are taken out and the scale stays
  // in. With the placement at x = 10 and scale 2, a vertex at 14 becomes 4 before conversion, not
  // 2.
  const Matrix toLocal = Invert(RigidPart(mesh.GetPlacement()));
  const std::vector<Vec3D<double>>& verts = mesh.GetVertices();
  for (std::int32_t i = 0; i < v; ++i) {
    const btVector3 p = HostToBulletVector(toLocal * ToVector(verts[std::size_t(i)]));
    vertices[3 * i] = p.x();
    vertices[3 * i + 1] = p.y();
    vertices[3 * i + 2] = p.z();
  }
  try {
    // Bullet keeps these pointers instead of copying the arrays, so both buffers have to stay
    // allocated and unmoved while the shape is in use.
    meshInterface =
        new btTriangleIndexVertexArray(t, indices, 3 * sizeof(std::int32_t), v, vertices, 3 * sizeof(float));
    // The BVH triangle shape is meant for bodies that stay put. Anything with mass, played back or
    // moved kinematically gets the GImpact shape, which can move and collide.
    const bool isStatic = GetMass() == 0.0f && !playBack && !kinematicRequest;
    if (isStatic) {
      shape = new btBvhTriangleMeshShape(meshInterface, true, true);
    } else {
      shape = new btGImpactMeshShape(meshInterface);
    }
    shape->setLocalScaling(btVector3(1, 1, 1));
    if (margin >= 0.0f) shape->setMargin(margin);
    // A GImpact shape keeps its own bounds, which have to be recomputed after scaling and margin
    // are set and before the body enters the world.
    if (auto* gimpact = dynamic_cast<btGImpactMeshShape*>(shape)) gimpact->updateBound();
  } catch (const std::bad_alloc&) {
    // No body this frame: the frame that needs it is given up.
    QUARN_TOLUM::NoteMemoryRanOut("a rigid body's collision shape", -1);
    Destroy();
    return false;
  }
  const btTransform start = HostToBulletTransform(RigidPart(mesh.GetPlacement()));
  body = world->AddBody(start, shape, GetMass(), kinematicRequest);
  if (!body) {
    Destroy();
    return false;
  }
  body->setUserPointer(this);
  if (initialVelocitySource) {
    body->setCenterOfMassTransform(start);
    Vec3D<double> d = initialVelocitySource->GetDirectionAt(ToVec(mesh.GetPlacement().off), 0);
    const double len = Length(d);
    // A source without a direction at this point gives a body at rest, not a division by zero. A
    // direction of (0, 3, 4) with speed 2 becomes (0, 1.2, 1.6).
    d = len > 0.0 ? d / len : Vec3D<double>();
    body->setLinearVelocity(HostToBulletVector(d * double(initialSpeed)));
  }
  ApplySettings(true, kinematicRequest);
  return shape && body;
}

// Pushes the current fields onto the body. With initial set, the body counts as new: no mass
// change is looked for and leftover forces are cleared. kinematicRequest decides whether a
// massless body becomes kinematic or static.
void RigidBody::ApplySettings(bool initial, bool kinematicRequest) {
  if (!body) return;
  float m = GetMass();
  const bool massChanged = !initial && m != previousMass;
  // A frozen body keeps a tiny mass so that it is still classed as dynamic below and held by sleep
  // alone. This has to follow the comparison above, which needs the real mass.
  if (m == 0.0f && frozen) m = 0.0001f;
  if (massChanged) {
    // Mass, inertia and flags are changed while the body is outside the world; it is added back
    // near the end, once they are all set.
    if (InWorld(world, body)) world->RemoveBody(body);
    btVector3 inertia(0, 0, 0);
    if (m != 0.0f) shape->calculateLocalInertia(m, inertia);
    body->setMassProps(m, inertia);
  }
  if (margin >= 0.0f) shape->setMargin(margin);
  body->setFriction(friction);
  body->setAngularFactor(ToBullet(angularFactor));
  body->setLinearFactor(ToBullet(linearFactor));
  body->setRollingFriction(rollingFriction);
  body->setRestitution(restitution);

  // The damping constraints are sampled at one point, the centre of mass, so one factor holds for
  // the whole body. Prepare and Finish have to enclose the evaluation.
  const Vec3D<double> p = BulletToHostVec(body->getCenterOfMassPosition());
  Prepare(linearDampingConstraints, this);
  Prepare(angularDampingConstraints, this);
  const double kL = ChainFactor(linearDampingConstraints, p, this);
  const double kA = ChainFactor(angularDampingConstraints, p, this);
  Finish(linearDampingConstraints);
  Finish(angularDampingConstraints);
  body->setDamping(float(linearDamping * kL), float(angularDamping * kA));

  int flags = body->getCollisionFlags();
  flags = noContactResponse ? flags | btCollisionObject::CF_NO_CONTACT_RESPONSE
                            : flags & ~btCollisionObject::CF_NO_CONTACT_RESPONSE;
  // This flag makes Bullet call the contact-added callback for the body's contacts, where friction
  // and restitution can be set for each contact.
  body->setCollisionFlags(flags | btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
  body->setUserPointer(this);
  body->setSleepingThresholds(linearSleepingThreshold, angularSleepingThreshold);

  const bool wake = initial || (massChanged && !frozen && body->getDeactivationTime() >= 2.0f) ||
                    (wakeOnContact && !contacts.empty()) ||
                    (wakeOnForce && body->getTotalForce().length2() > forceWakeThreshold);
  // Without force, activate does nothing for static and kinematic bodies, so these tests can wake
  // only a dynamic one.
  if (wake) body->activate(false);
  // Comes after the activation so that sleep wins. A new body set to wake on contact or force
  // starts out asleep and waits for its trigger, and a frozen one goes back to sleep at each call.
  if ((initial && (wakeOnContact || wakeOnForce)) || frozen) {
    body->setDeactivationTime(2.0f);
    body->setActivationState(ISLAND_SLEEPING);
  }

  flags = body->getCollisionFlags();
  if (m <= 0.0f) {
    if (!playBack && !kinematicRequest)
      flags = (flags | btCollisionObject::CF_STATIC_OBJECT) & ~btCollisionObject::CF_KINEMATIC_OBJECT;
    else
      flags = (flags & ~btCollisionObject::CF_STATIC_OBJECT) | btCollisionObject::CF_KINEMATIC_OBJECT;
  } else {
    flags &= ~(btCollisionObject::CF_STATIC_OBJECT | btCollisionObject::CF_KINEMATIC_OBJECT);
  }
  body->setCollisionFlags(flags);
  // Derived from the final flags, so kind agrees with what Bullet has been told.
  kind = (flags & btCollisionObject::CF_KINEMATIC_OBJECT) ? kRigidKinematic
         : (flags & btCollisionObject::CF_STATIC_OBJECT)  ? kRigidStatic
                                                          : kRigidDynamic;
  if (massChanged && world) world->AddExistingBody(body);
  if (initial) body->clearForces();
}

bool RigidBody::SyncMeshFromBody(TriMesh& mesh) {
  const Matrix b = GetHostMatrix();
  // Takes the vertices from the mesh's old pose to the body's present one. The scale is already
  // part of the vertices, so the new placement is the body's matrix without it.
  const Matrix toBody = b * Invert(RigidPart(mesh.GetPlacement()));
  for (Vec3D<double>& v : mesh.GetVertices()) v = ToVec(toBody * ToVector(v));
  mesh.SetPlacement(b);
  ApplySettings(false, false);
  return true;
}

// Moves a kinematic body through its motion state, which is where Bullet reads the pose of such
// bodies at each step. Other bodies are refused with false.
bool RigidBody::SetKinematicTransform(const Matrix& matrix) {
  if (!body || !(body->getCollisionFlags() & btCollisionObject::CF_KINEMATIC_OBJECT)) return false;
  btMotionState* motion = body->getMotionState();
  if (!motion) {
    ApplySettings(false, true);
    return false;
  }
  const btTransform next = HostToBulletTransform(RigidPart(matrix));
  btTransform current;
  // The old pose has to be read before it is overwritten, or the comparison below would find no
  // change and leave a sleeping body asleep.
  motion->getWorldTransform(current);
  motion->setWorldTransform(next);
  // A sleeping kinematic body would not take up its new transform.
  if (!(current == next)) body->activate(true);
  // Passing true keeps the body kinematic; with false, a massless body that isn't playing back
  // would be turned static here.
  ApplySettings(false, true);
  return true;
}

// Can be called with nothing built, and repeatedly. Scalar settings such as mass and friction
// survive it, so a later Create can use them.
void RigidBody::Destroy() {
  kind = kRigidStatic;
  frozen = false;
  delete meshInterface;
  meshInterface = nullptr;
  GeFree(indices);
  GeFree(vertices);
  if (body) {
    // A body still listed in the world has to leave it before deletion, or the world would keep a
    // dangling pointer.
    if (InWorld(world, body)) world->RemoveBody(body);
    // Bullet doesn't delete a body's motion state along with the body.
    delete body->getMotionState();
    delete body;
    body = nullptr;
  }
  delete shape;
  shape = nullptr;
  contacts.clear();
  impulses.clear();
  linearDampingConstraints.clear();
  angularDampingConstraints.clear();
  frictionConstraints.clear();
  rollingFrictionConstraints.clear();
  restitutionConstraints.clear();
}

// Covers the three lists that concern contacts. They stay prepared from here until
// NotifyAfterStep, unlike the damping lists, which ApplySettings prepares and finishes within one
// call.
void RigidBody::NotifyBeforeStep() {
  for (auto* list : {&restitutionConstraints, &frictionConstraints, &rollingFrictionConstraints})
    for (Constraint* c : *list)
      if (c) c->Prepare(this);
}

void RigidBody::NotifyAfterStep() {
  for (auto* list : {&restitutionConstraints, &frictionConstraints, &rollingFrictionConstraints})
    for (Constraint* c : *list)
      if (c) c->Finish();
}

Matrix RigidBody::GetHostMatrix() const {
  if (!body) return Matrix();
  btTransform t = body->getWorldTransform();
  // The motion state's pose takes precedence over the body's own when there is one; for a moving
  // body it may be interpolated between substeps.
  if (const btMotionState* motion = body->getMotionState()) motion->getWorldTransform(t);
  return BulletToHostMatrix(t);
}

Vec3D<double> RigidBody::GetInverseInertiaLocal() const {
  return body ? BulletToHostVec(body->getInvInertiaDiagLocal()) : Vec3D<double>();
}

void RigidBody::ApplyForceAtPoint(const Vec3D<double>& force, const Vec3D<double>& point) {
  // The point is a world position, while Bullet expects the lever arm from the centre of mass,
  // hence the subtraction. ApplyImpulseAtOffset is given that arm directly.
  if (body) body->applyForce(HostToBulletVector(force), HostToBulletVector(point) - body->getCenterOfMassPosition());
}

void RigidBody::ApplyImpulseAtOffset(const Vec3D<double>& impulse, const Vec3D<double>& offset) {
  if (body) body->applyImpulse(HostToBulletVector(impulse), HostToBulletVector(offset));
}

void RigidBody::ApplyCentralForce(const Vec3D<double>& force) {
  if (body) body->applyCentralForce(HostToBulletVector(force));
}

void RigidBody::ApplyTorque(const Vec3D<double>& torque) {
  if (body) body->applyTorque(HostToBulletVector(torque));
}

void RigidBody::ApplyCentralImpulse(const Vec3D<double>& impulse) {
  if (body) body->applyCentralImpulse(HostToBulletVector(impulse));
}

void RigidBody::ApplyTorqueImpulse(const Vec3D<double>& impulse) {
  if (body) body->applyTorqueImpulse(HostToBulletVector(impulse));
}

// Stores the record without applying it to the body; the one effect on Bullet is to wake a sleeper
// that is set to wake on contact.
void RigidBody::AddImpulseRecord(const RigidBodyImpulse& record) {
  impulses.push_back(record);
  if (body && wakeOnContact &&
      (body->getActivationState() == ISLAND_SLEEPING || body->getActivationState() == DISABLE_SIMULATION))
    body->activate(false);
}

// ApplySettings wakes a body on the strength of its contact list, so clearing before that call
// loses the wake.
void RigidBody::ClearPendingRecords() {
  contacts.clear();
  impulses.clear();
}

namespace QUARN_TOLUM {

// Lets the base read its settings first, since the mass it finds is then either replaced or
// carried over.
void RigidBody_Variational::ReadSettings(const BaseContainer* bc) {
  if (!bc) return;
  RigidBody::ReadSettings(bc);
  linearVelocityFactor = bc->GetReal(kObstacleLinearVelocityFactor, 1.0);
  angularVelocityFactor = bc->GetReal(kObstacleAngularVelocityFactor, 1.0);
  fluidForceFactor = bc->GetReal(kObstacleFluidForce, 1.0);
  fluidTorqueFactor = bc->GetReal(kObstacleFluidTorque, 1.0);
  massMode = bc->GetLong(kObstacleMassMode, 0);
  density = float(bc->GetReal(kObstacleDensity, 100.0));
  // Has to come before the mode test, so that a density of 0 in mode 1 also gives a mass of 0.
  if (density == 0.0f) effectiveMass = 0.0f;
  // Whichever way the value goes, mass and effectiveMass are equal afterwards. Mode 1 discards the
  // mass setting in favour of the effective mass kept so far.
  if (massMode == 1)
    mass = effectiveMass;
  else
    effectiveMass = mass;
}

}  // namespace QUARN_TOLUM

}  // namespace QUARN_GLOBAL
