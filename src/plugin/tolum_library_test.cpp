/*
 * Tests the function record that other plug-ins reach through the host, by building it and calling
 * its tables as a client would. The fixtures build and install the record before a test and remove
 * it afterwards; those further down add a scene, a particle group, a source mesh or a complete
 * meshing document. Tests compare a table call with the same call on the engine object, so the two
 * answers must be identical rather than close. Others pass null, foreign or unprepared objects and
 * expect a neutral answer (0, false, null or a zero vector) with the data left as it was. The last
 * group walks grids in parts, at the end with one thread for each part.
 */
#include "plugin/tolum_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/scene_test_fixture.h"
#include "core/volume_access.h"
#include "geometry/mesh_node.h"
#include "geometry/volume.h"
#include "nodebase/library_client.h"
#include "fluids/gas_plume_fixture.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/test_sphere_mesh.h"
#include "particles/particle_group.h"
#include "plugin/engine_factory_table.h"
#include "plugin/grid_cell_iterator.h"
#include "surfacing/implicit_mesher.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::VecInt3D;
using tolumlib::MeshIterator;
using tolumlib::GridCellIterator;
using tolumlib::ParticleIterator;

// The library as other plug-ins find it: built and installed with the host.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record has to be filled before it is installed, since the host is given the address of
    // this member and not a finished copy made here. The assertion stops the test early when the
    // host refuses it.
    BuildTolumLibrary(lib);
    ASSERT_TRUE(InstallLibrary(ID_TOLUM_LIBRARY, &lib, TOLUM_LIBRARY_VERSION, TOLUM_LIBRARY_SIZE));
  }
  // Runs before the fixture's members are destroyed, so the host drops its entry while `lib` still
  // exists. Derived fixtures that override this have to call it themselves.
  void TearDown() override { hostimpl::UninstallLibrary(ID_TOLUM_LIBRARY); }

  TolumLibrary lib;
};

// Measures in bytes from the start of the record, the same unit in which clients name an entry
// through TolumLibraryOffset.
LONG OffsetOf(const TolumLibrary& lib, const void* entry) {
  return LONG(static_cast<const char*>(entry) - reinterpret_cast<const char*>(&lib));
}

TEST_F(Library, EntriesSitWhereClientsLookAndOnlyExistingClassesAreOffered) {
  // Clients find entries by position, so moving a field would break plug-ins that are already
  // built. The first, a middle and the last entry are pinned; entry 20 at byte 160 fits a step of
  // 8 bytes for each number.
  EXPECT_EQ(OffsetOf(lib, &lib.mesher), TolumLibraryOffset(1));
  EXPECT_EQ(OffsetOf(lib, &lib.sceneHook), TolumLibraryOffset(15));
  EXPECT_EQ(OffsetOf(lib, &lib.CollectNodesOfKind), TolumLibraryOffset(20));
  EXPECT_EQ(TolumLibraryOffset(20), 160);

  const struct {
    const char* entry;
    const void* value;
    bool offered;
  } cases[] = {
      {"mesher", lib.mesher, true},
      {"scalarCellIterator", lib.scalarCellIterator, true},
      {"volumeCellIterator", lib.volumeCellIterator, true},
      {"vectorCellIterator", lib.vectorCellIterator, true},
      {"meshIterator", lib.meshIterator, true},
      {"volume", lib.volume, true},
      {"vectorChannel", lib.vectorChannel, true},
      {"scalarChannel", lib.scalarChannel, true},
      {"object", lib.object, true},
      {"base", lib.base, true},
      {"particleGroup", lib.particleGroup, true},
      {"particleIterator", lib.particleIterator, true},
      {"particle", lib.particle, true},
      {"scene", lib.scene, true},
      {"sceneHook", lib.sceneHook, true},
      {"OpenLinkMenu", reinterpret_cast<const void*>(lib.OpenLinkMenu), true},
      {"ScaleIndexToWorld", reinterpret_cast<const void*>(lib.ScaleIndexToWorld), true},
      {"ScaleWorldToIndex", reinterpret_cast<const void*>(lib.ScaleWorldToIndex), true},
      {"FindNodeOfKind", reinterpret_cast<const void*>(lib.FindNodeOfKind), true},
      {"CollectNodesOfKind", reinterpret_cast<const void*>(lib.CollectNodesOfKind), true},
  };
  // Compares presence and not addresses, and prints the entry's name on failure. An entry that is
  // withdrawn on purpose is recorded by changing its flag in the table above.
  for (const auto& c : cases) EXPECT_EQ(c.value != nullptr, c.offered) << c.entry;
  // The operations not offered inside offered tables.
  EXPECT_EQ(lib.particleGroup->reserved, nullptr);
  EXPECT_EQ(lib.sceneHook->reserved, nullptr);
  EXPECT_EQ(lib.vectorChannel->reserved, nullptr);
  EXPECT_EQ(lib.scalarChannel->reserved, nullptr);

  // Other plug-ins may keep the tables: building again refills the same ones.
  TolumLibrary again;
  // The second build goes into a different record, yet the table pointers must match, because a
  // client may have kept a pointer from the first. Building therefore may not allocate a fresh set
  // of tables.
  BuildTolumLibrary(again);
  EXPECT_EQ(again.particleIterator, lib.particleIterator);
  EXPECT_EQ(again.sceneHook, lib.sceneHook);
  EXPECT_EQ(again.volume, lib.volume);
  EXPECT_EQ(again.scalarChannel, lib.scalarChannel);
}

// A record that counts the calls of its last entry.
int g_collectCalls = 0;
// The null it appends makes the call visible in the caller's vector as well as in the counter, so
// the test can tell that `out` was passed through.
void CountingCollect(TolumScene*, const InExcludeData*, std::vector<iBase*>& out, LONG) {
  ++g_collectCalls;
  out.push_back(nullptr);
}

TEST(LibraryClient, AnEntryBeyondTheInstalledSizeOrMissingGivesTheNeutralAnswer) {
  // The client calls the entry when its start, byte 160, lies below the installed size. So 168 and
  // 161 reach it, while 160 and 100 do not. The two remaining rows leave the pointer null or
  // install nothing.
  const struct {
    bool installed;
    LONG size;
    bool present;
    bool called;
  } cases[] = {
      {true, 168, true, true},   {true, 161, true, true},
      {true, 160, true, false},  // the header says the record ends where entry 20 starts
      {true, 100, true, false},  {true, 168, false, false},
      {false, 168, true, false},
  };
  for (const auto& c : cases) {
    // The record lives for one turn of the loop, which is why the uninstall at the bottom of the
    // loop is needed: without it the host would keep the address of a destroyed object, and the
    // row without a library would still find one.
    TolumLibrary fake{};
    if (c.present) fake.CollectNodesOfKind = CountingCollect;
    if (c.installed) {
      ASSERT_TRUE(InstallLibrary(ID_TOLUM_LIBRARY, &fake, TOLUM_LIBRARY_VERSION, c.size));
    }
    g_collectCalls = 0;
    std::vector<iBase*> out;
    tolumlib::CollectNodesOfKind(nullptr, nullptr, out, 0);
    EXPECT_EQ(g_collectCalls, c.called ? 1 : 0) << c.size << " " << c.present << " " << c.installed;
    EXPECT_EQ(out.size(), c.called ? 1u : 0u);
    // Being installed is independent of the size: a record too short for the last entry still
    // counts as installed.
    EXPECT_EQ(bool(tolumlib::IsInstalled()), c.installed);
    hostimpl::UninstallLibrary(ID_TOLUM_LIBRARY);
  }
}

// ---- finders and collectors

class LibraryScene : public Library {
 protected:
  BaseObject* Add(const char* name, LONG category, LONG flags, LONG type = 0) {
    return f.AddProbe(name, {.category = category, .type = type, .flags = flags});
  }
  scene_fixture::SceneFixture f;
};

TEST_F(LibraryScene, FindNodeOfKindFiltersByCategoryAndDataKind) {
  BaseObject* group = Add("group", kCategoryParticle, 0, kTypeParticleGroup);
  BaseObject* volume = Add("volume", kCategoryGeometry, 1 << kDataBitVolume);
  BaseObject* scalar = Add("scalar", kCategoryChannel, 1 << kDataBitScalar);
  BaseObject* vector = Add("vector", kCategoryChannel, 1 << kDataBitVector);
  BaseObject* mesh = Add("mesh", kCategoryGeometry, 1 << kDataBitMesh);
  BaseObject* op = Add("operator", kCategoryOperator, 0);
  // Hosts are added first and synchronised once; the lookups below go from a host to the engine
  // object that f.Obj returns for it.
  f.Sync();
  TolumScene* s = f.scene.get();
  // Kinds 0 to 4 ask for a group, volume, scalar, vector and mesh, and kind 5 accepts both an
  // operator and a channel. Volume and mesh share a category, as do scalar and vector, so the
  // crossed rows such as mesh with kind 1 show that the data bit decides. Kinds 6 and -1 are out
  // of range.
  const struct {
    BaseObject* host;
    LONG kind;
    bool found;
  } cases[] = {
      {group, 0, true},   {volume, 1, true},  {scalar, 2, true}, {vector, 3, true}, {mesh, 4, true},
      {op, 5, true},      {scalar, 5, true},  {op, 6, false},    {op, -1, false},   {mesh, 1, false},
      {volume, 4, false}, {vector, 2, false}, {op, 0, false},    {group, 2, false},
  };
  for (const auto& c : cases) {
    iBase* obj = tolumlib::FindNodeOfKind(s, c.host, c.kind);
    EXPECT_EQ(obj, c.found ? f.Obj(c.host) : nullptr) << c.host->GetName().Std() << " kind " << c.kind;
  }
  EXPECT_EQ(tolumlib::FindNodeOfKind(nullptr, op, 5), nullptr);
  EXPECT_EQ(tolumlib::FindNodeOfKind(s, nullptr, 5), nullptr);

  // Collecting is narrower than finding: kinds 4 and 5 return nothing here, although the finder
  // above accepts a mesh as kind 4 and an operator as kind 5.
  const struct {
    LONG kind;
    std::vector<BaseObject*> hosts;
  } collected[] = {
      {0, {group}}, {1, {volume}}, {2, {scalar}}, {3, {vector}}, {4, {}}, {5, {}},
  };
  for (const auto& c : collected) {
    std::vector<iBase*> out, expected;
    // The expected list is translated from hosts to engine objects, and the vectors are compared
    // whole, so extra entries and duplicates fail too.
    for (BaseObject* h : c.hosts) expected.push_back(f.Obj(h));
    tolumlib::CollectNodesOfKind(s, nullptr, out, c.kind);
    EXPECT_EQ(out, expected) << "kind " << c.kind;
  }
  // Without a scene the collector must leave the caller's vector as it was, here empty.
  std::vector<iBase*> none;
  tolumlib::CollectNodesOfKind(nullptr, nullptr, none, 2);
  EXPECT_TRUE(none.empty());
}

TEST_F(LibraryScene, VectorsScaleBetweenIndexAndWorldSpace) {
  // The factor is 20 / 2 = 10 world units for one index unit, so (1, 2, -3) becomes (10, 20, -30)
  // and scaling back divides by 10. With a null scene the vector stays unchanged instead of being
  // zeroed.
  ASSERT_TRUE(f.scene->UpdateDomain(1000.0, 100.0, 2.0));  // 20 world units over an index extent of 2
  Vec3D<double> v(1.0, 2.0, -3.0);
  tolumlib::ScaleIndexToWorld(f.scene.get(), v);
  EXPECT_EQ(v, Vec3D<double>(10.0, 20.0, -30.0));
  tolumlib::ScaleWorldToIndex(f.scene.get(), v);
  EXPECT_EQ(v, Vec3D<double>(1.0, 2.0, -3.0));
  tolumlib::ScaleIndexToWorld(nullptr, v);
  EXPECT_EQ(v, Vec3D<double>(1.0, 2.0, -3.0));

  EXPECT_EQ(lib.scene->GetRootObject(f.scene.get()), f.root);
  // Compares addresses: the table hands out a pointer to the scene's own value and not to a copy,
  // so the pointer is good no longer than the scene.
  EXPECT_EQ(lib.scene->GetGravity(f.scene.get()), &f.scene->GetGravity());
  EXPECT_EQ(lib.scene->GetFrameTime(f.scene.get()), &f.scene->GetFrameTime());
  EXPECT_EQ(lib.scene->GetRootObject(nullptr), nullptr);
}

// ---- particle iterator

class Particles : public Library {
 protected:
  // `n` particles of type 2 at x = 0, 1, ... .
  void Fill(LONG n) {
    // Creates all the particles before placing them, then writes the slot number into x. A walk
    // that lists x values therefore lists slots. The assertion leaves this helper alone, not the
    // calling test.
    for (LONG i = 0; i < n; ++i) ASSERT_NE(group->NewParticle(2), nullptr);
    for (LONG i = 0; i < n; ++i) (*group->GetFactoryCells(2))[std::size_t(i)]->position.x = i;
  }
  // Lists the x values of one part from its start. Testing IsValid before the first read lets an
  // empty part give an empty list, and the result of Next is not needed because the loop condition
  // asks again.
  std::vector<int> Walk(ParticleIterator* it, LONG part) {
    std::vector<int> xs;
    const auto* t = lib.particleIterator;
    for (t->Reset(it, part); t->IsValid(it, part); t->Next(it, part))
      xs.push_back(int(t->GetCurrentParticle(it, part)->position.x));
    return xs;
  }
  void TearDown() override {
    // The group belongs to the fixture and is deleted while the library is still installed. The
    // base version has to be called explicitly, or the host would keep the record's address.
    delete group;
    Library::TearDown();
  }

  ParticleGroup* group = new ParticleGroup(nullptr, nullptr);
};

TEST_F(Particles, InitSplitsTheLiveParticlesIntoParts) {
  // A part holds count / parts particles and the last one also takes the remainder. For 10 over 4
  // that is 2, giving slots [0, 2), [2, 4), [4, 6) and [6, 10). No particles at all is accepted
  // and gives empty parts, while 65 parts are refused.
  const struct {
    LONG count, parts;
    bool ok;
    std::vector<std::vector<int>> walks;
  } cases[] = {
      {10, 4, true, {{0, 1}, {2, 3}, {4, 5}, {6, 7, 8, 9}}},
      {3, 8, false, {}},  // the first part would end at slot 1
      {5, 1, true, {{0, 1, 2, 3, 4}}},
      {4, 3, false, {}},  // a part of one particle ends at slot 1 too
      {9, 4, true, {{0, 1}, {2, 3}, {4, 5}, {6, 7, 8}}},
      {0, 3, true, {{}, {}, {}}},
      {6, 65, false, {}},
  };
  for (const auto& c : cases) {
    // Empties the group left by the previous row, so that slots and x values start at 0 again.
    group->GetFactory(2)->DestroyAllParticles();
    Fill(c.count);
    ParticleIterator* it = lib.particleIterator->Alloc();
    ASSERT_NE(it, nullptr);
    const Bool ok = lib.particleIterator->Init(it, group, 2, c.parts);
    EXPECT_EQ(bool(ok), c.ok) << c.count << " over " << c.parts;
    // The walks are compared just for an accepted split; a refused row has no parts to walk.
    if (ok) {
      std::vector<std::vector<int>> walks;
      for (LONG j = 0; j < c.parts; ++j) walks.push_back(Walk(it, j));
      EXPECT_EQ(walks, c.walks) << c.count << " over " << c.parts;
    }
    // Free takes the address of the pointer so that it can clear it, which keeps the caller from
    // using the iterator afterwards.
    lib.particleIterator->Free(&it);
    EXPECT_EQ(it, nullptr);
  }
}

TEST_F(Particles, PartsStepBothWaysAndStopAtTheirEnds) {
  Fill(10);
  const auto* t = lib.particleIterator;
  ParticleIterator* it = t->Alloc();
  ASSERT_TRUE(t->Init(it, group, 2, 4));
  // Part 3 covers the half-open range [6, 10): 10 / 4 = 2 puts its start at 3 * 2 = 6, and the
  // remainder moves its end to 10. Its last particle is thus in slot 9.
  EXPECT_EQ(it->starts[3], 6);
  EXPECT_EQ(it->ends[3], 10);
  EXPECT_EQ(t->GetFirstParticle(it, 3)->position.x, 6.0);
  EXPECT_EQ(t->GetLastParticle(it, 3)->position.x, 9.0);
  // Part 1 covers slots 2 and 3. Next returns true on reaching 3 and false on reaching the end at
  // 4, where there is no current particle, but the cursor stays there and Previous can bring it
  // back to 3.
  t->Reset(it, 1);
  EXPECT_TRUE(t->Next(it, 1));
  EXPECT_FALSE(t->Next(it, 1)) << "arrived at the end of [2, 4)";
  EXPECT_EQ(t->GetCurrentParticle(it, 1), nullptr);
  EXPECT_TRUE(t->Previous(it, 1));
  EXPECT_EQ(t->GetCurrentParticle(it, 1)->position.x, 3.0);
  EXPECT_TRUE(t->Previous(it, 1));
  // Next and Previous are not symmetrical here. Stepping back from slot 2 to 1 still returns true
  // although the cursor has left the part, so IsValid has to be asked; a further Previous then
  // returns false.
  EXPECT_TRUE(t->Previous(it, 1)) << "from the first slot it steps before the part";
  EXPECT_FALSE(t->IsValid(it, 1));
  EXPECT_FALSE(t->Previous(it, 1));
  // Counts from the slot before the part: 1 + 2 = 3 is inside, and one more gives 4, the end,
  // which is false.
  EXPECT_TRUE(t->AdvanceAndTest(it, 1, 2));
  EXPECT_EQ(t->GetCurrentParticle(it, 1)->position.x, 3.0);
  EXPECT_FALSE(t->AdvanceAndTest(it, 1, 1));
  // Parts the iterator does not have, and no iterator at all.
  EXPECT_EQ(t->GetCurrentParticle(it, 4), nullptr);
  EXPECT_FALSE(t->IsValid(it, -1));
  EXPECT_EQ(t->GetFirstParticle(nullptr, 0), nullptr);
  EXPECT_FALSE(t->Init(it, nullptr, 2, 4));
  t->Free(&it);
}

TEST_F(Particles, GroupOperationsReadTheFirstCellOfAType) {
  Fill(3);
  // Two objects kept for reuse trail the live particles.
  ParticleFactory* f = group->GetFactory(2);
  // Adds straight to the cell, past the group's own creation path, to get objects that are stored
  // but not live.
  f->cells[0].push_back(new TolumParticle());
  f->cells[0].push_back(new TolumParticle());
  // One cell with two free slots: the live count is the 5 stored objects less 2, which is 3.
  // GetParticle checks against the 5 stored objects instead, so index 4 answers and index 5 does
  // not.
  f->freeSlots.assign(1, 2);
  const auto* g = lib.particleGroup;
  EXPECT_EQ(g->GetNodeParticleCount(group, 2), 3);
  EXPECT_EQ(g->GetNodeParticleCount(group, 0), 0);
  EXPECT_EQ(g->GetParticle(group, 2, 2)->position.x, 2.0);
  EXPECT_NE(g->GetParticle(group, 4, 2), nullptr) << "slots past the live ones are still in the cell";
  EXPECT_EQ(g->GetParticle(group, 5, 2), nullptr);
  EXPECT_EQ(g->GetParticle(group, -1, 2), nullptr);
  // A type the group does not have gives null, like an index out of range.
  EXPECT_EQ(g->GetParticle(group, 0, 7), nullptr);
  EXPECT_EQ(g->GetNodeParticleCount(nullptr, 2), 0);
  // Another engine class is not a group.
  scene_fixture::ProbeObject probe(nullptr, nullptr);
  EXPECT_EQ(g->NewParticle(&probe, 2), nullptr);
}

// ---- particle records

TEST(LibraryParticles, AgeSetsAgeAndRaisesBirthOnlyWhereTheyArePresent) {
  TolumLibrary lib;
  BuildTolumLibrary(lib);
  const auto* t = lib.particle;
  // SetAge(7) writes the age if the particle has one, and lifts a birth value that is lower: 2
  // becomes 7, 9 stays 9. A property that is absent is not created, so reading it gives the
  // default of -1.
  const struct {
    bool age, birth;
    double birthBefore;
    double ageAfter, birthAfter;  // -1: absent
  } cases[] = {
      {true, true, 2.0, 7.0, 7.0},   {true, true, 9.0, 7.0, 9.0},     {true, false, 0.0, 7.0, -1.0},
      {false, true, 2.0, -1.0, 7.0}, {false, false, 0.0, -1.0, -1.0},
  };
  for (const auto& c : cases) {
    TolumParticle p;
    if (c.age) p.SetScalar(1.0, ParticlePropertyId::Age);
    if (c.birth) p.SetScalar(c.birthBefore, ParticlePropertyId::Birth);
    t->SetAge(&p, 7);
    EXPECT_EQ(p.GetScalar(-1.0, ParticlePropertyId::Age), c.ageAfter) << c.age << c.birth << c.birthBefore;
    EXPECT_EQ(p.GetScalar(-1.0, ParticlePropertyId::Birth), c.birthAfter) << c.age << c.birth << c.birthBefore;
    // Without an age property GetAge answers 1.0, not 0, and the null particle below gets the same
    // answer.
    EXPECT_EQ(t->GetAge(&p), c.age ? 7.0 : 1.0);
  }
  // Starts as TRUE to show that a failed GetState reports through its return value and leaves the
  // caller's variable alone.
  Bool state = TRUE;
  EXPECT_FALSE(t->GetState(nullptr, state, 50, nullptr));
  EXPECT_TRUE(state);
  EXPECT_EQ(t->GetPosition(nullptr), Vec3D<double>());
  EXPECT_EQ(t->GetAge(nullptr), 1.0);
}

// ---- mesh iterator

// A volume built from the engine object in port 0 of its port record.
class FakeVolume : public iBase, public iVolumeAccess {
 public:
  // Binding in these tests goes through the ports, so the volume has no distance grid and cannot
  // be cloned.
  const QUARN_GLOBAL::EGrid<double, double>* GetDistanceGrid() const override { return nullptr; }
  const Vec3D<double>& GetBoundsCenter() const override { return center_; }
  const iPortData& GetPorts() const override { return ports; }
  iBase* Clone() const override { return nullptr; }

  // Public so that a test can plug a source mesh into port 0, or leave it empty.
  iPortData ports;

 private:
  Vec3D<double> center_;
};

class MeshIterators : public Library {
 protected:
  void SetUp() override {
    // The base fixture goes first because the iterator is allocated through the table it builds.
    // The mesh already exists by then, created by its member initialiser.
    Library::SetUp();
    volume.ports.SetPort(0, static_cast<iBase*>(mesh));
    it = lib.meshIterator->Alloc();
    ASSERT_NE(it, nullptr);
  }
  void TearDown() override {
    // The iterator points into the mesh's arrays, so it is freed before the mesh is deleted, and
    // the library goes last because Free is called through its table.
    lib.meshIterator->Free(&it);
    delete mesh;
    Library::TearDown();
  }
  QUARN_GLOBAL::TriMesh& Tris() { return mesh->GetMesh(); }

  Mesh* mesh = new Mesh();
  FakeVolume volume;
  MeshIterator* it = nullptr;
};

TEST_F(MeshIterators, OnlyMeshesOfTwoTrianglesAndTwoVerticesBind) {
  // Both counts must reach two. One triangle with three vertices is refused, and so are two
  // triangles with one vertex; the indices in the triangles are not looked at.
  const struct {
    std::int32_t triangles, vertices;
    bool binds;
  } cases[] = {
      {0, 0, false}, {1, 3, false}, {2, 1, false}, {2, 2, true}, {2, 4, true},
  };
  const auto* t = lib.meshIterator;
  for (const auto& c : cases) {
    // Resizing can move the arrays an iterator points to, so each row binds again after it.
    Tris().Resize(c.triangles, c.vertices);
    EXPECT_EQ(bool(t->BindToVolumeMesh(it, &volume)), c.binds) << c.triangles << " " << c.vertices;
  }
  FakeVolume empty;
  EXPECT_FALSE(t->BindToVolumeMesh(it, &empty)) << "no source mesh in port 0";
  EXPECT_FALSE(t->BindToVolumeMesh(it, mesh)) << "not a volume";
  // A volume is accepted by the volume binding alone, even when a usable mesh sits in its port.
  EXPECT_FALSE(t->BindToMesherMesh(it, &volume));
}

TEST_F(MeshIterators, CursorsWalkTheListsAndZeroElementsAreInvalid) {
  Tris().Resize(3, 4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The four vertices cover the cases of IsValid: the origin, a NaN component and two ordinary
  // points. Among the triangles just the one with three zero indices is invalid.
  Tris().GetVertices() = {{0, 0, 0}, {0, nan, 0}, {0, 0, 1}, {2, 3, 4}};
  Tris().GetTriangles() = {VecInt3D(0, 0, 0), VecInt3D(0, 1, 2), VecInt3D(1, 2, 3)};
  // Properties run parallel to the vertices, so entry 2 belongs to the point (0, 0, 1), which is
  // read back below.
  Tris().GetProperties()[2].SetScalar(0.5, ParticlePropertyId::Density);
  const auto* t = lib.meshIterator;
  ASSERT_TRUE(t->BindToVolumeMesh(it, &volume));

  // Binding puts the cursors on the first element and Next returns false on arriving at the end,
  // so a do loop visits each element once: 4 points and 3 triangles. FALSE selects the points and
  // TRUE the triangles.
  std::vector<bool> points, triangles;
  do points.push_back(t->IsValid(it, FALSE));
  while (t->Next(it, FALSE));
  do triangles.push_back(t->IsValid(it, TRUE));
  while (t->Next(it, TRUE));
  EXPECT_EQ(points, (std::vector<bool>{false, false, true, true})) << "the origin and a NaN point are invalid";
  EXPECT_EQ(triangles, (std::vector<bool>{false, true, true}));
  EXPECT_FALSE(t->IsValid(it, FALSE)) << "at the end";

  t->Reset(it, TRUE, TRUE);
  EXPECT_FALSE(t->Previous(it, TRUE));
  // Seeking triangle 2 also puts the point cursors on index 2. That is why the point reads (0, 0,
  // 1) and the density read next is the 0.5 stored in property entry 2.
  EXPECT_EQ(t->SeekTriangle(it, 2), VecInt3D(1, 2, 3));
  EXPECT_EQ(t->GetPoint(it), Vec3D<double>(0, 0, 1)) << "the point cursors moved along";
  EXPECT_EQ(t->GetPointScalar(it, ParticlePropertyId::Density, nullptr), 0.5);
  EXPECT_TRUE(t->SetPointScalar(it, 0.25, ParticlePropertyId::Density, nullptr));
  EXPECT_FALSE(t->SetPointScalar(it, 0.25, ParticlePropertyId::Radius, nullptr)) << "set only when present";
  EXPECT_EQ(Tris().GetProperties()[2].GetScalar(0.0, ParticlePropertyId::Density), 0.25);
  EXPECT_EQ(t->SeekPoint(it, 3), Vec3D<double>(2, 3, 4));
  EXPECT_TRUE(t->Previous(it, FALSE));
  EXPECT_EQ(t->GetPoint(it), Vec3D<double>(0, 0, 1));
  // Point 2 + 1 = 3 is the last vertex and still valid. Advancing the triangles by one then
  // carries the point cursor along to 4, past the four vertices, so the final read gives a zero
  // vector.
  EXPECT_TRUE(t->AdvanceAndTest(it, FALSE, 1));
  EXPECT_FALSE(t->AdvanceAndTest(it, TRUE, 1)) << "both cursor sets moved past their ends";
  EXPECT_EQ(t->GetPoint(it), Vec3D<double>()) << "past the end reads zero";
}

// ---- volumes

using V = Vec3D<double>;
using GridD = QUARN_GLOBAL::EGrid<double, double>;
using ScalarD = ScalarGridChannel<double, GridD>;
using ScalarF = ChannelBase_Scalar<float, QUARN_GLOBAL::EGrid<float, double>>;
using Fire = FireGridChannel<double, GridD>;
using Fuel = FuelGridChannel<double, GridD>;
using Levelset = LevelsetChannel<double, GridD>;
using VectorD = VectorGridChannel<V, GridD>;
using Velocity = VelocityGridChannel<V, GridD>;

// A volume whose distance grid a test fills by hand: voxels of 0.125 over the box [-1, 1].
class HandVolume : public VolumeBase {
 public:
  // Sets the voxel size, spacing and bounds before allocating, since the grid is made from them.
  // With no margin the grid's lower corner is the box corner (-1, -1, -1), and 0.125 is exact in
  // binary, so cell positions carry no rounding error.
  void Place() {
    margin_ = V(0, 0, 0);
    SetVoxelSize(0.125);
    SetCellSpacing(V(0.125, 0.125, 0.125));
    SetBounds(V(-1, -1, -1), V(1, 1, 1));
    UpdateBounds();
    AllocateGrid();
  }
  // Calls `f` with the position of each cell, its origin plus index times cell size, and stores
  // the result as the distance. Place must have run, as the grid is used without a check.
  template <class F>
  void Fill(F f) {
    GridD* g = GetDistanceGrid();
    const auto& s = g->placement;
    for (std::int32_t k = 0; k < g->nz; ++k)
      for (std::int32_t j = 0; j < g->ny; ++j)
        for (std::int32_t i = 0; i < g->nx; ++i) g->At(i, j, k) = f(s.scaledOrigin + V(i, j, k) * double(s.cellSize));
  }
  // Writes the two inherited flags directly, so a test can set them without a host object or
  // parameters.
  void SetFlags(bool obstacle, bool massFromVolume) {
    obstacle_ = obstacle;
    massFromVolume_ = massFromVolume;
  }
  // The library has to reach overrides.
  void UpdateValueRange() override { ++rangeUpdates; }
  // Stays 0 unless the override is reached, so it also shows that a table refused this object.
  int rangeUpdates = 0;
};

// A ball of radius 0.5 around (0.1, 0, 0): normals differ from point to point.
double Ball(const V& p) { return Length(p - V(0.1, 0, 0)) - 0.5; }

// Asks each question twice, through the table and on the volume, and compares the results exactly.
// The expected values come from the volume itself, so this checks the forwarding and not the
// geometry.
TEST(LibraryVolumes, QueriesThroughTheTableAnswerLikeTheVolume) {
  TolumLibrary lib;
  BuildTolumLibrary(lib);
  const auto* t = lib.volume;
  HandVolume v;
  v.Place();
  v.Fill(Ball);
  v.GetVoxeliser().distanceRange = 0.5;
  v.SetFlags(true, false);

  const V points[] = {
      V(0.1, 0.05, 0.02), V(0.3, -0.2, 0.15), V(-0.35, 0.1, 0.0),  // inside
      V(0.7, 0.6, -0.4),  V(-1, -1, -1),      V(0.999, 0.5, 0.5),  // outside, the grid's lower corner, its edge
      V(1, 0, 0),         V(2, 3, -4),                             // on the upper face and beyond the grid
  };
  int resolved = 0;
  for (const V& p : points) {
    SCOPED_TRACE(testing::Message() << p.x << ", " << p.y << ", " << p.z);
    EXPECT_EQ(bool(t->ContainsPoint(&v, p)), v.ContainsPoint(p));
    EXPECT_EQ(t->SampleDistance(&v, p), v.SampleDistance(p));
    for (float iso : {0.0f, 0.2f, -0.2f}) EXPECT_EQ(bool(t->IsInside(&v, p, iso)), v.IsInside(p, iso)) << iso;
    // Starts with values no normal can have, so a table that returned the normal without writing
    // it into the caller's vector would be noticed.
    V out(9, 9, 9);
    EXPECT_EQ(t->GetNormal(&v, p, out), v.GetNormal(p));
    EXPECT_EQ(out, v.GetNormal(p)) << "written into the caller's vector";
    EXPECT_EQ(t->GetNormalisedDistance(&v, p), v.GetNormalisedDistance(p));
    for (double offset : {0.0, 1.5}) {
      // The call may change all three vectors, so the table and the direct call work on separate
      // copies. The fill values 7 and 5 show whether an output was left untouched when nothing was
      // resolved.
      V q = p, cell(7, 7, 7), normal(5, 5, 5);
      V ownQ = p, ownCell(7, 7, 7), ownNormal(5, 5, 5);
      const bool moved = t->ResolveCollision(&v, q, cell, normal, offset);
      EXPECT_EQ(moved, v.ResolveCollision(ownQ, ownCell, ownNormal, offset)) << offset;
      resolved += moved;
      EXPECT_EQ(q, ownQ);
      EXPECT_EQ(cell, ownCell);
      EXPECT_EQ(normal, ownNormal);
    }
  }
  // Keeps the comparisons from passing on refusals alone: 3 inside points times 2 offsets make 6
  // moves, and the points outside add none.
  EXPECT_EQ(resolved, 6) << "the three inside points, at both offsets";

  // The box starts with its lower corner at the origin, inside the volume, so extending it has to
  // pull that corner out to -1.
  V min(0, 0, 0), max(0.5, 0.5, 0.5), ownMin = min, ownMax = max;
  t->ExtendBounds(&v, min, max);
  v.ExtendBounds(ownMin, ownMax);
  EXPECT_EQ(min, ownMin);
  EXPECT_EQ(max, ownMax);
  EXPECT_EQ(min, V(-1, -1, -1));

  t->UpdateValueRange(&v);
  EXPECT_EQ(v.rangeUpdates, 1);
  EXPECT_EQ(t->GetDistanceRange(&v), 0.5);

  const struct {
    bool obstacle, mass;
  } flags[] = {{true, false}, {false, true}, {false, false}};
  // Each flag is set once with the other clear, which would reveal two entries that had been
  // swapped.
  for (const auto& f : flags) {
    v.SetFlags(f.obstacle, f.mass);
    EXPECT_EQ(bool(t->HasObstacleTag(&v)), f.obstacle);
    EXPECT_EQ(bool(t->GetMassFromVolume(&v)), f.mass);
  }
}

TEST(LibraryVolumes, SourceMeshCountsComeFromPortZero) {
  TolumLibrary lib;
  BuildTolumLibrary(lib);
  const auto* t = lib.volume;
  enum Source { kNone, kMesh, kOther };
  const struct {
    const char* name;
    Source source;
    std::int32_t triangles, vertices;
    std::int32_t uvTriangles;  // triangles the corner UVs were sized for; -1: none
    LONG countT, countV;
    // Consistent means that there are triangles and that the corner UVs were sized for that same
    // number. UVs for 4 triangles fail once the mesh has 5, and a mesh without triangles fails
    // although 0 equals 0.
    bool consistent;
  } cases[] = {
      {"empty port", kNone, 4, 6, 4, 0, 0, false},
      {"not a mesh", kOther, 4, 6, 4, 0, 0, false},
      {"no UVs", kMesh, 4, 6, -1, 4, 6, false},
      {"UVs for every triangle", kMesh, 4, 6, 4, 4, 6, true},
      {"UVs of an earlier size", kMesh, 5, 6, 4, 5, 6, false},
      {"no triangles", kMesh, 0, 3, 0, 0, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh mesh;
    scene_fixture::ProbeObject other(nullptr, nullptr);
    // Sizes the UVs at an earlier triangle count on purpose. The second Resize sets the final
    // counts, and the UVs keep their old size when the two differ.
    if (c.uvTriangles >= 0) {
      mesh.GetMesh().Resize(c.uvTriangles, c.vertices);
      mesh.GetMesh().ResizeCornerUVs();
    }
    mesh.GetMesh().Resize(c.triangles, c.vertices);
    // Declared after both possible sources, so it is destroyed before the objects its port refers
    // to.
    HandVolume v;
    if (c.source == kMesh) v.GetPorts().SetPort(0, static_cast<iBase*>(&mesh));
    if (c.source == kOther) v.GetPorts().SetPort(0, static_cast<iBase*>(&other));
    EXPECT_EQ(t->GetSourceTriangleCount(&v), c.countT);
    EXPECT_EQ(t->GetSourceVertexCount(&v), c.countV);
    EXPECT_EQ(bool(t->IsSourceTriangleDataConsistent(&v)), c.consistent);
  }
}

// ---- meshers

// A sphere through "Mesh" into "Volume", meshed by the "Implicit Mesher", with the plug-in's own
// engine classes, stepped by the frame driver.
class LibraryMesher : public Library {
 protected:
  static constexpr LONG kMesherNode = 1300033;

  void SetUp() override {
    Library::SetUp();
    // The same rate is used by StepTo to turn frame numbers into times.
    f.doc()->SetFps(25);
    root = f.Add(kSceneRootType, "root");
    const std::pair<LONG, GeData> settings[] = {
        {kRootDomainSize, GeData(1.0)},       {kRootScale, GeData(1.0)},
        {kRootCellSize, GeData(0.0625)},      {kRootTimeScale, GeData(1.0)},
        {kRootThreadLimit, GeData(LONG(0))},  {kRootUseDocumentRange, GeData(FALSE)},
        {kRootStartFrame, GeData(LONG(0))},   {kRootEndFrame, GeData(LONG(100))},
        {kRootTimeStepMode, GeData(LONG(1))}, {kRootSubsteps, GeData(LONG(0))},
    };
    for (const auto& [id, value] : settings) hostkit::SetParam(root, id, value);
    // The sphere is inserted without a parent or predecessor, which puts it at the head of the
    // document, so GetFirstObject below returns it and not the scene root. It is 0.6 wide, a
    // little under 10 cells of 0.0625.
    f.doc()->InsertObject(geometry_test::MakePolygonObject(geometry_test::MakeIcosphere(0.3, 3, {0.5, 0.5, 0.5})),
                          nullptr, nullptr);
    BaseObject* mesh = f.Add(mesh_fixture::kMeshNode, "mesh", root);
    hostkit::SetLinkParam(mesh, Mesh::kParamGeometry, f.doc()->GetFirstObject());
    volume = f.Add(ID_TLVOLUME_OBJECT, "volume", root);
    hostkit::SetLinkParam(volume, TLVOLUMEOBJ_SOURCE, mesh);
    mesher = f.Add(kMesherNode, "mesher", root);
    hostkit::SetLinkParam(mesher, TLMESHER_SOURCE, volume);
  }

  // Steps through the frames in order from 0 up to and including `frame`, so StepTo(1) makes two
  // steps. A failed step ends this helper, and the caller carries on to its own checks.
  void StepTo(LONG frame) {
    for (LONG t = 0; t <= frame; ++t) {
      f.doc()->SetTime(BaseTime(t, 25));
      ASSERT_TRUE(f.Step());
    }
  }
  // Searches the containers of the scene that holds the mesher, category by category, and returns
  // the first engine object for the host. The result is null when there is no scene or no match.
  iBase* Engine(BaseObject* host) {
    TolumScene* scene = FindSceneOfObject(mesher, f.doc());
    if (!scene) return nullptr;
    for (LONG c : kSceneCategories)
      if (iBase* obj = scene->GetContainer(c).Find(host)) return obj;
    return nullptr;
  }

  // The order of these members matters: the rows exist before the registry that takes them, and
  // the registry before the document. They are destroyed in reverse, so the document goes first.
  const std::vector<EngineClassRow> rows{EngineFactoryTable().begin(), EngineFactoryTable().end()};
  gas_plume::PlumeRegistry registry{rows};
  hostkit::DocFixture f;
  BaseObject *root = nullptr, *volume = nullptr, *mesher = nullptr;
};

// Another plug-in finds the record through the host and walks the welded mesh the mesher made.
TEST_F(LibraryMesher, AMeshedMesherOffersItsWeldedMeshThroughTheLibrary) {
  C4DLibrary* cache = nullptr;
  // Asks for the record up to entry 1, the mesher table, and goes through the host instead of
  // using `lib`, as a separate plug-in has to.
  auto* client = reinterpret_cast<TolumLibrary*>(CheckLib(ID_TOLUM_LIBRARY, TolumLibraryOffset(1), &cache));
  ASSERT_NE(client, nullptr);
  const tolumlib::MesherFunctions* t = client->mesher;
  ASSERT_NE(t, nullptr);
  StepTo(1);
  auto* engine = dynamic_cast<ImplicitMesher*>(Engine(mesher));
  ASSERT_NE(engine, nullptr);
  const QUARN_GLOBAL::TriMesh& mesh = engine->GetMesh();
  // Makes sure that there is a real mesh, since the comparisons below would also hold for an empty
  // one.
  ASSERT_GT(mesh.GetTriangleCount(), 100);

  EXPECT_EQ(t->GetTriangleCount(engine), mesh.GetTriangleCount());
  EXPECT_EQ(t->GetVertexCount(engine), mesh.GetVertexCount());
  EXPECT_TRUE(t->GetMeshPlacement(engine) == mesh.GetPlacement());
  EXPECT_FALSE(t->IsTriangleDataConsistent(engine)) << "the mesher's mesh carries no corner UVs";

  const auto* m = client->meshIterator;
  MeshIterator* it = m->Alloc();
  ASSERT_TRUE(m->BindToMesherMesh(it, engine));
  LONG triangles = 0, points = 0;
  // The first pass reads the triangle that binding selected; after that Next decides whether there
  // is another. The count afterwards shows that the walk neither stopped early nor ran on.
  for (bool more = true; more; more = m->Next(it, TRUE)) {
    ASSERT_EQ(m->GetTriangle(it), mesh.GetTriangles()[std::size_t(triangles)]);
    ++triangles;
  }
  // Starts at vertex 0 without a Reset, because Next on the triangles left the point cursor where
  // it was. Seeking a triangle, by contrast, moves both.
  for (bool more = true; more; more = m->Next(it, FALSE)) {
    ASSERT_EQ(m->GetPoint(it), mesh.GetVertices()[std::size_t(points)]);
    ++points;
  }
  EXPECT_EQ(triangles, mesh.GetTriangleCount());
  EXPECT_EQ(points, mesh.GetVertexCount());
  // Puts just the point cursors back to the start, so the normal read through the iterator is that
  // of vertex 0, the one fetched from the mesh directly.
  m->Reset(it, FALSE, TRUE);
  Vec3D<double> normal;
  mesh.GetProperties()[0].GetVectorInto(normal, Vec3D<double>(), ParticlePropertyId::Normal);
  EXPECT_EQ(m->GetPointVector(it, ParticlePropertyId::Normal, nullptr), normal);
  EXPECT_GT(Length(normal), 0.99) << "the re-imported normals";
  m->Free(&it);
  EXPECT_EQ(it, nullptr);

  // The output object already holds the mesh: nothing to write. A moved vertex is written.
  auto* out = dynamic_cast<PolygonObject*>(engine->GetOutputObjectRef());
  ASSERT_NE(out, nullptr);
  // The return value tells whether anything was written, not whether the call was accepted. An
  // unchanged mesh gives false, and moving one vertex by 0.125 is enough for true.
  EXPECT_FALSE(t->WriteMeshToHost(engine));
  engine->GetMesh().GetVertices()[0].x += 0.125;
  EXPECT_TRUE(t->WriteMeshToHost(engine));
  EXPECT_EQ(out->GetPointR()[0].x, engine->GetMesh().GetVertices()[0].x);

  // Objects that are not meshers answer neutrally.
  for (iBase* other : {Engine(volume), static_cast<iBase*>(nullptr)}) {
    EXPECT_EQ(t->GetTriangleCount(other), 0);
    EXPECT_EQ(t->GetVertexCount(other), 0);
    EXPECT_TRUE(t->GetMeshPlacement(other) == Matrix());
    EXPECT_FALSE(t->WriteMeshToHost(other));
    EXPECT_FALSE(t->IsTriangleDataConsistent(other));
  }
}

// Binding and the counts by what the mesher's mesh holds; a mesher that never meshed has an empty
// mesh and no output object.
TEST_F(Library, MesherMeshesBindFromTwoTrianglesAndTwoVertices) {
  enum Object { kMesher, kVolume, kNone };
  // The mesher is given the row's mesh even when the object passed is a volume or null. Those rows
  // expect zeros although a mesh of 4 triangles and 6 vertices is at hand.
  const struct {
    const char* name;
    Object object;
    std::int32_t triangles, vertices;
    bool uvs;
    bool binds, consistent;
  } cases[] = {
      {"never meshed", kMesher, 0, 0, false, false, false},
      {"one triangle", kMesher, 1, 3, false, false, false},
      {"one vertex", kMesher, 2, 1, false, false, false},
      {"two and two", kMesher, 2, 2, false, true, false},
      {"with corner UVs", kMesher, 4, 6, true, true, true},
      {"not a mesher", kVolume, 4, 6, true, false, false},
      {"no object", kNone, 4, 6, true, false, false},
  };
  const auto* t = lib.mesher;
  const auto* m = lib.meshIterator;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImplicitMesher mesher;
    FakeVolume volume;
    mesher.GetMesh().Resize(c.triangles, c.vertices);
    if (c.uvs) mesher.GetMesh().ResizeCornerUVs();
    iBase* object = c.object == kMesher ? static_cast<iBase*>(&mesher)
                                        : (c.object == kVolume ? static_cast<iBase*>(&volume) : nullptr);
    MeshIterator* it = m->Alloc();
    EXPECT_EQ(bool(m->BindToMesherMesh(it, object)), c.binds);
    if (c.binds) {
      // The iterator holds pointers into the mesher's own arrays and no copy, so resizing the mesh
      // leaves it unusable until it is bound again. The properties are counted from the current
      // position, which is the start after binding.
      EXPECT_EQ(it->points.begin, mesher.GetMesh().GetVertices().data());
      EXPECT_EQ(it->triangles.end - it->triangles.begin, c.triangles);
      EXPECT_EQ(it->properties.end - it->properties.current, c.vertices);
    }
    m->Free(&it);
    const bool mesh = c.object == kMesher;
    EXPECT_EQ(t->GetTriangleCount(object), mesh ? c.triangles : 0);
    EXPECT_EQ(t->GetVertexCount(object), mesh ? c.vertices : 0);
    EXPECT_EQ(bool(t->IsTriangleDataConsistent(object)), c.consistent);
    EXPECT_FALSE(t->WriteMeshToHost(object)) << "no output object";
  }
}

// ---- channels

template <class G>
void Wave(G& g, int component) {
  // Gives values between 1 and 3 that vary along each axis, so a wrong cell or swapped axis shows
  // up in a comparison. No value can be mistaken for the neutral 0, and `component` shifts the
  // wave for the grids of a vector channel.
  for (int k = 0; k < g.nz; ++k)
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) g.At(i, j, k) = std::sin(0.7 * i + 1.3 * j + 0.4 * k + component) + 2.0;
}

class LibraryChannels : public LibraryScene {
 protected:
  void SetUp() override {
    // The base fixture builds and installs the library; the domain is set after it, before a
    // channel is made against the scene.
    LibraryScene::SetUp();
    f.scene->UpdateDomain(1.0, 1.0, 0.1);  // world units are cells of 0.1
  }
  // Builds a channel of the given class on a new host node of its own. The caller owns the
  // channel, which starts without a grid until FitToBounds is called.
  template <class C>
  std::unique_ptr<C> Make() {
    return std::make_unique<C>(f.AddNode(Onull, "channel"), f.scene.get());
  }
  // Six cells of 0.1 on every axis from the origin.
  const V lo{0, 0, 0}, hi{0.6, 0.6, 0.6};
  // Inside, in the outer cell layer, just outside and far outside the fitted grid.
  const std::vector<V> points{V(0.23, 0.31, 0.28), V(0.05, 0.55, 0.45), V(0.59, 0.01, 0.3), V(-0.01, 0.2, 0.2),
                              V(0.7, 0.7, 0.7)};
};

// The table fits, fills, samples and tests containment of one scalar class as the class itself does.
template <class C>
void ExpectScalarTableMatches(const tolumlib::ScalarChannelFunctions* t, C& c, const std::vector<V>& points,
                              const V& lo, const V& hi) {
  c.SetValueRange(-0.5, 4.0);
  c.SetInitialValue(0.25);
  EXPECT_EQ(t->GetMinimum(&c), -0.5);
  EXPECT_EQ(t->GetMaximum(&c), 4.0);
  EXPECT_EQ(t->GetInitial(&c), 0.25);
  // Fits through the table and then looks at the channel: 0.6 / 0.1 gives 6 cells on each axis.
  ASSERT_TRUE(t->FitToBounds(&c, lo, hi));
  ASSERT_NE(c.GetGrid(0), nullptr);
  EXPECT_EQ(c.GetGrid(0)->placement.resolution, VecInt3D(6, 6, 6));
  Wave(*c.GetGrid(0), 0);
  // The range set above ends at 4.0 and the wave stays below it, so this cell alone has to be
  // changed when UpdateValueRange clamps.
  c.GetGrid(0)->At(1, 2, 3) = 9.0;  // above the maximum
  for (const V& p : points) {
    SCOPED_TRACE(testing::Message() << p.x << ", " << p.y << ", " << p.z);
    EXPECT_EQ(t->Sample(&c, p), c.Sample(p));
    for (Bool interior : {FALSE, TRUE}) {
      EXPECT_EQ(bool(t->Contains(&c, p, interior)), c.Contains(p, interior)) << interior;
      EXPECT_EQ(bool(t->ContainsCell(&c, p, interior)), c.ContainsCell(p, interior)) << interior;
    }
  }
  t->UpdateValueRange(&c);
  EXPECT_EQ(c.GetGrid(0)->At(1, 2, 3), 4.0) << "clamped to the channel's range";
  // An inverted box, with its minimum above its maximum, so that including an active cell has to
  // move the lower corner.
  V min(1, 1, 1), max(0, 0, 0), ownMin = min, ownMax = max;
  t->ExtendBounds(&c, min, max);
  c.ExtendBounds(ownMin, ownMax);
  EXPECT_EQ(min, ownMin);
  EXPECT_EQ(max, ownMax);
  EXPECT_NE(min, V(1, 1, 1)) << "the active cells reached the box";
}

TEST_F(LibraryChannels, ScalarChannelsOfEveryClassThroughTheTable) {
  const auto* t = lib.scalarChannel;
  {
    SCOPED_TRACE("double");
    // The temporary channel lives until the end of this statement, which covers the complete
    // check.
    ExpectScalarTableMatches(t, *Make<ScalarD>(), points, lo, hi);
  }
  {
    SCOPED_TRACE("float");
    ExpectScalarTableMatches(t, *Make<ScalarF>(), points, lo, hi);
  }
  {
    SCOPED_TRACE("fire");
    ExpectScalarTableMatches(t, *Make<Fire>(), points, lo, hi);
  }
  {
    SCOPED_TRACE("level set");
    ExpectScalarTableMatches(t, *Make<Levelset>(), points, lo, hi);
  }
  // A float channel keeps its range in single precision and answers it as a double.
  auto fl = Make<ScalarF>();
  // The nearest float to 0.1 is not the nearest double, so comparing with plain 0.1 would fail.
  // The expected values are converted the same way as the answer.
  fl->SetValueRange(0.1f, 0.3f);
  EXPECT_EQ(t->GetMinimum(fl.get()), double(0.1f));
  EXPECT_EQ(t->GetMaximum(fl.get()), double(0.3f));
}

// Overrides of a channel's own operations are what the library answers.
class ConstantScalar : public ScalarD {
 public:
  using ScalarD::ScalarD;
  // Answers without looking at a grid, so 42 can come from this override alone. Contains returns
  // its flag, which shows that the table passes `interior` on.
  double Sample(const V&) override { return 42.0; }
  bool Contains(const V&, bool interior) const override { return interior; }
};

TEST_F(LibraryChannels, OverridesAreHonoured) {
  // Never fitted to bounds, so the base class has no grid to answer from.
  ConstantScalar c(f.AddNode(Onull, "constant"), f.scene.get());
  EXPECT_EQ(lib.scalarChannel->Sample(&c, V(0.1, 0.1, 0.1)), 42.0);
  EXPECT_FALSE(lib.scalarChannel->Contains(&c, V(), FALSE));
  EXPECT_TRUE(lib.scalarChannel->Contains(&c, V(), TRUE));
}

TEST_F(LibraryChannels, CombustionValuesOfFireChannelsOnly) {
  auto readFire = Make<Fire>();
  BaseObject* op = readFire->GetHostObject();
  // Three different values, so that mixed-up slots would show. The first parameter is answered by
  // two slots, which is why 0.25 appears twice in the table below.
  hostkit::SetParam(op, 2000, GeData(0.25));
  hostkit::SetParam(op, 2001, GeData(0.5));
  hostkit::SetParam(op, 2002, GeData(0.75));
  // The channel takes its values from the host when it reads its parameters. The second fire
  // channel skips this and answers with the values it was built with.
  ASSERT_TRUE(readFire->ReadParameters(0));
  auto builtFire = Make<Fire>();
  auto fuel = Make<Fuel>();
  auto scalar = Make<ScalarD>();
  const struct {
    const char* name;
    iBase* channel;
    double values[4];  // slots 10 to 13
  } cases[] = {
      {"fire with parameters", readFire.get(), {0.25, 0.25, 0.5, 0.75}},
      {"fire as built", builtFire.get(), {0.7, 0.7, 1.0, 1.0}},
      {"fuel", fuel.get(), {0, 0, 0, 0}},
      {"scalar", scalar.get(), {0, 0, 0, 0}},
      {"none", nullptr, {0, 0, 0, 0}},
  };
  const auto* t = lib.scalarChannel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t->GetCombustionValue1(c.channel), c.values[0]);
    EXPECT_EQ(t->GetCombustionValue1Again(c.channel), c.values[1]);
    EXPECT_EQ(t->GetCombustionValue2(c.channel), c.values[2]);
    EXPECT_EQ(t->GetCombustionValue3(c.channel), c.values[3]);
  }
}

TEST_F(LibraryChannels, VectorChannelsThroughTheTable) {
  const auto* t = lib.vectorChannel;
  EXPECT_EQ(t->reserved, nullptr);
  auto vector = Make<VectorD>();
  auto velocity = Make<Velocity>();
  // The casts bring both classes to their common base, so one loop can run the same checks on
  // each.
  for (ChannelBase_Vector<V, GridD>* c : {static_cast<ChannelBase_Vector<V, GridD>*>(vector.get()),
                                          static_cast<ChannelBase_Vector<V, GridD>*>(velocity.get())}) {
    SCOPED_TRACE(c->GetTypeId());
    c->SetValueRange(V(-1, -2, -3), V(1, 2, 3));
    c->SetInitialValue(V(0.5, 0, 0));
    // Compares addresses: the vector table returns pointers to the channel's own values, whereas
    // the scalar table returns numbers.
    EXPECT_EQ(t->GetMinimum(c), &c->GetMinimum());
    EXPECT_EQ(t->GetMaximum(c), &c->GetMaximum());
    EXPECT_EQ(t->GetInitial(c), &c->GetInitialValue());
    EXPECT_EQ(*t->GetMaximum(c), V(1, 2, 3));
    // Without grids a vector channel contains everything.
    EXPECT_TRUE(t->Contains(c, V(9, 9, 9), TRUE));
    ASSERT_TRUE(t->FitToBounds(c, lo, hi));
    // A vector channel keeps one grid for each component, and each gets a differently shifted wave
    // so that swapped components are noticed.
    for (int k = 0; k < 3; ++k) {
      ASSERT_NE(c->GetGrid(k), nullptr);
      Wave(*c->GetGrid(k), k);
    }
    for (const V& p : points) {
      SCOPED_TRACE(testing::Message() << p.x << ", " << p.y << ", " << p.z);
      EXPECT_EQ(t->Sample(c, p), c->Sample(p));
      for (Bool interior : {FALSE, TRUE}) {
        EXPECT_EQ(bool(t->Contains(c, p, interior)), c->Contains(p, interior)) << interior;
        EXPECT_EQ(bool(t->ContainsCell(c, p, interior)), c->ContainsCell(p, interior)) << interior;
      }
    }
    // Above the z limit of 3, to tell the two classes apart after the loop: one brings it down to
    // 3.0 and the other keeps 7.0.
    c->GetGrid(2)->At(1, 1, 1) = 7.0;
    t->UpdateValueRange(c);
    V min(1, 1, 1), max(0, 0, 0), ownMin = min, ownMax = max;
    t->ExtendBounds(c, min, max);
    c->ExtendBounds(ownMin, ownMax);
    EXPECT_EQ(min, ownMin);
    EXPECT_EQ(max, ownMax);
  }
  // The plain vector channel clamps to its range; the velocity never does.
  EXPECT_EQ(vector->GetGrid(2)->At(1, 1, 1), 3.0);
  EXPECT_EQ(velocity->GetGrid(2)->At(1, 1, 1), 7.0);
}

// Every table answers neutrally for a missing object and for engine objects of another class, even
// ones with data that would give other answers.
TEST_F(LibraryChannels, ObjectsOfOtherClassesGetNeutralAnswers) {
  scene_fixture::ProbeObject probe(nullptr, nullptr);
  HandVolume volume;
  volume.Place();
  // Filled and flagged so that a channel table that took this volume for its own class would read
  // -1 and not 0.
  volume.Fill([](const V&) { return -1.0; });
  volume.SetFlags(true, true);
  auto scalar = Make<Fire>();
  ASSERT_TRUE(scalar->FitToBounds(lo, hi));
  scalar->GetGrid(0)->Fill(0.5);
  auto vector = Make<VectorD>();
  ASSERT_TRUE(vector->FitToBounds(lo, hi));
  for (int k = 0; k < 3; ++k) vector->GetGrid(k)->Fill(0.5);
  const V p(0.25, 0.25, 0.25);
  // Lies well inside the volume and both channels, so extending it by any of them would change it.
  const V boxMin(0.1, 0.1, 0.1), boxMax(0.2, 0.2, 0.2);

  const auto* vt = lib.volume;
  for (iBase* o : {static_cast<iBase*>(nullptr), static_cast<iBase*>(&probe), static_cast<iBase*>(scalar.get()),
                   static_cast<iBase*>(vector.get())}) {
    SCOPED_TRACE(o ? o->GetTypeId() : -1);
    V min = boxMin, max = boxMax;
    vt->ExtendBounds(o, min, max);
    EXPECT_EQ(min, boxMin);
    EXPECT_EQ(max, boxMax);
    vt->UpdateValueRange(o);
    EXPECT_FALSE(vt->ContainsPoint(o, p));
    EXPECT_EQ(vt->SampleDistance(o, p), 0.0);
    EXPECT_FALSE(vt->HasObstacleTag(o));
    EXPECT_FALSE(vt->GetMassFromVolume(o));
    EXPECT_EQ(vt->GetDistanceRange(o), 0.0);
    EXPECT_FALSE(vt->IsInside(o, p, 0.0f));
    // An object of another class still has its normal written, as zero, so the 9s must be gone.
    // ResolveCollision below differs: it leaves the position, cell and normal as the caller had
    // them.
    V out(9, 9, 9);
    EXPECT_EQ(vt->GetNormal(o, p, out), V());
    EXPECT_EQ(out, V());
    EXPECT_EQ(vt->GetNormalisedDistance(o, p), 0.0);
    V q = p, cell(7, 7, 7), normal(5, 5, 5);
    EXPECT_FALSE(vt->ResolveCollision(o, q, cell, normal, 0.0));
    EXPECT_EQ(q, p);
    EXPECT_EQ(cell, V(7, 7, 7));
    EXPECT_EQ(normal, V(5, 5, 5));
    EXPECT_EQ(vt->GetSourceTriangleCount(o), 0);
    EXPECT_EQ(vt->GetSourceVertexCount(o), 0);
    EXPECT_FALSE(vt->IsSourceTriangleDataConsistent(o));
  }

  const auto* st = lib.scalarChannel;
  for (iBase* o : {static_cast<iBase*>(nullptr), static_cast<iBase*>(&probe), static_cast<iBase*>(&volume),
                   static_cast<iBase*>(vector.get())}) {
    SCOPED_TRACE(o ? o->GetTypeId() : -1);
    EXPECT_EQ(st->GetMinimum(o), 0.0);
    EXPECT_EQ(st->GetMaximum(o), 0.0);
    EXPECT_EQ(st->GetInitial(o), 0.0);
    V min = boxMin, max = boxMax;
    st->ExtendBounds(o, min, max);
    EXPECT_EQ(min, boxMin);
    EXPECT_EQ(max, boxMax);
    EXPECT_FALSE(st->Contains(o, p, FALSE));
    EXPECT_FALSE(st->ContainsCell(o, p, FALSE));
    EXPECT_EQ(st->Sample(o, p), 0.0);
    EXPECT_FALSE(st->FitToBounds(o, lo, hi));
    st->UpdateValueRange(o);
    // The volume and the vector channel are refused here as well, so the combustion slots check
    // the class before reading.
    EXPECT_EQ(st->GetCombustionValue1(o), 0.0);
    EXPECT_EQ(st->GetCombustionValue3(o), 0.0);
  }

  const auto* ct = lib.vectorChannel;
  for (iBase* o : {static_cast<iBase*>(nullptr), static_cast<iBase*>(&probe), static_cast<iBase*>(&volume),
                   static_cast<iBase*>(scalar.get())}) {
    SCOPED_TRACE(o ? o->GetTypeId() : -1);
    // These return pointers, so the neutral answer is null and a client has to test for it before
    // reading the value.
    EXPECT_EQ(ct->GetMinimum(o), nullptr);
    EXPECT_EQ(ct->GetMaximum(o), nullptr);
    EXPECT_EQ(ct->GetInitial(o), nullptr);
    V min = boxMin, max = boxMax;
    ct->ExtendBounds(o, min, max);
    EXPECT_EQ(min, boxMin);
    EXPECT_EQ(max, boxMax);
    EXPECT_FALSE(ct->Contains(o, p, FALSE));
    EXPECT_FALSE(ct->ContainsCell(o, p, FALSE));
    EXPECT_EQ(ct->Sample(o, p), V());
    EXPECT_FALSE(ct->FitToBounds(o, lo, hi));
    ct->UpdateValueRange(o);
  }
  // The objects kept what they had.
  EXPECT_EQ(volume.rangeUpdates, 0);
  EXPECT_EQ(scalar->GetGrid(0)->At(0, 0, 0), 0.5);
  EXPECT_EQ(vector->GetGrid(0)->At(0, 0, 0), 0.5);
}

// ---- grid cell iterators

class CellIterators : public LibraryChannels {
 protected:
  // A scalar channel of n cells a side (cells of 0.1 from the origin), cell i holding i.
  std::unique_ptr<ScalarD> Numbered(int n) {
    // Uses EXPECT because ASSERT needs a function that returns nothing; the null check on the grid
    // takes its place. Cells are numbered with x fastest, then y, then z, so for n = 2 cell (0, 0,
    // 1) holds 4.
    auto c = Make<ScalarD>();
    EXPECT_TRUE(c->FitToBounds(lo, V(0.1 * n, 0.1 * n, 0.1 * n)));
    GridD* g = c->GetGrid(0);
    EXPECT_EQ(g ? g->Resolution() : VecInt3D(), VecInt3D(n, n, n));
    if (g)
      for (std::int64_t i = 0; i < g->count; ++i) g->cells[i] = double(i);
    return c;
  }
};

TEST_F(CellIterators, PartsWalkTheirSlabsBothWaysAndTheWholeGridOnce) {
  const auto* t = lib.scalarCellIterator;
  auto c = Numbered(2);
  GridCellIterator* it = t->Alloc();
  ASSERT_NE(it, nullptr);
  // Splits the 2 x 2 x 2 grid into two slabs along z, and TRUE keeps the border cells in. Slab
  // ends are exclusive: part 0 runs from (0, 0, 0) to (2, 2, 1).
  ASSERT_TRUE(t->BindParts(it, c.get(), 2, TRUE));
  const std::vector<double> slabs[] = {{0, 1, 2, 3}, {4, 5, 6, 7}};
  for (LONG part = 0; part < 2; ++part) {
    SCOPED_TRACE(part);
    EXPECT_EQ(it->GetSlabStart(part), VecInt3D(0, 0, part));
    EXPECT_EQ(it->GetSlabEnd(part), VecInt3D(2, 2, part + 1));
    std::vector<double> forward, backward;
    // FALSE starts a part on its first cell and TRUE on its last, after which Previous walks down.
    // The backward values are inserted at the front so that both lists compare in the same order.
    t->StartPart(it, part, FALSE);
    do forward.push_back(t->GetValue(it, part));
    while (t->Next(it, part));
    EXPECT_EQ(t->GetValue(it, part), 0.0) << "a part that left its slab reads nothing";
    EXPECT_FALSE(t->Next(it, part));
    t->StartPart(it, part, TRUE);
    do backward.insert(backward.begin(), t->GetValue(it, part));
    while (t->Previous(it, part));
    EXPECT_EQ(forward, slabs[part]);
    EXPECT_EQ(backward, slabs[part]) << "Previous mirrors Next";
  }

  // One cursor over every cell, whatever the part argument.
  ASSERT_TRUE(t->Bind(it, c.get()));
  std::vector<double> all;
  for (; t->IsValid(it); t->Next(it, 5)) all.push_back(t->GetValue(it, 5));
  EXPECT_EQ(all, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));
  // The cursor stands at 8, one past the last cell. Moving by -8 reaches cell 0 and by -1 more the
  // place before it; the refused Previous does not move it further, so advancing by 4 lands on
  // cell 3.
  EXPECT_FALSE(t->AdvanceAndTest(it, 0)) << "past the end";
  EXPECT_TRUE(t->AdvanceAndTest(it, -8));
  EXPECT_FALSE(t->AdvanceAndTest(it, -1)) << "before the first cell";
  EXPECT_FALSE(t->Previous(it, 0));
  t->Advance(it, 4);
  EXPECT_EQ(t->GetValue(it, 0), 3.0);
  // Cell 3 is (1, 1, 0), and one step in z adds 4, giving 7. Offsets are unsigned 16-bit values,
  // in which 65535 stands for -1.
  EXPECT_EQ(t->GetNeighbour(it, 0, 0, 0, 1), 7.0);
  EXPECT_EQ(t->GetNeighbour(it, 0, 65535, 0, 0), 2.0) << "65535 is the previous cell";
  EXPECT_EQ(t->GetNeighbour(it, 0, 1, 0, 0), 0.0) << "past the grid's x end: neutral, not the next row";
  t->SetValue(it, 0, -3.5);
  EXPECT_EQ(c->GetGrid(0)->cells[3], -3.5);
  t->Free(&it);
  EXPECT_EQ(it, nullptr);
  // Freeing a pointer that is already cleared, or passing no pointer at all, must do nothing.
  t->Free(&it);
  t->Free(nullptr);
}

// Bad requests from another plug-in answer neutrally and leave every cell as it was.
TEST_F(CellIterators, BadBindingsPartsAndObjectsAnswerNeutrally) {
  const auto* t = lib.scalarCellIterator;
  auto c = Numbered(3);
  auto single = Numbered(1);
  auto vector = Make<VectorD>();
  HandVolume volume;  // no grid yet
  GridCellIterator* it = t->Alloc();
  // Splits of 0, -1 and 65 parts are refused, as are objects without a grid and a grid of a single
  // cell, even when the number of parts is allowed.
  const struct {
    const char* what;
    iBase* object;
    LONG parts;
  } refused[] = {
      {"null object", nullptr, 2},        {"one cell", single.get(), 1},   {"no grids", vector.get(), 1},
      {"volume", &volume, 1},             {"no workers", c.get(), 0},      {"65 workers", c.get(), 65},
      {"negative workers", c.get(), -1},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(t->BindParts(it, r.object, r.parts, TRUE));
    // Bind takes no number of parts, so it is checked just in the rows where the object itself is
    // the reason for the refusal.
    if (r.parts == 1) {
      EXPECT_FALSE(t->Bind(it, r.object));
    }
    EXPECT_FALSE(t->IsValid(it));
    t->StartPart(it, 0, FALSE);
    EXPECT_FALSE(t->Next(it, 0));
    EXPECT_EQ(t->GetValue(it, 0), 0.0);
    // Written through an iterator that is not bound; the loop over all 27 cells at the end would
    // find a 99.
    t->SetValue(it, 0, 99.0);
  }
  // Parts of a 64-way split that got no slab, parts past the split and unstarted parts.
  ASSERT_TRUE(t->BindParts(it, c.get(), 64, FALSE));
  EXPECT_EQ(it->GetSlabCount(), 1) << "three cells less the border leave one slab";
  EXPECT_EQ(t->GetValue(it, 0), 0.0) << "not started";
  for (LONG part : {LONG(1), LONG(63), LONG(64), LONG(-1)}) {
    SCOPED_TRACE(part);
    t->StartPart(it, part, FALSE);
    EXPECT_FALSE(t->Next(it, part));
    EXPECT_FALSE(t->Previous(it, part));
    EXPECT_EQ(t->GetValue(it, part), 0.0);
    EXPECT_EQ(t->GetNeighbour(it, part, 1, 1, 1), 0.0);
    t->SetValue(it, part, 99.0);
  }
  t->StartPart(it, 0, FALSE);
  // The only inner cell is (1, 1, 1), with the number 1 + 3 + 9 = 13. Next then fails at once
  // because the slab has no second cell.
  EXPECT_EQ(t->GetValue(it, 0), 13.0) << "the centre cell";
  EXPECT_FALSE(t->Next(it, 0));
  // Null iterators.
  EXPECT_FALSE(t->Bind(nullptr, c.get()));
  EXPECT_FALSE(t->Next(nullptr, 0));
  EXPECT_EQ(t->GetNeighbour(nullptr, 0, 1, 0, 0), 0.0);
  t->Free(&it);
  for (std::int64_t i = 0; i < 27; ++i) EXPECT_EQ(c->GetGrid(0)->cells[i], double(i)) << i;
  // The refused single-cell channel kept the 0 it was numbered with.
  EXPECT_EQ(single->GetGrid(0)->cells[0], 0.0);
}

TEST_F(CellIterators, VolumeAndVectorTablesReadAndWriteTheirGrids) {
  HandVolume volume;
  volume.Place();
  volume.Fill(Ball);
  const GridD* g = volume.GetDistanceGrid();
  const auto* vt = lib.volumeCellIterator;
  GridCellIterator* it = vt->Alloc();
  EXPECT_FALSE(vt->Bind(it, Numbered(2).get())) << "a channel is no volume";
  ASSERT_TRUE(vt->Bind(it, &volume));
  // Binding starts at cell 0, so this selects cell 5. SetValue changes the volume's own grid,
  // which `g` shows without being fetched again.
  vt->Advance(it, 5);
  EXPECT_EQ(vt->GetValue(it, 0), g->cells[5]);
  vt->SetValue(it, 0, -7.0);
  EXPECT_EQ(g->cells[5], -7.0);
  vt->Free(&it);

  auto c = Make<VectorD>();
  ASSERT_TRUE(c->FitToBounds(lo, V(0.2, 0.2, 0.2)));
  for (int k = 0; k < 3; ++k) Wave(*c->GetGrid(k), k);
  const auto* t = lib.vectorCellIterator;
  it = t->Alloc();
  EXPECT_FALSE(t->Bind(it, &volume));
  ASSERT_TRUE(t->BindParts(it, c.get(), 2, TRUE));
  // In a 2 x 2 x 2 grid this cell has the index 4. Its neighbour at (+1, +1, -1) is (1, 1, 0),
  // index 3, and a step up in z leaves the grid and gives a zero vector.
  t->StartPart(it, 1, FALSE);  // cell (0, 0, 1)
  auto at = [&](int k, std::int64_t i) { return c->GetGrid(k)->cells[i]; };
  EXPECT_EQ(t->GetValue(it, 1), V(at(0, 4), at(1, 4), at(2, 4)));
  EXPECT_EQ(t->GetNeighbour(it, 1, 1, 1, 65535), V(at(0, 3), at(1, 3), at(2, 3)));
  EXPECT_EQ(t->GetNeighbour(it, 1, 0, 0, 1), V()) << "past the top";
  // One call writes all three component grids at the same index.
  t->SetValue(it, 1, V(1, 2, 3));
  EXPECT_EQ(V(at(0, 4), at(1, 4), at(2, 4)), V(1, 2, 3));
  t->Free(&it);
}

// A client's parted filter, each part on its own thread: read a channel and its neighbours through
// one iterator, write another through a second one over the same split.
std::vector<double> FilterInParts(const TolumLibrary& lib, ScalarD& in, ScalarD& out, LONG workers) {
  const auto* t = lib.scalarCellIterator;
  GridCellIterator* src = t->Alloc();
  GridCellIterator* dst = t->Alloc();
  // Marks cells that no part writes. As the split leaves out the border, -1 has to remain there,
  // while the filter's own results are positive.
  out.GetGrid(0)->Fill(-1.0);
  EXPECT_TRUE(t->BindParts(src, &in, workers, FALSE));
  EXPECT_TRUE(t->BindParts(dst, &out, workers, FALSE));
  std::vector<std::thread> threads;
  for (LONG w = 0; w < workers; ++w)
    threads.emplace_back([=] {
      // Odd parts start at their last cell and walk backwards, so both directions are covered in
      // one run. The order inside a part does not matter, because the filter reads one channel and
      // writes another.
      t->StartPart(src, w, w % 2 == 1);
      t->StartPart(dst, w, w % 2 == 1);
      // With more workers than layers some parts have no cells. They have to leave here, because
      // the do loop runs its body once before testing anything.
      if (!src->IsWorkerValid(w)) return;
      do {
        // The cell counts twice and its six neighbours once, which makes 8 weights and explains
        // the division below. With the border left out each neighbour lies inside the grid.
        double sum = 2.0 * t->GetValue(src, w);
        for (UWORD d : {UWORD(1), UWORD(65535)})
          sum += t->GetNeighbour(src, w, d, 0, 0) + t->GetNeighbour(src, w, 0, d, 0) + t->GetNeighbour(src, w, 0, 0, d);
        t->SetValue(dst, w, sum / 8.0);
        // Both iterators have the same split and have to move together, or values would land in
        // the wrong cells. The result is ignored here since the source's step ends the loop.
        w % 2 ? t->Previous(dst, w) : t->Next(dst, w);
      } while (w % 2 ? t->Previous(src, w) : t->Next(src, w));
    });
  // All threads must be finished before the iterators they share are freed and the output is read.
  // The parts use separate cursors and write separate slabs, so they need no lock.
  for (std::thread& th : threads) th.join();
  t->Free(&src);
  t->Free(&dst);
  const GridD* g = out.GetGrid(0);
  return std::vector<double>(g->cells, g->cells + g->count);
}

TEST_F(CellIterators, PartedWalksGiveTheSameCellsForAnyWorkerCount) {
  auto in = Make<ScalarD>();
  auto out = Make<ScalarD>();
  ASSERT_TRUE(in->FitToBounds(lo, hi));
  ASSERT_TRUE(out->FitToBounds(lo, hi));
  Wave(*in->GetGrid(0), 0);
  // The run with one worker is checked against the formula first and then serves as the reference
  // for the other counts.
  const std::vector<double> one = FilterInParts(lib, *in, *out, 1);
  const GridD* g = in->GetGrid(0);
  for (int k = 0; k < g->nz; ++k)
    for (int j = 0; j < g->ny; ++j)
      for (int i = 0; i < g->nx; ++i) {
        // The outermost layer on each axis, so 4 x 4 x 4 = 64 of the 216 cells are filtered.
        const bool border = i == 0 || j == 0 || k == 0 || i == g->nx - 1 || j == g->ny - 1 || k == g->nz - 1;
        const double v = one[std::size_t(g->Index(i, j, k))];
        if (border) {
          EXPECT_EQ(v, -1.0) << "left out";
        } else {
          const double sum = 2.0 * g->At(i, j, k) + g->At(i + 1, j, k) + g->At(i, j + 1, k) + g->At(i, j, k + 1) +
                             g->At(i - 1, j, k) + g->At(i, j - 1, k) + g->At(i, j, k - 1);
          // Allows for rounding, because this sum adds the neighbours in a different grouping from
          // the filter.
          EXPECT_DOUBLE_EQ(v, sum / 8.0) << i << " " << j << " " << k;
        }
      }
  // Compared exactly, since each cell goes through the same arithmetic whichever part handles it.
  // The four inner layers split evenly over 2 workers, unevenly over 3, and leave some of 8
  // without work.
  for (LONG workers : {2, 3, 8}) EXPECT_EQ(FilterInParts(lib, *in, *out, workers), one) << workers;
}

}  // namespace
