/*
 * Sends the system-start message to the plug-in and reads the outcome back from the host's
 * registries: the installed library, the description bases and the icons. Each test begins with
 * empty registries and the real plug-in folder, because these registries are global and would
 * carry over. The last test swaps the folder for an empty one to check that a failed start leaves
 * nothing behind.
 */
#include "plugin/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "host/base_bitmap.h"
#include "host/description.h"
#include "host/file_system.h"
#include "host/plugin_registration.h"
#include "host/resources.h"
#include "plugin/plugin_main.h"
#include "ptl_paths.h"

namespace {

class SystemStart : public ::testing::Test {
 protected:
  void SetUp() override {
    hostimpl::SetPluginPath(Filename(PTL_FOLDER));
    hostimpl::ResetDescriptions();
    hostimpl::ResetIcons();
    hostimpl::ResetLibraries();
  }
  void TearDown() override {
    // The last test leaves the path on an empty folder, so it is put back here for whatever runs
    // next.
    hostimpl::SetPluginPath(Filename(PTL_FOLDER));
    ReleasePluginResource();
    hostimpl::ResetDescriptions();
    hostimpl::ResetIcons();
    hostimpl::ResetLibraries();
  }
};

TEST_F(SystemStart, InstallsTheLibraryAndRegistersTheBasesAndIcons) {
  ASSERT_TRUE(PluginMessage(PLUGINMSG_SYSTEM_START, nullptr));

  C4DLibrary* lib = CheckLib(ID_TOLUM_LIBRARY, 0, nullptr);
  // Comparing addresses shows that the host holds the plug-in's own record and not a copy of it.
  ASSERT_EQ(lib, &GetTolumLibrary());
  EXPECT_EQ(lib->version, 25000);
  EXPECT_EQ(lib->size, 168);

  // The pairs are written out again instead of looping over the header's table, so a changed id or
  // name there fails here.
  const struct {
    LONG id;
    const char* name;
  } bases[] = {
      {1299999, "tl_base"},
      {13000140, "tl_force_base"},
      {1300124, "tl_base_constraints"},
      {1300152, "tl_base_display"},
      {1300168, "tl_base_display_inspector"},
      {1300131, "tl_base_volume"},
      {13000430, "tl_property"},
      {13000270, "tl_channel_base"},
      {1300058, "tl_coffee_extension"},
      {13000180, "tl_constraint"},
      {1300139, "tl_constraint_plugin"},
      {1300140, "tl_operator_plugin"},
      {1300141, "tl_force_plugin"},
  };
  for (const auto& b : bases) EXPECT_EQ(hostimpl::DescriptionResourceName(b.id), String(b.name)) << b.id;

  // The build draws the icon files (tools/icongen): each icon is the whole picture of its file.
  for (LONG id = 1024283; id <= 1024287; ++id) {
    hostimpl::IconEntry icon;
    ASSERT_TRUE(hostimpl::FindIcon(id, &icon)) << id;
    EXPECT_TRUE(icon.loaded) << id;
    EXPECT_EQ(icon.file.GetDirectory(), Filename(PTL_FOLDER) + Filename("res") + Filename("icons"));
    EXPECT_EQ(icon.x, 0);
    EXPECT_EQ(icon.w, -1);
    BaseBitmap picture;
    EXPECT_EQ(picture.Init(icon.file), IMAGERESULT_OK) << id;
  }
}

TEST_F(SystemStart, ADescriptionIncludingTheNodeBaseResolves) {
  ASSERT_TRUE(PluginMessage(PLUGINMSG_SYSTEM_START, nullptr));
  // The constraint base builds on the node base.
  std::vector<hostimpl::DescriptionParameter> params = hostimpl::DescribeParameters(13000180);
  // Returns the end iterator when the id is absent, so a result must be compared with the end
  // before it is dereferenced.
  auto find = [&](LONG id) {
    return std::find_if(params.begin(), params.end(), [id](const auto& p) { return p.id == id; });
  };
  for (LONG id : {10001, 10002, 10003, 2604, 2502, 2504}) EXPECT_NE(find(id), params.end()) << id;
  // The loop above only records a failure and goes on; this fatal check is what protects the
  // dereference that follows.
  ASSERT_NE(find(10003), params.end());
  EXPECT_EQ(find(10003)->defaultValue.GetLong(), 1);
  EXPECT_NE(find(900), params.end()) << "the host's object base comes along";
}

TEST_F(SystemStart, WithoutItsResourceThePluginSetsNothingUp) {
  // The folder is created but left empty, so the start fails for want of the resource and not
  // because the path doesn't exist.
  const std::filesystem::path empty = std::filesystem::path(GeGetStartupWritePath().GetString().Std()) / "no_plugin";
  std::filesystem::create_directories(empty);
  hostimpl::SetPluginPath(Filename(empty));
  EXPECT_FALSE(PluginMessage(PLUGINMSG_SYSTEM_START, nullptr));
  EXPECT_EQ(CheckLib(ID_TOLUM_LIBRARY, 0, nullptr), nullptr);
  EXPECT_FALSE(hostimpl::IsDescriptionRegistered(1299999));
  EXPECT_FALSE(hostimpl::FindIcon(1024283, nullptr));
}

}  // namespace
