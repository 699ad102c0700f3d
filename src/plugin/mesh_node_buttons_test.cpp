// The "Mesh" and "MultiMesh" host nodes as the plug-in registers them: their defaults and
// description, the link menus, the volume and operator buttons with their undo, and the viewport
// display of a vertex property and of the node's particles.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "geometry/geometry_nodes.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/multi_mesh_node.h"
#include "host/mograph.h"
#include "host/render.h"
#include "hostkit/draw_recorder.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Works the two mesh nodes the way the host does: parameters and links are set, buttons pressed,
// descriptions built and Draw called, and the outcome is read from the object tree, the
// containers, the recorded popup menu and the recorded draw handles. The rows are registered once
// for the suite, and the document and root are new for each test. Curvature and smoother are
// registered apart from the plug-in's own rows, which lets a test refuse to make one of them.
constexpr LONG kMesh = 1300143, kMultiMesh = 1300144, kVolume = 1028106, kMultiVolume = 1300133,
               kScalarProperty = 1300037, kVectorProperty = 1300038, kObstacle = 1300111, kCurvature = 1300135,
               kSmoother = 1300136;

class MeshNodeButtons : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kCurvature, kSmoother>(
        Filename(PTL_FOLDER), {kMesh, kMultiMesh, kVolume, kMultiVolume, kScalarProperty, kVectorProperty, kObstacle});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }
  // A mesh node under the root over a polygon cube, in a running scene.
  BaseObject* MeshOverCube(LONG type = kMesh) {
    // The cube goes to the top level of the document, which owns it from then on, and not under
    // the root, so it never appears among the root's children.
    PolygonObject* cube = geometry_test::MakeBoxObject(Vector(100));
    cube->SetName("cube");
    f.doc()->InsertObject(cube, nullptr, nullptr);
    BaseObject* node = f.Add(type, type == kMesh ? "mesh" : "multi", root);
    if (type == kMesh)
      hostkit::SetLinkParam(node, TLMESH_OBJECT, cube);
    else
      hostkit::AddToList(node, TLMESHMULTI_OBJECTS, cube);
    // Expected rather than asserted, because a fatal assert cannot be used in a function that
    // returns a value.
    EXPECT_NE(SceneOf(f, node), nullptr);
    return node;
  }
  static std::vector<hostkit::DrawRecord> Draw(BaseObject* node, BaseDocument* doc, LONG* result = nullptr) {
    BaseDraw bd;
    BaseDrawHelp bh(&bd, doc);
    // Calls the node's data directly, with no viewport behind it.
    const LONG r = static_cast<ObjectData*>(node->GetNodeData())->Draw(node, DRAWPASS_OBJECT, &bd, &bh);
    if (result) *result = r;
    // Only handles are kept, so an empty answer says nothing about lines or polygons; the result
    // code tells whether the node skipped the pass.
    std::vector<hostkit::DrawRecord> out = hostkit::Drawn(bd, hostkit::DrawKind::Handle);
    return out;
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(MeshNodeButtons, NewNodesAndTheMultiMeshDescription) {
  BaseObject* mesh = f.Add(kMesh, "mesh", root);
  BaseObject* multi = f.Add(kMultiMesh, "multi", root);
  for (BaseObject* node : {mesh, multi}) {
    const BaseContainer* bc = node->GetDataInstance();
    EXPECT_EQ(bc->GetLong(TLBASE_PRIORITY), -10);
    EXPECT_EQ(bc->GetReal(TLMESH_PROPERTY_RANGE), 10.0);
    EXPECT_EQ(bc->GetReal(TLMESH_PARTICLE_RANGE), 10.0);
    EXPECT_FALSE(bc->GetBool(TLMESH_DISPLAY));
    LONG result = -1;
    EXPECT_TRUE(Draw(node, f.doc(), &result).empty());
    EXPECT_EQ(result, DRAWRESULT_SKIP);
  }
  EXPECT_NE(multi->GetDataInstance()->GetCustomDataType(TLMESHMULTI_OBJECTS, CUSTOMDATATYPE_INEXCLUDE_LIST), nullptr);
  // A multi-mesh takes its sources from a list, so the single source link, that link's button and
  // the curvature button are hidden on it.
  for (LONG id : {TLMESH_OBJECT, TLMESH_OBJECT_LINK, TLMESH_CURVATURE}) {
    EXPECT_TRUE(Hidden(multi, id)) << id;
    EXPECT_FALSE(Hidden(mesh, id)) << id;
  }

  // Cloners with two and three selection tags: five flags on the list; a matrix object's tags
  // do not count.
  BaseObject* a = f.Add(Omgcloner, "a");
  BaseObject* b = f.Add(Omgcloner, "b");
  BaseObject* m = f.Add(Omgmatrix, "m");
  // The flag count is the sum over the cloners, 2 + 3 = 5; with the matrix object's four tags it
  // would be 9.
  for (auto [op, n] : {std::pair{a, 2}, std::pair{b, 3}, std::pair{m, 4}})
    for (int i = 0; i < n; ++i) op->MakeTag(Tmgselection);
  Description empty;
  ASSERT_TRUE(BuildNodeDescription(multi, &empty));
  // The fallback of -1 shows that the count is really stored as 0 for an empty list.
  EXPECT_EQ(empty.GetParameterI(DescID(TLMESHMULTI_OBJECTS))->GetLong(IN_EXCLUDE_FLAG_COUNT, -1), 0);
  for (BaseObject* op : {a, b, m}) hostkit::AddToList(multi, TLMESHMULTI_OBJECTS, op);
  Description d;
  ASSERT_TRUE(BuildNodeDescription(multi, &d));
  const BaseContainer* list = d.GetParameterI(DescID(TLMESHMULTI_OBJECTS));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetLong(IN_EXCLUDE_FLAG_COUNT), 5);
  EXPECT_EQ(list->GetLong(IN_EXCLUDE_FLAG_INIT_STATE, -1), 0);
  // Each flag's icons follow the count id in pairs, on at 2i - 1 and off at 2i: flag 1 uses
  // offsets 1 and 2, flag 5 uses 9 and 10.
  for (LONG i = 1; i <= 5; ++i) {
    EXPECT_EQ(list->GetLong(IN_EXCLUDE_FLAG_COUNT + 2 * i - 1), C4D_MultiMesh_Object::kFlagOnIcon) << i;
    EXPECT_EQ(list->GetLong(IN_EXCLUDE_FLAG_COUNT + 2 * i), C4D_MultiMesh_Object::kFlagOffIcon) << i;
  }
}

TEST_F(MeshNodeButtons, OperatorButtonsTakeTheNodesStageAndPriority) {
  struct Case {
    LONG button;
    LONG stage;
    LONG expectedStage;
    LONG type;
    bool property;
  };
  // A node at stage 0 gives its operator stage 3, while any other stage, here 5, is handed on
  // unchanged. Only the curvature button makes a vertex property as well.
  const std::vector<Case> cases = {
      {TLMESH_CURVATURE, 0, 3, kCurvature, true},
      {TLMESH_CURVATURE, 5, 5, kCurvature, true},
      {TLMESH_SMOOTHING, 0, 3, kSmoother, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // Nodes of earlier cases stay under the root, so each case makes its own and searches only
    // that node's children.
    BaseObject* node = MeshOverCube();
    hostkit::SetParam(node, TLBASE_STAGE, GeData(c.stage));
    EXPECT_TRUE(Press(node, c.button));
    BaseObject* op = nullptr;
    BaseObject* property = nullptr;
    for (BaseObject* child = node->GetDown(); child; child = child->GetNext()) {
      if (child->GetType() == c.type) op = child;
      if (child->GetType() == kScalarProperty) property = child;
    }
    ASSERT_NE(op, nullptr);
    const BaseContainer* bc = op->GetDataInstance();
    EXPECT_EQ(bc->GetLink(1000, f.doc()), node);
    EXPECT_EQ(bc->GetLong(TLBASE_STAGE), c.expectedStage);
    // One above the node's own default of -10.
    EXPECT_EQ(bc->GetLong(TLBASE_PRIORITY), -9);
    EXPECT_EQ(bc->GetLong(2001), 2001);
    EXPECT_EQ(op->GetName(), String());
    EXPECT_EQ(property != nullptr, c.property);
    if (property) {
      EXPECT_EQ(property->GetName(), String("PP::Curvature"));
      EXPECT_EQ(property->GetDataInstance()->GetLong(2001), 13);
      // The new property is linked as the one to display and the display is switched on, so one
      // press is enough to see the curvature.
      EXPECT_EQ(node->GetDataInstance()->GetLink(TLMESH_PROPERTY, f.doc()), property);
      EXPECT_TRUE(node->GetDataInstance()->GetBool(TLMESH_DISPLAY));
    }
    // One undo takes the made objects away.
    ASSERT_TRUE(f.doc()->DoUndo());
    for (BaseObject* child = node->GetDown(); child; child = child->GetNext())
      EXPECT_TRUE(child->GetType() != c.type && child->GetType() != kScalarProperty);
  }
  // On a multi-mesh the curvature button is hidden, and a class that cannot be made leaves the
  // document as it was.
  StandIn::refused.insert(kSmoother);
  BaseObject* node = MeshOverCube();
  EXPECT_TRUE(Press(node, TLMESH_SMOOTHING));
  // The press still answers TRUE although the class was refused; what counts is that no child was
  // left behind.
  EXPECT_EQ(node->GetDown(), nullptr);
  // The set is static and outlives this test, so a leftover entry would keep later tests from
  // making a smoother.
  StandIn::refused.clear();
}

TEST_F(MeshNodeButtons, TheVolumeButtonPutsTheNodeUnderANewVolume) {
  for (LONG type : {kMesh, kMultiMesh}) {
    SCOPED_TRACE(type);
    BaseObject* node = MeshOverCube(type);
    // Noted before the press, because the undo must restore the node's place among its siblings
    // and not only its parent.
    BaseObject* before = node->GetPred();
    EXPECT_TRUE(Press(node, TLMESH_VOLUME));
    BaseObject* volume = node->GetUp();
    ASSERT_NE(volume, root);
    ASSERT_NE(volume, nullptr);
    // The volume takes the node's former level and the node moves one down: root, volume, node.
    EXPECT_EQ(volume->GetUp(), root);
    EXPECT_EQ(volume->GetDataInstance()->GetLong(2001), 2001);
    // A volume refers to its mesh by a single link, a multi-volume by a list, which must hold this
    // node once.
    if (type == kMesh) {
      EXPECT_EQ(volume->GetType(), kVolume);
      EXPECT_EQ(volume->GetDataInstance()->GetLink(1003, f.doc()), node);
    } else {
      EXPECT_EQ(volume->GetType(), kMultiVolume);
      const auto* list = static_cast<const InExcludeData*>(
          volume->GetDataInstance()->GetCustomDataType(1100, CUSTOMDATATYPE_INEXCLUDE_LIST));
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->GetObjectCount(), 1);
      EXPECT_EQ(list->ObjectFromIndex(f.doc(), 0), node);
    }
    // Undone, the node is back in its place and the volume gone.
    ASSERT_TRUE(f.doc()->DoUndo());
    EXPECT_EQ(node->GetUp(), root);
    EXPECT_EQ(node->GetPred(), before);
    EXPECT_EQ(node->GetNext(), nullptr);
  }
}

TEST_F(MeshNodeButtons, LinkMenusOfferPolygonObjectsOnceAndThePrimitives) {
  BaseObject* mesh = MeshOverCube();
  BaseObject* multi = f.Add(kMultiMesh, "multi", root);
  SceneOf(f, multi);
  hostkit::CancelPopup();
  Press(mesh, TLMESH_OBJECT_LINK);
  const std::vector<std::string> offered = LastMenu();
  // The entries with a plus are type ids of primitives that can be made; +5160 is Osphere, chosen
  // further down.
  const std::vector<std::string> primitives = {"+5159", "+5160", "+5170", "+5161", "+5162",
                                               "+5163", "+5165", "+5167", "+5171", "+5172"};
  std::vector<std::string> expected = primitives;
  EXPECT_EQ(offered, expected) << "the linked cube is not offered again";

  // The multi-mesh list offers the cube; a chosen primitive is made and joins the list.
  hostkit::CancelPopup();
  Press(multi, TLMESHMULTI_OBJECTS_LINK);
  // Objects already in the scene come before the primitives, so the cube goes to the front.
  expected.insert(expected.begin(), "cube");
  EXPECT_EQ(LastMenu(), expected);
  // From here the popup answers with the sphere instead of a cancel, so the same button now makes
  // an object.
  hostkit::ChoosePopupId(Osphere);
  Press(multi, TLMESHMULTI_OBJECTS_LINK);
  const auto* list = static_cast<const InExcludeData*>(
      multi->GetDataInstance()->GetCustomDataType(TLMESHMULTI_OBJECTS, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_NE(list, nullptr);
  // Exactly one entry also shows that the cancelled press before added nothing.
  ASSERT_EQ(list->GetObjectCount(), 1);
  EXPECT_EQ(list->ObjectFromIndex(f.doc(), 0)->GetType(), Osphere);

  // The property buttons offer the property kinds.
  hostkit::CancelPopup();
  Press(mesh, TLMESH_PROPERTY_LINK);
  const std::vector<std::string> kinds = LastMenu();
  // Only the scalar property's id is looked for, so further kinds in the menu do not matter here.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "+1300037"), kinds.end());
}

TEST_F(MeshNodeButtons, TheDisplayShowsParticlesOnlyWhenAllowed) {
  BaseObject* node = MeshOverCube();
  auto* data = static_cast<C4D_Mesh_Object*>(node->GetNodeData());
  // The particle is emitted straight into the node's own factory, so the test needs no simulation
  // step to get one.
  ParticleFactory* factory = data->particles.GetFactory(0);
  factory->ResizeCells(1, false);
  BaseParticleData record;
  record.position = Vec3D<double>(0.25, 0, 0);
  TolumParticle* p = factory->Emit(record, 0);
  ASSERT_NE(p, nullptr);
  p->id = 1;  // on the first triangle of the cube's first polygon
  hostkit::SetParam(node, TLMESH_SHOW_PARTICLES, GeData(TRUE));

  // Showing particles is already on at this point; without the display switch it has no effect.
  EXPECT_TRUE(Draw(node, f.doc()).empty()) << "8001 off";
  hostkit::SetParam(node, TLMESH_DISPLAY, GeData(TRUE));
  // No vertex property: the particle shows on the source's surface, white.
  std::vector<hostkit::DrawRecord> handles = Draw(node, f.doc());
  // One particle gives one handle.
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].type, 1);
  EXPECT_EQ(handles[0].pen, Vector(1.0));

  // A vertex property the mesh's vertices lack hides the particles too.
  BaseObject* property = f.Add(kScalarProperty, "curvature", root);
  // The same kind value the curvature button gives its property; nothing has computed such values
  // for this mesh.
  hostkit::SetParam(property, 2001, GeData(LONG(13)));
  // The property was added after the scene was last fetched, so it is fetched again before the
  // link is set.
  SceneOf(f, node);
  hostkit::SetLinkParam(node, TLMESH_PROPERTY, property);
  EXPECT_TRUE(Draw(node, f.doc()).empty());
}

}  // namespace
