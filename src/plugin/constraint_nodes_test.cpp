// The constraint host objects as the plug-in registers them: the common base (defaults, field
// display switches, region handles, pen) and the grid value, channel average, obstacle fractions,
// volume and falloff objects with their buttons, drop checks, descriptions, handles and outlines.
#include "constraints/constraint_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hostkit/draw_recorder.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostkit::DrawKind;

// Drives five kinds of constraint object through the calls a host makes: parameters are set,
// messages for drop checks, validation and buttons are sent, handles are read and dragged, and
// DrawNode is called. Results are read back from the object's container, its description, the
// recorded popup menus and the draw records. Registration happens once for the suite, while each
// test gets its own document with one scene root. Objects under that root can reach a scene and
// its engine objects; objects added without a parent stand outside any simulation.
constexpr LONG kGridValue = ID_TLCONSTRAINT_GRIDVALUE, kAverage = ID_TLCONSTRAINT_GRIDAVERAGE,
               kFractions = ID_TLCONSTRAINT_FRACTIONS, kVolume = ID_TLCONSTRAINT_VOLUME,
               kFalloff = ID_TLCONSTRAINT_FALLOFF;
// The menu tests further down spell some of these numbers as text, for instance "+1300027" for
// kScalar, so a changed id has to be changed there too.
constexpr LONG kScalar = 1300027, kVector = 1300030, kFuel = 1300028, kFire = 1300029, kTemperature = 1300112,
               kGas = 1300002, kLiquid = 1300003, kViscous = 1300004, kVolumeObject = 1028106,
               kMultiVolume = 1300133, kCsg = 1300034, kMeshNode = 1300016, kParticleGroup = 1300036;

// Registered types and resources are static and shared by the suite; the document, the view and
// the root are plain members, so one test's parameters and draw records don't reach the next.
class ConstraintNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kScalar, kVector, kFuel, kFire, kTemperature, kGas, kLiquid, kViscous, kVolumeObject,
                        kMultiVolume, kCsg, kMeshNode, kParticleGroup, ID_TOLUM_NODE_GROUP>(
        Filename(PTL_FOLDER), {kGridValue, kAverage, kFractions, kVolume, kFalloff});
    // The constraint description base, as the plug-in sets it up at system start.
    baseRegistered = res.Init(Filename(PTL_FOLDER)) &&
                     RegisterDescription(ID_TOLUM_CONSTRAINT_BASE, String("tl_constraint"), &res);
  }
  // Undoes the set-up in reverse: the registered rows go first, then the resource they were set up
  // beside.
  static void TearDownTestSuite() {
    SceneRows::Release();
    res.Free();
  }
  // Stops a test before its body if a registration failed; otherwise the failure would show up
  // later as a null object or a missing parameter.
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered() && baseRegistered);
    root = f.Add(kRoot, "root");
  }

  // An unchecked cast, enough for the virtual handle and geometry calls that ObjectData declares.
  static ObjectData* Data(BaseObject* op) { return static_cast<ObjectData*>(op->GetNodeData()); }
  // A checked cast that yields null for an object of another class. The tests need this type to
  // call DrawNode, also with the class name in front to bypass an override.
  static C4D_Constraint_Base_Object* Node(BaseObject* op) {
    return dynamic_cast<C4D_Constraint_Base_Object*>(op->GetNodeData());
  }
  // The drop check's answer for `element` dragged onto parameter `id`.
  static Bool Drop(BaseObject* op, LONG id, BaseList2D* element) {
    // The answer comes back in dd.result, not in what Message returns, so the struct has to be
    // filled before the call and read after it.
    DescriptionCheckDragAndDrop dd;
    dd.id = DescID(id);
    dd.element = element;
    op->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd);
    return dd.result;
  }
  // Sends the validate message for one changed parameter. SetParam alone doesn't trigger that
  // step: the grid value test still reads the old range after SetParam and the new one only after
  // this call.
  static void Validate(BaseObject* op, LONG id) {
    const DescID changed(id);
    // The message carries a pointer to the id, so it needs a named variable that outlives the
    // call.
    DescriptionValidate v;
    v.doc = op->GetDocument();
    v.descid = &changed;
    op->Message(MSG_DESCRIPTION_VALIDATE, &v);
  }
  // Clears the old records first, so that what the view holds afterwards comes from this one draw.
  // With the object pass, the tests expect 1 where shapes were drawn and 2 where only the pen was
  // set.
  LONG Draw(BaseObject* op) {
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
  // Built from bd and f.doc(), so both have to be declared above it: members are initialised in
  // the order of their declaration.
  BaseDrawHelp bh{&bd, f.doc()};
};

// Each shared parameter is checked on one kind only, TLCONSTRAINT_INVERT on the fractions for
// example, so together the rows sample the common base across the kinds.
TEST_F(ConstraintNodes, NewConstraintsHoldTheirDefaultsAndTheSharedOnes) {
  struct Case {
    LONG type, id;
    GeData value;
  };
  // LONG(0) makes a whole number and 0.0 a real one, so a row states the kind of the value along
  // with its amount.
  const Case cases[] = {
      {kGridValue, TLCSGRIDVALUE_MODE, GeData(LONG(3))},
      {kGridValue, TLCSGRIDVALUE_LOWER, GeData(0.0)},
      {kGridValue, TLCSGRIDVALUE_UPPER, GeData(1.0)},
      {kGridValue, TLCSGRIDVALUE_SPEED_SCALE, GeData(10.0)},
      {kGridValue, TLCSGRIDVALUE_USE_CURVE, GeData(LONG(1))},
      {kAverage, TLCSAVERAGE_THRESHOLD, GeData(0.5)},
      {kVolume, TLCSVOLUME_SCALE_BY_DISTANCE, GeData(LONG(0))},
      {kVolume, TLCSVOLUME_ISO_OFFSET, GeData(0.0)},
      {kFalloff, TLCSFALLOFF_SHAPE, GeData(LONG(0))},
      {kFalloff, TLCSFALLOFF_SIZE, GeData(Vector(50, 20, 50))},
      {kFalloff, TLCSFALLOFF_RADIUS, GeData(20.0)},
      {kFractions, TLCONSTRAINT_INVERT, GeData(LONG(0))},
      {kFractions, TLCONSTRAINT_INTENSITY, GeData(1.0)},
      {kGridValue, TLCONSTRAINT_CLAMP_LOW, GeData(LONG(1))},
      {kAverage, TLCONSTRAINT_CLAMP_HIGH, GeData(LONG(1))},
      {kVolume, TLCONSTRAINT_INPUT_MIN, GeData(0.0)},
      {kFalloff, TLCONSTRAINT_INPUT_MAX, GeData(1.0)},
      {kFractions, TLCONSTRAINT_OUTPUT_LOW, GeData(0.0)},
      {kGridValue, TLCONSTRAINT_OUTPUT_HIGH, GeData(1.0)},
      {kAverage, TLCONSTRAINT_USE_CURVE, GeData(LONG(0))},
      {kVolume, TLCONSTRAINT_DISPLAY, GeData(LONG(1))},
      {kFalloff, TLCONSTRAINT_COLOR, GeData(Vector(1.0, 0.05, 0.05))},
      {kFractions, TLCONSTRAINT_EXTENTS, GeData(Vector(25, 25, 25))},
      {kGridValue, TLCONSTRAINT_FIELD, GeData(LONG(0))},
      {kAverage, TLCONSTRAINT_SPACING, GeData(1.0)},
      {kVolume, TLCONSTRAINT_ONPARTICLES, GeData(LONG(0))},
      {kFalloff, TLCONSTRAINT_WITHCONSTRAINTS, GeData(LONG(0))},
      {kFractions, TLCONSTRAINT_REALLENGTH, GeData(LONG(1))},
      {kGridValue, TLBASE_RUNALONE, GeData(LONG(1))},
  };
  for (const Case& c : cases) {
    BaseObject* op = f.Add(c.type, "constraint", root);
    ASSERT_NE(op, nullptr) << c.type;
    // Fetches the stored entry itself. A getter that falls back to a default would hide a value
    // that was not set at creation, because many of the expected values are 0.
    const GeData* stored = op->GetDataInstance()->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.type << " " << c.id;
    EXPECT_TRUE(*stored == c.value) << c.type << " " << c.id;
  }

  // Curves: the remap's straight line, the grid value's five knots, the volume's distance curve.
  const struct {
    LONG type, id, knots;
  } curves[] = {{kFalloff, TLCONSTRAINT_CURVE, 2}, {kGridValue, TLCSGRIDVALUE_CURVE, 5},
                {kVolume, TLCSVOLUME_DISTANCE_CURVE, 2}};
  for (const auto& c : curves) {
    BaseObject* op = f.Add(c.type, "constraint", root);
    const auto* curve =
        static_cast<const SplineData*>(op->GetDataInstance()->GetCustomDataType(c.id, CUSTOMDATATYPE_SPLINE));
    ASSERT_NE(curve, nullptr) << c.id;
    EXPECT_EQ(curve->GetKnotCount(), c.knots) << c.id;
    // One sample in the middle: a straight line from 0 to 1 gives 0.5 at 0.5, and the five-knot
    // curve has to pass through the same point.
    EXPECT_DOUBLE_EQ(curve->GetPoint(0.5).y, 0.5) << c.id;
  }

  for (LONG type : {kGridValue, kAverage, kFractions, kVolume, kFalloff}) {
    BaseObject* op = f.Add(type, "constraint", root);
    EXPECT_TRUE(op->IsInstanceOf(ID_TOLUM_CONSTRAINT_BASE)) << type;
    EXPECT_TRUE(op->IsInstanceOf(ID_TOLUM_SCENE_ROOT)) << type;
    EXPECT_FALSE(op->IsInstanceOf(13000140)) << type;
    // Called without a hierarchy helper, the object must still return geometry: a polygon object
    // with 0 points, not null. It is in no document, so the test has to free it.
    BaseObject* geometry = Data(op)->GetVirtualObjects(op, nullptr);
    auto* poly = dynamic_cast<PolygonObject*>(geometry);
    ASSERT_NE(poly, nullptr) << type;
    EXPECT_EQ(poly->GetPointCount(), 0);
    BaseObject::Free(geometry);
  }
}

TEST_F(ConstraintNodes, DescriptionsHoldTheSharedAndTheirOwnParameters) {
  // Only presence is checked: a parameter missing from the description fails the test, an
  // additional one does not.
  const std::vector<LONG> shared = {1100, 1103, 1106, 1107, 1108, 1109, 1110, 1111, 1112, 1113,
                                    8001, 8100, 8101, 8102, 8103, 8106, 8107, 8108, 8109, TLBASE_CONSTRAINTS};
  const struct {
    LONG type;
    // Own ids start again at 1000 for each kind, so one number stands for different parameters;
    // 1002 is listed for the grid value but not for the fractions.
    std::vector<LONG> own;
  } kinds[] = {
      {kGridValue, {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007}},
      {kAverage, {1000, 1001, 1002}},
      {kFractions, {1000, 1001}},
      {kVolume, {1000, 1001, 1002, 1003, 1004}},
      {kFalloff, {1000, 1001, 1002}},
  };
  for (const auto& k : kinds) {
    BaseObject* op = f.Add(k.type, "constraint", root);
    Description d;
    ASSERT_TRUE(BuildNodeDescription(op, &d)) << k.type;
    for (LONG id : shared) EXPECT_NE(d.GetParameterI(DescID(id)), nullptr) << k.type << " " << id;
    for (LONG id : k.own) EXPECT_NE(d.GetParameterI(DescID(id)), nullptr) << k.type << " " << id;
  }
  // Built on the constraint description, the registered kinds are what a node's constraint button
  // offers to create.
  for (LONG type : {kGridValue, kAverage, kFractions, kVolume, kFalloff}) {
    // Asks the registered plug-in, where the defaults test asks a created object: the base has to
    // be known before a node of that kind exists.
    BasePlugin* p = FindPlugin(type, PLUGINTYPE_OBJECT);
    ASSERT_NE(p, nullptr) << type;
    EXPECT_TRUE(p->IsInstanceOf(ID_TOLUM_CONSTRAINT_BASE)) << type;
  }
}

// The falloff is not in the loop because it has handles of its own with the field off, one for its
// default shape, so the expected 0 would not hold.
TEST_F(ConstraintNodes, ANewConstraintShowsNoFieldUntilTheFieldIsSwitchedOn) {
  for (LONG type : {kGridValue, kAverage, kFractions, kVolume}) {
    BaseObject* op = f.Add(type, "constraint", root);
    EXPECT_EQ(Data(op)->GetHandleCount(op), 0) << type;
    // These six parameters follow the field switch; the three on the next line stay enabled
    // whether it is on or off.
    for (LONG id : {8101, 8103, 8106, 8107, 8108, 8109}) EXPECT_FALSE(Enabled(op, id)) << type << " " << id;
    for (LONG id : {8100, 8102, 1103}) EXPECT_TRUE(Enabled(op, id)) << type << " " << id;
    hostkit::SetParam(op, TLCONSTRAINT_FIELD, GeData(TRUE));
    // One handle for each axis of the region box.
    EXPECT_EQ(Data(op)->GetHandleCount(op), 3) << type;
    for (LONG id : {8101, 8103, 8106, 8107, 8108, 8109}) EXPECT_TRUE(Enabled(op, id)) << type << " " << id;
    // The display switch takes the handles away, not the enabling.
    hostkit::SetParam(op, TLCONSTRAINT_DISPLAY, GeData(FALSE));
    EXPECT_EQ(Data(op)->GetHandleCount(op), 0) << type;
    EXPECT_TRUE(Enabled(op, 8101)) << type;
  }
  // No field is drawn by a new constraint in a simulation: only the pen is set.
  BaseObject* op = f.Add(kFractions, "fractions", root);
  // SceneOf comes before the draw so that a scene exists. The empty records below then follow from
  // the field switch being off, not from a missing scene.
  ASSERT_NE(SceneOf(f, op), nullptr);
  EXPECT_EQ(Draw(op), 2);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
  // The default intensity is 1.0, so the pen equals the default colour unchanged.
  EXPECT_EQ(bd.GetPen(), Vector(1.0, 0.05, 0.05));
}

TEST_F(ConstraintNodes, RegionHandlesMoveOneExtentEachAndNeverGoNegative) {
  BaseObject* op = f.Add(kFractions, "fractions", root);
  hostkit::SetParam(op, TLCONSTRAINT_FIELD, GeData(TRUE));
  ASSERT_EQ(Data(op)->GetHandleCount(op), 3);
  // The default extents are 25 on each axis, and handle i sits at that distance along axis i. The
  // extents are therefore half sizes, measured from the centre.
  const Vector expected[] = {Vector(25, 0, 0), Vector(0, 25, 0), Vector(0, 0, 25)};
  for (LONG i = 0; i < 3; ++i) {
    HandleInfo h;
    Data(op)->GetHandle(op, i, h);
    EXPECT_EQ(h.position, expected[i]) << i;
    // 25 * (1 / 25) is 1, so the expected direction is the unit vector of the handle's axis.
    EXPECT_EQ(h.direction, expected[i] * (1.0 / 25.0)) << i;
    EXPECT_EQ(h.type, 0);
  }
  struct Drag {
    LONG handle;
    Vector to;
    Vector extents;
  };
  // The drags run in order on one object, so each row lists the extents left by the rows so far.
  // From (25, 25, 25), y = -40 is stored as 0, then x becomes 12, then z = 1e30 is cut to 1e20.
  // The NaN row sets x from 12 to 0, and the last two rows leave everything as it is.
  const Drag drags[] = {
      {1, Vector(7, -40, -3), Vector(25, 0, 25)},    // below the origin: 0, x and z kept
      {0, Vector(12, 5, 5), Vector(12, 0, 25)},      // only the handle's own component moves
      {2, Vector(0, 0, 1e30), Vector(12, 0, 1e20)},  // no further than 1e20
      {0, Vector(std::nan(""), 0, 0), Vector(0, 0, 1e20)},
      {3, Vector(90, 90, 90), Vector(0, 0, 1e20)},  // handles 3 and up are ignored
      {7, Vector(90, 90, 90), Vector(0, 0, 1e20)},
  };
  for (const Drag& d : drags) {
    HandleInfo h;
    Data(op)->SetHandle(op, d.handle, d.to, h);
    EXPECT_EQ(op->GetDataInstance()->GetVector(TLCONSTRAINT_EXTENTS), d.extents) << d.handle;
  }
  HandleInfo untouched;
  // Values that no handle of this object would report, so a write by GetHandle for index 3 would
  // show.
  untouched.position = Vector(-1, -2, -3);
  untouched.type = 9;
  Data(op)->GetHandle(op, 3, untouched);
  EXPECT_EQ(untouched.position, Vector(-1, -2, -3));
  EXPECT_EQ(untouched.type, 9);
  // With the field off a drag changes nothing.
  hostkit::SetParam(op, TLCONSTRAINT_FIELD, GeData(FALSE));
  HandleInfo h;
  Data(op)->SetHandle(op, 0, Vector(5, 0, 0), h);
  // The extents are still those after the last drag above; an accepted drag would have made x 5.
  EXPECT_EQ(op->GetDataInstance()->GetVector(TLCONSTRAINT_EXTENTS), Vector(0, 0, 1e20));
}

// The pen is colour times intensity, with each component held between 0 and 1.
TEST_F(ConstraintNodes, OutsideAnySimulationOnlyThePenIsSet) {
  struct Case {
    Real intensity;
    Vector colour, pen;
  };
  // In the first row 1.0 * 2 = 2 is cut to 1, while 0.05 * 2 = 0.1 stays, so the limit applies
  // after the multiplication. In the last row 1 * -1 = -1 becomes 0.
  const Case cases[] = {
      {2.0, Vector(1.0, 0.05, 0.05), Vector(1.0, 0.1, 0.1)},
      {0.5, Vector(0.2, 0.4, 0.8), Vector(0.1, 0.2, 0.4)},
      {-1.0, Vector(1.0, 1.0, 1.0), Vector(0, 0, 0)},
  };
  for (const Case& c : cases) {
    // Added without the root as parent, so there is no scene to take a constraint from.
    BaseObject* loose = f.Add(kVolume, "loose");
    // The field is switched on so that the empty draw records come from the missing scene and not
    // from this switch.
    hostkit::SetParam(loose, TLCONSTRAINT_FIELD, GeData(TRUE));
    hostkit::SetParam(loose, TLCONSTRAINT_INTENSITY, GeData(c.intensity));
    hostkit::SetParam(loose, TLCONSTRAINT_COLOR, GeData(c.colour));
    EXPECT_EQ(Draw(loose), 2);
    EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
    const Vector pen = bd.GetPen();
    // Compared with a tolerance because the pen is a product of two reals and may be off by a
    // rounding step.
    EXPECT_NEAR(pen.x, c.pen.x, 1e-15) << c.intensity;
    EXPECT_NEAR(pen.y, c.pen.y, 1e-15) << c.intensity;
    EXPECT_NEAR(pen.z, c.pen.z, 1e-15) << c.intensity;
  }
  // Other passes are answered at once.
  BaseObject* op = f.Add(kVolume, "volume", root);
  hostimpl::ClearDrawRecords(bd);
  // Called directly, since Draw() always passes DRAWPASS_OBJECT. Here 1 means that the pass was
  // left alone, not that something was drawn.
  EXPECT_EQ(Node(op)->DrawNode(op, DRAWPASS_HANDLES, &bd, &bh), 1);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
}

// The class name in front of DrawNode skips the falloff's own version, which adds the outline of
// its shape. The points and lines counted here are then the field's alone.
TEST_F(ConstraintNodes, TheFieldIsDrawnFromTheScenesConstraint) {
  BaseObject* op = f.Add(kFalloff, "falloff", root);
  hostkit::SetParam(op, TLCONSTRAINT_FIELD, GeData(TRUE));
  hostkit::SetParam(op, TLCONSTRAINT_DISPLAY, GeData(TRUE));
  // A small box keeps the lattice small.
  hostkit::SetParam(op, TLCONSTRAINT_EXTENTS, GeData(Vector(4, 4, 4)));
  // Before the scene made its engine object nothing is drawn.
  EXPECT_EQ(Node(op)->C4D_Constraint_Base_Object::DrawNode(op, DRAWPASS_OBJECT, &bd, &bh), 2);
  // From here on the scene has an engine object for the constraint, and the same call that gave 2
  // above gives 1.
  ASSERT_NE(SceneOf(f, op), nullptr);
  hostimpl::ClearDrawRecords(bd);
  EXPECT_EQ(Node(op)->C4D_Constraint_Base_Object::DrawNode(op, DRAWPASS_OBJECT, &bd, &bh), 1);
  // The default sphere of radius 20: points inside it, and the box.
  const std::size_t points = hostkit::CountDrawn(bd, DrawKind::Handle);
  EXPECT_GT(points, 0u);
  // The twelve edges of the region box.
  EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Line), 12u);
  // With extents of 4 a box corner is sqrt(48), about 6.9, from the centre, so the whole box lies
  // within the sphere of radius 20; 1e-9 leaves room for rounding.
  for (const auto& h : hostkit::Drawn(bd, DrawKind::Handle)) EXPECT_LE(h.points[0].GetLength(), 20.0 + 1e-9);
  // A spacing of 0 draws the box alone, at once.
  hostkit::SetParam(op, TLCONSTRAINT_SPACING, GeData(0.0));
  hostimpl::ClearDrawRecords(bd);
  EXPECT_EQ(Node(op)->C4D_Constraint_Base_Object::DrawNode(op, DRAWPASS_OBJECT, &bd, &bh), 1);
  // A lattice with a step of 0 would have no end, so no points may come out while the box still
  // does.
  EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Handle), 0u);
  EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Line), 12u);
  // The drawing works on a copy: the scene's own constraint is never released by it.
  iBase* engine = SceneOf(f, op)->FindObject(op, kCategorySettings, kDataBitConstraint, kDataBitAny, kTypeAny);
  ASSERT_NE(engine, nullptr);
  // The state is taken before the draw and compared after it, so a release or another state change
  // caused by drawing would show up as a difference.
  const ULONG state = engine->GetState();
  Node(op)->C4D_Constraint_Base_Object::DrawNode(op, DRAWPASS_OBJECT, &bd, &bh);
  EXPECT_EQ(engine->GetState(), state);
  // Hidden in the editor: only the pen.
  hostkit::SetParam(op, ID_BASEOBJECT_VISIBILITY_EDITOR, GeData(LONG(MODE_OFF)));
  hostimpl::ClearDrawRecords(bd);
  // Field and display are both still on, so the editor visibility alone brings the result back to
  // 2.
  EXPECT_EQ(Node(op)->C4D_Constraint_Base_Object::DrawNode(op, DRAWPASS_OBJECT, &bd, &bh), 2);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
}

TEST_F(ConstraintNodes, GridValueShowsTheSpeedScaleForVectorSourcesOnly) {
  BaseObject* op = f.Add(kGridValue, "value", root);
  // The same object is relinked for each row, so the visibility has to follow the link in both
  // directions: hidden for kFuel, shown for kVector, hidden again for kTemperature.
  const struct {
    LONG type;  // 0: nothing linked
    bool speed;
  } cases[] = {{0, false},      {kScalar, false}, {kFuel, false},  {kVector, true},
               {kGas, true},    {kLiquid, true},  {kViscous, true}, {kTemperature, false}};
  for (const auto& c : cases) {
    BaseObject* source = c.type ? f.Add(c.type, "source", root) : nullptr;
    hostkit::SetLinkParam(op, TLCSGRIDVALUE_SOURCE, source);
    EXPECT_EQ(Hidden(op, TLCSGRIDVALUE_SPEED_SCALE), !c.speed) << c.type;
    // The band stands for the remap's input range, and there is a curve of its own.
    for (LONG id : {1108, 1109, 1112, 1113}) EXPECT_TRUE(Hidden(op, id)) << c.type << " " << id;
    // The cast gives the braced list a single element type, which the loop needs to deduce it.
    for (LONG id : {1103, 1110, 1111, LONG(TLCSGRIDVALUE_LOWER)}) EXPECT_FALSE(Hidden(op, id)) << c.type << " " << id;
  }
}

TEST_F(ConstraintNodes, GridValueTakesChannelsAndContainersOnly) {
  BaseObject* op = f.Add(kGridValue, "value", root);
  // kViscous is refused as a drop although the test above shows the speed scale once it is linked:
  // SetLinkParam sets the link without going through the drop check.
  const struct {
    LONG type;
    bool accepted;
  } cases[] = {{kGas, true},     {kLiquid, true},         {kVector, true},    {kScalar, true},
               {kTemperature, true}, {kFire, true},     {kFuel, true},      {kViscous, false},
               {kVolumeObject, false}, {kMeshNode, false}, {kParticleGroup, false}, {ID_TOLUM_NODE_GROUP, false}};
  for (const auto& c : cases) {
    // The dragged object has no parent, so the answer has to come from its type and not from a
    // place in the scene.
    BaseObject* dragged = f.Add(c.type, "dragged");
    ASSERT_NE(dragged, nullptr) << c.type;
    EXPECT_EQ(Drop(op, TLCSGRIDVALUE_SOURCE, dragged), c.accepted) << c.type;
  }
}

TEST_F(ConstraintNodes, GridValueKeepsTheRemapRangeOnTheBand) {
  BaseObject* op = f.Add(kGridValue, "value", root);
  hostkit::SetParam(op, TLCSGRIDVALUE_LOWER, GeData(0.25));
  hostkit::SetParam(op, TLCSGRIDVALUE_UPPER, GeData(0.75));
  // Still the default 0.0: setting the band does not touch the remap range until the validate
  // message arrives.
  EXPECT_EQ(op->GetDataInstance()->GetReal(TLCONSTRAINT_INPUT_MIN), 0.0);
  // Only the upper limit is reported as changed, yet both ends are copied: the input minimum
  // becomes 0.25 and the maximum 0.75.
  Validate(op, TLCSGRIDVALUE_UPPER);
  EXPECT_EQ(op->GetDataInstance()->GetReal(TLCONSTRAINT_INPUT_MIN), 0.25);
  EXPECT_EQ(op->GetDataInstance()->GetReal(TLCONSTRAINT_INPUT_MAX), 0.75);
}

TEST_F(ConstraintNodes, LinkButtonsOfferTheScenesSourcesAndTheKindsToCreate) {
  BaseObject* value = f.Add(kGridValue, "value", root);
  BaseObject* average = f.Add(kAverage, "average", root);
  BaseObject* fractions = f.Add(kFractions, "fractions", root);
  f.Add(kScalar, "smoke", root);
  f.Add(kVector, "wind", root);
  f.Add(kGas, "gas", root);
  // The scene has to exist before the buttons are pressed, as the candidates are taken from it.
  ASSERT_NE(SceneOf(f, value), nullptr);

  struct Case {
    BaseObject* op;
    LONG button;
    std::vector<std::string> menu;
  };
  // A menu lists fitting objects of the scene by name, then the kinds to create as "+" and the
  // type id. "wind" appears in none of the three, and "gas" is missing for the average, which
  // takes channels only.
  const Case cases[] = {
      {value,
       TLCSGRIDVALUE_SOURCE_LINK,
       {"smoke", "gas", "+1300027", "+1300029", "+1300028", "+1300112", "+1300002", "+1300003"}},
      {average, TLCSAVERAGE_CHANNEL_LINK, {"smoke", "+1300027", "+1300029", "+1300028", "+1300112"}},
      {fractions, TLCSFRACTIONS_SOLVER_LINK, {"gas", "+1300002", "+1300003"}},
  };
  for (const Case& c : cases) {
    // Sets the answer for the next popup, so it has to come before Press. Cancelling leaves the
    // scene as it is, and each case sees the same candidates.
    hostkit::CancelPopup();
    EXPECT_TRUE(Press(c.op, c.button)) << c.button;
    EXPECT_EQ(LastMenu(), c.menu) << c.button;
  }

  // Choosing the first candidate links the channel.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  Press(average, TLCSAVERAGE_CHANNEL_LINK);
  const BaseList2D* linked = average->GetDataInstance()->GetLink(TLCSAVERAGE_CHANNEL, f.doc());
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->GetName(), String("smoke"));
  // The average has no field to draw.
  hostkit::SetParam(average, TLCONSTRAINT_FIELD, GeData(TRUE));
  // A scene exists and the field is on, so the result 2 comes from the kind of constraint itself.
  EXPECT_EQ(Draw(average), 2);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
}

TEST_F(ConstraintNodes, VolumeTakesVolumesAndLiquidsOnItsLink) {
  BaseObject* op = f.Add(kVolume, "volume", root);
  // kMeshNode stands in two rows: refused on the source link and accepted on TLBASE_CONSTRAINTS,
  // which shows that the check depends on the parameter as well as on the type.
  const struct {
    LONG type, param;
    bool accepted;
  } cases[] = {
      {kVolumeObject, TLCSVOLUME_SOURCE, true}, {kMultiVolume, TLCSVOLUME_SOURCE, true},
      {kLiquid, TLCSVOLUME_SOURCE, true},       {kViscous, TLCSVOLUME_SOURCE, true},
      {kCsg, TLCSVOLUME_SOURCE, true},          {kMeshNode, TLCSVOLUME_SOURCE, false},
      {kGas, TLCSVOLUME_SOURCE, false},         {kScalar, TLCSVOLUME_SOURCE, false},
      {kMeshNode, TLBASE_CONSTRAINTS, true},  // any other parameter takes what comes
  };
  for (const auto& c : cases) {
    BaseObject* dragged = f.Add(c.type, "dragged");
    EXPECT_EQ(Drop(op, c.param, dragged), c.accepted) << c.type << " on " << c.param;
  }
}

TEST_F(ConstraintNodes, VolumeShowsDistanceScalingForVolumesNotLiquids) {
  BaseObject* op = f.Add(kVolume, "volume", root);
  BaseObject* liquid = f.Add(kLiquid, "liquid", root);
  BaseObject* viscous = f.Add(kViscous, "viscous", root);
  BaseObject* volume = f.Add(kVolumeObject, "sphere", root);
  // The volume comes up twice, after a liquid and after a viscous one, so parameters hidden by the
  // step before have to come back.
  const struct {
    BaseObject* link;
    bool shown;
  } steps[] = {{nullptr, false}, {liquid, false}, {volume, true}, {viscous, false}, {volume, true}};
  // Relinked from liquid to volume and back: the description follows the link each time.
  for (const auto& s : steps) {
    hostkit::SetLinkParam(op, TLCSVOLUME_SOURCE, s.link);
    for (LONG id : {LONG(TLCSVOLUME_SCALE_BY_DISTANCE), LONG(TLCONSTRAINT_USE_CURVE), LONG(TLCONSTRAINT_CURVE)})
      EXPECT_EQ(Hidden(op, id), !s.shown) << (s.link ? s.link->GetName().Std() : "none") << " " << id;
    // The offset stays visible in each step, even with nothing linked.
    EXPECT_FALSE(Hidden(op, TLCSVOLUME_ISO_OFFSET));
  }
}

TEST_F(ConstraintNodes, VolumeButtonOffersGeometryAndAnswersEveryMessageItself) {
  BaseObject* op = f.Add(kVolume, "volume", root);
  f.Add(kVolumeObject, "sphere", root);
  f.Add(kScalar, "smoke", root);
  ASSERT_NE(SceneOf(f, op), nullptr);
  hostkit::CancelPopup();
  EXPECT_TRUE(Press(op, TLCSVOLUME_SOURCE_LINK));
  const std::vector<std::string> menu = LastMenu();
  // Guards menu.end() - 3 below, which needs at least three entries.
  ASSERT_GE(menu.size(), 3u);
  // Only the tail is compared in order, since the kinds to create come last; the candidates in
  // front are looked up by name.
  EXPECT_EQ(std::vector<std::string>(menu.end() - 3, menu.end()),
            (std::vector<std::string>{"+1300034", "+1028106", "+1300003"}));
  EXPECT_NE(std::find(menu.begin(), menu.end(), "sphere"), menu.end());
  EXPECT_EQ(std::find(menu.begin(), menu.end(), "smoke"), menu.end());

  // The node base's constraint button is not reached from here, nor from the falloff.
  for (LONG type : {kVolume, kFalloff}) {
    BaseObject* node = f.Add(type, "node", root);
    // Press answers TRUE in any case here, so the number of popups before and after is what shows
    // that no menu was opened.
    const std::size_t shown = hostkit::PopupRequests().size();
    EXPECT_TRUE(Press(node, TLBASE_ADDCONSTRAINT)) << type;
    EXPECT_EQ(hostkit::PopupRequests().size(), shown) << type;
    // An arbitrary message id with no data is answered TRUE as well.
    EXPECT_TRUE(node->Message(123456, nullptr)) << type;
  }
}

TEST_F(ConstraintNodes, FalloffShowsTheRadiusOrTheSizeAndKeepsTheTubeInsideTheRing) {
  BaseObject* op = f.Add(kFalloff, "falloff", root);
  // Shape 0 is the sphere, 2 the box, 3 the torus and 4 the cylinder. The sphere is sized by the
  // radius, the other shapes by the size vector.
  for (LONG shape = 0; shape <= 4; ++shape) {
    hostkit::SetParam(op, TLCSFALLOFF_SHAPE, GeData(shape));
    EXPECT_EQ(Hidden(op, TLCSFALLOFF_RADIUS), shape != 0) << shape;
    EXPECT_EQ(Hidden(op, TLCSFALLOFF_SIZE), shape == 0) << shape;
  }
  // For the torus, x is the ring and y the tube: y = 70 with x = 50 becomes 50, while y = 20
  // stays. The box keeps its 70.
  const struct {
    LONG shape;
    Vector size, after;
  } cases[] = {
      {3, Vector(50, 70, 10), Vector(50, 50, 10)},  // tube above the ring snaps back
      {3, Vector(50, 20, 10), Vector(50, 20, 10)},
      {2, Vector(50, 70, 10), Vector(50, 70, 10)},  // only the torus
  };
  for (const auto& c : cases) {
    hostkit::SetParam(op, TLCSFALLOFF_SHAPE, GeData(c.shape));
    hostkit::SetParam(op, TLCSFALLOFF_SIZE, GeData(c.size));
    Validate(op, TLCSFALLOFF_SIZE);
    EXPECT_EQ(op->GetDataInstance()->GetVector(TLCSFALLOFF_SIZE), c.after) << c.shape;
  }
}

TEST_F(ConstraintNodes, FalloffHandlesFollowTheShape) {
  BaseObject* op = f.Add(kFalloff, "falloff", root);
  hostkit::SetParam(op, TLCSFALLOFF_SIZE, GeData(Vector(40, 30, 20)));
  // The sphere has 1 handle, the torus 2 and the other shapes 3; the field adds 3 more, so a torus
  // with its field has 2 + 3 = 5. With the display off the count is 0 whatever the field says.
  const struct {
    LONG shape;
    bool display, field;
    LONG count;
  } counts[] = {
      {0, true, false, 1}, {3, true, false, 2}, {1, true, false, 3}, {2, true, false, 3}, {4, true, false, 3},
      {0, true, true, 4},  {3, true, true, 5},  {4, true, true, 6},  {0, false, false, 0}, {4, false, true, 0},
  };
  for (const auto& c : counts) {
    hostkit::SetParam(op, TLCSFALLOFF_SHAPE, GeData(c.shape));
    hostkit::SetParam(op, TLCONSTRAINT_DISPLAY, GeData(Bool(c.display)));
    hostkit::SetParam(op, TLCONSTRAINT_FIELD, GeData(Bool(c.field)));
    EXPECT_EQ(Data(op)->GetHandleCount(op), c.count) << c.shape << " " << c.display << " " << c.field;
  }

  hostkit::SetParam(op, TLCONSTRAINT_DISPLAY, GeData(TRUE));
  // The field has to be off here: when it is on, indices 0 to 2 belong to the region and the
  // shape's handles start at 3.
  hostkit::SetParam(op, TLCONSTRAINT_FIELD, GeData(FALSE));
  struct Handle {
    LONG shape, index;
    Vector position, direction;
  };
  // The sphere's handle sits at the default radius of 20, the others at the matching component of
  // the size (40, 30, 20).
  const Handle handles[] = {
      {0, 0, Vector(20, 0, 0), Vector(1, 0, 0)},  {2, 0, Vector(40, 0, 0), Vector(1, 0, 0)},
      {2, 1, Vector(0, 30, 0), Vector(0, 1, 0)},  {2, 2, Vector(0, 0, 20), Vector(0, 0, 1)},
      {4, 1, Vector(0, 30, 0), Vector(0, 1, 0)},  // the cylinder's height handle at a.y
      {3, 1, Vector(0, 30, 0), Vector(0, 1, 0)},
  };
  for (const Handle& h : handles) {
    hostkit::SetParam(op, TLCSFALLOFF_SHAPE, GeData(h.shape));
    HandleInfo info;
    Data(op)->GetHandle(op, h.index, info);
    EXPECT_EQ(info.position, h.position) << h.shape << " " << h.index;
    EXPECT_EQ(info.direction, h.direction) << h.shape << " " << h.index;
  }
  // A torus has no third size handle.
  hostkit::SetParam(op, TLCSFALLOFF_SHAPE, GeData(LONG(3)));
  HandleInfo none;
  // A position that none of the shape's handles has, so it stays only if GetHandle writes nothing
  // for this index.
  none.position = Vector(-1, -1, -1);
  Data(op)->GetHandle(op, 2, none);
  EXPECT_EQ(none.position, Vector(-1, -1, -1));
}

TEST_F(ConstraintNodes, FalloffHandlesStoreTheirProjection) {
  BaseObject* op = f.Add(kFalloff, "falloff", root);
  struct Drag {
    LONG shape;
    bool field;
    LONG index;
    Vector to;
    Vector size;
    Real radius;
  };
  // Rows build on each other, starting from size (50, 20, 50) and radius 20. In the third row the
  // ring shrinks to 30 while the tube keeps its 50: a drag does not snap it back, that is left to
  // the validate step. In the sixth row index 4 with the field on means shape handle 4 - 3 = 1, so
  // y becomes 60.
  const Drag drags[] = {
      {4, false, 1, Vector(3, 35, 9), Vector(50, 35, 50), 20},      // cylinder height: undoubled
      {3, false, 1, Vector(0, 80, 0), Vector(50, 50, 50), 20},      // tube radius up to the ring
      {3, false, 0, Vector(30, 0, 0), Vector(30, 50, 50), 20},      // the ring itself moves freely
      {2, false, 2, Vector(0, 0, -5), Vector(30, 50, 0), 20},       // never below 0
      {0, false, 0, Vector(12, 4, 4), Vector(30, 50, 0), 12},       // the sphere writes its radius
      {1, true, 4, Vector(0, 60, 0), Vector(30, 60, 0), 12},        // after the three field handles
      {1, true, 1, Vector(0, 9, 0), Vector(30, 60, 0), 12},         // a field handle: the region
  };
  for (const Drag& d : drags) {
    hostkit::SetParam(op, TLCSFALLOFF_SHAPE, GeData(d.shape));
    hostkit::SetParam(op, TLCONSTRAINT_FIELD, GeData(Bool(d.field)));
    HandleInfo h;
    Data(op)->SetHandle(op, d.index, d.to, h);
    EXPECT_EQ(op->GetDataInstance()->GetVector(TLCSFALLOFF_SIZE), d.size) << d.shape << " " << d.index;
    EXPECT_EQ(op->GetDataInstance()->GetReal(TLCSFALLOFF_RADIUS), d.radius) << d.shape << " " << d.index;
  }
  // Of the seven drags only the last one went to a region handle, and it changed y from 25 to 9.
  EXPECT_EQ(op->GetDataInstance()->GetVector(TLCONSTRAINT_EXTENTS), Vector(25, 9, 25));
}

TEST_F(ConstraintNodes, FalloffOutlinesTheShapeInItsFrame) {
  // Added without a parent: unlike the field, the shape's outline needs no scene.
  BaseObject* op = f.Add(kFalloff, "falloff");
  // The rotation applies first and the move second, so a mix-up of order or a dropped matrix would
  // shift the positions compared below.
  const Matrix mg = MatrixMove(Vector(100, 0, 0)) * MatrixRotY(0.5);
  op->SetMg(mg);
  hostkit::SetParam(op, TLCSFALLOFF_SIZE, GeData(Vector(40, 30, 20)));
  hostkit::SetParam(op, TLCONSTRAINT_INTENSITY, GeData(0.5));
  const struct {
    LONG shape;
    std::size_t circles, lines;
  } cases[] = {{0, 3, 0}, {1, 3, 0}, {2, 0, 12}, {3, 8, 0}, {4, 2, 4}};
  // The box gives its twelve edges, and the cylinder two end circles joined by four lines.
  for (const auto& c : cases) {
    hostkit::SetParam(op, TLCSFALLOFF_SHAPE, GeData(c.shape));
    EXPECT_EQ(Draw(op), 1) << c.shape;
    EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Circle), c.circles) << c.shape;
    EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Line), c.lines) << c.shape;
    for (const auto& r : hostimpl::DrawRecords(bd)) EXPECT_EQ(r.transparency, -127) << c.shape;
    // The outline's transparency must not stay on the view, where it would affect whatever is
    // drawn next.
    EXPECT_EQ(bd.GetTransparency(), 0);
  }
  // The cylinder stands from -a.y to a.y along the object's y axis.
  hostkit::SetParam(op, TLCSFALLOFF_SHAPE, GeData(LONG(4)));
  Draw(op);
  const auto circles = hostkit::Drawn(bd, DrawKind::Circle);
  ASSERT_EQ(circles.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The circle at the lower end comes first. With a size of y = 30 the ends lie at -30 and 30,
    // so y is half the height.
    const Vector centre = circles[i].frame.off, expected = mg * Vector(0, i ? 30 : -30, 0);
    EXPECT_NEAR((centre - expected).GetLength(), 0.0, 1e-12) << i;
  }
  // Box corners under the object's matrix.
  hostkit::SetParam(op, TLCSFALLOFF_SHAPE, GeData(LONG(2)));
  Draw(op);
  for (const auto& line : hostkit::Drawn(bd, DrawKind::Line))
    for (const Vector& p : hostkit::WorldPoints(bd, line)) {
      // Takes the world point back into the object's space, where each corner must lie at plus or
      // minus (40, 30, 20) whatever the rotation.
      const Vector q = Invert(mg) * p;
      EXPECT_NEAR(std::abs(q.x), 40.0, 1e-9);
      EXPECT_NEAR(std::abs(q.y), 30.0, 1e-9);
      EXPECT_NEAR(std::abs(q.z), 20.0, 1e-9);
    }
  // Display off or hidden in the editor: no outline.
  hostkit::SetParam(op, TLCONSTRAINT_DISPLAY, GeData(FALSE));
  EXPECT_EQ(Draw(op), 2);
  // The shape is still the box, which gave 12 lines while the display was on.
  EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Line), 0u);
}

}  // namespace
