/*
 * Checks which points a viewport pick reports at a pixel, and how hiding by polygons changes that.
 * Two equal probe meshes share the axis pixel at slightly different depths. One picker is
 * initialised again for each setup, and its pixel lists are read before the next Init.
 */
#include "host/viewport_picking.h"

#include <gtest/gtest.h>

#include "host/base_draw.h"
#include "host/base_object.h"
#include "host/modeling.h"
#include "host/vector_math.h"
#include "hostkit/draw_recorder.h"

namespace {

// Points on the view axis at depths 1 and 3 and one off it; a quad at depth 2 hides the far one.
PolygonObject* Probe() {
  // Points 0 to 3 are the quad's corners, 4 and 5 the near and far axis points, 6 the one off the
  // axis. The caller frees the object.
  PolygonObject* op = PolygonObject::Alloc(7, 1);
  Vector* p = op->GetPointW();
  p[0] = Vector(-1, -1, 2), p[1] = Vector(1, -1, 2), p[2] = Vector(1, 1, 2), p[3] = Vector(-1, 1, 2);
  p[4] = Vector(0, 0, 1), p[5] = Vector(0, 0, 3), p[6] = Vector(5, 0, 3);
  op->GetPolygonW()[0] = CPolygon(0, 1, 2, 3);
  return op;
}

void Free(PolygonObject* op) {
  BaseObject* base = op;
  BaseObject::Free(base);
}

TEST(ViewportPicking, PointsPerPixelNearestFirstAndHiddenOnesOnlyWhenAsked) {
  BaseDraw bd;
  hostimpl::SetViewCamera(bd, hostkit::LookAtCamera(Vector(0, 0, -8), Vector(0, 0, 0), 40, 30));
  PolygonObject* a = Probe();
  PolygonObject* b = Probe();
  b->SetMg(MatrixMove(Vector(0, 0, -0.5)));  // its axis points a little nearer, same pixels
  const Vector axis = bd.WS(Vector(0, 0, 1)), off = bd.WS(Vector(5, 0, 3));
  ViewportPicking* pick = ViewportPicking::Alloc();
  AtomArray both;
  both.Append(a);
  both.Append(b);
  struct Case {
    Bool visible;
    // Both rows expect the same, since point 4 lies before the quad and point 6 outside its
    // outline.
    LONG axisIndex, offIndex;
  } cases[] = {{TRUE, 4, 6}, {FALSE, 4, 6}};
  for (const Case& c : cases) {
    ASSERT_TRUE(pick->Init(40, 30, &bd, &both, VIEWPORT_PICK_POINTS, c.visible, 0));
    const auto& at = pick->GetPixelInfo(LONG(axis.x), LONG(axis.y));
    ASSERT_EQ(at.size(), 2u) << "one entry per object";
    // The object appended first is expected first, although the other lies 0.5 nearer.
    EXPECT_EQ(at[0].op, a);
    EXPECT_EQ(at[0].index, c.axisIndex) << "the nearest point of the pixel";
    EXPECT_EQ(at[1].op, b);
    const auto& beside = pick->GetPixelInfo(LONG(off.x), LONG(off.y));
    ASSERT_FALSE(beside.empty());
    EXPECT_EQ(beside[0].index, c.offIndex);
  }
  // Point 5 alone at its pixel, hidden by its own quad only when visibility counts.
  PolygonObject* far = Probe();
  // Drops point 6 and keeps the quad.
  far->ResizeObject(6, 1);
  far->GetPointW()[4] = Vector(9, 9, -9);  // behind the camera: never picked
  for (Bool visible : {TRUE, FALSE}) {
    ASSERT_TRUE(pick->Init(40, 30, &bd, far, VIEWPORT_PICK_POINTS, visible, 0));
    const auto& at = pick->GetPixelInfo(LONG(axis.x), LONG(axis.y));
    EXPECT_EQ(at.size(), visible ? 0u : 1u);
  }
  // Valid columns run from 0 to 39; outside them the list is empty.
  EXPECT_TRUE(pick->GetPixelInfo(-1, 0).empty());
  EXPECT_TRUE(pick->GetPixelInfo(40, 0).empty());
  EXPECT_FALSE(pick->Init(40, 30, &bd, far, 1, TRUE, 0)) << "only points are picked";
  EXPECT_FALSE(pick->Init(0, 30, &bd, far, VIEWPORT_PICK_POINTS, TRUE, 0));
  EXPECT_FALSE(pick->Init(40, 30, nullptr, far, VIEWPORT_PICK_POINTS, TRUE, 0));
  ViewportPicking::Free(pick);
  Free(a);
  Free(b);
  Free(far);
}

}  // namespace
