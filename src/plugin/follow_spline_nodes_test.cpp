// "DF::Follow Spline" and "POP::Follow Spline" as the plug-in registers them: defaults, the
// spline buttons over host splines, the drop check and the description rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forces/force_nodes.h"
#include "nodes/follow_spline_node.h"
#include "nodes/particle_group_node.h"
#include "nodes/settings_nodes.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;

// Force and operator nodes are created under a simulation root and driven through the host:
// containers are read, buttons pressed with a scripted popup answer, drag messages sent and
// parameters changed to see which fields hide or grey out. Type registration is shared by the
// suite, while the document, the root and the dialog scope belong to one test. The button tests
// depend on order, because the answer must be set before the press and the recorded menu read
// after it.
constexpr LONG kForce = ID_TLFORCE_FOLLOWSPLINE, kOperator = ID_TLPOPFOLLOWSPLINE;

class FollowSplineNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The particle group and the duration node are not under test themselves. They are registered
    // so that the group and duration buttons have existing nodes to list.
    SceneRows::Register<>(Filename(PTL_FOLDER), {kForce, kOperator, ID_TLPARTICLEGROUP, ID_TLDURATION_NODE});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }
  // Walks the container by index, so a default stored under an id that the description lacks is
  // caught without a second list of ids. A failed ASSERT leaves only this helper, not the calling
  // test.
  static void ExpectDescribed(BaseObject* op) {
    Description d;
    ASSERT_TRUE(BuildNodeDescription(op, &d)) << op->GetType();
    const BaseContainer* bc = op->GetDataInstance();
    for (LONG i = 0; i < bc->GetCount(); ++i)
      EXPECT_NE(d.GetParameterI(DescID(bc->GetIndexId(i))), nullptr) << op->GetType() << ": " << bc->GetIndexId(i);
  }
  // The spline goes to the top level of the document, outside the simulation root, and belongs to
  // the document from then on, so tests must not free it.
  SplineObject* AddSpline(const char* name) {
    SplineObject* spline = SplineObject::Alloc(2, 0);
    spline->SetName(name);
    f.doc()->InsertObject(spline, nullptr, nullptr);
    return spline;
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(FollowSplineNodes, NewNodesHoldTheirDefaults) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  // The kind of number matters as well as its value: GeData(LONG(0)) holds an integer and
  // GeData(0.0) a real. A new row needs the type that the node really stores.
  const Case cases[] = {
      {kForce, 1005, GeData(300.0)},   {kForce, 1007, GeData(100.0)},    {kForce, 1006, GeData(LONG(0))},
      {kForce, 1008, GeData(1.0)},     {kForce, 1009, GeData(LONG(1))},  {kForce, 1010, GeData(LONG(0))},
      {kForce, 1011, GeData(300.0)},   {kForce, 1004, GeData(0.25)},     {kForce, 1012, GeData(20.0)},
      {kForce, 1014, GeData(10.0)},    {kForce, 1013, GeData(LONG(0))},  {kForce, 1016, GeData(0.25)},
      {kForce, 1015, GeData(1.0)},     {kOperator, 1005, GeData(LONG(4))}, {kOperator, 1008, GeData(LONG(2))},
      {kOperator, 1009, GeData(LONG(1))}, {kOperator, 1010, GeData(LONG(0))}, {kOperator, 1014, GeData(LONG(0))},
      {kOperator, 1020, GeData(LONG(1))}, {kOperator, 1027, GeData(LONG(0))}, {kOperator, 1031, GeData(LONG(60))},
      {kOperator, 1021, GeData(FALSE)},   {kOperator, 1004, GeData(800.0)},   {kOperator, 1006, GeData(150.0)},
      {kOperator, 1007, GeData(1.0)},     {kOperator, 1011, GeData(300.0)},   {kOperator, 1012, GeData(0.8)},
      {kOperator, 1013, GeData(20.0)},    {kOperator, 1015, GeData(1.0)},     {kOperator, 1022, GeData(0.0)},
      {kOperator, 1023, GeData(6.283185307179586)}, {kOperator, 1024, GeData(1.0)}, {kOperator, 1025, GeData(0.0)},
      {kOperator, 1026, GeData(1.0)},     {kOperator, 1028, GeData(0.0)},     {kOperator, 1029, GeData(0.0)},
      {kOperator, 1030, GeData(25.0)},    {kOperator, 1032, GeData(1.0)},     {kOperator, 1033, GeData(0.0)},
  };
  for (const Case& c : cases) {
    BaseObject* op = f.Add(c.type, "node", root);
    ASSERT_NE(op, nullptr) << c.type;
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    // Checked before the comparison, so a default that was not written fails here instead of being
    // dereferenced.
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << " " << c.id;
  }
  BaseObject* op = f.Add(kOperator, "node", root);
  const GeData* list = op->GetDataInstance()->GetDataPointer(TLPOPFOLLOWSPLINE_GROUPS);
  ASSERT_NE(list, nullptr);
  // The list is custom data, so the test checks its data type instead of comparing it with a value
  // from the table.
  EXPECT_EQ(list->GetType(), CUSTOMDATATYPE_INEXCLUDE_LIST);
  for (LONG type : {kForce, kOperator}) ExpectDescribed(f.Add(type, "node", root));
  EXPECT_TRUE(f.Add(kForce, "node", root)->IsInstanceOf(ID_TLFORCE_DESCRIPTION_BASE));
}

// Both spline buttons list the document's splines, nested ones too, never the node or the spline
// already linked, then the fourteen primitives and the tracer, and answer at once.
TEST_F(FollowSplineNodes, SplineButtonsOfferHostSplines) {
  BaseObject* force = f.Add(kForce, "force", root);
  BaseObject* follow = f.Add(kOperator, "follow", root);
  AddSpline("first");
  BaseObject* holder = f.Add(Onull, "holder");
  SplineObject* nested = SplineObject::Alloc(2, 0);
  nested->SetName("nested");
  // The spline sits one level down under a null object, so a search through top-level objects
  // alone would miss it.
  nested->InsertUnder(holder);
  f.Add(Osplineprimitive_first, "circle");
  ASSERT_NE(SceneOf(f, force), nullptr);
  std::vector<std::string> kinds;
  // The bounds are inclusive: 5175 to 5188 gives fourteen creation entries, and the tracer is
  // added after them.
  for (LONG id = 5175; id <= 5188; ++id) kinds.push_back("+" + std::to_string(id));
  kinds.push_back("+1300155");
  const struct {
    BaseObject* op;
    LONG button, link;
  } nodes[] = {{force, TLFORCEFOLLOWSPLINE_SPLINE_LINK, TLFORCEFOLLOWSPLINE_SPLINE},
               {follow, TLPOPFOLLOWSPLINE_SPLINE_LINK, TLPOPFOLLOWSPLINE_SPLINE}};
  for (const auto& n : nodes) {
    // The first press is cancelled, so it shows the full menu while the link is still empty. The
    // later press with a link set is compared against this list.
    hostkit::CancelPopup();
    EXPECT_TRUE(Press(n.op, n.button));
    std::vector<std::string> expected = {"first", "nested", "circle"};
    expected.insert(expected.end(), kinds.begin(), kinds.end());
    EXPECT_EQ(LastMenu(), expected) << n.op->GetName().Std();
    // Candidates count from LINKMENU_FIRST_ID, so +1 picks the second entry, "nested". The link is
    // then read back to show that the choice was stored.
    hostkit::ChoosePopupId(LINKMENU_FIRST_ID + 1);
    EXPECT_TRUE(Press(n.op, n.button));
    EXPECT_EQ(n.op->GetDataInstance()->GetLink(n.link, f.doc()), nested);
    hostkit::CancelPopup();
    Press(n.op, n.button);
    // Index 1 is "nested", now linked, so the menu should begin with "first" and "circle" and keep
    // its creation entries.
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(LastMenu(), expected) << "the linked spline is left out";
  }
  // The other buttons.
  f.Add(ID_TLPARTICLEGROUP, "group", root);
  f.Add(ID_TLDURATION_NODE, "window", root);
  const struct {
    BaseObject* op;
    LONG button;
    std::vector<std::string> menu;
  } cases[] = {
      {force, TLFORCEFOLLOWSPLINE_DURATION_LINK, {"window", "+1028240"}},
      {follow, TLPOPFOLLOWSPLINE_DURATION_LINK, {"window", "+1028240"}},
      {follow, TLPOPFOLLOWSPLINE_GROUPS_LINK, {"group", "+1300036"}},
  };
  SceneOf(f, force);
  for (const auto& c : cases) {
    hostkit::CancelPopup();
    Press(c.op, c.button);
    EXPECT_EQ(LastMenu(), c.menu) << c.button;
  }
}

TEST_F(FollowSplineNodes, OutsideASceneTheSplineButtonDoesNothing) {
  BaseObject* force = f.Add(kForce, "force");
  AddSpline("spline");
  // Comparing the count before and after makes the test independent of popups recorded earlier.
  const std::size_t shown = hostkit::PopupRequests().size();
  Press(force, TLFORCEFOLLOWSPLINE_SPLINE_LINK);
  EXPECT_EQ(hostkit::PopupRequests().size(), shown);
}

TEST_F(FollowSplineNodes, OnlySplinesMayBeDropped) {
  BaseObject* op = f.Add(kOperator, "follow", root);
  // The polygon object is the one entry not inserted in the document, so the test has to free it
  // itself.
  const struct {
    BaseObject* dragged;
    LONG target;
    Bool result;
  } cases[] = {
      {AddSpline("spline"), TLPOPFOLLOWSPLINE_SPLINE, TRUE},
      {f.Add(Osplineprimitive_last, "primitive"), TLPOPFOLLOWSPLINE_SPLINE, TRUE},
      {PolygonObject::Alloc(0, 0), TLPOPFOLLOWSPLINE_SPLINE, FALSE},
      {f.Add(Onull, "null"), TLPOPFOLLOWSPLINE_SPLINE, FALSE},
      {f.Add(Onull, "elsewhere"), TLPOPFOLLOWSPLINE_PROPERTY, FALSE},  // another field: left alone
  };
  for (const auto& c : cases) {
    // Both starting values are tried so that an answer cannot pass by chance. On the spline field
    // the message must overwrite the value either way, and on the other field it must return what
    // it was given.
    for (const Bool before : {FALSE, TRUE}) {
      DescriptionCheckDragAndDrop drop;
      drop.id = DescID(c.target);
      drop.element = c.dragged;
      drop.result = before;
      op->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &drop);
      EXPECT_EQ(drop.result, c.target == TLPOPFOLLOWSPLINE_SPLINE ? c.result : before) << c.dragged->GetType();
    }
  }
  // Index 2 is the polygon row. If the table is reordered this index must follow, or an object
  // that the document still owns would be freed.
  BaseObject* polygon = cases[2].dragged;
  BaseObject::Free(polygon);
}

TEST_F(FollowSplineNodes, DescriptionAndEnablingRules) {
  BaseObject* op = f.Add(kOperator, "follow", root);
  // Hiding and enabling are separate rules. In mode 0 the vertex field is visible but disabled, in
  // mode 2 visible and enabled, and in mode 3 hidden, with the position field shown in its place.
  for (LONG mode = 0; mode <= 4; ++mode) {
    hostkit::SetParam(op, TLPOPFOLLOWSPLINE_MODE, GeData(mode));
    EXPECT_EQ(Hidden(op, TLPOPFOLLOWSPLINE_VERTEX), mode == 3) << mode;
    EXPECT_EQ(Hidden(op, TLPOPFOLLOWSPLINE_POSITION), mode != 3) << mode;
    EXPECT_EQ(Enabled(op, TLPOPFOLLOWSPLINE_VERTEX), mode == 2) << mode;
    EXPECT_EQ(Enabled(op, TLPOPFOLLOWSPLINE_SEGMENT_CHOICE), mode == 2 || mode == 3) << mode;
  }
  for (LONG travel = 0; travel <= 2; ++travel) {
    hostkit::SetParam(op, TLPOPFOLLOWSPLINE_TRAVELSPEED, GeData(travel));
    EXPECT_EQ(Enabled(op, TLPOPFOLLOWSPLINE_SPEEDVALUE), travel == 1) << travel;
    EXPECT_EQ(Enabled(op, TLPOPFOLLOWSPLINE_STEPS), travel == 2) << travel;
  }
  // The mode is still 4 from the first loop, where the segment choice itself is disabled. The
  // segment field nevertheless follows the choice alone: 2 enables it, 0 and 1 do not.
  for (LONG choice = 0; choice <= 2; ++choice) {
    hostkit::SetParam(op, TLPOPFOLLOWSPLINE_SEGMENT_CHOICE, GeData(choice));
    EXPECT_EQ(Enabled(op, TLPOPFOLLOWSPLINE_SEGMENT), choice == 2) << choice;
  }
  for (const Bool own : {FALSE, TRUE}) {
    hostkit::SetParam(op, TLPOPFOLLOWSPLINE_OWNSPEED, GeData(own));
    EXPECT_EQ(Enabled(op, TLPOPFOLLOWSPLINE_SPEED), !own);
  }
}

}  // namespace
