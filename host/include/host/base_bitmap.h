// Host bitmaps in memory: 8-bit RGB pixels with an optional alpha channel, PNG, JPEG and TIFF load, PNG save,
// and a small canvas (GeClipMap) that fills rectangles and writes text into a bitmap.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/string_types.h"
#include "host/types.h"

// Results of Init, Save and the canvas's Init.
constexpr LONG IMAGERESULT_OK = 1;
constexpr LONG IMAGERESULT_NOTEXISTING = -1;  // no such file
constexpr LONG IMAGERESULT_WRONGTYPE = 2;     // a format or depth this host cannot handle (yet)
constexpr LONG IMAGERESULT_OUTOFMEMORY = 3;   // sizes that are zero, negative or too large
constexpr LONG IMAGERESULT_FILEERROR = 4;     // the file cannot be read or written
constexpr LONG IMAGERESULT_FILESTRUCTURE = 5;  // a damaged file

// File formats of Save.
constexpr LONG FILTER_PNG = 1;

class BaseBitmap;

namespace hostimpl {

// Text written into a bitmap. The pixels only show a block per character; the text itself is kept
// here so that tests can read what was written.
struct BitmapText {
  LONG x = 0, y = 0;
  std::string text;
  LONG r = 0, g = 0, b = 0, a = 255;
};

const std::vector<BitmapText>& BitmapTexts(const BaseBitmap& bmp);

}  // namespace hostimpl

class BaseBitmap {
 public:
  BaseBitmap();
  ~BaseBitmap();
  BaseBitmap(const BaseBitmap&) = delete;
  BaseBitmap& operator=(const BaseBitmap&) = delete;

  // Empty bitmaps on the host allocator; Free accepts null and clears the pointer.
  static BaseBitmap* Alloc();
  static void Free(BaseBitmap*& bmp);

  // Black pixels; depth 24 or 32 (32 brings the internal alpha channel, opaque). On failure the
  // bitmap is left empty (0 x 0).
  LONG Init(LONG width, LONG height, LONG depth = 24, LONG flags = 0);
  // Loads an image file: PNG, JPEG (baseline and progressive) or TIFF (what libtiff reads as RGBA,
  // oriented top-left); other formats answer IMAGERESULT_WRONGTYPE. A failed load
  // leaves the bitmap empty.
  LONG Init(const Filename& name, LONG frame = -1, Bool* ismovie = nullptr);
  // Writes RGB, or RGBA when the bitmap has an alpha channel, replacing the file only once complete;
  // IMAGERESULT_FILEERROR leaves the system's reason in errno.
  LONG Save(const Filename& name, LONG format = FILTER_PNG) const;

  LONG GetBw() const { return width_; }
  LONG GetBh() const { return height_; }
  // Bits per pixel: 24, 32, or 8 for an alpha channel.
  LONG GetBt() const { return depth_; }

  // Out-of-range coordinates are ignored on write and read as black; values are clamped to 0..255.
  void SetPixel(LONG x, LONG y, LONG r, LONG g, LONG b);
  void GetPixel(LONG x, LONG y, UWORD* r, UWORD* g, UWORD* b) const;
  void Clear(LONG r, LONG g, LONG b);

  // The alpha channel is owned by the bitmap; a second AddChannel answers the same one.
  BaseBitmap* AddChannel(Bool internal = TRUE, Bool straight = TRUE);
  BaseBitmap* GetInternalChannel() const { return alpha_.get(); }
  LONG GetChannelCount() const { return alpha_ ? 1 : 0; }
  void SetAlphaPixel(BaseBitmap* channel, LONG x, LONG y, LONG value);
  // 255 when there is no channel.
  void GetAlphaPixel(BaseBitmap* channel, LONG x, LONG y, UWORD* value) const;

  // Copies of the whole bitmap or of a region; null when the region does not lie inside the bitmap.
  BaseBitmap* GetClone() const;
  BaseBitmap* GetClonePart(LONG x, LONG y, LONG w, LONG h) const;
  // Makes dst an exact copy (size, depth, alpha, texts).
  Bool CopyTo(BaseBitmap* dst) const;
  // Copies the region (x, y, w, h) to dst's top-left corner, clipped to both bitmaps.
  Bool CopyPartTo(BaseBitmap* dst, LONG x, LONG y, LONG w, LONG h) const;
  // Scales the whole bitmap into dst's size (bilinear; nearest pixel with sample), colours times
  // intens / 256; the alpha channel follows when both have one. dst is always filled, so nprop
  // changes nothing.
  void ScaleIt(BaseBitmap* dst, LONG intens, Bool sample, Bool nprop) const;

 private:
  friend class GeClipMap;
  friend const std::vector<hostimpl::BitmapText>& hostimpl::BitmapTexts(const BaseBitmap&);
  LONG Channels() const { return depth_ == 8 ? 1 : 3; }
  Bool Inside(LONG x, LONG y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  void Reset();
  // depth 8 makes an alpha channel.
  LONG Allocate(LONG width, LONG height, LONG depth);
  void CopyInto(BaseBitmap& dst) const;

  LONG width_ = 0, height_ = 0, depth_ = 0;
  std::vector<UCHAR> pixels_;  // RGB rows, or one byte per pixel for an alpha channel
  std::unique_ptr<BaseBitmap> alpha_;
  std::vector<hostimpl::BitmapText> texts_;
};

// A drawing surface over a 32-bit bitmap. Colours carry an alpha that is written, not blended.
class GeClipMap {
 public:
  GeClipMap();
  ~GeClipMap();
  GeClipMap(const GeClipMap&) = delete;
  GeClipMap& operator=(const GeClipMap&) = delete;

  static GeClipMap* Alloc();
  static void Free(GeClipMap*& map);

  // bits 24 or 32; the bitmap is cleared to black, transparent.
  LONG Init(LONG width, LONG height, LONG bits = 32);
  void BeginDraw() {}
  void EndDraw() {}
  LONG GetBw() const { return bmp_.GetBw(); }
  LONG GetBh() const { return bmp_.GetBh(); }
  BaseBitmap* GetBitmap() { return &bmp_; }

  void SetColor(LONG r, LONG g, LONG b, LONG a = 255);
  // Corners included.
  void FillRect(LONG x1, LONG y1, LONG x2, LONG y2);
  // Every character takes a cell of TextWidth / length pixels; printed characters fill a block of it.
  void TextAt(LONG x, LONG y, const String& text);
  LONG TextWidth(const String& text) const;
  LONG TextHeight() const;

 private:
  void Put(LONG x, LONG y);
  BaseBitmap bmp_;
  LONG r_ = 0, g_ = 0, b_ = 0, a_ = 255;
};
