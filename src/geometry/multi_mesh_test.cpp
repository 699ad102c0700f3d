// The multi-mesh: members from plain objects and clone generators, their identity across frames,
// the clone edge cases, copies and the write-back of simulated bodies into the clone matrices.
#include "geometry/multi_mesh.h"

#include <btBulletDynamicsCommon.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "geometry/bullet_convert.h"
#include "geometry/clone_sync_effector.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"
#include "host/mograph.h"

namespace {

using namespace mesh_fixture;
using geometry_test::MakeBoxObject;

constexpr LONG kMultiMeshNode = 1300144;

// Only these two classes can be made in the tests' scenes; they replace the fixture's default
// rows, which lack the multi-mesh.
constexpr EngineClassRow kRows[] = {
    {kMeshNode, MakeEngineObject<Mesh>},
    {kMultiMeshNode, MakeEngineObject<MultiMesh>},
};

const EngineFactory& Factory() {
  // The scene is handed a pointer to the factory, so the factory must outlive each fixture. As a
  // function static it is built once and lasts until the program ends.
  static const EngineFactory factory(kRows);
  return factory;
}

// Adds one multi-mesh node under the scene root, with helpers to fill its list and to reach its
// engine object and the clone data. The engine object is looked up in the scene, so the tests run
// a frame before they ask for it.
struct MultiMeshScene : MeshScene {
  MultiMeshScene() : MeshScene(&Factory()) {
    // Each test builds its own scene, so the type is registered only if an earlier fixture has not
    // done so.
    if (!hostimpl::FindNodeType(kMultiMeshNode)) {
      hostimpl::NodeType t;
      t.id = kMultiMeshNode;
      t.name = "MultiMesh";
      t.bases = {kSceneRootType};
      hostimpl::RegisterNodeType(t);
    }
    node = doc.Add(kMultiMeshNode, "clones", root);
  }
  // A linear cloner of `count` clones `step` apart over one box child per size.
  BaseObject* AddCloner(LONG count, const Vector& step, std::initializer_list<Real> sizes, const Matrix& mg = Matrix(),
                        BaseObject* parent = nullptr) {
    BaseObject* cloner = doc.Add(Omgcloner, "cloner", parent);
    cloner->SetMg(mg);
    hostkit::SetParam(cloner, MGCLONER_COUNT, GeData(count));
    hostkit::SetParam(cloner, MGCLONER_OFFSET, GeData(step));
    // The boxes are appended in the order of `sizes`, and that order matters: a clone's offset
    // picks its source by position in the child list. Without sizes the cloner has no source to
    // clone.
    for (Real s : sizes) {
      PolygonObject* box = MakeBoxObject(Vector(s));
      box->SetName(String(("box" + std::to_string(LONG(s))).c_str()));
      box->InsertUnderLast(cloner);
    }
    return cloner;
  }
  // Replaces the whole list instead of adding to it. The number beside each object is the entry's
  // flag word, whose bits pick selection tags.
  void List(std::initializer_list<std::pair<BaseList2D*, LONG>> entries) {
    auto* list = static_cast<InExcludeData*>(
        node->GetDataInstance()->GetCustomDataType(MultiMesh::kParamObjects, CUSTOMDATATYPE_INEXCLUDE_LIST));
    if (list) list->DeleteAll();
    for (const auto& [op, flags] : entries) hostkit::AddToList(node, MultiMesh::kParamObjects, op, flags);
    // With no entries nothing is added, so an empty list is stored explicitly; the parameter then
    // exists and holds zero objects.
    if (entries.size() == 0)
      node->GetDataInstance()->SetData(MultiMesh::kParamObjects,
                                       GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  }
  MultiMesh* Engine() const {
    return dynamic_cast<MultiMesh*>(
        scene->FindObject(node, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeMultiMesh));
  }
  // Returns a pointer to the live data and frees nothing, so it is meant for data the tag keeps.
  // The tests change flags and offsets through it, and the next link resolution reads the changed
  // values.
  static MoData* Data(BaseObject* generator) {
    GetMoDataMessage msg;
    return GetCloneData(generator, msg) ? msg.modata : nullptr;
  }

  BaseObject* node = nullptr;
};

// (source, tag, clone id) of every member, in member order.
struct Row {
  const BaseList2D* source;
  LONG tag;
  LONG cloneId;
  // Lets whole vectors of rows be compared and all three fields count.
  bool operator==(const Row&) const = default;
};

std::vector<Row> Rows(const MultiMesh& mm) {
  std::vector<Row> out;
  for (LONG i = 0; i < mm.CountMembers(); ++i) {
    const Mesh* m = mm.GetMeshMember(i);
    out.push_back({m->GetGeometryObject(), m->GetTag(), m->GetCloneId()});
  }
  return out;
}

// Member order follows the unique ids of the sources and groups the clones by child. Sorting by
// clone id gives an order the tests can write down, with the plain member's -1 in front. The sort
// is not stable, so the ids should be distinct.
void Sort(std::vector<Row>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cloneId < b.cloneId; });
}

TEST(MultiMesh, ClonesOfTwoChildrenCountTheirOccurrencesPerChild) {
  MultiMeshScene f;
  BaseObject* cloner = f.AddCloner(5, Vector(300, 0, 0), {100, 200}, MatrixMove(Vector(0, 100, 0)));
  PolygonObject* plain = f.AddGeometry(MakeBoxObject(Vector(50)), MatrixMove(Vector(0, 0, 700)), "plain");
  f.List({{cloner, 0}, {plain, 0}});
  ASSERT_TRUE(f.Frame(0));
  MultiMesh* mm = f.Engine();
  ASSERT_NE(mm, nullptr);
  ULONG flags = 0;
  mm->GetDataFlags(flags);
  // No Obstacle tag was added, so the extra-data bit must be absent.
  EXPECT_EQ(flags, 1u << kDataBitMesh);
  // Five clones and one plain object.
  ASSERT_EQ(mm->CountMembers(), 6);
  BaseObject* a = cloner->GetDown();
  BaseObject* b = a->GetNext();
  std::vector<Row> rows = Rows(*mm);
  Sort(rows);
  // The clones alternate between the two boxes. Each box counts for itself, so clone 2 is the
  // second occurrence of the first box and carries tag 1.
  const std::vector<Row> expected = {{plain, -1, -1}, {a, 0, 0}, {b, 0, 1}, {a, 1, 2}, {b, 1, 3}, {a, 2, 4}};
  EXPECT_EQ(rows, expected);
  for (LONG i = 0; i < mm->CountMembers(); ++i) {
    const Mesh* m = mm->GetMeshMember(i);
    EXPECT_EQ(mm->GetMember(i), m);
    if (m->GetCloneId() < 0) continue;
    EXPECT_EQ(m->GetCloneGenerator(), cloner);
    // The cloner's own move by 100 in y is added to the step: clone 2 stands at (600, 100, 0).
    EXPECT_EQ(m->GetCurrentMatrix(), MatrixMove(Vector(300.0 * m->GetCloneId(), 100, 0)));
    // Imported at its clone: box centre at the clone, in simulation units.
    EXPECT_NEAR(m->GetPivot().x, 3.0 * m->GetCloneId(), 1e-6);
    EXPECT_TRUE(m->HasState(kStateDataReady));
  }
  for (LONG outside : {LONG(-1), mm->CountMembers(), LONG(1000)}) EXPECT_EQ(mm->GetMember(outside), nullptr) << outside;

  // The collectors put the members in the multi-mesh's place.
  std::vector<iBase*> expanded, members;
  CollectMeshesAndMultiMeshes(f.scene.get(), nullptr, expanded, true, false);
  mm->AppendMembers(members);
  EXPECT_EQ(expanded, members);
}

TEST(MultiMesh, FlagsAndSelectionTagsPickTheClones) {
  struct Case {
    const char* name;
    // Selection bits of the list entry, one per selection tag. The next field holds the per-clone
    // flags in the clone data, and the last one the clone ids expected to get a member.
    LONG entryFlags;
    std::vector<LONG> cloneFlags;
    std::vector<LONG> taken;
  };
  // The first tag selects clone 1 and the second clones 2 to 3. Entry flags 3 set both bits,
  // giving the union 1, 2, 3. Entry flags 4 name a third selection tag that is not there, so no
  // selection is used and all four clones stay.
  const std::vector<Case> cases = {
      {"no bit: every clone", 0, {0, 0, 0, 0}, {0, 1, 2, 3}},
      {"flags 1 and 2: out, 2 alone: in", 0, {3, 2, 1, 0}, {1, 2, 3}},
      {"first tag", 1, {0, 0, 0, 0}, {1}},
      {"second tag", 2, {0, 0, 0, 0}, {2, 3}},
      {"both tags merge", 3, {0, 0, 0, 0}, {1, 2, 3}},
      {"a bit without its tag: every clone", 4, {0, 0, 0, 0}, {0, 1, 2, 3}},
      {"hidden clone in the selection", 2, {0, 0, 3, 0}, {3}},
  };
  MultiMeshScene f;
  BaseObject* cloner = f.AddCloner(4, Vector(300, 0, 0), {100});
  BaseTag* first = cloner->MakeTag(Tmgselection);
  hostkit::SetParam(first, MGSELECTIONTAG_INDICES, GeData(String("1")));
  cloner->MakeTag(Tmarker, first);  // other tags between them do not count
  BaseTag* second = cloner->MakeTag(Tmgselection, cloner->GetTag(Tmarker));
  hostkit::SetParam(second, MGSELECTIONTAG_INDICES, GeData(String("2-3")));
  f.List({{cloner, 0}});
  ASSERT_TRUE(f.Frame(0));
  MultiMesh* mm = f.Engine();
  ASSERT_NE(mm, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoData* md = MultiMeshScene::Data(cloner);
    ASSERT_NE(md, nullptr);
    // All four flags are written for each case, because values from the case before would
    // otherwise remain in the data.
    for (LONG i = 0; i < 4; ++i) md->GetLongArray(MODATA_FLAGS)[i] = c.cloneFlags[std::size_t(i)];
    f.List({{cloner, c.entryFlags}});
    // Resolving directly gathers again from the flags and list just written, without running
    // another frame.
    ASSERT_TRUE(mm->ResolveLinks(0));
    std::vector<LONG> taken;
    for (const Row& r : Rows(*mm)) taken.push_back(r.cloneId);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(MultiMesh, MembersFollowTheListAndKeepTheirSourceAndOccurrence) {
  MultiMeshScene f;
  BaseObject* cloner = f.AddCloner(3, Vector(300, 0, 0), {100, 200});
  PolygonObject* plain = f.AddGeometry(MakeBoxObject(Vector(50)), Matrix(), "plain");
  f.List({{cloner, 0}, {plain, 0}});
  ASSERT_TRUE(f.Frame(0));
  MultiMesh* mm = f.Engine();
  // Three clones give the first box two members and the second box one; the plain object makes the
  // fourth.
  ASSERT_EQ(mm->CountMembers(), 4);
  BaseObject* a = cloner->GetDown();
  BaseObject* b = a->GetNext();
  auto find = [&](const BaseList2D* source, LONG tag) -> Mesh* {
    for (LONG i = 0; i < mm->CountMembers(); ++i)
      if (mm->GetMeshMember(i)->GetGeometryObject() == source && mm->GetMeshMember(i)->GetTag() == tag)
        return mm->GetMeshMember(i);
    return nullptr;
  };
  Mesh* a0 = find(a, 0);
  Mesh* a1 = find(a, 1);
  Mesh* b0 = find(b, 0);
  ASSERT_TRUE(a0 && a1 && b0);

  // Reordered: clone 0 now shows b, clone 1 a. Same (source, occurrence), same member.
  MoData* md = MultiMeshScene::Data(cloner);
  // With two children each takes a share of 0.5: 0.75 / 0.5 = 1.5 picks the second box, 0.25 / 0.5
  // = 0.5 the first. Clone 2 keeps the first box, so the sources now read b, a, a instead of a, b,
  // a.
  md->GetRealArray(MODATA_CLONE)[0] = 0.75;
  md->GetRealArray(MODATA_CLONE)[1] = 0.25;
  ASSERT_TRUE(mm->ResolveLinks(0));
  // Pointers are compared, not values: the same Mesh object must come back even though it now
  // stands for another clone.
  EXPECT_EQ(find(b, 0), b0);
  EXPECT_EQ(b0->GetCloneId(), 0);
  EXPECT_EQ(find(a, 0), a0);
  EXPECT_EQ(a0->GetCloneId(), 1);
  EXPECT_EQ(find(a, 1), a1);
  EXPECT_EQ(a1->GetCloneId(), 2);
  EXPECT_EQ(find(b, 1), nullptr);

  // Without the generator its members go; the plain member stays.
  Mesh* kept = find(plain, -1);
  f.List({{plain, 0}});
  // This call deletes the clone members, so `a0`, `a1` and `b0` dangle from here on and must not
  // be used again.
  ASSERT_TRUE(mm->ResolveLinks(0));
  ASSERT_EQ(mm->CountMembers(), 1);
  EXPECT_EQ(mm->GetMeshMember(0), kept);

  // An empty list leaves no member.
  f.List({});
  // False reports the empty list, and the members are already gone when it returns.
  EXPECT_FALSE(mm->ResolveLinks(0));
  EXPECT_EQ(mm->CountMembers(), 0);
  EXPECT_EQ(mm->GetMember(0), nullptr);
}

TEST(MultiMesh, CloneEdgeCases) {
  MultiMeshScene f;
  // Rotated a quarter turn about y: clone offsets turn with it, the clone axes do not.
  const Matrix turned = MatrixMove(Vector(0, 100, 0)) * MatrixRotY(M_PI / 2.0);
  BaseObject* cloner = f.AddCloner(4, Vector(300, 0, 0), {100, 200}, turned);
  BaseObject* empty = f.AddCloner(2, Vector(300, 0, 0), {});
  f.List({{cloner, 0}, {empty, 0}});
  MoData* md = MultiMeshScene::Data(cloner);
  Real* offsets = md->GetRealArray(MODATA_CLONE);
  offsets[0] = 1.0;   // past the last child: the last child
  offsets[1] = -0.5;  // before the first: the first
  // 7.0 / 0.5 = 14 is far past the last index and is clamped to 1, the second box.
  offsets[2] = 7.0;
  // An ordinary offset for comparison: 0.2 / 0.5 = 0.4 picks the first box.
  offsets[3] = 0.2;
  // A different scale per clone shows which index was used to read it. Clone 3 is the second
  // occurrence of its box: its own index gives 4, the occurrence would give 2.
  for (LONG i = 0; i < 4; ++i) md->GetVectorArray(MODATA_SCALE)[i] = Vector(1.0 + i);
  ASSERT_TRUE(f.Frame(0));
  MultiMesh* mm = f.Engine();
  BaseObject* a = cloner->GetDown();
  BaseObject* b = a->GetNext();
  std::vector<Row> rows = Rows(*mm);
  Sort(rows);
  const std::vector<Row> expected = {{b, 0, 0}, {a, 0, 1}, {b, 1, 2}, {a, 1, 3}};
  EXPECT_EQ(rows, expected) << "a generator without children adds nothing";
  for (LONG i = 0; i < mm->CountMembers(); ++i) {
    const Mesh* m = mm->GetMeshMember(i);
    const LONG id = m->GetCloneId();
    SCOPED_TRACE(id);
    EXPECT_EQ(m->GetCloneScale(), Vec3D<double>(1.0 + id, 1.0 + id, 1.0 + id)) << "scale of the clone's own index";
    const Matrix& cm = m->GetCurrentMatrix();
    EXPECT_EQ(cm.v1, Vector(1, 0, 0));
    EXPECT_EQ(cm.v3, Vector(0, 0, 1));
    EXPECT_NEAR(cm.off.x, 0.0, 1e-9);
    // Only the distance along z is checked, not the direction of the turn: clone 3 lies 900 from
    // the cloner's axis.
    EXPECT_NEAR(std::abs(cm.off.z), 300.0 * id, 1e-9);
    EXPECT_NEAR(cm.off.y, 100.0, 1e-9);
  }
}

TEST(MultiMesh, NestedGeneratorsRaiseTheLevelAtEveryMeeting) {
  MultiMeshScene f;
  // The outer cloner gets no boxes of its own. The inner cloner becomes its only child, so both
  // outer clones lead to it.
  BaseObject* outer = f.AddCloner(2, Vector(0, 300, 0), {});
  BaseObject* inner = f.AddCloner(3, Vector(300, 0, 0), {100}, Matrix(), outer);
  f.List({{outer, 0}});
  ASSERT_TRUE(f.Frame(0));
  // The first outer clone gathers the inner clones at level 1; the second asks level 2, which
  // the generators do not have.
  std::vector<Row> rows = Rows(*f.Engine());
  Sort(rows);
  BaseObject* box = inner->GetDown();
  // Three members and not six, since only one of the two gatherings finds data. The clone ids are
  // the inner cloner's indices.
  const std::vector<Row> expected = {{box, 0, 0}, {box, 1, 1}, {box, 2, 2}};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(f.Engine()->GetMeshMember(0)->GetCloneGenerator(), inner);
}

TEST(MultiMesh, MissingOrUserOwnedCloneData) {
  MultiMeshScene f;
  BaseObject* cloner = f.AddCloner(2, Vector(300, 0, 0), {100});
  f.List({{cloner, 0}});
  // The tag now hands out data that its receiver has to free, which is the branch of the gathering
  // that prints a line.
  hostkit::SetParam(cloner->GetTag(ID_MOTAGDATA), MGTAG_USER_OWNED, GeData(TRUE));
  hostimpl::ClearLogs();
  ASSERT_TRUE(f.Frame(0));
  EXPECT_EQ(f.Engine()->CountMembers(), 2);
  const std::vector<std::string> lines = hostimpl::ConsoleLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "user owned"), 1);

  // Without its tag the generator gives no members, and no console line.
  BaseTag* tag = cloner->GetTag(ID_MOTAGDATA);
  BaseTag::Free(tag);
  hostimpl::ClearLogs();
  // Still true, because the list has an entry. The lookup fails at the absent tag, before the
  // message about a null data pointer could be printed.
  EXPECT_TRUE(f.Engine()->ResolveLinks(0));
  EXPECT_EQ(f.Engine()->CountMembers(), 0);
  EXPECT_TRUE(hostimpl::ConsoleLines().empty());
}

TEST(MultiMesh, CopiesOwnTheirMembers) {
  MultiMeshScene f;
  BaseObject* cloner = f.AddCloner(3, Vector(300, 0, 0), {100});
  f.List({{cloner, 0}});
  ASSERT_TRUE(f.Frame(0));
  MultiMesh* mm = f.Engine();
  {
    // Both copies end with this block and delete their members. If they shared pointers with the
    // source, the checks and the frame after the block would use freed meshes.
    MultiMesh copy(*mm);
    ASSERT_EQ(copy.CountMembers(), 3);
    for (LONG i = 0; i < 3; ++i) {
      EXPECT_NE(copy.GetMember(i), mm->GetMember(i));
      EXPECT_EQ(copy.GetMeshMember(i)->GetCloneId(), mm->GetMeshMember(i)->GetCloneId());
    }
    // Starts without host object or scene, so the assignment has to bring everything over from the
    // source.
    MultiMesh assigned;
    assigned = *mm;
    EXPECT_EQ(assigned.CountMembers(), 3);
    EXPECT_NE(assigned.GetMember(0), mm->GetMember(0));
  }
  // The source's members outlive the copies.
  ASSERT_EQ(mm->CountMembers(), 3);
  EXPECT_EQ(mm->GetMeshMember(2)->GetCloneGenerator(), cloner);
  ASSERT_TRUE(f.Frame(1));
}

TEST(MultiMesh, DynamicClonesWriteTheirBodiesIntoTheCloneMatrices) {
  MultiMeshScene f;
  // One substep per frame, at a fixed rate.
  f.FixedSubsteps(1);
  // The cloner is turned as well as moved, so the write-back has to invert a real rotation and not
  // just subtract an offset.
  const Matrix at = MatrixMove(Vector(100, 500, 0)) * MatrixRotY(M_PI / 2.0);
  BaseObject* cloner = f.AddCloner(2, Vector(300, 0, 0), {100}, at);
  f.AddObstacle(f.node, {{kObstacleMass, GeData(1.0)}});
  f.List({{cloner, 0}});
  // Several frames run in order because the write-back needs simulated time and a frame past the
  // start, and the bodies need time to fall.
  ASSERT_TRUE(f.Frames(0, 4));
  MultiMesh* mm = f.Engine();
  ASSERT_EQ(mm->CountMembers(), 2);
  ULONG flags = 0;
  mm->GetDataFlags(flags);
  // The Obstacle tag on the multi-mesh node now adds the second bit.
  EXPECT_EQ(flags, (1u << kDataBitMesh) | (1u << kDataBitExtraData));

  // Another generator's members, or a given clone data without a generator, are left alone.
  BaseObject* other = f.AddCloner(1, Vector(), {100});
  const Matrix before = MultiMeshScene::Data(cloner)->GetMatrixArray(MODATA_MATRIX)[1];
  EXPECT_TRUE(mm->SyncClonesToRigidBodies(other, nullptr));
  EXPECT_TRUE(mm->SyncClonesToRigidBodies(nullptr, MultiMeshScene::Data(cloner)));
  EXPECT_EQ(MultiMeshScene::Data(cloner)->GetMatrixArray(MODATA_MATRIX)[1], before);

  for (LONG i = 0; i < 2; ++i) {
    Mesh* m = mm->GetMeshMember(i);
    ASSERT_TRUE(m->IsDynamicRigidBody());
    // The write-back skips members without this state, so it is set by hand before the call that
    // is expected to write.
    m->SetState(kStateForcedUpdate, true);
  }
  EXPECT_TRUE(mm->SyncClonesToRigidBodies(cloner, nullptr));
  MoData* md = MultiMeshScene::Data(cloner);
  for (LONG i = 0; i < 2; ++i) {
    const Mesh* m = mm->GetMeshMember(i);
    SCOPED_TRACE(m->GetCloneId());
    Matrix world = m->GetRigidBody()->GetHostMatrix();
    const Vec3D<double> toHost = f.scene->GetDomain().sizeOverExtent;  // about 100 at the root's defaults
    world.off = Vector(world.off.x * toHost.x, world.off.y * toHost.y, world.off.z * toHost.z);
    const Matrix& written = md->GetMatrixArray(MODATA_MATRIX)[m->GetCloneId()];
    // The axes are stored as the body has them, without going through the cloner's rotation, so
    // they match exactly.
    EXPECT_EQ(written.v1, world.v1);
    EXPECT_EQ(written.v2, world.v2);
    // Multiplying by the cloner's matrix undoes the inverse applied on writing and should give the
    // body's world position again. The tolerance of 1e-9 * 500 is 5e-7 host units.
    const Vector back = at * written.off;
    EXPECT_NEAR(back.x, world.off.x, 1e-9 * 500);
    EXPECT_NEAR(back.y, world.off.y, 1e-9 * 500);
    EXPECT_NEAR(back.z, world.off.z, 1e-9 * 500);
    EXPECT_LT(world.off.y, 500.0) << "the body fell";
  }
}

// Each forward reaches every member's own operation. Bodies live in Bullet's frame (z negated), so
// what they accumulated is read back through the same conversion.
TEST(MultiMesh, ForwardsApplyOneMemberOperationToEveryMember) {
  MultiMeshScene f;
  f.FixedSubsteps(1);
  BaseObject* cloner = f.AddCloner(2, Vector(300, 0, 0), {100});
  f.AddObstacle(f.node, {{kObstacleMass, GeData(1.0)}});
  f.List({{cloner, 0}});
  ASSERT_TRUE(f.Frames(0, 1));
  MultiMesh* mm = f.Engine();
  ASSERT_EQ(mm->CountMembers(), 2);
  // Runs a check on every member and first makes sure it has a dynamic body. A failed assertion
  // leaves only this lambda, so the rest of the test still runs.
  auto each = [&](const std::function<void(Mesh&, RigidBody_Variational&)>& check) {
    for (LONG i = 0; i < mm->CountMembers(); ++i) {
      SCOPED_TRACE(i);
      Mesh* m = mm->GetMeshMember(i);
      ASSERT_TRUE(m->IsDynamicRigidBody());
      check(*m, *m->GetRigidBody());
    }
  };
  std::vector<Vec3D<double>> velocities;
  each([&](Mesh& m, RigidBody_Variational& b) {
    // Forces and records left from the two frames are removed, so that the totals and counts below
    // come from the forwards alone. The cache gets one sample so that clearing it later has a
    // visible effect.
    b.body->clearForces();
    b.ClearPendingRecords();
    m.GetMatrixCache().AddSample(0, Matrix(), 0.0f);
    // The bodies may already be moving, so the impulse is judged by the change from this velocity.
    velocities.push_back(BulletToHostVec(b.body->getLinearVelocity()));
  });

  mm->ApplyRigidForceToMembers(Vec3D<double>{0, 3, 0}, false);
  mm->ApplyRigidTorqueToMembers(Vec3D<double>{0, 0, 2}, false);
  mm->ApplyRigidImpulseAtOffsetToMembers(Vec3D<double>{0, 0, 0.5}, Vec3D<double>{});
  mm->AddRigidContactRecordToMembers(RigidBodyContact{});
  mm->AddRigidImpulseRecordToMembers(RigidBodyImpulse{});
  mm->SeedMembersThreadRandomGenerators(3, 1);
  std::size_t i = 0;
  each([&](Mesh& m, RigidBody_Variational& b) {
    EXPECT_EQ(BulletToHostVec(b.body->getTotalForce()), (Vec3D<double>{0, 3, 0}));
    EXPECT_EQ(BulletToHostVec(b.body->getTotalTorque()), (Vec3D<double>{0, 0, 2}));
    // At the centre the impulse only changes the velocity, by impulse / mass.
    const Vec3D<double> dv = BulletToHostVec(b.body->getLinearVelocity()) - velocities[i++];
    ASSERT_GT(b.body->getInvMass(), 0.0f);
    // An impulse of 0.5 on an inverse mass of 1 would add 0.5 to the z velocity.
    EXPECT_NEAR(dv.z, 0.5 * b.body->getInvMass(), 1e-4);  // float velocities
    EXPECT_EQ(b.contacts.size(), 1u);
    EXPECT_EQ(b.impulses.size(), 1u);
    EXPECT_EQ(m.GetMesh().GetRandomGenerators().size(), 3u);
    EXPECT_FALSE(m.GetMatrixCache().IsEmpty());
  });

  // A force at a point off the centre pushes and turns each body.
  each([](Mesh&, RigidBody_Variational& b) { b.body->clearForces(); });
  // The point lies far up in y from the bodies while the force acts along x, so the resulting
  // torque is about z.
  mm->ApplyRigidForceAtPointToMembers(Vec3D<double>{1, 0, 0}, Vec3D<double>{0, 1000, 0});
  each([](Mesh&, RigidBody_Variational& b) {
    EXPECT_EQ(BulletToHostVec(b.body->getTotalForce()), (Vec3D<double>{1, 0, 0}));
    EXPECT_NE(b.body->getTotalTorque().z(), 0.0f);
  });

  // Each body holds one contact and one impulse record from the forwards above, so the emptiness
  // checked below is the work of these two calls.
  mm->ClearMembersRigidPendingRecords();
  mm->ClearMembersMatrixCaches();
  each([](Mesh& m, RigidBody_Variational& b) {
    EXPECT_TRUE(b.contacts.empty());
    EXPECT_TRUE(b.impulses.empty());
    EXPECT_TRUE(m.GetMatrixCache().IsEmpty());
  });
}

}  // namespace

namespace {

TEST(CloneSyncEffector, WritesOnlyThroughALinkedMultiMeshAtNonZeroStrength) {
  MultiMeshScene f;
  f.FixedSubsteps(1);
  BaseObject* cloner = f.AddCloner(2, Vector(300, 0, 0), {100}, MatrixMove(Vector(0, 500, 0)));
  f.AddObstacle(f.node, {{kObstacleMass, GeData(1.0)}});
  f.List({{cloner, 0}});
  // A plain mesh node, linked later to show that a target that is no multi-mesh passes InitPoints
  // but writes nothing.
  BaseObject* single = f.AddMeshNode(f.AddGeometry(MakeBoxObject(Vector(100)), MatrixMove(Vector(0, -500, 0))));
  ASSERT_TRUE(f.Frames(0, 3));
  MultiMesh* mm = f.Engine();
  ASSERT_EQ(mm->CountMembers(), 2);
  // Set in advance, so that when nothing is written below, the missing state is not the reason.
  for (LONG i = 0; i < 2; ++i) mm->GetMeshMember(i)->SetState(kStateForcedUpdate, true);

  BaseObject* host = f.doc.Add(Onull, "effector");
  C4D_MultiVolume_Effector effector;
  EXPECT_FALSE(effector.InitEffector(nullptr));
  ASSERT_TRUE(effector.InitEffector(host));
  EXPECT_EQ(host->GetDataInstance()->GetReal(C4D_MultiVolume_Effector::kParamStrength), 1000.0);
  EffectorDataStruct full, off;
  full.values[13] = 1.0;
  MoData* md = MultiMeshScene::Data(cloner);
  ASSERT_NE(md, nullptr);
  const Matrix before = md->GetMatrixArray(MODATA_MATRIX)[1];
  BaseDocument* doc = f.doc.doc();
  // Runs one sync and returns the matrix of clone 1, which each case compares with `before`. The
  // case that writes must come last, because it changes the clone data the others rely on.
  auto sync = [&](const EffectorDataStruct& data) {
    effector.Sync(f.scene.get(), cloner, &data, md);
    return md->GetMatrixArray(MODATA_MATRIX)[1];
  };

  EXPECT_EQ(effector.InitPoints(host, cloner, doc, &full, md, nullptr), 0);  // no link
  EXPECT_EQ(sync(full), before);
  hostkit::SetLinkParam(host, C4D_MultiVolume_Effector::kParamNode, single);
  EXPECT_EQ(effector.InitPoints(host, cloner, doc, &full, md, nullptr), 1);
  EXPECT_EQ(sync(full), before);  // a single mesh has no clones
  hostkit::SetLinkParam(host, C4D_MultiVolume_Effector::kParamNode, f.node);
  EXPECT_EQ(effector.InitPoints(host, cloner, doc, &full, md, nullptr), 1);
  EXPECT_EQ(sync(off), before);
  // Without a scene the linked multi-mesh cannot be reached, so even full strength changes
  // nothing.
  effector.Sync(nullptr, cloner, &full, md);
  EXPECT_EQ(md->GetMatrixArray(MODATA_MATRIX)[1], before);
  // The cloner is not rotated and its clones start at local y 0, so a body that has fallen below y
  // 500 is written with a negative local y.
  EXPECT_LT(sync(full).off.y, before.off.y);  // where the falling body is
}

}  // namespace
