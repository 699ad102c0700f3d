// "Particle Tracer" as the plug-in registers it: defaults, the type test, the description rules,
// the link buttons and the spline it generates from a host source stepped through the scene hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caches/particle_tracer.h"
#include "caches/particle_tracer_object.h"
#include "forces/force_follow_spline.h"
#include "nodes/particle_group_node.h"
#include "nodes/settings_nodes.h"
#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kTracer = C4D_ParticleTracer_Object::kTypeId;

class ParticleTracerNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<>(Filename(PTL_FOLDER), {kTracer, ID_TLPARTICLEGROUP, ID_TLDURATION_NODE});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override { ASSERT_TRUE(SceneRows::AllRegistered()); }
  // A linear spline of `n` points at x = 10 i, moved along x by `shift` per frame; the tracer under
  // the root traces its points as particles.
  SplineObject* AddSource(LONG n) {
    SplineObject* spline = SplineObject::Alloc(n, SPLINETYPE_LINEAR);
    spline->SetName("source");
    // Inserting the spline hands it to the document, so the tests keep a plain pointer and never
    // free it.
    f.doc()->InsertObject(spline, nullptr, nullptr);
    Place(spline, 0.0);
    return spline;
  }
  static void Place(SplineObject* spline, double shift) {
    // Point i lands at (shift, 10 i, 0): with a shift of 20, point 1 is at (20, 10, 0). Each call
    // writes absolute positions, so shifts do not add up.
    for (LONG i = 0; i < spline->GetPointCount(); ++i) spline->GetPointW()[i] = Vector(shift, 10.0 * i, 0.0);
    // Points written directly need this message, or the object would go on using data derived from
    // the old ones.
    spline->Message(MSG_UPDATE);
  }
  // The time has to change before the step, because the step works at the document's current time.
  void StepTo(LONG frame) {
    f.doc()->SetTime(BaseTime(frame, f.doc()->GetFps()));
    f.Step();
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
};

TEST_F(ParticleTracerNode, InitWritesTheDefaults) {
  BaseObject* op = f.Add(kTracer, "tracer");
  ASSERT_NE(op, nullptr);
  // The values are compared for exact equality, including their GeData type, so 1010 needs all its
  // digits.
  const struct {
    LONG id;
    GeData value;
  } cases[] = {
      {1002, GeData(5.0)},  {1005, GeData(LONG(2))},  {1006, GeData(LONG(4))}, {1007, GeData(LONG(3))},
      {1008, GeData(FALSE)}, {1009, GeData(LONG(8))}, {1010, GeData(0.08726646259971647)},
      {1011, GeData(5.0)},  {1012, GeData(0.0)},      {1013, GeData(LONG(20))}, {1014, GeData(25.0)},
      {1015, GeData(1.0)},  {1016, GeData(0.0)},      {1017, GeData(LONG(0))},  {1019, GeData(0.1)},
  };
  const BaseContainer* bc = op->GetDataInstance();
  for (const auto& c : cases) {
    // A null pointer means Init wrote nothing under this id, which a getter with a fallback value
    // would not reveal.
    const GeData* stored = bc->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.id;
    EXPECT_TRUE(*stored == c.value) << c.id;
  }
  EXPECT_EQ(bc->GetDataPointer(1018), nullptr);  // keep ended is left to its default
  Description d;
  ASSERT_TRUE(BuildNodeDescription(op, &d));
  for (LONG i = 0; i < bc->GetCount(); ++i) EXPECT_NE(d.GetParameterI(DescID(bc->GetIndexId(i))), nullptr) << bc->GetIndexId(i);
  // These ids have no row in the table above, yet the description must still have a place for
  // them; 1018 in particular is described without being stored.
  for (LONG id : {1001, 1004, 1018}) EXPECT_NE(d.GetParameterI(DescID(id)), nullptr) << id;
}

TEST_F(ParticleTracerNode, AnswersAsASpline) {
  BaseObject* op = f.Add(kTracer, "tracer");
  // The node answers to the spline type and to the scene root type besides its own. The polygon
  // check shows that it does not simply accept any type.
  EXPECT_TRUE(op->IsInstanceOf(Ospline));
  EXPECT_TRUE(op->IsInstanceOf(ID_TOLUM_SCENE_ROOT));
  EXPECT_FALSE(op->IsInstanceOf(Opolygon));
  EXPECT_TRUE(op->GetInfo() & OBJECT_ISSPLINE);
}

TEST_F(ParticleTracerNode, DescriptionRules) {
  // One node goes through all the modes of both tables, so a state left over from an earlier mode
  // shows up as a failure.
  BaseObject* op = f.Add(kTracer, "tracer");
  // Intermediate-point mode -> number, angle, maximum length enabled.
  const struct {
    // The number belongs to modes 1 and 2, the angle to 3 and 4, and the maximum length to 4
    // alone. Mode 0 enables none of them.
    LONG mode;
    bool sub, angle, length;
  } points[] = {{0, false, false, false}, {1, true, false, false}, {2, true, false, false},
                {3, false, true, false},  {4, false, true, true}};
  for (const auto& c : points) {
    hostkit::SetParam(op, TLTRACER_INTERPOLATION, GeData(c.mode));
    EXPECT_EQ(Enabled(op, TLTRACER_SUB) != FALSE, c.sub) << c.mode;
    EXPECT_EQ(Enabled(op, TLTRACER_ANGLE) != FALSE, c.angle) << c.mode;
    EXPECT_EQ(Enabled(op, TLTRACER_MAXLENGTH) != FALSE, c.length) << c.mode;
  }
  // Retraction mode -> length shown / enabled, fraction shown.
  const struct {
    // Mode 0 shows the length enabled, mode 1 shows it disabled, and mode 2 hides it in favour of
    // the fraction. Mode 7 is expected to behave like mode 1.
    LONG mode;
    bool lengthHidden, lengthEnabled, fractionHidden;
  } modes[] = {{0, false, false, true}, {1, false, true, true}, {2, true, true, false}, {7, false, true, true}};
  for (const auto& c : modes) {
    hostkit::SetParam(op, TLTRACER_RETRACTION_MODE, GeData(c.mode));
    EXPECT_EQ(Hidden(op, TLTRACER_RETRACTION), c.lengthHidden) << c.mode;
    EXPECT_EQ(Enabled(op, TLTRACER_RETRACTION) != FALSE, c.lengthEnabled) << c.mode;
    EXPECT_EQ(Hidden(op, TLTRACER_RETRACTION_FRACTION), c.fractionHidden) << c.mode;
  }
}

TEST_F(ParticleTracerNode, ButtonsOfferGroupsAndWindows) {
  BaseObject* root = f.Add(kRoot, "root");
  BaseObject* op = f.Add(kTracer, "tracer", root);
  f.Add(ID_TLPARTICLEGROUP, "group", root);
  f.Add(ID_TLDURATION_NODE, "window", root);
  ASSERT_NE(SceneOf(f, op), nullptr);
  // With the popup cancelled the press only records its menu, so neither button adds a link or a
  // node.
  hostkit::CancelPopup();
  EXPECT_TRUE(Press(op, TLTRACER_SOURCE_LINK));
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"group", "+1300036"}));
  hostkit::CancelPopup();
  EXPECT_TRUE(Press(op, TLTRACER_TIMEWINDOW_LINK));
  EXPECT_EQ(LastMenu(), (std::vector<std::string>{"window", "+1028240"}));
}

TEST_F(ParticleTracerNode, GeneratesTheTracesAsASpline) {
  // Without a scene root: the node base's output, no spline.
  BaseObject* loose = f.Add(kTracer, "loose");
  StepTo(0);
  // The cast gives null for a missing cache as well as for one that is no spline, so either passes
  // here. Under a root with nothing traced, the check further down demands no cache at all.
  EXPECT_EQ(dynamic_cast<SplineObject*>(loose->GetCache()), nullptr);

  BaseObject* root = f.Add(kRoot, "root");
  BaseObject* op = f.Add(kTracer, "tracer", root);
  hostkit::SetParam(op, TLTRACER_SPLINETYPE, GeData(LONG(0)));
  // Moves the node off the origin so that world and local coordinates differ; the traces at world
  // z = 0 must then come out at z = -7.
  op->SetMg(MatrixMove(Vector(0.0, 0.0, 7.0)));
  SplineObject* source = AddSource(2);
  // Nothing traced yet (no source): no output.
  StepTo(0);
  EXPECT_EQ(op->GetCache(), nullptr);

  hostkit::SetLinkParam(op, TLTRACER_SOURCE, source);
  // The source is moved before each step, so the step at frame n finds its points at x = 10 n.
  // Four steps leave four points per trace.
  for (LONG frame = 0; frame < 4; ++frame) {
    Place(source, 10.0 * frame);
    StepTo(frame);
  }
  auto* spline = dynamic_cast<SplineObject*>(op->GetCache());
  ASSERT_NE(spline, nullptr);
  // One segment for each of the two source points, with four points in each.
  EXPECT_EQ(spline->GetSegments(), (std::vector<LONG>{4, 4}));
  EXPECT_EQ(spline->GetInterpolationType(), SPLINETYPE_LINEAR);
  // Points are stored trace after trace. Point 5 has 5 % 4 = 1 and 5 / 4 = 1, so it is the second
  // point of the second trace and lies at (10, 10, -7).
  for (LONG i = 0; i < 8; ++i) {
    const Vector p = spline->GetPointR()[i];
    EXPECT_NEAR(p.x, 10.0 * (i % 4), 1e-9) << i;
    EXPECT_NEAR(p.y, 10.0 * (i / 4), 1e-9) << i;
    EXPECT_NEAR(p.z, -7.0, 1e-9) << i;  // in the node's frame
  }
  // The test sets none of these three parameters, so the generated spline has to take them over
  // from the node's defaults, where 3, 8 and 5.0 also appear.
  GeData v;
  ASSERT_TRUE(spline->GetParameter(DescID(SPLINEOBJECT_INTERPOLATION), v));
  EXPECT_EQ(v.GetLong(), 3);
  ASSERT_TRUE(spline->GetParameter(DescID(SPLINEOBJECT_SUB), v));
  EXPECT_EQ(v.GetLong(), 8);
  ASSERT_TRUE(spline->GetParameter(DescID(SPLINEOBJECT_MAXIMUMLENGTH), v));
  EXPECT_EQ(v.GetReal(), 5.0);
  EXPECT_FALSE(spline->IsClosed());
  // The dimension follows the last spline built.
  Vector mp, rad;
  // The points span 0 to 30 in x and 0 to 10 in y, which gives a centre of 15 in x and a radius of
  // 5 in y.
  dynamic_cast<ObjectData*>(op->GetNodeData())->GetDimension(op, &mp, &rad);
  EXPECT_NEAR(mp.x, 15.0, 1e-9);
  EXPECT_NEAR(rad.y, 5.0, 1e-9);

  // Linked in a spline link it is read as a spline.
  Matrix mg;
  // The tracer itself is passed where a spline object is expected. The scale of 1 on each axis
  // leaves the units alone, and the copy belongs to the caller.
  SplineObject* copy = SplineCopyInSimulationUnits(op, f.doc(), QUARN_GLOBAL::Vec3D<double>{1, 1, 1}, mg);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetPointCount(), 8);
  // Free takes a reference to a BaseObject pointer, to which a SplineObject pointer cannot bind,
  // hence the extra variable.
  BaseObject* b = copy;
  BaseObject::Free(b);
}

}  // namespace
