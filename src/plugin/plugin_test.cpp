/*
 * Checks two independent things against fixed numbers: the mapping GetChannelName makes from a
 * property command id to a node id, property index and display name, and a few numeric constants.
 * The mapping tests pass in variables that the call may rewrite and then compare the return value
 * and both variables. The constant tests need no setup and share no state with the mapping tests.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/constants.h"
#include "nodebase/property_names.h"

namespace {

TEST(GetChannelName, PropertyCommandsBecomePropertyNodes) {
  struct Case {
    LONG command, node, property;
    const char* name;
  } cases[] = {
      {1300043, 1300037, 2, "Age"},       {1300044, 1300037, 0, "Radius"},  {1300118, 1300037, 13, "Curvature"},
      {1300051, 1300038, 25, "Color"},    {1300097, 1300038, 39, "External Force"},
      {1300132, 1300038, 40, "Position"}, {1300120, 1300038, 45, "UV"},
  };
  for (const auto& c : cases) {
    // The call rewrites its id argument, so it gets a copy and c.command still identifies the row
    // in a failure message. For 1300118 the copy ends as 1300037, the return value is 13 and the
    // name is "Curvature".
    LONG id = c.command;
    String name("untouched");
    EXPECT_EQ(GetChannelName(id, name), c.property) << c.command;
    EXPECT_EQ(id, c.node);
    EXPECT_EQ(name, String(c.name));
  }
}

TEST(GetChannelName, OtherIdsAreLeftAlone) {
  // 1300062 and 1300000 are registered ids, the gas material and the scene root, so being a known
  // plug-in id is not enough to match. A miss returns -1, because 0 is a real property index
  // (Radius).
  for (LONG other : {1300062, 1300000, 0, -1}) {
    LONG id = other;
    String name("untouched");
    EXPECT_EQ(GetChannelName(id, name), -1);
    EXPECT_EQ(id, other);
    EXPECT_EQ(name, String("untouched"));
  }
}

TEST(Constants, ValuesAsComputedAtLoad) {
  // This is (2 * pi) to the power 1.5. EXPECT_DOUBLE_EQ allows 4 units in the last place, so a
  // constant shortened to fewer digits fails.
  EXPECT_DOUBLE_EQ(QUARN_GLOBAL::GaussianKernelNorm, 15.749609945722419);
  EXPECT_DOUBLE_EQ(QUARN_GLOBAL::InverseFourPi, 0.07957747154594767);
  EXPECT_DOUBLE_EQ(QUARN_GLOBAL::Rec709LinearSlope, 4.513774668618915);
  // The Gaussian kernel at r = 0, h = 1.
  EXPECT_NEAR(1.0 / QUARN_GLOBAL::GaussianKernelNorm, 0.0634936359, 1e-10);
}

TEST(Constants, Rec709CurveIsContinuousAtTheKnee) {
  const double knee = 0.018;
  double curve = 1.099 * std::pow(knee, 0.45) - 0.099;
  // The slope has to be the unrounded quotient of the curve value and the knee, 0.0812479440 /
  // 0.018. The familiar rounded 4.5 would give 0.081, about 0.00025 below the curve and far
  // outside the 1e-12 tolerance.
  double line = knee * QUARN_GLOBAL::Rec709LinearSlope;
  EXPECT_NEAR(curve, line, 1e-12);
  EXPECT_NEAR(line, 0.0812479440, 1e-10);
}

}  // namespace
