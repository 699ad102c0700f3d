/*
 * Checks that a BulletWorld applies its broadphase mode and iteration count when it builds a
 * Bullet world, splits steps evenly, converts gravity and combines contact materials. The plain
 * tests build their own worlds and inspect them through Bullet's getters, or record the internal
 * steps with Ticks. The Contact fixture keeps a box in touch with the ground; its tests set the
 * materials first and then call Step, which runs BeforeStep, StepSimulation and AfterStep in that
 * order. Bodies belong to the tests, which take them out of the world before freeing them.
 */
#include "geometry/bullet_world.h"

#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "geometry/mesh_test_fixture.h"
#include "geometry/rigid_body.h"

namespace QUARN_GLOBAL {
namespace {

using mesh_fixture::ScaleConstraint;

// Bullet calls Record once per internal step, so `steps` gets one entry per substep with the
// length Bullet really used. The callback is a plain function pointer, which is why the Ticks
// travels as the world's user info.
struct Ticks {
  std::vector<float> steps;
  static void Record(btDynamicsWorld* w, btScalar dt) {
    static_cast<Ticks*>(w->getWorldUserInfo())->steps.push_back(dt);
  }
};

btTransform At(float x, float y, float z) {
  btTransform t;
  t.setIdentity();
  t.setOrigin(btVector3(x, y, z));
  return t;
}

TEST(BulletWorld, NewWorldHasNoDynamicsWorldUntilCreated) {
  BulletWorld w;
  EXPECT_EQ(w.GetBroadphaseMode(), 2);
  EXPECT_EQ(w.GetSolverIterations(), 10);
  EXPECT_EQ(w.GetDynamicsWorld(), nullptr);
  w.CreateWorld();
  ASSERT_NE(w.GetDynamicsWorld(), nullptr);
  w.DestroyWorld();
  EXPECT_EQ(w.GetDynamicsWorld(), nullptr);
}

// Modes 3 and -1 lie just outside the named range on either side and must fall back to the 32-bit
// sweep.
TEST(BulletWorld, BroadphaseByMode) {
  enum Kind { Tree, Sweep16, Sweep32 };
  const struct {
    LONG mode;
    Kind kind;
  } cases[] = {{0, Tree}, {1, Sweep16}, {2, Sweep32}, {3, Sweep32}, {-1, Sweep32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    BulletWorld w;
    w.SetBroadphaseMode(c.mode);
    w.Reset();
    btBroadphaseInterface* bp = w.GetDynamicsWorld()->getBroadphase();
    btVector3 lo, hi;
    switch (c.kind) {
      case Tree:
        EXPECT_NE(dynamic_cast<btDbvtBroadphase*>(bp), nullptr);
        break;
      case Sweep16: {
        // The two sweep classes are siblings over different index types, so this cast fails for a
        // 32-bit sweep and tells the two apart.
        auto* s = dynamic_cast<btAxisSweep3*>(bp);
        ASSERT_NE(s, nullptr);
        s->getBroadphaseAabb(lo, hi);
        EXPECT_EQ(lo, btVector3(-10000, -10000, -10000));
        EXPECT_EQ(hi, btVector3(10000, 10000, 10000));
        break;
      }
      case Sweep32: {
        auto* s = dynamic_cast<bt32BitAxisSweep3*>(bp);
        ASSERT_NE(s, nullptr);
        s->getBroadphaseAabb(lo, hi);
        EXPECT_EQ(lo, btVector3(-10000, -10000, -10000));
        EXPECT_EQ(hi, btVector3(10000, 10000, 10000));
        break;
      }
    }
  }
}

TEST(BulletWorld, SolverAndDispatchSettings) {
  BulletWorld w;
  w.SetSolverIterations(23);
  w.Reset();
  const btContactSolverInfo& s = w.GetDynamicsWorld()->getSolverInfo();
  EXPECT_EQ(s.m_numIterations, 23);
  EXPECT_TRUE(s.m_solverMode & SOLVER_SIMD);
  EXPECT_TRUE(s.m_solverMode & SOLVER_RANDMIZE_ORDER);
  EXPECT_EQ(s.m_splitImpulse, 1);
  EXPECT_FLOAT_EQ(s.m_splitImpulsePenetrationThreshold, -0.02f);
  EXPECT_FLOAT_EQ(s.m_splitImpulseTurnErp, 0.1f);
  const btDispatcherInfo& d = w.GetDynamicsWorld()->getDispatchInfo();
  EXPECT_TRUE(d.m_useContinuous);
  EXPECT_FLOAT_EQ(d.m_allowedCcdPenetration, 0.04f);
  EXPECT_EQ(gContactAddedCallback, &BulletWorld::ContactAdded);
}

TEST(BulletWorld, ChangedSettingsWaitForReset) {
  BulletWorld w;
  w.CreateWorld();
  w.SetSolverIterations(3);
  w.SetBroadphaseMode(0);
  EXPECT_EQ(w.GetDynamicsWorld()->getSolverInfo().m_numIterations, 10);
  EXPECT_NE(dynamic_cast<bt32BitAxisSweep3*>(w.GetDynamicsWorld()->getBroadphase()), nullptr);
  // Reset replaces the dynamics world, so its getters are asked again afterwards; a world or
  // broadphase pointer kept from before must not be used.
  w.Reset();
  EXPECT_EQ(w.GetDynamicsWorld()->getSolverInfo().m_numIterations, 3);
  EXPECT_NE(dynamic_cast<btDbvtBroadphase*>(w.GetDynamicsWorld()->getBroadphase()), nullptr);
}

TEST(BulletWorld, CopyTakesSettingsAndMakesItsOwnWorld) {
  BulletWorld a;
  a.SetBroadphaseMode(1);
  a.SetSolverIterations(4);
  BulletWorld noWorld(a);
  EXPECT_EQ(noWorld.GetDynamicsWorld(), nullptr);
  EXPECT_EQ(noWorld.GetBroadphaseMode(), 1);
  a.Reset();
  BulletWorld b(a);
  ASSERT_NE(b.GetDynamicsWorld(), nullptr);
  // With a shared pointer, stepping or resetting one BulletWorld would act on the other's bodies.
  EXPECT_NE(b.GetDynamicsWorld(), a.GetDynamicsWorld());
  EXPECT_EQ(b.GetDynamicsWorld()->getSolverInfo().m_numIterations, 4);
  EXPECT_NE(dynamic_cast<btAxisSweep3*>(b.GetDynamicsWorld()->getBroadphase()), nullptr);
}

TEST(BulletWorld, SubstepsSplitTheStepEqually) {
  const double dt = 1.0 / 30.0;
  for (LONG n : {1, 2, 4, 10}) {
    SCOPED_TRACE(n);
    BulletWorld w;
    w.CreateWorld();
    Ticks ticks;
    // The world keeps just the address of `ticks`, so no step may run once it is out of scope.
    w.GetDynamicsWorld()->setInternalTickCallback(&Ticks::Record, &ticks);
    w.StepSimulation(dt, n, Vec3D<double>(0, -9.81, 0));
    // For n = 4 this expects four steps of 1/120 s. The count is asserted first, because a step
    // lost to rounding in dt / n would leave the remaining lengths correct.
    ASSERT_EQ(ticks.steps.size(), std::size_t(n));
    for (float s : ticks.steps) EXPECT_FLOAT_EQ(s, float(dt / n));
  }
}

TEST(BulletWorld, SubstepCountBelowOneStepsOnce) {
  BulletWorld w;
  w.CreateWorld();
  Ticks ticks;
  w.GetDynamicsWorld()->setInternalTickCallback(&Ticks::Record, &ticks);
  // Zero cannot divide dt, so the count is raised to one and the whole 0.04 s is taken in a single
  // step.
  EXPECT_TRUE(w.StepSimulation(0.04, 0, Vec3D<double>()));
  ASSERT_EQ(ticks.steps.size(), 1u);
  EXPECT_FLOAT_EQ(ticks.steps[0], 0.04f);
}

TEST(BulletWorld, GravityCrossesWithZNegated) {
  const struct {
    Vec3D<double> host;
    btVector3 bullet;
  } cases[] = {
      {{0, -9.81, 0}, btVector3(0, -9.81f, 0)},
      {{0, 0, 1}, btVector3(0, 0, -1)},
      {{1, 2, -3}, btVector3(1, 2, 3)},
  };
  BulletWorld w;
  w.CreateWorld();
  for (const auto& c : cases) {
    w.StepSimulation(0.01, 1, c.host);
    // Exact comparison works although negating a zero z gives -0.0f, since that compares equal to
    // 0.
    EXPECT_EQ(w.GetDynamicsWorld()->getGravity(), c.bullet);
  }
}

// Bullet marks a massless body static by itself, so a kinematic one needs that flag replaced, not
// merely a second one added. A body with mass ignores the request.
TEST(BulletWorld, KinematicOnlyForMasslessBodiesThatAskForIt) {
  const struct {
    float mass;
    bool request;
    bool kinematic, isStatic;
  } cases[] = {
      {0.0f, true, true, false},
      {0.0f, false, false, true},
      {2.0f, true, false, false},
  };
  BulletWorld w;
  w.CreateWorld();
  btSphereShape sphere(1.0f);
  // AddBody hands out raw pointers that are owned here. Body and motion state need separate owners
  // because a btRigidBody does not free its motion state. Both vectors are destroyed before `w`,
  // so the bodies must have left the world by the end of the test.
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  std::vector<std::unique_ptr<btMotionState>> motions;
  for (const auto& c : cases) {
    btRigidBody* b = w.AddBody(At(0, 0, 0), &sphere, c.mass, c.request);
    ASSERT_NE(b, nullptr);
    bodies.emplace_back(b);
    motions.emplace_back(b->getMotionState());
    EXPECT_EQ(b->isKinematicObject(), c.kinematic) << c.mass << " " << c.request;
    EXPECT_EQ(b->isStaticObject(), c.isStatic) << c.mass << " " << c.request;
    EXPECT_FLOAT_EQ(b->getContactProcessingThreshold(), 1e18f);
  }
  EXPECT_EQ(w.GetDynamicsWorld()->getNumCollisionObjects(), 3);
  // A solid sphere of mass 2 and radius 1 has an inertia of 0.4 * 2 * 1 = 0.8 per axis; left at
  // zero, the body could not be turned by contacts.
  EXPECT_NE(bodies[2]->getLocalInertia(), btVector3(0, 0, 0));
  for (auto& b : bodies) w.RemoveBody(b.get());
  EXPECT_EQ(w.GetDynamicsWorld()->getNumCollisionObjects(), 0);
  w.AddExistingBody(bodies[0].get());
  EXPECT_EQ(w.GetDynamicsWorld()->getNumCollisionObjects(), 1);
  w.RemoveBody(bodies[0].get());
  // Nothing happens without a body or a world.
  w.AddExistingBody(nullptr);
  w.RemoveBody(nullptr);
  BulletWorld none;
  none.RemoveBody(bodies[0].get());
  none.AddExistingBody(bodies[0].get());
  EXPECT_EQ(none.AddBody(At(0, 0, 0), &sphere, 1.0f, false), nullptr);
}

// A box resting on a static ground box; both carry the material callback flag.
class Contact : public ::testing::Test {
 protected:
  // The ground's top lies at -1 + 1 = 0 and the box's underside at 0.45 - 0.5 = -0.05, so they
  // overlap from the start and the very first step yields a contact.
  void SetUp() override {
    world_.CreateWorld();
    ground_.body = world_.AddBody(At(0, -1, 0), &groundShape_, 0.0f, false);
    box_.body = world_.AddBody(At(0, 0.45f, 0), &boxShape_, 1.0f, false);
    for (RigidBody* r : {&ground_, &box_}) {
      r->body->setUserPointer(r);
      // Bullet calls the contact-added callback just for pairs in which at least one object
      // carries this flag; without it the materials would be Bullet's own.
      r->body->setCollisionFlags(r->body->getCollisionFlags() | btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
    }
  }
  // Runs while world_ is still alive. The motion state goes before the body because its pointer is
  // read from the body.
  void TearDown() override {
    for (RigidBody* r : {&ground_, &box_}) {
      world_.RemoveBody(r->body);
      delete r->body->getMotionState();
      delete r->body;
      r->body = nullptr;  // made here, not by the body
    }
  }
  // The material of the first contact point after one step.
  const btManifoldPoint* Step() {
    // The returned point lives in the dispatcher's manifold, so it has to be read before the next
    // step or Reset. Null means that nothing touched.
    world_.BeforeStep();
    world_.StepSimulation(1.0 / 60.0, 1, Vec3D<double>(0, -9.81, 0));
    world_.AfterStep();
    btDispatcher* d = world_.GetDynamicsWorld()->getDispatcher();
    for (int i = 0; i < d->getNumManifolds(); ++i)
      if (d->getManifoldByIndexInternal(i)->getNumContacts() > 0)
        return &d->getManifoldByIndexInternal(i)->getContactPoint(0);
    return nullptr;
  }

  // Declared first, so it is built before and destroyed after the RigidBody members that hold its
  // address.
  BulletWorld world_;
  btBoxShape groundShape_{btVector3(10, 1, 10)};
  btBoxShape boxShape_{btVector3(0.5f, 0.5f, 0.5f)};
  RigidBody ground_{&world_, nullptr};
  RigidBody box_{&world_, nullptr};
};

TEST_F(Contact, MaterialIsTheUnclampedProductOfBothBodies) {
  ground_.friction = 5.0f, box_.friction = 4.0f;
  ground_.rollingFriction = 0.5f, box_.rollingFriction = 0.25f;
  ground_.restitution = 0.4f, box_.restitution = 0.5f;
  const btManifoldPoint* cp = Step();
  ASSERT_NE(cp, nullptr);
  EXPECT_FLOAT_EQ(cp->m_combinedFriction, 20.0f);  // Bullet alone would clamp to 10
  EXPECT_FLOAT_EQ(cp->m_combinedRollingFriction, 0.125f);
  EXPECT_FLOAT_EQ(cp->m_combinedRestitution, 0.2f);
  ASSERT_FALSE(box_.contacts.empty());
  ASSERT_EQ(box_.contacts.size(), ground_.contacts.size());
  const RigidBodyContact& c = box_.contacts.front();
  EXPECT_DOUBLE_EQ(c.time, 0.033);
  EXPECT_EQ(c.first, Vec3D<double>());
  // The sign of the normal depends on which body Bullet takes as the first, so the test asks only
  // that it is vertical.
  EXPECT_NEAR(std::abs(c.normal.y), 1.0, 1e-5);
}

TEST_F(Contact, ConstraintsScaleTheirBodysShareUntilOneStops) {
  ground_.friction = 1.0f, box_.friction = 1.0f;
  ground_.restitution = 1.0f, box_.restitution = 1.0f;
  ScaleConstraint half(0.5), stop(0.25, false), unused(0.1);
  // Its factor of 0 would wipe out the friction if a disabled constraint were evaluated after all.
  ScaleConstraint disabled(0.0);
  disabled.SetState(QUARN_TOLUM::kStateEnabled, false);
  box_.frictionConstraints = {&disabled, &half, &stop, &unused};  // 0.5 x 0.25, then the chain stops
  ground_.restitutionConstraints = {&half};
  const btManifoldPoint* cp = Step();
  ASSERT_NE(cp, nullptr);
  EXPECT_FLOAT_EQ(cp->m_combinedFriction, 0.125f);
  // The ground's share is 1 * 0.5 and the box, without restitution constraints, keeps its 1.
  EXPECT_FLOAT_EQ(cp->m_combinedRestitution, 0.5f);
  EXPECT_EQ(unused.evaluated, 0);
  EXPECT_EQ(disabled.evaluated, 0);
  // Every constraint of the lists is prepared before the step and finished after it.
  EXPECT_EQ(stop.prepared, 1);
  EXPECT_EQ(stop.finished, 1);
  EXPECT_EQ(stop.lastOwner, &box_);
  EXPECT_EQ(half.prepared, 2);  // in both bodies' lists
  EXPECT_EQ(half.finished, 2);
}

}  // namespace
}  // namespace QUARN_GLOBAL
