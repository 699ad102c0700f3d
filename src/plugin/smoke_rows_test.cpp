// The gas container and the channel objects as the plug-in registers them: every class registers
// with its description, and what a new object holds agrees with every default its description
// shows.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "channels/channel_nodes.h"
#include "channels/channel_settings_nodes.h"
#include "fluids/fluid_container_nodes.h"
#include "host/description.h"
#include "hostkit/hostkit.h"
#include "plugin/plugin_rows_fixture.h"
#include "ptl_paths.h"

namespace {

// This one list drives both the registration and the comparison below, so a class added here is
// registered and checked together.
constexpr LONG kClasses[] = {ID_TLFLUID_GAS,       ID_TLCHANNEL_SCALAR, ID_TLCHANNEL_VECTOR, ID_TLCHANNEL_TEMPERATURE,
                             ID_TLCHANNEL_FUEL,    ID_TLCHANNEL_FIRE,   ID_TLCHANNELVALUE,   ID_TLCHANNELSETTINGS,
                             ID_TLGRIDDIFFUSION};

class SmokeRows : public plugin_rows::RowsTest {
 protected:
  static void SetUpTestSuite() {
    rows.Register(Filename(PTL_FOLDER), std::vector<LONG>(std::begin(kClasses), std::end(kClasses)));
  }
};

// Walks the description of each class and compares every real, integer and vector default with the
// value the new object stores.
TEST_F(SmokeRows, NewObjectsHoldWhatTheirDescriptionsShow) {
  for (LONG id : kClasses) {
    SCOPED_TRACE(id);
    BaseObject* op = f.Add(id);
    ASSERT_NE(op, nullptr);
    const BaseContainer* bc = op->GetDataInstance();
    const std::vector<hostimpl::DescriptionParameter> params = hostimpl::DescribeParameters(id);
    ASSERT_FALSE(params.empty());
    int compared = 0;
    for (const hostimpl::DescriptionParameter& p : params) {
      if (p.dtype == DTYPE_GROUP || p.id < 1000) continue;  // the host's own object parameters
      switch (p.defaultValue.GetType()) {
        case DA_REAL:
          // The odd fallbacks here and below make a missing entry fail, where a fallback of zero
          // could agree with a default by chance.
          EXPECT_DOUBLE_EQ(bc->GetReal(p.id, -12345.0), p.defaultValue.GetReal()) << p.symbol.Std();
          break;
        case DA_LONG:
          EXPECT_EQ(bc->GetLong(p.id, -12345), p.defaultValue.GetLong()) << p.symbol.Std();
          break;
        case DA_VECTOR:
          EXPECT_EQ(bc->GetVector(p.id, Vector(-1, -2, -3)), p.defaultValue.GetVector()) << p.symbol.Std();
          break;
        default:
          // This continues the loop over the parameters, not the switch, so types without a
          // comparison never reach the counter.
          continue;
      }
      ++compared;
    }
    // Guards against a loop that passes because it skipped everything: the settings object needs
    // at least 3 compared values, the other classes at least 7.
    EXPECT_GT(compared, id == ID_TLCHANNELSETTINGS ? 2 : 6);
  }
}

TEST_F(SmokeRows, TheMustShowDefaults) {
  // The test above only shows that object and description agree, which would still hold if both
  // changed together. These literal numbers pin the values themselves.
  const struct {
    LONG type, id;
    Real value;
  } cases[] = {
      {ID_TLFLUID_GAS, 1001, 1.23},           {ID_TLFLUID_GAS, 1009, 5},      {ID_TLFLUID_GAS, 1020, 1},
      {ID_TLCHANNEL_TEMPERATURE, 1051, 5000}, {ID_TLCHANNEL_FUEL, 2000, 600}, {ID_TLCHANNEL_FIRE, 2000, 1600},
      {ID_TLCHANNEL_FIRE, 2001, 2.5},         {ID_TLCHANNEL_FIRE, 2002, 0.5}, {ID_TLCHANNELVALUE, 1001, 1.0},
      {ID_TLCHANNELVALUE, 1003, 0.0},         {ID_TLGRIDDIFFUSION, 1001, 1.0},
  };
  for (const auto& c : cases) {
    BaseObject* op = f.Add(c.type);
    ASSERT_NE(op, nullptr) << c.type;
    // No expected value is negative, so the fallback of -1.0 reveals a missing entry, even for the
    // row that expects 0.0.
    EXPECT_DOUBLE_EQ(op->GetDataInstance()->GetReal(c.id, -1.0), c.value) << c.type << " " << c.id;
  }
}

}  // namespace
