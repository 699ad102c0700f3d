/*
 * Exercises the bitmap, clip map and view classes without a real display. Bitmaps are painted with
 * known values and compared pixel by pixel after copying, scaling, saving and loading. A BaseDraw
 * does not paint: each draw call becomes a record stamped with the matrix, pen, transparency and
 * pass in force at that moment, and the tests read those records back. State set on the view holds
 * for later calls until it is changed or reset, so the order of setters and draw calls matters.
 * RasterizeDrawing turns such records into an image.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/base_bitmap.h"
#include "host/base_draw.h"
#include "host/memory.h"
#include "hostkit/draw_recorder.h"
#include "hostkit/hostkit.h"

namespace {

namespace fs = std::filesystem;

void ExpectNear(const Vector& a, const Vector& b, double eps = 1e-6) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

struct Rgba {
  UWORD r, g, b, a;
  // The defaulted comparison lets whole pixels be compared in one expectation, alpha included.
  bool operator==(const Rgba&) const = default;
};

// A bitmap without an alpha channel has a null internal channel, which reads as 255. Pixels of
// 24-bit and 32-bit pictures can thus be compared in one form.
Rgba PixelOf(const BaseBitmap& bmp, LONG x, LONG y) {
  Rgba p{};
  bmp.GetPixel(x, y, &p.r, &p.g, &p.b);
  bmp.GetAlphaPixel(bmp.GetInternalChannel(), x, y, &p.a);
  return p;
}

// The folder is created on demand. An empty name gives the path of the folder itself, which one of
// the loading cases uses.
fs::path TempFile(const std::string& name) {
  fs::path dir = fs::path(::testing::TempDir()) / "gfx_test";
  fs::create_directories(dir);
  return dir / name;
}

// A small picture with every channel distinct per pixel, and transparent pixels that still carry colour.
void Paint(BaseBitmap& bmp) {
  // Null for a 24-bit bitmap, in which case only colours are painted.
  BaseBitmap* alpha = bmp.GetInternalChannel();
  for (LONG y = 0; y < bmp.GetBh(); ++y)
    for (LONG x = 0; x < bmp.GetBw(); ++x) {
      bmp.SetPixel(x, y, 10 * x + y, 200 - 7 * y, (x * y * 13) % 256);
      if (alpha) bmp.SetAlphaPixel(alpha, x, y, (x + y) % 3 == 0 ? 0 : 40 * x + y);
    }
}

// Sizes are asserted first so the pixel loop stays inside both bitmaps. A failed assertion leaves
// only this helper, not the test that called it.
void ExpectSamePixels(const BaseBitmap& a, const BaseBitmap& b) {
  ASSERT_EQ(a.GetBw(), b.GetBw());
  ASSERT_EQ(a.GetBh(), b.GetBh());
  ASSERT_EQ(a.GetBt(), b.GetBt());
  ASSERT_EQ(a.GetChannelCount(), b.GetChannelCount());
  for (LONG y = 0; y < a.GetBh(); ++y)
    for (LONG x = 0; x < a.GetBw(); ++x) ASSERT_EQ(PixelOf(a, x, y), PixelOf(b, x, y)) << x << "," << y;
}

// ---------------------------------------------------------------- bitmaps

TEST(BaseBitmap, InitAnswersResultAndSize) {
  // Sizes of zero or less and a width of 100000 count as out of memory, and a depth of 16 is a
  // wrong type. On these failures size and channel count must read 0.
  struct Case {
    LONG w, h, depth, result, bw, bh, channels;
  } cases[] = {
      {4, 3, 24, IMAGERESULT_OK, 4, 3, 0},
      {4, 3, 32, IMAGERESULT_OK, 4, 3, 1},
      {1, 1, 24, IMAGERESULT_OK, 1, 1, 0},
      {0, 3, 24, IMAGERESULT_OUTOFMEMORY, 0, 0, 0},
      {4, -1, 32, IMAGERESULT_OUTOFMEMORY, 0, 0, 0},
      {100000, 2, 24, IMAGERESULT_OUTOFMEMORY, 0, 0, 0},
      {4, 3, 16, IMAGERESULT_WRONGTYPE, 0, 0, 0},
  };
  for (const auto& c : cases) {
    BaseBitmap bmp;
    bmp.Init(8, 8, 32);  // a failed Init must not keep the old picture
    EXPECT_EQ(bmp.Init(c.w, c.h, c.depth), c.result) << c.w << "x" << c.h << "x" << c.depth;
    EXPECT_EQ(bmp.GetBw(), c.bw);
    EXPECT_EQ(bmp.GetBh(), c.bh);
    EXPECT_EQ(bmp.GetChannelCount(), c.channels);
    if (c.result == IMAGERESULT_OK) {
      EXPECT_EQ(bmp.GetBt(), c.depth);
      EXPECT_EQ(PixelOf(bmp, c.w - 1, c.h - 1), (Rgba{0, 0, 0, 255})) << "black and opaque";
    }
  }
}

TEST(BaseBitmap, PixelsClampAndIgnoreOutside) {
  BaseBitmap bmp;
  ASSERT_EQ(bmp.Init(3, 2, 24), IMAGERESULT_OK);
  // Values are cut to 0 to 255 per channel, so 300 becomes 255 and -5 becomes 0.
  bmp.SetPixel(2, 1, 300, -5, 128);
  // Column 3 is one past the right edge and -1 one before the left. Both writes must vanish
  // instead of landing in a neighbouring pixel.
  bmp.SetPixel(3, 0, 9, 9, 9);
  bmp.SetPixel(-1, 0, 9, 9, 9);
  EXPECT_EQ(PixelOf(bmp, 2, 1), (Rgba{255, 0, 128, 255}));
  EXPECT_EQ(PixelOf(bmp, 0, 0), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(PixelOf(bmp, 5, 5), (Rgba{0, 0, 0, 255})) << "outside reads black";
  bmp.Clear(0, 0, 200);
  EXPECT_EQ(PixelOf(bmp, 2, 1), (Rgba{0, 0, 200, 255}));
}

TEST(BaseBitmap, AlphaChannelIsAddedOnceAndOpaque) {
  BaseBitmap bmp;
  ASSERT_EQ(bmp.Init(2, 2, 24), IMAGERESULT_OK);
  UWORD a = 0;
  bmp.GetAlphaPixel(nullptr, 0, 0, &a);
  EXPECT_EQ(a, 255) << "no channel reads opaque";
  BaseBitmap* ch = bmp.AddChannel(TRUE, TRUE);
  ASSERT_NE(ch, nullptr);
  // A second request returns the existing channel, so pointers already handed out stay the channel
  // in use.
  EXPECT_EQ(bmp.AddChannel(TRUE, TRUE), ch);
  EXPECT_EQ(bmp.GetInternalChannel(), ch);
  EXPECT_EQ(ch->GetBw(), 2);
  bmp.SetAlphaPixel(ch, 1, 0, 77);
  EXPECT_EQ(PixelOf(bmp, 1, 0).a, 77);
  // Only the written pixel changes; the new channel starts out opaque everywhere else that is read
  // here.
  EXPECT_EQ(PixelOf(bmp, 0, 1).a, 255);
  BaseBitmap empty;
  EXPECT_EQ(empty.AddChannel(TRUE, TRUE), nullptr) << "nothing to add a channel to";
}

TEST(BaseBitmap, ClonesAreIndependentCopies) {
  BaseBitmap* bmp = BaseBitmap::Alloc();
  ASSERT_EQ(bmp->Init(5, 4, 32), IMAGERESULT_OK);
  Paint(*bmp);
  BaseBitmap* clone = bmp->GetClone();
  ExpectSamePixels(*bmp, *clone);
  // The write goes to the clone alone. If both shared their pixels, the original's corner would
  // change with it and the two would compare equal.
  clone->SetPixel(0, 0, 1, 2, 3);
  EXPECT_NE(PixelOf(*bmp, 0, 0), PixelOf(*clone, 0, 0));

  BaseBitmap dst;
  // The target starts with another size and depth, so CopyTo has to take over the source's format
  // as well as its pixels.
  dst.Init(1, 1, 24);
  EXPECT_TRUE(bmp->CopyTo(&dst));
  ExpectSamePixels(*bmp, dst);

  BaseBitmap::Free(clone);
  BaseBitmap::Free(bmp);
  EXPECT_EQ(bmp, nullptr);
  BaseBitmap::Free(bmp);  // null is fine
}

TEST(BaseBitmap, PiecesOutsideTheBitmapAreRefused) {
  // A strip 64 pixels wide gives the 16 x 16 pieces at 0, 16, 32 and 48 but not at 64 and 80.
  BaseBitmap strip;
  ASSERT_EQ(strip.Init(64, 16, 24), IMAGERESULT_OK);
  Paint(strip);
  for (LONG x : {0, 16, 32, 48, 64, 80}) {
    BaseBitmap* piece = strip.GetClonePart(x, 0, 16, 16);
    if (x < 64) {
      ASSERT_NE(piece, nullptr) << x;
      EXPECT_EQ(piece->GetBw(), 16);
      EXPECT_EQ(PixelOf(*piece, 3, 5), PixelOf(strip, x + 3, 5));
    } else {
      EXPECT_EQ(piece, nullptr) << x;
    }
    // The refused pieces are null here, which Free accepts, so both branches can share the call.
    BaseBitmap::Free(piece);
  }
}

TEST(BaseBitmap, CopyPartToFillsTheTopLeftCorner) {
  BaseBitmap src, dst;
  src.Init(3, 2, 24);
  Paint(src);
  dst.Init(5, 2, 24);
  dst.Clear(255, 255, 255);
  EXPECT_TRUE(src.CopyPartTo(&dst, 0, 0, 3, 2));
  EXPECT_EQ(PixelOf(dst, 2, 1), PixelOf(src, 2, 1));
  // Column 3 lies outside the three copied columns and keeps the white it was cleared to.
  EXPECT_EQ(PixelOf(dst, 3, 1), (Rgba{255, 255, 255, 255}));
}

TEST(BaseBitmap, ScaleItSamplesAndAppliesIntensity) {
  BaseBitmap src, dst;
  src.Init(2, 1, 24);
  src.SetPixel(0, 0, 200, 0, 0);
  src.SetPixel(1, 0, 0, 100, 0);
  dst.Init(4, 2, 24);
  // An intensity of 128 out of 256 halves the colours: 200 becomes 100 and 100 becomes 50.
  // Doubling the width makes target column 1 read source column 0, and column 2 read source column
  // 1.
  src.ScaleIt(&dst, 128, TRUE, FALSE);
  EXPECT_EQ(PixelOf(dst, 1, 1), (Rgba{100, 0, 0, 255}));
  EXPECT_EQ(PixelOf(dst, 2, 0), (Rgba{0, 50, 0, 255}));
  // Full intensity with the third argument off. The corner has no neighbour beyond the edge to mix
  // with, so it must stay at 200.
  src.ScaleIt(&dst, 256, FALSE, FALSE);
  UWORD r, g, b;
  dst.GetPixel(0, 0, &r, &g, &b);
  EXPECT_EQ(r, 200) << "edges keep the edge pixel";
}

TEST(BaseBitmap, PngRoundTripKeepsPixelsAndAlpha) {
  for (LONG depth : {24, 32}) {
    BaseBitmap bmp;
    ASSERT_EQ(bmp.Init(7, 5, depth), IMAGERESULT_OK);
    Paint(bmp);
    fs::path file = TempFile("round_" + std::to_string(depth) + ".png");
    ASSERT_EQ(bmp.Save(Filename(file), FILTER_PNG), IMAGERESULT_OK);
    BaseBitmap back;
    ASSERT_EQ(back.Init(Filename(file)), IMAGERESULT_OK) << depth;
    // Depth and channel count are compared too, so a 24-bit picture must not come back with alpha.
    // Paint leaves colour under fully transparent pixels, and that colour has to survive the file.
    ExpectSamePixels(bmp, back);
  }
}

TEST(BaseBitmap, BadFilesFailCleanlyAndLeaveTheBitmapEmpty) {
  BaseBitmap good;
  good.Init(4, 4, 24);
  fs::path png = TempFile("good.png");
  ASSERT_EQ(good.Save(Filename(png)), IMAGERESULT_OK);
  std::string bytes;
  {
    // The stream lives in its own block so the file is closed again once its bytes are read.
    std::ifstream in(png, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto write = [](const std::string& name, const std::string& content) {
    fs::path p = TempFile(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is loaded.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  };
  // The answers tell three kinds of failure apart: nothing to open, content that is no usable
  // type, and a known type that can't be read. The PNG cut to 40 bytes belongs to the last kind.
  // Binary signatures are built with an explicit length, as the zero byte in one would otherwise
  // end the string early.
  struct Case {
    fs::path file;
    LONG result;
  } cases[] = {
      {TempFile("missing.png"), IMAGERESULT_NOTEXISTING},
      {TempFile(""), IMAGERESULT_NOTEXISTING},  // a folder
      {write("photo.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF"), IMAGERESULT_FILESTRUCTURE},
      {write("icon.tif", std::string("II*\0", 4) + "rest"), IMAGERESULT_FILESTRUCTURE},
      {write("photo.gif", "GIF89a"), IMAGERESULT_WRONGTYPE},
      {write("empty.png", ""), IMAGERESULT_WRONGTYPE},
      {write("text.png", "not a picture at all"), IMAGERESULT_WRONGTYPE},
      {write("cut.png", bytes.substr(0, 40)), IMAGERESULT_FILESTRUCTURE},
  };
  for (const auto& c : cases) {
    BaseBitmap bmp;
    // The bitmap holds a picture before the failing load, so the zeros below show that the load
    // emptied it.
    bmp.Init(2, 2, 32);
    EXPECT_EQ(bmp.Init(Filename(c.file)), c.result) << c.file;
    EXPECT_EQ(bmp.GetBw(), 0) << c.file;
    EXPECT_EQ(bmp.GetChannelCount(), 0) << c.file;
  }
  BaseBitmap empty;
  EXPECT_NE(empty.Save(Filename(TempFile("empty_out.png"))), IMAGERESULT_OK);
  EXPECT_EQ(good.Save(Filename(TempFile("x.png")), 99), IMAGERESULT_WRONGTYPE);
  // Saving does not create missing folders.
  EXPECT_EQ(good.Save(Filename(TempFile("no_such_dir") / "x.png")), IMAGERESULT_FILEERROR);
}

TEST(GeClipMap, FillsWithAlphaAndKeepsTheText) {
  // The statistics box: 200 x 20, background at alpha 128, text at (5, 2) opaque.
  GeClipMap* map = GeClipMap::Alloc();
  ASSERT_EQ(map->Init(200, 20, 32), IMAGERESULT_OK);
  map->BeginDraw();
  map->SetColor(60, 73, 92, 128);
  // Both corners belong to the filled area, so 199 and 19 reach the last column and row of a 200 x
  // 20 map.
  map->FillRect(0, 0, 199, 19);
  map->SetColor(255, 170, 24, 255);
  map->TextAt(5, 2, String("Passive (") + "Group" + "): " + "12");
  map->EndDraw();
  const BaseBitmap& bmp = *map->GetBitmap();
  // The fill stores its alpha of 128 in the map instead of blending the colour with what was
  // there.
  EXPECT_EQ(PixelOf(bmp, 0, 0), (Rgba{60, 73, 92, 128}));
  EXPECT_EQ(PixelOf(bmp, 199, 19), (Rgba{60, 73, 92, 128}));
  EXPECT_EQ(PixelOf(bmp, 6, 5), (Rgba{255, 170, 24, 255})) << "inside the first character";
  // One TextAt call leaves one text entry, with the joined string and its position and alpha, so
  // wording can be compared without reading glyph pixels.
  ASSERT_EQ(hostimpl::BitmapTexts(bmp).size(), 1u);
  EXPECT_EQ(hostimpl::BitmapTexts(bmp)[0].text, "Passive (Group): 12");
  EXPECT_EQ(hostimpl::BitmapTexts(bmp)[0].x, 5);
  EXPECT_EQ(hostimpl::BitmapTexts(bmp)[0].a, 255);
  GeClipMap::Free(map);
  EXPECT_EQ(map, nullptr);
}

TEST(BaseBitmap, AllocatedBitmapsAreTrackedUntilFreed) {
  // Only the difference counts, because other allocations may already be live.
  const std::size_t before = hostimpl::LiveAllocationCount();
  BaseBitmap* bmp = BaseBitmap::Alloc();
  bmp->Init(3, 3, 32);
  BaseBitmap* part = bmp->GetClonePart(0, 0, 2, 2);
  // The 32-bit bitmap and its piece add two in total, so their alpha channels are not counted as
  // allocations of their own.
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before + 2);
  BaseBitmap::Free(part);
  BaseBitmap::Free(bmp);
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before);
}

// ---------------------------------------------------------------- views

using hostimpl::DrawKind;
using hostimpl::DrawSpace;

TEST(BaseDraw, RecordsKeepOrderAndTheStateOfEachCall) {
  BaseDraw bd;
  BaseDrawHelp bh(&bd, nullptr);
  const Matrix objectMg = MatrixMove(Vector(1, 2, 3)) * MatrixRotY(0.5);
  // Gives the helper the matrix that bh.GetMg() returns, as a document draw would do before
  // calling an object.
  hostimpl::SetDrawHelpMatrix(bh, objectMg);
  auto* op = reinterpret_cast<BaseObject*>(&bh);  // only compared, never used

  hostimpl::SetDrawPass(bd, DRAWPASS_OBJECT);
  bd.SetMatrix_Matrix(op, Matrix());
  bd.SetPen(Vector(0.2, 0.2, 1.0));
  bd.SetTransparency(-127);
  bd.DrawLine(Vector(0, 0, 0), Vector(1, 0, 0), 1);
  bd.DrawHandle(Vector(5, 5, 5), 3, 3);
  bd.SetTransparency(0);
  bd.SetMatrix_Matrix(op, bh.GetMg());
  bd.SetPen(Vector(1, 1, 1));
  // The circle's own frame is not the drawing matrix. The record keeps it apart in frame, while
  // matrix holds the object's.
  Matrix circle = MatrixScale(Vector(2, 2, 2));
  bd.DrawCircle(circle);
  hostimpl::SetDrawPass(bd, DRAWPASS_HIGHLIGHTS);
  bd.DrawLine2D(Vector(10, 10, 0), Vector(20, 10, 0));
  bd.DrawCircle2D(15, 12, 4.5);
  bd.DrawPoint2D(Vector(3, 4, 0));

  const auto& recs = hostimpl::DrawRecords(bd);
  ASSERT_EQ(recs.size(), 6u);
  // Each row repeats the state in force at its call. The 2D calls are marked as screen space, yet
  // they still carry the matrix set last, because SetMatrix_Matrix was not undone.
  struct Expect {
    DrawKind kind;
    Matrix matrix;
    Vector pen;
    LONG transparency, pass;
    DrawSpace space;
  } expect[] = {
      {DrawKind::Line, Matrix(), Vector(0.2, 0.2, 1.0), -127, DRAWPASS_OBJECT, DrawSpace::Object},
      {DrawKind::Handle, Matrix(), Vector(0.2, 0.2, 1.0), -127, DRAWPASS_OBJECT, DrawSpace::Object},
      {DrawKind::Circle, objectMg, Vector(1, 1, 1), 0, DRAWPASS_OBJECT, DrawSpace::Object},
      {DrawKind::Line2D, objectMg, Vector(1, 1, 1), 0, DRAWPASS_HIGHLIGHTS, DrawSpace::Screen},
      {DrawKind::Circle2D, objectMg, Vector(1, 1, 1), 0, DRAWPASS_HIGHLIGHTS, DrawSpace::Screen},
      {DrawKind::Point2D, objectMg, Vector(1, 1, 1), 0, DRAWPASS_HIGHLIGHTS, DrawSpace::Screen},
  };
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(hostkit::Describe(recs[i]));
    EXPECT_EQ(recs[i].kind, expect[i].kind);
    EXPECT_EQ(recs[i].matrix, expect[i].matrix);
    EXPECT_EQ(recs[i].pen, expect[i].pen);
    EXPECT_EQ(recs[i].transparency, expect[i].transparency);
    EXPECT_EQ(recs[i].pass, expect[i].pass);
    EXPECT_EQ(recs[i].space, expect[i].space);
    EXPECT_EQ(recs[i].object, op);
  }
  EXPECT_EQ(recs[0].flags, 1);
  EXPECT_EQ(recs[1].type, 3);
  EXPECT_EQ(recs[1].flags, 3);
  EXPECT_EQ(recs[2].frame, circle);
  EXPECT_EQ(recs[4].radius, 4.5);
  // A 2D circle stores its centre as its first point, with z 0.
  EXPECT_EQ(recs[4].points[0], Vector(15, 12, 0));

  EXPECT_EQ(hostkit::CountDrawn(bd, DrawKind::Line), 1u);
  EXPECT_EQ(hostkit::Drawn(bd, DrawKind::Handle).size(), 1u);
  ExpectNear(hostkit::WorldPoints(bd, recs[0])[1], Vector(1, 0, 0));
  hostimpl::ClearDrawRecords(bd);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
}

TEST(BaseDraw, PointsAreDrawnInTheCurrentMatrix) {
  BaseDraw bd;
  const Matrix mg = MatrixMove(Vector(1, 2, 3));
  bd.SetMatrix_Matrix(nullptr, mg);
  bd.SetPen(Vector(0, 1, 0));
  bd.DrawPoint(Vector(1, 0, 0));
  const auto points = hostkit::Drawn(bd, DrawKind::Point);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].space, DrawSpace::Object);
  EXPECT_EQ(points[0].pen, Vector(0, 1, 0));
  // The stored point stays local; WorldPoints applies the recorded matrix, so (1, 0, 0) moved by
  // (1, 2, 3) becomes (2, 2, 3).
  ExpectNear(hostkit::WorldPoints(bd, points[0])[0], Vector(2, 2, 3));
  EXPECT_EQ(std::string(hostkit::KindName(DrawKind::Point)), "Point");
}

TEST(BaseDraw, WorldToScreenAndBackAgain) {
  struct Case {
    Vector eye, target;
    LONG w, h;
    Real focal;
  } cams[] = {
      {Vector(0, 0, 0), Vector(0, 0, 1), 640, 480, 36},
      {Vector(0, 0, -1000), Vector(0, 0, 0), 800, 600, 50},
      {Vector(300, 200, -500), Vector(10, -20, 30), 320, 240, 24},
      {Vector(0, 500, 0), Vector(0, 0, 0), 100, 300, 80},  // straight down
  };
  for (const auto& c : cams) {
    BaseDraw bd;
    hostimpl::SetViewCamera(bd, hostkit::LookAtCamera(c.eye, c.target, c.w, c.h, c.focal));
    const Vector dir = (c.target - c.eye).GetNormalized();
    for (Vector q : {Vector(1, 2, 3), Vector(-40, 15, 7), Vector(0.5, -0.25, 100)}) {
      // Stepping 50 units along the view direction keeps the depth positive for the offsets used.
      // Looking straight down, the offset with y 15 still leaves 50 - 15 = 35.
      const Vector p = c.eye + dir * 50.0 + q;  // in front of the camera
      const Vector s = bd.WS(p);
      EXPECT_GT(s.z, 0.0);
      ExpectNear(bd.SW(s), p, 1e-7);
      // The way back is tried too. The third screen coordinate is a depth, without which a pixel
      // would stand for a whole ray.
      ExpectNear(bd.WS(bd.SW(Vector(12.5, 7.0, 33.0))), Vector(12.5, 7.0, 33.0), 1e-7);
    }
    // The frame's middle looks along the camera axis.
    LONG l, t, r, b;
    bd.GetFrame(&l, &t, &r, &b);
    EXPECT_EQ(r, c.w - 1);
    EXPECT_EQ(b, c.h - 1);
    // The frame's right and bottom are the last pixels, so the middle falls on a half pixel: 639 *
    // 0.5 = 319.5 for a width of 640.
    const Vector mid((r - l) * 0.5, (b - t) * 0.5, 0.0);
    // Two depths on the same pixel give two points of its ray, and their difference is the
    // direction. Depth 0 would not do, because there each pixel falls together with the eye.
    const Vector near = bd.SW(Vector(mid.x, mid.y, 0.001)), far = bd.SW(Vector(mid.x, mid.y, 1.0));
    ExpectNear((far - near).GetNormalized(), dir, 1e-9);
  }
}

TEST(BaseDraw, ProjectionScaleMatchesTheFocalLength) {
  BaseDraw bd;  // 640 x 480, focal = aperture: 640 pixels of focal length
  const Vector s = bd.WS(Vector(1, 0, 10));
  // One unit at depth 10 spans 640 / 10 = 64 pixels, counted from the middle at 319.5.
  EXPECT_NEAR(s.x, 319.5 + 64.0, 1e-9);
  EXPECT_NEAR(s.y, 239.5, 1e-9);
  EXPECT_NEAR(bd.WS(Vector(0, 1, 10)).y, 239.5 - 64.0, 1e-9) << "screen y grows downwards";
  EXPECT_NEAR(bd.WP_S(10.0, TRUE), 64.0, 1e-12);
  // PW_S is the inverse of WP_S, world units for one pixel. At depth 0 or behind the camera WP_S
  // answers 0 instead of dividing.
  EXPECT_NEAR(bd.PW_S(10.0, TRUE), 1.0 / 64.0, 1e-12);
  EXPECT_EQ(bd.WP_S(0.0, TRUE), 0.0);
  EXPECT_EQ(bd.WP_S(-3.0, FALSE), 0.0);
}

TEST(BaseDraw, TexturedQuadRecordsCornersAndACopyOfTheBitmap) {
  BaseDraw bd;
  hostimpl::SetViewCamera(bd, hostkit::LookAtCamera(Vector(0, 0, -100), Vector(), 800, 600));
  GeClipMap* map = GeClipMap::Alloc();
  ASSERT_EQ(map->Init(200, 20, 32), IMAGERESULT_OK);
  map->SetColor(100, 113, 132, 128);
  map->FillRect(0, 0, 199, 19);
  map->SetColor(255, 255, 255, 255);
  map->TextAt(5, 2, "Particles: Scene");

  LONG l, t, r, b;
  bd.GetFrame(&l, &t, &r, &b);
  // For 800 pixels this is 0 + 399 - 100 + 205 = 504, and y is 0 + 10 + 20 = 30.
  const LONG x = l + LONG((r - l) * 0.5) - 200 / 2 + 205, y = t + 10 + 20;
  // The corners run top left, bottom left, bottom right, top right. The uvs below follow the same
  // order, or the picture would appear turned or mirrored.
  const Vector corners[4] = {Vector(x, y, 0), Vector(x, y + 20, 0), Vector(x + 200, y + 20, 0), Vector(x + 200, y, 0)};
  const Vector colors[4] = {Vector(1, 1, 1), Vector(1, 1, 1), Vector(1, 1, 1), Vector(1, 1, 1)};
  const Vector normals[4] = {Vector(0, 0, 1), Vector(0, 0, 1), Vector(0, 0, 1), Vector(0, 0, 1)};
  const Vector uvs[4] = {Vector(0, 0, 0), Vector(0, 1, 0), Vector(1, 1, 0), Vector(1, 0, 0)};
  // After this call the corners are taken as pixels, not as points in an object's frame.
  bd.SetMatrix_Screen();
  bd.DrawTexture(map->GetBitmap(), corners, colors, normals, uvs, 4, 12, 0x200001);
  // Kept only as an address to compare with the record. The bitmap is gone after the next line, so
  // it must not be read through this pointer.
  const BaseBitmap* drawn = map->GetBitmap();
  GeClipMap::Free(map);  // the record keeps its own copy

  auto quads = hostkit::TexturedQuads(bd);
  ASSERT_EQ(quads.size(), 1u);
  const auto& q = quads[0];
  EXPECT_EQ(q.space, DrawSpace::Screen);
  ASSERT_EQ(q.points.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(q.points[i], corners[i]) << i;
    EXPECT_EQ(q.colors[i], colors[i]);
    EXPECT_EQ(q.normals[i], normals[i]);
    EXPECT_EQ(q.uvs[i], uvs[i]);
  }
  EXPECT_EQ(q.points[0], Vector(504, 30, 0)) << "second column, second line";
  EXPECT_EQ(q.alphaMode, 12);
  EXPECT_EQ(q.flags, 0x200001);
  EXPECT_EQ(q.bitmap, drawn);
  ASSERT_NE(q.texture, nullptr);
  EXPECT_EQ(q.texture->GetBw(), 200);
  EXPECT_EQ(q.texture->GetBh(), 20);
  // The last column still has the background, read from the record's own copy after the original
  // was freed.
  EXPECT_EQ(PixelOf(*q.texture, 199, 0), (Rgba{100, 113, 132, 128}));
  EXPECT_EQ(hostkit::TextureTexts(q), std::vector<std::string>{"Particles: Scene"});
  EXPECT_EQ(hostkit::ScreenPoints(bd, q)[2], corners[2]);

  // Without corners nothing is drawn; missing colours, normals and uvs stay empty.
  bd.DrawTexture(nullptr, nullptr, nullptr, nullptr, nullptr, 4, 12, 0);
  // Setting a matrix also leaves screen space, so the next record is in object space again.
  bd.SetMatrix_Matrix(nullptr, MatrixMove(Vector(0, 0, 50)));
  bd.DrawTexture(nullptr, corners, nullptr, nullptr, nullptr, 3, 12, 0x200021);
  auto all = hostkit::Drawn(bd, DrawKind::Texture);
  // The call without corners left no record, so there are two: the quad and the triangle.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].points.size(), 3u);
  EXPECT_TRUE(all[1].colors.empty());
  EXPECT_EQ(all[1].texture, nullptr);
  EXPECT_EQ(all[1].space, DrawSpace::Object);
  EXPECT_TRUE(hostkit::TexturedQuads(bd).size() == 1u) << "a triangle is no quad";
}

TEST(BaseDraw, ResetStateAndCameras) {
  BaseDraw bd;
  // Each setting is moved away from its default first, so the values read below can only come from
  // the reset.
  bd.SetMatrix_Screen();
  bd.SetPen(Vector(1, 0, 0));
  bd.SetTransparency(-255);
  bd.SetLightList(-1);
  hostimpl::ResetDrawState(bd);
  // The state is read through a record, so one line has to be drawn after the reset.
  bd.DrawLine(Vector(), Vector(1, 1, 1), 0);
  const auto& r = hostimpl::DrawRecords(bd).back();
  EXPECT_EQ(r.space, DrawSpace::Object);
  EXPECT_EQ(r.pen, Vector(1, 1, 1));
  EXPECT_EQ(r.transparency, 0);
  EXPECT_EQ(bd.GetLightList(), 0);

  auto* cam = reinterpret_cast<BaseObject*>(&bd);  // only compared
  EXPECT_EQ(bd.GetSceneCamera(nullptr), nullptr);
  bd.SetSceneCamera(cam);
  EXPECT_EQ(bd.GetSceneCamera(nullptr), cam);
  hostimpl::SetEditorCamera(bd, cam);
  EXPECT_EQ(bd.GetEditorCamera(), cam);
  const Matrix mg = MatrixMove(Vector(4, 5, 6)) * MatrixRotX(0.3);
  hostimpl::ViewCamera vc;
  vc.mg = mg;
  vc.projection = 3;
  hostimpl::SetViewCamera(bd, vc);
  EXPECT_EQ(bd.GetMg(), mg);
  EXPECT_EQ(bd.GetProjection(), 3);
  // The view's matrix times its inverse must leave no offset.
  ExpectNear((bd.GetMg() * bd.GetMi()).off, Vector());
}

// Draws one line per pass, at its own origin; a hidden one skips the object pass.
class PassProbe : public ObjectData {
 public:
  LONG Draw(BaseObject* op, LONG pass, BaseDraw* bd, BaseDrawHelp* bh) override {
    // The pass number becomes the line's length, so a record shows which pass the object was told,
    // next to the pass the view recorded.
    bd->DrawLine(Vector(), Vector(pass, 0, 0), 0);
    EXPECT_EQ(bh->GetMg(), op->GetMg());
    // The line is drawn before the skip is returned. A hidden object therefore still shows up in
    // the object pass and is missing only from the handles.
    return op->GetEditorMode() == MODE_OFF && pass == DRAWPASS_OBJECT ? DRAWRESULT_SKIP : DRAWRESULT_OK;
  }
};

TEST(BaseDraw, ADocumentDrawSkipsTheHandlesOfObjectsThatSkipTheirObjectPass) {
  constexpr LONG kProbe = 1399701;
  // The types named here are tied to the scope object, so it has to be declared before the
  // registration and live through the test.
  hostkit::NodeTypeScope types({kProbe});
  ASSERT_TRUE(hostkit::RegisterTestType(kProbe, hostimpl::NodeKind::Object, hostkit::AllocData<PassProbe>));
  hostkit::DocFixture f;
  BaseObject* a = f.Add(kProbe, "a");
  BaseObject* hidden = f.Add(kProbe, "hidden", a);
  BaseObject* b = f.Add(kProbe, "b");
  f.Add(Onull, "plain", b);
  // Each object gets its own x, which later tells whose line a record is. The plain null draws no
  // line.
  a->SetMg(MatrixMove(Vector(1, 0, 0)));
  hidden->SetMg(MatrixMove(Vector(2, 0, 0)));
  b->SetMg(MatrixMove(Vector(3, 0, 0)));
  hostkit::SetParam(hidden, ID_BASEOBJECT_VISIBILITY_EDITOR, GeData(LONG(MODE_OFF)));

  BaseDraw bd;
  hostkit::DrawDocument(f.doc(), bd);
  std::vector<std::pair<Real, LONG>> drawn;  // where, in which pass
  for (const hostimpl::DrawRecord& r : hostkit::Drawn(bd, hostimpl::DrawKind::Line)) {
    EXPECT_EQ(r.points[1].x, Real(r.pass));
    drawn.emplace_back(hostkit::WorldPoints(bd, r)[0].x, r.pass);
  }
  // The object pass runs over the whole tree, parents before children, before the handle pass
  // begins. The second pass lacks x 2, the object that answered with a skip.
  const std::vector<std::pair<Real, LONG>> expected = {
      {1, DRAWPASS_OBJECT}, {2, DRAWPASS_OBJECT}, {3, DRAWPASS_OBJECT}, {1, DRAWPASS_HANDLES}, {3, DRAWPASS_HANDLES}};
  EXPECT_EQ(drawn, expected);
}

TEST(BaseDraw, DrawParametersAreKeptStampedAndCleared) {
  BaseDraw bd;
  // A parameter that was not set reads as an empty value, and the reset at the end brings this
  // back.
  EXPECT_EQ(bd.GetDrawParam(DRAW_PARAMETER_ALPHA_THRESHOLD).GetType(), DA_NIL);
  bd.SetDrawParam(DRAW_PARAMETER_ALPHA_THRESHOLD, GeData(Real(0.0001)));
  bd.SetDrawParam(DRAW_PARAMETER_DEPTH_MODE, GeData(LONG(2)));
  bd.SetDrawParam(DRAW_PARAMETER_DEPTH_MODE, GeData(LONG(3)));
  bd.DrawPoint(Vector());
  EXPECT_DOUBLE_EQ(bd.GetDrawParam(DRAW_PARAMETER_ALPHA_THRESHOLD).GetReal(), 0.0001);
  const hostimpl::DrawRecord& r = hostimpl::DrawRecords(bd).back();
  // Three calls leave two entries, because setting the depth mode again replaces its value.
  ASSERT_EQ(r.parameters.size(), 2u);
  EXPECT_EQ(r.parameters[1].first, DRAW_PARAMETER_DEPTH_MODE);
  EXPECT_EQ(r.parameters[1].second.GetLong(), 3);
  hostimpl::ResetDrawState(bd);
  EXPECT_EQ(bd.GetDrawParam(DRAW_PARAMETER_DEPTH_MODE).GetType(), DA_NIL);
}

// A camera at the origin looking along +z on a 20 x 20 view: focal 20 pixels.
BaseDraw* SmallView(BaseDraw& bd) {
  hostimpl::ViewCamera cam;
  // Only the size is changed; matrix and lens keep the defaults of ViewCamera.
  cam.width = cam.height = 20;
  hostimpl::SetViewCamera(bd, cam);
  return &bd;
}

TEST(RasterizeDrawing, TexelsBlendByTheirAlphaOverWhatLiesBehind) {
  BaseDraw bd;
  SmallView(bd);
  // A 2 x 1 texture: left texel red and opaque, right texel green at alpha 51 (0.2), over a blue quad.
  BaseBitmap tex;
  ASSERT_EQ(tex.Init(2, 1, 24), IMAGERESULT_OK);
  BaseBitmap* alpha = tex.AddChannel(TRUE, TRUE);
  tex.SetPixel(0, 0, 255, 0, 0);
  tex.SetPixel(1, 0, 0, 255, 0);
  tex.SetAlphaPixel(alpha, 0, 0, 255);
  tex.SetAlphaPixel(alpha, 1, 0, 51);
  BaseBitmap blue;
  ASSERT_EQ(blue.Init(1, 1, 24), IMAGERESULT_OK);
  blue.SetPixel(0, 0, 0, 0, 255);
  // The quad fills the view at depth 10: half width 10 pixels is 5 units.
  const Vector corners[4] = {Vector(-5, 5, 10), Vector(-5, -5, 10), Vector(5, -5, 10), Vector(5, 5, 10)};
  const Vector uvs[4] = {Vector(0, 0, 0), Vector(0, 1, 0), Vector(1, 1, 0), Vector(1, 0, 0)};
  // The blue quad goes first. Both quads lie at the same depth, so the one drawn later has to end
  // up on top.
  bd.DrawTexture(&blue, corners, nullptr, nullptr, uvs, 4, 12, 0);
  bd.DrawTexture(&tex, corners, nullptr, nullptr, uvs, 4, 12, 0);
  BaseBitmap out;
  ASSERT_TRUE(hostimpl::RasterizeDrawing(bd, &out));
  ASSERT_EQ(out.GetBw(), 20);
  UWORD r, g, b;
  out.GetPixel(5, 10, &r, &g, &b);
  // The output's alpha is not under test, so both sides carry a fixed 0 in its place.
  EXPECT_EQ(Rgba({r, g, b, 0}), Rgba({255, 0, 0, 0}));
  out.GetPixel(14, 10, &r, &g, &b);
  // Green at alpha 51 / 255 = 0.2 gives 51, and the blue behind keeps 0.8 * 255 = 204.
  EXPECT_EQ(Rgba({r, g, b, 0}), Rgba({0, 51, 204, 0}));
}

TEST(RasterizeDrawing, LinesHandlesAndTransparencyTakeThePenAndNothingBehindTheCameraDraws) {
  BaseDraw bd;
  SmallView(bd);
  bd.SetPen(Vector(1, 1, 1));
  bd.DrawLine(Vector(-1, 0, 2), Vector(1, 0, 2), 0);  // screen x 0.0 to 19.0 on row 9.5
  bd.DrawLine(Vector(0, 0, -1), Vector(0, 1, -1), 0);  // behind the camera
  // Transparency and pen are set after the lines, so they apply to the handle alone.
  bd.SetTransparency(-128);
  bd.SetPen(Vector(0, 1, 0));
  bd.DrawHandle(Vector(0.2, 0.2, 1), 1, 0);  // pixel (13.5, 5.5): the 3 x 3 around (14, 6)
  BaseBitmap out;
  ASSERT_TRUE(hostimpl::RasterizeDrawing(bd, &out));
  LONG lit = 0;
  for (LONG y = 0; y < 20; ++y)
    for (LONG x = 0; x < 20; ++x) {
      UWORD r, g, b;
      out.GetPixel(x, y, &r, &g, &b);
      // Counts the pixels that are not black. A stray pixel from the line behind the camera would
      // push the total above 29.
      if (r || g || b) ++lit;
    }
  UWORD r, g, b;
  out.GetPixel(7, 10, &r, &g, &b);
  EXPECT_EQ(Rgba({r, g, b, 0}), Rgba({255, 255, 255, 0}));
  // Column 13, row 7 is a corner of the 3 x 3 block, which covers columns 13 to 15 and rows 5 to
  // 7. Over black, a transparency of -128 leaves 127 of the pen's 255.
  out.GetPixel(13, 7, &r, &g, &b);
  EXPECT_EQ(Rgba({r, g, b, 0}), Rgba({0, 127, 0, 0}));
  EXPECT_EQ(lit, 20 + 9);  // one row of the line and the 3 x 3 handle
}

}  // namespace
