/*
 * Runs the image area on a small dark JPEG written to a per-process temporary directory. It covers
 * the widened bitmap, a file that does not exist, and the draw mode recorded when a dialog hosts
 * the area.
 */
#include "utilities/image_area.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "hostkit/picture_files.h"

namespace {

namespace fs = std::filesystem;

TEST(ImageArea, APictureWithAWhiteMarginOrNothing) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("image_area_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<unsigned char> dark(100 * 50 * 3, 20);
  ASSERT_TRUE(hostkit::WriteJpeg(dir / "a.jpg", 100, 50, dark.data(), false));

  ImageArea wide(Filename(dir / "a.jpg"), 40, 0);
  wide.Init();
  LONG w = 0, h = 0;
  wide.GetMinSize(w, h);
  EXPECT_EQ(w, 140);
  EXPECT_EQ(h, 50);
  // The picture fills columns 0 to 99 and the margin 100 to 139, so these are its first, a middle
  // and its last column.
  for (LONG x : {100, 120, 139}) {
    UWORD r = 0, g = 0, b = 0;
    wide.Bitmap()->GetPixel(x, 25, &r, &g, &b);
    EXPECT_EQ(r + g + b, 3 * 255) << x;
  }
  UWORD r = 0, g = 0, b = 0;
  wide.Bitmap()->GetPixel(50, 25, &r, &g, &b);
  // JPEG is lossy, so the grey level of 20 is checked against a limit and not for equality.
  EXPECT_LT(r, 40);

  ImageArea missing(Filename(dir / "none.jpg"), 40, 0);
  EXPECT_TRUE(missing.Init());
  missing.GetMinSize(w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);

  struct Host : GeDialog {
    ImageArea* area;
    Bool CreateLayout() override {
      AddUserArea(1, 0, 0, 0);
      return AttachUserArea(*area, 1);
    }
  } dialog;
  // Extra width 0 takes the branch that loads the file straight into the area's bitmap.
  ImageArea withAlpha(Filename(dir / "a.jpg"), 0, 1);
  dialog.area = &withAlpha;
  dialog.Open(DLG_TYPE_ASYNC, 0);
  withAlpha.Redraw();
  const auto& ops = withAlpha.Drawn().ops;
  const auto bitmap = std::find_if(ops.begin(), ops.end(), [](const CanvasOp& op) { return op.kind == CanvasOp::Bitmap; });
  ASSERT_NE(bitmap, ops.end());
  EXPECT_EQ(bitmap->mode, 256);
  dialog.Close();
  fs::remove_all(dir);
}

}  // namespace
