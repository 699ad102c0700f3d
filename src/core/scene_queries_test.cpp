/*
 * Checks the scene queries against small scenes made of probe nodes, whose category, type and flag
 * bits are written per node. QueryScene offers one scene with probes that differ in just the
 * properties the queries test, while TwoScenes puts three scenes into one map for the walkers.
 * Both add their nodes first, then sync, and only then change states or look objects up. Results
 * are compared as pointers, names or tags in sequence, so the tests pin order as well as content.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/scene_queries.h"
#include "core/scene_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using scene_fixture::ProbeConfig;
using scene_fixture::SceneFixture;

// Keeps the order of the objects, so comparing the names also checks the order in which a
// collector appended them.
std::vector<std::string> Names(const std::vector<iBase*>& objects) {
  std::vector<std::string> out;
  for (const iBase* o : objects) out.push_back(o->GetName().Std());
  return out;
}

// A scene with one object of each kind the queries tell apart.
struct QueryScene : SceneFixture {
  // The order of these calls matters: the collector tests expect names in the order the probes are
  // added here.
  QueryScene() {
    // The flags hold the data bits the queries look for: 0x2 scalar, 0x4 vector, 0x80 particles,
    // 0x1000 mesh and 0x4000 volume.
    scalar = AddProbe("scalar", {.category = 1, .type = 49, .flags = 0x2});
    vector = AddProbe("vector", {.category = 1, .type = 50, .flags = 0x4});
    fuel = AddProbe("fuel", {.category = 1, .type = 52, .flags = 0x2});
    temperature = AddProbe("temperature", {.category = 1, .type = 53, .flags = 0x2});
    // Mesh and multi-mesh share category and flags, so only the type can tell them apart.
    mesh = AddProbe("mesh", {.category = 2, .type = 95, .flags = 0x1000});
    multiMesh = AddProbe("multimesh", {.category = 2, .type = 96, .flags = 0x1000});
    // Geometry with the particle bit but no mesh bit: a hit for FindParticleGeometry and a miss
    // for the mesh finders.
    tracer = AddProbe("tracer", {.category = 2, .type = 121, .flags = 0x80});
    mesher = AddProbe("mesher", {.category = 2, .type = 91});
    // Type 77 is not the multi-volume type 76, so this probe has to survive both expanding and
    // dropping.
    volume = AddProbe("volume", {.category = 2, .type = 77, .flags = 0x4000});
    solver = AddProbe("solver", {.category = 5, .type = 42});
    solver2 = AddProbe("solver2", {.category = 5, .type = 43});
    group = AddProbe("group", {.category = 6, .type = 72, .flags = 0x80});
    // Properties combine 0x400 with the bit of their value kind: 0x402 is 0x400 plus the scalar
    // 0x2. The scalar property finder requires both bits.
    scalarProp = AddProbe("scalarprop", {.category = 6, .type = 73, .flags = 0x402});
    vectorProp = AddProbe("vectorprop", {.category = 6, .type = 73, .flags = 0x404});
    boolProp = AddProbe("boolprop", {.category = 6, .type = 73, .flags = 0x408});
    force = AddProbe("force", {.category = 7, .type = 35, .flags = 0x80});
    // Same category as `force` but without 0x80, so the particle force collector has to pass it
    // over.
    gridForce = AddProbe("gridforce", {.category = 7, .type = 36, .flags = 0x40});
    emission = AddProbe("emission", {.category = 10, .type = 11});
    duration = AddProbe("duration", {.category = 11, .type = 56});
    alignment = AddProbe("alignment", {.category = 11, .type = 58});
    // Configured exactly like `scalar`, so where it is missing from a result, only its disabled
    // state can be the reason.
    off = AddProbe("off", {.category = 1, .type = 49, .flags = 0x2});
    Sync();
    // The state belongs to the scene's object, not to the node, so this has to come after Sync.
    Obj(off)->SetState(kStateEnabled, false);
  }
  TolumScene* s() { return scene.get(); }

  BaseObject *scalar, *vector, *fuel, *temperature, *mesh, *multiMesh, *tracer, *mesher, *volume, *solver, *solver2,
      *group, *scalarProp, *vectorProp, *boolProp, *force, *gridForce, *emission, *duration, *alignment, *off;
};

// Runs each finder through a table, once with the scene and once with a null scene, then checks
// the mesh fallback separately.
TEST(SceneQueries, Finders) {
  QueryScene q;
  using Finder = iBase* (*)(TolumScene*, const BaseList2D*);
  struct Case {
    const char* name;
    Finder find;
    BaseObject* host;
    bool found;
  };
  // The rows expecting nothing mostly break a single condition: `vector` has the wrong data bit,
  // `off` is disabled, and a channel asked for as a solver is in the wrong category.
  const Case cases[] = {
      {"scalar channel", FindScalarChannel, q.scalar, true},
      {"scalar channel of a vector", FindScalarChannel, q.vector, false},
      {"scalar channel disabled", FindScalarChannel, q.off, false},
      {"vector channel", FindVectorChannel, q.vector, true},
      {"mesh", FindMeshObject, q.mesh, true},
      {"mesh of a tracer", FindMeshObject, q.tracer, false},
      {"particle geometry", FindParticleGeometry, q.tracer, true},
      {"solver", FindSolverObject, q.solver, true},
      {"solver of a channel", FindSolverObject, q.scalar, false},
      {"particle object", FindParticleObject, q.group, true},
      {"property of a group", FindPropertyObject, q.group, false},
      {"property", FindPropertyObject, q.vectorProp, true},
      {"scalar property", FindScalarPropertyObject, q.scalarProp, true},
      {"scalar property of a vector", FindScalarPropertyObject, q.vectorProp, false},
      {"vector property", FindVectorPropertyObject, q.vectorProp, true},
      {"bool property", FindBoolPropertyObject, q.boolProp, true},
      {"emission settings", FindEmissionSettingsObject, q.emission, true},
      {"settings", FindSettingsObject, q.duration, true},
      {"settings of nothing", FindSettingsObject, q.root, false},
  };
  for (const Case& c : cases) {
    iBase* got = c.find(q.s(), c.host);
    // Compares with the host's own object, so an answer belonging to another host fails too.
    EXPECT_EQ(got, c.found ? q.Obj(c.host) : nullptr) << c.name;
    EXPECT_EQ(c.find(nullptr, c.host), nullptr) << c.name;
  }

  EXPECT_EQ(FindMeshOrMultiMesh(q.s(), q.mesh, true), q.Obj(q.mesh));
  // Type 96 fails the first lookup, which wants 95, and is found by the second. With `meshOnly`
  // true, as in the next check, the second lookup is never made.
  EXPECT_EQ(FindMeshOrMultiMesh(q.s(), q.multiMesh, false), q.Obj(q.multiMesh));
  EXPECT_EQ(FindMeshOrMultiMesh(q.s(), q.multiMesh, true), nullptr);
  EXPECT_EQ(FindMeshOrMultiMesh(q.s(), q.tracer, false), nullptr);
}

TEST(SceneQueries, FireChannelsAreTheirOwnKind) {
  struct FireScene : SceneFixture {
    FireScene() {
      // Both probes have category 1 and flag 0x2, so a collector that went by data bit would
      // return the two together; only types 49 and 54 separate them.
      AddProbe("scalar", {.category = 1, .type = 49, .flags = 0x2});
      AddProbe("fire", {.category = 1, .type = 54, .flags = 0x2});
      Sync();
    }
  } f;
  std::vector<iBase*> fire, scalar;
  // A null list means the whole scene, not an empty selection.
  CollectFireChannels(f.scene.get(), nullptr, fire);
  CollectScalarGridChannels(f.scene.get(), nullptr, scalar);
  EXPECT_EQ(Names(fire), std::vector<std::string>{"fire"});
  EXPECT_EQ(Names(scalar), std::vector<std::string>{"scalar"});
}

// The scene's enabled reconstructors in container order; with a list, the listed enabled ones.
TEST(SceneQueries, SurfaceReconstructors) {
  struct ReconstructorScene : SceneFixture {
    ReconstructorScene() {
      a = AddProbe("a", {.category = 2, .type = 90});
      off = AddProbe("off", {.category = 2, .type = 90});
      // Has the neighbouring type 91 and sits between the two expected objects, so a collector
      // that ignored the type would show it.
      mesher = AddProbe("mesher", {.category = 2, .type = 91});
      b = AddProbe("b", {.category = 2, .type = 90});
      Sync();
      Obj(off)->SetState(kStateEnabled, false);
    }
    BaseObject *a, *off, *mesher, *b;
  } f;
  std::vector<iBase*> all, listed, none;
  CollectSurfaceReconstructors(f.scene.get(), nullptr, all);
  EXPECT_EQ(Names(all), (std::vector<std::string>{"a", "b"}));
  BaseObject* holder = f.AddNode(Onull, "holder");
  // Of the three listed nodes one is disabled and one has the wrong type, which leaves `b`. `a`
  // would qualify but is not listed, so its absence shows that the list restricts the result.
  for (BaseObject* op : {f.b, f.off, f.mesher}) hostkit::AddToList(holder, 1000, op);
  const auto* list = static_cast<const InExcludeData*>(
      holder->GetDataInstance()->GetCustomDataType(1000, CUSTOMDATATYPE_INEXCLUDE_LIST));
  CollectSurfaceReconstructors(f.scene.get(), list, listed);
  EXPECT_EQ(Names(listed), std::vector<std::string>{"b"});
  // A null scene adds nothing even when a usable list is given.
  CollectSurfaceReconstructors(nullptr, list, none);
  EXPECT_TRUE(none.empty());
}

TEST(SceneQueries, Collectors) {
  QueryScene q;
  using Collector = void (*)(TolumScene*, const InExcludeData*, std::vector<iBase*>&);
  struct Case {
    const char* name;
    Collector collect;
    std::vector<std::string> want;
  };
  // "scalar channels" goes by data bit and expects three names, while "scalar grid channels" goes
  // by type and expects one. The disabled `off` appears in neither.
  const Case cases[] = {
      {"groups", CollectParticleGroups, {"group"}},
      {"scalar channels", CollectScalarChannels, {"scalar", "fuel", "temperature"}},
      {"vector channels", CollectVectorChannels, {"vector"}},
      {"implicit meshers", CollectImplicitMeshers, {"mesher"}},
      {"alignment vectors", CollectAlignmentVectors, {"alignment"}},
      {"durations", CollectDurations, {"duration"}},
      {"scalar grid channels", CollectScalarGridChannels, {"scalar"}},
      {"fuel channels", CollectFuelChannels, {"fuel"}},
      {"temperature channels", CollectTemperatureChannels, {"temperature"}},
      {"particle emission settings", CollectParticleEmissionSettings, {"emission"}},
      {"particle forces", CollectParticleForces, {"force"}},
  };
  for (const Case& c : cases) {
    std::vector<iBase*> out;
    c.collect(q.s(), nullptr, out);
    EXPECT_EQ(Names(out), c.want) << c.name;
    // Runs on the vector that is already filled: a null scene must neither add to it nor clear it,
    // so the size stays the same.
    c.collect(nullptr, nullptr, out);
    EXPECT_EQ(out.size(), c.want.size()) << c.name;
  }

  std::vector<iBase*> out;
  // Bit 31 lifts the data condition, so all four probes of category 6 come back whatever their
  // flags.
  CollectParticleObjectsWithBit(q.s(), nullptr, out, 31);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"group", "scalarprop", "vectorprop", "boolprop"}));
  out.clear();
  CollectParticleObjectsWithBit(q.s(), nullptr, out, kDataBitBool);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"boolprop"}));

  // Lists include in list order; the solver collector may also exclude.
  BaseObject* holder = q.AddNode(Onull, "holder");
  // After the two inserts the list reads solver2, scalar, solver. That is the reverse of the
  // creation order for the solvers, and it holds one entry that is no solver.
  InExcludeData* list = hostkit::AddToList(holder, 1000, q.solver2);
  list->InsertObject(q.scalar, 0);
  list->InsertObject(q.solver, 0);
  out.clear();
  // solver2 comes first although it was created second, which shows that the list sets the order;
  // `scalar` is skipped for its category.
  CollectSolvers(q.s(), list, out, true);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"solver2", "solver"}));
  out.clear();
  // Removes solver2 and leaves scalar and solver listed. Excluding the listed hosts then leaves
  // solver2 as the only solver.
  list->DeleteObject(0);
  CollectSolvers(q.s(), list, out, false);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"solver2"}));
  out.clear();
  // The same list now includes instead: fuel and temperature have the scalar bit but are not
  // listed.
  CollectScalarChannels(q.s(), list, out);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"scalar"}));
}

// A multi-volume or multi-mesh stand-in with members of its own.
class GroupProbe : public scene_fixture::ProbeObject, public iMemberGroup {
 public:
  // Stores bare pointers and does not own the members, so they have to outlive every use of the
  // group.
  GroupProbe(BaseObject* host, TolumScene* scene, std::vector<iBase*> members)
      : scene_fixture::ProbeObject(host, scene), members_(std::move(members)) {}
  // Adds at the end without clearing, as ReplaceGroups needs: the vector it passes already holds
  // the entries that come before the group.
  void AppendMembers(std::vector<iBase*>& out) const override {
    out.insert(out.end(), members_.begin(), members_.end());
  }

 private:
  std::vector<iBase*> members_;
};

TEST(SceneQueries, GroupsExpandIntoTheirMembersOrDrop) {
  QueryScene q;
  // Members are told apart by their tag.
  iBase m1, m2, m3;
  m1.SetTag(1);
  m2.SetTag(2);
  m3.SetTag(3);
  BaseObject* mv = q.AddNode(scene_fixture::kUnknownNode, "mv");
  BaseObject* mm = q.AddNode(scene_fixture::kUnknownNode, "mm");
  scene_fixture::WriteConfig(mv, {.category = 2, .type = 76, .flags = 0x4000});
  scene_fixture::WriteConfig(mm, {.category = 2, .type = 96, .flags = 0x1000});
  // The groups are added by hand, after the fixture's sync, because they have to be GroupProbe
  // objects for the cast to iMemberGroup to succeed.
  ASSERT_TRUE(q.s()->AddObject(2, new GroupProbe(mv, q.s(), {&m1, &m2})));
  ASSERT_TRUE(q.s()->AddObject(2, new GroupProbe(mm, q.s(), {&m3})));

  // Objects with a tag of 0 or more are written as "m" plus the tag, others by name. This relies
  // on the probes having a negative tag, since they are never given one here.
  auto tags = [](const std::vector<iBase*>& out) {
    std::vector<std::string> t;
    for (const iBase* o : out) t.push_back(o->GetTag() >= 0 ? "m" + std::to_string(o->GetTag()) : o->GetName().Std());
    return t;
  };
  struct Case {
    bool meshes, expand, drop;
    std::vector<std::string> want;
  };
  // The plain "multimesh" probe has type 96 but does not implement iMemberGroup, so it vanishes on
  // expansion, while "mm" turns into m3.
  const Case cases[] = {
      {false, false, false, {"volume", "mv"}},
      {false, true, false, {"volume", "m1", "m2"}},
      {false, false, true, {"volume"}},
      {false, true, true, {"volume"}},
      {true, false, false, {"mesh", "multimesh", "mm"}},
      {true, false, true, {"mesh", "multimesh", "mm"}},  // meshes only change when expanding
      {true, true, false, {"mesh", "m3"}},  // a group without members leaves nothing
      {true, true, true, {"mesh"}},
  };
  for (const Case& c : cases) {
    std::vector<iBase*> out;
    iBase keep;
    keep.SetTag(9);
    out.push_back(&keep);  // what the caller had stays in front
    if (c.meshes)
      CollectMeshesAndMultiMeshes(q.s(), nullptr, out, c.expand, c.drop);
    else
      CollectVolumes(q.s(), nullptr, out, c.expand, c.drop);
    std::vector<std::string> want = {"m9"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(tags(out), want) << c.meshes << c.expand << c.drop;
  }
}

// Covers the plain list helpers first, then the templates that combine a map of objects with an
// extra list.
TEST(SceneQueries, DirtyLists) {
  iBase a, b, c;
  std::vector<iBase*> list = {&a, &b};
  EXPECT_FALSE(AnyObjectDirty(list));
  EXPECT_FALSE(AnyObjectDirty({}));
  MarkObjectsDirty(list);
  EXPECT_TRUE(a.IsDirty() && b.IsDirty());
  // MarkObjectsDirty passes false to MarkDirty, so an object turns dirty without gaining the
  // marked state.
  EXPECT_FALSE(a.HasState(kStateMarked));
  EXPECT_TRUE(AnyObjectDirty(list));

  std::map<int, iBase*> container{{0, &c}};
  iBase d;
  std::vector<iBase*> extra = {&d};
  EXPECT_FALSE(AnyDirtyWithExtraList(container, extra));
  MarkDirtyWithExtraList(container, extra);
  EXPECT_TRUE(c.IsDirty() && d.IsDirty());
  // The extra list is empty here, so the true result can only come from `c` in the container.
  EXPECT_TRUE(AnyDirtyWithExtraList(container, std::vector<iBase*>{}));
}

// Two root objects in one document, each with its scene, and a root nested in the second.
struct TwoScenes {
  // Nodes are placed and configured and the factories set before any scene syncs; the scenes move
  // into the map last.
  TwoScenes() {
    rootB = f.doc.Add(kSceneRootType, "rootB");
    nested = f.doc.Add(kSceneRootType, "nested", rootB);
    inA = f.AddProbe("inA", {.category = 1, .flags = 0x2});
    // Added through the document because it needs rootB as its parent, so its config is written in
    // a separate step.
    inB = f.doc.Add(scene_fixture::kProbeNode, "inB", rootB);
    scene_fixture::WriteConfig(inB, {.category = 1, .flags = 0x2});
    inNested = f.doc.Add(scene_fixture::kProbeNode, "inNested", nested);
    shared = f.AddProbe("shared", {.category = 5});
    constraintA = f.AddProbe("constraintA", {.category = 11, .flags = 0x100});
    constraintB = f.doc.Add(scene_fixture::kProbeNode, "constraintB", rootB);
    scene_fixture::WriteConfig(constraintB, {.category = 11, .flags = 0x100});
    auto b = std::make_unique<TolumScene>(rootB);
    auto n = std::make_unique<TolumScene>(nested);
    b->SetFactory(&f.factory);
    n->SetFactory(&f.factory);
    f.Sync();
    b->SyncWithHost(f.doc.doc());
    n->SyncWithHost(f.doc.doc());
    // The shared node also gets an object in scene B, so both scenes answer for it.
    b->CreateObject(shared, scene_fixture::kProbeNode);
    // Moving the fixture's scene out leaves f.scene null, so the tests reach it through A() or the
    // map from here on.
    scenes[f.root] = std::move(f.scene);
    scenes[rootB] = std::move(b);
    scenes[nested] = std::move(n);
  }
  TolumScene* A() { return scenes[f.root].get(); }
  TolumScene* B() { return scenes[rootB].get(); }

  SceneFixture f;
  BaseObject *rootB, *nested, *inA, *inB, *inNested, *shared, *constraintA, *constraintB;
  // Declared after `f` and therefore destroyed before it, so the scenes are gone while the
  // fixture's document and factory still exist.
  TolumSceneMap scenes;
};

TEST(SceneQueries, WalkersAskEveryScene) {
  TwoScenes t;
  t.rootB->SetDeformMode(FALSE);  // disabled scenes are still searched
  // Category 1 with 31, 31 and 2000 leaves bits and type open. It asks scene B directly, which
  // gives an expected value that does not depend on the walkers.
  iBase* b = t.B()->FindObject(t.inB, 1, 31, 31, 2000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(scene_walk::FindScalarChannel(t.scenes, t.inB), b);
  EXPECT_EQ(scene_walk::FindScalarChannel(t.scenes, t.inA), t.A()->FindObject(t.inA, 1, 31, 31, 2000));
  // inB carries only the scalar bit, so every scene is asked and none answers.
  EXPECT_EQ(scene_walk::FindVectorChannel(t.scenes, t.inB), nullptr);
  EXPECT_EQ(scene_walk::FindSolver(t.scenes, t.rootB), nullptr);

  // The first scene in map order that answers wins.
  TolumScene* first = nullptr;
  // Which scene comes first depends on the root addresses and can differ between runs, so the
  // expected one is worked out from the map.
  for (const auto& [root, scene] : t.scenes)
    if (!first && scene->FindObject(t.shared, 5, 31, 31, 2000)) first = scene.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(scene_walk::FindSolver(t.scenes, t.shared), first->FindObject(t.shared, 5, 31, 31, 2000));

  // Constraints of every scene, scene after scene; a list keeps to its hosts.
  std::vector<iBase*> out;
  scene_walk::CollectLinkedObjects(t.scenes, nullptr, out);
  std::vector<iBase*> want;
  // Scenes form the outer loop and constraints the inner one, the same sequence the collector
  // should append in.
  for (const auto& [root, scene] : t.scenes)
    for (BaseObject* c : {t.constraintA, t.constraintB})
      if (iBase* obj = scene->FindObject(c, 11, 31, 31, 2000)) want.push_back(obj);
  EXPECT_EQ(out, want);
  // Guards against two empty vectors passing the comparison above.
  EXPECT_EQ(out.size(), 2u);
  BaseObject* holder = t.f.AddNode(Onull, "holder");
  InExcludeData* list = hostkit::AddToList(holder, 1000, t.constraintB);
  out.clear();
  scene_walk::CollectLinkedObjects(t.scenes, list, out);
  EXPECT_EQ(out, std::vector<iBase*>{t.B()->FindObject(t.constraintB, 11, 31, 31, 2000)});
}

TEST(SceneQueries, SceneLookUps) {
  TwoScenes t;
  EXPECT_EQ(scene_walk::CountActiveScenes(t.scenes), 3);
  EXPECT_EQ(scene_walk::LookUpScene(t.scenes, t.rootB), t.B());
  EXPECT_EQ(scene_walk::FindScene(t.scenes, t.inB), t.B());
  EXPECT_EQ(scene_walk::FindScene(t.scenes, t.inNested), t.scenes[t.nested].get());
  EXPECT_EQ(scene_walk::FindScene(t.scenes, t.nested), t.B());  // a root finds the root above it
  EXPECT_EQ(scene_walk::FindScene(t.scenes, t.rootB), nullptr);  // and none at the top
  EXPECT_EQ(scene_walk::FindScene(t.scenes, nullptr), nullptr);
  // inA is a node inside a scene, not a key of the map; LookUpScene does not climb to the root
  // above it.
  EXPECT_EQ(scene_walk::LookUpScene(t.scenes, t.inA), nullptr);

  // Switching off the root's deform mode is what disables its scene, so the count falls from 3 to
  // 2.
  t.rootB->SetDeformMode(FALSE);
  EXPECT_EQ(scene_walk::CountActiveScenes(t.scenes), 2);
  EXPECT_EQ(scene_walk::LookUpScene(t.scenes, t.rootB), nullptr);
  // inB sits directly under rootB, so the disabled scene ends the search with null.
  EXPECT_EQ(scene_walk::FindScene(t.scenes, t.inB), nullptr);

  // The first entry answers even when disabled, as long as some scene is enabled.
  for (const auto& [root, scene] : t.scenes) root->SetDeformMode(FALSE);
  EXPECT_EQ(scene_walk::FindFirstScene(t.scenes), nullptr);
  // Only the last scene is enabled again, so the scene expected below is itself a disabled one.
  // This separates "first scene" from "first enabled scene".
  std::prev(t.scenes.end())->first->SetDeformMode(TRUE);
  EXPECT_EQ(scene_walk::FindFirstScene(t.scenes), t.scenes.begin()->second.get());
  EXPECT_EQ(scene_walk::FindFirstScene(TolumSceneMap{}), nullptr);
}

}  // namespace

// Each step syncs a list of one entry, with `stored` as the value from the last sync and `now` as
// the flags the entry has since received. Both the entry and the stored vector have to end up at
// `want`.
TEST(SceneQueries, EntryFlagsKeepTheBitJustSwitchedOn) {
  struct Step {
    LONG stored, now, want;
  };
  // In {4, 6, 2}, 6 is 4 plus 2: bit 2 is set now and was not before, so it replaces the value. In
  // {4, 12, 8}, bits 2 and 1 are not set and 4 is old, which leaves 8.
  const Step steps[] = {
      {0, 2, 2},   // a first bit is taken
      {2, 3, 1},   // 1 ticked beside 2 leaves 1
      {1, 3, 2},   // 2 ticked while 1, 4 or 8 is set leaves 2
      {4, 6, 2},
      {8, 10, 2},
      {1, 5, 4},   // then 4 before 8
      {4, 12, 8},
      {2, 0, 0},   // clearing stores 0
      {3, 3, 3},   // unchanged flags stay as they are
      {2, 18, 18}, // no known bit switched on: the flags are taken unchanged
  };
  // Needed only for a real host object to put into the lists.
  QueryScene f;
  for (const Step& s : steps) {
    InExcludeData list;
    list.InsertObject(f.scalar, s.now);
    std::vector<LONG> stored{s.stored, 7};  // one more than the list: it follows the count
    SyncInExcludeFlags(&list, stored);
    EXPECT_EQ(stored, (std::vector<LONG>{s.want})) << s.stored << " -> " << s.now;
    EXPECT_EQ(list.GetFlags(0), s.want) << s.stored << " -> " << s.now;
  }
  // With a null list there is no entry count to follow, so the vector keeps its length as well as
  // its values.
  std::vector<LONG> untouched{1, 2};
  SyncInExcludeFlags(nullptr, untouched);
  EXPECT_EQ(untouched, (std::vector<LONG>{1, 2}));
}
