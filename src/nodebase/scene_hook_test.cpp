/*
 * Runs the scene hook inside a small test document and checks the scenes it keeps, the passes it
 * agrees to simulate, the statistics it draws and the frame reports it fills. The fixture
 * registers the node types and installs an engine factory that pairs each test node id with an
 * engine object. A pass over the document then makes the scenes, and tests reach them and their
 * engine objects through the fixture's helpers. Most of those helpers need a pass to have run
 * first. The installed factory, the held input and the animation state are shared beyond a single
 * test, so they are set before each test and put back after it.
 */
#include "nodebase/scene_hook.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/carried_state.h"
#include "core/channel.h"
#include "core/engine_factory.h"
#include "core/grid_exposure.h"
#include "core/object_collector.h"
#include "host/frame_report.h"
#include "hostkit/hostkit.h"
#include "nodebase/server_object.h"
#include "nodebase/tolum_node.h"
#include "particles/particle_group.h"
#include "particles/particle_iso_density.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
namespace {

using hostkit::DrawRecord;

constexpr LONG kGroupNode = 1399401;  // a node whose engine object is a particle group
constexpr LONG kDrawNode = 1399402;   // a node that counts its DrawNode calls

// Nodes of the system draw through their node data; this one counts the calls.
class DrawCounter : public C4D_TolumNode {
 public:
  // Nothing resets the count, so a test sees the total of all draws since the node was made.
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override {
    ++draws;
    lastPass = drawpass;
    return 1;
  }
  int draws = 0;
  // Stays -1 until the first draw, then holds the pass of the latest one.
  LONG lastPass = -1;
};

// An engine object in category 4 for the counting node.
class Idle : public iObject {
 public:
  using iObject::iObject;
  int GetCategory() const override { return kCategoryOperator; }
  iBase* Clone() const override { return CloneAs(*this); }
};

constexpr LONG kScalarNode = 1399403;  // a scalar grid channel
constexpr LONG kVectorNode = 1399404;  // a vector grid channel
constexpr LONG kFacesNode = 1399405;   // an object with float face grids of its own

// Any engine object joins the report by exposing its grids, as a solver shows its face grids.
class FaceGrids : public iObject, public iGridExposer {
 public:
  // The sizes are those of faces around a block of 2 x 2 x 2 cells: one more along the grid's own
  // axis, so 3 x 2 x 2 and 2 x 3 x 2. The report test reads back the 3, the 0.5 and the -0.25.
  // Both fill values are exact in float, so it can compare them for equality.
  FaceGrids(BaseObject* host, TolumScene* scene) : iObject(host, scene), u_(VecInt3D{3, 2, 2}, 0), v_(VecInt3D{2, 3, 2}, 1) {
    u_.FillCells(0.5f);
    v_.FillCells(-0.25f);
  }
  // Takes over both grids but starts the exposer base fresh. A grid added to this class has to be
  // added to this list as well, or copies would lose its values.
  FaceGrids(const FaceGrids& other) : iObject(other), iGridExposer(), u_(other.u_), v_(other.v_) {}
  int GetCategory() const override { return kCategorySolver; }
  iBase* Clone() const override { return CloneAs(*this); }
  // A simulation object: every frame has work for it.
  bool IsDirty() const override { return true; }
  // The order of the visits is the order of the report's entries, and each label follows the host
  // object's name, as in "A/solver u faces".
  void ExposeGrids(GridVisitor& visitor) const override {
    visitor.Visit("u faces", u_);
    visitor.Visit("v faces", v_);
  }

 private:
  Grid<float> u_, v_;
};

constexpr LONG kCacheNode = 1399406;  // a cache whose file of the frame holds what a test says

class HoldingCache : public iObject, public iFrameHoldings {
 public:
  using iObject::iObject;
  int GetCategory() const override { return kCategoryCache; }
  iBase* Clone() const override { return CloneAs(*this); }
  const std::vector<HeldState>& GetHeldStates() const override { return held; }
  // Handed out by reference, so a test changes what the cache claims to hold by assigning the
  // list, with no step in between. The entries point at engine objects of the scene, which must
  // outlive them.
  std::vector<HeldState> held;
};

// Pairs a node id with the maker of its engine object. A new test node needs a row here and also a
// host type registered under the same id in SetUpTestSuite.
constexpr EngineClassRow kRows[] = {
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kDrawNode, MakeEngineObject<Idle>},
    {kScalarNode, MakeEngineObject<ScalarGridChannel<double, EGrid<double, double>>>},
    {kVectorNode, MakeEngineObject<VectorGridChannel<Vec3D<double>, EGrid<double, double>>>},
    {kFacesNode, MakeEngineObject<FaceGrids>},
    {kCacheNode, MakeEngineObject<HoldingCache>},
};

class Hook : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because the registered types outlast a single test and its
  // document.
  static void SetUpTestSuite() {
    using hostimpl::NodeKind;
    // The root type may already be registered by another suite in the same process, so it is
    // looked up first. The ids below are registered without that check.
    if (!hostimpl::FindNodeType(kSceneRootType)) {
      ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>,
                                            OBJECT_GENERATOR, TRUE));
    }
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(kGroupNode, NodeKind::Object, hostkit::AllocData<C4D_TolumNode>));
    ASSERT_TRUE(hostkit::RegisterTestType(kDrawNode, NodeKind::Object, hostkit::AllocData<DrawCounter>));
    // These nodes share the plain node data. What sets them apart is the engine object that kRows
    // gives each id.
    for (LONG id : {kScalarNode, kVectorNode, kFacesNode, kCacheNode})
      ASSERT_TRUE(hostkit::RegisterTestType(id, NodeKind::Object, hostkit::AllocData<C4D_TolumNode>));
  }
  // The document in f already exists here, since members are built before SetUp. That is early
  // enough for the factory, as engine objects are made only when a pass runs. Input and animation
  // are cleared because a held mouse button makes the hook refuse passes.
  void SetUp() override {
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    hostimpl::ReleaseAllInput();
    hostimpl::SetAnimationRunning(FALSE);
  }
  void TearDown() override {
    // The earlier factory goes back in before factory_ is destroyed with the fixture, so the
    // installed pointer never outlives what it points to.
    InstallEngineFactory(previous_);
    hostimpl::ReleaseAllInput();
    hostimpl::SetAnimationRunning(FALSE);
  }

  // Gives null when the document has no such hook or the hook's data is of another class. Execute,
  // SceneOf and Boxes use the result unchecked, so they need a document that already has its hook.
  TolumHook* HookData() {
    BaseSceneHook* h = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    return h ? dynamic_cast<TolumHook*>(h->GetNodeData()) : nullptr;
  }
  // Runs one pass straight on the hook, without a thread, so that a test picks the priority and
  // flags itself instead of taking those of a document step.
  LONG Execute(LONG priority, LONG flags) {
    BaseSceneHook* h = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    return HookData()->Execute(h, f.doc(), nullptr, priority, flags);
  }
  // Looks in the hook's own map, so it also finds the scene of a disabled root, for which
  // FindSceneOfRoot gives null. The result is null when the root has no scene.
  TolumScene* SceneOf(BaseObject* root) {
    auto it = HookData()->GetScenes().find(root);
    return it == HookData()->GetScenes().end() ? nullptr : it->second.get();
  }
  // The particle group engine object of a group node, after a pass made it.
  ParticleGroup* Group(BaseObject* root, BaseObject* node) {
    // The root must have a scene, and the cast is unchecked, so the node has to be one of type
    // kGroupNode.
    return static_cast<ParticleGroup*>(SceneOf(root)->FindObject(node, kCategoryParticle, 31, 31, kTypeAny));
  }
  // A failed assertion in here leaves only this helper. The calling test is marked as failed but
  // goes on with fewer particles.
  void AddParticles(ParticleGroup* g, LONG type, int n) {
    for (int i = 0; i < n; ++i) ASSERT_NE(g->NewParticle(type), nullptr);
  }
  // The statistics boxes the hook draws into a fresh view.
  std::vector<DrawRecord> Boxes(BaseDraw& bd) {
    BaseDrawHelp bh(&bd, f.doc());
    // This is the hook's whole draw call, so the nodes of enabled scenes are drawn too and a
    // DrawCounter among them counts it.
    HookData()->Draw(f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK), f.doc(), &bd, &bh, nullptr, 0);
    return hostkit::TexturedQuads(bd);
  }
  static std::string Text(const DrawRecord& r) {
    // A box without text gives an empty string, so a comparison fails cleanly instead of reading
    // past the end of the list.
    const auto texts = hostkit::TextureTexts(r);
    return texts.empty() ? std::string() : texts.front();
  }

  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
  // Declared last and therefore destroyed first, so the document and its scenes are gone before
  // factory_ is.
  hostkit::DocFixture f;
};

// Covers the three places a root can lie in: at the top level, under a plain null and under
// another root.
TEST_F(Hook, OneSceneForEveryRootObjectWhereverItLies) {
  BaseObject* a = f.Add(kSceneRootType, "a");
  BaseObject* null = f.Add(Onull, "null");
  BaseObject* b = f.Add(kSceneRootType, "b", null);
  BaseObject* nested = f.Add(kSceneRootType, "nested", a);
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(HookData()->GetScenes().size(), 3u);
  for (BaseObject* r : {a, b, nested}) {
    ASSERT_NE(SceneOf(r), nullptr);
    EXPECT_EQ(SceneOf(r)->GetRootObject(), r);
    EXPECT_EQ(HookData()->FindSceneOfRoot(r), SceneOf(r));
  }
  EXPECT_EQ(HookData()->CountActiveScenes(), 3);
  // The new group lies below both nested and a, and the nearest root above it wins. It is found
  // without another step, so the search goes by the object tree.
  EXPECT_EQ(HookData()->FindScene(f.Add(kGroupNode, "g", nested)), SceneOf(nested));
  std::vector<BaseObject*> roots;
  CollectObjectsOfTypeBelow(f.doc(), roots, kSceneRootType, nullptr);
  // The order is depth first: nested comes before b, though b was made earlier, because it lies
  // under a.
  EXPECT_EQ(roots, (std::vector<BaseObject*>{a, nested, b}));
}

TEST_F(Hook, VanishedRootsLoseTheirScenesAndComeBackFresh) {
  BaseObject* a = f.Add(kSceneRootType, "a");
  BaseObject* b = f.Add(kSceneRootType, "b");
  // BaseTime(5, 30) is 5/30 of a second, which is frame 5 at 30 frames per second.
  f.doc()->SetTime(BaseTime(5, 30));
  ASSERT_TRUE(f.Step());
  ASSERT_NE(SceneOf(b), nullptr);
  EXPECT_EQ(SceneOf(b)->GetFrameController().GetLastSimulatedFrame(), 5);
  // Remove only unlinks the object and does not free it, so b can still serve as a key for the
  // lookup and be inserted again further down.
  b->Remove();
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(SceneOf(b), nullptr);
  EXPECT_NE(SceneOf(a), nullptr);
  // Re-added, it starts a new scene that has simulated nothing yet.
  f.doc()->InsertObject(b, nullptr, nullptr);
  // Expressions together with cache building are enough for a pass to simulate without the
  // animation flag, as the gate table below also shows.
  ASSERT_TRUE(Execute(EXECUTIONPRIORITY_DYNAMICS, EXECUTIONFLAGS_EXPRESSIONS | EXECUTIONFLAGS_CACHEBUILDING) ==
              EXECUTIONRESULT_OK);
  ASSERT_NE(SceneOf(b), nullptr);
  // Without any root left, every scene goes.
  BaseObject::Free(a);
  // Both pointers are dangling from here on, so the test looks at the map as a whole and no longer
  // asks for the scene of a or b.
  BaseObject::Free(b);
  ASSERT_TRUE(f.Step());
  EXPECT_TRUE(HookData()->GetScenes().empty());
  BaseDraw bd;
  EXPECT_TRUE(Boxes(bd).empty());
}

// The scene's reference density is built when asked for, once per change of its inputs: roots
// that never ask (empty ones above all) cost no block however many there are and frames go by.
TEST_F(Hook, ReferenceDensityIsBuiltOnlyWhenAskedAndOncePerChange) {
  constexpr int kRoots = 16;
  std::vector<BaseObject*> roots;
  for (int i = 0; i < kRoots; ++i) {
    BaseObject* r = f.Add(kSceneRootType, ("root " + std::to_string(i)).c_str());
    BaseContainer* bc = r->GetDataInstance();
    // The sixteen roots get the same inputs, and none has an object below it that would ask for
    // the density.
    bc->SetReal(kRootDomainSize, 1.0);
    bc->SetReal(kRootScale, 1.0);
    bc->SetReal(kRootCellSize, 0.1);
    bc->SetBool(ParticleIsoDensity::kParamNeighbourCount, TRUE);  // eight particles a voxel
    roots.push_back(r);
  }
  // The counter belongs to the class and not to one object, so earlier tests may have raised it.
  // Each check therefore compares with this starting value.
  const std::size_t built = ParticleIsoDensity::BlocksBuilt();
  auto stepTo = [&](LONG frame) {
    f.doc()->SetTime(BaseTime(frame, 30));
    return f.Step();
  };
  for (LONG frame = 0; frame < 3; ++frame) ASSERT_TRUE(stepTo(frame));
  // Sixteen roots over three frames, and no block has been built.
  EXPECT_EQ(ParticleIsoDensity::BlocksBuilt(), built);
  ParticleIsoDensity* iso = SceneOf(roots[0])->GetIsoDensity();
  ASSERT_NE(iso, nullptr);
  // The first call builds the block. GetRadius and the second GetReferenceDensity below find it
  // ready, so the count rises by one in all.
  const double answer = iso->GetReferenceDensity(), radius = iso->GetRadius();
  EXPECT_GT(answer, 1.0);
  EXPECT_EQ(iso->GetReferenceDensity(), answer);
  EXPECT_EQ(ParticleIsoDensity::BlocksBuilt(), built + 1);
  ASSERT_TRUE(stepTo(3));
  EXPECT_EQ(iso->GetReferenceDensity(), answer);
  EXPECT_EQ(ParticleIsoDensity::BlocksBuilt(), built + 1);
  // A new voxel size is a new input: built again when next asked, the same shape of answer.
  roots[0]->GetDataInstance()->SetReal(kRootCellSize, 0.2);
  ASSERT_TRUE(stepTo(4));
  // The changed input and the step alone build nothing. The next question does.
  EXPECT_EQ(ParticleIsoDensity::BlocksBuilt(), built + 1);
  // From 0.1 to 0.2 the cell size doubles, and the radius doubles with it. The reference density
  // stays the same up to rounding, and both answers together cost one more block.
  EXPECT_NEAR(iso->GetReferenceDensity(), answer, 1e-9 * answer);
  EXPECT_NEAR(iso->GetRadius(), 2.0 * radius, 1e-7);
  EXPECT_EQ(ParticleIsoDensity::BlocksBuilt(), built + 2);
}

TEST_F(Hook, DisabledRootKeepsItsSceneButIsNotStepped) {
  BaseObject* a = f.Add(kSceneRootType, "a");
  BaseObject* b = f.Add(kSceneRootType, "b");
  // The deform mode is the root's on/off switch as the hook sees it.
  b->SetDeformMode(FALSE);
  f.doc()->SetTime(BaseTime(3, 30));
  ASSERT_TRUE(f.Step());
  ASSERT_NE(SceneOf(a), nullptr);
  ASSERT_NE(SceneOf(b), nullptr);
  // The frame controller learns its document only when its scene is stepped, so a null document
  // shows that b was passed over although it has a scene.
  EXPECT_EQ(SceneOf(a)->GetFrameController().GetDocument(), f.doc());
  EXPECT_EQ(SceneOf(b)->GetFrameController().GetDocument(), nullptr) << "never stepped";
  EXPECT_EQ(HookData()->FindSceneOfRoot(b), nullptr);
  EXPECT_EQ(HookData()->CountActiveScenes(), 1);
  // Kept to compare addresses later: the same pointer means that the scene was neither dropped nor
  // made anew while its root was off.
  TolumScene* kept = SceneOf(b);
  f.doc()->SetTime(BaseTime(4, 30));
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(SceneOf(b), kept);
  EXPECT_EQ(SceneOf(a)->GetFrameController().GetCurrentFrame(), 4);
  b->SetDeformMode(TRUE);
  // The time has not changed since the last step, yet b catches up to frame 4 as soon as it is
  // switched on.
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(SceneOf(b), kept) << "the scene it kept steps on";
  EXPECT_EQ(SceneOf(b)->GetFrameController().GetCurrentFrame(), 4);
}

TEST_F(Hook, ExecutionGates) {
  using hostimpl::SetInputHeld;
  // The rows add up to these rules. Only priority 4000 simulates, whatever the flags. A pass needs
  // the animation flag, or cache building together with expressions or render. Without animation,
  // moving, dragging or a camera-only pass stops it. A held mouse button stops even an animation
  // pass, unless playback runs or the pass belongs to a drag.
  constexpr LONG A = EXECUTIONFLAGS_ANIMATION, E = EXECUTIONFLAGS_EXPRESSIONS, C = EXECUTIONFLAGS_CACHEBUILDING,
                 CAM = EXECUTIONFLAGS_CAMERAONLY, DRAG = EXECUTIONFLAGS_INDRAG, MOVE = EXECUTIONFLAGS_INMOVE,
                 R = EXECUTIONFLAGS_RENDER;
  const struct {
    const char* what;
    LONG priority, flags;
    bool mouse, playback;
    bool simulates;
  } cases[] = {
      {"animation", 4000, A, false, false, true},
      {"animation at 3000", 3000, A, false, false, false},
      {"animation at 5000", 5000, A | E | C, false, false, false},
      {"expressions with caches", 4000, E | C, false, false, true},
      {"render with caches", 4000, R | C, false, false, true},
      {"expressions without caches", 4000, E, false, false, false},
      {"caches alone", 4000, C, false, false, false},
      {"moving", 4000, E | C | MOVE, false, false, false},
      {"camera only", 4000, E | C | CAM, false, false, false},
      {"dragging without animation", 4000, E | C | DRAG, false, false, false},
      {"animation while moving", 4000, A | MOVE, false, false, true},
      {"mouse held", 4000, A, true, false, false},
      {"mouse held in playback", 4000, A, true, true, true},
      {"mouse held in a drag", 4000, A | DRAG, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own document, so no scene from an earlier row can be counted.
    hostkit::DocFixture doc;
    BaseObject* root = BaseObject::Alloc(kSceneRootType);
    doc.doc()->InsertObject(root, nullptr, nullptr);
    hostimpl::ReleaseAllInput();
    if (c.mouse) {
      ASSERT_TRUE(SetInputHeld(INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, TRUE));
    }
    hostimpl::SetAnimationRunning(c.playback);
    BaseSceneHook* h = doc.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    if (!h) {
      doc.Step(0);  // the document makes its hooks on its first pass
      h = doc.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    }
    ASSERT_NE(h, nullptr);
    auto* hook = dynamic_cast<TolumHook*>(h->GetNodeData());
    // The first pass above may already have made a scene. Freeing the hook's data drops it, so the
    // count below comes from this one call.
    hook->Free(h);
    // A refused pass also answers OK, so the result cannot tell the rows apart. The number of
    // scenes does, since a pass that simulates makes one for the root.
    EXPECT_EQ(hook->Execute(h, doc.doc(), nullptr, c.priority, c.flags), EXECUTIONRESULT_OK);
    EXPECT_EQ(hook->GetScenes().size(), c.simulates ? 1u : 0u);
  }
}

TEST_F(Hook, StoppedThreadsSimulateNothing) {
  f.Add(kSceneRootType, "root");
  BaseThread stopped;
  // Ended before the pass starts, so the hook meets a thread that is already told to stop.
  stopped.End(FALSE);
  BaseSceneHook* h = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
  ASSERT_NE(h, nullptr);
  // Without the stopped thread, this priority and flag would simulate, as in the first row of the
  // gate table.
  HookData()->Execute(h, f.doc(), &stopped, 4000, EXECUTIONFLAGS_ANIMATION);
  EXPECT_TRUE(HookData()->GetScenes().empty());
}

TEST_F(Hook, NothingIsSteppedWhileABrushDrags) {
  BaseObject* root = f.Add(kSceneRootType, "root");
  ASSERT_EQ(FindTolumHook(f.doc()), HookData());
  EXPECT_EQ(FindTolumHook(nullptr), nullptr);
  HookData()->SetDragging(TRUE);
  // The refused pass still reports success, so the document's execution goes on as usual.
  EXPECT_EQ(Execute(4000, EXECUTIONFLAGS_ANIMATION), EXECUTIONRESULT_OK);
  EXPECT_TRUE(HookData()->GetScenes().empty());
  HookData()->SetDragging(FALSE);
  // The very same call now makes the scene, which shows that the drag alone had held it back.
  Execute(4000, EXECUTIONFLAGS_ANIMATION);
  EXPECT_NE(SceneOf(root), nullptr);
}

TEST_F(Hook, RenderWaitsForItsStartFrame) {
  f.Add(kSceneRootType, "root");
  BaseSceneHook* h = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
  ASSERT_NE(h, nullptr);
  // A render started at frame 10 with animation marks its start.
  f.doc()->SetTime(BaseTime(10, 30));
  RenderNotificationData rn;
  rn.doc = f.doc();
  rn.start = 1;
  rn.animated = 1;
  // The hook takes the start frame from the document's time, which is why the time is set to frame
  // 10 before the message is sent.
  h->Message(MSG_MULTI_RENDERNOTIFICATION, &rn);
  EXPECT_TRUE(HookData()->GetStartMark());
  EXPECT_EQ(HookData()->GetStartFrame(), 10);
  // Before the start frame a render pass without cache building runs only while the mark is set.
  f.doc()->SetTime(BaseTime(4, 30));
  // Frame 4 lies before the start frame 10, so only the mark lets this pass through, and the pass
  // uses the mark up.
  Execute(4000, EXECUTIONFLAGS_RENDER | EXECUTIONFLAGS_EXPRESSIONS | EXECUTIONFLAGS_ANIMATION);
  EXPECT_EQ(HookData()->GetScenes().size(), 1u);
  EXPECT_FALSE(HookData()->GetStartMark()) << "a pass clears it";
  // Drops the scene so that the next count starts from zero. The start frame of 10 survives, or
  // the same pass at frame 4 would not be refused now.
  HookData()->Free(h);
  Execute(4000, EXECUTIONFLAGS_RENDER | EXECUTIONFLAGS_EXPRESSIONS | EXECUTIONFLAGS_ANIMATION);
  EXPECT_TRUE(HookData()->GetScenes().empty());
  // From the start frame on it runs.
  f.doc()->SetTime(BaseTime(10, 30));
  Execute(4000, EXECUTIONFLAGS_RENDER | EXECUTIONFLAGS_EXPRESSIONS | EXECUTIONFLAGS_ANIMATION);
  EXPECT_EQ(HookData()->GetScenes().size(), 1u);
  // A document event 1001 marks the start as well; other events do not.
  DocumentInfoData info;
  info.type = 1002;
  h->Message(MSG_DOCUMENTINFO, &info);
  EXPECT_FALSE(HookData()->GetStartMark());
  info.type = 1001;
  h->Message(MSG_DOCUMENTINFO, &info);
  EXPECT_TRUE(HookData()->GetStartMark());
  // Copies take the mark and the start frame, not the scenes.
  hostkit::DocFixture other;
  BaseSceneHook* oh = other.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
  ASSERT_NE(oh, nullptr);
  auto* copied = dynamic_cast<TolumHook*>(oh->GetNodeData());
  // By now the hook has the mark set, a start frame of 10 and one scene, so each part of the copy
  // has something to show.
  EXPECT_TRUE(HookData()->CopyTo(copied, h, oh, COPYFLAGS_NONE, nullptr));
  EXPECT_TRUE(copied->GetStartMark());
  EXPECT_EQ(copied->GetStartFrame(), 10);
  EXPECT_TRUE(copied->GetScenes().empty());
}

TEST_F(Hook, StatisticsColumnsOfTwoScenes) {
  BaseObject* a = f.Add(kSceneRootType, "A");
  BaseObject* b = f.Add(kSceneRootType, "B");
  BaseObject* ga = f.Add(kGroupNode, "water", a);
  BaseObject* gb = f.Add(kGroupNode, "smoke", b);
  ASSERT_TRUE(f.Step());
  // A gets three particles of type 2 and one of type 0, B two of type 3. That makes a header and
  // two lines for A and a header and one line for B, five boxes in all.
  AddParticles(Group(a, ga), 2, 3);
  AddParticles(Group(a, ga), 0, 1);
  AddParticles(Group(b, gb), 3, 2);
  // The map's order decides the columns.
  BaseObject* first = HookData()->GetScenes().begin()->first;
  BaseObject* second = first == a ? b : a;

  BaseDraw bd;  // 640 x 480: the first column's box starts at 320 - 100 (the middle is 319.5)
  const auto boxes = Boxes(bd);
  struct Want {
    LONG x, y;
    LONG r, g, b;
    std::string text;
  };
  // 319.5 - 100 is 219.5, cut down to 219. Rows are 20 high, so the line after the header at 10
  // sits at 30. The second column starts 205 further right, a box of 200 and a gap of 5, and each
  // of its colour parts is 40 lighter: 60, 73, 92 become 100, 113, 132.
  const Want want[] = {
      {219, 10, 60, 73, 92, "Particles: " + first->GetName().Std()},
      {219, 30, 60, 73, 92, first == a ? "Passive (water): 1" : "Diffuse (smoke): 2"},
      {219 + 205, 10, 100, 113, 132, "Particles: " + second->GetName().Std()},
  };
  ASSERT_GE(boxes.size(), 3u);
  const std::size_t firstColumn = first == a ? 3 : 2;  // header and one line per type with particles
  ASSERT_EQ(boxes.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The first two boxes are the header and the first line of the first column. The third one
    // wanted is the second column's header, which comes right after all boxes of the first.
    const DrawRecord& r = boxes[i < 2 ? i : firstColumn];
    SCOPED_TRACE(want[i].text);
    ASSERT_EQ(r.points.size(), 4u);
    EXPECT_EQ(r.space, hostkit::DrawSpace::Screen);
    EXPECT_EQ(r.points[0], Vector(want[i].x, want[i].y, 0));
    // Point 2 is the corner opposite point 0, so this checks a size of 200 x 20.
    EXPECT_EQ(r.points[2], Vector(want[i].x + 200, want[i].y + 20, 0));
    EXPECT_EQ(r.alphaMode, 12);
    EXPECT_EQ(r.flags, 0x200001);
    ASSERT_TRUE(r.texture);
    UWORD red = 0, green = 0, blue = 0, alpha = 0;
    // The corner pixel shows the background colour of the box, clear of the text.
    r.texture->GetPixel(0, 0, &red, &green, &blue);
    r.texture->GetAlphaPixel(r.texture->GetInternalChannel(), 0, 0, &alpha);
    EXPECT_EQ(red, want[i].r);
    EXPECT_EQ(green, want[i].g);
    EXPECT_EQ(blue, want[i].b);
    EXPECT_EQ(alpha, 128);
    EXPECT_EQ(Text(r), want[i].text);
  }
  // The liquid line of A follows its passive line.
  std::vector<std::string> texts;
  for (const auto& r : boxes) texts.push_back(Text(r));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Liquid (water): 3"), texts.end());
}

// The report of a frame: each scene's substeps, and every grid its objects expose, scenes in
// document order, objects by category in container order.
TEST_F(Hook, FrameReportListsSubstepsAndEveryExposedGrid) {
  BaseObject* a = f.Add(kSceneRootType, "A");
  BaseObject* smoke = f.Add(kScalarNode, "smoke", a);
  BaseObject* wind = f.Add(kVectorNode, "wind", a);
  BaseObject* empty = f.Add(kScalarNode, "empty", a);
  // Needed for more than its grids: it is the object that gives scene A work in every frame.
  f.Add(kFacesNode, "solver", a);
  BaseObject* b = f.Add(kSceneRootType, "B");
  hostkit::SetParam(a, kRootTimeStepMode, GeData(LONG(1)));
  hostkit::SetParam(a, kRootSubsteps, GeData(LONG(2)));
  ASSERT_TRUE(f.Step());
  for (LONG frame : {1, 2}) {  // the first frame after the start runs one substep
    f.doc()->SetTime(BaseTime(frame, 30));
    ASSERT_TRUE(f.Step());
  }
  TolumScene* scene = SceneOf(a);
  ASSERT_NE(scene, nullptr);
  auto channel = [&](BaseObject* op) { return scene->FindObject(op, kCategoryChannel, 31, 31, kTypeAny); };
  auto* s = dynamic_cast<ScalarGridChannel<double, EGrid<double, double>>*>(channel(smoke));
  auto* w = dynamic_cast<VectorGridChannel<Vec3D<double>, EGrid<double, double>>*>(channel(wind));
  ASSERT_NE(s, nullptr);
  ASSERT_NE(w, nullptr);
  // This channel has its engine object but is never fitted to any bounds, so it has no grid to
  // expose and is absent from the names below.
  ASSERT_NE(channel(empty), nullptr);
  ASSERT_TRUE(s->FitToBounds(Vec3D<double>(0, 0, 0), Vec3D<double>(1, 1, 1)));
  ASSERT_TRUE(w->FitToBounds(Vec3D<double>(0, 0, 0), Vec3D<double>(1, 1, 1)));
  EGrid<double, double>* g = s->GetGrid(0);
  g->FillCells(1.0);
  // One low value and one NaN among ones. The report has to give -3 and 1 as the range and count
  // the NaN apart, without letting it into the minimum or maximum.
  g->cells[0] = -3.0;
  g->cells[1] = std::numeric_limits<double>::quiet_NaN();

  FrameReport report(TRUE);
  BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
  EXPECT_TRUE(hook->Message(MSG_FRAMEREPORT, &report));
  ASSERT_EQ(report.GetSubsteps().size(), 3u);  // B ran no substep: nothing in it is dirty
  for (const auto& st : report.GetSubsteps()) {
    EXPECT_EQ(st.scene, "A");
    // Three substeps of 1/90 s add up to 1/30 s, one whole frame.
    EXPECT_NEAR(st.dt, 1.0 / 90.0, 1e-9);
    EXPECT_EQ(st.cflMeasure, 0.0);  // no solver reports a speed
  }
  std::vector<std::string> names;
  for (const auto& grid : report.GetGrids()) names.push_back(grid.name);
  // A vector channel shows up as three grids, so entry 0 is smoke, 1 to 3 are wind, and 4 and 5
  // are the solver's faces.
  EXPECT_EQ(names, (std::vector<std::string>{"A/smoke", "A/wind x", "A/wind y", "A/wind z", "A/solver u faces",
                                             "A/solver v faces"}));
  const FrameReport::GridStats& sg = report.GetGrids()[0];
  EXPECT_EQ(sg.nx, g->nx);
  EXPECT_EQ(sg.min, -3.0);
  EXPECT_EQ(sg.max, 1.0);
  EXPECT_EQ(sg.nonFinite, 1);
  const FrameReport::GridStats& ug = report.GetGrids()[4];
  EXPECT_EQ(ug.nx, 3);
  EXPECT_EQ(ug.min, 0.5);
  EXPECT_EQ(report.GetGrids()[5].max, -0.25);

  // Without the wish for grids only the substeps; a disabled scene reports nothing.
  FrameReport light(FALSE);
  a->SetDeformMode(FALSE);
  hook->Message(MSG_FRAMEREPORT, &light);
  EXPECT_TRUE(light.GetSubsteps().empty());
  EXPECT_TRUE(light.GetGrids().empty());
  EXPECT_NE(b, nullptr);
}

// Every enabled object whose state carries into the next frame, by its host object's name, cached
// when an enabled cache's file of the frame holds it; a channel made anew every step carries nothing.
TEST_F(Hook, FrameReportsListWhatCarriesIntoTheNextFrame) {
  BaseObject* a = f.Add(kSceneRootType, "A");
  BaseObject* smoke = f.Add(kScalarNode, "smoke", a);
  BaseObject* heat = f.Add(kScalarNode, "heat", a);
  // A channel that is reset in each step has nothing to hand on, so heat appears in none of the
  // expected lists.
  hostkit::SetParam(heat, kChannelParamResetEachStep, GeData(TRUE));
  f.Add(kVectorNode, "wind", a);
  BaseObject* water = f.Add(kGroupNode, "water", a);
  BaseObject* cacheOp = f.Add(kCacheNode, "cache", a);
  f.Add(kFacesNode, "solver", a);  // exposes grids, carries nothing of its own
  ASSERT_TRUE(f.Step());
  TolumScene* scene = SceneOf(a);
  ASSERT_NE(scene, nullptr);
  auto* cache = dynamic_cast<HoldingCache*>(scene->FindObject(cacheOp, kCategoryCache, 31, 31, kTypeAny));
  ASSERT_NE(cache, nullptr);
  const iBase* smokeObj = scene->FindObject(smoke, kCategoryChannel, 31, 31, kTypeAny);
  ParticleGroup* w = Group(a, water);
  // The water's particles are all of type 2. A cache holding that type holds the whole group,
  // while one holding only type 0 leaves it uncached.
  AddParticles(w, 2, 2);

  struct Row {
    const char* what;
    // An entry with only an object stands for all of its state. One with a number stands for the
    // particles of that type.
    std::vector<HeldState> held;
    bool cacheEnabled;
    std::vector<std::string> expected;
    bool sceneEnabled = true;
  };
  const Row rows[] = {
      {"nothing held", {}, true, {"A/smoke", "A/wind", "A/water"}},
      {"smoke and the water's liquid held", {{smokeObj}, {w, 2}}, true, {"A/smoke cached", "A/wind", "A/water cached"}},
      {"another type of the water held", {{w, 0}}, true, {"A/smoke", "A/wind", "A/water"}},
      {"a disabled cache", {{smokeObj}, {w, 2}}, false, {"A/smoke", "A/wind", "A/water"}},
      // Switched off, it steps nothing and keeps all it had; its caches' files of the frame, which
      // it did not run, hold none of it, whatever they held last.
      {"the simulation switched off", {{smokeObj}, {w, 2}}, true, {"A/smoke", "A/wind", "A/water"}, false},
  };
  BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one scene and nothing is stepped between them, so each sets all three inputs
    // again and only the answer about caching can change.
    cache->held = row.held;
    cache->SetState(kStateEnabled, row.cacheEnabled);
    a->SetDeformMode(row.sceneEnabled);
    FrameReport report(FALSE);
    EXPECT_TRUE(hook->Message(MSG_FRAMEREPORT, &report));
    std::vector<std::string> carried;
    for (const FrameReport::Carried& c : report.GetCarried())
      carried.push_back(c.scene + "/" + c.name + (c.cached ? " cached" : ""));
    EXPECT_EQ(carried, row.expected);
  }
}

// Every object answers what it keeps, after the scene's clock, whether it carries now or not and
// whether it is switched on or not: a played frame is proved by these digests.
TEST_F(Hook, FrameReportsDigestWhatEveryObjectKeepsSwitchedOnOrOff) {
  BaseObject* a = f.Add(kSceneRootType, "A");
  BaseObject* smoke = f.Add(kScalarNode, "smoke", a);
  BaseObject* heat = f.Add(kScalarNode, "heat", a);
  hostkit::SetParam(heat, kChannelParamResetEachStep, GeData(TRUE));
  BaseObject* water = f.Add(kGroupNode, "water", a);
  ASSERT_TRUE(f.Step());
  TolumScene* scene = SceneOf(a);
  ASSERT_NE(scene, nullptr);
  BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
  // Each question fills a report of its own, so answers from different moments can be kept and
  // compared.
  const auto ask = [&] {
    FrameReport report(FALSE);
    EXPECT_TRUE(hook->Message(MSG_FRAMEREPORT, &report));
    return report;
  };
  // Kept entries are given with their scene in front and carried ones by name alone, so the two
  // kinds of list look different below.
  const auto names = [](const FrameReport& r, bool carried) {
    std::vector<std::string> out;
    if (carried)
      for (const FrameReport::Carried& c : r.GetCarried()) out.push_back(c.name);
    else
      for (const FrameReport::Kept& k : r.GetKept()) out.push_back(k.scene + "/" + k.name);
    return out;
  };
  const FrameReport before = ask();
  // The first entry, "A/A", is the scene's own clock. Heat is listed here because it keeps state,
  // but not among the carried, because it is reset in each step.
  EXPECT_EQ(names(before, false), (std::vector<std::string>{"A/A", "A/smoke", "A/heat", "A/water"}));
  EXPECT_EQ(names(before, true), (std::vector<std::string>{"smoke", "water"}));
  EXPECT_EQ(ask().GetKept(), before.GetKept()) << "the same state, the same digests";

  AddParticles(Group(a, water), 2, 2);
  const FrameReport more = ask();
  ASSERT_EQ(more.GetKept().size(), 4u);
  // Entry 1 is smoke and entry 3 is water. Adding particles may change only the digest of the
  // group that got them.
  EXPECT_EQ(more.GetKept()[1], before.GetKept()[1]);
  EXPECT_NE(more.GetKept()[3].digest, before.GetKept()[3].digest);
  // Searching backwards from position 0 finds the text only at the very start, so this checks how
  // the hold text begins and leaves the rest open.
  EXPECT_EQ(more.GetCarried()[1].hold.rfind("add to the simulation's children {\"type\": \"POP::Cacher\"", 0), 0u)
      << more.GetCarried()[1].hold;

  iBase* smokeObj = scene->FindObject(smoke, kCategoryChannel, 31, 31, kTypeAny);
  ASSERT_NE(smokeObj, nullptr);
  // Switching a channel off clears nothing in it, so its digest stays and it still counts as
  // carried.
  smokeObj->SetState(kStateEnabled, false);
  const FrameReport off = ask();
  EXPECT_EQ(off.GetKept(), more.GetKept());
  EXPECT_EQ(names(off, true), (std::vector<std::string>{"smoke", "water"}));
  // The names in braces, {stem} and {id}, are part of the expected text: the hook leaves them in
  // place instead of putting values there.
  EXPECT_EQ(off.GetCarried()[0].hold,
            "add to the simulation's children {\"type\": \"GOP::Cacher\", \"name\": \"Grid Cache\", \"params\": "
            "{\"TLCACHE_MODE\": \"Both\", \"TLCACHE_NAME\": \"{stem}\", \"TLCACHE_OBJECTS\": {\"list\": [{id}]}}}");

  a->SetDeformMode(FALSE);
  const FrameReport sceneOff = ask();
  EXPECT_EQ(sceneOff.GetKept(), more.GetKept()) << "a switched-off simulation answers for all it keeps";
  EXPECT_EQ(names(sceneOff, true), (std::vector<std::string>{"smoke", "water"}));
  EXPECT_EQ(sceneOff.GetCarried()[0].hold, "") << "no cache to add: its own are there";
  EXPECT_TRUE(sceneOff.GetSubsteps().empty());

  // What the next frame reads besides its particles: the group's bounds, as they were last taken.
  Group(a, water)->UpdateValueRange();
  // No particle was changed since the last report, only the group's stored range, so a new digest
  // shows that the range is part of it.
  EXPECT_NE(ask().GetKept()[3].digest, sceneOff.GetKept()[3].digest);
}

// Particle groups show their live particles type by type, in list order; other objects and
// reports that do not want particles add nothing.
// What would hold a group no cache held: a particle cache of its own format listing the group and
// the properties its particles carry, given whole as a scene file takes it; nothing once its
// particles are linked to each other, which no file gives back.
TEST_F(Hook, NoCacheHoldsAGroupWhoseParticlesAreLinked) {
  BaseObject* a = f.Add(kSceneRootType, "A");
  BaseObject* water = f.Add(kGroupNode, "water", a);
  ASSERT_TRUE(f.Step());
  ParticleGroup* g = Group(a, water);
  AddParticles(g, 2, 2);
  BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
  const auto hold = [&] {
    FrameReport report(FALSE);
    EXPECT_TRUE(hook->Message(MSG_FRAMEREPORT, &report));
    EXPECT_EQ(report.GetCarried().size(), 1u);
    // A failed EXPECT does not end the function, so the empty list is handled here rather than
    // read at index 0.
    return report.GetCarried().empty() ? std::string("none carried") : report.GetCarried()[0].hold;
  };
  // The shared beginning of both expected texts, left open on purpose. The first check closes it
  // with two braces, the second goes on with the properties and the children before closing it.
  const std::string cache = "add to the simulation's children {\"type\": \"POP::Cacher\", \"name\": \"Particle Cache\", "
                            "\"params\": {\"TLCACHEPARTICLE_MODE\": \"Both\", \"TLCACHEPARTICLE_FORMAT\": 21, "
                            "\"TLCACHEPARTICLE_NAME\": \"{stem}\", \"TLCACHEPARTICLE_GROUPS\": {\"list\": [[{id}, 2]]}";
  EXPECT_EQ(hold(), cache + "}}");
  TolumParticle* p = g->GetFactory(2)->GetParticle(0);
  // Set as 10 before 3, yet expected as 3 before 10, so the list goes by id and not by the order
  // of setting. One particle with a property is enough to list it, as the other one has none.
  ASSERT_TRUE(p->SetScalar(1.0, 10));
  ASSERT_TRUE(p->SetScalar(1.0, 3));
  ASSERT_TRUE(p->SetVector(Vec3D<double>(0.5, 0.5, 0.5), 46));
  // The scene has no property objects: they come with the cache.
  EXPECT_EQ(hold(), cache + ", \"TLCACHEPARTICLE_PROPERTIES\": {\"list\": [[\"{stem} PP::Scalar 3\", 0], "
                            "[\"{stem} PP::Scalar 10\", 0], [\"{stem} PP::Vector 46\", 0]]}}, \"children\": ["
                            "{\"id\": \"{stem} PP::Scalar 3\", \"type\": \"PP::Scalar\", \"name\": \"Density\", "
                            "\"params\": {\"TLPROPERTY_SCALAR_ID\": 3}}, "
                            "{\"id\": \"{stem} PP::Scalar 10\", \"type\": \"PP::Scalar\", \"name\": \"PP::Scalar 10\", "
                            "\"params\": {\"TLPROPERTY_SCALAR_ID\": 10}}, "
                            "{\"id\": \"{stem} PP::Vector 46\", \"type\": \"PP::Vector\", \"name\": \"PP::Vector 46\", "
                            "\"params\": {\"TLPROPERTY_VECTOR_ID\": 46}}]}");
  // The group is still carried, which hold checks by its count of one. Only the text about a cache
  // becomes empty.
  p->links.push_back(ParticleLink{1.0f, 1, g->GetFactory(2)->GetParticle(1)});
  EXPECT_EQ(hold(), "");
  // The link points at the group's other particle and is taken out before the fixture frees the
  // group.
  p->links.clear();
}

TEST_F(Hook, FrameReportsCarryEveryGroupsParticlesByType) {
  BaseObject* a = f.Add(kSceneRootType, "A");
  BaseObject* water = f.Add(kGroupNode, "water", a);
  BaseObject* dust = f.Add(kGroupNode, "dust", a);
  f.Add(kScalarNode, "smoke", a);
  ASSERT_TRUE(f.Step());
  ParticleGroup* w = Group(a, water);
  ParticleGroup* d = Group(a, dust);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(d, nullptr);
  const Vec3D<double> positions[] = {{1, 2, 3}, {-1, 0.5, 4}, {0, 0, 0}};
  // Three liquid particles with one shared velocity. The last is then marked as ended, so only the
  // first two should enter the count, the range and the hash.
  for (const Vec3D<double>& p : positions) {
    TolumParticle* made = w->NewParticle(2);
    ASSERT_NE(made, nullptr);
    made->position = p;
    made->velocity = Vec3D<double>(0, -1, 0);
  }
  // Ended particles stay in their cell until the dead are removed, but are no longer counted.
  w->GetFactory(2)->GetParticle(2)->flags &= ~ParticleFlag::Alive;
  TolumParticle* lost = d->NewParticle(0);
  ASSERT_NE(lost, nullptr);
  // Only one coordinate is not a number, which is enough for the whole particle to count as
  // non-finite.
  lost->position = Vec3D<double>(std::numeric_limits<double>::quiet_NaN(), 0, 0);

  BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
  // The first argument asks for grids, the second for particles. Here only the particles are
  // wanted, so the grid list must stay empty.
  FrameReport report(FALSE, TRUE);
  EXPECT_TRUE(hook->Message(MSG_FRAMEREPORT, &report));
  EXPECT_TRUE(report.GetGrids().empty());
  std::vector<std::string> names;
  for (const auto& p : report.GetParticles()) names.push_back(p.name + " " + std::to_string(p.type));
  // Each group gives one entry for each of the types 0 to 3, even where it has no particles. An
  // entry's index is therefore four times the group's place plus the type: 2 is the water's liquid
  // and 4 is the dust's type 0.
  EXPECT_EQ(names, (std::vector<std::string>{"A/water 0", "A/water 1", "A/water 2", "A/water 3", "A/dust 0",
                                             "A/dust 1", "A/dust 2", "A/dust 3"}));
  const FrameReport::ParticleStats& liquid = report.GetParticles()[2];
  EXPECT_EQ(liquid.count, 2);
  EXPECT_EQ(liquid.nonFinite, 0);
  // The -1 is the second particle's x and the 4 its z.
  EXPECT_EQ(liquid.min[0], -1.0);
  EXPECT_EQ(liquid.max[2], 4.0);
  const std::int32_t ids[] = {w->GetFactory(2)->GetParticle(0)->id, w->GetFactory(2)->GetParticle(1)->id};
  const double pos[] = {1, 2, 3, -1, 0.5, 4}, vel[] = {0, -1, 0, 0, -1, 0};
  FrameReport expected(FALSE, TRUE);
  // Feeds the same two particles to a second report by hand, with their real ids, so the hashes
  // agree only if the hook passed on exactly these values in this order.
  expected.AddParticles("A/water", 2, 2, ids, pos, vel);
  EXPECT_EQ(liquid.hash, expected.GetParticles()[0].hash);
  EXPECT_EQ(report.GetParticles()[0].count, 0);
  // A particle with a broken position is still counted, and is counted once more as non-finite.
  EXPECT_EQ(report.GetParticles()[4].count, 1);
  EXPECT_EQ(report.GetParticles()[4].nonFinite, 1);

  FrameReport gridsOnly(TRUE);
  hook->Message(MSG_FRAMEREPORT, &gridsOnly);
  EXPECT_TRUE(gridsOnly.GetParticles().empty());
}

TEST_F(Hook, FramesWithParticlesPrintTheirCountAndMemory) {
  BaseObject* a = f.Add(kSceneRootType, "A");
  BaseObject* g = f.Add(kGroupNode, "water", a);
  // The console log is shared with other tests, so it is emptied before lines are counted.
  hostimpl::ClearLogs();
  ASSERT_TRUE(f.Step());
  EXPECT_TRUE(hostimpl::ConsoleLines().empty());  // no particles, no line
  AddParticles(Group(a, g), 2, 3);
  AddParticles(Group(a, g), 0, 1);
  f.doc()->SetTime(BaseTime(1, 30));
  ASSERT_TRUE(f.Step());
  const auto lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  // Three and one particles make the 4. Only the beginning is compared, because the memory figure
  // after it can vary.
  EXPECT_EQ(lines[0].rfind("Frame 1: 4 particles, ", 0), 0u) << lines[0];
}

TEST_F(Hook, ActiveObjectsShowInOrangeAndEmptyGroupsShowOnlyTheHeader) {
  BaseObject* root = f.Add(kSceneRootType, "root");
  BaseObject* g1 = f.Add(kGroupNode, "one", root);
  BaseObject* g2 = f.Add(kGroupNode, "two", root);
  ASSERT_TRUE(f.Step());
  AddParticles(Group(root, g1), 1, 1);
  AddParticles(Group(root, g2), 1, 1);
  f.doc()->SetActiveObject(g2);
  BaseDraw bd;
  auto boxes = Boxes(bd);
  // The header and one line for each of the two groups.
  ASSERT_EQ(boxes.size(), 3u);
  auto textColour = [](const DrawRecord& r) {
    const auto& t = hostimpl::BitmapTexts(*r.texture);
    return t.empty() ? std::vector<LONG>{} : std::vector<LONG>{t[0].r, t[0].g, t[0].b};
  };
  EXPECT_EQ(textColour(boxes[0]), (std::vector<LONG>{255, 255, 255}));
  // Box 2 is the line of the second group, the active one. The header stays white.
  EXPECT_EQ(textColour(boxes[2]), (std::vector<LONG>{255, 170, 24})) << Text(boxes[2]);
  // With the root active, the lines of all groups below it turn orange, not just one.
  f.doc()->SetActiveObject(root);
  BaseDraw all;
  boxes = Boxes(all);
  EXPECT_EQ(textColour(boxes[1]), (std::vector<LONG>{255, 170, 24}));
  EXPECT_EQ(textColour(boxes[2]), (std::vector<LONG>{255, 170, 24}));

  // Groups without particles: the header alone.
  BaseObject* other = f.Add(kSceneRootType, "other");
  f.Add(kGroupNode, "empty", other);
  ASSERT_TRUE(f.Step());
  BaseDraw view;
  std::vector<std::string> texts;
  for (const auto& r : Boxes(view)) texts.push_back(Text(r));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Particles: other"), 1);
  // Three boxes of the first scene and a single header for the new one, since an empty group adds
  // no line.
  EXPECT_EQ(texts.size(), 4u);
}

TEST_F(Hook, DisabledScenesDrawNothingButShiftTheNextColumn) {
  BaseObject* a = f.Add(kSceneRootType, "a");
  BaseObject* b = f.Add(kSceneRootType, "b");
  BaseObject* ga = f.Add(kGroupNode, "ga", a);
  BaseObject* gb = f.Add(kGroupNode, "gb", b);
  BaseObject* da = f.Add(kDrawNode, "draw", a);
  ASSERT_TRUE(f.Step());
  AddParticles(Group(a, ga), 2, 1);
  AddParticles(Group(b, gb), 2, 1);
  // The first scene by map order is the one switched off, so that a later column remains to show
  // the shift.
  BaseObject* first = HookData()->GetScenes().begin()->first;
  first->SetDeformMode(FALSE);
  BaseDraw bd;
  const auto boxes = Boxes(bd);
  ASSERT_EQ(boxes.size(), 2u);
  // The remaining scene keeps its place in the second column, at 424, and the second column's
  // colour too, as if the first were still drawn.
  EXPECT_EQ(boxes[0].points[0].x, 219 + 205);
  UWORD red = 0, green = 0, blue = 0;
  boxes[0].texture->GetPixel(0, 0, &red, &green, &blue);
  EXPECT_EQ(red, 100);
  auto* counter = dynamic_cast<DrawCounter*>(da->GetNodeData());
  // The counting node lies under a, so it was drawn only if a is the scene left on.
  EXPECT_EQ(counter->draws, first == a ? 0 : 1);
  first->SetDeformMode(TRUE);
  BaseDraw again;
  Boxes(again);
  // A lower bound, because the count is 1 or 2 depending on whether a was already drawn in the
  // first view.
  EXPECT_GE(counter->draws, 1);
  EXPECT_EQ(counter->lastPass, DRAWPASS_OBJECT);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM
