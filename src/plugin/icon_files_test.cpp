// The icons the build draws into the plug-in folder (tools/icongen): every icon file that a
// registration row, the start-up set-up or a class's own icon choice names exists and loads, and
// every registered class carries the picture of the file its row names.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/base_bitmap.h"
#include "host/bitmap_source.h"
#include "host/file_system.h"
#include "host/plugin_registration.h"
#include "host/resources.h"
#include "plugin/plugin_main.h"
#include "plugin/registrations.h"
#include "plugin/startup.h"
#include "nodes/property_nodes.h"

namespace {

using namespace ptl;

std::vector<std::span<const ClassRow>> Steps() {
  return {GraphViewBaseRows(), CommandRows(),  ObjectRows(),    ShaderAndMaterialRows(),
          TagAndNodeRows(),    SceneHookRows(), VideoPostRows(), ToolRows()};
}

// A picture rather than a blank: 32 x 32 with alpha, several colours, transparent corners and an
// opaque middle.
void ExpectIcon(const Filename& file) {
  BaseBitmap bmp;
  ASSERT_EQ(bmp.Init(file), IMAGERESULT_OK) << file.GetString().Std();
  EXPECT_EQ(bmp.GetBw(), 32);
  EXPECT_EQ(bmp.GetBh(), 32);
  BaseBitmap* alpha = bmp.GetInternalChannel();
  ASSERT_NE(alpha, nullptr) << file.GetString().Std();
  UWORD corner = 0, middle = 0;
  bmp.GetAlphaPixel(alpha, 0, 0, &corner);
  bmp.GetAlphaPixel(alpha, 16, 16, &middle);
  EXPECT_EQ(corner, 0);
  EXPECT_EQ(middle, 255);
  std::set<int> colours;
  for (LONG y = 0; y < 32; ++y)
    for (LONG x = 0; x < 32; ++x) {
      UWORD r = 0, g = 0, b = 0;
      bmp.GetPixel(x, y, &r, &g, &b);
      colours.insert(r << 16 | g << 8 | b);
    }
  EXPECT_GT(colours.size(), 4u) << file.GetString().Std();
}

TEST(IconFiles, EveryIconFileNamedExistsAndLoads) {
  const Filename res = Filename(PTL_FOLDER) + Filename("res");
  std::set<std::string> named;
  for (auto rows : Steps())
    for (const ClassRow& row : rows)
      if (row.icon) named.insert(row.icon);
  EXPECT_GE(named.size(), 130u);
  // Files the classes choose at run time: the obstacle tag's states, the property nodes' ids.
  for (const char* file : {"obstacle_kin.tif", "obstacle_dyn.tif", PropertyIconFile(TRUE, 3),
                           PropertyIconFile(FALSE, 45), PropertyIconFile(TRUE, 9)})
    named.insert(file);
  for (const std::string& file : named) ExpectIcon(res + Filename(file.c_str()));
  for (const StartupIcon& icon : kParticleGroupIcons) ExpectIcon(res + Filename("icons") + Filename(icon.file));
}

class RegisteredIcons : public ::testing::Test {
 protected:
  void SetUp() override {
    hostimpl::SetPluginPath(Filename(PTL_FOLDER));
    hostimpl::ReleasePlugins();
  }
  void TearDown() override {
    PluginEnd();
    hostimpl::ReleasePlugins();
  }
};

LONG PluginType(ClassKind kind) {
  switch (kind) {
    case ClassKind::Node:
    case ClassKind::HostObject:
    case ClassKind::Effector: return PLUGINTYPE_OBJECT;
    case ClassKind::Tag: return PLUGINTYPE_TAG;
    case ClassKind::Command: return PLUGINTYPE_COMMAND;
    case ClassKind::Tool: return PLUGINTYPE_TOOL;
    default: return 0;
  }
}

TEST_F(RegisteredIcons, EveryClassCarriesThePictureOfTheFileItsRowNames) {
  GeResource strings;
  ASSERT_TRUE(strings.Init(Filename(PTL_FOLDER)));
  ASSERT_TRUE(PluginStart());
  int checked = 0;
  for (auto rows : Steps())
    for (const ClassRow& row : rows) {
      // The effector registers only where the host has its MoGraph library, which this host lacks.
      if (!row.icon || !row.HasFactory() || row.krakatoaOnly || row.kind == ClassKind::Effector) continue;
      BasePlugin* p = FindPlugin(row.id, PluginType(row.kind));
      ASSERT_NE(p, nullptr) << row.id;
      ASSERT_NE(p->GetIcon(), nullptr) << row.id << " " << row.icon;
      EXPECT_EQ(std::filesystem::path(hostimpl::BitmapSourceFile(*p->GetIcon())).filename(), row.icon) << row.id;
      ++checked;
    }
  EXPECT_GE(checked, 140);
}

}  // namespace
