// "Particle Geometry" in a document with a scene root, a particle group and a cube under the node:
// its defaults, the objects it places at the engine node's records (copies, instances, variants of a
// stand-in variant generator under 1300164), when it builds and when it keeps its cache.
#include "nodes/particle_geometry_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "constraints/constraint_per_particle.h"
#include "constraints/particle_constraint_nodes.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "host/modeling.h"
#include "host/popup_menu.h"
#include "host/render.h"
#include "host/value_tag.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodes/multi_variance.h"
#include "nodes/particle_group_node.h"
#include "operators/pop_geometry.h"
#include "particles/tolum_particle.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;
using Record = POP_Geometry::InstanceRecord;

constexpr LONG kFps = 30;
// Equal to the type a new geometry node selects by default, so the tests need not set the type on
// the node.
constexpr LONG kLiquid = 2;

// The variant generator until it is built: an object that holds its variants as children.
struct VariantsStandIn final : ObjectData {
  // Writes the mode and seed the variant choice reads from this container; the variant test
  // replaces both with its own values.
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetLong(MULTIVARIANCE_MODE, 0);
    bc->SetLong(MULTIVARIANCE_SEED, 2341);
    return TRUE;
  }
};

const EngineClassRow kRows[] = {
    {ID_TLPARTICLEGROUP, MakeEngineObject<ParticleGroup>},
    {ID_TLPOPGEOMETRY, MakeEngineObject<POP_Geometry>},
    {ID_TLPCONSTRAINT_ATTRIBUTE, MakeEngineObject<ParticleConstraint_Attribute>},
};

// Compares the offset and the three axes one by one, so a wrong turn or scale is caught even when
// the object stands in the right place.
void ExpectSameMatrix(const Matrix& got, const Matrix& want, const std::string& what) {
  const Vector g[] = {got.off, got.v1, got.v2, got.v3}, w[] = {want.off, want.v1, want.v2, want.v3};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(Len(g[k] - w[k]), 0.0, 1e-9) << what << ", vector " << k;
}

// Each test gets its own document with a group linked to a geometry node and a cube below it, the
// least that makes the node build. The tests then change one thing and look at the node's cache or
// call its data directly.
class GeometryNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    types = std::make_unique<hostkit::NodeTypeScope>(std::initializer_list<LONG>{
        kSceneRootType, ID_TOLUM_SCENE_HOOK, ID_TLPARTICLEGROUP, ID_TLPOPGEOMETRY, ID_TLPCONSTRAINT_ATTRIBUTE,
        ID_MULTIVARIANCE});
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPARTICLEGROUP, NodeKind::Object,
                                          hostkit::AllocData<C4D_ParticleGroup_Object>, 0, TRUE));
    // The generator flag makes the host ask this node for virtual objects and keep the answer as
    // its cache, which most tests read.
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPOPGEOMETRY, NodeKind::Object,
                                          hostkit::AllocData<C4D_Operator_Geometry_Object>, OBJECT_GENERATOR, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPCONSTRAINT_ATTRIBUTE, NodeKind::Object,
                                          hostkit::AllocData<C4D_Constraint_Particle_Attribute_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_MULTIVARIANCE, NodeKind::Object, hostkit::AllocData<VariantsStandIn>));
  }
  static void TearDownTestSuite() { types.reset(); }
  void SetUp() override {
    hostimpl::ClearPopups();
    // Saved before the test's own factory replaces it, so TearDown can restore the global one
    // while `factory_` still exists.
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    f.doc()->SetFps(kFps);
    root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(10.0));
    hostkit::SetParam(root, kRootScale, GeData(2.0));
    hostkit::SetParam(root, kRootCellSize, GeData(1.0));
    group = f.Add(ID_TLPARTICLEGROUP, "group", root);
    node = f.Add(ID_TLPOPGEOMETRY, "geometry", root);
    hostkit::SetLinkParam(node, TLPOPGEOMETRY_SOURCE, group);
    // Replaces the default of 0.5, so the tests work with placements that have no scale variation.
    hostkit::SetParam(node, TLPOPGEOMETRY_SCALE_VARIATION, GeData(0.0));
    cube = f.Add(Ocube, "cube", node);
    // Sides of 2 around the origin put the corners at plus and minus 1, so their mean is the
    // cube's centre. The point check in the placement test depends on that.
    hostkit::SetParam(cube, PRIM_CUBE_LEN, GeData(Vector(2.0)));
  }
  void TearDown() override {
    hostimpl::ClearPopups();
    InstallEngineFactory(previous_);
  }

  static C4D_Operator_Geometry_Object* Data(BaseObject* op) {
    return dynamic_cast<C4D_Operator_Geometry_Object*>(op->GetNodeData());
  }
  TolumScene* Scene() const { return GetSceneOfNode(node); }
  // Null until the document has been stepped, since the engine object is only found through the
  // scene.
  POP_Geometry* Engine() const {
    TolumScene* s = Scene();
    return s ? dynamic_cast<POP_Geometry*>(s->FindObject(node, kCategoryAll, kDataBitAny, kDataBitAny, kTypeAny))
             : nullptr;
  }
  // Frame 0 makes the engine objects; `count` liquid particles join, every third one not alive
  // when `someDead`; frame 1 places them and builds the cache.
  void RunWithParticles(int count, bool someDead = false) {
    ASSERT_TRUE(f.Step());
    TolumScene* s = Scene();
    ASSERT_NE(s, nullptr);
    auto* engine = dynamic_cast<ParticleGroup*>(s->FindObject(group, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny));
    ASSERT_NE(engine, nullptr);
    // Position and velocity vary with i so that no two particles share a placement. Particle 4,
    // for example, stands at (1.5, 1.125, -0.5) and moves with (0, 1, 1).
    for (int i = 0; i < count; ++i) {
      TolumParticle* p = engine->NewParticle(kLiquid);
      p->position = Vec3D<double>(0.5 + 0.25 * i, 1.0 + 0.125 * (i % 3), -0.5);
      p->velocity = Vec3D<double>(0.0, 1.0, 0.25 * i);
      // Clears the flag for i = 1, 4, 7 and so on; with six particles that leaves 0, 2, 3 and 5
      // alive.
      if (someDead && i % 3 == 1) p->flags &= std::uint16_t(~ParticleFlag::Alive);
    }
    // The time has to move before the second step, because the scene's new frame is what places
    // the particles that joined after the first one.
    f.doc()->SetTime(BaseTime(1, kFps));
    ASSERT_TRUE(f.Step());
    ASSERT_NE(Engine(), nullptr);
  }
  // Objects of the cache root after the empty null, in order.
  std::vector<BaseObject*> AfterTheEmptyNull() const {
    std::vector<BaseObject*> out;
    // A missing cache and an empty polygon object both have no first child, so either gives an
    // empty list and not a failure.
    BaseObject* first = node->GetCache() ? node->GetCache()->GetDown() : nullptr;
    if (!first) return out;
    EXPECT_EQ(first->GetType(), Onull);
    EXPECT_EQ(first->GetDown(), nullptr) << "the first null is empty";
    for (BaseObject* c = first->GetNext(); c; c = c->GetNext()) out.push_back(c);
    return out;
  }

  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  // Stands before `f` so that it is destroyed after the document whose engine objects it made.
  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* group = nullptr;
  BaseObject* node = nullptr;
  BaseObject* cube = nullptr;
};

// Uses plain numbers for the ids, so a renumbered parameter fails here even if the node and its
// description still agree. Each fallback differs from the value expected.
TEST_F(GeometryNode, InitWritesItsDefaultsThenTheNodeBase) {
  // A new node, because SetUp has already changed the source and the scale variation of the
  // fixture's own.
  BaseObject* fresh = f.Add(ID_TLPOPGEOMETRY, "fresh");
  const BaseContainer* bc = fresh->GetDataInstance();
  EXPECT_EQ(bc->GetLink(1000, f.doc()), nullptr);
  EXPECT_EQ(bc->GetLink(1002, f.doc()), nullptr);
  const std::pair<LONG, LONG> ints[] = {{1004, 2}, {1005, 2}, {1006, 3}, {1021, 0}, {TLBASE_STAGE, 0}};
  for (const auto& [id, v] : ints) EXPECT_EQ(bc->GetLong(id, -1), v) << id;
  const std::pair<LONG, Real> reals[] = {{1008, 0.5}, {1010, 0.0}, {1012, 0.0}, {1019, 0.0}, {1020, 0.0}};
  for (const auto& [id, v] : reals) EXPECT_EQ(bc->GetReal(id, -1.0), v) << id;
  const std::pair<LONG, Vector> vectors[] = {{1007, Vector(1.0)}, {1009, Vector(1.0)}, {1011, Vector()}};
  for (const auto& [id, v] : vectors) EXPECT_EQ(bc->GetVector(id, Vector(-1.0)), v) << id;
  EXPECT_EQ(bc->GetBool(1017, TRUE), FALSE);
  EXPECT_EQ(bc->GetBool(1018, FALSE), TRUE);
  // The lists must be present and empty; a null here would mean Init had left the entry out, which
  // the engine treats differently.
  for (LONG id : {1013, 1015}) {
    const auto* list = static_cast<const InExcludeData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
    ASSERT_NE(list, nullptr) << id;
    EXPECT_EQ(list->GetObjectCount(), 0) << id;
  }
}

// Moved and turned, the generator still puts each cube exactly at its record, for every output
// kind; the cubes' points in the current state lie around the records' offsets.
TEST_F(GeometryNode, EachObjectStandsAtItsRecordsWorldPlacementWhereverTheGeneratorIs) {
  // Moving and turning both the node and its parent makes the node's global matrix differ from its
  // local one, so inverting the wrong one would show.
  node->SetMl(MatrixMove(Vector(3, -2, 7)) * MatrixRotY(0.7) * MatrixRotX(-0.3));
  root->SetMl(MatrixMove(Vector(-1, 0, 4)));
  RunWithParticles(4);
  const std::vector<Record>& records = Engine()->GetInstanceRecords();
  ASSERT_EQ(records.size(), 4u);
  for (const LONG output : {0, 1, 2}) {
    SCOPED_TRACE("output " + std::to_string(output));
    hostkit::SetParam(node, TLPOPGEOMETRY_OUTPUT, GeData(output));
    // The time stays the same; the changed output parameter alone makes the node rebuild.
    ASSERT_TRUE(f.Step());
    std::vector<BaseObject*> objects = AfterTheEmptyNull();
    if (output > 0) {
      ASSERT_FALSE(objects.empty());
      EXPECT_EQ(objects.front()->GetName(), "cube") << "the instance target comes first";
      // The target is removed from the list so that object i lines up with record i for all three
      // output kinds.
      objects.erase(objects.begin());
    }
    ASSERT_EQ(objects.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      BaseObject* o = objects[i];
      EXPECT_EQ(o->GetType(), output == 0 ? Ocube : Oinstance) << i;
      EXPECT_EQ(o->GetUniqueIP(), records[i].id) << i;
      // Combining the generator's global matrix with the object's local one gives the world
      // placement, which must be the record's matrix unchanged.
      ExpectSameMatrix(node->GetMg() * o->GetMl(), records[i].m, "object " + std::to_string(i));
      if (output > 0) {
        EXPECT_EQ(o->GetDataInstance()->GetLink(INSTANCEOBJECT_LINK, f.doc()), node->GetCache()->GetDown()->GetNext());
        EXPECT_EQ(o->GetDataInstance()->GetBool(INSTANCEOBJECT_RENDERINSTANCE), output == 2);
      }
    }
    // Resolves the generator and its instances into one polygon object, which tests the geometry
    // itself and not just the matrices. The caller owns it, hence the Free at the end of the loop.
    BaseObject* state = hostkit::CurrentState(f.doc(), node);
    auto* poly = dynamic_cast<PolygonObject*>(state);
    ASSERT_NE(poly, nullptr);
    // Each cube has 8 points, so four records give 32 points as copies and 40 as instances, where
    // the first 8 belong to the target.
    const LONG skip = output > 0 ? 8 : 0;  // the target's own cube, where the child stands
    ASSERT_EQ(poly->GetPointCount(), skip + 8 * LONG(records.size()));
    for (std::size_t i = 0; i < records.size(); ++i) {
      Vector centre;
      // Sums the 8 corners of cube i in the parent space of the result; an eighth of the sum is
      // the centre, which must fall on the record's offset.
      for (LONG k = 0; k < 8; ++k) centre += poly->GetMl() * poly->GetPointR()[skip + 8 * LONG(i) + k];
      EXPECT_NEAR(Len(centre * 0.125 - records[i].m.off), 0.0, 1e-9) << i;
    }
    BaseObject::Free(state);
  }
}

TEST_F(GeometryNode, RejectedParticlesGetNoObjectAndATag5636IsCopiedOn) {
  BaseObject* alive = f.Add(ID_TLPCONSTRAINT_ATTRIBUTE, "alive", root);
  hostkit::SetParam(alive, ParticleConstraint_Attribute::kParamBit, GeData(LONG(0)));
  // Listed on the geometry node, not on the group, so the particles stay in the group and are
  // turned away only when this node places them.
  hostkit::AddToList(node, TLBASE_CONSTRAINTS, alive);
  cube->MakeTag(Tvalue)->GetDataInstance()->SetReal(VALUETAG_VALUE, 0.75);
  hostkit::SetParam(node, TLPOPGEOMETRY_OUTPUT, GeData(LONG(1)));
  RunWithParticles(6, true);
  const std::vector<Record>& records = Engine()->GetInstanceRecords();
  // The records may hold negative indices for rejected particles, so the expected objects come
  // from the filtered list and not from the record count.
  std::vector<std::int32_t> placed;
  for (const Record& r : records)
    if (r.id >= 0) placed.push_back(r.id);
  ASSERT_EQ(placed.size(), 4u) << "particles 1 and 4 are not alive";
  std::vector<BaseObject*> objects = AfterTheEmptyNull();
  // One more than the particles placed: in instance mode the target cube comes first, which is
  // also why the loop reads `objects[i + 1]`.
  ASSERT_EQ(objects.size(), 1 + placed.size());
  for (std::size_t i = 0; i < placed.size(); ++i) {
    BaseObject* o = objects[i + 1];
    EXPECT_EQ(o->GetUniqueIP(), placed[i]);
    ASSERT_NE(o->GetTag(Tvalue), nullptr);
    EXPECT_EQ(o->GetTag(Tvalue)->GetDataInstance()->GetReal(VALUETAG_VALUE), 0.75);
    // Asking for a second tag of the type proves there is exactly one.
    EXPECT_EQ(o->GetTag(Tvalue, 1), nullptr);
  }

  hostkit::SetParam(node, TLPOPGEOMETRY_OUTPUT, GeData(LONG(0)));
  ASSERT_TRUE(f.Step());
  objects = AfterTheEmptyNull();
  ASSERT_EQ(objects.size(), placed.size());
  // Copies take another path than instances: the tag arrives with the clone, and the build must
  // not add a second.
  EXPECT_EQ(objects[0]->GetTag(Tvalue, 1), nullptr) << "a copy carries the source's tag once";
}

// Copies place the first child whatever follows it; instances keep a copy of the second child too.
TEST_F(GeometryNode, OnlyTheFirstChildIsPlacedAndInstancesKeepTheSecond) {
  // Added after the cube, so it is the second child and must never be placed on a particle.
  BaseObject* second = f.Add(Onull, "second", node);
  RunWithParticles(2);
  hostkit::SetParam(node, TLPOPGEOMETRY_OUTPUT, GeData(LONG(0)));
  ASSERT_TRUE(f.Step());
  std::vector<BaseObject*> objects = AfterTheEmptyNull();
  ASSERT_EQ(objects.size(), 2u);
  for (BaseObject* o : objects) EXPECT_EQ(o->GetName(), "cube");
  hostkit::SetParam(node, TLPOPGEOMETRY_OUTPUT, GeData(LONG(1)));
  ASSERT_TRUE(f.Step());
  objects = AfterTheEmptyNull();
  // The copies of both children and then one instance for each of the two particles.
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[0]->GetName(), "cube");
  EXPECT_EQ(objects[1]->GetName(), "second");
  EXPECT_NE(objects[1], second) << "a copy";
}

// A first child of the variant type: its children are copied under the root in order and every
// particle's instance points at the variant the choice gives for the particle's index, the same on
// every rebuild; an index outside the variants leaves the particle without an object.
TEST_F(GeometryNode, AVariantSourcePicksTheSameVariantPerIndexOnEveryRebuild) {
  BaseObject* variants = BaseObject::Alloc(ID_MULTIVARIANCE);
  ASSERT_NE(variants, nullptr);
  variants->SetName("variants");
  // Inserted without a predecessor, so it lands before the cube and becomes the first child, the
  // only one the generator tests for the variant type.
  f.doc()->InsertObject(variants, node, nullptr);
  hostkit::SetParam(variants, MULTIVARIANCE_SEED, GeData(LONG(77)));
  for (const char* name : {"v0", "v1", "v2"}) f.Add(Onull, name, variants);
  hostkit::SetParam(node, TLPOPGEOMETRY_OUTPUT, GeData(LONG(1)));
  RunWithParticles(8);
  const std::vector<Record>& records = Engine()->GetInstanceRecords();

  std::vector<std::string> first;
  for (int build = 0; build < 2; ++build) {
    if (build) hostkit::SetParam(node, TLPOPGEOMETRY_ROTATION_VARIATION, GeData(0.0));  // any change rebuilds
    ASSERT_TRUE(f.Step());
    const std::vector<BaseObject*> objects = AfterTheEmptyNull();
    // With eight records this makes 12 objects: three variants, the cube as second child, and
    // eight instances.
    ASSERT_EQ(objects.size(), 4u + records.size()) << "three variants, the cube, then the instances";
    for (int k = 0; k < 3; ++k) EXPECT_EQ(objects[std::size_t(k)]->GetName(), "v" + std::to_string(k));
    EXPECT_EQ(objects[3]->GetName(), "cube");
    AtomArray list;
    for (int k = 0; k < 3; ++k) list.Append(objects[std::size_t(k)]);
    // Repeats the build's own sequence: the same seed, one generator for all records, and one draw
    // per record in the same order. A generator made inside the loop would give other picks.
    std::mt19937 random(77);
    std::vector<std::string> picked;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const LONG k = ChooseVariantIndex(nullptr, variants->GetDataInstance(), variants, records[i].id, &list, random);
      auto* target = static_cast<BaseObject*>(
          objects[4 + i]->GetDataInstance()->GetLink(INSTANCEOBJECT_LINK, f.doc()));
      ASSERT_NE(target, nullptr) << i;
      // Compares pointers, so the instance has to link to the variant copy in this cache and not
      // to the original child of the same name.
      EXPECT_EQ(target, list.GetIndex(k)) << i;
      picked.push_back(target->GetName().Std());
    }
    if (build == 0) first = picked;
    else EXPECT_EQ(picked, first);
  }
  // After sorting, the first and last names are equal only if all picks are the same, so this
  // shows that the choice varies. It has to follow the loop, which compares the unsorted order.
  std::sort(first.begin(), first.end());
  EXPECT_NE(first.front(), first.back()) << "eight particles choose among three variants";

  // Child number 0 in mode 3: index -1 for every particle.
  hostkit::SetParam(variants, MULTIVARIANCE_MODE, GeData(LONG(3)));
  // An index of -1 finds nothing in the variant list, so each particle is passed over while the
  // targets, copied before the loop, remain.
  hostkit::SetParam(variants, MULTIVARIANCE_CHILD, GeData(LONG(0)));
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(AfterTheEmptyNull().size(), 4u) << "variants and the cube, no instances";
}

TEST_F(GeometryNode, RenderOnlyGeometryWaitsForARender) {
  hostkit::SetParam(node, TLPOPGEOMETRY_RENDER_ONLY, GeData(TRUE));
  hostkit::SetParam(node, TLPOPGEOMETRY_OUTPUT, GeData(LONG(0)));
  RunWithParticles(3);
  // Skips the leading empty null and counts the rest; null or an object without children counts as
  // 0, so it also works on the viewport's placeholder.
  auto count = [](BaseObject* out) {
    LONG n = 0;
    for (BaseObject* c = out && out->GetDown() ? out->GetDown()->GetNext() : nullptr; c; c = c->GetNext()) ++n;
    return n;
  };
  auto* viewport = dynamic_cast<PolygonObject*>(node->GetCache());
  ASSERT_NE(viewport, nullptr) << "an empty polygon object in the viewport";
  EXPECT_EQ(viewport->GetPointCount(), 0);

  // The first of two ways to lift the restriction: the build itself is marked as a render, with
  // the node's own flag still down.
  HierarchyHelp render(f.doc(), nullptr, BUILDFLAGS_EXTERNALRENDER);
  BaseObject* built = Data(node)->GetVirtualObjects(node, &render);
  EXPECT_EQ(count(built), 3);
  // The call may return either a new object or the cache, and only a new one belongs to the test.
  if (built != node->GetCache()) BaseObject::Free(built);

  // The second way: the node's flag is raised and the ordinary step rebuilds, so this time the
  // result ends up in the cache.
  Data(node)->rendering = TRUE;
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(count(node->GetCache()), 3) << "while the node's render flag is up";
}

// The engine node held clean, the host-side reasons alone: a change of the group's host object
// rebuilds, and so does the next frame.
TEST_F(GeometryNode, TheCacheStaysUntilTheGroupsHostObjectOrTheFrameChanges) {
  RunWithParticles(2);
  // A second step at the same time clears the scene's sign of a new frame, which would otherwise
  // force a rebuild whatever else is checked.
  ASSERT_TRUE(f.Step());
  BaseObject* cache = node->GetCache();
  ASSERT_NE(cache, nullptr);
  ASSERT_FALSE(Scene()->HasSceneState(kSceneTimeChanged));
  // Cleared by hand so that the engine node gives no reason to rebuild and the outcome rests on
  // the host side alone.
  Engine()->SetState(kStateDirty, false);
  HierarchyHelp hh(f.doc(), nullptr, 0);
  EXPECT_EQ(Data(node)->GetVirtualObjects(node, &hh), cache) << "nothing changed";

  // The id is one the generator never reads: any write to the group's container raises its dirty
  // count, and that count is all the generator compares.
  hostkit::SetParam(group, 900000, GeData(LONG(1)));
  BaseObject* rebuilt = Data(node)->GetVirtualObjects(node, &hh);
  EXPECT_NE(rebuilt, cache) << "the group's host object changed";
  if (rebuilt != cache) BaseObject::Free(rebuilt);

  // The previous build stored the group's new count, so the engine's flag is what is being tested
  // now.
  Engine()->SetState(kStateDirty, true);
  rebuilt = Data(node)->GetVirtualObjects(node, &hh);
  EXPECT_NE(rebuilt, cache) << "the engine node changed";
  if (rebuilt != cache) BaseObject::Free(rebuilt);

  f.doc()->SetTime(BaseTime(2, kFps));
  ASSERT_TRUE(f.Step());
  EXPECT_TRUE(Scene()->HasSceneState(kSceneTimeChanged));
  EXPECT_NE(node->GetCache(), cache) << "the next frame";
}

TEST_F(GeometryNode, WithoutChildLinkOrSceneTheNodeBaseOrAnEmptyObjectAnswers) {
  RunWithParticles(2);
  HierarchyHelp hh(f.doc(), nullptr, BUILDFLAGS_EXTERNALRENDER);
  // The document is not stepped again, so the two placements still exist and the empty result
  // comes from the missing link, not from a lack of records.
  hostkit::SetLinkParam(node, TLPOPGEOMETRY_SOURCE, nullptr);
  auto* unlinked = dynamic_cast<PolygonObject*>(Data(node)->GetVirtualObjects(node, &hh));
  ASSERT_NE(unlinked, nullptr);
  EXPECT_EQ(unlinked->GetPointCount(), 0);
  BaseObject* b = unlinked;
  BaseObject::Free(b);

  BaseObject* lone = BaseObject::Alloc(ID_TLPOPGEOMETRY);
  // Given a child so that the missing scene, and not the missing child, is what sends the build to
  // the node base.
  BaseObject::Alloc(Ocube)->InsertUnder(lone);
  auto* empty = dynamic_cast<PolygonObject*>(Data(lone)->GetVirtualObjects(lone, &hh));
  ASSERT_NE(empty, nullptr) << "no scene: the node base's empty object";
  b = empty;
  BaseObject::Free(b);
  // Frees the cube as well, since children go with their parent.
  BaseObject::Free(lone);
}

TEST_F(GeometryNode, ButtonsOpenTheirMenus) {
  ASSERT_TRUE(f.Step());
  for (LONG button : {TLPOPGEOMETRY_SOURCE_LINK, TLPOPGEOMETRY_DURATION_LINK}) {
    // Starts each button with an empty log, so the single entry expected below must come from this
    // button's menu.
    hostimpl::ClearPopups();
    hostimpl::PushPopupId(0);
    DescriptionCommand cmd;
    cmd.id = DescID(button);
    EXPECT_TRUE(node->Message(MSG_DESCRIPTION_COMMAND, &cmd));
    EXPECT_EQ(hostimpl::PopupLog().size(), 1u) << button;
  }
}

}  // namespace
