#include "emitters/particle_source_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <limits>
#include <random>
#include <vector>

#include "core/scene_test_fixture.h"
#include "geometry/host_lookups.h"
#include "host/host_particle_system.h"
#include "host/render.h"
#include "hostkit/mutation.h"
#include "hostkit/outside_particles.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

// A document with a scene whose domain maps host units to simulation units by 1 / 100 (the scene
// root's defaults), and a group on that scene.
struct ReaderScene : scene_fixture::SceneFixture {
  // The fixture base is built first, so the scene exists when the group is attached to it. Setting
  // the domain afterwards works because the readers ask for the scale at the time of each read.
  ReaderScene() : group(nullptr, scene.get()) { scene->UpdateDomain(100.0, 1.0, 0.1); }

  // A polygon object of the given points, moved by `offset`, in the document.
  PolygonObject* AddPoints(const std::vector<Vector>& points, const Vector& offset = Vector()) {
    PolygonObject* op = PolygonObject::Alloc(LONG(points.size()), 0);
    for (std::size_t i = 0; i < points.size(); ++i) op->GetPointW()[i] = points[i];
    // The object goes in without a parent, so its local matrix is also its global one, the one the
    // readers apply.
    op->SetMl(Matrix(offset, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
    doc.doc()->InsertObject(op, nullptr, nullptr);
    return op;
  }
  // Positions of one type in factory order, which the tests compare with the order of emission.
  // The type must have a factory, since the pointer is not checked.
  std::vector<V> Positions(LONG type) {
    std::vector<V> out;
    const ParticleFactory& f = *group.GetFactoryConst(type);
    for (std::int32_t i = 0; i < f.LiveCount(); ++i) out.push_back(f.GetParticle(i)->position);
    return out;
  }

  // The index counts particles of this type only. Neither the factory nor the particle is checked,
  // so assert the count first.
  const TolumParticle& At(LONG type, std::int32_t i) { return *group.GetFactoryConst(type)->GetParticle(i); }
  LONG Count() { return TolumScene::CountGroupParticles(&group); }
  // The host's emitter stepped from frame 0 to `frame` at 30 frames per second.
  BaseObject* SteppedEmitter(LONG frame) {
    BaseObject* em = doc.Add(Oparticle, "em");
    // Only frame 0 and the target frame are stepped, with nothing in between.
    for (LONG f : {LONG(0), frame}) {
      doc.doc()->SetTime(BaseTime(f, 30));
      doc.Step();
    }
    return em;
  }

  ParticleGroup group;
};

// The odd fallback matches no value the tests expect, so a property that was never set fails the
// comparison instead of passing as zero.
double Scalar(const TolumParticle& p, std::int32_t id) { return p.GetScalar(-1234.5, id); }
// An unset vector comes back as (-1, -1, -1), which the render test uses to show that no normal
// was stored.
V Vector3(const TolumParticle& p, std::int32_t id) {
  V out;
  p.GetVectorInto(out, V{-1, -1, -1}, id);
  return out;
}

// The host's particle system as the plug-in finds it at start of activity.
struct HostSystem {
  // The system must be installed before CheckLib looks for it. The flag and the library pointer
  // are the same globals the reader consults, so a test controls the reader through them.
  HostSystem() {
    hostimpl::InstallHostParticleSystem();
    HostParticleSystemPresent = CheckLib(ID_HOST_PARTICLE_SYSTEM, 0, &HostParticleLibrary) ? 1 : 0;
    lib = static_cast<HostParticleSystemLibrary*>(HostParticleLibrary);
  }
  // Both globals are cleared so that the next test starts without the system, and so that no
  // pointer to a test's local record stays behind.
  ~HostSystem() {
    HostParticleSystemPresent = 0;
    HostParticleLibrary = nullptr;
  }
  // A typed view of the library found; it stays on the installed record even when a test points
  // the global at another one.
  HostParticleSystemLibrary* lib = nullptr;
};

// The offset (10, 0, -10) turns (1, 2, 3) into (11, 2, -7) and (-4, 0, 0.5) into (6, 0, -9.5); the
// scale is applied after that.
TEST(ParticleSourceReaders, ObjectPointsAtTheirGlobalPlaces) {
  for (bool scale : {false, true}) {
    ReaderScene s;
    PolygonObject* op = s.AddPoints({Vector(1, 2, 3), Vector(-4, 0, 0.5)}, Vector(10, 0, -10));
    ASSERT_TRUE(ReadParticlesFromObjectPoints(op, 2, s.group, scale)) << scale;
    // The domain's own ratio (its cell size is single precision), about 1 / 100.
    const V k = scale ? SourceScale(s.group) : V{1, 1, 1};
    EXPECT_NEAR(k.x, scale ? 0.01 : 1.0, 1e-6);
    const std::vector<V> expected{Mul(V{11, 2, -7}, k), Mul(V{6, 0, -9.5}, k)};
    const std::vector<V> got = s.Positions(2);
    ASSERT_EQ(got.size(), 2u) << scale;
    // Exact comparison works because the expected values go through the same Mul and the same
    // factor as the reader's.
    for (std::size_t i = 0; i < 2; ++i)
      for (int a = 0; a < 3; ++a) EXPECT_EQ(got[i][a], expected[i][a]) << scale << " " << i;
    const TolumParticle& p = *s.group.GetFactory(2)->GetParticle(0);
    EXPECT_EQ(p.velocity, V{});
    // Only the bits of 0x1003 are compared; others may be set as well.
    EXPECT_EQ(p.flags & 0x1003, 0x1003);
    // The particles went to type 2 alone.
    EXPECT_TRUE(s.Positions(0).empty());
  }
}

// A sphere is a parametric generator without points of its own, so particles can come only from
// the object that its current state yields.
TEST(ParticleSourceReaders, GeneratorsAreReadFromTheirCurrentState) {
  ReaderScene s;
  BaseObject* sphere = s.doc.Add(Osphere, "sphere");
  ASSERT_NE(sphere, nullptr);
  EXPECT_TRUE(ReadParticlesFromSource(s.doc.doc(), 25.0, sphere, 0, s.group, false, nullptr));
  const std::vector<V> got = s.Positions(0);
  ASSERT_FALSE(got.empty());
  for (const V& p : got) EXPECT_GT(Length(p), 1.0);  // a sphere's surface, not its centre
}

TEST(ParticleSourceReaders, BadSources) {
  struct Case {
    const char* name;
    int source;  // 0 none, 1 null object, 2 empty polygon object, 3 three points
    LONG type;
    bool preloaded;  // the group holds a particle of type 1 already
    // The two answers differ where a read succeeds without making a particle: the reader says
    // true, the dispatcher looks at the group's count.
    bool reader, dispatcher;
  };
  // For type 7 the emission has no factory, so the first Emit gives null and the loop stops, yet
  // the reader still answers true. The dispatcher then counts 0 and answers false. For type -1 the
  // group already holds one particle, so the same path ends in true.
  const Case cases[] = {
      {"no source", 0, 0, false, false, false},
      {"a null object", 1, 0, false, false, false},
      {"an object without points", 2, 0, false, false, false},
      {"an object without points, group not empty", 2, 0, true, false, false},
      {"a type without factory: read, nothing made", 3, 7, false, true, false},
      {"a type without factory, group not empty", 3, -1, true, true, true},
      {"three points", 3, 3, false, true, true},
  };
  for (const Case& c : cases) {
    ReaderScene s;
    BaseObject* source = nullptr;
    if (c.source == 1) source = s.doc.Add(Onull, "null");
    if (c.source == 2) source = s.AddPoints({});
    if (c.source == 3) source = s.AddPoints({Vector(), Vector(1, 0, 0), Vector(0, 1, 0)});
    if (c.preloaded) s.group.NewParticle(1);
    EXPECT_EQ(ReadParticlesFromObjectPoints(source, c.type, s.group, true), c.reader) << c.name;
    // The dispatcher gets a fresh group; otherwise the particles of the direct read above would be
    // counted in its answer.
    ParticleGroup again(nullptr, s.scene.get());
    if (c.preloaded) again.NewParticle(1);
    EXPECT_EQ(ReadParticlesFromSource(s.doc.doc(), 25.0, source, c.type, again, true, nullptr), c.dispatcher)
        << c.name;
  }
}

// Any point values, finite or not, give one particle each and never a crash.
TEST(ParticleSourceReaders, SeededPointMutations) {
  // A fixed seed repeats the same rounds on each run.
  std::mt19937 rng(0x50041e5);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 1e308, -1e308, 0.0, -0.0, 5e-324};
  for (int round = 0; round < 200; ++round) {
    ReaderScene s;
    // From 0 to 39 points, so the empty object, which must be refused, turns up as well.
    std::vector<Vector> points(rng() % 40);
    // About one coordinate in four is a special value. The rest are 32-bit integers scaled by a
    // power of two from -40 to 39, which mixes tiny and huge magnitudes in one object.
    for (Vector& p : points)
      for (double* c : {&p.x, &p.y, &p.z})
        *c = rng() % 4 == 0 ? specials[rng() % 8] : std::ldexp(double(std::int32_t(rng())), int(rng() % 80) - 40);
    PolygonObject* op = s.AddPoints(points);
    const bool read = ReadParticlesFromSource(s.doc.doc(), 25.0, op, LONG(rng() % 4), s.group, rng() % 2, nullptr);
    EXPECT_EQ(read, !points.empty()) << round;
    // The count must match exactly: no point is dropped for being infinite or not a number.
    EXPECT_EQ(TolumScene::CountGroupParticles(&s.group), LONG(points.size())) << round;
  }
}


TEST(ParticleSourceReaders, HostSystemGroupValues) {
  for (bool scale : {false, true}) {
    ReaderScene s;
    HostSystem h;
    ASSERT_NE(h.lib, nullptr);
    BaseSceneHook* sys = FindHostParticleSystemHook(s.doc.doc());
    ASSERT_NE(sys, nullptr);
    BaseObject* group = s.doc.Add(Ohostparticlegroup, "group");
    const HostParticleSystemTable& t = *h.lib->system;
    // Makes one particle of the group with fixed values, so that only position and life differ
    // between calls. Birth is at 0.5 s, and a live particle gets a life of 0.2 s, while a default
    // BaseTime leaves it dead.
    auto make = [&](const Vector& p, bool alive) {
      const LONG id = t.Alloc(sys);
      t.SetPosition(sys, id, p);
      t.SetVelocity(sys, id, Vector(0, 10, 0));
      t.SetMass(sys, id, 2.5);
      t.SetSize(sys, id, 4.0);
      t.SetBirth(sys, id, BaseTime(1, 2));
      t.SetLife(sys, id, alive ? BaseTime(1, 5) : BaseTime());
      t.SetGroup(sys, id, group);
      t.Commit(sys, id);
      hostimpl::HostParticle(sys, id)->rotation = {0.0, 0.0, 1.0, 0.5};
      hostimpl::HostParticle(sys, id)->color = Vector(0.25, 0.5, 1.0);
    };
    make(Vector(100, 200, 300), true);
    // The dead particle sits between two live ones, which shows that the walk continues past it.
    make(Vector(7, 7, 7), false);
    make(Vector(-100, 0, 50), true);
    EXPECT_TRUE(ReadParticlesFromParticleGroupObject(s.doc.doc(), 25.0, group, 1, s.group, scale)) << scale;
    const V k = scale ? SourceScale(s.group) : V{1, 1, 1};
    ASSERT_EQ(s.Positions(1), (std::vector<V>{Mul(V{100, 200, 300}, k), Mul(V{-100, 0, 50}, k)})) << scale;
    const TolumParticle& p = s.At(1, 0);
    EXPECT_EQ(p.velocity, Mul(V{0, 10, 0}, k));
    // Properties are read by plain number. The values set in make tell them apart: 9 gives the
    // mass, 2 the age, 0 the radius, 38 the vorticity and 25 the colour.
    EXPECT_EQ(Scalar(p, 9), 2.5);
    // 0.2 s at 25 frames per second is 5 frames; the tolerance covers rounding in the difference
    // of the two times.
    EXPECT_NEAR(Scalar(p, 2), 0.2 * 25.0, 1e-12);
    EXPECT_EQ(Scalar(p, 0), 4.0 * k.x);  // radii follow the scale flag like positions
    // Axis (0, 0, 1) times 0.5; neither this nor the colour follows the scale.
    EXPECT_EQ(Vector3(p, 38), (V{0, 0, 0.5}));
    EXPECT_EQ(Vector3(p, 25), (V{0.25, 0.5, 1.0}));
  }
}

TEST(ParticleSourceReaders, HostSystemGroupNeedsTheSystem) {
  ReaderScene s;
  BaseObject* group = nullptr;
  {
    // Lives only in this block. Its destructor clears the globals while the document and the group
    // object remain, which sets up the last check below.
    HostSystem h;
    group = s.doc.Add(Ohostparticlegroup, "group");
    BaseSceneHook* sys = FindHostParticleSystemHook(s.doc.doc());
    const LONG id = h.lib->system->Alloc(sys);
    h.lib->system->SetGroup(sys, id, group);
    h.lib->system->SetLife(sys, id, BaseTime(1, 1));
    h.lib->system->Commit(sys, id);
    EXPECT_TRUE(ReadParticlesFromSource(s.doc.doc(), 25.0, group, 0, s.group, false, nullptr));
    // Another kind of source, or a document without the hook.
    EXPECT_FALSE(ReadParticlesFromParticleGroupObject(s.doc.doc(), 25.0, s.doc.Add(Onull), 0, s.group, false));
    // The source and the system are both valid here, so the null document, which yields no hook,
    // is the only reason to refuse.
    EXPECT_FALSE(ReadParticlesFromParticleGroupObject(nullptr, 25.0, group, 0, s.group, false));
  }
  // Not found at start of activity: the reader does not call the library.
  EXPECT_FALSE(ReadParticlesFromParticleGroupObject(s.doc.doc(), 25.0, group, 0, s.group, false));
}

// A particle system whose record or walk cannot be trusted: a clear false, never a hang.
TEST(ParticleSourceReaders, HostileHostSystem) {
  struct Case {
    const char* name;
    int kind;  // 0 a short record, 1 a walk that stands still, 2 a walk that comes back, 3 an id of -1
  };
  const Case cases[] = {{"a record shorter than ours", 0},
                        {"a walk that stands still", 1},
                        {"a walk that comes back to its first particle", 2},
                        {"an id of -1 before the end", 3}};
  for (const Case& c : cases) {
    ReaderScene s;
    HostSystem h;
    BaseSceneHook* sys = FindHostParticleSystemHook(s.doc.doc());
    BaseObject* group = s.doc.Add(Ohostparticlegroup, "group");
    for (int i = 0; i < 3; ++i) {
      const LONG id = h.lib->system->Alloc(sys);
      h.lib->system->SetGroup(sys, id, group);
      h.lib->system->SetLife(sys, id, BaseTime(1, 1));
      h.lib->system->Commit(sys, id);
    }
    // The record and its iteration table are copied before being altered, so the installed library
    // keeps its own entries.
    HostParticleSystemLibrary bad = *h.lib;
    HostParticleIterationTable walk = *h.lib->iteration;
    bad.iteration = &walk;
    // Too small for the size check, so the reader gives up before it touches a table.
    if (c.kind == 0) bad.size = LONG(sizeof(C4DLibrary));
    // The same id arrives twice, so the second step is refused after one particle.
    if (c.kind == 1) walk.Next = [](BaseSceneHook*, const HostParticleIterator& it) { return it; };
    // The ids run 0, 1, 0, so the third step is refused after two particles.
    if (c.kind == 2)
      walk.Next = [](BaseSceneHook*, const HostParticleIterator& it) { return HostParticleIterator{it.group, it.at == 0 ? 1 : 0}; };
    if (c.kind == 3) walk.Id = [](BaseSceneHook*, const HostParticleIterator& it) { return it.at == 2 ? -1 : it.at; };
    // Set only after the particles are made through the intact library; the reader picks up the
    // altered record from here.
    HostParticleLibrary = &bad;
    EXPECT_FALSE(ReadParticlesFromParticleGroupObject(s.doc.doc(), 25.0, group, 0, s.group, false)) << c.name;
    // Particles emitted before the refusal stay in the group, hence an upper limit and not zero.
    EXPECT_LE(s.Count(), 2) << c.name;
  }
}

TEST(ParticleSourceReaders, HostEmitterVisibleLiveParticlesWithTheirAge) {
  for (bool scale : {false, true}) {
    ReaderScene s;
    BaseObject* em = s.SteppedEmitter(10);
    auto* tag = static_cast<ParticleTag*>(em->GetTag(Tparticle));
    // The checks below index up to ps[3], so the count is asserted first.
    ASSERT_EQ(tag->GetParticleCount(), 10);
    Particle* ps = tag->GetParticleW();
    ps[1].bits = PARTICLEFLAGS_ALIVE;    // hidden
    ps[2].bits = PARTICLEFLAGS_VISIBLE;  // dead
    EXPECT_TRUE(ReadParticlesFromHostEmitter(s.doc.doc(), 30.0, em, 0, s.group, scale));
    // Ten particles less the hidden one and the dead one.
    ASSERT_EQ(s.Count(), 8);
    const V k = scale ? SourceScale(s.group) : V{1, 1, 1};
    // Particles 1 and 2 are skipped, so ps[0] becomes index 0 and ps[3] becomes index 1.
    const TolumParticle& p = s.At(0, 1);  // the emitter's fourth particle
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(p.position[a], Mul(V{ps[3].off.x, ps[3].off.y, ps[3].off.z}, k)[a]);
      EXPECT_EQ(p.velocity[a], Mul(V{ps[3].v.x, ps[3].v.y, ps[3].v.z}, k)[a]);
    }
    // Ten frames at 30 per second put the emitter at 1/3 s; the age is the time since the
    // particle's own start, in frames.
    EXPECT_NEAR(Scalar(p, 2), (10.0 / 30.0 - ps[3].t) * 30.0, 1e-9);
  }
}

// The edge cases of the readers, each with what the reader and the dispatcher answer.
TEST(ParticleSourceReaders, EdgeCases) {
  struct Case {
    const char* name;
    int kind;  // 0 emitter, all dead or hidden; 1 outside object without library; 2 as 1, group not empty
    bool reader, dispatcher;
    LONG count;  // particles in the group afterwards (dispatcher run)
  };
  const Case cases[] = {
      {"an emitter whose particles are dead or hidden", 0, true, false, 0},
      {"an outside object without its library", 1, true, false, 0},
      {"an outside object without its library, group not empty", 2, true, true, 1},
  };
  for (const Case& c : cases) {
    ReaderScene s;
    BaseObject* source = nullptr;
    bool reader = false;
    if (c.kind == 0) {
      source = s.SteppedEmitter(6);
      auto* tag = static_cast<ParticleTag*>(source->GetTag(Tparticle));
      ASSERT_GT(tag->GetParticleCount(), 0);
      // Alternates between two values that each set a single flag, so no particle has both and
      // none qualifies.
      for (LONG i = 0; i < tag->GetParticleCount(); ++i) tag->GetParticleW()[i].bits = i % 2 ? 1 : 2;
      reader = ReadParticlesFromHostEmitter(s.doc.doc(), 30.0, source, 0, s.group, true);
    } else {
      {
        // The fake goes out of scope before the read, so the object still has the outside type but
        // its library is gone.
        hostkit::OutsideParticleFake fake;  // only to make an object of that type
        source = hostkit::OutsideParticleFake::AllocObject();
      }
      s.doc.doc()->InsertObject(source, nullptr, nullptr);
      reader = ReadParticlesFromExternalSystem(s.doc.doc(), 30.0, source, 0, s.group, true);
    }
    EXPECT_EQ(reader, c.reader) << c.name;
    EXPECT_EQ(s.Count(), 0) << c.name;
    // Added after the direct read was found to make nothing, so the dispatcher's true in this case
    // can come only from this particle.
    if (c.kind == 2) s.group.NewParticle(3);
    EXPECT_EQ(ReadParticlesFromSource(s.doc.doc(), 30.0, source, 0, s.group, true, nullptr), c.dispatcher) << c.name;
    EXPECT_EQ(s.Count(), c.count) << c.name;
  }
}

// Covers both sources of points in the spline reader: the line made from the spline, and the
// control points when there is none.
TEST(ParticleSourceReaders, SplineLineOrControlPoints) {
  ReaderScene s;
  SplineObject* spline = SplineObject::Alloc(3, SPLINETYPE_SMOOTH);
  const Vector pts[] = {Vector(0, 0, 0), Vector(10, 0, 0), Vector(10, 10, 0)};
  for (int i = 0; i < 3; ++i) spline->GetPointW()[i] = pts[i];
  spline->SetMl(Matrix(Vector(0, 0, 5), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  s.doc.doc()->InsertObject(spline, nullptr, nullptr);
  // Its line: eight steps a span, ends included.
  EXPECT_TRUE(ReadParticlesFromSource(s.doc.doc(), 25.0, spline, 0, s.group, false, nullptr));
  // Three points make two spans: 2 times 8 steps plus the first point is 17.
  EXPECT_EQ(s.Positions(0).size(), 17u);
  EXPECT_EQ(s.Positions(0).back(), (V{10, 10, 5}));
  // No line can be made: its control points, placed by its matrix.
  ParticleGroup controls(nullptr, s.scene.get());
  // With the line's node type taken away, no line object can be created, which forces the
  // fallback.
  std::unique_ptr<hostimpl::NodeType> lines = hostimpl::TakeNodeType(Oline);
  const bool read = ReadParticlesFromSplinePoints(s.doc.doc(), nullptr, spline, 0, controls, false);
  // The type goes back before the result is checked, so later code finds it registered again.
  hostimpl::RestoreNodeType(std::move(lines));
  EXPECT_TRUE(read);
  std::vector<V> got;
  for (std::int32_t i = 0; i < controls.GetFactory(0)->LiveCount(); ++i)
    got.push_back(controls.GetFactory(0)->GetParticle(i)->position);
  EXPECT_EQ(got, (std::vector<V>{{0, 0, 5}, {10, 0, 5}, {10, 10, 5}}));
  // Not a spline, a spline without points.
  EXPECT_FALSE(ReadParticlesFromSplinePoints(s.doc.doc(), nullptr, s.AddPoints({Vector()}), 0, controls, false));
  // It passes the spline test, so the refusal comes from the point count.
  SplineObject* empty = SplineObject::Alloc(0, SPLINETYPE_LINEAR);
  s.doc.doc()->InsertObject(empty, nullptr, nullptr);
  EXPECT_FALSE(ReadParticlesFromSplinePoints(s.doc.doc(), nullptr, empty, 0, controls, false));
}

TEST(ParticleSourceReaders, RenderGeometryPointsNormalsAndVelocity) {
  ReaderScene s;
  // The object has one point of its own while the render object below has four, so a count of 4
  // proves that the render's points were read.
  PolygonObject* op = s.AddPoints({Vector()});
  const Vector pts[] = {Vector(0, 0, 0), Vector(100, 0, 0), Vector(0, 100, 0), Vector(100, 100, 0)};
  // A triangle (its fourth corner repeats the third) and a quad sharing the points 0 and 2.
  const CPolygon polys[] = {CPolygon(0, 1, 2), CPolygon(1, 3, 2, 0)};
  // Four normals for each polygon. The fourth, (9, 9, 9), belongs to the triangle's repeated
  // corner and must not appear in a result.
  const Vector normals[8] = {Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1), Vector(9, 9, 9),
                             Vector(0, 0, -1), Vector(0, -1, 0), Vector(-1, 0, 0), Vector(0.5, 0, 0)};
  std::vector<RayObject> objects(1);
  objects[0].link = op;
  objects[0].pcnt = 4;
  objects[0].padr = pts;
  objects[0].vcnt = 1;  // the triangle only at first
  objects[0].vadr = polys;
  objects[0].normals = normals;
  objects[0].velocity = Vector(0, 0, 20);
  VolumeData vd;
  // The volume data gets a pointer to the vector, so the polygon count changed further down is
  // seen by the next read.
  hostimpl::SetRayObjects(&vd, &objects);
  ASSERT_TRUE(ReadParticlesFromRenderGeometry(&vd, op, 0, s.group, true, false));
  ASSERT_EQ(s.Count(), 4);
  // The triangle's third point keeps its own corner's normal, not the fourth corner's.
  EXPECT_EQ(Vector3(s.At(0, 2), 34), (V{0, 0, 1}));
  // The triangle does not name point 3, so its normal stays zero.
  EXPECT_EQ(Vector3(s.At(0, 3), 34), (V{0, 0, 0}));
  for (std::int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.At(0, i).position, (V{pts[i].x, pts[i].y, pts[i].z}));
    EXPECT_EQ(s.At(0, i).velocity, (V{0, 0, 20}));
  }
  // With the quad: a shared point keeps the last polygon's normal.
  objects[0].vcnt = 2;
  ParticleGroup both(nullptr, s.scene.get());
  ASSERT_TRUE(ReadParticlesFromRenderGeometry(&vd, op, 0, both, true, true));
  const ParticleFactory& f = *both.GetFactory(0);
  // Point 0 is the quad's fourth corner, so it takes the eighth normal in place of the triangle's
  // first.
  EXPECT_EQ(Vector3(*f.GetParticle(0), 34), (V{0.5, 0, 0}));
  // Point 2 is the quad's third corner and takes the seventh normal.
  EXPECT_EQ(Vector3(*f.GetParticle(2), 34), (V{-1, 0, 0}));
  EXPECT_EQ(f.GetParticle(1)->velocity, Mul(V{0, 0, 20}, SourceScale(s.group)));
  // Without normals none are set; a source the render did not make fails.
  ParticleGroup plain(nullptr, s.scene.get());
  ASSERT_TRUE(ReadParticlesFromRenderGeometry(&vd, op, 0, plain, false, false));
  // The fallback comes back, so the property is unset and not merely zero.
  EXPECT_EQ(Vector3(*plain.GetFactory(0)->GetParticle(0), 34), (V{-1, -1, -1}));
  EXPECT_FALSE(ReadParticlesFromRenderGeometry(&vd, s.AddPoints({Vector()}), 0, plain, false, false));
  EXPECT_FALSE(ReadParticlesFromRenderGeometry(nullptr, op, 0, plain, false, false));
}

// An outside object with three particles in a fake library.
struct OutsideScene : ReaderScene {
  // The fake is a member and thus exists before this body runs. The three particles differ only in
  // x: 0, 100 and 200.
  OutsideScene() {
    source = hostkit::OutsideParticleFake::AllocObject();
    doc.doc()->InsertObject(source, nullptr, nullptr);
    for (int i = 0; i < 3; ++i)
      fake.Add(source, {.position = Vector(100.0 * i, 50, -25),
                        .velocity = Vector(0, 0, 10),
                        .color = Vector(1, 0.5, 0.25),
                        .time = 3.0,
                        .startTime = 1.0,
                        .mass = 0.5,
                        .radius = 2.0,
                        .birth = 0.75,
                        .density = 1000.0});
  }
  // Always reads type 2 at 25 frames per second, so the tests look for their particles under type
  // 2.
  bool Read(bool scale = true) { return ReadParticlesFromExternalSystem(doc.doc(), 25.0, source, 2, group, scale); }
  hostkit::OutsideParticleFake fake;
  BaseObject* source = nullptr;
};

TEST(ParticleSourceReaders, OutsideLibraryValues) {
  for (bool scale : {false, true}) {
    OutsideScene s;
    ASSERT_TRUE(s.Read(scale));
    const V k = scale ? SourceScale(s.group) : V{1, 1, 1};
    ASSERT_EQ(s.Positions(2), (std::vector<V>{Mul(V{0, 50, -25}, k), Mul(V{100, 50, -25}, k),
                                              Mul(V{200, 50, -25}, k)}));
    const TolumParticle& p = s.At(2, 1);
    EXPECT_EQ(p.velocity, Mul(V{0, 0, 10}, k));
    EXPECT_EQ(Scalar(p, 9), 0.5);
    // From start 1.0 to time 3.0 is 2 seconds, or 50 frames at 25 per second.
    EXPECT_EQ(Scalar(p, 2), 50.0);
    EXPECT_EQ(Scalar(p, 0), 2.0 * k.x);  // flag clear: the host's radius
    // Unlike the age, the birth value is stored as the library gives it, without the frame rate;
    // density is not scaled either.
    EXPECT_EQ(Scalar(p, 1), 0.75);
    EXPECT_EQ(Scalar(p, 3), 1000.0);
    EXPECT_EQ(Vector3(p, 25), (V{1, 0.5, 0.25}));
  }
}

// Whatever the outside library hands over, a result and never a crash or a hang.
TEST(ParticleSourceReaders, HostileOutsideLibrary) {
  struct Case {
    const char* name;
    // Runs on a scene that already holds its three particles and changes the fake just before the
    // read.
    std::function<void(OutsideScene&)> setup;
    bool reader;
    LONG atMost;  // particles made
  };
  // A reported count of 1 lets one particle through before the second step fails. A chain from the
  // last particle to the first fails at step four, when the count of 3 is used up. A next index of
  // 99 ends the chain after two particles, and being shorter than the count it is accepted.
  // Without a Next entry the reader answers true and makes nothing.
  const Case cases[] = {
      {"a record of another version", [](OutsideScene& s) { s.fake.Republish(2, sizeof(OutsideParticleLibrary)); },
       false, 0},
      {"a record shorter than ours",
       [](OutsideScene& s) { s.fake.Republish(OUTSIDE_PARTICLES_VERSION, sizeof(OutsideParticleLibrary) - 8); },
       false, 0},
      {"a record longer than ours",
       [](OutsideScene& s) { s.fake.Republish(OUTSIDE_PARTICLES_VERSION, sizeof(OutsideParticleLibrary) + 8); },
       false, 0},
      {"a chain that loops", [](OutsideScene& s) { s.fake.SetNext(s.source, 2, 0); }, false, 3},
      {"a chain onto itself", [](OutsideScene& s) { s.fake.SetNext(s.source, 0, 0); }, false, 3},
      {"a count below the chain", [](OutsideScene& s) { s.fake.SetReportedCount(s.source, 1); }, false, 1},
      {"a count far above the chain, which loops",
       [](OutsideScene& s) {
         // With this count the step limit is no help; the loop is caught because particle 1 is met
         // a second time.
         s.fake.SetReportedCount(s.source, MAXLONGl);
         s.fake.SetNext(s.source, 2, 1);
       },
       false, 3},
      {"particles added during the walk",
       [](OutsideScene& s) {
         // The first Next call changes the count, which is noticed after the second particle. The
         // limit of 100 keeps the chain finite should a reader not stop.
         s.fake.OnNext([&s](BaseObject* op) {
           if (s.fake.Size(op) < 100) s.fake.Add(op, {});
         });
       },
       false, 2},
      {"a chain running past the table", [](OutsideScene& s) { s.fake.SetNext(s.source, 1, 99); }, true, 2},
      {"no walk entries", [](OutsideScene& s) { s.fake.Record().Next = nullptr; }, true, 0},
      {"no getters", [](OutsideScene& s) { s.fake.Record().GetPosition = nullptr; s.fake.Record().GetMass = nullptr; },
       true, 3},
  };
  for (const Case& c : cases) {
    OutsideScene s;
    c.setup(s);
    EXPECT_EQ(s.Read(), c.reader) << c.name;
    EXPECT_LE(s.Count(), c.atMost) << c.name;
  }
  // A negative count that is not -1 is a clear refusal.
  OutsideScene s;
  // The reader refuses any count below zero before it starts the walk.
  s.fake.SetReportedCount(s.source, -7);
  EXPECT_FALSE(s.Read());
  // Missing getters give zeros.
  OutsideScene z;
  z.fake.Record().GetPosition = nullptr;
  ASSERT_TRUE(z.Read());
  EXPECT_EQ(z.At(2, 0).position, V{});
}

// Mutants of the fake's tables (chains, counts, values, the record's version and size) under the
// sanitizers.
TEST(ParticleSourceReaders, SeededOutsideTableMutations) {
  // Mutation starts from two tables: an intact chain, and one that both loops and reports too few
  // particles.
  std::vector<std::string> corpus;
  {
    OutsideScene s;
    corpus.push_back(s.fake.Table(s.source));
    s.fake.SetNext(s.source, 2, 1);
    s.fake.SetReportedCount(s.source, 2);
    corpus.push_back(s.fake.Table(s.source));
  }
  OutsideScene s;
  // A negative value runs all 2000 mutants; otherwise only the given index runs, so a single
  // failure can be repeated.
  const int only = hostkit::MutantToReproduce();
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 2000 : only + 1); ++i) {
    s.fake.LoadTable(s.source, hostkit::Mutant(corpus, 0x51a, i));
    // The scene and the fake are reused, but each mutant gets a new group, so the count below is
    // its own.
    ParticleGroup group(nullptr, s.scene.get());
    // Type and scale follow from the index, so a repeated mutant is read in the same way.
    const bool read = ReadParticlesFromExternalSystem(s.doc.doc(), 25.0, s.source, i % 4, group, i % 2 == 0);
    // Never more particles than the table holds.
    EXPECT_LE(TolumScene::CountGroupParticles(&group), s.fake.Size(s.source))
        << "mutant " << i << (read ? " read" : " refused");
  }
}

}  // namespace
