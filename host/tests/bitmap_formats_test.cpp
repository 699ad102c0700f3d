/*
 * Writes tiny JPEG and TIFF pictures to disk and loads them back through BaseBitmap::Init. The
 * good files, the damaged ones and the mutants all grow from the one kRgb table, written by
 * WriteJpeg and WriteTiff into a temporary directory. The tests go from whole files, whose pixels
 * are compared, to files cut or patched by hand, to 800 generated mutants. A failed load has to
 * leave a bitmap of width 0.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <tiffio.h>

#include "host/base_bitmap.h"
#include "hostkit/mutation.h"
#include "hostkit/picture_files.h"

namespace {

namespace fs = std::filesystem;

fs::path Temp(const std::string& name) {
  // The process id in the directory name keeps test processes that run side by side from
  // overwriting each other's files.
  const fs::path dir = fs::path(::testing::TempDir()) / ("bitmap_formats_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / name;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A 4 x 2 picture: red, green, blue, white over black, grey, yellow, cyan.
const unsigned char kRgb[8][3] = {{255, 0, 0}, {0, 255, 0},     {0, 0, 255},   {255, 255, 255},
                                  {0, 0, 0},   {128, 128, 128}, {255, 255, 0}, {0, 255, 255}};

fs::path WriteJpeg(const std::string& name, bool progressive) {
  const fs::path p = Temp(name);
  EXPECT_TRUE(hostkit::WriteJpeg(p, 4, 2, &kRgb[0][0], progressive));
  return p;
}

fs::path WriteTiff(const std::string& name, bool alpha, uint16_t compression) {
  // Sized for four samples per pixel. Without alpha the stride is 3 and just the first 24 bytes
  // are filled.
  unsigned char pixels[8 * 4];
  const int samples = alpha ? 4 : 3;
  for (int i = 0; i < 8; ++i) {
    for (int c = 0; c < 3; ++c) pixels[i * samples + c] = kRgb[i][c];
    // Alpha follows the column: 0, 60, 120, 180. Column 0 is fully transparent, yet its colours
    // must load unchanged, so a loader that multiplied colour by alpha would fail.
    if (alpha) pixels[i * samples + 3] = static_cast<unsigned char>(60 * (i % 4));
  }
  const fs::path p = Temp(name);
  EXPECT_TRUE(hostkit::WriteTiff(p, 4, 2, pixels, alpha, compression));
  return p;
}

TEST(BitmapFormats, JpegAndTiffLoadTheirPixels) {
  struct Case {
    fs::path file;
    // Allowed difference per channel. JPEG is lossy and gets 8 levels; TIFF, plain or LZW, must be
    // exact.
    int tolerance;
    bool alpha;
  };
  const Case cases[] = {
      {WriteJpeg("baseline.jpg", false), 8, false},
      {WriteJpeg("progressive.jpg", true), 8, false},
      {WriteTiff("plain.tif", false, COMPRESSION_NONE), 0, false},
      {WriteTiff("packed.tif", false, COMPRESSION_LZW), 0, false},
      {WriteTiff("alpha.tif", true, COMPRESSION_NONE), 0, true},
  };
  for (const Case& c : cases) {
    BaseBitmap bmp;
    ASSERT_EQ(bmp.Init(Filename(c.file)), IMAGERESULT_OK) << c.file;
    ASSERT_EQ(bmp.GetBw(), 4) << c.file;
    ASSERT_EQ(bmp.GetBh(), 2) << c.file;
    EXPECT_EQ(bmp.GetChannelCount(), c.alpha ? 1 : 0) << c.file;
    for (int i = 0; i < 8; ++i) {
      UWORD r = 0, g = 0, b = 0;
      // Index i runs row by row: i = 5 reads x = 1, y = 1, the grey pixel.
      bmp.GetPixel(i % 4, i / 4, &r, &g, &b);
      EXPECT_NEAR(r, kRgb[i][0], c.tolerance) << c.file << " pixel " << i;
      EXPECT_NEAR(g, kRgb[i][1], c.tolerance) << c.file << " pixel " << i;
      EXPECT_NEAR(b, kRgb[i][2], c.tolerance) << c.file << " pixel " << i;
    }
  }
}

TEST(BitmapFormats, DamagedPicturesFailAndLeaveTheBitmapEmpty) {
  const std::string jpeg = Read(WriteJpeg("whole.jpg", false));
  const std::string tiff = Read(WriteTiff("whole.tif", false, COMPRESSION_LZW));
  auto write = [](const std::string& name, const std::string& bytes) {
    const fs::path p = Temp(name);
    // The unnamed stream closes at the end of the statement, so the bytes are on disk before the
    // path is used.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  // Width 65000 in the frame header (SOF0 after the tables) over a few bytes of data.
  std::string huge = jpeg;
  const std::size_t sof = huge.find("\xFF\xC0", 0, 2);
  ASSERT_NE(sof, std::string::npos);
  // Width sits 7 bytes after the marker: marker 2, length 2, precision 1, height 2. It is
  // big-endian, so FD E8 is 253 * 256 + 232 = 65000.
  huge[sof + 7] = '\xFD';
  huge[sof + 8] = '\xE8';
  const struct {
    fs::path file;
    LONG result;
  } cases[] = {
      {write("cut.jpg", jpeg.substr(0, jpeg.size() / 2)), IMAGERESULT_FILESTRUCTURE},
      {write("head.jpg", jpeg.substr(0, 20)), IMAGERESULT_FILESTRUCTURE},
      {write("wide.jpg", huge), IMAGERESULT_OUTOFMEMORY},
      {write("cut.tif", tiff.substr(0, tiff.size() - 30)), IMAGERESULT_FILESTRUCTURE},
      {write("head.tif", tiff.substr(0, 8)), IMAGERESULT_FILESTRUCTURE},
  };
  for (const auto& c : cases) {
    BaseBitmap bmp;
    EXPECT_EQ(bmp.Init(Filename(c.file)), c.result) << c.file;
    EXPECT_EQ(bmp.GetBw(), 0) << c.file;
  }
}

TEST(BitmapFormats, AnyBytesGiveAPictureOrOneResult) {
  const std::vector<std::string> corpus = {Read(WriteJpeg("m.jpg", false)), Read(WriteJpeg("mp.jpg", true)),
                                           Read(WriteTiff("m.tif", false, COMPRESSION_LZW)),
                                           Read(WriteTiff("ma.tif", true, COMPRESSION_NONE))};
  const fs::path file = Temp("mutant");
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 800; ++i) {
    // A negative value runs all mutants; otherwise the one with that index runs alone, which is
    // why the failures below print i.
    if (only >= 0 && i != only) continue;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << hostkit::Mutant(corpus, 62, i);
    BaseBitmap bmp;
    const LONG res = bmp.Init(Filename(file));
    if (res == IMAGERESULT_OK) {
      EXPECT_GT(bmp.GetBw(), 0) << i;
    } else {
      EXPECT_EQ(bmp.GetBw(), 0) << i;
    }
  }
}

}  // namespace
