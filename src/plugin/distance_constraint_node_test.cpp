// "CS::Distance To Object" as the plug-in registers it: its defaults on the constraint description,
// the object button over the scene's meshes and the document's splines, the modes shown for the
// linked kind, and the circles of the distance.
#include "constraints/constraint_voxel_distance_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkit/draw_recorder.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using hostkit::DrawKind;

constexpr LONG kDistance = ID_TLCONSTRAINT_DISTANCE, kMeshNode = 1300143;

class DistanceConstraintNode : public ::testing::Test {
 protected:
  // Registration runs once for the whole suite. Its outcome is only stored here and is asserted in
  // SetUp, so a failed registration stops each test at its start.
  static void SetUpTestSuite() {
    SceneRows::Register<kMeshNode, ID_TOLUM_NODE_GROUP>(Filename(PTL_FOLDER), {kDistance});
    baseRegistered = res.Init(Filename(PTL_FOLDER)) &&
                     RegisterDescription(ID_TOLUM_CONSTRAINT_BASE, String("tl_constraint"), &res);
  }
  // The base description was registered with a pointer to res, so the resource is freed last.
  static void TearDownTestSuite() {
    SceneRows::Release();
    res.Free();
  }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered() && baseRegistered);
    root = f.Add(kRoot, "root");
  }
  // Calls the node's own draw method directly and returns its result. Old records are cleared
  // first, so the circles counted afterwards come from this call alone.
  LONG Draw(BaseObject* op) {
    hostimpl::ClearDrawRecords(bd);
    hostimpl::SetDrawPass(bd, DRAWPASS_OBJECT);
    return static_cast<C4D_Constraint_Base_Object*>(op->GetNodeData())->DrawNode(op, DRAWPASS_OBJECT, &bd, &bh);
  }

  static inline GeResource res;
  static inline Bool baseRegistered = FALSE;
  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseDraw bd;
  // Built from bd and f, so it has to stay declared after both: members are initialised in the
  // order of their declaration.
  BaseDrawHelp bh{&bd, f.doc()};
};

TEST_F(DistanceConstraintNode, DefaultsAndTheHiddenRange) {
  BaseObject* op = f.Add(kDistance, "distance", root);
  const BaseContainer* bc = op->GetDataInstance();
  EXPECT_EQ(bc->GetReal(TLCSDISTANCE_DISTANCE), 100.0);
  EXPECT_EQ(bc->GetLong(TLCSDISTANCE_MESHMODE), TLCSDISTANCE_MESHMODE_VERTEX);
  EXPECT_EQ(bc->GetLong(TLCSDISTANCE_SPLINEMODE), TLCSDISTANCE_SPLINEMODE_SEGMENT);
  EXPECT_EQ(bc->GetReal(TLCONSTRAINT_INPUT_MAX), 100.0);
  EXPECT_EQ(bc->GetReal(TLCONSTRAINT_INTENSITY), 1.0);
  EXPECT_TRUE(op->IsInstanceOf(ID_TOLUM_CONSTRAINT_BASE));

  BaseObject* mesh = f.Add(kMeshNode, "mesh", root);
  SplineObject* spline = SplineObject::Alloc(2, 0);
  f.doc()->InsertObject(spline, nullptr, nullptr);
  BaseObject* circle = f.Add(Osplineprimitive_first, "circle");
  BaseObject* null = f.Add(Onull, "null");
  // Each case names the mode that should be visible for a linked object. A mesh shows the mesh
  // mode, a real spline and a spline primitive both show the spline mode, and a null or an empty
  // link shows neither.
  const struct {
    BaseObject* link;
    bool meshMode, splineMode;
  } cases[] = {{nullptr, false, false}, {mesh, true, false}, {spline, false, true},
               {circle, false, true},   {null, false, false}};
  // The same node is relinked in each round, so a mode shown for one link must also be hidden
  // again for the next.
  for (const auto& c : cases) {
    hostkit::SetLinkParam(op, TLCSDISTANCE_OBJECT, c.link);
    const std::string name = c.link ? c.link->GetName().Std() : "none";
    EXPECT_EQ(Hidden(op, TLCSDISTANCE_MESHMODE), !c.meshMode) << name;
    EXPECT_EQ(Hidden(op, TLCSDISTANCE_SPLINEMODE), !c.splineMode) << name;
    EXPECT_TRUE(Hidden(op, TLCONSTRAINT_INPUT_MAX)) << name;
    EXPECT_FALSE(Hidden(op, TLCSDISTANCE_DISTANCE)) << name;
  }
}

TEST_F(DistanceConstraintNode, TheButtonOffersMeshesAndSplinesAndAnswersEveryMessageItself) {
  BaseObject* op = f.Add(kDistance, "distance", root);
  f.Add(kMeshNode, "mesh", root);
  SplineObject* spline = SplineObject::Alloc(2, 0);
  spline->SetName("spline");
  f.doc()->InsertObject(spline, nullptr, nullptr);
  f.Add(Osplineprimitive_last, "circle");
  f.Add(Onull, "null");
  ASSERT_NE(SceneOf(f, op), nullptr);
  hostkit::CancelPopup();
  EXPECT_TRUE(Press(op, TLCSDISTANCE_OBJECT_LINK));
  // The scene's own objects come first, by name, and the null is not among them. After them come
  // entries marked with a plus and a type id: 5175 to 5188 gives 14, and the mesh node makes 15,
  // so the menu has 18 entries in all.
  std::vector<std::string> expected = {"mesh", "spline", "circle"};
  for (LONG id = 5175; id <= 5188; ++id) expected.push_back("+" + std::to_string(id));
  expected.push_back("+1300143");
  EXPECT_EQ(LastMenu(), expected);

  // Choosing the spline links it; other buttons and messages stop here.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID + 1);
  EXPECT_TRUE(Press(op, TLCSDISTANCE_OBJECT_LINK));
  EXPECT_EQ(op->GetDataInstance()->GetLink(TLCSDISTANCE_OBJECT, f.doc()), spline);
  // The popup count is taken before the other button is pressed; an equal count afterwards shows
  // that the press was answered without opening a menu.
  const std::size_t shown = hostkit::PopupRequests().size();
  EXPECT_TRUE(Press(op, TLBASE_ADDCONSTRAINT));
  EXPECT_EQ(hostkit::PopupRequests().size(), shown);
  EXPECT_TRUE(op->Message(123456, nullptr));
}

TEST_F(DistanceConstraintNode, ThreeCirclesOfTheDistanceAroundTheObject) {
  BaseObject* op = f.Add(kDistance, "distance");
  // The object is both moved and turned, so the circles must take their centre from its global
  // matrix and not from the origin.
  const Matrix mg = MatrixMove(Vector(50, 0, 0)) * MatrixRotZ(0.3);
  op->SetMg(mg);
  hostkit::SetParam(op, TLCSDISTANCE_DISTANCE, GeData(40.0));
  EXPECT_EQ(Draw(op), 1);
  const auto circles = hostkit::Drawn(bd, DrawKind::Circle);
  ASSERT_EQ(circles.size(), 3u);
  for (const auto& c : circles) {
    EXPECT_NEAR((c.frame.off - mg.off).GetLength(), 0.0, 1e-12);
    // The length of the frame's axis is the radius. It must equal the distance of 40, whatever the
    // rotation.
    EXPECT_NEAR(c.frame.v1.GetLength(), 40.0, 1e-9);
  }
  hostkit::SetParam(op, TLCONSTRAINT_DISPLAY, GeData(FALSE));
  // With the display switched off the result changes from 1 to 2 and no circle is recorded.
  EXPECT_EQ(Draw(op), 2);
  EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Circle), 0u);
}

}  // namespace
