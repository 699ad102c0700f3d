#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "help/help_system.h"
#include "host/base_bitmap.h"
#include "host/base_file.h"
#include "ptl_paths.h"

namespace {

using namespace QUARN_GLOBAL;
namespace fs = std::filesystem;

// The help the build ships, read as the help window reads it.
TEST(ShippedHelp, EveryPageIsWrittenAndAParameterFindsItsClass) {
  const fs::path help = PTL_SHIPPED_HELP;
  HelpSystem system(Filename(help.parent_path()), Filename(help / "EN" / "manual_index.txt"));
  BaseFile f;
  ASSERT_TRUE(f.Open(Filename(help / "EN" / "manual_index.txt"), FILEOPEN_READ, FILEDIALOG_IGNOREOPEN,
                     BYTEORDER_MOTOROLA));
  LONG cell = 0;
  ASSERT_TRUE(system.Load(&f, nullptr, &cell));
  f.Close();
  ASSERT_GT(system.GetPageCount(), 10);
  EXPECT_EQ(system.GetFirstPage()->title.Std(), "Quarn");
  for (LONG i = 0; i < system.GetPageCount(); ++i)
    EXPECT_TRUE(fs::is_regular_file(system.GetPage(i)->file.Path())) << system.GetPage(i)->file.GetString().Std();

  // A dropped parameter shows the first page, in list order, that holds its anchor: the gas
  // container comes before the liquids that share its description.
  const HelpPage* found = nullptr;
  for (LONG i = 0; i < system.GetPageCount() && !found; ++i)
    for (const String& a : system.GetPage(i)->anchors)
      if (a.Std() == "TLFLUID_DENSITY") found = system.GetPage(i);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->title.Std(), "Gaseous Dynamics");

  for (const char* name : {"style.css", "tools.js", "jquery.hashchange.min.js", "jquery.min.js"})
    EXPECT_GT(fs::file_size(help / name), 0u) << name;
  BaseBitmap strip;
  ASSERT_EQ(strip.Init(Filename(help / "icons" / "kelm_icons.tif")), IMAGERESULT_OK);
  EXPECT_EQ(strip.GetBw(), 96);
  EXPECT_EQ(strip.GetBh(), 16);
  EXPECT_EQ(system.GetIconCount(), 6);
}

}  // namespace
