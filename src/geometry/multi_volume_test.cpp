// The multi-volume: members for the listed meshes and clones, the union of their bounds, and the
// point queries asked of the members in map order. Query tests use members whose grids hold the
// exact distance to a sphere at every grid node, so node-aligned answers are exact.
#include "geometry/multi_volume.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <vector>

#include "core/scene_queries.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/multi_volume_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
namespace {

using V = Vec3D<double>;

constexpr double kCell = 0.125;  // exact in single precision

void ExpectVec(const V& got, const V& want, double tol = 1e-9) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

struct Sphere {
  V centre;
  double radius;
  double Distance(const V& p) const { return Length(p - centre) - radius; }
};

// `v` gets a grid over [lo, hi] (plus its margin) holding the distance to `s` at every node, and
// the sphere's radius as the depth of its last voxelisation.
void FillWithSphere(VolumeMesh& v, const Sphere& s, const V& lo, const V& hi) {
  v.SetVoxelSize(kCell);
  v.SetCellSpacing(V(kCell, kCell, kCell));
  v.SetBounds(lo, hi);
  v.VolumeBase::UpdateBounds();
  v.VolumeBase::AllocateGrid();
  EGrid<double, double>* g = v.GetDistanceGrid();
  ASSERT_NE(g, nullptr);
  const GridSpace& p = g->placement;
  for (std::int32_t k = 0; k < g->nz; ++k)
    for (std::int32_t j = 0; j < g->ny; ++j)
      for (std::int32_t i = 0; i < g->nx; ++i)
        g->At(i, j, k) = s.Distance(p.scaledOrigin + V(i, j, k) * double(p.cellSize));
  v.GetVoxeliser().distanceRange = s.radius;
}

// Three members in map order: two overlapping spheres and a third apart, all over one box.
class SphereMembers : public ::testing::Test {
 protected:
  static inline const Sphere kSpheres[3] = {{V(0, 0, 0), 0.5}, {V(0.5, 0, 0), 0.5}, {V(2.5, 0, 0), 0.5}};

  void SetUp() override {
    for (int i = 0; i < 3; ++i) ASSERT_NE(mv.GetOrCreateMember(f.Add(Onull), -1, -1, nullptr), nullptr);
    int i = 0;
    for (const auto& [key, member] : mv.GetMembers()) {
      keys[i] = key;
      members[i] = member;
      FillWithSphere(*member, kSpheres[i], V(-1, -1, -1), V(3.5, 1, 1));
      ++i;
    }
  }
  double Union(const V& p) const {
    double d = DBL_MAX;
    for (const Sphere& s : kSpheres) d = std::min(d, s.Distance(p));
    return d;
  }

  hostkit::DocFixture f;
  MultiVolume mv;
  BaseList2D* keys[3] = {};
  VolumeMesh* members[3] = {};
};

TEST_F(SphereMembers, SampleDistanceIsTheUnion) {
  // Overlap of the first two, inside one only, between, inside the third, above the first.
  for (const V& p : {V(0.25, 0, 0), V(-0.25, 0, 0), V(0.875, 0, 0), V(1.5, 0, 0), V(2.5, 0, 0), V(0, 0.75, 0)}) {
    EXPECT_NEAR(mv.SampleDistance(p), Union(p), 1e-12) << p.x << " " << p.y;
  }
}

TEST_F(SphereMembers, InsideTellsWhichMemberHoldsThePoint) {
  struct Case {
    V p;
    bool inside;
    LONG index;
  };
  const Case cases[] = {
      {V(0.25, 0, 0), true, 0},   // in the first two: the first answers
      {V(0.875, 0, 0), true, 1},  // in the second only
      {V(2.625, 0, 0), true, 2},  // in the third
      {V(1.5, 0, 0), false, -7},  // in none: the index stays
      {V(2.0, 0, 0), false, -7},  // on the third's surface
  };
  for (const Case& c : cases) {
    LONG index = -7;
    EXPECT_EQ(mv.IsInsideIndexed(c.p, index, 0.0f), c.inside) << c.p.x;
    EXPECT_EQ(index, c.index) << c.p.x;
    EXPECT_EQ(mv.IsInside(c.p, 0.0f), c.inside) << c.p.x;
  }
  // The iso offset moves the surface outward.
  LONG index = -7;
  EXPECT_TRUE(mv.IsInsideIndexed(V(1.5, 0, 0), index, 0.6f));
  EXPECT_EQ(index, 1);
}

TEST_F(SphereMembers, NormalisedDistanceByKeyOrByTheHoldingMember) {
  members[1]->GetVoxeliser().distanceRange = 0.25;
  BaseObject* unlisted = f.Add(Onull);
  struct Case {
    V p;
    const BaseList2D* key;
    double want;
  };
  const Case cases[] = {
      {V(2.5, 0, 0), keys[2], 0.5 / 0.5},
      {V(1.5, 0, 0), keys[2], 0.5 / 0.5},        // the key's member answers outside it as well
      {V(0.875, 0, 0), nullptr, 0.125 / 0.25},   // the member that holds it
      {V(0.875, 0, 0), unlisted, 0.125 / 0.25},  // a key without members is no key
      {V(1.5, 0, 0), nullptr, 1.0},              // outside every member
  };
  for (const Case& c : cases) EXPECT_NEAR(mv.GetNormalisedDistance(c.p, c.key), c.want, 1e-12) << c.p.x;
}

// The grid gradient is a cell's forward difference, so normals are compared with the answering
// member's own and only roughly with the sphere's.
TEST_F(SphereMembers, NormalOfTheKeysMemberElseOfTheFirst) {
  struct Case {
    V p;
    const BaseList2D* key;
    int member;
    V roughly;
  };
  const Case cases[] = {
      {V(0.25, 0, 0), nullptr, 0, V(1, 0, 0)},
      {V(0.25, 0, 0), keys[1], 1, V(-1, 0, 0)},
      {V(2.5, 0.25, 0), keys[2], 2, V(0, 1, 0)},
  };
  for (const Case& c : cases) {
    V n;
    mv.GetNormal(n, c.p, c.key);
    ExpectVec(n, members[c.member]->GetNormal(c.p), 0.0);
    EXPECT_GT(Dot(n, c.roughly), 0.9);
  }
}

TEST_F(SphereMembers, CollisionsAnswerAtTheFirstMemberThatHoldsThePoint) {
  const V inside(2.375, 0, 0);  // 0.375 deep in the third sphere, outside the others
  const VolumeBase& third = *members[2];
  VolumeCollision hit, want;
  EXPECT_TRUE(mv.QueryCollision(inside, hit, 0.0));
  ASSERT_TRUE(third.QueryCollision(inside, want, 0.0));
  EXPECT_TRUE(hit.inside);
  EXPECT_NEAR(hit.distance, -0.375, 1e-12);
  ExpectVec(hit.normal, want.normal, 0.0);
  ExpectVec(hit.surfacePoint, want.surfacePoint, 0.0);
  EXPECT_LT(hit.normal.x, -0.8);

  V p = inside, q = inside;
  EXPECT_TRUE(mv.PushOutside(p, 0.0));
  ASSERT_TRUE(third.PushOutside(q, true, 0.0));
  ExpectVec(p, q, 0.0);
  EXPECT_NEAR(kSpheres[2].Distance(p), 0.0, 0.05);

  p = inside;
  V cell, normal, wantCell, wantNormal;
  q = inside;
  EXPECT_TRUE(mv.ResolveCollision(p, cell, normal, 0.0));
  ASSERT_TRUE(third.ResolveCollision(q, wantCell, wantNormal, 0.0));
  ExpectVec(p, q, 0.0);
  ExpectVec(cell, wantCell, 0.0);
  ExpectVec(normal, wantNormal, 0.0);

  // Outside every member: nothing moves, and the record holds the last member's outside answer.
  const V outside(1.5, 0, 0);
  p = outside;
  EXPECT_FALSE(mv.PushOutside(p, 0.0));
  EXPECT_FALSE(mv.ResolveCollision(p, cell, normal, 0.0));
  ExpectVec(p, outside, 0.0);
  EXPECT_FALSE(mv.QueryCollision(outside, hit, 0.0));
  EXPECT_FALSE(hit.inside);
  EXPECT_NEAR(hit.distance, kSpheres[2].Distance(outside), 1e-12);
  ExpectVec(hit.normal, V(0, 1, 0), 0.0);
  ExpectVec(hit.surfacePoint, outside, 0.0);
}

TEST_F(SphereMembers, CopiesOwnClonesOfTheMembers) {
  auto* source = new MultiVolume(mv);
  std::unique_ptr<iBase> copy(source->Clone());
  MultiVolume assigned;
  assigned = *source;
  delete source;  // the copies must not share what it deleted

  for (const MultiVolume* c : std::vector<const MultiVolume*>{static_cast<const MultiVolume*>(copy.get()), &assigned}) {
    ASSERT_EQ(c->GetMemberCount(), 3u);
    int i = 0;
    for (const auto& [key, member] : c->GetMembers()) {
      EXPECT_EQ(key, keys[i]);
      EXPECT_NE(member, members[i]);
      EXPECT_EQ(member->GetTag(), -1);
      ++i;
    }
    for (const V& p : {V(0.25, 0, 0), V(1.5, 0, 0), V(2.5, 0, 0)}) EXPECT_NEAR(c->SampleDistance(p), Union(p), 1e-12);
  }
}

// A member without a grid is skipped rather than read as distance 0, and with no member to ask
// every query gives its neutral answer.
TEST(MultiVolumeWithoutGrids, QueriesSkipMembersWithoutGridsAndAnswerNeutrally) {
  hostkit::DocFixture f;
  BaseObject* gridless = f.Add(Onull);
  BaseObject* withGrid = f.Add(Onull);
  MultiVolume none, onlyGridless, mixed;
  ASSERT_NE(onlyGridless.GetOrCreateMember(gridless, -1, -1, nullptr), nullptr);
  ASSERT_NE(mixed.GetOrCreateMember(gridless, -1, -1, nullptr), nullptr);
  VolumeMesh* sphere = mixed.GetOrCreateMember(withGrid, -1, -1, nullptr);
  ASSERT_NE(sphere, nullptr);
  const Sphere s{V(0, 0, 0), 0.5};
  FillWithSphere(*sphere, s, V(-1, -1, -1), V(1, 1, 1));

  const V p(0.75, 0, 0);
  for (const MultiVolume* mv : {&none, &onlyGridless}) {
    EXPECT_EQ(mv->SampleDistance(p), DBL_MAX);
    EXPECT_FALSE(mv->IsInside(V(), 0.0f));
    EXPECT_EQ(mv->GetNormalisedDistance(V(), gridless), 1.0);
    V n(5, 5, 5);
    mv->GetNormal(n, V(), gridless);
    ExpectVec(n, V(0, 1, 0));
    VolumeCollision record;
    record.distance = 42.0;
    EXPECT_FALSE(mv->QueryCollision(V(), record, 0.0));
    EXPECT_EQ(record.distance, 42.0);
    V q;
    EXPECT_FALSE(mv->PushOutside(q, 0.0));
  }
  EXPECT_NEAR(mixed.SampleDistance(p), s.Distance(p), 1e-12);
  // The key's only member has no grid: the key counts as not given.
  EXPECT_EQ(mixed.GetNormalisedDistance(p, gridless), 1.0);
  EXPECT_NEAR(mixed.GetNormalisedDistance(V(0.25, 0, 0), gridless), 0.25 / s.radius, 1e-12);
  V n;
  mixed.GetNormal(n, p, gridless);
  ExpectVec(n, sphere->GetNormal(p), 0.0);
}

TEST(MultiVolumeState, DirtyWhenAnyMemberIsDirty) {
  hostkit::DocFixture f;
  MultiVolume mv;
  VolumeMesh* member = mv.GetOrCreateMember(f.Add(Onull), -1, -1, nullptr);
  ASSERT_NE(member, nullptr);
  EXPECT_FALSE(mv.IsDirty());
  member->MarkDirty(false);
  EXPECT_TRUE(mv.IsDirty());

  ULONG flags = 0;
  mv.GetDataFlags(flags);
  EXPECT_EQ(flags, 0x4000u);
  EXPECT_EQ(mv.GetTypeId(), 76);
  EXPECT_EQ(mv.GetCategory(), 2);
  EXPECT_TRUE(mv.IsSerial());
  EXPECT_TRUE(mv.RunsInStage(kStageVolumes));
}

// ---- in a scene

constexpr LONG kMultiVolumeNode = 1300133;
constexpr LONG kMultiMeshNode = 1300144;

// Stands in for the multi-mesh: one `Mesh` per clone, handed out in clone order.
class FakeMultiMesh : public iObject, public iMemberGroup {
 public:
  FakeMultiMesh(BaseObject* host, TolumScene* scene) : iObject(host, scene) { SetCloneCount(5); }
  FakeMultiMesh(const FakeMultiMesh&) = delete;
  ~FakeMultiMesh() override { SetCloneCount(0); }
  int GetTypeId() const override { return kTypeMultiMesh; }
  int GetCategory() const override { return kCategoryGeometry; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitMesh; }
  iBase* Clone() const override { return nullptr; }  // scenes are not copied here
  void AppendMembers(std::vector<iBase*>& out) const override { out.insert(out.end(), clones.begin(), clones.end()); }

  void SetCloneCount(std::size_t n) {
    while (clones.size() > n) {
      delete clones.back();
      clones.pop_back();
    }
    while (clones.size() < n) clones.push_back(new Mesh(GetHostObject(), scene_));
  }

  std::vector<Mesh*> clones;
};

constexpr EngineClassRow kRows[] = {
    {kMultiVolumeNode, MakeEngineObject<MultiVolume>},
    {kMultiMeshNode, MakeEngineObject<FakeMultiMesh>},
    {1300143, MakeEngineObject<Mesh>},
};

const EngineFactory& Factory() {
  static const EngineFactory factory(kRows);
  return factory;
}

void RegisterTypes() {
  for (LONG id : {kMultiVolumeNode, kMultiMeshNode}) {
    if (hostimpl::FindNodeType(id)) continue;
    hostimpl::NodeType t;
    t.id = id;
    t.name = id == kMultiVolumeNode ? "MultiVolume" : "MultiMesh";
    t.bases = {kSceneRootType};
    if (id == kMultiVolumeNode) t.alloc = hostkit::AllocData<C4D_MultiVolume_Object>;
    hostimpl::RegisterNodeType(t);
  }
}

struct MultiVolumeScene : mesh_fixture::MeshScene {
  explicit MultiVolumeScene(const EngineFactory* factory = &Factory()) : MeshScene(factory) {
    RegisterTypes();
    volumes = doc.Add(kMultiVolumeNode, "volumes", root);
  }
  BaseObject* AddBoxMesh(const Vector& size, const Vector& at, const char* name) {
    PolygonObject* box = AddGeometry(geometry_test::MakeBoxObject(size),
                                     Matrix(at, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), name);
    return AddMeshNode(box, name);
  }
  void List(std::initializer_list<BaseList2D*> nodes) {
    auto* list = static_cast<InExcludeData*>(
        volumes->GetDataInstance()->GetCustomDataType(MultiVolume::kParamObjects, CUSTOMDATATYPE_INEXCLUDE_LIST));
    if (list) list->DeleteAll();
    for (BaseList2D* n : nodes) hostkit::AddToList(volumes, MultiVolume::kParamObjects, n);
  }
  MultiVolume* Engine() const {
    return dynamic_cast<MultiVolume*>(
        scene->FindObject(volumes, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeMultiVolume));
  }
  iBase* EngineOf(const BaseObject* node) const {
    return scene->FindObject(node, kCategoryGeometry, kDataBitAny, kDataBitAny, kTypeAny);
  }

  BaseObject* volumes = nullptr;
};

TEST(MultiVolumeMembers, OneMemberPerListedMeshKeptUntilTheMeshLeavesTheList) {
  MultiVolumeScene f;
  BaseObject* a = f.AddBoxMesh(Vector(100, 100, 100), Vector(-200, 0, 0), "a");
  BaseObject* b = f.AddBoxMesh(Vector(100, 100, 100), Vector(200, 0, 0), "b");
  f.List({a, b, a});  // listed twice: still one member
  ASSERT_TRUE(f.Frame(0));
  MultiVolume* mv = f.Engine();
  ASSERT_NE(mv, nullptr);
  ASSERT_EQ(mv->GetMemberCount(), 2u);
  for (BaseObject* node : {a, b}) {
    VolumeMesh* m = mv->FindMember(node, -1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetTag(), -1);
    EXPECT_EQ(m->GetMemberCloneNumber(), -1);
    EXPECT_EQ(m->GetMemberCloneGenerator(), nullptr);
    EXPECT_EQ(m->GetHostObject(), f.volumes);  // members read the multi-volume's parameters
    EXPECT_EQ(m->GetPorts().GetPort(0), f.EngineOf(node));
  }

  // Collectors put the members in the multi-volume's place, or drop it.
  std::vector<iBase*> expanded, dropped, plain;
  CollectVolumes(f.scene.get(), nullptr, expanded, true, false);
  CollectVolumes(f.scene.get(), nullptr, dropped, false, true);
  CollectVolumes(f.scene.get(), nullptr, plain, false, false);
  std::vector<iBase*> members;
  mv->AppendMembers(members);
  EXPECT_EQ(expanded, members);
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(plain, std::vector<iBase*>{mv});

  VolumeMesh* kept = mv->FindMember(b, -1);
  f.List({b});
  EXPECT_TRUE(mv->ResolveLinks(0));
  EXPECT_EQ(mv->GetMemberCount(), 1u);
  EXPECT_EQ(mv->FindMember(a, -1), nullptr);
  EXPECT_EQ(mv->FindMember(b, -1), kept);

  // Only objects that are no mesh: the list resolves, with no member left.
  f.List({f.doc.Add(Onull, "other")});
  EXPECT_TRUE(mv->ResolveLinks(0));
  EXPECT_EQ(mv->GetMemberCount(), 0u);

  f.List({b});
  EXPECT_TRUE(mv->ResolveLinks(0));
  f.List({});
  EXPECT_FALSE(mv->ResolveLinks(0));
  EXPECT_EQ(mv->GetMemberCount(), 0u);
}

TEST(MultiVolumeMembers, AListedObjectThatIsGoneClearsTheMembers) {
  MultiVolumeScene f;
  BaseObject* a = f.AddBoxMesh(Vector(100, 100, 100), Vector(), "a");
  BaseObject* gone = f.doc.Add(Onull, "gone");
  f.List({a});
  ASSERT_TRUE(f.Frame(0));
  MultiVolume* mv = f.Engine();
  ASSERT_NE(mv, nullptr);
  ASSERT_EQ(mv->GetMemberCount(), 1u);
  f.List({gone});
  BaseObject::Free(gone);
  EXPECT_FALSE(mv->ResolveLinks(0));
  EXPECT_EQ(mv->GetMemberCount(), 0u);
}

TEST(MultiVolumeMembers, OneMemberPerCloneOfAMultiMesh) {
  MultiVolumeScene f;
  BaseObject* clones = f.doc.Add(kMultiMeshNode, "clones", f.root);
  f.List({clones});
  ASSERT_TRUE(f.Frame(0));
  MultiVolume* mv = f.Engine();
  auto* multiMesh = dynamic_cast<FakeMultiMesh*>(f.EngineOf(clones));
  ASSERT_NE(mv, nullptr);
  ASSERT_NE(multiMesh, nullptr);
  ASSERT_EQ(mv->GetMemberCount(), 5u);
  LONG n = 0;
  for (const auto& [key, member] : mv->GetMembers()) {
    EXPECT_EQ(key, clones);
    EXPECT_EQ(member->GetTag(), n);
    EXPECT_EQ(member->GetMemberCloneNumber(), n);
    EXPECT_EQ(member->GetMemberCloneGenerator(), clones);
    EXPECT_EQ(member->GetPorts().GetPort(0), multiMesh->clones[std::size_t(n)]);
    EXPECT_EQ(mv->FindMember(clones, n), member);
    ++n;
  }

  VolumeMesh* first = mv->FindMember(clones, 0);
  multiMesh->SetCloneCount(3);
  EXPECT_TRUE(mv->ResolveLinks(0));
  EXPECT_EQ(mv->GetMemberCount(), 3u);
  EXPECT_EQ(mv->FindMember(clones, 0), first);
  EXPECT_EQ(mv->FindMember(clones, 3), nullptr);
}

TEST(MultiVolumeMembers, AMultiMeshWithoutEngineObjectStopsTheResolution) {
  MultiVolumeScene f;
  BaseObject* a = f.AddBoxMesh(Vector(100, 100, 100), Vector(-200, 0, 0), "a");
  BaseObject* b = f.AddBoxMesh(Vector(100, 100, 100), Vector(200, 0, 0), "b");
  BaseObject* orphan = f.doc.Add(kMultiMeshNode, "outside the scene");
  f.List({a, b});
  ASSERT_TRUE(f.Frame(0));
  MultiVolume* mv = f.Engine();
  ASSERT_NE(mv, nullptr);
  ASSERT_EQ(mv->GetMemberCount(), 2u);

  f.List({a, orphan, b});
  EXPECT_FALSE(mv->ResolveLinks(0));
  // The members stay; the one not reached before the stop keeps no source.
  ASSERT_EQ(mv->GetMemberCount(), 2u);
  EXPECT_EQ(mv->FindMember(a, -1)->GetPorts().GetPort(0), f.EngineOf(a));
  EXPECT_EQ(mv->FindMember(b, -1)->GetPorts().GetPort(0), nullptr);

  f.List({b});
  EXPECT_TRUE(mv->ResolveLinks(0));
  ASSERT_EQ(mv->GetMemberCount(), 1u);
  EXPECT_EQ(mv->FindMember(b, -1)->GetPorts().GetPort(0), f.EngineOf(b));
}

TEST(MultiVolumeBounds, TheUnionOfTheMembersBoundsPlacesTheMultiVolume) {
  MultiVolumeScene f;
  f.SetRoot(kRootCellSize, 0.05);
  BaseObject* a = f.AddBoxMesh(Vector(100, 100, 100), Vector(-200, 0, 0), "a");
  BaseObject* b = f.AddBoxMesh(Vector(100, 50, 100), Vector(200, 100, 0), "b");
  f.List({a, b});
  ASSERT_TRUE(f.Frame(0));
  MultiVolume* mv = f.Engine();
  ASSERT_NE(mv, nullptr);
  ASSERT_EQ(mv->GetMemberCount(), 2u);
  const VolumeMesh* ma = mv->FindMember(a, -1);
  const VolumeMesh* mb = mv->FindMember(b, -1);
  V lo, hi;
  for (int ax = 0; ax < 3; ++ax) {
    lo[ax] = std::min(ma->GetBoundsMin()[ax], mb->GetBoundsMin()[ax]);
    hi[ax] = std::max(ma->GetBoundsMax()[ax], mb->GetBoundsMax()[ax]);
  }
  ASSERT_LT(lo.x, hi.x);
  ExpectVec(mv->GetBoundsMin(), lo, 0.0);
  ExpectVec(mv->GetBoundsMax(), hi, 0.0);
  ExpectVec(mv->GetSnappedMin(), lo, 0.0);
  ExpectVec(mv->GetBoundsCenter(), (lo + hi) * 0.5, 0.0);
  EXPECT_EQ(mv->GetVoxelSize(), double(0.05f));
  const GridPlacement want = GridPlacementFromBounds(lo, hi, 0.05f, f.scene->GetDomain().spacing);
  EXPECT_EQ(mv->GetResolution(), want.resolution);
  ExpectVec(mv->GetExtent(), want.size, 0.0);
  ExpectVec(mv->GetGridOrigin(), want.origin, 0.0);
  EXPECT_TRUE(mv->HasState(kStateDataReady));

  V boxLo(0, 0, 0), boxHi(0, 0, 0);
  mv->ExtendBounds(boxLo, boxHi);
  ExpectVec(boxLo, V(std::min(lo.x, 0.0), std::min(lo.y, 0.0), std::min(lo.z, 0.0)), 0.0);
  ExpectVec(boxHi, V(std::max(hi.x, 0.0), std::max(hi.y, 0.0), std::max(hi.z, 0.0)), 0.0);

  // Without members there is nothing to place and nothing to add to the scene's box.
  f.List({});
  mv->ResolveLinks(0);
  mv->Prepare(0);
  EXPECT_EQ(mv->GetResolution(), VecInt3D());
  boxLo = boxHi = V(1, 1, 1);
  mv->ExtendBounds(boxLo, boxHi);
  ExpectVec(boxLo, V(1, 1, 1), 0.0);
  ExpectVec(boxHi, V(1, 1, 1), 0.0);
}

// Two boxes voxelised as members of one volume: inside either is inside the multi-volume.
TEST(MultiVolumeDocument, TwoMeshesVoxelisedAsOneVolume) {
  MultiVolumeScene f(&mesh_fixture::GeometryFactory());
  f.SetRoot(kRootCellSize, 0.05);
  BaseObject* a = f.AddBoxMesh(Vector(100, 100, 100), Vector(-100, 0, 0), "a");
  BaseObject* b = f.AddBoxMesh(Vector(100, 100, 100), Vector(100, 0, 0), "b");
  f.List({a, b});
  ASSERT_TRUE(f.Frames(0, 1));  // the start frame itself does not step
  MultiVolume* mv = f.Engine();
  ASSERT_NE(mv, nullptr);
  ASSERT_EQ(mv->GetMemberCount(), 2u);
  for (const auto& [key, member] : mv->GetMembers()) ASSERT_NE(member->GetDistanceGrid(), nullptr);

  // Simulation space: 100 host units are one unit; the boxes span x in [-1.5, -0.5] and [0.5, 1.5].
  struct Case {
    V p;
    double want;
  };
  const Case cases[] = {
      {V(-1, 0, 0), -0.5},
      {V(1, 0, 0), -0.5},
      {V(-1.25, 0, 0.25), -0.25},
      // Outside, within the three-cell margin of the members' grids.
      {V(-0.4, 0, 0), 0.1},
      {V(1, 0.6, 0), 0.1},
  };
  for (const Case& c : cases) EXPECT_NEAR(mv->SampleDistance(c.p), c.want, 0.03) << c.p.x << " " << c.p.y;

  LONG first = -1, second = -1;
  const BaseList2D* firstKey = mv->GetMembers().begin()->first;
  EXPECT_TRUE(mv->IsInsideIndexed(V(-1, 0, 0), first, 0.0f));
  EXPECT_TRUE(mv->IsInsideIndexed(V(1, 0, 0), second, 0.0f));
  EXPECT_EQ(first, firstKey == a ? 0 : 1);
  EXPECT_EQ(second, firstKey == b ? 0 : 1);
  EXPECT_FALSE(mv->IsInside(V(0, 0, 0), 0.0f));
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM
