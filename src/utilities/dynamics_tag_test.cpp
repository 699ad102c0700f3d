/*
 * Drives the dynamics tag, the deformer and their shared DynamicsOwner inside a small document and
 * checks what they do to a spline. The usual path is to build a spline with AddSpline, attach a
 * tag or deformer, enable it, step through frames with Run, and then read the owner's system or
 * the spline's points. Buttons are simulated with Press, which sends the same message the host
 * would. Commands come after at least one evaluation, because that is what fills the system with
 * points.
 */
#include "utilities/dynamics_tag.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/base_document.h"
#include "host/base_draw.h"
#include "host/in_exclude_data.h"
#include "host/messages.h"
#include "host/spline_data.h"
#include "hostkit/draw_recorder.h"
#include "utilities/dynamics_test_support.h"

namespace {

using dynamics_test::AddSpline;
using dynamics_test::DataOf;

class DynamicsTagTest : public dynamics_test::Types {
 protected:
  // Evaluates the document at these frames.
  static void Run(hostkit::DocFixture& f, LONG from, LONG to) {
    // Both ends are included, so Run(f, 0, 0) evaluates one frame. A failed ASSERT_TRUE leaves
    // only this helper; the calling test carries on.
    for (LONG frame = from; frame <= to; ++frame) {
      f.doc()->SetTime(BaseTime(frame, f.doc()->GetFps()));
      ASSERT_TRUE(f.Step());
    }
  }
  // DynamicsTag::Message answers TRUE even for a press that changes nothing, so this expectation
  // does not show that a command took effect. Tests look at the points afterwards for that.
  static void Press(BaseList2D* node, LONG id) {
    DescriptionCommand cmd;
    cmd.id = DescID(id);
    EXPECT_TRUE(node->Message(MSG_DESCRIPTION_COMMAND, &cmd));
  }
  // Copies the points, since evaluation writes new positions into the spline's own array and a
  // kept pointer would show those instead.
  static std::vector<Vector> Points(const PointObject* op) {
    return std::vector<Vector>(op->GetPointR(), op->GetPointR() + op->GetPointCount());
  }
};

TEST_F(DynamicsTagTest, SettingsComeFromTheParametersWithTheirDefaultsWhereAbsent) {
  BaseContainer empty;
  DynamicsSettings s;
  DynamicsOwner::RefreshSettings(&empty, s);
  const struct {
    const char* what;
    Real got, expected;
  } absent[] = {{"gravity", s.gravity, 9.81},          {"mass", s.mass, 10.0},
                {"force scale", s.forceScale, 0.0},     {"end", Real(s.endFrame), 90.0},
                {"document range", Real(s.useDocumentRange), 1.0}, {"iterations", Real(s.iterations), 3.0},
                {"radius", s.radius, 2.0},             {"friction", s.friction, 0.5},
                {"mass influence", s.massInfluence, 0.5}, {"tear", s.tearThreshold, 1.0},
                {"bend", s.bend, 0.6}};
  for (const auto& c : absent) EXPECT_EQ(c.got, c.expected) << c.what;

  BaseContainer bc;
  DynamicsOwner owner;
  // Init fills the container with starting values, and these are not the fallbacks used for absent
  // entries: gravity reads 9.81 from the empty container but -9.81 here, and the document range
  // goes from 1 to 0.
  ASSERT_TRUE(owner.Init(&bc));
  bc.SetReal(DYNAMICS_MASS, 0.5);
  bc.SetBool(DYNAMICS_BEND_CURVE_ON, TRUE);
  DynamicsOwner::RefreshSettings(&bc, s);
  EXPECT_EQ(s.mass, 5.0);
  EXPECT_EQ(s.gravity, -9.81);
  EXPECT_EQ(s.useDocumentRange, 0);
  EXPECT_EQ(s.bend, 0.0);
  // Compared by pointer: the settings must refer to the very curve the container returns, not to a
  // copy.
  EXPECT_EQ(s.bendCurve, bc.GetCustomDataType(DYNAMICS_BEND_CURVE, CUSTOMDATATYPE_SPLINE));
  ASSERT_NE(s.bendCurve, nullptr);
  EXPECT_EQ(s.bendCurve->GetPoint(0.3).y, 1.0) << "a new curve changes nothing";
  // Only the bend curve was switched on, so the other curves must come through as null.
  for (const SplineData* off : {s.gravityCurve, s.massCurve, s.dampingCurve, s.restPullCurve, s.radiusCurve,
                                s.frictionCurve})
    EXPECT_EQ(off, nullptr);
}

TEST_F(DynamicsTagTest, IdleUntilEnabledThenTheFreePointsFall) {
  hostkit::DocFixture f;
  SplineObject* sp = AddSpline(f, {5});
  BaseTag* tag = sp->MakeTag(DynamicsTag::kPluginId);
  ASSERT_NE(tag, nullptr);
  hostkit::SetParam(tag, DYNAMICS_FIXFIRST, GeData(LONG(1)));
  const std::vector<Vector> start = Points(sp);
  // While disabled, Execute returns before it reaches Evaluate: the points stay put and the
  // system, though it exists, is not set up.
  Run(f, 0, 3);
  EXPECT_EQ(Points(sp), start);
  EXPECT_EQ(DataOf(tag)->Owner().GetSystem()->IsSetUp(), 0);
  hostkit::SetParam(tag, DYNAMICS_ENABLE, GeData(LONG(1)));
  Run(f, 0, 3);
  // The first point is pinned through DYNAMICS_FIXFIRST and must match exactly; the other four
  // only have to end lower than they began.
  EXPECT_EQ(sp->GetPointR()[0], start[0]);
  for (LONG i = 1; i < 5; ++i) EXPECT_LT(sp->GetPointR()[i].y, start[size_t(i)].y) << i;
}

TEST_F(DynamicsTagTest, ANewPointRebuildsFromTheCurrentPoints) {
  hostkit::DocFixture f;
  SplineObject* sp = AddSpline(f, {4});
  BaseTag* tag = sp->MakeTag(DynamicsTag::kPluginId);
  hostkit::SetParam(tag, DYNAMICS_ENABLE, GeData(LONG(1)));
  Run(f, 0, 2);
  // This pointer is used again after the point count changes, so a rebuild has to refill the same
  // system object rather than replace it.
  const DynamicsSystem* sys = DataOf(tag)->Owner().GetSystem();
  ASSERT_EQ(sys->GetCount(), 4);
  ASSERT_TRUE(sp->ResizeObject(5));
  sp->GetPointW()[4] = Vector(40, 0, 0);
  // Taken before the step, because the evaluation moves the points. The rebuilt rest positions
  // must equal what the spline held when the change was noticed, not its original shape.
  const std::vector<Vector> now = Points(sp);
  f.doc()->SetTime(BaseTime(3, f.doc()->GetFps()));
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(sys->GetCount(), 5);
  EXPECT_EQ(DataOf(tag)->Owner().GetLastCount(), 5);
  for (LONG i = 0; i < 5; ++i) EXPECT_EQ(sys->GetPoints()->GetPoint(i)->rest, now[size_t(i)]) << i;
}

TEST_F(DynamicsTagTest, CommandsPinAndFreeSelectedPointsTheSystemHas) {
  hostkit::DocFixture f;
  SplineObject* sp = AddSpline(f, {4});
  BaseTag* tag = sp->MakeTag(DynamicsTag::kPluginId);
  hostkit::SetParam(tag, DYNAMICS_ENABLE, GeData(LONG(1)));
  // One evaluation sets up the system, so there are four simulated points for the commands to act
  // on.
  Run(f, 0, 0);
  DynamicsPointArray* points = DataOf(tag)->Owner().GetSystem()->GetPoints();
  auto fixed = [&] {
    std::vector<LONG> out;
    for (LONG i = 0; i < points->GetCount(); ++i)
      if (!points->GetPoint(i)->free) out.push_back(i);
    return out;
  };
  // Runs 0-1 and 3, and indices far beyond the four points, which are passed over.
  ASSERT_TRUE(sp->GetPointS()->FromString(String("0-1, 3, 9-12, 1000000")));
  Press(tag, DYNAMICS_FIXSELECTED);
  EXPECT_EQ(fixed(), (std::vector<LONG>{0, 1, 3}));
  sp->GetPointS()->DeselectAll();
  sp->GetPointS()->Select(1);
  Press(tag, DYNAMICS_FREESELECTED);
  EXPECT_EQ(fixed(), (std::vector<LONG>{0, 3}));
  // Only point 1 is still selected, yet points 0 and 3 are freed: this command ignores the
  // selection.
  Press(tag, DYNAMICS_FREEALL);
  EXPECT_TRUE(fixed().empty());
  Press(tag, DYNAMICS_RESET);
  EXPECT_EQ(DataOf(tag)->Owner().GetSystem()->IsSetUp(), 0);
  // On an object that is no point object nothing happens.
  BaseTag* onNull = f.Add(Onull, "null")->MakeTag(DynamicsTag::kPluginId);
  // Message passes a null object here, as the cast to PointObject fails; the press must still be
  // answered.
  Press(onNull, DYNAMICS_FIXSELECTED);
}

TEST_F(DynamicsTagTest, TheGoalIsLookedUpAtEveryEvaluation) {
  hostkit::DocFixture f;
  SplineObject* sp = AddSpline(f, {3});
  BaseObject* goal = f.Add(Onull, "goal");
  BaseTag* tag = sp->MakeTag(DynamicsTag::kPluginId);
  hostkit::SetParam(tag, DYNAMICS_ENABLE, GeData(LONG(1)));
  BaseTag* goalTag = sp->MakeTag(DynamicsOwner::kGoalTagType);
  ASSERT_NE(goalTag, nullptr);
  hostkit::SetLinkParam(goalTag, DynamicsOwner::kGoalTagLink, goal);
  const DynamicsOwner& owner = DataOf(tag)->Owner();
  Run(f, 0, 1);
  EXPECT_EQ(owner.GetSettings().goalObject, goal);
  BaseObject::Free(goal);
  // The settings keep the goal found by the last evaluation, so another frame has to run before
  // the deletion shows in them.
  Run(f, 2, 2);
  EXPECT_EQ(owner.GetSettings().goalObject, nullptr) << "the goal object was deleted";
  goal = f.Add(Onull, "goal");
  hostkit::SetLinkParam(goalTag, DynamicsOwner::kGoalTagLink, goal);
  Run(f, 3, 3);
  EXPECT_EQ(owner.GetSettings().goalObject, goal);
  BaseTag::Free(goalTag);
  Run(f, 4, 4);
  EXPECT_EQ(owner.GetSettings().goalObject, nullptr) << "the goal tag was removed";
}

TEST_F(DynamicsTagTest, FixedAttachedPointsAreBlueOnTheTagAndRedOnTheDeformer) {
  hostkit::DocFixture f;
  SplineObject* sp = AddSpline(f, {3});
  BaseTag* tag = sp->MakeTag(DynamicsTag::kPluginId);
  BaseObject* deformer = f.Add(DynamicsDeformer::kPluginId, "deformer", sp);
  ASSERT_NE(deformer, nullptr);
  for (BaseList2D* node : {static_cast<BaseList2D*>(tag), static_cast<BaseList2D*>(deformer)}) {
    hostkit::SetParam(node, DYNAMICS_ENABLE, GeData(LONG(1)));
    hostkit::SetParam(node, DYNAMICS_DRAWFIXED, GeData(LONG(1)));
  }
  // Sets up both systems, so that the points below can be fixed and attached by hand.
  Run(f, 0, 1);
  for (const DynamicsOwner* owner : {&DataOf(tag)->Owner(), &DataOf(deformer)->Owner()}) {
    DynamicsPointArray* points = owner->GetSystem()->GetPoints();
    ASSERT_EQ(points->GetCount(), 3);
    points->GetPoint(0)->SetFixed();  // fixed
    points->GetPoint(1)->SetFixed();  // fixed and attached
    points->GetPoint(1)->attached = 1;
    points->GetPoint(2)->attached = 1;  // attached, free: not drawn
  }
  const Vector red(1, 0, 0), blue(0, 0, 1);
  // A pass of -1 marks the tag, which has no draw pass. Point 0 is red on both; point 1, also
  // attached, is blue on the tag and red on the deformer, which draws handles only in the handle
  // pass.
  const struct {
    const char* who;
    LONG pass;
    std::vector<Vector> pens;
  } cases[] = {{"tag", -1, {red, blue}}, {"deformer", DRAWPASS_HANDLES, {red, red}}, {"deformer", DRAWPASS_OBJECT, {}}};
  for (const auto& c : cases) {
    BaseDraw bd;
    const bool isTag = c.pass < 0;
    if (isTag) EXPECT_TRUE(DataOf(tag)->Draw(tag, sp, &bd, nullptr));
    else EXPECT_EQ(DataOf(deformer)->Draw(deformer, c.pass, &bd, nullptr), DRAWRESULT_OK);
    const auto handles = hostkit::Drawn(bd, hostkit::DrawKind::Handle);
    ASSERT_EQ(handles.size(), c.pens.size()) << c.who << " " << c.pass;
    for (size_t i = 0; i < handles.size(); ++i) {
      EXPECT_EQ(handles[i].pen, c.pens[i]) << c.who << " handle " << i;
      EXPECT_EQ(handles[i].type, 3);
      EXPECT_EQ(handles[i].flags, 1);
    }
    EXPECT_EQ(bd.GetPen(), red) << c.who << ": the pen goes back to red";
  }
  // Without a system drawing is an error.
  DynamicsOwner bare;
  BaseDraw bd;
  // The parameters do ask for fixed points to be drawn, so the failure comes from the owner, which
  // was never given a system.
  EXPECT_FALSE(bare.DrawFixed(tag->GetDataInstance(), &bd, TRUE));
}

TEST_F(DynamicsTagTest, TheDeformerFixesOnlyPointsWhereTheParentShowsThem) {
  hostkit::DocFixture f;
  SplineObject* sp = AddSpline(f, {5});
  BaseObject* deformer = f.Add(DynamicsDeformer::kPluginId, "deformer", sp);
  hostkit::SetParam(deformer, DYNAMICS_ENABLE, GeData(LONG(1)));
  Run(f, 0, 2);
  DynamicsPointArray* points = DataOf(deformer)->Owner().GetSystem()->GetPoints();
  ASSERT_NE(points, nullptr);
  ASSERT_EQ(points->GetCount(), 5);
  sp->GetPointS()->Select(3);
  sp->GetPointS()->Select(40);  // no such point
  Press(deformer, DYNAMICS_FIXSELECTED);
  EXPECT_EQ(points->GetPoint(3)->free, 0) << "the deformed spline shows point 3 where it is simulated";
  Press(deformer, DYNAMICS_FREEALL);
  // The parent's point moves away from every simulated position: nothing is fixed.
  sp->GetPointW()[3] = Vector(30, 500, 0);
  sp->Message(MSG_UPDATE);
  // Points 3 and 40 are still selected and no frame has run since the move, so the simulated point
  // 3 stays where it was while the parent now shows it near y = 500.
  Press(deformer, DYNAMICS_FIXSELECTED);
  for (LONG i = 0; i < 5; ++i) EXPECT_EQ(points->GetPoint(i)->free, 1) << i;
}

}  // namespace
