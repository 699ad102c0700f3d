// The Obstacle tag's icon choice, its cache-clearing and alignment-link buttons and its empty
// execution.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "geometry/geometry_nodes.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"
#include "host/messages.h"
#include "host/popup_menu.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

namespace {

using namespace mesh_fixture;

constexpr LONG kVolumeNode = 1028106;
constexpr LONG kMultiVolumeNode = 1300133;
// Also the id of the link menu's creation entry, which the last test both expects and picks.
constexpr LONG kAlignmentNode = 1300010;

// Several tests may ask for the same id in one process, so an id that is already registered is
// left as it is.
void RegisterVolumeNode(LONG id = kVolumeNode) {
  if (hostimpl::FindNodeType(id)) return;
  hostimpl::NodeType t;
  t.id = id;
  t.name = "Volume";
  t.bases = {kSceneRootType};
  hostimpl::RegisterNodeType(t);
}

// A mass in the tag's container gives the dynamic icon whatever the mesh is. Without one the
// mesh's body decides, and with neither a mass nor a mesh the plain icon remains.
TEST(ObstacleTag, IconByTheBodyAndTheMass) {
  MeshScene f;
  PolygonObject* heavyBox = f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
  // Moved clear of the first box: on x that one spans -50 to 50 and this one 250 to 350.
  PolygonObject* lightBox = f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)),
                                          MatrixMove(Vector(300, 0, 0)));
  BaseObject* heavy = f.AddMeshNode(heavyBox, "heavy");
  BaseObject* light = f.AddMeshNode(lightBox, "light");
  f.AddObstacle(heavy, {{kObstacleMass, GeData(1.0)}});
  f.AddObstacle(light);
  ASSERT_TRUE(f.Frame(0));
  Mesh* dynamic = C4D_Obstacle_Tag::ObstacleMesh(f.scene.get(), heavy);
  Mesh* still = C4D_Obstacle_Tag::ObstacleMesh(f.scene.get(), light);
  ASSERT_EQ(dynamic, f.MeshOf(heavy));
  ASSERT_EQ(still, f.MeshOf(light));
  ASSERT_TRUE(dynamic->IsDynamicRigidBody());
  // A body without mass is moved by its object, without the recording option.
  ASSERT_TRUE(still->IsKinematicRigidBody());
  ASSERT_FALSE(still->IsKinematicRigidBodyWithOption());

  // The containers are separate from the tags in the scene, so a row can pair a mesh with a mass
  // it was not simulated with, as `still` with 0.5.
  BaseContainer defaults, massive;
  WriteObstacleDefaults(defaults);
  WriteObstacleDefaults(massive);
  massive.SetReal(kObstacleMass, 0.5);
  struct Case {
    const Mesh* mesh;
    const BaseContainer* bc;
    const char* file;
  } const cases[] = {
      {nullptr, &defaults, "obstacle.tif"},
      {nullptr, &massive, "obstacle_dyn.tif"},
      {still, &defaults, "obstacle_kin.tif"},
      {still, &massive, "obstacle_dyn.tif"},
      {dynamic, &defaults, "obstacle_dyn.tif"},
  };
  for (const Case& c : cases) EXPECT_STREQ(C4D_Obstacle_Tag::IconFile(c.mesh, *c.bc), c.file);
  EXPECT_EQ(C4D_Obstacle_Tag::ObstacleMesh(nullptr, heavy), nullptr);
  // The polygon object is only the source of the "heavy" mesh node; the lookup wants the node
  // itself.
  EXPECT_EQ(C4D_Obstacle_Tag::ObstacleMesh(f.scene.get(), heavyBox), nullptr);
}

// ClearMatrixCaches returns how many caches it cleared. It reaches the mesh through the volume
// that has it as source, so the same mesh gives 0 when asked through its own node and 1 through
// the volume.
TEST(ObstacleTag, TheCacheButtonClearsTheVolumeMeshOnly) {
  RegisterVolumeNode();
  MeshScene f;
  PolygonObject* box = f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
  BaseObject* node = f.AddMeshNode(box);
  BaseObject* volume = f.doc.Add(kVolumeNode, "volume", f.root);
  // The link has to be set before the frame runs, because the volume takes up its source mesh
  // there.
  hostkit::SetLinkParam(volume, VolumeMesh::kParamSource, node);
  ASSERT_TRUE(f.Frame(0));
  Mesh* mesh = f.MeshOf(node);
  ASSERT_NE(mesh, nullptr);
  ASSERT_EQ(C4D_Obstacle_Tag::ObstacleMesh(f.scene.get(), volume), mesh);
  // Without a sample at frame 3 that frame would be empty from the start, and the last check would
  // prove nothing.
  mesh->GetMatrixCache().AddSample(3, Matrix(), 0.5f);
  // The mesh node has no volume: nothing is cleared.
  EXPECT_EQ(C4D_Obstacle_Tag::ClearMatrixCaches(f.scene.get(), node), 0);
  EXPECT_FALSE(mesh->GetMatrixCache().IsFrameEmpty(3));
  // The calls that must clear nothing come first, while the sample is still there to be lost.
  EXPECT_EQ(C4D_Obstacle_Tag::ClearMatrixCaches(nullptr, volume), 0);
  EXPECT_EQ(C4D_Obstacle_Tag::ClearMatrixCaches(f.scene.get(), volume), 1);
  EXPECT_TRUE(mesh->GetMatrixCache().IsFrameEmpty(3));
}

TEST(ObstacleTag, MessagesWithoutASceneAnswerAndExecuteDoesNothing) {
  // No frame is run and the tag's object is not under the root, so the messages find no scene.
  MeshScene f;
  BaseObject* null = f.doc.Add(Onull, "plain");
  BaseTag* tag = f.AddObstacle(null);
  // Called directly with the tag as argument; it is not the instance that belongs to the tag.
  C4D_Obstacle_Tag data;
  // No bitmap to fill: the request is still answered, with the mass deciding.
  IconData icon;
  GetCustomIconData request;
  request.dat = &icon;
  EXPECT_TRUE(data.Message(tag, MSG_GETCUSTOMICON, &request));
  EXPECT_TRUE(request.filled);
  DescriptionCommand press;
  press.id = DescID(C4D_Obstacle_Tag::kButtonClearCache);
  EXPECT_TRUE(data.Message(tag, MSG_DESCRIPTION_COMMAND, &press));
  EXPECT_EQ(data.Execute(tag, f.doc.doc(), null, nullptr, 0, 0), EXECUTIONRESULT_OK);
}

}  // namespace

namespace {

TEST(ObstacleTag, AMultiVolumeWithoutMembersLeavesTheIconToTheMass) {
  RegisterVolumeNode(kMultiVolumeNode);
  MeshScene f;
  BaseObject* multi = f.doc.Add(kMultiVolumeNode, "multi", f.root);
  ASSERT_TRUE(f.Frame(0));
  // Shows that the engine object exists, so the null mesh below comes from the lack of members and
  // not from a failed lookup.
  ASSERT_NE(dynamic_cast<MultiVolume*>(
                f.scene->FindObject(multi, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeAny)),
            nullptr);
  EXPECT_EQ(C4D_Obstacle_Tag::ObstacleMesh(f.scene.get(), multi), nullptr);
  EXPECT_EQ(C4D_Obstacle_Tag::ClearMatrixCaches(f.scene.get(), multi), 0);
}

// The colour at the middle of the icon the tag gives for a 16 x 16 request.
Vector IconColour(C4D_Obstacle_Tag& data, BaseTag* tag) {
  // Handed over without a size: Message has to initialise it. The check for 32 bits shows that it
  // did, since the icon files are saved with 24.
  BaseBitmap* bmp = BaseBitmap::Alloc();
  IconData icon;
  icon.bmp = bmp;
  icon.w = icon.h = 16;
  GetCustomIconData request;
  request.dat = &icon;
  EXPECT_TRUE(data.Message(tag, MSG_GETCUSTOMICON, &request));
  EXPECT_TRUE(request.filled);
  EXPECT_EQ(bmp->GetBt(), 32);
  UWORD r = 0, g = 0, b = 0;
  // Pixel (8, 8) is the middle of 16 x 16. The icons are plain colours, so scaling them up from 8
  // x 8 does not change it.
  bmp->GetPixel(8, 8, &r, &g, &b);
  BaseBitmap::Free(bmp);
  return Vector(r, g, b);
}

TEST(ObstacleTag, ANewTagShowsTheStaticIconAndAMassTheDynamicOne) {
  // A plug-in folder whose three icons are plain colours.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tolum_obstacle_icons";
  std::filesystem::create_directories(folder / "res");
  // The plug-in path is global to the process, so it is kept here and put back at the end.
  const Filename previous = GeGetPluginPath();
  hostimpl::SetPluginPath(Filename(folder.string().c_str()));
  for (const auto& [file, colour] : {std::pair{"obstacle.tif", Vector(255, 0, 0)},
                                     std::pair{"obstacle_kin.tif", Vector(0, 255, 0)},
                                     std::pair{"obstacle_dyn.tif", Vector(0, 0, 255)}}) {
    BaseBitmap* icon = BaseBitmap::Alloc();
    icon->Init(8, 8, 24);
    icon->Clear(LONG(colour.x), LONG(colour.y), LONG(colour.z));
    ASSERT_EQ(icon->Save(Filename((folder / "res" / file).string().c_str())), IMAGERESULT_OK);
    BaseBitmap::Free(icon);
  }
  // No frame is run, so there is no mesh and the mass alone decides: red for the static icon at
  // first, blue for the dynamic one once the mass is 0.5. Green, the kinematic icon, would need a
  // mesh.
  MeshScene f;
  BaseObject* null = f.doc.Add(Onull, "plain");
  BaseTag* tag = f.AddObstacle(null);
  C4D_Obstacle_Tag data;
  EXPECT_EQ(IconColour(data, tag), Vector(255, 0, 0));
  tag->GetDataInstance()->SetReal(kObstacleMass, 0.5);
  EXPECT_EQ(IconColour(data, tag), Vector(0, 0, 255)) << "a mass before any simulation";
  hostimpl::SetPluginPath(previous);
  std::filesystem::remove_all(folder);
}

// An alignment node without its engine: the link menu only needs the scene to hold one.
class AlignmentStandIn : public iObject {
 public:
  AlignmentStandIn(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  int GetCategory() const override { return kCategorySettings; }
  int GetTypeId() const override { return kTypeAlignmentVector; }
  iBase* Clone() const override { return nullptr; }
};

// Presses the button three times: to link an existing alignment, to create one, and on an object
// outside the scene. Each press adds one menu to the popup log, whose last entry is then read
// back.
TEST(ObstacleTag, TheAlignmentButtonLinksAnAlignmentOfTheSceneOrANewOne) {
  RegisterTypes();
  // Names the ids registered below, so it has to be open before those calls.
  hostkit::NodeTypeScope types({kSceneRootType, ID_TOLUM_SCENE_HOOK, kAlignmentNode});
  using hostimpl::NodeKind;
  ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>));
  ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
  ASSERT_TRUE(hostkit::RegisterTestType(kAlignmentNode, NodeKind::Object, hostkit::AllocData<C4D_TolumNode>));
  static constexpr EngineClassRow kRows[] = {{kAlignmentNode, MakeEngineObject<AlignmentStandIn>}};
  const EngineFactory factory(kRows);
  // The installed factory is global and `factory` is a local, so the earlier one must be back in
  // place before this function returns.
  const EngineFactory* previous = InstalledEngineFactory();
  InstallEngineFactory(&factory);
  hostimpl::ClearPopups();
  {
    // The inner block destroys the document, and the scene with it, while the local factory is
    // still installed.
    hostkit::DocFixture f;
    BaseObject* root = f.Add(kSceneRootType, "root");
    f.Add(kAlignmentNode, "first", root);
    BaseObject* second = f.Add(kAlignmentNode, "second", root);
    BaseObject* body = f.Add(Onull, "body", root);
    BaseTag* tag = body->MakeTag(kObstacleTagType);
    ASSERT_NE(tag, nullptr);
    // Builds the scene from the nodes added so far, so both alignments must be in the document by
    // now.
    ASSERT_TRUE(f.Step());
    C4D_Obstacle_Tag data;
    DescriptionCommand press;
    press.id = DescID(C4D_Obstacle_Tag::kButtonAlignment);
    // The choice is queued ahead because Message opens the menu and acts on the answer within the
    // same call. Entries count from LINKMENU_FIRST_ID in scene order, so + 1 picks "second".
    hostimpl::PushPopupId(LINKMENU_FIRST_ID + 1);
    EXPECT_TRUE(data.Message(tag, MSG_DESCRIPTION_COMMAND, &press));
    ASSERT_EQ(hostimpl::PopupLog().size(), 1u);
    std::vector<LONG> shown;
    for (const auto& e : hostimpl::PopupEntries(hostimpl::PopupLog().back().menu)) shown.push_back(e.id);
    // The two alignments of the scene come first, then the creation entry, whose id is the node
    // type it makes.
    EXPECT_EQ(shown, (std::vector<LONG>{LINKMENU_FIRST_ID, LINKMENU_FIRST_ID + 1, kAlignmentNode}));
    EXPECT_EQ(tag->GetDataInstance()->GetLink(C4D_Obstacle_Tag::kParamAlignment, f.doc()), second);
    // "Alignment" from the creation entries: a new node, linked.
    hostimpl::PushPopupId(kAlignmentNode);
    EXPECT_TRUE(data.Message(tag, MSG_DESCRIPTION_COMMAND, &press));
    auto* made = static_cast<BaseObject*>(tag->GetDataInstance()->GetLink(C4D_Obstacle_Tag::kParamAlignment, f.doc()));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetType(), kAlignmentNode);
    // The new node has replaced the link that the first press made.
    EXPECT_NE(made, second);
    // Without a scene the menu still offers to make one.
    BaseObject* outside = f.Add(Onull, "outside");
    BaseTag* lone = outside->MakeTag(kObstacleTagType);
    EXPECT_TRUE(data.Message(lone, MSG_DESCRIPTION_COMMAND, &press));
    // Nothing is queued for this third press, so only the menu's entries are checked, not a link.
    ASSERT_EQ(hostimpl::PopupLog().size(), 3u);
    shown.clear();
    for (const auto& e : hostimpl::PopupEntries(hostimpl::PopupLog().back().menu)) shown.push_back(e.id);
    EXPECT_EQ(shown, (std::vector<LONG>{kAlignmentNode}));
  }
  // Popup log and queue are global as well; clearing them keeps this test's entries out of later
  // ones.
  hostimpl::ClearPopups();
  InstallEngineFactory(previous);
}

}  // namespace
