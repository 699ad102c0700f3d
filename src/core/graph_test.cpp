/*
 * Checks the curve wrapper against a real SplineData, first forwarding through the iGraph
 * interface, then answering with no curve held.
 */
#include "core/graph.h"

#include <gtest/gtest.h>

namespace {

using QUARN_GLOBAL::iGraph;
using QUARN_GLOBAL::iGraphC4D;

TEST(iGraphC4D, ForwardsToTheHostCurve) {
  SplineData curve;
  curve.SetInterpolation(SplineData::LINEAR);
  curve.InsertKnot(0.0, 1.0);
  curve.InsertKnot(1.0, 0.0);
  iGraphC4D graph(&curve);
  iGraph& g = graph;
  EXPECT_EQ(g.GetKnotCount(), 2);
  struct {
    float x, y;
  } samples[] = {
      {0.0f, 1.0f}, {0.25f, 0.75f}, {1.0f, 0.0f},
      // Outside [0, 1] the curve answers its own way: flat past its end knots.
      {-2.0f, 1.0f}, {3.0f, 0.0f},
  };
  for (const auto& s : samples) {
    EXPECT_FLOAT_EQ(g.Evaluate(s.x), s.y) << s.x;
    EXPECT_FLOAT_EQ(g.Evaluate(s.x, 7), s.y) << "the mode is not used, " << s.x;
  }

  // The new knot falls between those at 0 and 1, so its index is 1.
  EXPECT_EQ(g.AddKnot(0.5f, 1.0f), 1);
  EXPECT_EQ(curve.GetKnotCount(), 3);
  EXPECT_EQ(curve.GetKnot(1)->lFlagsSettings, 0);
  EXPECT_FLOAT_EQ(g.Evaluate(0.5f), 1.0f);
  EXPECT_TRUE(g.DeleteKnot(1));
  // Two knots are left, so index 5 names none and the delete must report false.
  EXPECT_FALSE(g.DeleteKnot(5));
  EXPECT_EQ(g.GetKnotCount(), 2);
  g.Clear();
  EXPECT_EQ(curve.GetKnotCount(), 0);
  // The curve is still held but has no knots; the 0 comes through the forwarding path.
  EXPECT_EQ(g.Evaluate(0.5f), 0.0f);
}

TEST(iGraphC4D, WithoutCurveAnswersAsWithoutTheCurveLibrary) {
  SplineData curve;
  curve.MakeLinearSplineLinear(2);
  iGraphC4D g(&curve);
  EXPECT_EQ(g.GetSpline(), &curve);
  g.Reset();
  EXPECT_EQ(g.GetSpline(), nullptr);
  // Covers both ways to have no curve: after Reset and by default construction. Only the second is
  // on the heap, hence the conditional delete.
  for (iGraphC4D* none : {&g, new iGraphC4D}) {
    EXPECT_EQ(none->Evaluate(0.5f), 0.0f);
    EXPECT_EQ(none->GetKnotCount(), -1);
    EXPECT_EQ(none->AddKnot(0.5f, 0.5f), -1);
    EXPECT_FALSE(none->DeleteKnot(0));
    none->Clear();
    if (none != &g) delete none;
  }
  // Reset leaves the host's curve alone.
  EXPECT_EQ(curve.GetKnotCount(), 2);
  g.SetSpline(&curve);
  EXPECT_FLOAT_EQ(g.Evaluate(0.25f), 0.25f);
}

}  // namespace
