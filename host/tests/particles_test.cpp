// Host emitters calling particle modifiers, and deformers bending a generator's cache.
#include <gtest/gtest.h>

#include <cmath>

#include "host/base_document.h"
#include "host/modeling.h"
#include "host/node_data.h"
#include "host/particles.h"
#include "hostkit/doc_fixture.h"

namespace {

using hostimpl::NodeKind;

constexpr LONG kModifier = 1999401;    // a particle modifier
constexpr LONG kGenerator = 1999402;   // a generator of one point object
constexpr LONG kDeformer = 1999403;    // moves points along y
constexpr LONG kTwoParts = 1999404;    // a generator of two objects

// What the modifier was last handed. A lastCount of -1 means it was not called, which differs from
// a call with 0 particles.
struct ModifierLog {
  int calls = 0;
  LONG lastCount = -1;
  Real lastDiff = 0.0;
  std::vector<Particle> seen;
};
// Global because the host creates the PushUp instances through the registered allocator, so a test
// has no direct hold on them. SetUp resets it.
ModifierLog g_modifier;

class PushUp final : public ObjectData {
 public:
  // Adds its wish to the sums in ss instead of overwriting them, so the contributions of several
  // modifiers can add up; count tells how many gave one. Calls are logged before the silent switch
  // is looked at, so a silent modifier still counts as called.
  void ModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, LONG pcnt, Real diff) override {
    ++g_modifier.calls;
    g_modifier.lastCount = pcnt;
    g_modifier.lastDiff = diff;
    g_modifier.seen.assign(pp, pp + pcnt);
    const Bool silent = op->GetDataInstance()->GetBool(1000);
    for (LONG i = 0; i < pcnt && !silent; ++i) {
      ss[i].v += pp[i].v + Vector(0, 1, 0);
      ss[i].count++;
    }
  }
};

class Cloud final : public ObjectData {
 public:
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override {
    // The old cache is handed back while it is still valid, so new points are built only when the
    // host asks for them.
    if (!op->CheckCache(hh)) return op->GetCache(hh);
    PolygonObject* pts = PolygonObject::Alloc(2, 0);
    pts->GetPointW()[0] = Vector(1, 0, 0);
    pts->GetPointW()[1] = Vector(2, 0, 0);
    // The offset sits in the object's matrix and not in its points, so the deformer test can tell
    // whether the matrix was taken into account.
    pts->SetMl(MatrixMove(Vector(0, 0, 5)));
    return pts;
  }
};

class TwoParts final : public ObjectData {
 public:
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override {
    if (!op->CheckCache(hh)) return op->GetCache(hh);
    // A null object with a point object below it, which is a cache that is not itself one point
    // object.
    BaseObject* root = BaseObject::Alloc(Onull);
    PolygonObject::Alloc(1, 0)->InsertUnder(root);
    return root;
  }
};

int g_deforms = 0;
Matrix g_opMg, g_modMg;

class Lift final : public ObjectData {
 public:
  Bool ModifyObject(BaseObject* mod, BaseDocument*, BaseObject* op, const Matrix& op_mg, const Matrix& mod_mg, Real,
                    LONG, BaseThread*) override {
    ++g_deforms;
    g_opMg = op_mg;
    g_modMg = mod_mg;
    // Fails after the call has been counted and before a point is touched, so a test can switch
    // the failure on by parameter 1001.
    if (mod->GetDataInstance()->GetBool(1001)) return FALSE;
    auto* po = static_cast<PointObject*>(op);
    // 10 applies until a test sets parameter 1000.
    const Real lift = mod->GetDataInstance()->GetReal(1000, 10.0);
    for (LONG i = 0; i < po->GetPointCount(); ++i) po->GetPointW()[i] += Vector(0, lift, 0);
    return TRUE;
  }
};

void Register(LONG id, LONG info, hostimpl::DataAllocator alloc, Bool generator) {
  // Registered types outlast a single test, while SetUp runs before each one, so a known id is
  // left as it is.
  if (hostimpl::FindNodeType(id)) return;
  hostimpl::NodeType t;
  t.id = id;
  t.kind = NodeKind::Object;
  t.name = "Particles test " + LongToString(id);
  t.info = info;
  t.alloc = alloc;
  // Set for the two types that override GetVirtualObjects.
  t.hookGetVirtualObjects = generator;
  ASSERT_TRUE(hostimpl::RegisterNodeType(t));
}

class HostParticles : public ::testing::Test {
 protected:
  void SetUp() override {
    Register(kModifier, OBJECT_PARTICLEMODIFIER, [] { return static_cast<NodeData*>(new PushUp()); }, FALSE);
    Register(kGenerator, OBJECT_GENERATOR, [] { return static_cast<NodeData*>(new Cloud()); }, TRUE);
    Register(kDeformer, OBJECT_MODIFIER, [] { return static_cast<NodeData*>(new Lift()); }, FALSE);
    Register(kTwoParts, OBJECT_GENERATOR, [] { return static_cast<NodeData*>(new TwoParts()); }, TRUE);
    g_modifier = ModifierLog();
    g_deforms = 0;
  }
  // Moves the document to a frame at 30 frames a second and evaluates it. Emitters work from the
  // change in time, so the order of the calls matters: a later frame is a step, an earlier one a
  // restart.
  void Frame(LONG frame) {
    f.doc()->SetTime(BaseTime(frame, 30));
    ASSERT_TRUE(f.Step());
  }
  static const ParticleTag* Particles(BaseObject* emitter) {
    return static_cast<const ParticleTag*>(emitter->GetTag(Tparticle));
  }
  hostkit::DocFixture f;
};

TEST_F(HostParticles, TheEmitterCallsEachModifierOncePerFrameAndMovesByTheVelocityGiven) {
  BaseObject* emitter = f.Add(Oparticle, "emitter");
  emitter->SetMg(MatrixMove(Vector(0, 0, 100)));
  // With no width or height the particles are born exactly at the emitter's origin, so their
  // positions can be computed.
  hostkit::SetParam(emitter, PARTICLEOBJECT_SIZEX, GeData(0.0));
  hostkit::SetParam(emitter, PARTICLEOBJECT_SIZEY, GeData(0.0));
  f.Add(kModifier, "push");

  Frame(0);
  ASSERT_TRUE(Particles(emitter));
  EXPECT_EQ(Particles(emitter)->GetParticleCount(), 0);
  EXPECT_EQ(g_modifier.calls, 0) << "the first pass only starts the emitter";

  struct Case {
    LONG frame;
    int calls;
    LONG count;
  };
  // At one birth a frame, frames 1 and 2 bring one particle each. Repeating frame 2 moves no time
  // and makes no call. Going to frame 4 is a single call covering two frames and brings two
  // particles, which makes 3 calls and 4 particles.
  for (const Case& c : {Case{1, 1, 1}, Case{2, 2, 2}, Case{2, 2, 2}, Case{4, 3, 4}}) {
    Frame(c.frame);
    EXPECT_EQ(g_modifier.calls, c.calls) << "frame " << c.frame;
    EXPECT_EQ(Particles(emitter)->GetParticleCount(), c.count) << "frame " << c.frame;
  }
  EXPECT_EQ(g_modifier.lastCount, 4);
  EXPECT_NEAR(g_modifier.lastDiff, 2.0 / 30.0, 1e-15);
  EXPECT_EQ(g_modifier.seen[2].bits, PARTICLEFLAGS_VISIBLE | PARTICLEFLAGS_ALIVE);
  EXPECT_EQ(g_modifier.seen[2].id, 2);
  // The third particle is born within the two-frame step and carries the time of frame 3, not of
  // frame 4 where the step ends.
  EXPECT_NEAR(g_modifier.seen[2].t, 3.0 / 30.0, 1e-15);

  // Born at the emitter moving 100 along its z; each step the modifier adds (0, 1, 0).
  const Particle& first = Particles(emitter)->GetParticleR()[0];
  EXPECT_EQ(first.v, Vector(0, 3, 100));
  // The velocity is changed before the move in each step, the step of birth included. In y this
  // gives 1/30 + 2/30 + 3 x 2/30 = 0.3, and in z 100 + 400/30.
  const Vector expected = Vector(0, 0, 100) + Vector(0, 1, 100) / 30.0 + Vector(0, 2, 100) / 30.0 +
                          Vector(0, 3, 100) * (2.0 / 30.0);
  EXPECT_LT(Len(first.off - expected), 1e-12);

  // Back in time the emitter starts again.
  Frame(1);
  EXPECT_EQ(Particles(emitter)->GetParticleCount(), 0);
  EXPECT_EQ(g_modifier.calls, 3);
}

TEST_F(HostParticles, LifetimeRateSwitchesAndASilentModifierDecideWhatIsLeft) {
  BaseObject* emitter = f.Add(Oparticle, "emitter");
  BaseObject* mod = f.Add(kModifier, "push");
  hostkit::SetParam(mod, 1000, GeData(LONG(1)));  // gives no velocity
  // Two frames at 30 frames a second. Three particles are born by frame 3, and number 0 has
  // expired by then, leaving 1 and 2.
  hostkit::SetParam(emitter, PARTICLEOBJECT_LIFETIME, GeData(1.0 / 15.0));
  for (LONG frame = 0; frame <= 3; ++frame) Frame(frame);
  const ParticleTag* tag = Particles(emitter);
  ASSERT_EQ(tag->GetParticleCount(), 2) << "the first one lived two frames";
  EXPECT_EQ(tag->GetParticleR()[0].id, 1);
  EXPECT_EQ(tag->GetParticleR()[0].v, Vector(0, 0, 100)) << "no say keeps the velocity";

  struct Case {
    Real rate;
    LONG count;
  };
  // A rate of zero, below zero or NaN gives no births, and a huge one is cut to the limit for one
  // step.
  for (const Case& c : {Case{0.0, 0}, Case{-30.0, 0}, Case{NAN, 0}, Case{1e12, PARTICLES_MAX_BIRTHS_PER_STEP}}) {
    hostkit::SetParam(emitter, PARTICLEOBJECT_LIFETIME, GeData(0.0));
    hostkit::SetParam(emitter, PARTICLEOBJECT_RATE, GeData(c.rate));
    // Going back to frame 0 restarts the emitter, so the particles of the case before do not
    // count.
    Frame(0);
    Frame(1);
    EXPECT_EQ(Particles(emitter)->GetParticleCount(), c.count) << c.rate;
  }
  const int calls = g_modifier.calls;
  mod->SetDeformMode(FALSE);
  Frame(2);
  EXPECT_EQ(g_modifier.calls, calls) << "a disabled modifier is not asked";
  emitter->SetDeformMode(FALSE);
  // A working emitter would start again at frame 0. This one keeps the two full batches born at
  // frames 1 and 2 in the last case.
  Frame(0);
  Frame(1);
  EXPECT_EQ(Particles(emitter)->GetParticleCount(), 2 * PARTICLES_MAX_BIRTHS_PER_STEP) << "a disabled emitter stands still";
}

TEST_F(HostParticles, DeformersBendACopyOfTheGeneratorsCacheInItsFrame) {
  BaseObject* gen = f.Add(kGenerator, "cloud");
  gen->SetMg(MatrixMove(Vector(100, 0, 0)));
  BaseObject* lift = f.Add(kDeformer, "lift", gen);
  lift->SetMg(MatrixMove(Vector(0, 7, 0)));
  ASSERT_TRUE(f.Step());
  auto* deformed = dynamic_cast<PointObject*>(gen->GetDeformCache());
  ASSERT_TRUE(deformed);
  EXPECT_EQ(g_deforms, 1);
  EXPECT_EQ(g_opMg.off, Vector(100, 0, 0));
  EXPECT_EQ(g_modMg.off, Vector(0, 7, 0));
  ASSERT_EQ(deformed->GetPointCount(), 2);
  // The point (2, 0, 0) moves by the cache matrix to (2, 0, 5) and is then lifted by the default
  // 10.
  EXPECT_EQ(deformed->GetPointR()[1], Vector(2, 10, 5)) << "the cache's own matrix brought in";
  EXPECT_EQ(static_cast<PointObject*>(gen->GetCache())->GetPointR()[1], Vector(2, 0, 0)) << "the cache stays";
  EXPECT_EQ(deformed->GetCacheParent(), gen);

  ModelingCommandData mcd;
  mcd.doc = f.doc();
  mcd.op = gen;
  ASSERT_TRUE(SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd));
  auto* state = static_cast<PointObject*>(mcd.result->GetIndex(0));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->GetPointR()[0], Vector(1, 10, 5));
  BaseObject* s = state;
  BaseObject::Free(s);
  AtomArray::Free(mcd.result);

  ASSERT_TRUE(f.Step());
  EXPECT_EQ(g_deforms, 1) << "nothing changed: the copy stays";
  hostkit::SetParam(lift, 1000, GeData(20.0));
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(g_deforms, 2);
  EXPECT_EQ(static_cast<PointObject*>(gen->GetDeformCache())->GetPointR()[0], Vector(1, 20, 5));
  // The deformer is given the generator's matrix, so a move makes the bent copy outdated though no
  // parameter changed.
  gen->SetMg(MatrixMove(Vector(50, 0, 0)));
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(g_deforms, 3) << "the generator moved";

  hostkit::SetParam(lift, 1001, GeData(LONG(1)));
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(gen->GetDeformCache(), nullptr) << "a failing deformer leaves the cache undeformed";
  // The failure is switched off first, so the missing copy below can only come from the disabled
  // deformer.
  hostkit::SetParam(lift, 1001, GeData(LONG(0)));
  lift->SetDeformMode(FALSE);
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(gen->GetDeformCache(), nullptr) << "a disabled deformer";

  BaseObject* two = f.Add(kTwoParts, "two");
  f.Add(kDeformer, "lift2", two);
  ASSERT_TRUE(f.Step());
  EXPECT_TRUE(two->GetCache());
  EXPECT_EQ(two->GetDeformCache(), nullptr) << "only a cache of one point object is bent";
}

TEST_F(HostParticles, CallModifyParticlesReachesOnlyObjectData) {
  BaseObject* push = f.Add(kModifier, "push");
  BaseObject* plain = f.Add(Onull, "plain");
  Particle p;
  p.v = Vector(2, 0, 0);
  BaseParticle s;
  EXPECT_TRUE(CallModifyParticles(push, &p, &s, 1, 0.25));
  EXPECT_EQ(g_modifier.calls, 1);
  EXPECT_EQ(g_modifier.lastDiff, 0.25);
  // The particle's own (2, 0, 0) plus the push of (0, 1, 0). The two refused calls below must not
  // reach the log.
  EXPECT_EQ(s.v, Vector(2, 1, 0));
  EXPECT_EQ(s.count, 1);
  EXPECT_FALSE(CallModifyParticles(plain, &p, &s, 1, 0.25));
  EXPECT_FALSE(CallModifyParticles(nullptr, &p, &s, 1, 0.25));
  EXPECT_EQ(g_modifier.calls, 1);
}

}  // namespace
