#include "plugin/tolum_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/scene_test_fixture.h"
#include "geometry/mesh_node.h"
#include "geometry/volume_access.h"
#include "particles/particle_group.h"
#include "plugin/library_client.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::VecInt3D;
using tolumlib::MeshIterator;
using tolumlib::ParticleIterator;

// The library as other plug-ins find it: built and installed with the host.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildTolumLibrary(lib);
    ASSERT_TRUE(InstallLibrary(ID_TOLUM_LIBRARY, &lib, TOLUM_LIBRARY_VERSION, TOLUM_LIBRARY_SIZE));
  }
  void TearDown() override { hostimpl::UninstallLibrary(ID_TOLUM_LIBRARY); }

  TolumLibrary lib;
};

LONG OffsetOf(const TolumLibrary& lib, const void* entry) {
  return LONG(static_cast<const char*>(entry) - reinterpret_cast<const char*>(&lib));
}

TEST_F(Library, EntriesSitWhereClientsLookAndOnlyExistingClassesAreOffered) {
  EXPECT_EQ(OffsetOf(lib, &lib.mesher), TolumLibraryOffset(1));
  EXPECT_EQ(OffsetOf(lib, &lib.sceneHook), TolumLibraryOffset(15));
  EXPECT_EQ(OffsetOf(lib, &lib.CollectNodesOfKind), TolumLibraryOffset(20));
  EXPECT_EQ(TolumLibraryOffset(20), 160);

  const struct {
    const char* entry;
    const void* value;
    bool offered;
  } cases[] = {
      {"mesher", lib.mesher, false},
      {"scalarCellIterator", lib.scalarCellIterator, false},
      {"volumeCellIterator", lib.volumeCellIterator, false},
      {"vectorCellIterator", lib.vectorCellIterator, false},
      {"meshIterator", lib.meshIterator, true},
      {"volume", lib.volume, false},
      {"vectorChannel", lib.vectorChannel, false},
      {"scalarChannel", lib.scalarChannel, false},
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
  for (const auto& c : cases) EXPECT_EQ(c.value != nullptr, c.offered) << c.entry;
  // The operations not offered inside offered tables.
  EXPECT_EQ(lib.particleGroup->reserved, nullptr);
  EXPECT_EQ(lib.sceneHook->reserved, nullptr);

  // Other plug-ins may keep the tables: building again refills the same ones.
  TolumLibrary again;
  BuildTolumLibrary(again);
  EXPECT_EQ(again.particleIterator, lib.particleIterator);
  EXPECT_EQ(again.sceneHook, lib.sceneHook);
}

// A record that counts the calls of its last entry.
int g_collectCalls = 0;
void CountingCollect(TolumScene*, const InExcludeData*, std::vector<iBase*>& out, LONG) {
  ++g_collectCalls;
  out.push_back(nullptr);
}

TEST(LibraryClient, AnEntryBeyondTheInstalledSizeOrMissingGivesTheNeutralAnswer) {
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
  f.Sync();
  TolumScene* s = f.scene.get();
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

  const struct {
    LONG kind;
    std::vector<BaseObject*> hosts;
  } collected[] = {
      {0, {group}}, {1, {volume}}, {2, {scalar}}, {3, {vector}}, {4, {}}, {5, {}},
  };
  for (const auto& c : collected) {
    std::vector<iBase*> out, expected;
    for (BaseObject* h : c.hosts) expected.push_back(f.Obj(h));
    tolumlib::CollectNodesOfKind(s, nullptr, out, c.kind);
    EXPECT_EQ(out, expected) << "kind " << c.kind;
  }
  std::vector<iBase*> none;
  tolumlib::CollectNodesOfKind(nullptr, nullptr, none, 2);
  EXPECT_TRUE(none.empty());
}

TEST_F(LibraryScene, VectorsScaleBetweenIndexAndWorldSpace) {
  ASSERT_TRUE(f.scene->UpdateDomain(1000.0, 100.0, 2.0));  // 20 world units over an index extent of 2
  Vec3D<double> v(1.0, 2.0, -3.0);
  tolumlib::ScaleIndexToWorld(f.scene.get(), v);
  EXPECT_EQ(v, Vec3D<double>(10.0, 20.0, -30.0));
  tolumlib::ScaleWorldToIndex(f.scene.get(), v);
  EXPECT_EQ(v, Vec3D<double>(1.0, 2.0, -3.0));
  tolumlib::ScaleIndexToWorld(nullptr, v);
  EXPECT_EQ(v, Vec3D<double>(1.0, 2.0, -3.0));

  EXPECT_EQ(lib.scene->GetRootObject(f.scene.get()), f.root);
  EXPECT_EQ(lib.scene->GetGravity(f.scene.get()), &f.scene->GetGravity());
  EXPECT_EQ(lib.scene->GetFrameTime(f.scene.get()), &f.scene->GetFrameTime());
  EXPECT_EQ(lib.scene->GetRootObject(nullptr), nullptr);
}

// ---- particle iterator

class Particles : public Library {
 protected:
  // `n` particles of type 2 at x = 0, 1, ... .
  void Fill(LONG n) {
    for (LONG i = 0; i < n; ++i) ASSERT_NE(group->NewParticle(2), nullptr);
    for (LONG i = 0; i < n; ++i) (*group->GetFactoryCells(2))[std::size_t(i)]->position.x = i;
  }
  std::vector<int> Walk(ParticleIterator* it, LONG part) {
    std::vector<int> xs;
    const auto* t = lib.particleIterator;
    for (t->Reset(it, part); t->IsValid(it, part); t->Next(it, part))
      xs.push_back(int(t->GetCurrentParticle(it, part)->position.x));
    return xs;
  }
  void TearDown() override {
    delete group;
    Library::TearDown();
  }

  ParticleGroup* group = new ParticleGroup(nullptr, nullptr);
};

TEST_F(Particles, InitSplitsTheLiveParticlesIntoParts) {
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
    group->GetFactory(2)->DestroyAllParticles();
    Fill(c.count);
    ParticleIterator* it = lib.particleIterator->Alloc();
    ASSERT_NE(it, nullptr);
    const Bool ok = lib.particleIterator->Init(it, group, 2, c.parts);
    EXPECT_EQ(bool(ok), c.ok) << c.count << " over " << c.parts;
    if (ok) {
      std::vector<std::vector<int>> walks;
      for (LONG j = 0; j < c.parts; ++j) walks.push_back(Walk(it, j));
      EXPECT_EQ(walks, c.walks) << c.count << " over " << c.parts;
    }
    lib.particleIterator->Free(&it);
    EXPECT_EQ(it, nullptr);
  }
}

TEST_F(Particles, PartsStepBothWaysAndStopAtTheirEnds) {
  Fill(10);
  const auto* t = lib.particleIterator;
  ParticleIterator* it = t->Alloc();
  ASSERT_TRUE(t->Init(it, group, 2, 4));
  EXPECT_EQ(it->starts[3], 6);
  EXPECT_EQ(it->ends[3], 10);
  EXPECT_EQ(t->GetFirstParticle(it, 3)->position.x, 6.0);
  EXPECT_EQ(t->GetLastParticle(it, 3)->position.x, 9.0);
  t->Reset(it, 1);
  EXPECT_TRUE(t->Next(it, 1));
  EXPECT_FALSE(t->Next(it, 1)) << "arrived at the end of [2, 4)";
  EXPECT_EQ(t->GetCurrentParticle(it, 1), nullptr);
  EXPECT_TRUE(t->Previous(it, 1));
  EXPECT_EQ(t->GetCurrentParticle(it, 1)->position.x, 3.0);
  EXPECT_TRUE(t->Previous(it, 1));
  EXPECT_TRUE(t->Previous(it, 1)) << "from the first slot it steps before the part";
  EXPECT_FALSE(t->IsValid(it, 1));
  EXPECT_FALSE(t->Previous(it, 1));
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
  f->cells[0].push_back(new TolumParticle());
  f->cells[0].push_back(new TolumParticle());
  f->freeSlots.assign(1, 2);
  const auto* g = lib.particleGroup;
  EXPECT_EQ(g->GetNodeParticleCount(group, 2), 3);
  EXPECT_EQ(g->GetNodeParticleCount(group, 0), 0);
  EXPECT_EQ(g->GetParticle(group, 2, 2)->position.x, 2.0);
  EXPECT_NE(g->GetParticle(group, 4, 2), nullptr) << "slots past the live ones are still in the cell";
  EXPECT_EQ(g->GetParticle(group, 5, 2), nullptr);
  EXPECT_EQ(g->GetParticle(group, -1, 2), nullptr);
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
    EXPECT_EQ(t->GetAge(&p), c.age ? 7.0 : 1.0);
  }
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
  const QUARN_GLOBAL::EGrid<double, double>* GetDistanceGrid() const override { return nullptr; }
  const Vec3D<double>& GetBoundsCenter() const override { return center_; }
  const iPortData& GetPorts() const override { return ports; }
  iBase* Clone() const override { return nullptr; }

  iPortData ports;

 private:
  Vec3D<double> center_;
};

class MeshIterators : public Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    volume.ports.SetPort(0, static_cast<iBase*>(mesh));
    it = lib.meshIterator->Alloc();
    ASSERT_NE(it, nullptr);
  }
  void TearDown() override {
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
  const struct {
    std::int32_t triangles, vertices;
    bool binds;
  } cases[] = {
      {0, 0, false}, {1, 3, false}, {2, 1, false}, {2, 2, true}, {2, 4, true},
  };
  const auto* t = lib.meshIterator;
  for (const auto& c : cases) {
    Tris().Resize(c.triangles, c.vertices);
    EXPECT_EQ(bool(t->BindToVolumeMesh(it, &volume)), c.binds) << c.triangles << " " << c.vertices;
  }
  FakeVolume empty;
  EXPECT_FALSE(t->BindToVolumeMesh(it, &empty)) << "no source mesh in port 0";
  EXPECT_FALSE(t->BindToVolumeMesh(it, mesh)) << "not a volume";
  EXPECT_FALSE(t->BindToMesherMesh(it, &volume));
}

TEST_F(MeshIterators, CursorsWalkTheListsAndZeroElementsAreInvalid) {
  Tris().Resize(3, 4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Tris().GetVertices() = {{0, 0, 0}, {0, nan, 0}, {0, 0, 1}, {2, 3, 4}};
  Tris().GetTriangles() = {VecInt3D(0, 0, 0), VecInt3D(0, 1, 2), VecInt3D(1, 2, 3)};
  Tris().GetProperties()[2].SetScalar(0.5, ParticlePropertyId::Density);
  const auto* t = lib.meshIterator;
  ASSERT_TRUE(t->BindToVolumeMesh(it, &volume));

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
  EXPECT_EQ(t->SeekTriangle(it, 2), VecInt3D(1, 2, 3));
  EXPECT_EQ(t->GetPoint(it), Vec3D<double>(0, 0, 1)) << "the point cursors moved along";
  EXPECT_EQ(t->GetPointScalar(it, ParticlePropertyId::Density, nullptr), 0.5);
  EXPECT_TRUE(t->SetPointScalar(it, 0.25, ParticlePropertyId::Density, nullptr));
  EXPECT_FALSE(t->SetPointScalar(it, 0.25, ParticlePropertyId::Radius, nullptr)) << "set only when present";
  EXPECT_EQ(Tris().GetProperties()[2].GetScalar(0.0, ParticlePropertyId::Density), 0.25);
  EXPECT_EQ(t->SeekPoint(it, 3), Vec3D<double>(2, 3, 4));
  EXPECT_TRUE(t->Previous(it, FALSE));
  EXPECT_EQ(t->GetPoint(it), Vec3D<double>(0, 0, 1));
  EXPECT_TRUE(t->AdvanceAndTest(it, FALSE, 1));
  EXPECT_FALSE(t->AdvanceAndTest(it, TRUE, 1)) << "both cursor sets moved past their ends";
  EXPECT_EQ(t->GetPoint(it), Vec3D<double>()) << "past the end reads zero";
}

}  // namespace
