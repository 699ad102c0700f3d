// The host objects of the particle count, particle distance, attribute and property constraints as
// the plug-in registers them: defaults, descriptions, drop checks, the count's range rule, the
// display-radius handle and the drawing of the search radius and of the per-particle factor.
#include "constraints/particle_constraint_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hostkit/draw_recorder.h"
#include "particles/particle_group.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostkit::DrawKind;

constexpr LONG kCount = ID_TLCONSTRAINT_PARTICLECOUNT, kDistance = ID_TLCONSTRAINT_PARTICLEDISTANCE,
               kAttribute = ID_TLPCONSTRAINT_ATTRIBUTE, kProperty = ID_TLPCONSTRAINT_PROPERTY;
constexpr LONG kParticleGroup = 1300036, kScalarProperty = 1300037, kVectorProperty = 1300038,
               kStateProperty = 13000391;

// Host types are registered once per suite. A test gets a new document with a root, plus its own
// view and draw help, so that Draw can run a node's drawing directly and the recorded shapes can
// be read back.
class ParticleConstraintNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kScalarProperty, kVectorProperty, kStateProperty, ID_TOLUM_NODE_GROUP>(
        Filename(PTL_FOLDER), {kCount, kDistance, kAttribute, kProperty, kParticleGroup});
    // The constraint base is registered only if the resource could be opened. The result is kept
    // in a static because SetUp asserts it before each test.
    baseRegistered = res.Init(Filename(PTL_FOLDER)) &&
                     RegisterDescription(ID_TOLUM_CONSTRAINT_BASE, String("tl_constraint"), &res);
  }
  static void TearDownTestSuite() {
    // The rows are released before the resource is freed, because the base description was
    // registered with a pointer to res.
    SceneRows::Release();
    res.Free();
  }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered() && baseRegistered);
    root = f.Add(kRoot, "root");
  }

  // The dynamic cast gives null for a node of another class; the helpers and tests here call it
  // only on constraint objects.
  static C4D_Constraint_Base_Object* Node(BaseObject* op) {
    return dynamic_cast<C4D_Constraint_Base_Object*>(op->GetNodeData());
  }
  // Asks the object through its message handler whether the element may be dropped on the
  // parameter. The answer comes back in dd.result, not in the return value of Message.
  static Bool Drop(BaseObject* op, LONG id, BaseList2D* element) {
    DescriptionCheckDragAndDrop dd;
    dd.id = DescID(id);
    dd.element = element;
    op->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd);
    return dd.result;
  }
  LONG Draw(BaseObject* op) {
    // Earlier records are cleared first, so that what a test reads afterwards comes from this call
    // alone.
    hostimpl::ClearDrawRecords(bd);
    hostimpl::SetDrawPass(bd, DRAWPASS_OBJECT);
    return Node(op)->DrawNode(op, DRAWPASS_OBJECT, &bd, &bh);
  }

  static inline GeResource res;
  static inline Bool baseRegistered = FALSE;
  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseDraw bd;
  // bh is built from bd and f, so both have to be declared before it: members are initialised in
  // the order of their declaration.
  BaseDrawHelp bh{&bd, f.doc()};
};

TEST_F(ParticleConstraintNodes, NewObjectsHoldTheirDefaults) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  const Case cases[] = {
      {kCount, 1001, GeData(1.0)},         {kCount, 1003, GeData(LONG(2))},    {kCount, 1005, GeData(LONG(0))},
      {kCount, 1004, GeData(LONG(5))},     {kCount, 1006, GeData(LONG(1))},    {kCount, 1007, GeData(LONG(1))},
      {kDistance, 1001, GeData(10.0)},     {kDistance, 1003, GeData(LONG(2))}, {kAttribute, 1000, GeData(LONG(2))},
      {kAttribute, 8106, GeData(LONG(2))}, {kProperty, 1002, GeData(0.0)},     {kProperty, 1003, GeData(1.0)},
      {kProperty, 1004, GeData(Vector(1, 1, 1))}, {kProperty, 1005, GeData(LONG(1))}, {kProperty, 8106, GeData(LONG(2))},
      {kProperty, TLCONSTRAINT_INTENSITY, GeData(1.0)},
  };
  // Each row gets an object of its own, so a value comes from the object's creation and not from
  // an earlier row. A missing entry fails separately from a wrong value.
  for (const Case& c : cases) {
    BaseObject* op = f.Add(c.type, "constraint", root);
    ASSERT_NE(op, nullptr) << c.type;
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << " " << c.id;
  }
  for (LONG type : {kCount, kDistance, kAttribute, kProperty}) {
    BasePlugin* p = FindPlugin(type, PLUGINTYPE_OBJECT);
    ASSERT_NE(p, nullptr) << type;
    EXPECT_TRUE(p->IsInstanceOf(ID_TOLUM_CONSTRAINT_BASE)) << type;
  }
}

// Besides the drop rule, the minimum is held below the maximum: it ends as the smaller of the
// entered minimum and the maximum less one.
TEST_F(ParticleConstraintNodes, CountAndDistanceTakeParticleGroupsOnlyAndKeepTheirRange) {
  BaseObject* group = f.Add(kParticleGroup, "group", root);
  BaseObject* other = f.Add(kScalarProperty, "not a group", root);
  for (LONG type : {kCount, kDistance}) {
    BaseObject* op = f.Add(type, "constraint", root);
    EXPECT_TRUE(Drop(op, 1000, group)) << type;
    EXPECT_FALSE(Drop(op, 1000, other)) << type;
  }
  BaseObject* count = f.Add(kCount, "count", root);
  // With 4 and 5 the minimum stays 4. With 5 and 5 it falls to 5 - 1 = 4, and with 9 and 3 it
  // falls to 3 - 1 = 2.
  const struct {
    LONG minimum, maximum, kept;
  } ranges[] = {{0, 5, 0}, {4, 5, 4}, {5, 5, 4}, {9, 3, 2}};
  for (const auto& r : ranges) {
    // The stored pair may break the rule at this point; the correction is expected from the
    // validate message sent below.
    hostkit::SetParam(count, TLCSPCOUNT_MINIMUM, GeData(r.minimum));
    hostkit::SetParam(count, TLCSPCOUNT_MAXIMUM, GeData(r.maximum));
    DescriptionValidate v;
    // The message holds only the address of this id, so the id has to live until Message has
    // returned.
    const DescID changed(TLCSPCOUNT_MINIMUM);
    v.doc = f.doc();
    v.descid = &changed;
    count->Message(MSG_DESCRIPTION_VALIDATE, &v);
    EXPECT_EQ(count->GetDataInstance()->GetLong(TLCSPCOUNT_MINIMUM), r.kept) << r.minimum << " " << r.maximum;
  }
  // The input maximum only while counts above the maximum are kept; the count has no clamps.
  EXPECT_FALSE(Enabled(count, TLCONSTRAINT_INPUT_MAX));
  hostkit::SetParam(count, TLCSPCOUNT_ABOVE_MAXIMUM, GeData(LONG(TLCSPCOUNT_ABOVE_MAXIMUM_KEEP)));
  EXPECT_TRUE(Enabled(count, TLCONSTRAINT_INPUT_MAX));
  for (LONG id : {TLCONSTRAINT_CLAMP_LOW, TLCONSTRAINT_CLAMP_HIGH, TLCONSTRAINT_INPUT_MIN})
    EXPECT_TRUE(Hidden(count, id)) << id;
  BaseObject* distance = f.Add(kDistance, "distance", root);
  // The distance constraint shows the clamp and the input minimum greyed out, whereas the count
  // hides them.
  EXPECT_FALSE(Enabled(distance, TLCONSTRAINT_CLAMP_LOW));
  EXPECT_FALSE(Enabled(distance, TLCONSTRAINT_INPUT_MIN));
  EXPECT_TRUE(Enabled(distance, TLCONSTRAINT_INPUT_MAX));
}

// The attribute constraint hides the curve and range parameters but shows the group and type. What
// the property constraint shows depends on the type of the linked node.
TEST_F(ParticleConstraintNodes, PerParticleDescriptionsFollowTheLinkedProperty) {
  BaseObject* attribute = f.Add(kAttribute, "attribute", root);
  for (LONG id : {TLCONSTRAINT_CURVE, TLCONSTRAINT_USE_CURVE, TLCONSTRAINT_CLAMP_LOW, TLCONSTRAINT_CLAMP_HIGH,
                  TLCONSTRAINT_INPUT_MIN, TLCONSTRAINT_INPUT_MAX, TLCONSTRAINT_SPACING})
    EXPECT_TRUE(Hidden(attribute, id)) << id;
  for (LONG id : {TLCONSTRAINT_PARTICLEGROUP, TLCONSTRAINT_PARTICLEGROUP_MENU, TLCONSTRAINT_PARTICLETYPE})
    EXPECT_FALSE(Hidden(attribute, id)) << id;

  BaseObject* property = f.Add(kProperty, "property", root);
  struct Case {
    LONG linked;  // 0: nothing
    bool scalarRange, commonRange, state;
  };
  // With no link the type is unknown, and the scalar range, common range and state are all shown.
  // A scalar property leaves just its own range, a vector property the common one, and a state
  // property the common range and the state.
  const Case cases[] = {
      {0, true, true, true},
      {kScalarProperty, true, false, false},
      {kVectorProperty, false, true, false},
      {kStateProperty, false, true, true},
  };
  for (const Case& c : cases) {
    // The same constraint is relinked for each row, so the description has to follow the current
    // link and keep nothing from the row before.
    hostkit::SetLinkParam(property, TLPCSPROPERTY_PROPERTY, c.linked ? f.Add(c.linked, "linked", root) : nullptr);
    EXPECT_EQ(Hidden(property, TLPCSPROPERTY_SCALAR_MIN), !c.scalarRange) << c.linked;
    EXPECT_EQ(Hidden(property, TLPCSPROPERTY_SCALAR_MAX), !c.scalarRange) << c.linked;
    EXPECT_EQ(Hidden(property, TLCONSTRAINT_INPUT_MIN), !c.commonRange) << c.linked;
    EXPECT_EQ(Hidden(property, TLPCSPROPERTY_STATE), !c.state) << c.linked;
    EXPECT_TRUE(Hidden(property, TLPCSPROPERTY_VECTOR)) << c.linked;
  }
}

// The handle exists only while the field is switched on. It starts at the x extent, 25 by default,
// and dragging it changes that one axis.
TEST_F(ParticleConstraintNodes, PerParticleObjectsHaveTheDisplayRadiusHandle) {
  BaseObject* op = f.Add(kAttribute, "attribute", root);
  auto* data = Node(op);
  EXPECT_EQ(data->GetHandleCount(op), 0);
  hostkit::SetParam(op, TLCONSTRAINT_FIELD, GeData(TRUE));
  ASSERT_EQ(data->GetHandleCount(op), 1);
  HandleInfo h;
  data->GetHandle(op, 0, h);
  EXPECT_EQ(h.position, Vector(25, 0, 0));
  // The negative x of -3 is limited to 0. The 5s in y and z are ignored, so these extents stay at
  // 25.
  data->SetHandle(op, 0, Vector(-3, 5, 5), h);
  EXPECT_EQ(op->GetDataInstance()->GetVector(TLCONSTRAINT_EXTENTS), Vector(0, 25, 25));
}

// The drawing depends on three filters: the particle must belong to the linked group, carry the
// chosen bit and lie within the display radius.
TEST_F(ParticleConstraintNodes, TheFactorIsDrawnOverTheLinkedGroupsParticles) {
  BaseObject* op = f.Add(kAttribute, "attribute", root);
  BaseObject* groupNode = f.Add(kParticleGroup, "group", root);
  hostkit::SetParam(op, TLPCSATTRIBUTE_BIT, GeData(LONG(3)));
  hostkit::SetParam(op, TLCONSTRAINT_FIELD, GeData(TRUE));
  hostkit::SetParam(op, TLCONSTRAINT_INTENSITY, GeData(2.0));
  // Without a linked group only the pen: colour times intensity, limited to 1.
  EXPECT_EQ(Draw(op), 2);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
  // At intensity 2 a green of 0.1 means 0.05 in the colour itself, well under the limit of 1.
  EXPECT_NEAR(bd.GetPen().y, 0.1, 1e-15);
  hostkit::SetLinkParam(op, TLCONSTRAINT_PARTICLEGROUP, groupNode);
  TolumScene* scene = SceneOf(f, op);
  ASSERT_NE(scene, nullptr);
  // Particles are added straight to the engine's group, so the scene's counterpart of the host
  // node is needed. The cast gives null if the object found is of another class.
  auto* group = dynamic_cast<ParticleGroup*>(
      scene->FindObject(groupNode, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny));
  ASSERT_NE(group, nullptr);
  const QUARN_GLOBAL::GridSpace& domain = scene->GetDomain();
  // Four liquid particles near the object, two with bit 3, and one with bit 3 beyond the radius.
  const Vector at[] = {Vector(1, 0, 0), Vector(0, 2, 0), Vector(0, 0, 3), Vector(-4, 0, 0), Vector(60, 0, 0)};
  for (int i = 0; i < 5; ++i) {
    TolumParticle* p = group->NewParticle(2);
    // The points are written in host units and converted to the engine's units here, so the
    // distances from the object can be read off the table.
    p->position = QUARN_GLOBAL::Mul(QUARN_GLOBAL::Vec3D<double>(at[i].x, at[i].y, at[i].z), domain.extentOverSize);
    // The even indices 0, 2 and 4 get the flag. Index 4 lies at x = 60, outside the default extent
    // of 25, which leaves 0 and 2 to be drawn.
    if (i % 2 == 0) p->flags |= ParticleFlag::Split;
  }
  // The particles were added and moved by hand, so the group must be told that its neighbour tree
  // for this type is out of date before drawing searches it.
  group->MarkNeighbourTreeDirty(2);
  EXPECT_EQ(Draw(op), 1);
  const auto handles = hostkit::Drawn(bd, DrawKind::Handle);
  ASSERT_EQ(handles.size(), 2u);  // (1, 0, 0) and (0, 0, 3)
  // The two expected points lie at distances 1 and 3, so a handle further out would belong to a
  // wrong particle.
  for (const auto& r : handles) EXPECT_LT(r.points[0].GetLength(), 3.0 + 1e-9);
  EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Circle), 3u);
}

TEST_F(ParticleConstraintNodes, CountDrawsItsSearchRadiusInHostUnits) {
  BaseObject* op = f.Add(kCount, "count", root);
  hostkit::SetParam(op, TLCSPCOUNT_RADIUS, GeData(4.0));
  TolumScene* scene = SceneOf(f, op);
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(Draw(op), 1);
  const auto circles = hostkit::Drawn(bd, DrawKind::Circle);
  ASSERT_EQ(circles.size(), 3u);
  const QUARN_GLOBAL::GridSpace& domain = scene->GetDomain();
  // The radius parameter counts grid cells: 4 cells times the cell size gives an engine length,
  // which the x scale turns into host units.
  const double r = 4.0 * double(domain.cellSize) * domain.sizeOverExtent.x;
  // Without this check a radius of zero would make the comparison below meaningless, since its
  // tolerance is relative to r.
  ASSERT_GT(r, 0.0);
  // The length of a circle's first frame axis is its radius.
  for (const auto& c : circles) EXPECT_NEAR(c.frame.v1.GetLength(), r, 1e-9 * r);
  hostkit::SetParam(op, TLCONSTRAINT_DISPLAY, GeData(FALSE));
  // The return value tells the two outcomes apart: 1 after drawing, 2 when the display is off and
  // there is nothing to draw.
  EXPECT_EQ(Draw(op), 2);
}

}  // namespace
