// The "MultiVolume" host object as the plug-in registers it, with its description from the
// plug-in's resource folder, and its drawing through a document's scene hook.
#include "geometry/multi_volume_node.h"

#include <gtest/gtest.h>

#include <vector>

#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/multi_volume.h"
#include "host/resources.h"
#include "hostkit/hostkit.h"
#include "nodebase/library_client.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "plugin/engine_factory_table.h"
#include "plugin/plugin_rows_fixture.h"
#include "plugin/registrations.h"
#include "plugin/tolum_library.h"
#include "ptl_paths.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
namespace {

// The type under test; the fixture registers it as a plug-in row, and each test adds its nodes by
// this id.
constexpr LONG kMultiVolume = ID_TLVOLUME_MULTI_OBJECT;

// The folder that holds the plug-in's "res" folder: the source tree's root.
Filename PluginFolder() { return Filename(PTL_FOLDER); }

// Registration is done once for the suite and undone at its end, while the document in f is new
// for each test, because googletest builds a fresh fixture object every time. Nodes and links made
// by one test therefore don't reach the next.
class MultiVolumeObject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The second argument is the row under test. The root type and the scene hook named in the
    // third get their test registrations just below.
    rows.Register(PluginFolder(), {kMultiVolume}, {kSceneRootType, ID_TOLUM_SCENE_HOOK, mesh_fixture::kMeshNode});
    using hostimpl::NodeKind;
    // A failed ASSERT returns from this function at once, so the steps after it, down to the
    // engine factory, would not run.
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>,
                                          OBJECT_GENERATOR, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    mesh_fixture::RegisterTypes();
    InstallPluginEngineFactory();
  }
  static void TearDownTestSuite() {
    // Undoes the factory installed at the end of SetUpTestSuite, before the rows go.
    InstallEngineFactory(nullptr);
    rows.Release();
  }
  // The rows are registered in SetUpTestSuite but checked here, so a refused registration fails
  // each test before its body uses a node.
  void SetUp() override { ASSERT_TRUE(rows.AllRegistered()); }

  static inline plugin_rows::PluginRows rows;
  hostkit::DocFixture f;
};

TEST_F(MultiVolumeObject, NewObjectHasAnEmptyListAndTheVolumeDefaults) {
  BaseObject* op = f.Add(kMultiVolume, "volumes");
  ASSERT_NE(op, nullptr);
  const BaseContainer* bc = op->GetDataInstance();
  const auto* list =
      static_cast<const InExcludeData*>(bc->GetCustomDataType(TLVOLUMEMULTI_OBJECTS, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetObjectCount(), 0);
  // Each fallback differs from the expected value (-1 against 3, 1.0 and 0.7, TRUE against FALSE),
  // so a default that was never stored fails the check instead of passing by chance.
  EXPECT_EQ(bc->GetLong(TLVOLUMEOBJ_MARGIN, -1), 3);
  EXPECT_DOUBLE_EQ(bc->GetReal(TLVOLUMEOBJ_SHELL, -1.0), 1.0);
  EXPECT_DOUBLE_EQ(bc->GetReal(TLVOLUME_BAND, -1.0), 0.7);
  EXPECT_FALSE(bc->GetBool(TLVOLUME_DISPLAY, TRUE));
  for (LONG base : {LONG(ID_TLVOLUME_DESCRIPTION_BASE), LONG(ID_TLDISPLAY_DESCRIPTION_BASE), LONG(ID_TOLUM_SCENE_ROOT)})
    EXPECT_TRUE(op->IsInstanceOf(base)) << base;
}

TEST_F(MultiVolumeObject, DescriptionHidesTheSingleSourceLink) {
  BaseObject* op = f.Add(kMultiVolume, "volumes");
  ASSERT_NE(op, nullptr);
  Description desc;
  ASSERT_TRUE(BuildNodeDescription(op, &desc));
  struct Case {
    LONG id;
    Bool hidden;
  };
  // The source link and its button are expected hidden, while the list, its button and the other
  // volume parameters stay visible.
  const Case cases[] = {
      {TLVOLUMEOBJ_SOURCE, TRUE},          {TLVOLUMEOBJ_SOURCE_LINK, TRUE}, {TLVOLUMEMULTI_OBJECTS, FALSE},
      {TLVOLUMEMULTI_OBJECTS_LINK, FALSE}, {TLVOLUMEOBJ_OBSTACLE, FALSE},   {TLVOLUME_DISPLAY, FALSE},
  };
  for (const Case& c : cases) {
    const BaseContainer* item = desc.GetParameterI(DescID(c.id));
    // A hidden parameter must still be present in the description: hiding sets DESC_HIDE on the
    // entry and does not remove it.
    ASSERT_NE(item, nullptr) << c.id;
    EXPECT_EQ(item->GetBool(DESC_HIDE), c.hidden) << c.id;
  }
  // With the recursion lock already set on entry, GetDDescription has to refuse, which the FALSE
  // below checks.
  LONG flags = DESCFLAGS_DESC_RECURSIONLOCK;
  Description again;
  EXPECT_FALSE(op->GetNodeData()->GetDDescription(op, &again, flags));
}

// Every member with a grid is drawn in world space; the object's matrix is restored after each.
TEST_F(MultiVolumeObject, DrawsEveryMemberThatHasAGrid) {
  BaseObject* root = f.Add(kSceneRootType, "root");
  BaseObject* op = f.Add(kMultiVolume, "volumes", root);
  for (const Vector& at : {Vector(-200, 0, 0), Vector(200, 0, 0)}) {
    // Each box goes in at the top level of the document, and its mesh node under the root reaches
    // it through the geometry link. The mesh node is then put on the multi volume's list, which
    // makes it a member.
    PolygonObject* box = geometry_test::MakeBoxObject(Vector(100, 100, 100));
    f.doc()->InsertObject(box, nullptr, nullptr);
    box->SetMg(Matrix(at, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
    BaseObject* node = f.Add(mesh_fixture::kMeshNode, "mesh", root);
    hostkit::SetLinkParam(node, Mesh::kParamGeometry, box);
    hostkit::AddToList(op, TLVOLUMEMULTI_OBJECTS, node);
  }
  // The scene and its grids are looked up after this step, once nodes, links and list are
  // complete.
  ASSERT_TRUE(f.Step());
  TolumScene* scene = FindSceneOfObject(op, f.doc());
  ASSERT_NE(scene, nullptr);
  auto* mv = dynamic_cast<MultiVolume*>(
      scene->FindObject(op, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeMultiVolume));
  ASSERT_NE(mv, nullptr);
  ASSERT_EQ(mv->GetMemberCount(), 2u);
  // Every sample on the surface: mode 0 then draws them all.
  std::int64_t samples = 0;
  for (const auto& [key, member] : mv->GetMembers()) {
    EGrid<double, double>* grid = member->GetDistanceGrid();
    ASSERT_NE(grid, nullptr);
    grid->Fill(0.0);
    samples += grid->count;
  }
  // The last member in the map's own order. Stepping back from end() needs a map that isn't empty,
  // which the count of 2 asserted above ensures.
  VolumeMesh* last = std::prev(mv->GetMembers().end())->second;
  // Read now because the last case resets this member. With grids of 1000 and 600 samples, samples
  // is 1600, and that case expects 1600 - 600 = 1000 points.
  const std::int64_t lastSamples = last->GetDistanceGrid()->count;
  // An offset that differs from the identity, so a draw made in object space, or a matrix left
  // unrestored, shows up in the records.
  const Matrix mg(Vector(5, 6, 7), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));

  struct Case {
    const char* what;
    LONG pass;
    Bool display;
    LONG mode;
    LONG editor;
    bool lastWithoutGrid;
    LONG result;
    std::int64_t points, handles;
  };
  // The case without a grid has to stay last, since Reset is not undone between cases. A wrong
  // pass or a switched-off display still returns DRAWRESULT_OK with nothing drawn; the hidden
  // object returns DRAWRESULT_SKIP.
  const Case cases[] = {
      {"points", DRAWPASS_OBJECT, TRUE, 0, MODE_UNDEF, false, DRAWRESULT_OK, samples, 0},
      {"handles", DRAWPASS_OBJECT, TRUE, 1, MODE_UNDEF, false, DRAWRESULT_OK, 0, samples},
      {"other pass", DRAWPASS_HANDLES, TRUE, 0, MODE_UNDEF, false, DRAWRESULT_OK, 0, 0},
      {"display off", DRAWPASS_OBJECT, FALSE, 0, MODE_UNDEF, false, DRAWRESULT_OK, 0, 0},
      {"hidden", DRAWPASS_OBJECT, TRUE, 0, MODE_OFF, false, DRAWRESULT_SKIP, 0, 0},
      {"member without grid", DRAWPASS_OBJECT, TRUE, 0, MODE_UNDEF, true, DRAWRESULT_OK, samples - lastSamples, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.lastWithoutGrid) last->Reset();
    hostkit::SetParam(op, TLVOLUME_DISPLAY, GeData(c.display));
    hostkit::SetParam(op, TLVOLUME_MODE, GeData(c.mode));
    op->GetDataInstance()->SetLong(ID_BASEOBJECT_VISIBILITY_EDITOR, c.editor);
    // A new BaseDraw for each case keeps the counts below from adding up across cases.
    BaseDraw bd;
    BaseDrawHelp bh(&bd, f.doc());
    hostimpl::SetDrawHelpMatrix(bh, mg);
    EXPECT_EQ(static_cast<ObjectData*>(op->GetNodeData())->Draw(op, c.pass, &bd, &bh), c.result);
    EXPECT_EQ(std::int64_t(hostkit::CountDrawn(bd, hostkit::DrawKind::Point)), c.points);
    EXPECT_EQ(std::int64_t(hostkit::CountDrawn(bd, hostkit::DrawKind::Handle)), c.handles);
    // World-space drawing means each record carries the identity and not mg.
    for (const auto& r : hostimpl::DrawRecords(bd)) EXPECT_EQ(r.matrix, Matrix());
    // The line is a probe: it is drawn after Draw has returned, so its record shows the matrix
    // Draw left behind. Cases that draw nothing leave the probe out.
    if (c.points + c.handles > 0) {
      bd.DrawLine(Vector(), Vector(1, 0, 0), 0);
      EXPECT_EQ(hostimpl::DrawRecords(bd).back().matrix, mg);
    }
  }
}

// The link button offers the scene's meshes not listed yet and makes new "Mesh" or "MultiMesh"
// nodes; every command then goes on to the "Volume" object.
TEST_F(MultiVolumeObject, LinkButtonListsMeshesOfTheScene) {
  // InstallLibrary is given the address of lib, so lib must live as long as the installation. The
  // destructor body runs before members are destroyed, which takes the library out first, also
  // when a failed ASSERT leaves the test early.
  struct Installed {
    Installed() {
      BuildTolumLibrary(lib);
      InstallLibrary(ID_TOLUM_LIBRARY, &lib, TOLUM_LIBRARY_VERSION, LONG(sizeof(lib)));
    }
    ~Installed() { hostimpl::UninstallLibrary(ID_TOLUM_LIBRARY); }
    TolumLibrary lib;
  } installed;
  ASSERT_TRUE(tolumlib::IsInstalled());
  hostkit::DialogScope dialogs;

  BaseObject* root = f.Add(kSceneRootType, "root");
  BaseObject* op = f.Add(kMultiVolume, "volumes", root);
  BaseObject* a = f.Add(mesh_fixture::kMeshNode, "a", root);
  BaseObject* b = f.Add(mesh_fixture::kMeshNode, "b", root);
  BaseObject* outside = f.Add(kMultiVolume, "outside");
  hostkit::AddToList(op, TLVOLUMEMULTI_OBJECTS, a);
  ASSERT_TRUE(f.Step());
  TolumScene* scene = FindSceneOfObject(op, f.doc());
  ASSERT_NE(scene, nullptr);
  std::vector<iBase*> candidates;
  CollectMeshesAndMultiMeshes(scene, nullptr, candidates, false, false);
  ASSERT_EQ(candidates.size(), 2u);
  // A menu id is the first id plus the candidate's place in the full list of meshes, listed ones
  // included. If a is at 0 and b at 1, b keeps LINKMENU_FIRST_ID + 1 although a is not offered.
  const LONG bId = LINKMENU_FIRST_ID + (candidates[0]->GetHostObject() == b ? 0 : 1);
  // Fetches the list from the container at each call, so no check relies on a pointer taken before
  // a press changed it.
  auto list = [&] {
    return static_cast<const InExcludeData*>(
        op->GetDataInstance()->GetCustomDataType(TLVOLUMEMULTI_OBJECTS, CUSTOMDATATYPE_INEXCLUDE_LIST));
  };
  // Sends what a button click sends; from is the id carried in the command's message and tells
  // where the click came from, with 0 for no special origin.
  auto press = [](BaseObject* node, LONG id, LONG from) {
    DescriptionCommand cmd;
    cmd.id = DescID(id);
    cmd.msg.SetId(from);
    return node->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  };

  // Only b is offered: a is listed already.
  hostkit::ChoosePopupId(bId);
  EXPECT_TRUE(press(op, TLVOLUMEMULTI_OBJECTS_LINK, 0));
  ASSERT_EQ(hostkit::PopupRequests().size(), 1u);
  std::vector<LONG> offered;
  for (const auto& e : hostimpl::PopupEntries(hostkit::PopupRequests()[0].menu)) offered.push_back(e.id);
  EXPECT_EQ(offered, (std::vector<LONG>{bId, MultiVolume::kHostMesh, MultiVolume::kHostMultiMesh}));
  // The chosen b is appended: a keeps index 0 and b gets index 1.
  ASSERT_EQ(list()->GetObjectCount(), 2);
  EXPECT_EQ(list()->ObjectFromIndex(f.doc(), 1), b);

  // From a node group's editor a new node is marked as the group's.
  hostkit::ChoosePopupId(MultiVolume::kHostMesh);
  EXPECT_TRUE(press(op, TLVOLUMEMULTI_OBJECTS_LINK, ID_TOLUM_NODE_GROUP));
  ASSERT_EQ(list()->GetObjectCount(), 3);
  auto* made = dynamic_cast<BaseObject*>(list()->ObjectFromIndex(f.doc(), 2));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetType(), MultiVolume::kHostMesh);
  EXPECT_NE(made->GetTag(Tmarker), nullptr);

  // Outside a scene there is no menu.
  EXPECT_TRUE(press(outside, TLVOLUMEMULTI_OBJECTS_LINK, 0));
  // Still the two menus of the presses before, so this press opened none, yet the message was
  // answered with TRUE.
  EXPECT_EQ(hostkit::PopupRequests().size(), 2u);

  // The "Volume" object's commands still work here.
  EXPECT_TRUE(press(op, TLVOLUMEOBJ_OBSTACLE, 0));
  EXPECT_NE(op->GetTag(ID_TLVOLUME_OBSTACLE_TAG), nullptr);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM
