// The host's particle system, the emitter's detail records, render objects and the outside
// particle library's fake.
#include <gtest/gtest.h>

#include "host/host_particle_system.h"
#include "host/particles.h"
#include "host/render.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/outside_particles.h"

namespace {

// Holds a document, the particle library and the document's particle hook for one test, with
// helpers to make particles and to walk a group. The library or hook may be null after
// construction, and the first test asserts on both.
struct System {
  System() {
    // The member f is built before this body runs, so the document already exists when the system
    // is installed. The hook is looked up only after that.
    hostimpl::InstallHostParticleSystem();
    C4DLibrary* cache = nullptr;
    lib = static_cast<HostParticleSystemLibrary*>(CheckLib(ID_HOST_PARTICLE_SYSTEM, 0, &cache));
    sys = f.doc()->FindSceneHook(ID_HOST_PARTICLE_SYSTEM);
  }
  // Makes a particle with a life of one second and returns its id. Commit comes last, because a
  // particle isn't alive before it.
  LONG Make(BaseObject* group, const Vector& p) {
    const LONG id = lib->system->Alloc(sys);
    lib->system->SetPosition(sys, id, p);
    lib->system->SetGroup(sys, id, group);
    lib->system->SetLife(sys, id, BaseTime(1, 1));
    lib->system->Commit(sys, id);
    return id;
  }
  // Collects the ids in the order the library walks them. Iterators are compared only with the
  // library's own end for the same group, and an empty group gives an empty list.
  std::vector<LONG> Walk(BaseObject* group) {
    std::vector<LONG> ids;
    for (HostParticleIterator it = lib->group->First(sys, group); !(it == lib->group->End(sys, group));
         it = lib->iteration->Next(sys, it))
      ids.push_back(lib->iteration->Id(sys, it));
    return ids;
  }
  hostkit::DocFixture f;
  HostParticleSystemLibrary* lib = nullptr;
  BaseSceneHook* sys = nullptr;
};

TEST(HostParticleSystem, GroupsWalkTheirOwnParticles) {
  System s;
  ASSERT_NE(s.lib, nullptr);
  ASSERT_NE(s.sys, nullptr);
  BaseObject* a = s.f.Add(Ohostparticlegroup, "a");
  BaseObject* b = s.f.Add(Ohostparticlegroup, "b");
  // The particle of b is made between the two of a, so the walk of a has to skip it and still keep
  // the order of creation.
  const LONG a0 = s.Make(a, Vector(1, 2, 3)), b0 = s.Make(b, Vector()), a1 = s.Make(a, Vector(4, 5, 6));
  EXPECT_EQ(s.Walk(a), (std::vector<LONG>{a0, a1}));
  EXPECT_EQ(s.Walk(b), (std::vector<LONG>{b0}));
  EXPECT_EQ(s.lib->system->GetPosition(s.sys, a1), Vector(4, 5, 6));
  // An object that is no group walks nothing.
  BaseObject* other = s.f.Add(Onull, "null");
  EXPECT_TRUE(s.Walk(other).empty());
  // Moving a particle to an object that is no group takes it out of its old group's walk.
  s.lib->system->SetGroup(s.sys, a0, other);
  EXPECT_EQ(s.Walk(a), (std::vector<LONG>{a1}));
}

TEST(HostParticleSystem, LifeAndCommit) {
  System s;
  BaseObject* a = s.f.Add(Ohostparticlegroup, "a");
  const HostParticleSystemTable& t = *s.lib->system;
  const LONG id = t.Alloc(s.sys);
  t.SetGroup(s.sys, id, a);
  EXPECT_EQ(t.Alive(s.sys, id), 0);  // not committed yet
  t.SetBirth(s.sys, id, BaseTime(1, 2));
  t.SetLife(s.sys, id, BaseTime(3, 1));
  t.Commit(s.sys, id);
  EXPECT_EQ(t.Alive(s.sys, id), 1);
  // Birth at 1/2 second plus 3 seconds gives 7/2.
  EXPECT_EQ(t.GetTime(s.sys, id), BaseTime(7, 2));
  t.SetBirth(s.sys, id, BaseTime(1, 1));  // the time lived stays
  // With birth moved to 1 second the answer becomes 4, again 3 seconds after birth.
  EXPECT_EQ(t.GetTime(s.sys, id), BaseTime(4, 1));
  // A life of zero ends the particle at once, without another commit.
  t.SetLife(s.sys, id, BaseTime());
  EXPECT_EQ(t.Alive(s.sys, id), 0);
  EXPECT_EQ(s.Walk(a), (std::vector<LONG>{id}));  // ended particles stay in the walk
}

TEST(HostParticleSystem, BadArgumentsAnswerNeutrally) {
  System s;
  const HostParticleSystemTable& t = *s.lib->system;
  BaseObject* a = s.f.Add(Ohostparticlegroup, "a");
  BaseSceneHook* notTheHook = nullptr;
  // A null hook gives -1, which is no particle's id.
  EXPECT_EQ(t.Alloc(notTheHook), -1);
  // Nothing was allocated in this test, so 0 and 5 are as invalid as the negative id and the
  // largest one.
  for (LONG id : {-1, 0, 5, MAXLONGl}) {
    EXPECT_EQ(t.Alive(s.sys, id), 0) << id;
    EXPECT_EQ(t.GetPosition(s.sys, id), Vector()) << id;
    // Writing to an unknown id has no result to check; the call only has to return without harm.
    t.SetPosition(s.sys, id, Vector(1, 1, 1));
  }
  // First equals End, so a loop like the one in Walk ends before its first turn.
  EXPECT_EQ(s.lib->group->First(notTheHook, a), s.lib->group->End(notTheHook, a));
  EXPECT_EQ(s.lib->iteration->Id(s.sys, HostParticleIterator{0, 3}), -1);
}

TEST(HostEmitter, DetailRecordsFollowTheParticles) {
  hostkit::DocFixture f;
  BaseObject* em = f.Add(Oparticle, "em");
  // Starts at -1 so that the 0 below proves the call writes the count even when it answers null.
  LONG n = -1;
  EXPECT_EQ(GetParticleDetails(em, f.doc(), &n), nullptr);
  EXPECT_EQ(n, 0);
  // The emitter is stepped at frame 0 and again at frame 10, with the time set before each step.
  for (LONG frame : {0, 10}) {
    f.doc()->SetTime(BaseTime(frame, 30));
    ASSERT_TRUE(f.Step());
  }
  const ParticleDetail* d = GetParticleDetails(em, f.doc(), &n);
  auto* tag = static_cast<ParticleTag*>(em->GetTag(Tparticle));
  ASSERT_NE(d, nullptr);
  // There is one record for each particle of the tag, so both can be read with the same index.
  ASSERT_EQ(n, tag->GetParticleCount());
  ASSERT_GT(n, 0);
  for (LONG i = 0; i < n; ++i) {
    // Each particle's time equals the document's time, 10/30 of a second.
    EXPECT_DOUBLE_EQ(d[i].time, 10.0 / 30.0);
    EXPECT_DOUBLE_EQ(d[i].lifetime, 10.0);
  }
  hostkit::DocFixture other;
  // The records are found only through the document that was stepped; another document gets null
  // for the same emitter.
  EXPECT_EQ(GetParticleDetails(em, other.doc(), &n), nullptr);
  EXPECT_EQ(GetParticleDetails(f.Add(Onull), f.doc(), &n), nullptr);
}

TEST(ObjectInfo, PointAndPolygonBits) {
  hostkit::DocFixture f;
  EXPECT_EQ(f.Add(Opolygon)->GetInfo() & (OBJECT_POINTOBJECT | OBJECT_POLYGONOBJECT),
            OBJECT_POINTOBJECT | OBJECT_POLYGONOBJECT);
  // A spline has points but no polygons, so the polygon bit has to be missing.
  EXPECT_EQ(f.Add(Ospline)->GetInfo() & (OBJECT_POINTOBJECT | OBJECT_POLYGONOBJECT | OBJECT_ISSPLINE),
            OBJECT_POINTOBJECT | OBJECT_ISSPLINE);
  EXPECT_EQ(f.Add(Onull)->GetInfo() & (OBJECT_POINTOBJECT | OBJECT_POLYGONOBJECT), 0);
}

TEST(RenderObjects, CornerNormalsFromRecordsOrTheFace) {
  const Vector pts[] = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(1, 1, 0)};
  const CPolygon polys[] = {CPolygon(0, 1, 2), CPolygon(0, 1, 3, 2)};
  // Four records belong to each polygon, also to a triangle, so polygon 1 starts at record 4. Its
  // a is (-1, 0, 0) and its d is (1, 1, 0).
  const Vector records[8] = {Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1), Vector(9, 9, 9),
                             Vector(-1, 0, 0), Vector(0, -1, 0), Vector(0, 0, -1), Vector(1, 1, 0)};
  // Both objects use the same points and polygons, and only the second gets normal records. That
  // isolates the choice between records and the face.
  std::vector<RayObject> objects(2);
  for (RayObject& ro : objects) {
    ro.pcnt = 4;
    ro.padr = pts;
    ro.vcnt = 2;
    ro.vadr = polys;
  }
  objects[1].normals = records;
  objects[1].velocity = Vector(0, 0, 5);
  VolumeData vd;
  EXPECT_EQ(vd.GetObjCount(), 0);
  hostimpl::SetRayObjects(&vd, &objects);
  ASSERT_EQ(vd.GetObjCount(), 2);
  EXPECT_EQ(vd.GetObj(2), nullptr);
  Vector a, b, c, d;
  vd.GetNormals(vd.GetObj(0), 0, &a, &b, &c, &d);
  // Without records all corners get the face normal: the edges (1, 0, 0) and (0, 1, 0) have the
  // cross product (0, 0, 1).
  for (const Vector& n : {a, b, c, d}) EXPECT_EQ(n, Vector(0, 0, 1));
  vd.GetNormals(vd.GetObj(1), 1, &a, &b, &c, &d);
  EXPECT_EQ(a, Vector(-1, 0, 0));
  EXPECT_EQ(d, Vector(1, 1, 0));
  // Polygon 2 is one past the last. The output still holds (-1, 0, 0) from the call before, so the
  // zero shows it was overwritten.
  vd.GetNormals(vd.GetObj(1), 2, &a, &b, &c, &d);
  EXPECT_EQ(a, Vector());
  EXPECT_EQ(vd.GetObj(1)->velocity, Vector(0, 0, 5));
}

TEST(OutsideParticleFake, InstalledWhileItLives) {
  hostkit::DocFixture f;
  C4DLibrary* cache = nullptr;
  // Starts as TRUE so that the check below proves the lookup clears it.
  Bool mismatch = TRUE;
  EXPECT_EQ(FindOutsideParticleLibrary(&cache, &mismatch), nullptr);
  EXPECT_FALSE(mismatch);
  {
    // The fake is installed for this block only. The same cache pointer is used before, inside and
    // after it, so a stale library would show up.
    hostkit::OutsideParticleFake fake;
    BaseObject* op = hostkit::OutsideParticleFake::AllocObject();
    f.doc()->InsertObject(op, nullptr, nullptr);
    const OutsideParticleLibrary* lib = FindOutsideParticleLibrary(&cache, &mismatch);
    ASSERT_NE(lib, nullptr);
    fake.Add(op, {.position = Vector(1, 0, 0)});
    fake.Add(op, {.position = Vector(2, 0, 0)});
    OutsideParticle* p = lib->First(op);
    EXPECT_EQ(lib->GetPosition(p), Vector(1, 0, 0));
    // Ending a particle takes it out of the count and the walk, but the fake keeps its record.
    lib->End(p, 0.5);
    EXPECT_EQ(lib->Count(op), 1);
    EXPECT_EQ(lib->GetPosition(lib->First(op)), Vector(2, 0, 0));
    EXPECT_EQ(lib->Next(op, lib->First(op)), nullptr);
    OutsideParticle* added = lib->Add(op);
    lib->SetData(added, 7, "12", 12);
    // The fake counts ended particles too: index 0 is the ended one, and the particle just added
    // is index 2.
    EXPECT_EQ(fake.Data(op, 2).size(), 1u);
    EXPECT_DOUBLE_EQ(fake.EndTime(op, 0), 0.5);
    // A table given back as bytes serves the same walk.
    const std::string bytes = fake.Table(op);
    fake.LoadTable(op, bytes);
    EXPECT_EQ(fake.Table(op), bytes);
    // Once republished this way the library is refused, and the flag tells that apart from a
    // library that is absent.
    fake.Republish(2, LONG(sizeof(OutsideParticleLibrary)));
    EXPECT_EQ(FindOutsideParticleLibrary(&cache, &mismatch), nullptr);
    EXPECT_TRUE(mismatch);
  }
  EXPECT_EQ(FindOutsideParticleLibrary(&cache, &mismatch), nullptr);
  // The flag was left TRUE inside the block, so the lookup has to clear it again once the fake is
  // gone.
  EXPECT_FALSE(mismatch);
}

}  // namespace
