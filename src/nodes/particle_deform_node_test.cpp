// "POP::Deform" in a document with a scene root: its defaults, its point cloud of the linked
// group's particles in the node's local space, its stored flag vector and its buttons. The engine
// rows are the test's own.
#include "nodes/particle_deform_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine_factory.h"
#include "core/scene.h"
#include "host/popup_menu.h"
#include "hostkit/hostkit.h"
#include "hostkit/mutation.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodes/particle_group_node.h"
#include "operators/pop_deform.h"
#include "particles/tolum_particle.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;

// A deformer that lifts every point by 1000 (default 10) along y.
constexpr LONG kLift = 1399403;
// The OBJECT_MODIFIER registration below is what lets the host run this class on the output of the
// node it sits under, so it plays the part of a user's deformer.
class Lift final : public ObjectData {
 public:
  Bool ModifyObject(BaseObject* mod, BaseDocument*, BaseObject* op, const Matrix&, const Matrix&, Real, LONG,
                    BaseThread*) override {
    // The cast is unchecked, so this deformer must be given point objects only; the cloud is a
    // PolygonObject, which is one even without polygons.
    auto* po = static_cast<PointObject*>(op);
    const Real lift = mod->GetDataInstance()->GetReal(1000, 10.0);
    for (LONG i = 0; i < po->GetPointCount(); ++i) po->GetPointW()[i] += Vector(0, lift, 0);
    return TRUE;
  }
};

// Only the group and the deform operator have an engine class here. The lift deformer and the
// scene root exist on the host side alone as far as this table goes.
const EngineClassRow kRows[] = {
    {ID_TLPARTICLEGROUP, MakeEngineObject<ParticleGroup>},
    {ID_TLPARTICLEDEFORM, MakeEngineObject<POP_Deform>},
};

// Node types are registered once for the suite, while the document, the scene and the engine
// factory belong to a single test. That keeps registration out of each test but lets each one
// start from an unlinked node and a group without particles.
class DeformNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scope names the same five types that are registered below, so a type added to one list
    // belongs in the other as well.
    types = std::make_unique<hostkit::NodeTypeScope>(
        std::initializer_list<LONG>{kSceneRootType, ID_TOLUM_SCENE_HOOK, ID_TLPARTICLEGROUP, ID_TLPARTICLEDEFORM, kLift});
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPARTICLEGROUP, NodeKind::Object,
                                          hostkit::AllocData<C4D_ParticleGroup_Object>, 0, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPARTICLEDEFORM, NodeKind::Object,
                                          hostkit::AllocData<C4D_Operator_ParticleDeform_Object>, 0, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(kLift, NodeKind::Object, hostkit::AllocData<Lift>, OBJECT_MODIFIER));
  }
  static void TearDownTestSuite() { types.reset(); }
  // The factory is installed before any node is added, so engine objects for this document are
  // made from `kRows`. The previous factory is remembered first because the installed one is
  // global to the process.
  void SetUp() override {
    hostimpl::ClearPopups();
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    root = f.Add(kSceneRootType, "root");
    // Size, scale and cell size are set so that scene units and host units differ. With equal
    // units the cloud test could not tell a converted position from a raw one, and it asserts that
    // they differ.
    hostkit::SetParam(root, kRootDomainSize, GeData(10.0));
    hostkit::SetParam(root, kRootScale, GeData(2.0));
    hostkit::SetParam(root, kRootCellSize, GeData(1.0));
    group = f.Add(ID_TLPARTICLEGROUP, "group", root);
    node = f.Add(ID_TLPARTICLEDEFORM, "deform", root);
  }
  // Putting the old factory back here, before the fixture's members are destroyed, keeps the
  // global pointer from outliving `factory_`.
  void TearDown() override {
    hostimpl::ReleaseAllInput();
    hostimpl::ClearPopups();
    InstallEngineFactory(previous_);
  }

  // Gives null for a node of another class, and the callers dereference the result at once, so
  // pass deform nodes only.
  static C4D_Operator_ParticleDeform_Object* Data(BaseObject* op) {
    return dynamic_cast<C4D_Operator_ParticleDeform_Object*>(op->GetNodeData());
  }
  // The engine group is looked up through the scene, so a test has to step the document once
  // before it asks for it. Null means there is no scene or no engine object of that class yet.
  ParticleGroup* Engine() const {
    TolumScene* s = GetSceneOfNode(group);
    return s ? dynamic_cast<ParticleGroup*>(s->FindObject(group, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny))
             : nullptr;
  }
  // Built for an external render, so always a new object the caller owns.
  PolygonObject* Cloud(LONG flags = BUILDFLAGS_EXTERNALRENDER) {
    HierarchyHelp hh(f.doc(), nullptr, flags);
    return dynamic_cast<PolygonObject*>(Data(node)->GetVirtualObjects(node, &hh));
  }
  // Calls the node data's Write directly instead of saving a document, so the bytes hold this
  // node's own data and no surrounding scene. The 'test' identifier has to match the one
  // `ReadInto` opens with.
  std::string Stream(BaseObject* op) {
    HyperFile w;
    EXPECT_TRUE(w.OpenMemoryWrite('test'));
    EXPECT_TRUE(Data(op)->Write(op, &w));
    w.Close();
    return std::string(w.GetMemory().begin(), w.GetMemory().end());
  }
  // FALSE covers both a stream that cannot be opened and a Read that refuses its content, so a cut
  // stream may fail at either stage.
  Bool ReadInto(BaseObject* op, const std::string& bytes) {
    HyperFile r;
    if (!r.OpenMemoryRead('test', bytes.data(), LLONG(bytes.size()))) return FALSE;
    return Data(op)->Read(op, &r, TOLUM_PARTICLE_DISKLEVEL);
  }

  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  // Declared before `f`, therefore destroyed after it: the document with its nodes goes first and
  // the factory is still there while that happens.
  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* group = nullptr;
  BaseObject* node = nullptr;
};

// The host's Free takes a reference to a BaseObject pointer, which a PolygonObject pointer cannot
// bind to, hence the local variable. Only that local is changed, so the caller's own pointer must
// not be used afterwards.
void Free(PolygonObject* p) {
  BaseObject* b = p;
  BaseObject::Free(b);
}

// The fallback given to each number and flag differs from the expected default (-1 against 1, TRUE
// against FALSE), so an entry that Init failed to write cannot pass by way of its fallback.
TEST_F(DeformNode, InitWritesItsDefaultsThenTheNodeBase) {
  const BaseContainer* bc = node->GetDataInstance();
  EXPECT_EQ(bc->GetLong(TLPARTICLEDEFORM_MODE, -1), 1);
  EXPECT_EQ(bc->GetLong(TLPARTICLEDEFORM_TYPE, -1), 2);
  EXPECT_EQ(bc->GetBool(TLPARTICLEDEFORM_TIMESTEP, TRUE), FALSE);
  EXPECT_EQ(bc->GetReal(TLPARTICLEDEFORM_STRENGTH, -1.0), 1.0);
  EXPECT_EQ(bc->GetLong(TLBASE_STAGE, -1), 0);
  EXPECT_EQ(bc->GetLink(TLPARTICLEDEFORM_GROUP_LINK, f.doc()), nullptr);
  EXPECT_TRUE(Data(node)->entryFlags.empty());
}

// Particle i stands at (i, 0.5, -1) in scene units, and its point must be that position scaled to
// host units minus the node's offset. For particle 2 with the node at (1, -2, 3), the expected x
// is 2 * toHost.x - 1.
TEST_F(DeformNode, CloudHasAPointPerLiveParticleInLocalSpace) {
  hostkit::SetLinkParam(node, TLPARTICLEDEFORM_GROUP_LINK, group);
  ASSERT_TRUE(f.Step());
  ParticleGroup* engine = Engine();
  ASSERT_NE(engine, nullptr);
  for (int i = 0; i < 3; ++i) engine->NewParticle(2)->position = Vec3D<double>(i, 0.5, -1);
  // A particle of another type, far from the others: if the type filter failed it would show up as
  // a fourth point.
  engine->NewParticle(0)->position = Vec3D<double>(9, 9, 9);
  const Vec3D<double> toHost = GetSceneOfNode(node)->GetDomain().sizeOverExtent;
  ASSERT_NE(toHost, (Vec3D<double>{1, 1, 1})) << "the scale is part of the test";

  for (const Vector at : {Vector(0, 0, 0), Vector(1, -2, 3)}) {
    node->SetMl(MatrixMove(at));
    PolygonObject* cloud = Cloud();
    ASSERT_NE(cloud, nullptr);
    ASSERT_EQ(cloud->GetPointCount(), 3) << "type 2 only";
    EXPECT_EQ(cloud->GetPolygonCount(), 0);
    for (LONG i = 0; i < 3; ++i) {
      const Vector host(Real(i) * toHost.x, 0.5 * toHost.y, -1.0 * toHost.z);
      const Vector got = cloud->GetPointR()[i];
      EXPECT_NEAR(Len(got - (host - at)), 0.0, 1e-12) << i;
      // The root is not moved in this test, so the node's global matrix equals its local one, and
      // applying it must undo the subtraction checked above.
      EXPECT_NEAR(Len(node->GetMg() * got - host), 0.0, 1e-12) << "at the particle's host position";
    }
    Free(cloud);
  }

  // Another type shows its own particles; a type without particles shows an empty object.
  node->GetDataInstance()->SetLong(TLPARTICLEDEFORM_TYPE, 0);
  PolygonObject* one = Cloud();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->GetPointCount(), 1);
  Free(one);
  node->GetDataInstance()->SetLong(TLPARTICLEDEFORM_TYPE, 3);
  PolygonObject* none = Cloud();
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->GetPointCount(), 0);
  Free(none);
}

// The whole loop: the cloud of the group's particles, bent by a deformer under the node, read
// back by the engine in the visual pass into property 48.
TEST_F(DeformNode, ADeformerUnderTheNodeMovesTheDeformTarget) {
  hostkit::SetLinkParam(node, TLPARTICLEDEFORM_GROUP_LINK, group);
  // The shift must cancel out: the points go into the node's space for the deformer and come back
  // to host space for the engine. The expected value below therefore contains no 3.
  node->SetMl(MatrixMove(Vector(3, 0, 0)));
  BaseObject* lift = f.Add(kLift, "lift", node);
  lift->GetDataInstance()->SetReal(1000, 4.0);
  // This first step creates the engine objects, without which there is nothing to add particles
  // to. The step after the time change is the one that runs the operator over them.
  ASSERT_TRUE(f.Step());
  ParticleGroup* engine = Engine();
  ASSERT_NE(engine, nullptr);
  std::vector<TolumParticle*> particles;
  for (int i = 0; i < 3; ++i) {
    particles.push_back(engine->NewParticle(2));
    particles.back()->position = Vec3D<double>(0.5 * i, 1, 2);
  }
  f.doc()->SetTime(BaseTime(1, f.doc()->GetFps()));
  ASSERT_TRUE(f.Step());
  const GridSpace& domain = GetSceneOfNode(node)->GetDomain();
  for (int i = 0; i < 3; ++i) {
    const Vec3D<double> p = particles[std::size_t(i)]->position;
    EXPECT_EQ(p, (Vec3D<double>(0.5 * i, 1, 2))) << "the position stays";
    // The lift of 4 is in host units, so the position is scaled up, lifted and scaled back. In
    // scene units the y change is 4 * extentOverSize.y, not 4.
    const Vec3D<double> want = Mul(Mul(p, domain.sizeOverExtent) + Vec3D<double>(0, 4, 0), domain.extentOverSize);
    Vec3D<double> got;
    // Asking whether the property is present separates a target that was never written from one
    // that happens to be zero.
    ASSERT_TRUE(particles[std::size_t(i)]->GetVectorIfPresent(POP_Deform::kDeformTarget, got)) << i;
    EXPECT_NEAR(got.x, want.x, 1e-9) << i;
    EXPECT_NEAR(got.y, want.y, 1e-9) << i;
    EXPECT_NEAR(got.z, want.z, 1e-9) << i;
  }
}

TEST_F(DeformNode, AnUnchangedNodeKeepsItsCacheUntilTheFrameMoves) {
  hostkit::SetLinkParam(node, TLPARTICLEDEFORM_GROUP_LINK, group);
  ASSERT_TRUE(f.Step());
  BaseObject* cache = node->GetCache(nullptr);
  ASSERT_NE(cache, nullptr);
  // Build flags of 0 are needed here, because the default of `Cloud` asks for an external render
  // and would rebuild every time.
  HierarchyHelp hh(f.doc(), nullptr, 0);
  EXPECT_EQ(Data(node)->GetVirtualObjects(node, &hh), cache);
  Data(node)->rendering = TRUE;
  PolygonObject* rebuilt = dynamic_cast<PolygonObject*>(Data(node)->GetVirtualObjects(node, &hh));
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(static_cast<BaseObject*>(rebuilt), cache) << "the render flag rebuilds";
  // Only the rebuilt object is freed. The pointer returned by the first call is the cache, which
  // belongs to the node.
  Free(rebuilt);
}

TEST_F(DeformNode, WithoutGroupOrSceneTheCloudIsEmpty) {
  ASSERT_TRUE(f.Step());
  PolygonObject* cloud = Cloud();
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->GetPointCount(), 0) << "no group linked";
  Free(cloud);

  // Never inserted into a document, so no scene can be found for it even though the build names
  // one.
  BaseObject* lone = BaseObject::Alloc(ID_TLPARTICLEDEFORM);
  HierarchyHelp hh(f.doc(), nullptr, BUILDFLAGS_EXTERNALRENDER);
  auto* empty = dynamic_cast<PolygonObject*>(Data(lone)->GetVirtualObjects(lone, &hh));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetPointCount(), 0) << "no scene";
  Free(empty);
  BaseObject::Free(lone);
}

// Covers the stored flags in three steps: a round trip with a clone, truncated streams, and then
// mutated streams where only the size of the result is limited.
TEST_F(DeformNode, FlagsAreStoredCopiedAndRefusedWhenDamaged) {
  Data(node)->entryFlags = {2, 0, 8};
  const std::string bytes = Stream(node);
  BaseObject* other = f.Add(ID_TLPARTICLEDEFORM, "other");
  ASSERT_TRUE(ReadInto(other, bytes));
  EXPECT_EQ(Data(other)->entryFlags, (std::vector<LONG>{2, 0, 8}));

  // A value unlike the stored one, so that a read which fills the vector before it fails would be
  // noticed.
  Data(other)->entryFlags = {4};
  for (std::size_t cut : {std::size_t(0), std::size_t(2), std::size_t(9)})
    EXPECT_FALSE(ReadInto(other, bytes.substr(0, cut))) << cut;
  EXPECT_EQ(Data(other)->entryFlags, (std::vector<LONG>{4})) << "a failed read keeps the flags";

  BaseObject* copy = static_cast<BaseObject*>(node->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Data(copy)->entryFlags, (std::vector<LONG>{2, 0, 8}));
  BaseObject::Free(copy);

  // Any bytes give a read or a refusal, never more flags than the stream had room for.
  const std::vector<std::string> corpus = {bytes};
  // A fixed seed makes mutant i the same on each run, so the index printed on failure is enough to
  // repeat it.
  constexpr std::uint64_t kSeed = 0x5eedde40;
  // A negative answer runs all 600 mutants; any other number runs that one alone, for example 17
  // gives the single pass i = 17.
  const int only = hostkit::MutantToReproduce();
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 600 : only + 1); ++i) {
    const std::string mutant = hostkit::Mutant(corpus, kSeed, i);
    if (ReadInto(other, mutant)) {
      // The bound allows one flag per five bytes of stream: a mutant of 40 bytes may give at most
      // 8 flags, whatever count it claims.
      EXPECT_LE(Data(other)->entryFlags.size(), mutant.size() / 5) << "mutant " << i;
    }
  }
}

TEST_F(DeformNode, ButtonsOpenTheirMenus) {
  ASSERT_TRUE(f.Step());
  for (LONG button : {TLPARTICLEDEFORM_GROUP_BUTTON, TLPARTICLEDEFORM_TARGET_BUTTON, TLPARTICLEDEFORM_DURATION_BUTTON}) {
    // Cleared for each button, so the log holds the menu of this button alone and a count of 1 is
    // meaningful.
    hostimpl::ClearPopups();
    hostimpl::PushPopupId(0);
    DescriptionCommand cmd;
    cmd.id = DescID(button);
    EXPECT_TRUE(node->Message(MSG_DESCRIPTION_COMMAND, &cmd));
    EXPECT_EQ(hostimpl::PopupLog().size(), 1u) << button;
  }
}

}  // namespace
