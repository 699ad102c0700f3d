/*
 * Drives the remap operator without host object or scene over a small scalar channel and compares
 * the cells afterwards. Settings packs a gradient under the id SetInput looks for, the fixture
 * owns the channel, and RunCells keeps the order Prepare, Execute for each cell, Finish.
 */
#include "channels/channel_operator_remap.h"

#include <gtest/gtest.h>

#include "core/channel.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
namespace {

using G = EGrid<double, double>;
using Scalar = ChannelBase_Scalar<double, G>;

// A scalar channel over a 3 x 1 x 1 grid with the given bounds and values.
struct Fixture {
  explicit Fixture(double lo, double hi) : channel(nullptr, nullptr) {
    G domain;
    domain.placement.Setup(VecInt3D{3, 1, 1}, Vec3D<double>{3, 1, 1}, 1.0f, Vec3D<double>{});
    channel.SetValueRange(lo, hi);
    EXPECT_TRUE(channel.SetResolution(&domain, 60, 0.0));
  }
  // Grid 0 is the one Execute writes for a scalar target, so results are read back here.
  G& grid() { return *channel.GetGrid(0); }
  Scalar channel;
};

// The operator borrows its gradient from this container, so the tests hold the container in a
// local that outlives the run.
BaseContainer Settings(const Gradient& g) {
  BaseContainer bc;
  bc.SetData(ChannelOperator_Remap::kParamGradient, GeData(CUSTOMDATATYPE_GRADIENT, g));
  return bc;
}

void RunCells(ChannelOperator_Remap& op, std::int64_t n, double weight = 1.0) {
  op.Prepare(0);
  for (std::int64_t i = 0; i < n; ++i) {
    ChannelCellRecord cell;
    cell.cellIndex = i;
    cell.weight = weight;
    op.Execute(cell);
  }
  op.Finish();
}

TEST(ChannelOperator_Remap, IdentityGradientLeavesTheChannel) {
  // Black at 0 to white at 1 makes red equal to the position. With bounds 0 and 1 the value 0.3
  // looks up x = 0.3 and gives 0 + 1 x 0.3.
  Gradient g;
  g.InsertKnot(GradientKnot{Vector(0.0), 1.0, 0.0, 0.5});
  g.InsertKnot(GradientKnot{Vector(1.0), 1.0, 1.0, 0.5});
  const BaseContainer bc = Settings(g);
  Fixture f(0.0, 1.0);
  f.grid().cells[0] = 0.0, f.grid().cells[1] = 0.3, f.grid().cells[2] = 1.0;
  ChannelOperator_Remap op(nullptr, nullptr);
  op.SetInput(nullptr, &bc);
  op.SetInput(&f.channel, nullptr);
  EXPECT_EQ(op.GetScalarTarget(), &f.channel);
  RunCells(op, 3);
  EXPECT_DOUBLE_EQ(f.grid().cells[1], 0.3);
  EXPECT_DOUBLE_EQ(f.grid().cells[2], 1.0);
  EXPECT_EQ(op.GetGradient(), nullptr);  // forgotten after Finish
}

TEST(ChannelOperator_Remap, MapsThroughTheGradientInTheBounds) {
  Gradient g;
  g.InsertKnot(GradientKnot{Vector(1.0, 0.0, 0.0), 1.0, 0.0, 0.5});
  g.InsertKnot(GradientKnot{Vector(0.0, 0.0, 0.0), 1.0, 1.0, 0.5});
  const BaseContainer bc = Settings(g);
  Fixture f(0.0, 2.0);
  f.grid().cells[0] = 0.5;
  ChannelOperator_Remap op(nullptr, nullptr);
  op.SetInput(nullptr, &bc);
  op.SetInput(&f.channel);
  RunCells(op, 1);
  // x = 0.5 / 2 = 0.25: red 0.75, value 0 + 2 x 0.75.
  EXPECT_DOUBLE_EQ(f.grid().cells[0], 1.5);

  // A plain pool record, a disabled operator and a missing gradient change nothing.
  f.grid().cells[0] = 0.5;
  // The first run has no gradient. It gets one only afterwards, so that in the second run the
  // cleared enabled state is what stops Execute.
  ChannelOperator_Remap idle(nullptr, nullptr);
  idle.SetInput(&f.channel);
  RunCells(idle, 1);
  idle.SetInput(nullptr, &bc);
  idle.SetState(kStateEnabled, false);
  RunCells(idle, 1);
  // This operator is prepared and has both gradient and channel, so only the record's type is left
  // to stop Execute.
  ChannelOperator_Remap plain(nullptr, nullptr);
  plain.SetInput(&f.channel, &bc);
  plain.Prepare(0);
  EvaluationThreadData record;
  plain.Execute(record);
  plain.Finish();
  EXPECT_DOUBLE_EQ(f.grid().cells[0], 0.5);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM
