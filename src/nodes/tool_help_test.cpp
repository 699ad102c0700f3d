/*
 * Checks the brush at its centre, rims and zero size, the visibility test on a small polygon
 * scene, and the reading of keys and input. The brush cases seed the weight with -1, which no
 * successful test returns, so expecting -1 shows that a failed test leaves the caller's weight
 * alone. The key test drives host input state that outlives it, so it resets that state before
 * each case and again at the end.
 */
#include "nodes/tool_help.h"

#include <gtest/gtest.h>

#include "host/base_draw.h"
#include "host/base_object.h"
#include "host/input.h"
#include "hostkit/draw_recorder.h"

namespace {

TEST(ToolHelp, CircleAndEllipseRimsAndWeights) {
  ToolHelp help(0, 4.0, Vector(100.0), 1.0);  // radius 2
  struct Case {
    const char* name;
    Real aspect, x, y;
    Bool inCircle, inEllipse;
    Real circleWeight, ellipseWeight;
  } cases[] = {
      {"centre", 1.0, 0.0, 0.0, TRUE, TRUE, 1.0, 1.0},
      {"on the rim: outside the circle, inside the ellipse with weight 0", 1.0, 2.0, 0.0, FALSE, TRUE, -1.0, 0.0},
      {"half way", 1.0, 0.0, 1.0, TRUE, TRUE, 0.5, 0.5},
      {"aspect 2: twice as tall", 2.0, 0.0, 4.0, FALSE, TRUE, -1.0, 0.0},
      {"aspect 2: no wider", 2.0, 2.5, 0.0, FALSE, FALSE, -1.0, -1.0},
      {"aspect 2: a quarter up", 2.0, 0.0, 1.0, TRUE, TRUE, 0.5, 0.75},
  };
  for (const Case& c : cases) {
    // One brush can serve all cases because the aspect is read afresh by each ellipse test and the
    // circle ignores it.
    help.SetAspect(c.aspect);
    Real w = -1.0;
    EXPECT_EQ(help.GetFalloff(c.x, c.y, w), c.inCircle) << c.name;
    EXPECT_EQ(help.IsInside(c.x, c.y), c.inCircle) << c.name;
    EXPECT_DOUBLE_EQ(w, c.circleWeight) << c.name;
    // Seeded again, or the circle's weight could pass for one written by the ellipse test. For (0,
    // 4) at aspect 2 the circle fails with 16 against 4, while the ellipse has e = 16 / 16 = 1 and
    // writes weight 0.
    w = -1.0;
    EXPECT_EQ(help.GetEllipseFalloff(c.x, c.y, w, Vector(), 0), c.inEllipse) << c.name;
    EXPECT_EQ(help.IsInsideEllipse(c.x, c.y, Vector(), 0), c.inEllipse) << c.name;
    EXPECT_DOUBLE_EQ(w, c.ellipseWeight) << c.name;
  }
}

TEST(ToolHelp, ABrushWithoutSizeHoldsNothing) {
  // Even the centre fails: the circle compares 0 < 0, and the ellipse compares the NaN of 0 / 0
  // with 1, both false.
  ToolHelp help(0, 0.0, Vector(100.0), 1.0);
  Real w = -1.0;
  EXPECT_FALSE(help.GetFalloff(0.0, 0.0, w));
  EXPECT_FALSE(help.GetEllipseFalloff(0.0, 0.0, w, Vector(), 0));
  EXPECT_EQ(w, -1.0);
}

TEST(ToolHelp, SizeSetsRadiusAndItsSquare) {
  ToolHelp help(0, 100.0, Vector(100.0), 1.0);
  // Radius 3 has the square 9: 2.99 squared is 8.9401 and passes, 3.0 squared is 9 and fails the
  // strict comparison.
  help.SetRadius(6.0);
  EXPECT_EQ(help.GetSize(), 6.0);
  EXPECT_EQ(help.GetRadius(), 3.0);
  EXPECT_TRUE(help.IsInside(0.0, 2.99));
  EXPECT_FALSE(help.IsInside(0.0, 3.0));
}

TEST(ToolHelp, VisibilityTestCountsOnlyPointsThePickingBufferShows) {
  // A square facing the camera and, behind it, a point hidden by it and one beside it.
  PolygonObject* op = PolygonObject::Alloc(6, 1);
  ASSERT_NE(op, nullptr);
  Vector* p = op->GetPointW();
  p[0] = Vector(-1, -1, 0), p[1] = Vector(1, -1, 0), p[2] = Vector(1, 1, 0), p[3] = Vector(-1, 1, 0);
  p[4] = Vector(0, 0, 2);    // behind the square's middle
  p[5] = Vector(3, 0, 2);    // behind, beside it
  op->GetPolygonW()[0] = CPolygon(0, 1, 2, 3);
  BaseDraw bd;
  // The square at z = 0 is 10 units from the camera and p[5] is 12, so x = 3 there lines up with 3
  // * 10 / 12 = 2.5 on the square's plane, well past its edge at x = 1.
  hostimpl::SetViewCamera(bd, hostkit::LookAtCamera(Vector(0, 0, -10), Vector(0, 0, 0), 64, 48));
  // The ellipse tests below all use the offset (0, 0), so visibility alone decides their result.
  ToolHelp help(0, 1000.0, Vector(100.0), 1.0);
  help.SetVisibilityTest(TRUE);
  Real w = 0.0;
  const Vector hidden = bd.WS(p[4]), beside = bd.WS(p[5]);
  // No buffer yet: every point counts as visible.
  EXPECT_TRUE(help.GetEllipseFalloff(0.0, 0.0, w, hidden, 4));

  help.PrepareVisibility(&bd, op, nullptr);
  EXPECT_FALSE(help.IsPointVisible(hidden, 4));
  EXPECT_FALSE(help.GetEllipseFalloff(0.0, 0.0, w, hidden, 4));
  EXPECT_TRUE(help.IsPointVisible(beside, 5));
  EXPECT_TRUE(help.IsInsideEllipse(0.0, 0.0, beside, 5));
  EXPECT_FALSE(help.IsPointVisible(beside, 4)) << "another index at that pixel";
  EXPECT_TRUE(help.IsPointVisible(bd.WS(p[0]), 0)) << "a corner of the hiding polygon";
  EXPECT_FALSE(help.IsPointVisible(Vector(1.0, 1.0, 0.0), 0)) << "an empty pixel";

  // Missing view or object: the buffer stays as it was.
  help.PrepareVisibility(nullptr, op, nullptr);
  // Still FALSE because the null view returns before the old buffer is freed; without a buffer
  // this would be TRUE.
  EXPECT_FALSE(help.IsPointVisible(hidden, 4));
  BaseObject* base = op;
  BaseObject::Free(base);
}

TEST(ToolHelp, KeysOnlySetFlags) {
  struct Case {
    bool shift, control, available;
    Bool first, second;
  } cases[] = {
      {false, false, true, FALSE, FALSE},
      {true, false, true, FALSE, TRUE},   // 61456: the second flag
      {false, true, true, TRUE, FALSE},   // 61457: the first flag
      {true, true, false, FALSE, FALSE},  // no answer from the host
  };
  for (const Case& c : cases) {
    // Keys held for the previous case would otherwise still count in this one.
    hostimpl::ReleaseAllInput();
    hostimpl::SetInputAvailable(c.available);
    if (c.shift) hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_SHIFT, TRUE);
    if (c.control) hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_CONTROL, TRUE);
    Bool first = FALSE, second = FALSE;
    ToolHelp::ReadKeyState(first, second);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    // Set flags are never cleared.
    first = second = TRUE;
    ToolHelp::ReadKeyState(first, second);
    EXPECT_TRUE(first && second);
  }
  // The last case leaves the host giving no answers, which later tests would inherit.
  hostimpl::SetInputAvailable(TRUE);
  hostimpl::ReleaseAllInput();
}

TEST(ToolHelp, InputValueDefaultsToOne) {
  Real v = 0.0;
  BaseContainer bc;
  // The empty container has no entry 1, so the default 1.0 overwrites the initial 0.0.
  ToolHelp::ReadInputValue(bc, v);
  EXPECT_EQ(v, 1.0);
  bc.SetReal(1, 0.25);
  ToolHelp::ReadInputValue(bc, v);
  EXPECT_EQ(v, 0.25);
}

}  // namespace
