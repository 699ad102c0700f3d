/*
 * Checks how a TolumScene turns a tree of host nodes into engine objects, and how it finds, sorts,
 * copies and drops them. A typical test adds probe nodes under the fixture's root, calls Sync so
 * that the scene builds objects through the factory rows, and then compares lookups or collected
 * lists with the nodes it added. Tests about dirty or switched-off state also call SyncDirty,
 * which lets the existing objects read their hosts again. The sorting tests work on hand-made
 * iBase objects without a scene. Objects held by a scene belong to it, so the pointers the tests
 * keep are borrowed and end with a purge or with the scene.
 */
#include "core/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/scene_test_fixture.h"
#include "particles/particle_iso_density.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using scene_fixture::ProbeConfig;
using scene_fixture::SceneFixture;

// Reduces a collected list to names in the same order, so one comparison checks both membership
// and order and a failure prints readable text.
std::vector<std::string> Names(const std::vector<iBase*>& objects) {
  std::vector<std::string> out;
  for (const iBase* o : objects) out.push_back(o->GetName().Std());
  return out;
}

TEST(Scene, SyncCreatesObjectsForEnabledSystemNodesBelowTheRoot) {
  SceneFixture f;
  // Designated initializers must follow the field order of ProbeConfig: category, type, flags,
  // stageMask, priority. Fields left out keep their defaults, so a bare AddProbe gives an operator
  // of type 0 without flags or stages.
  BaseObject* a = f.AddProbe("a", {.category = kCategoryChannel});
  BaseObject* b = f.AddProbe("b", {.category = kCategoryForce}, a);  // nested
  BaseObject* off = f.AddProbe("off");
  off->SetDeformMode(FALSE);
  BaseObject* plain = f.AddNode(Onull, "plain");                      // not a node of the system
  BaseObject* below = f.AddProbe("below", {}, plain);                  // found below it all the same
  BaseObject* unknown = f.AddNode(scene_fixture::kUnknownNode, "unknown");
  BaseObject* outside = f.doc.Add(scene_fixture::kProbeNode, "outside");
  f.Sync();

  EXPECT_NE(f.scene->GetContainer(kCategoryChannel).Find(a), nullptr);
  EXPECT_NE(f.scene->GetContainer(kCategoryForce).Find(b), nullptr);
  EXPECT_NE(f.Obj(below), nullptr);
  // Five reasons for having no object: switched off, not an instance of the root type, no factory
  // row, outside the root's subtree, and being the root itself.
  for (BaseObject* none : {off, plain, unknown, outside, f.root}) EXPECT_EQ(f.Obj(none), nullptr);
  EXPECT_EQ(f.Obj(a)->GetScene(), f.scene.get());

  // A second sync changes nothing.
  iBase* first = f.Obj(a);
  f.Sync();
  EXPECT_EQ(f.Obj(a), first);
  // Counting over the containers also catches a duplicate filed under another category, which Obj
  // would hide by returning its first hit. The three are a, b and below.
  std::size_t total = 0;
  for (LONG c : kSceneCategories) total += f.scene->GetContainer(c).size();
  EXPECT_EQ(total, 3u);
}

TEST(Scene, PluginBasesAndEightDigitIdsPickTheirOwnRows) {
  // Types have to be registered before nodes of them are added. RegisterNodeType returns early for
  // an id it already knows, so registering one again is harmless.
  scene_fixture::RegisterNodeType(1399010, {kPluginConstraintId});
  scene_fixture::RegisterNodeType(1399011, {kPluginOperatorId});
  scene_fixture::RegisterNodeType(1399012, {kPluginForceId});
  scene_fixture::RegisterNodeType(1399013, {kPluginConstraintId, kPluginForceId});
  // This node type has the id of a factory row itself, whereas 1399012 reaches the same row only
  // through its base.
  scene_fixture::RegisterNodeType(kPluginForceId);
  scene_fixture::RegisterNodeType(13000141);
  struct Case {
    LONG nodeType;
    LONG wantType, wantCategory;
  };
  const Case cases[] = {
      {1399010, kTypePluginConstraint, kCategorySettings},
      {1399011, kTypePluginOperator, kCategoryOperator},
      {1399012, kTypePluginForce, kCategoryForce},
      {1399013, kTypePluginConstraint, kCategorySettings},  // the constraint base is asked first
      {kPluginForceId, kTypePluginForce, kCategoryForce},
      {13000141, kTypeForce_Coffee, kCategoryForce},
  };
  SceneFixture f;
  std::vector<BaseObject*> nodes;
  for (const Case& c : cases) nodes.push_back(f.AddNode(c.nodeType, "n"));
  f.Sync();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    iBase* obj = f.Obj(nodes[i]);
    ASSERT_NE(obj, nullptr) << cases[i].nodeType;
    EXPECT_EQ(obj->GetTypeId(), cases[i].wantType) << cases[i].nodeType;
    // The container is asked directly because Obj searches all categories and would not notice an
    // object filed under the wrong one.
    EXPECT_EQ(f.scene->GetContainer(cases[i].wantCategory).Find(nodes[i]), obj) << cases[i].nodeType;
  }
}

TEST(Scene, CreateObjectRefusals) {
  SceneFixture f;
  BaseObject* a = f.AddProbe("a");
  // A null host is refused even though the node type given has a factory row.
  EXPECT_FALSE(f.scene->CreateObject(nullptr, scene_fixture::kProbeNode));
  EXPECT_FALSE(f.scene->CreateObject(a, 1399999));  // not in the table
  EXPECT_TRUE(f.scene->CreateObject(a, scene_fixture::kProbeNode));
  iBase* first = f.Obj(a);
  EXPECT_FALSE(f.scene->CreateObject(a, scene_fixture::kProbeNode));  // already has an enabled one
  EXPECT_EQ(f.Obj(a), first);

  // Held by a disabled object: the new one is made, cannot be inserted, and is dropped.
  first->SetState(kStateEnabled, false);
  // The disabled object still occupies the host's place in the container, so the call fails and
  // the pointer check below shows that the old object was not replaced.
  EXPECT_FALSE(f.scene->CreateObject(a, scene_fixture::kProbeNode));
  EXPECT_EQ(f.Obj(a), first);

  // Without any factory nothing is made.
  TolumScene bare(f.root);
  // This scene stands over the same root and gets the same node type as the successful call above;
  // only SetFactory was not called on it.
  EXPECT_FALSE(bare.CreateObject(a, scene_fixture::kProbeNode));
}

TEST(Scene, CategoryNineAndOutOfRangeNumbersUseTheGeometryContainer) {
  SceneFixture f;
  // The type is set to 5 so that the lookup below can ask for it and show that the type filter
  // still works for objects stored through the fallback.
  BaseObject* a = f.AddProbe("a", {.category = kCategoryUnused, .type = 5});
  BaseObject* b = f.AddProbe("b", {.category = 0});
  f.Sync();
  EngineObjectMap& geometry = f.scene->GetContainer(kCategoryGeometry);
  EXPECT_EQ(geometry.size(), 2u);
  // Addresses are compared, so this proves one shared container and not merely equal contents.
  // Callers always get a usable map, even for -1 or 200.
  for (LONG c : {0, 9, 12, -1, 200}) EXPECT_EQ(&f.scene->GetContainer(c), &geometry) << c;
  EXPECT_EQ(&f.scene->GetContainerConst(9), &geometry);
  EXPECT_NE(f.scene->FindObject(a, kCategoryUnused, kDataBitAny, kDataBitAny, 5), nullptr);
  EXPECT_NE(f.scene->FindObject(b, kCategoryGeometry, kDataBitAny, kDataBitAny, kTypeAny), nullptr);

  struct Case {
    LONG category;
    bool known;
  };
  for (Case c : {Case{1, true}, Case{2, true}, Case{8, true}, Case{9, false}, Case{10, true}, Case{11, true},
                 Case{0, false}, Case{12, false}}) {
    // GetContainerEntry is the way to tell a real category from the fallback: both yield a map,
    // but known is false for 0, 9 and 12.
    TolumScene::ContainerEntry e = f.scene->GetContainerEntry(c.category);
    EXPECT_EQ(e.known, c.known) << c.category;
    if (!c.known) {
      EXPECT_EQ(e.map, &geometry) << c.category;
    }
  }
}

TEST(Scene, AddObjectRefusals) {
  SceneFixture f;
  BaseObject* a = f.AddProbe("a");
  auto* obj = new scene_fixture::ProbeObject(a, f.scene.get());
  auto* hostless = new scene_fixture::ProbeObject(nullptr, f.scene.get());
  EXPECT_FALSE(f.scene->AddObject(kCategoryOperator, nullptr));
  // Stricter than GetContainer, which answers 200 with the geometry container: adding under an
  // out-of-range category is refused.
  EXPECT_FALSE(f.scene->AddObject(200, obj));
  EXPECT_FALSE(f.scene->AddObject(kCategoryOperator, hostless));
  EXPECT_TRUE(f.scene->AddObject(kCategoryOperator, obj));
  // The same object a second time is refused, because its host already has an entry in that
  // container.
  EXPECT_FALSE(f.scene->AddObject(kCategoryOperator, obj));
  // A refused object stays with the caller, so it is deleted here. The accepted obj now belongs to
  // the scene and must not be deleted.
  delete hostless;
}

// Filters are bit numbers, not masks: flags 0x2 is bit 1, 0x4 is bit 2, and 0x402 is bits 10 and
// 1. The value 31 switches a bit filter off and 2000 switches the type filter off. When both bits
// are given, both must be set, so prop passes 10 with 1 but fails 10 with 2.
TEST(Scene, FindObjectFilters) {
  SceneFixture f;
  BaseObject* scalar = f.AddProbe("scalar", {.category = kCategoryChannel, .type = 49, .flags = 0x2});
  BaseObject* vector = f.AddProbe("vector", {.category = kCategoryChannel, .type = 50, .flags = 0x4});
  BaseObject* prop = f.AddProbe("prop", {.category = kCategoryParticle, .type = 73, .flags = 0x402});
  // No flags are set here, so the row asking for bit 8 fails on the bit and not on category 100,
  // which searches everywhere.
  BaseObject* settings = f.AddProbe("settings", {.category = kCategorySettings, .type = 56});
  f.Sync();
  struct Case {
    BaseObject* host;
    LONG category, bitA, bitB, type;
    BaseObject* want;  // the host of the object expected, or null
  };
  const Case cases[] = {
      {scalar, 1, 31, 31, 2000, scalar},
      {scalar, 1, 1, 31, 2000, scalar},
      {scalar, 1, 2, 31, 2000, nullptr},
      {scalar, 1, 31, 1, 2000, scalar},
      {scalar, 1, 31, 31, 49, scalar},
      {scalar, 1, 31, 31, 50, nullptr},
      {scalar, 4, 31, 31, 2000, nullptr},   // another category
      {vector, 1, 2, 31, 50, vector},
      {prop, 6, 10, 1, 2000, prop},
      {prop, 6, 10, 2, 2000, nullptr},
      {prop, 6, 31, 31, 73, prop},
      {prop, 99, 10, 31, 73, prop},         // every category
      {settings, 12, 31, 31, 2000, settings},
      {settings, 12, 31, 31, 57, nullptr},
      {settings, 100, 8, 31, 2000, nullptr},
      {nullptr, 1, 31, 31, 2000, nullptr},
      {nullptr, 12, 31, 31, 2000, nullptr},
  };
  for (const Case& c : cases) {
    const iBase* got = f.scene->FindObject(c.host, c.category, c.bitA, c.bitB, c.type);
    // Cases name the expected host because the objects exist only after Sync; Obj translates the
    // host into its object here.
    EXPECT_EQ(got, c.want ? f.Obj(c.want) : nullptr)
        << (c.host ? c.host->GetName().c_str() : "null") << " c" << c.category << " a" << c.bitA << " b" << c.bitB
        << " t" << c.type;
    // The const variant has to return the very same object for every row.
    EXPECT_EQ(f.scene->FindObjectConst(c.host, c.category, c.bitA, c.bitB, c.type), got);
  }
}

TEST(Scene, SwitchedOffNodeKeepsItsObjectButDisappearsFromLookups) {
  SceneFixture f;
  // The stage bit matters: without it the stage 5 collection further down would be empty even for
  // an enabled object and would prove nothing.
  BaseObject* a = f.AddProbe("a", {.category = kCategoryChannel, .stageMask = 1 << 5});
  f.Sync();
  f.SyncDirty();
  iBase* obj = f.Obj(a);
  ASSERT_NE(f.scene->FindObject(a, kCategoryAll, kDataBitAny, kDataBitAny, kTypeAny), nullptr);

  a->SetDeformMode(FALSE);
  // SyncDirty comes first so that the object notices its host is off. The Sync after it must then
  // neither remove the object nor make another.
  f.SyncDirty();
  f.Sync();
  EXPECT_EQ(f.Obj(a), obj);  // kept
  EXPECT_FALSE(obj->HasState(kStateEnabled) || obj->HasState(kStateDirty) || obj->HasState(kStateMarked));
  EXPECT_EQ(f.scene->FindObject(a, kCategoryChannel, kDataBitAny, kDataBitAny, kTypeAny), nullptr);
  EXPECT_EQ(f.scene->FindObject(a, kCategoryAll, kDataBitAny, kDataBitAny, kTypeAny), nullptr);
  EXPECT_EQ(TolumScene::FindInContainer(a, f.scene->GetContainer(kCategoryChannel)), nullptr);
  std::vector<iBase*> out;
  // Both collectors append to the same list, so the single emptiness check afterwards covers the
  // two of them.
  CollectObjects(f.scene.get(), nullptr, out, kCategoryAll, kDataBitAny, kTypeAny, kDataBitAny, true, kDataBitAny);
  f.scene->CollectStageObjects(5, out, false);
  EXPECT_TRUE(out.empty());

  a->SetDeformMode(TRUE);
  f.Sync();
  f.SyncDirty();
  // Getting the same pointer back shows that the kept object was enabled again and not rebuilt.
  EXPECT_EQ(f.scene->FindObject(a, kCategoryChannel, kDataBitAny, kDataBitAny, kTypeAny), obj);
}

TEST(Scene, PurgeDropsObjectsOfNodesThatLeftTheSubtreeOrWereDeleted) {
  SceneFixture f;
  BaseObject* group = f.AddNode(Onull, "group");
  BaseObject* moved = f.AddProbe("moved");
  BaseObject* deeper = f.AddProbe("deeper");
  BaseObject* deleted = f.AddProbe("deleted", {}, group);
  BaseObject* child = f.AddProbe("child", {}, deleted);
  BaseObject* stays = f.AddProbe("stays");
  f.Sync();
  for (BaseObject* op : {moved, deeper, deleted, child, stays}) ASSERT_NE(f.Obj(op), nullptr);

  // The node is unlinked from its old place before it is inserted at the new one.
  moved->Remove();
  f.doc.doc()->InsertObject(moved, nullptr, nullptr);  // now beside the root
  deeper->Remove();
  f.doc.doc()->InsertObject(deeper, group, nullptr);    // still below the root
  BaseObject::Free(deleted);                            // with its child
  f.scene->PurgeObjects(f.doc.doc());

  EXPECT_EQ(f.Obj(moved), nullptr);
  EXPECT_NE(f.Obj(deeper), nullptr);
  EXPECT_NE(f.Obj(stays), nullptr);
  std::size_t total = 0;
  for (LONG c : kSceneCategories) total += f.scene->GetContainer(c).size();
  // The total stands in for lookups of deleted and child, whose pointers no longer refer to live
  // nodes. Only deeper and stays remain.
  EXPECT_EQ(total, 2u);

  // A node moved back in gets a new object at the next sync.
  moved->Remove();
  f.doc.doc()->InsertObject(moved, f.root, nullptr);
  f.Sync();
  EXPECT_NE(f.Obj(moved), nullptr);

  // With the root deleted every object goes.
  BaseObject::Free(f.root);
  // Freeing the root took the nodes below it along, so no host of a stored object is left and the
  // purge has to empty the containers.
  f.scene->PurgeObjects(f.doc.doc());
  total = 0;
  for (LONG c : kSceneCategories) total += f.scene->GetContainer(c).size();
  EXPECT_EQ(total, 0u);
  f.Sync();  // a dead root is not walked
}

// Lower priorities come first and equal ones follow the category order, not the order of creation:
// op2 is added before ch2, yet ch2 is listed first. The probe called other has only stage 7 and
// must never show up.
TEST(Scene, StageObjectsInPriorityThenCategoryOrder) {
  SceneFixture f;
  const ULONG s5 = 1u << 5, s6 = 1u << 6;
  f.AddProbe("op2", {.category = kCategoryOperator, .stageMask = LONG(s5), .priority = 2});
  f.AddProbe("ch2", {.category = kCategoryChannel, .stageMask = LONG(s5), .priority = 2});
  f.AddProbe("force1", {.category = kCategoryForce, .stageMask = LONG(s5 | s6), .priority = 1});
  f.AddProbe("cache0", {.category = kCategoryCache, .stageMask = LONG(s5), .priority = 0});
  f.AddProbe("settings0", {.category = kCategorySettings, .stageMask = LONG(s5), .priority = 0});
  f.AddProbe("op0", {.category = kCategoryOperator, .stageMask = LONG(s6), .priority = 0});
  f.AddProbe("other", {.category = kCategoryOperator, .stageMask = 1 << 7});
  f.Sync();

  std::vector<iBase*> list;
  f.scene->CollectStageObjects(5, list, false);
  // settings0 has the stage bit as well but is left out, since a non-visual collection takes
  // caches and not settings.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"cache0", "force1", "ch2", "op2"}));
  // A second stage into the same list: everything collected so far is sorted again.
  f.scene->CollectStageObjects(6, list, false);
  // force1 has bits 5 and 6 and appears twice, because collecting does not remove duplicates.
  // cache0 stays ahead of op0 at equal priority because it was already in the list.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"cache0", "op0", "force1", "force1", "ch2", "op2"}));

  list.clear();
  f.scene->CollectStageObjects(5, list, true);  // visual: no caches, settings and emission instead
  EXPECT_EQ(Names(list), (std::vector<std::string>{"settings0", "force1", "ch2", "op2"}));

  list.clear();
  // The probes use stages 5 to 7 only, so a stage number as high as 40 must match none of them.
  f.scene->CollectStageObjects(40, list, false);
  EXPECT_TRUE(list.empty());
}

// Priority order, except that an object may refuse to run before given partners.
class Picky : public iBase {
 public:
  Picky(const char* name, LONG priority) {
    name_ = name;
    priority_ = priority;
  }
  // A partner listed in never wins over priority; for anyone else the normal iBase order decides.
  // Two objects that name each other therefore both answer no.
  bool RunsBefore(const iBase& other) const override {
    return std::find(never.begin(), never.end(), &other) == never.end() && iBase::RunsBefore(other);
  }
  // Borrowed pointers, filled in after construction because two objects may have to name each
  // other.
  std::vector<const iBase*> never;
};

// Runs before exactly one other object.
struct Cycle : iBase {
  explicit Cycle(const char* n) { name_ = n; }
  bool RunsBefore(const iBase& other) const override { return &other == beats; }
  // While this is null the object runs before nobody, since no address of an object equals null.
  const iBase* beats = nullptr;
};

TEST(Scene, SortToleratesContradictoryAnswers) {
  // a and b each refuse to run before the other, so neither order holds for them; x, y and z
  // form a cycle.
  Picky a("a", 3), b("b", 1), c("c", 2), d("d", 0);
  a.never = {&b};
  b.never = {&a};
  Cycle x("x"), y("y"), z("z");
  x.beats = &y;
  y.beats = &z;
  z.beats = &x;

  struct Case {
    std::vector<iBase*> in;
    std::vector<std::string> want;  // what insertion by RunsBefore gives
  };
  // The orders follow from inserting each element from the back and stopping at the first one it
  // does not run before. In the first row b stays behind a, c stops at b, and d with priority 0
  // passes all three, giving d, a, b, c. In the third row z stops at y and never gets to x,
  // although it would run before x.
  const Case cases[] = {
      {{&a, &b, &c, &d}, {"d", "a", "b", "c"}},
      {{&b, &a, &c}, {"b", "c", "a"}},
      {{&x, &y, &z}, {"x", "y", "z"}},
      {{&z, &y, &x}, {"y", "z", "x"}},
  };
  for (const Case& k : cases) {
    std::vector<iBase*> list = k.in;
    SortByRunsBefore(list);
    EXPECT_EQ(Names(list), k.want);
  }

  // Long lists (merged) end with every object kept, whatever the answers.
  std::vector<Cycle> ring;
  for (int i = 0; i < 100; ++i) ring.emplace_back("r");
  // Addresses are taken only after the ring is complete, because growing the vector moves its
  // elements. As 37 and 100 share no factor, every index is hit exactly once: 0 points to 11, 1 to
  // 48, and none points to itself.
  for (int i = 0; i < 100; ++i) ring[i].beats = &ring[(i * 37 + 11) % 100];
  std::vector<iBase*> list;
  for (Cycle& r : ring) list.push_back(&r);
  std::vector<iBase*> sorted = list;
  SortByRunsBefore(sorted);
  // Both lists are put into address order, so the comparison checks that no object was lost or
  // doubled and ignores the order the sort chose. std::less gives a total order even for pointers
  // into unrelated objects.
  std::sort(sorted.begin(), sorted.end(), std::less<>());
  std::sort(list.begin(), list.end(), std::less<>());
  EXPECT_EQ(sorted, list);
}

TEST(Scene, LongListsSortStablyByPriority) {
  std::vector<std::unique_ptr<Picky>> objects;
  std::vector<iBase*> list;
  for (int i = 0; i < 150; ++i) {
    // Priorities repeat as 0, 2, 4, 1, 3, which puts 30 objects on each level and leaves the input
    // far from sorted.
    objects.push_back(std::make_unique<Picky>("p", (i * 7) % 5));
    // The tag records the original position, which lets the check below see whether equal
    // priorities kept their order.
    objects.back()->SetTag(i);
    list.push_back(objects.back().get());
  }
  SortByRunsBefore(list);
  for (std::size_t i = 1; i < list.size(); ++i) {
    ASSERT_LE(list[i - 1]->GetPriority(), list[i]->GetPriority());
    if (list[i - 1]->GetPriority() == list[i]->GetPriority()) {
      ASSERT_LT(list[i - 1]->GetTag(), list[i]->GetTag());
    }
  }
}

TEST(Scene, CollectObjectsModesAndFilters) {
  SceneFixture f;
  BaseObject* s1 = f.AddProbe("s1", {.category = kCategoryChannel, .type = 49, .flags = 0x2});
  BaseObject* v1 = f.AddProbe("v1", {.category = kCategoryChannel, .type = 50, .flags = 0x4});
  BaseObject* sv = f.AddProbe("sv", {.category = kCategoryChannel, .type = 50, .flags = 0x6});
  BaseObject* all = f.AddProbe("all", {.category = kCategoryChannel, .type = 46, .flags = 31});
  BaseObject* c1 = f.AddProbe("c1", {.category = kCategorySettings, .type = 22, .flags = 0x100});
  BaseObject* c2 = f.AddProbe("c2", {.category = kCategorySettings, .type = 18, .flags = 0x100});
  BaseObject* k = f.AddProbe("k", {.category = kCategorySettings, .type = 57});
  BaseObject* off = f.AddProbe("off", {.category = kCategoryChannel, .type = 49, .flags = 0x2});
  f.Sync();
  // Switched off on the object and not on the host. No later Sync or SyncDirty runs in this test,
  // so it stays off and must be missing from every result.
  f.Obj(off)->SetState(kStateEnabled, false);

  struct Filter {
    LONG category;
    ULONG mask;
    LONG type, bitA, bitB;
    std::vector<std::string> want;
  };
  // Flags of exactly 31 mean any kind of data, so the probe called all passes the bit filters. It
  // does not pass the exact mask 0x4, and neither does sv with 0x6.
  const Filter filters[] = {
      {1, 31, 2000, 31, 31, {"s1", "v1", "sv", "all"}},  // every enabled object
      {1, 31, 2000, 1, 31, {"s1", "sv", "all"}},         // bit 1, or exactly 31
      {1, 31, 2000, 1, 2, {"sv", "all"}},
      {1, 0x4, 2000, 31, 31, {"v1"}},                    // exactly 0x4
      {1, 0x4, 2000, 1, 31, {"s1", "v1", "sv", "all"}},  // exactly 0x4, or bit 1
      {1, 31, 50, 31, 31, {"v1", "sv"}},
      {11, 0x100, 2000, 31, 31, {"c1", "c2"}},
      {12, 31, 2000, 31, 31, {"s1", "v1", "sv", "all", "c1", "c2", "k"}},
      {12, 0x100, 18, 31, 31, {"c2"}},
      {4, 31, 2000, 31, 31, {}},
  };
  for (const Filter& x : filters) {
    std::vector<iBase*> out;
    // With a null list the include flag has nothing to select from, and the whole category is
    // collected.
    CollectObjects(f.scene.get(), nullptr, out, x.category, x.mask, x.type, x.bitA, true, x.bitB);
    EXPECT_EQ(Names(out), x.want) << "c" << x.category << " m" << x.mask << " t" << x.type << " a" << x.bitA;
  }

  // Lists: include keeps list order and skips entries without an object or from another document.
  hostkit::DocFixture elsewhere;
  BaseObject* foreign = elsewhere.Add(scene_fixture::kProbeNode, "foreign");
  BaseObject* holder = f.AddNode(Onull, "holder");
  InExcludeData* list = hostkit::AddToList(holder, 1000, c2);
  // The list now holds c2, foreign, holder, off, k, all, c1. Four of these have an enabled object
  // in this scene, and their order differs from the container order, so the result shows which
  // order was used.
  for (BaseObject* op : {foreign, holder, off, k, all, c1}) list->InsertObject(op, 0);
  std::vector<iBase*> out = {f.Obj(s1)};  // appended to, not cleared
  CollectObjects(f.scene.get(), list, out, kCategoryAll, 31, 2000, 31, true, 31);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"s1", "c2", "k", "all", "c1"}));

  out.clear();
  CollectObjects(f.scene.get(), list, out, kCategoryAll, 31, 2000, 31, false, 31);  // the list excludes
  // With the list as an exclusion, what remains comes in container order.
  EXPECT_EQ(Names(out), (std::vector<std::string>{"s1", "v1", "sv"}));

  out.clear();
  CollectConstraints(f.scene.get(), list, out);
  // Only the settings probes with flags 0x100 count as constraints; k is in the list too, but has
  // no flags. List order applies again.
  EXPECT_EQ(Names(out), (std::vector<std::string>{"c2", "c1"}));
  // A null scene adds nothing and leaves the entries already in the list alone.
  CollectConstraints(nullptr, list, out);
  CollectChannelPairs(nullptr, list, out);
  EXPECT_EQ(out.size(), 2u);

  out.clear();
  Scene::CollectLinkedObjects(f.scene.get(), nullptr, out);
  // Of the probes here only k, with type 57, is picked up.
  EXPECT_EQ(Names(out), (std::vector<std::string>{"k"}));
  (void)v1;
  (void)sv;
}

TEST(Scene, CollectMeshesWithExtraData) {
  SceneFixture f;
  f.AddProbe("plain", {.category = kCategoryGeometry, .type = 95, .flags = 0x1000});
  f.AddProbe("extra", {.category = kCategoryGeometry, .type = 95, .flags = 0x3000});
  f.AddProbe("any", {.category = kCategoryGeometry, .type = 95, .flags = 31});
  f.AddProbe("volume", {.category = kCategoryGeometry, .type = 77, .flags = 0x6000});
  f.Sync();
  std::vector<iBase*> out;
  f.scene->CollectMeshesWithExtraData(nullptr, out, true);
  // extra has bits 12 and 13, while plain lacks bit 13. The flags of any, 31, contain neither bit
  // but stand for all kinds of data. volume has another type and lacks bit 12.
  EXPECT_EQ(Names(out), (std::vector<std::string>{"extra", "any"}));
}

TEST(Scene, CountParticlesOfEveryGroup) {
  SceneFixture f;
  BaseObject* g1 = f.AddProbe("g1");
  BaseObject* g2 = f.AddProbe("g2");
  // It reports the type id of a group but is a plain probe, so code that cast by type id alone
  // would read particle data it does not have.
  f.AddProbe("group-like", {.category = kCategoryParticle, .type = kTypeParticleGroup});  // not a group
  auto* a = new ParticleGroup(g1, f.scene.get());
  auto* b = new ParticleGroup(g2, f.scene.get());
  // The scene takes over both groups here, which is why the test never deletes them.
  ASSERT_TRUE(f.scene->AddObject(kCategoryParticle, a));
  ASSERT_TRUE(f.scene->AddObject(kCategoryParticle, b));
  f.Sync();

  // The live count of a cell is its size less its free slots, summed over the group's factories: 5
  // - 2 plus 4 gives 7 for a, and 6 - 1 gives 5 for b. A missing list on either side has to be
  // tolerated.
  a->GetFactory(0)->cells[0].resize(5);
  a->GetFactory(0)->freeSlots[0] = 2;  // 3 live
  a->GetFactory(3)->cells[0].resize(4);
  a->GetFactory(3)->freeSlots.clear();  // no free list: 4 live
  b->GetFactory(2)->cells.clear();      // no particle list: 0
  b->GetFactory(0)->cells[0].resize(6);
  b->GetFactory(0)->freeSlots[0] = 1;   // 5 live
  EXPECT_EQ(TolumScene::CountGroupParticles(a), 7);
  EXPECT_EQ(TolumScene::CountGroupParticles(b), 5);
  EXPECT_EQ(TolumScene::CountGroupParticles(nullptr), 0);
  EXPECT_EQ(f.scene->CountParticles(), 12u);
}

TEST(Scene, HasChangesOnlyInStagesOneAndTwentyFour) {
  SceneFixture f;
  BaseObject* a = f.AddProbe("a");
  f.Sync();
  f.SyncDirty();  // new: dirty
  struct Case {
    LONG stage;
    bool want;
  };
  // The object is dirty throughout this loop, so the answer depends on the stage alone.
  for (Case c : {Case{0, false}, Case{1, true}, Case{5, false}, Case{24, true}}) {
    f.scene->SetStage(c.stage);
    EXPECT_EQ(f.scene->HasChanges(), c.want) << c.stage;
  }
  // The first SyncDirty saw a new object and left it dirty; the second finds nothing different and
  // clears that.
  f.SyncDirty();  // unchanged now
  f.scene->SetStage(1);
  EXPECT_FALSE(f.scene->HasChanges());
  f.Obj(a)->MarkDirty(false);
  EXPECT_TRUE(f.scene->HasChanges());
  f.Obj(a)->SetState(kStateEnabled, false);
  // The object was dirty a moment ago, but a disabled one does not count as a change.
  EXPECT_FALSE(f.scene->HasChanges());
}

TEST(Scene, CopiedSceneOwnsClonesOfItsObjects) {
  SceneFixture f;
  BaseObject* ch = f.AddProbe("ch", {.category = kCategoryChannel});
  BaseObject* force = f.AddProbe("force", {.category = kCategoryForce});
  BaseObject* settings = f.AddProbe("settings", {.category = kCategorySettings});
  f.Sync();
  ASSERT_TRUE(f.scene->BuildIsoDensity());

  auto copy = std::make_unique<TolumScene>(*f.scene);
  iBase* chCopy = copy->GetContainer(kCategoryChannel).Find(ch);
  ASSERT_NE(chCopy, nullptr);
  EXPECT_NE(chCopy, f.Obj(ch));
  // The back pointers must lead to the copy. If they still led to the source, they would dangle
  // once it is destroyed below.
  EXPECT_EQ(chCopy->GetScene(), copy.get());
  EXPECT_EQ(chCopy->GetFrameTime(), &copy->GetFrameTime());
  EXPECT_EQ(static_cast<iObject*>(chCopy)->GetParticleGroup().GetScene(), copy.get());
  EXPECT_NE(copy->GetContainer(kCategorySettings).Find(settings), nullptr);
  EXPECT_EQ(copy->GetContainer(kCategoryForce).Find(force), nullptr);  // forces start empty
  ASSERT_NE(copy->GetIsoDensity(), nullptr);
  EXPECT_NE(copy->GetIsoDensity(), f.scene->GetIsoDensity());
  // The clone is a separate object but still refers to the same host node, as the copy shares the
  // document with the source.
  EXPECT_EQ(copy->GetIsoDensity()->GetHostObject(), f.root);

  f.scene.reset();  // the copy keeps working on its own objects
  EXPECT_EQ(copy->FindObject(ch, kCategoryChannel, kDataBitAny, kDataBitAny, kTypeAny), chCopy);
  EXPECT_TRUE(copy->FreeObjects());
  EXPECT_TRUE(copy->GetContainer(kCategoryChannel).empty());
}

TEST(Scene, ContainersKeepInsertionOrderThroughPurges) {
  SceneFixture f;
  std::vector<BaseObject*> nodes;
  // Every third node is a force: 67 forces at 0, 3 up to 198, and 133 operators. Mixing them shows
  // that each container keeps its own order.
  for (int i = 0; i < 200; ++i)
    nodes.push_back(f.AddProbe("n", {.category = i % 3 ? kCategoryOperator : kCategoryForce}));
  f.Sync();
  auto order = [&](LONG category) {
    std::vector<BaseObject*> hosts;
    for (const auto& [host, obj] : f.scene->GetContainer(category)) {
      // The key of an entry must always be the host of the object stored under it.
      EXPECT_EQ(obj->GetHostObject(), host);
      hosts.push_back(host);
    }
    return hosts;
  };
  std::vector<BaseObject*> operators;
  for (int i = 0; i < 200; ++i)
    if (i % 3) operators.push_back(nodes[i]);
  EXPECT_EQ(order(kCategoryOperator), operators);  // the order of the walk that made them

  // The expected list is trimmed before the nodes are freed, while their pointers are still valid
  // to compare. These two are the first and the last operator, so the purge is tested at both
  // ends.
  std::erase(operators, nodes[1]);
  std::erase(operators, nodes[199]);
  for (int i : {1, 3, 199}) BaseObject::Free(nodes[i]);
  f.scene->PurgeObjects(f.doc.doc());
  EXPECT_EQ(order(kCategoryOperator), operators);
  for (BaseObject* op : operators) {
    // Finding each survivor by host after the purge shows that lookup still agrees with the order
    // once entries have been removed.
    EXPECT_EQ(f.scene->GetContainer(kCategoryOperator).Find(op)->GetHostObject(), op);
    EXPECT_NE(f.scene->FindObject(op, kCategoryAll, kDataBitAny, kDataBitAny, kTypeAny), nullptr);
  }
  // Of the 67 forces only the one at index 3 was freed.
  EXPECT_EQ(f.scene->GetContainer(kCategoryForce).size(), 66u);
}

TEST(Scene, IsoDensityReadsTheRootSettings) {
  SceneFixture f;
  EXPECT_EQ(f.scene->GetIsoDensity(), nullptr);
  ASSERT_TRUE(f.scene->BuildIsoDensity());
  ParticleIsoDensity* iso = f.scene->GetIsoDensity();
  // A repeated call must report success as well, and the pointer saved before it shows that
  // nothing was rebuilt.
  ASSERT_TRUE(f.scene->BuildIsoDensity());
  EXPECT_EQ(f.scene->GetIsoDensity(), iso);  // built once
  EXPECT_EQ(iso->GetHostObject(), f.root);
  EXPECT_EQ(f.Obj(f.root), nullptr);         // owned apart from the containers
}

}  // namespace
