// The Gas Renderer as the plug-in registers it: its description and its Init agree on every
// default, and the shipped default preset lies in the plug-in folder.
#include <gtest/gtest.h>

#include "host/description.h"
#include "host/file_system.h"
#include "host/render.h"
#include "hostkit/hostkit.h"
#include "plugin/plugin_rows_fixture.h"
#include "rendering/gas_material.h"
#include "ptl_paths.h"

namespace {

// Registers the Gas Renderer once for the suite, then allocates a material from it and compares
// the values in its container with the defaults its description lists. The registration is shared
// static state, so SetUp stops a test at once when it did not succeed.
class GasMaterialRow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rows.Register(Filename(PTL_FOLDER), {ID_GAS_RENDERER}); }
  static void TearDownTestSuite() { rows.Release(); }
  void SetUp() override { ASSERT_TRUE(rows.AllRegistered()); }

  static inline plugin_rows::PluginRows rows;
  hostkit::DocFixture f;
};

TEST_F(GasMaterialRow, NewMaterialsHoldWhatTheDescriptionShows) {
  BaseMaterial* mat = BaseMaterial::Alloc(ID_GAS_RENDERER);
  ASSERT_NE(mat, nullptr);
  f.doc()->InsertMaterial(mat);
  EXPECT_EQ(hostimpl::DescriptionTitle(ID_GAS_RENDERER), String("Gas Renderer"));
  const BaseContainer& bc = *mat->GetDataInstance();
  int compared = 0;
  for (const hostimpl::DescriptionParameter& p : hostimpl::DescribeParameters(ID_GAS_RENDERER)) {
    if (p.dtype == DTYPE_GROUP || p.id < 2000) continue;
    switch (p.defaultValue.GetType()) {
      case DA_REAL:
        // The fallback comes back when nothing is stored under the id, so a missing entry fails
        // here instead of matching a default of zero.
        EXPECT_DOUBLE_EQ(bc.GetReal(p.id, -12345.0), p.defaultValue.GetReal()) << p.symbol.Std();
        break;
      case DA_LONG:
        EXPECT_EQ(bc.GetLong(p.id, -12345), p.defaultValue.GetLong()) << p.symbol.Std();
        break;
      case DA_VECTOR:
        EXPECT_EQ(bc.GetVector(p.id, Vector(-1, -2, -3)), p.defaultValue.GetVector()) << p.symbol.Std();
        break;
      default:
        // This continues the for loop, not the switch, so a parameter of any other type is left
        // out of the count.
        continue;
    }
    ++compared;
  }
  // Without a minimum count, an empty description would pass with nothing compared.
  EXPECT_GT(compared, 120);
  EXPECT_TRUE(GeFExist(Filename(PTL_FOLDER) + Filename("res") + Filename("Presets") + Filename("gasrenderer") +
                       Filename("Default.grp")));
}

}  // namespace
