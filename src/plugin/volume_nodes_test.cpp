// The "Volume" object in a document stepped through the scene hook: the engine volume it makes of
// a "Mesh" node, its buttons, and what it draws.
#include "geometry/volume_nodes.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <set>
#include <vector>

#include "core/engine_factory.h"
#include "geometry/bullet_world.h"
#include "geometry/geometry_nodes.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_node.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/volume_mesh.h"
#include "host/render.h"
#include "hostkit/hostkit.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "plugin/engine_factory_table.h"
#include "plugin/tolum_library.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;
using V = Vec3D<double>;

// The kinds the create buttons make. Their allocation can be refused, as for a class that is not
// registered.
std::set<LONG> g_refused;

// Data of a node that a create button makes. It counts the update messages it gets, so a test can
// tell a node that was finished and announced from one left half built.
class CreatedNode : public ObjectData {
 public:
  // Each message is answered with TRUE, but only MSG_UPDATE is counted, so other traffic during
  // insertion or undo does not disturb the expected counts.
  Bool Message(GeListNode* node, LONG type, void* data) override {
    if (type == MSG_UPDATE) ++updates;
    return TRUE;
  }
  int updates = 0;
};

// The id is a template argument because the registration takes a plain allocator without
// arguments. g_refused is read on each call, not at registration, so a test can refuse a class
// long after the suite has registered it.
template <LONG id>
NodeData* MakeCreated() {
  return g_refused.count(id) ? nullptr : new CreatedNode();
}

// Gives -1 for a null object, which no real count can equal. The cast is unchecked, so pass only
// objects whose type was registered with MakeCreated.
int UpdatesOf(BaseObject* op) { return op ? static_cast<CreatedNode*>(op->GetNodeData())->updates : -1; }

// A solver of the given engine type, enough for the force button to choose its force.
class FakeSolver : public iObject {
 public:
  // The type is handed in by the test, so one class can pose as a grid solver or a particle fluid
  // solver. Nothing is simulated.
  FakeSolver(BaseObject* host, TolumScene* scene, int type) : iObject(host, scene), type_(type) {}
  int GetTypeId() const override { return type_; }
  int GetCategory() const override { return kCategorySolver; }
  iBase* Clone() const override { return nullptr; }
  int type_;
};

// Fixture around one document with a scene root. The node types are registered once for the suite,
// while the document, the root and the engine factory are set up afresh for each test. Tests build
// nodes with the Add functions, step frames, and then look up the engine objects made for those
// nodes.
class VolumeDocument : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scope is opened before the first registration and names the types the suite uses,
    // including the two that mesh_fixture supplies constants for. It stays open until
    // TearDownTestSuite resets it.
    types = std::make_unique<hostkit::NodeTypeScope>(std::initializer_list<LONG>{
        kSceneRootType, mesh_fixture::kMeshNode, kObstacleTagType, ID_TOLUM_SCENE_HOOK, ID_TLVOLUME_OBJECT,
        ID_TLVOLUME_CONSTRAINT, ID_TLVOLUME_PF_ACCELERATION, ID_TLVOLUME_GF_EXTERNAL, ID_TLVOLUME_ALIGNMENT});
    mesh_fixture::RegisterTypes();
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLVOLUME_OBJECT, NodeKind::Object, hostkit::AllocData<C4D_Volume_Object>));
    ASSERT_TRUE(
        hostkit::RegisterTestType(ID_TLVOLUME_CONSTRAINT, NodeKind::Object, MakeCreated<ID_TLVOLUME_CONSTRAINT>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLVOLUME_PF_ACCELERATION, NodeKind::Object,
                                          MakeCreated<ID_TLVOLUME_PF_ACCELERATION>));
    ASSERT_TRUE(
        hostkit::RegisterTestType(ID_TLVOLUME_GF_EXTERNAL, NodeKind::Object, MakeCreated<ID_TLVOLUME_GF_EXTERNAL>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLVOLUME_ALIGNMENT, NodeKind::Object, MakeCreated<ID_TLVOLUME_ALIGNMENT>));
  }
  static void TearDownTestSuite() { types.reset(); }
  void SetUp() override {
    // Read before the plugin's factory is installed, since afterwards the former one could no
    // longer be asked for. TearDown puts it back.
    previous_ = InstalledEngineFactory();
    InstallPluginEngineFactory();
    InstallPhysicsWorldMaker(&BulletWorld::Make);
    // The set is global and outlives a test, so it is emptied here and again in TearDown. A
    // refusal left behind would make a later test's button create nothing.
    g_refused.clear();
    root = f.Add(kSceneRootType, "root");
    // In simulation units. As 100 host units make one simulation unit, a cell is 10 host units
    // wide and a 200 unit box spans 20 cells.
    hostkit::SetParam(root, kRootCellSize, GeData(0.1));
    // Time steps of one substep per frame.
    hostkit::SetParam(root, kRootTimeStepMode, GeData(LONG(1)));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(0)));
  }
  void TearDown() override {
    InstallPhysicsWorldMaker(nullptr);
    InstallEngineFactory(previous_);
    g_refused.clear();
  }

  // A closed box `size` host units wide, its "Mesh" node and a "Volume" on that node.
  BaseObject* AddBoxVolume(const Vector& size, const Vector& at = Vector()) {
    // The box is an object of its own beside the scene root, not a child of the mesh node. The
    // mesh reaches it only through the geometry link set below, and the matrix is set once the box
    // is in the document.
    PolygonObject* box = geometry_test::MakeBoxObject(size);
    box->SetName("box");
    f.doc()->InsertObject(box, nullptr, nullptr);
    box->SetMg(MatrixMove(at));
    meshNode = f.Add(mesh_fixture::kMeshNode, "mesh", root);
    hostkit::SetLinkParam(meshNode, Mesh::kParamGeometry, box);
    return AddVolume(meshNode);
  }
  // With a null source the link entry is not written at all, which is the state of a volume nobody
  // has connected yet.
  BaseObject* AddVolume(BaseObject* source) {
    BaseObject* op = f.Add(ID_TLVOLUME_OBJECT, "volume", root);
    if (source) hostkit::SetLinkParam(op, TLVOLUMEOBJ_SOURCE, source);
    return op;
  }
  // The time has to be set before the step, because the step works on the document's current time.
  // Tests step frames in ascending order from 0.
  bool StepTo(LONG frame) {
    f.doc()->SetTime(BaseTime(frame, f.doc()->GetFps()));
    return f.Step();
  }
  // Null when the document has no such hook or its data is of another class, so Scene() and the
  // lookups built on it give null too instead of crashing.
  TolumHook* Hook() const {
    BaseSceneHook* h = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    return h ? dynamic_cast<TolumHook*>(h->GetNodeData()) : nullptr;
  }
  // Looked up on each call and not kept, so a test gets the scene as it is after its latest step.
  TolumScene* Scene() const { return Hook() ? Hook()->FindSceneOfRoot(root) : nullptr; }
  // Frames 0 and 1 stepped: the volume with its source and distances, else none.
  VolumeMesh* Voxelised(BaseObject* op) {
    // Any failure, from a step that fails to a volume that is not ready, ends in null, so a caller
    // needs just one ASSERT_NE before it samples.
    if (!StepTo(0) || !StepTo(1)) return nullptr;
    VolumeMesh* v = VolumeOf(op);
    return v && v->GetSourceMesh() && v->HasState(kStateDataReady) ? v : nullptr;
  }
  // Position and distance are both in simulation units, not in the host units that the box sizes
  // are given in.
  struct Probe {
    V p;
    double distance;
  };
  // Each probe's signed distance within `tolerance`, and inside exactly where it is negative.
  static void ExpectDistances(VolumeMesh* v, std::initializer_list<Probe> probes, double tolerance) {
    // The sign check has no tolerance, so a probe must lie clearly off the surface. One at
    // distance 0 could fall on either side through interpolation alone.
    for (const Probe& c : probes) {
      EXPECT_NEAR(v->SampleDistance(c.p), c.distance, tolerance) << c.p.x << " " << c.p.y << " " << c.p.z;
      EXPECT_EQ(v->IsInside(c.p, 0.0f), c.distance < 0.0);
    }
  }
  // Finds the engine object by its host object together with category, data bit and type. The host
  // alone would not say which kind of engine object is wanted. Null if there is no scene or no
  // match.
  VolumeMesh* VolumeOf(BaseObject* op) const {
    TolumScene* s = Scene();
    return s ? dynamic_cast<VolumeMesh*>(
                   s->FindObject(op, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeVolumeMesh))
             : nullptr;
  }
  Mesh* MeshOf(BaseObject* op) const {
    TolumScene* s = Scene();
    return s ? dynamic_cast<Mesh*>(s->FindObject(op, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeMesh))
             : nullptr;
  }
  // Sends what the host sends when a button in the attribute panel is clicked, and returns the
  // node's own answer.
  static Bool Press(BaseObject* op, LONG id) {
    DescriptionCommand cmd;
    cmd.id = DescID(id);
    return op->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }
  // The objects of the created kinds directly after `op`.
  static std::vector<BaseObject*> CreatedAfter(BaseObject* op) {
    // The walk ends at the first sibling of another kind, so an object inserted anywhere but right
    // after `op` is missed and the test fails. Children are not visited: an alignment under a
    // force does not count here.
    static const std::set<LONG> kinds = {ID_TLVOLUME_CONSTRAINT, ID_TLVOLUME_PF_ACCELERATION, ID_TLVOLUME_GF_EXTERNAL,
                                         ID_TLVOLUME_ALIGNMENT};
    std::vector<BaseObject*> out;
    for (BaseObject* n = op->GetNext(); n && kinds.count(n->GetType()); n = n->GetNext()) out.push_back(n);
    return out;
  }

  // Shared by the tests of the suite, hence static. It is a pointer so that the scope can be
  // opened and closed at suite start and end instead of at program start and exit.
  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  const EngineFactory* previous_ = nullptr;
  hostkit::DocFixture f;
  // Plain pointers to nodes of the document. SetUp assigns the root, and a test that builds a
  // document of its own points both at that one.
  BaseObject* root = nullptr;
  BaseObject* meshNode = nullptr;
};

// ---- the engine volume of a box

TEST_F(VolumeDocument, BoxVolumeIsNegativeInsideAndPositiveOutside) {
  BaseObject* op = AddBoxVolume(Vector(200, 200, 200));
  VolumeMesh* v = Voxelised(op);
  ASSERT_NE(v, nullptr);
  // 200 host units are 2 simulation units: the centre lies 1 from every face.
  const double cell = v->GetVoxelSize();
  EXPECT_NEAR(cell, 0.1, 1e-6);
  // The nearest face decides each value. For (0.5, 0.25, -0.25) that is x = 1, half a unit away
  // and seen from inside, so -0.5. One cell of tolerance allows for the sampling on the grid.
  ExpectDistances(v,
                  {{V(0, 0, 0), -1.0},
                   {V(0.5, 0.25, -0.25), -0.5},
                   {V(1.2, 0, 0), 0.2},
                   {V(0, -1.25, 0), 0.25},
                   {V(0, 0, 0.9), -0.1}},
                  cell);
  // The bounds: the box plus the host's default margin of 3 voxels.
  EXPECT_NEAR(v->GetBoundsMin().x, -1.3, 1e-6);
  // Half the box is 1 unit and three voxels of 0.1 add 0.3, which gives 1.3 on either side.
  EXPECT_NEAR(v->GetBoundsMax().y, 1.3, 1e-6);
  EXPECT_GT(v->GetVoxeliser().distanceRange, 0.9);
  // The centre is the deepest point, so its share of the distance range is close to 1. The value
  // is positive although the signed distance there is -1.
  EXPECT_NEAR(v->GetNormalisedDistance(V(0, 0, 0)), 1.0, 0.1);

  // The nearest triangle of a node just outside the +x face faces +x.
  const EGrid<double, double>* g = v->GetDistanceGrid();
  // The position is made relative to the grid's origin before it is scaled to cells, and both
  // placement values used here are in simulation units. x = 1.1 lies one cell outside the face at
  // x = 1.
  const VecInt3D node = WorldToCellIndex(V(1.1, 0.05, 0.05) - g->placement.scaledOrigin, g->placement.invCellSize);
  const V n = v->GetFaceNormal(g->Index(node.x, node.y, node.z));
  EXPECT_NEAR(n.x, 1.0, 1e-9);
  // An index outside the grid gives the up vector instead of reading out of bounds.
  EXPECT_EQ(v->GetFaceNormal(-1), V(0, 1, 0));
}

// The host's sphere is a generator: the mesh node imports its cache through "current state".
TEST_F(VolumeDocument, SphereVolumeIsNegativeInsideAndPositiveOutside) {
  BaseObject* sphere = f.Add(Osphere, "ball");
  ASSERT_NE(sphere, nullptr);
  hostkit::SetParam(sphere, PRIM_SPHERE_RAD, GeData(Real(100.0)));
  // A finer sphere keeps the polygons near the round surface, which the tolerance below relies on.
  // With fewer segments the probes would be compared with a visibly smaller body.
  hostkit::SetParam(sphere, PRIM_SPHERE_SUB, GeData(LONG(48)));
  sphere->SetMg(MatrixMove(Vector(50, 0, 0)));
  meshNode = f.Add(mesh_fixture::kMeshNode, "mesh", root);
  hostkit::SetLinkParam(meshNode, Mesh::kParamGeometry, sphere);
  // The expected values are the distance from the centre less the radius. (1.8, 0, 0) is 1.3 from
  // (0.5, 0, 0), hence 0.3, and (-0.3, 0, 0) is 0.8 from it, hence -0.2.
  VolumeMesh* v = Voxelised(AddVolume(meshNode));
  ASSERT_NE(v, nullptr);
  // Radius 1 simulation unit about (0.5, 0, 0); the polygons lie inside the round sphere by at
  // most 1 - cos(pi / 24) ~ 0.009.
  ExpectDistances(v,
                  {{V(0.5, 0, 0), -1.0},
                   {V(0.5, 0.5, 0), -0.5},
                   {V(1.8, 0, 0), 0.3},
                   {V(0.5, 0, -1.25), 0.25},
                   {V(-0.3, 0, 0), -0.2}},
                  v->GetVoxelSize() + 0.01);
}

TEST_F(VolumeDocument, ShellFractionZeroLeavesNoInterior) {
  BaseObject* op = AddBoxVolume(Vector(200, 200, 200));
  // The entry is removed rather than set to 0, so this also covers a missing value being read as
  // 0. It must happen before the first step, as the volume takes its settings while stepping.
  op->GetDataInstance()->RemoveData(TLVOLUMEOBJ_SHELL);
  ASSERT_TRUE(StepTo(0));
  ASSERT_TRUE(StepTo(1));
  VolumeMesh* v = VolumeOf(op);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->GetShellFraction(), 0.0);
  const EGrid<double, double>* g = v->GetDistanceGrid();
  ASSERT_NE(g, nullptr);
  // No sample may be negative, not just the one at the centre. The centre would be at -1 with the
  // default shell and so count as inside.
  for (std::int64_t i = 0; i < g->count; ++i) ASSERT_GE(g->cells[i], 0.0) << "sample " << i;
  EXPECT_FALSE(v->IsInside(V(0, 0, 0), 0.0f));
}

TEST_F(VolumeDocument, VolumeWithoutSourceIsNeverVoxelised) {
  const struct {
    const char* what;
    bool linkSomething;
  } cases[] = {{"no link", false}, {"a link that is not a mesh node", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BaseObject* op = AddVolume(c.linkSomething ? f.Add(Onull, "null") : nullptr);
    // One frame more than Voxelised needs, so that a voxelisation that merely came late would show
    // up as well.
    for (LONG frame = 0; frame <= 2; ++frame) ASSERT_TRUE(StepTo(frame));
    VolumeMesh* v = VolumeOf(op);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetSourceMesh(), nullptr);
    EXPECT_TRUE(v->GetPorts().HasNoPorts());
    EXPECT_EQ(v->GetVoxeliser().mesh, nullptr) << "the voxeliser never saw a mesh";
    // The test accepts both a volume without a grid and one whose grid was allocated but not
    // filled. In a grid each sample must still hold the DBL_MAX it started with, and sampling then
    // gives DBL_MAX; without a grid it gives 0.
    if (const EGrid<double, double>* g = v->GetDistanceGrid()) {
      for (std::int64_t i = 0; i < g->count; ++i) ASSERT_EQ(g->cells[i], DBL_MAX);
    }
    EXPECT_EQ(v->SampleDistance(V(0, 0, 0)), v->GetDistanceGrid() ? DBL_MAX : 0.0);
    // Index 0 has no nearest triangle here, so the normal falls back to the up vector, as for an
    // invalid index.
    EXPECT_EQ(v->GetFaceNormal(0), V(0, 1, 0));
    // Removed so that the next case does not step this volume along with its own.
    BaseObject::Free(op);
  }
}

TEST_F(VolumeDocument, RigidBodyMassFromTheEnclosedVolume) {
  const struct {
    const char* what;
    double size;    // host units
    LONG massMode;  // 0 mass given, 1 from density
    bool changed;
  } cases[] = {
      {"density from mass", 200.0, 0, true},
      {"mass from density", 200.0, 1, true},
      // A box smaller than a cell, between the grid's nodes, encloses no cell: nothing changes.
      {"no enclosed cell, mass given", 4.0, 0, false},
      {"no enclosed cell, density given", 4.0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a document of its own, so no body or mass carries over. Scene(), VolumeOf()
    // and MeshOf() search the fixture's document `f` and cannot be used here, which is why the
    // lookups are written out below.
    hostkit::DocFixture local;
    root = local.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootCellSize, GeData(0.1));
    BaseObject* op = nullptr;
    {
      // The small box is 4 host units, or 0.04 simulation units, against a cell of 0.1. Moved by 5
      // host units it spans 0.03 to 0.07 on each axis, so no node falls inside it.
      PolygonObject* box = geometry_test::MakeBoxObject(Vector(c.size, c.size, c.size));
      local.doc()->InsertObject(box, nullptr, nullptr);
      // The small box sits between the grid's nodes.
      if (!c.changed) box->SetMg(MatrixMove(Vector(5, 5, 5)));
      meshNode = local.Add(mesh_fixture::kMeshNode, "mesh", root);
      hostkit::SetLinkParam(meshNode, Mesh::kParamGeometry, box);
      // The tag is what turns the mesh into a rigid body, which is asserted below before the body
      // is read.
      BaseTag* tag = meshNode->MakeTag(kObstacleTagType);
      ASSERT_NE(tag, nullptr);
      // The defaults go in first, as they would otherwise overwrite the three values the case
      // depends on.
      mesh_fixture::WriteObstacleDefaults(*tag->GetDataInstance());
      tag->GetDataInstance()->SetLong(kObstacleMassMode, c.massMode);
      tag->GetDataInstance()->SetReal(kObstacleMass, 4.0);
      tag->GetDataInstance()->SetReal(kObstacleDensity, 2.0);
      op = local.Add(ID_TLVOLUME_OBJECT, "volume", root);
      hostkit::SetLinkParam(op, TLVOLUMEOBJ_SOURCE, meshNode);
      hostkit::SetParam(op, TLVOLUMEOBJ_MASS_FROM_VOLUME, GeData(TRUE));
    }
    local.doc()->SetTime(BaseTime(0, 30));
    // A single step at frame 0 has to be enough: the mass is settled in the first frame, not after
    // the body has already moved.
    ASSERT_TRUE(local.Step());
    BaseSceneHook* h = local.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    TolumScene* s = dynamic_cast<TolumHook*>(h->GetNodeData())->FindSceneOfRoot(root);
    ASSERT_NE(s, nullptr);
    auto* v =
        dynamic_cast<VolumeMesh*>(s->FindObject(op, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeVolumeMesh));
    auto* mesh = dynamic_cast<Mesh*>(s->FindObject(meshNode, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeMesh));
    ASSERT_NE(v, nullptr);
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(mesh->IsDynamicRigidBody());
    const RigidBody_Variational* body = mesh->GetRigidBody();
    ULONG flags = 0;
    v->GetDataFlags(flags);
    EXPECT_EQ(flags & 0x2000u, 0u) << "the mass comes from the volume";
    // With no enclosed volume, a density of mass / volume would divide by zero. The body therefore
    // keeps its values: density 2, and an effective mass of 4 where the mass is given or 1 where
    // the density is.
    if (!c.changed) {
      EXPECT_EQ(body->density, 2.0f);
      EXPECT_EQ(body->effectiveMass, c.massMode == 1 ? 1.0f : 4.0f);
      EXPECT_TRUE(std::isfinite(body->density) && std::isfinite(body->effectiveMass));
      continue;
    }
    // 2 simulation units wide: 8 cubic units.
    if (c.massMode == 1) {
      // Density 2 times 8 cubic units is 16. The volume is summed from grid cells and not exact,
      // so 5 percent, here 0.8, is allowed.
      EXPECT_NEAR(body->effectiveMass, 2.0 * 8.0, 0.05 * 16.0);
      EXPECT_EQ(body->mass, body->effectiveMass);
    } else {
      // The other way round: mass 4 over 8 cubic units is 0.5, again within 5 percent.
      EXPECT_NEAR(body->density, 4.0 / 8.0, 0.05 * 0.5);
    }
  }
}

// ---- buttons

TEST_F(VolumeDocument, ObstacleButtonTogglesTheTagWithUndo) {
  BaseObject* op = AddBoxVolume(Vector(200, 200, 200));
  ASSERT_TRUE(StepTo(0));
  // The order matters. The round that starts with the tag comes last and also ends with it, and
  // the steps after the loop need an obstacle volume.
  for (bool startWithTag : {false, true}) {
    if (startWithTag != (op->GetTag(kObstacleTagType) != nullptr)) op->MakeTag(kObstacleTagType);
    ASSERT_EQ(op->GetTag(kObstacleTagType) != nullptr, startWithTag);
    EXPECT_TRUE(Press(op, TLVOLUMEOBJ_OBSTACLE));
    EXPECT_EQ(op->GetTag(kObstacleTagType) != nullptr, !startWithTag);
    EXPECT_TRUE(Press(op, TLVOLUMEOBJ_OBSTACLE));
    EXPECT_EQ(op->GetTag(kObstacleTagType) != nullptr, startWithTag) << "pressed twice: as before";
    // Each press is one undo step.
    ASSERT_TRUE(f.doc()->DoUndo());
    // The first undo takes back only the second press. Starting without a tag, the states run:
    // none, pressed to tag, pressed to none, undone to tag, undone to none.
    EXPECT_EQ(op->GetTag(kObstacleTagType) != nullptr, !startWithTag);
    ASSERT_TRUE(f.doc()->DoUndo());
    EXPECT_EQ(op->GetTag(kObstacleTagType) != nullptr, startWithTag);
  }
  // An obstacle volume hands the tag to its mesh.
  ASSERT_NE(op->GetTag(kObstacleTagType), nullptr);
  ASSERT_TRUE(StepTo(1));
  EXPECT_TRUE(VolumeOf(op)->HasObstacleTag());
  // The mesh looks there from the next frame on.
  ASSERT_TRUE(StepTo(2));
  EXPECT_TRUE(MeshOf(meshNode)->HasObstacleTag()) << "found on the volume's host object";
}

TEST_F(VolumeDocument, LinkButtonOffersTheScenesMeshesAndAMeshToCreate) {
  TolumLibrary lib;
  BuildTolumLibrary(lib);
  // The library is installed by address, so it must be uninstalled before `lib` goes out of scope
  // at the end of the test.
  ASSERT_TRUE(InstallLibrary(ID_TOLUM_LIBRARY, &lib, TOLUM_LIBRARY_VERSION, TOLUM_LIBRARY_SIZE));
  hostkit::DialogScope dialogs;
  // Called for its mesh node, which gives the menu something to offer. The volume whose button is
  // pressed is a second one with no source yet.
  AddBoxVolume(Vector(200, 200, 200));
  BaseObject* op = AddVolume(nullptr);
  ASSERT_TRUE(StepTo(0));
  // The choice is queued before the press, because the popup is opened and answered while the
  // button's message is still being handled.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  EXPECT_TRUE(Press(op, TLVOLUMEOBJ_SOURCE_LINK));
  const auto requests = hostkit::PopupRequests();
  ASSERT_EQ(requests.size(), 1u);
  std::set<LONG> shown;
  for (const auto& e : hostimpl::PopupEntries(requests[0].menu)) shown.insert(e.id);
  EXPECT_TRUE(shown.count(LINKMENU_FIRST_ID)) << "the scene's one mesh";
  EXPECT_TRUE(shown.count(ID_TLVOLUME_MESH_NODE)) << "a new mesh";
  // The chosen first entry is the scene's one mesh, so the link must now lead to that mesh node.
  EXPECT_EQ(op->GetDataInstance()->GetLink(TLVOLUMEOBJ_SOURCE, f.doc()), meshNode);
  hostimpl::UninstallLibrary(ID_TOLUM_LIBRARY);
}

TEST_F(VolumeDocument, ButtonsOutsideASceneDoNothing) {
  // Added without a parent, so no scene root is above it. The last id in the loop, 99999, belongs
  // to no button and must be accepted just as quietly.
  BaseObject* op = f.Add(ID_TLVOLUME_OBJECT, "loose");
  for (LONG id : std::initializer_list<LONG>{TLVOLUMEOBJ_OBSTACLE, TLVOLUMEOBJ_ADD_CONSTRAINT,
                                             TLVOLUMEOBJ_ADD_SHELL_CONSTRAINT, TLVOLUMEOBJ_ADD_FORCE, 99999})
    EXPECT_TRUE(Press(op, id));
  EXPECT_EQ(op->GetTag(kObstacleTagType), nullptr);
  EXPECT_EQ(op->GetNext(), nullptr);
  // Not even an empty undo step may be left behind, or the user's next undo would appear to do
  // nothing.
  EXPECT_FALSE(f.doc()->DoUndo());
  EXPECT_TRUE(op->Message(MSG_UPDATE, nullptr));
}

TEST_F(VolumeDocument, ConstraintButtonsAddALinkedConstraintAfterTheVolume) {
  const struct {
    LONG button;
    bool shell;
  } cases[] = {{TLVOLUMEOBJ_ADD_CONSTRAINT, false}, {TLVOLUMEOBJ_ADD_SHELL_CONSTRAINT, true}};
  BaseObject* op = AddBoxVolume(Vector(200, 200, 200));
  ASSERT_TRUE(StepTo(0));
  for (const auto& c : cases) {
    EXPECT_TRUE(Press(op, c.button));
    std::vector<BaseObject*> made = CreatedAfter(op);
    // Exactly one object, inserted as the volume's next sibling, since CreatedAfter sees nothing
    // further away.
    ASSERT_EQ(made.size(), 1u);
    BaseObject* constraint = made[0];
    EXPECT_EQ(constraint->GetType(), ID_TLVOLUME_CONSTRAINT);
    EXPECT_EQ(constraint->GetName(), String());
    const BaseContainer* bc = constraint->GetDataInstance();
    EXPECT_EQ(bc->GetLong(2001), 2001);
    EXPECT_EQ(bc->GetLink(1000, f.doc()), op);
    // The fallback of -1 tells an entry that was never written from one holding a value. The plain
    // button leaves this one unset and the shell button writes 1.
    EXPECT_EQ(bc->GetLong(1100, -1), c.shell ? 1 : -1);
    EXPECT_EQ(bc->GetReal(1004, 0.0), c.shell ? -2.0 : 0.0);
    EXPECT_EQ(UpdatesOf(constraint), 1);
    // This also removes the constraint for the next case, which counts from an empty neighbourhood
    // again. `constraint` must not be used after this point.
    ASSERT_TRUE(f.doc()->DoUndo());
    EXPECT_TRUE(CreatedAfter(op).empty()) << "one undo step";
  }
  // The allocation now yields null. The press still answers TRUE, and nothing is inserted.
  g_refused.insert(ID_TLVOLUME_CONSTRAINT);
  EXPECT_TRUE(Press(op, TLVOLUMEOBJ_ADD_CONSTRAINT));
  EXPECT_TRUE(CreatedAfter(op).empty());
}

TEST_F(VolumeDocument, ForceButtonAddsAForceWithAnAlignmentForTheFirstSolver) {
  const struct {
    const char* what;
    int solverType;  // 0: no solver
    LONG force;
    LONG forceLink;
    std::set<LONG> refused;
    // Whether force and alignment both came to be. If only the alignment is refused, the force is
    // still inserted, but bare.
    bool made;
  } cases[] = {
      {"no solver", 0, ID_TLVOLUME_GF_EXTERNAL, 1001, {}, true},
      {"grid solver", kTypeWaterSolver, ID_TLVOLUME_GF_EXTERNAL, 1001, {}, true},
      {"particle fluid", kTypeFluidSolver, ID_TLVOLUME_PF_ACCELERATION, 1000, {}, true},
      {"no force class", 0, ID_TLVOLUME_GF_EXTERNAL, 1001, {ID_TLVOLUME_GF_EXTERNAL}, false},
      {"no alignment class", 0, ID_TLVOLUME_GF_EXTERNAL, 1001, {ID_TLVOLUME_ALIGNMENT}, false},
  };
  BaseObject* op = AddBoxVolume(Vector(200, 200, 200));
  ASSERT_TRUE(StepTo(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BaseObject* solverHost = nullptr;
    if (c.solverType) {
      solverHost = f.Add(Onull, "solver", root);
      // The solver is put straight into the scene's list without a step, as the button only needs
      // to find it there and ask for its type.
      ASSERT_TRUE(Scene()->AddObject(kCategorySolver, new FakeSolver(solverHost, Scene(), c.solverType)));
    }
    // The whole set is replaced, so a case with no refusals also clears those of the case before.
    g_refused = c.refused;
    EXPECT_TRUE(Press(op, TLVOLUMEOBJ_ADD_FORCE));
    std::vector<BaseObject*> made = CreatedAfter(op);
    if (c.refused.count(c.force)) {
      EXPECT_TRUE(made.empty());
    } else {
      ASSERT_EQ(made.size(), 1u);
      BaseObject* force = made[0];
      EXPECT_EQ(force->GetType(), c.force);
      EXPECT_EQ(force->GetDataInstance()->GetLong(2001), 2001);
      BaseObject* alignment = force->GetDown();
      if (!c.made) {
        EXPECT_EQ(alignment, nullptr);
        // No entry at all, as opposed to a link that leads nowhere: the force's link is written
        // only once there is an alignment to point to.
        EXPECT_EQ(force->GetDataInstance()->GetDataPointer(c.forceLink), nullptr) << "left as made";
        EXPECT_EQ(UpdatesOf(force), 0);
      } else {
        ASSERT_NE(alignment, nullptr);
        EXPECT_EQ(alignment->GetType(), ID_TLVOLUME_ALIGNMENT);
        const BaseContainer* a = alignment->GetDataInstance();
        EXPECT_EQ(a->GetLong(2001), 2001);
        EXPECT_EQ(a->GetLink(1003, f.doc()), op);
        EXPECT_EQ(a->GetLong(1000), 3);
        EXPECT_EQ(a->GetLong(1001), 1);
        // The link is stored under an id that depends on the force class, 1001 for the external
        // force and 1000 for the acceleration, so the table carries it along.
        EXPECT_EQ(force->GetDataInstance()->GetLink(c.forceLink, f.doc()), alignment);
        EXPECT_EQ(UpdatesOf(force), 1);
        EXPECT_EQ(UpdatesOf(alignment), 1);
      }
      // One undo has to take back the force along with the alignment below it, even where the
      // alignment was never made.
      ASSERT_TRUE(f.doc()->DoUndo());
      EXPECT_TRUE(CreatedAfter(op).empty()) << "one undo step";
    }
    // The engine objects go first because the solver refers to its host. Without this the next
    // case would still find the old solver as the first one. Stepping frame 0 again lets the scene
    // make its objects anew.
    if (solverHost) {
      Scene()->FreeObjects();
      BaseObject::Free(solverHost);
      ASSERT_TRUE(StepTo(0));
    }
  }
}

// ---- drawing

class VolumeDrawing : public VolumeDocument {
 protected:
  void SetUp() override {
    // The base has to run first: it creates the root that the box volume is placed under and
    // installs the factory that makes the engine volume.
    VolumeDocument::SetUp();
    op = AddBoxVolume(Vector(200, 200, 200));
    ASSERT_TRUE(StepTo(0));
    ASSERT_TRUE(StepTo(1));
    volume = VolumeOf(op);
    ASSERT_NE(volume, nullptr);
    // Switched on here so that the drawing tests can start from a visible volume. The samples are
    // already computed by then, and the setting is read when drawing.
    hostkit::SetParam(op, TLVOLUME_DISPLAY, GeData(TRUE));
    hostimpl::SetDrawHelpMatrix(bh, op->GetMg());
  }
  // Earlier records are cleared, so what a test reads afterwards comes from this one call. The
  // pass is given both to the view and to Draw, which keeps the two in agreement.
  LONG Draw(LONG pass = DRAWPASS_OBJECT) {
    hostimpl::ClearDrawRecords(bd);
    hostimpl::SetDrawPass(bd, pass);
    return static_cast<ObjectData*>(op->GetNodeData())->Draw(op, pass, &bd, &bh);
  }
  // World (host) position of cell coordinates.
  Vector World(const V& c) const {
    // This uses the placement's origin and spacing, which are in host units, unlike the scaled
    // origin and inverse cell size that serve simulation positions. Fractional cell coordinates
    // are fine.
    const GridSpace& s = volume->GetDistanceGrid()->placement;
    return Vector(s.origin.x + c.x * s.spacing.x, s.origin.y + c.y * s.spacing.y, s.origin.z + c.z * s.spacing.z);
  }

  BaseObject* op = nullptr;
  VolumeMesh* volume = nullptr;
  BaseDraw bd;
  // Holds the address of `bd` and the fixture's document, so it is only valid as long as both
  // live.
  BaseDrawHelp bh{&bd, f.doc()};
};

TEST_F(VolumeDrawing, DrawsOnlyInTheObjectPassWhenShownAndVisible) {
  const struct {
    const char* what;
    LONG pass;
    Bool display;
    LONG editorMode;
    LONG result;
    bool drawn;
  } cases[] = {
      {"object pass", DRAWPASS_OBJECT, TRUE, MODE_UNDEF, DRAWRESULT_OK, true},
      {"shown in the editor", DRAWPASS_OBJECT, TRUE, MODE_ON, DRAWRESULT_OK, true},
      {"handle pass", DRAWPASS_HANDLES, TRUE, MODE_UNDEF, DRAWRESULT_OK, false},
      {"display off", DRAWPASS_OBJECT, FALSE, MODE_UNDEF, DRAWRESULT_OK, false},
      {"hidden in the editor", DRAWPASS_OBJECT, TRUE, MODE_OFF, DRAWRESULT_SKIP, false},
  };
  // Only the hidden volume reports a skip. A wrong pass or a display that is off counts as a
  // successful draw that has nothing to show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hostkit::SetParam(op, TLVOLUME_DISPLAY, GeData(c.display));
    op->GetDataInstance()->SetLong(ID_BASEOBJECT_VISIBILITY_EDITOR, c.editorMode);
    EXPECT_EQ(Draw(c.pass), c.result);
    EXPECT_EQ(!hostimpl::DrawRecords(bd).empty(), c.drawn);
  }
  // Without a scene to find the volume in, nothing is drawn and the draw is skipped.
  hostkit::DocFixture empty;
  BaseObject* loose = empty.Add(ID_TLVOLUME_OBJECT, "loose");
  hostkit::SetParam(loose, TLVOLUME_DISPLAY, GeData(TRUE));
  // `bh` belongs to the fixture's document, where a volume scene does exist, so the loose object
  // needs a help for its own document.
  BaseDrawHelp otherHelp(&bd, empty.doc());
  hostimpl::ClearDrawRecords(bd);
  EXPECT_EQ(static_cast<ObjectData*>(loose->GetNodeData())->Draw(loose, DRAWPASS_OBJECT, &bd, &otherHelp),
            DRAWRESULT_SKIP);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
}

TEST_F(VolumeDrawing, BandModesDrawTheSamplesNearTheSurface) {
  const EGrid<double, double>* g = volume->GetDistanceGrid();
  // In simulation units: 0.7 times 0.1 is 0.07, which is the 7 host units the drawn points are
  // checked against below.
  const double band = double(g->placement.cellSize) * 0.7;
  std::size_t expected = 0;
  for (std::int64_t i = 0; i < g->count; ++i) expected += std::fabs(g->cells[i]) <= band;
  // Without this, an empty band would match an empty drawing and the test would pass without
  // having checked anything.
  ASSERT_GT(expected, 0u);
  const struct {
    LONG mode;
    hostkit::DrawKind kind;
  } cases[] = {{0, hostkit::DrawKind::Point}, {1, hostkit::DrawKind::Handle}};
  for (const auto& c : cases) {
    hostkit::SetParam(op, TLVOLUME_MODE, GeData(c.mode));
    ASSERT_EQ(Draw(), DRAWRESULT_OK);
    const auto drawn = hostkit::Drawn(bd, c.kind);
    EXPECT_EQ(drawn.size(), expected);
    EXPECT_EQ(hostimpl::DrawRecords(bd).size(), expected) << "nothing else";
    for (const auto& r : drawn) {
      EXPECT_EQ(r.pen, Vector(1, 1, 0));
      EXPECT_EQ(r.transparency, 0);
      EXPECT_EQ(r.matrix, Matrix()) << "world space";
      // Every drawn sample sits on a face of the 200-unit box, within the band.
      const Vector p = r.points[0];
      // The largest coordinate less half the box width, so (104, 0, 0) gives 4 and (95, 20, 0)
      // gives -5. Beyond an edge or corner this is less than the true distance, so the bound still
      // holds there.
      const double outside = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)}) - 100.0;
      EXPECT_LE(std::fabs(outside), 0.7 * 10.0 + 1e-6);
    }
  }
}

TEST_F(VolumeDrawing, SliceModeDrawsOneLayerShadedByDistance) {
  const EGrid<double, double>* g = volume->GetDistanceGrid();
  const VecInt3D cells = g->placement.resolution;
  const struct {
    LONG axis;
    int across;  // 0 x, 1 y, 2 z
    double position;
    Bool byTransparency;
  } cases[] = {
      {1, 2, 0.5, TRUE},  // the defaults but the axis: across z at half height
      {2, 1, 0.25, TRUE},
      {3, 0, 0.5, FALSE},
      {7, 2, 0.5, TRUE},
  };
  hostkit::SetParam(op, TLVOLUME_MODE, GeData(LONG(2)));
  hostkit::SetParam(op, TLVOLUME_AXIS, GeData(LONG(0)));
  // Axis 0 is a valid setting that selects no slice, so the draw succeeds with no records.
  EXPECT_EQ(Draw(), DRAWRESULT_OK);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty()) << "axis 0 draws nothing";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    hostkit::SetParam(op, TLVOLUME_AXIS, GeData(c.axis));
    hostkit::SetParam(op, TLVOLUME_POSITION, GeData(c.position));
    hostkit::SetParam(op, TLVOLUME_TRANSPARENCY, GeData(c.byTransparency));
    ASSERT_EQ(Draw(), DRAWRESULT_OK);
    const auto handles = hostkit::Drawn(bd, hostkit::DrawKind::Handle);
    ASSERT_FALSE(handles.empty());
    V sliceCell;
    // The position is a fraction of the grid's resolution across the slice. With 26 cells, say,
    // 0.25 falls on cell 6.5, between two layers of nodes.
    sliceCell[c.across] = c.position * cells[c.across];
    const double slice = World(sliceCell)[c.across];
    for (const auto& r : handles) {
      EXPECT_EQ(r.type, 3);
      EXPECT_NEAR(r.points[0][c.across], slice, 1e-9);
      // The reverse of World(): the host position of the handle is turned back into cell
      // coordinates, so that the grid can be sampled at the very spot that was drawn.
      V cell((r.points[0].x - g->placement.origin.x) / g->placement.spacing.x,
             (r.points[0].y - g->placement.origin.y) / g->placement.spacing.y,
             (r.points[0].z - g->placement.origin.z) / g->placement.spacing.z);
      // The slice need not pass through nodes, so the expected value is interpolated rather than
      // read from a single cell.
      const double d = g->SampleSmooth(cell.x, cell.y, cell.z);
      EXPECT_GE(d, -0.05 - 1e-9);
      EXPECT_LE(d, 0.05 + 1e-9);
      // The distance as a share of the 0.05 limit, so it runs from -1 inside to 1 outside.
      const double r01 = d / 0.05;
      if (c.byTransparency) {
        EXPECT_EQ(r.pen, Vector(1, 1, 0));
        // Only the outside fades. A distance of 0.025 gives 0.5 and -127.5, cut to -127, while
        // samples on the inner side are clamped to 0 and drawn opaque.
        EXPECT_EQ(r.transparency, LONG(-255.0 * std::clamp(r01, 0.0, 1.0)));
      } else {
        // Here the inner side is not clamped: 0.025 gives a red of 0.5, the surface 1, and -0.05
        // gives 2.
        EXPECT_NEAR(r.pen.x, 1.0 - r01, 1e-6);
        EXPECT_EQ(r.pen.z, 0.0);
        EXPECT_EQ(r.transparency, 0);
      }
    }
  }
}

}  // namespace
