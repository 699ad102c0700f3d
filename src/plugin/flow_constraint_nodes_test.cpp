// The flow rotation and strain host objects as the plug-in registers them: their defaults and
// descriptions, the container button, and the strain's maximum kept as the remap's input maximum.
#include "constraints/constraint_flow_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kRotation = ID_TLCONSTRAINT_ROTATION, kStrain = ID_TLCONSTRAINT_STRAIN;
// The two solver types and the channel type are constexpr because they are passed as template
// arguments at registration.
constexpr LONG kGas = 1300002, kLiquid = 1300003, kScalar = 1300027;

// The suite registers the types once, and each test works in its own document under a new root.
// The two constraint types are given as a list, while the solvers, the channel and the group node
// they are used with are named as template arguments.
class FlowConstraintNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kGas, kLiquid, kScalar, ID_TOLUM_NODE_GROUP>(Filename(PTL_FOLDER), {kRotation, kStrain});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }
  static void Validate(BaseObject* op, LONG id) {
    const DescID changed(id);
    // The message carries a pointer to this local, so it is valid only while the Message call
    // below runs.
    DescriptionValidate v;
    v.doc = op->GetDocument();
    v.descid = &changed;
    op->Message(MSG_DESCRIPTION_VALIDATE, &v);
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(FlowConstraintNodes, NewObjectsHoldTheirDefaultsAndDescriptions) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  // The table mixes the nodes' own parameters with the remap fields they share. The strain's
  // maximum starts at 1.0, the same value its input maximum holds before any validation.
  const Case cases[] = {
      {kRotation, TLCSROTATION_MODE, GeData(LONG(0))},   {kRotation, TLCSROTATION_ABSOLUTE, GeData(LONG(1))},
      {kStrain, TLCSSTRAIN_MAXIMUM, GeData(1.0)},        {kStrain, TLCSSTRAIN_MODE, GeData(LONG(0))},
      {kStrain, TLCSSTRAIN_ABSOLUTE, GeData(LONG(1))},   {kRotation, TLCONSTRAINT_INPUT_MAX, GeData(1.0)},
      {kStrain, TLCONSTRAINT_CLAMP_LOW, GeData(LONG(1))}, {kStrain, TLCONSTRAINT_FIELD, GeData(LONG(0))},
  };
  for (const Case& c : cases) {
    BaseObject* op = f.Add(c.type, "flow", root);
    ASSERT_NE(op, nullptr) << c.type;
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << " " << c.id;
  }
  for (LONG type : {kRotation, kStrain}) {
    BaseObject* op = f.Add(type, "flow", root);
    EXPECT_TRUE(op->IsInstanceOf(ID_TOLUM_CONSTRAINT_BASE)) << type;
    Description d;
    ASSERT_TRUE(BuildNodeDescription(op, &d)) << type;
    // Both types must describe this whole set of ids, so a parameter missing from just one of them
    // is reported with its type.
    for (LONG id : {1000, 1001, 1002, 1003, 1100, 1109, 8102})
      EXPECT_NE(d.GetParameterI(DescID(id)), nullptr) << type << " " << id;
  }
  BaseObject* strain = f.Add(kStrain, "strain", root);
  Description d;
  ASSERT_TRUE(BuildNodeDescription(strain, &d));
  EXPECT_NE(d.GetParameterI(DescID(TLCSSTRAIN_ABSOLUTE)), nullptr);
}

// The strain copies its maximum into the input maximum when a change is validated, not when the
// value is set: after 4.5 is stored the input maximum still reads 1.0, and only the validate
// message brings it to 4.5.
TEST_F(FlowConstraintNodes, StrainKeepsTheInputMaximumOnItsMaximum) {
  BaseObject* strain = f.Add(kStrain, "strain", root);
  BaseObject* rotation = f.Add(kRotation, "rotation", root);
  hostkit::SetParam(strain, TLCSSTRAIN_MAXIMUM, GeData(4.5));
  EXPECT_EQ(strain->GetDataInstance()->GetReal(TLCONSTRAINT_INPUT_MAX), 1.0);
  Validate(strain, TLCSSTRAIN_MAXIMUM);
  EXPECT_EQ(strain->GetDataInstance()->GetReal(TLCONSTRAINT_INPUT_MAX), 4.5);
  // The input maximum is derived from the strain's maximum, so it is greyed out, while the input
  // minimum and the maximum itself stay editable. The rotation has no such tie and keeps its field
  // enabled.
  EXPECT_FALSE(Enabled(strain, TLCONSTRAINT_INPUT_MAX));
  EXPECT_TRUE(Enabled(strain, TLCONSTRAINT_INPUT_MIN));
  EXPECT_TRUE(Enabled(strain, TLCSSTRAIN_MAXIMUM));
  EXPECT_FALSE(Enabled(strain, TLCONSTRAINT_EXTENTS));  // the common rule: the field is off
  EXPECT_TRUE(Enabled(rotation, TLCONSTRAINT_INPUT_MAX));
  // The rotation keeps its input range.
  hostkit::SetParam(rotation, TLCSROTATION_MODE, GeData(LONG(1)));
  // The same message on the rotation must leave the input maximum at 1.0, even after its mode has
  // changed.
  Validate(rotation, TLCSROTATION_MODE);
  EXPECT_EQ(rotation->GetDataInstance()->GetReal(TLCONSTRAINT_INPUT_MAX), 1.0);
}

TEST_F(FlowConstraintNodes, ButtonsOfferTheScenesSolversAndTwoContainersToCreate) {
  BaseObject* rotation = f.Add(kRotation, "rotation", root);
  BaseObject* strain = f.Add(kStrain, "strain", root);
  f.Add(kGas, "gas", root);
  // A channel is not a solver, so "smoke" must be absent from the menus below.
  f.Add(kScalar, "smoke", root);
  ASSERT_NE(SceneOf(f, rotation), nullptr);
  for (BaseObject* op : {rotation, strain}) {
    hostkit::CancelPopup();
    // The rotation's button id is sent to both types, so the strain has to answer to the same
    // number.
    EXPECT_TRUE(Press(op, TLCSROTATION_SOURCE_LINK));
    // The gas solver appears by name and its type is still offered for creation; the liquid type,
    // with no node in the scene, appears only as a creatable entry.
    EXPECT_EQ(LastMenu(), (std::vector<std::string>{"gas", "+1300002", "+1300003"})) << op->GetName().Std();
  }
  // Choosing the solver links its container.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  Press(strain, TLCSSTRAIN_SOURCE_LINK);
  const BaseList2D* linked = strain->GetDataInstance()->GetLink(TLCSSTRAIN_SOURCE, f.doc());
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->GetName(), String("gas"));

  // Every message is answered here: the node base's constraint button opens nothing.
  for (BaseObject* op : {rotation, strain}) {
    // The count is taken before the press because Press answers true even when no popup opens, so
    // the return value alone would not tell the two apart.
    const std::size_t shown = hostkit::PopupRequests().size();
    EXPECT_TRUE(Press(op, TLBASE_ADDCONSTRAINT));
    EXPECT_EQ(hostkit::PopupRequests().size(), shown);
    // An arbitrary message id with null data must also be answered with true.
    EXPECT_TRUE(op->Message(123456, nullptr));
  }
  // Outside any simulation the button opens nothing.
  BaseObject* loose = f.Add(kRotation, "loose");
  // The loose object was added without the root as its parent, so it belongs to no simulation; the
  // press is still handled, but the count must not grow.
  const std::size_t shown = hostkit::PopupRequests().size();
  EXPECT_TRUE(Press(loose, TLCSROTATION_SOURCE_LINK));
  EXPECT_EQ(hostkit::PopupRequests().size(), shown);
}

}  // namespace
