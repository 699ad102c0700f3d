#include "core/channel_limits.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/channel.h"
#include "core/scene_test_fixture.h"
#include "hostkit/hostkit.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using Scalar = ScalarGridChannel<double, EGrid<double, double>>;
using ScalarF = ChannelBase_Scalar<float, EGrid<float, double>>;

// The limits are those the channel keeps after reading its range (the maximum held above the
// minimum), in the channel's own value type.
TEST(ChannelValueLimits, AnswerTheRangeTheChannelHoldsItsCellsTo) {
  scene_fixture::SceneFixture f;
  const struct {
    double minimum, maximum, heldMaximum;
  } cases[] = {{0.0, 1.0, 1.0}, {-2.0, 5.0, 5.0}, {3.0, 3.0, 3.0001}, {1.0, -1.0, 1.0001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimum);
    BaseObject* op = f.AddNode(Onull, "channel");
    hostkit::SetParam(op, kChannelParamMinimum, GeData(c.minimum));
    hostkit::SetParam(op, kChannelParamMaximum, GeData(c.maximum));
    Scalar channel(op, f.scene.get());
    ASSERT_TRUE(channel.ReadParameters(0));
    EXPECT_EQ(ChannelValueMinimum(&channel), c.minimum);
    EXPECT_DOUBLE_EQ(ChannelValueMaximum(&channel), c.heldMaximum);
    ScalarF narrow(op, f.scene.get());
    ASSERT_TRUE(narrow.ReadParameters(0));
    EXPECT_EQ(ChannelValueMinimum(&narrow), float(c.minimum));
    EXPECT_EQ(ChannelValueMaximum(&narrow), float(c.heldMaximum));
  }
  const Scalar* none = nullptr;
  EXPECT_EQ(ChannelValueMinimum(none), 0.0);
  EXPECT_EQ(ChannelValueMaximum(none), 0.0);
}

}  // namespace
