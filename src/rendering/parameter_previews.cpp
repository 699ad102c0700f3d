/*
 * Draws the black-body bar by building a colour table from the settings and filling the bitmap
 * column by column; the caller owns the bitmap it gets.
 */
#include "rendering/parameter_previews.h"

#include "core/blackbody.h"
#include "host/base_bitmap.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

BaseBitmap* DrawBlackbodyPreview(LONG width, LONG height, const BlackbodyPreviewSettings& s) {
  BlackbodyColorTable table;
  table.minimum = 300.0;
  table.maximum = 10000.0;
  table.step = 5.0;
  table.Build(s.temperatureScale, s.white, s.colorSystem, s.adapt, s.gamma);
  BaseBitmap* bmp = BaseBitmap::Alloc();
  if (!bmp) return nullptr;
  if (bmp->Init(width, height, 24) != IMAGERESULT_OK) {
    BaseBitmap::Free(bmp);
    return nullptr;
  }
  // Keeps a bar one pixel wide from dividing by zero. At width 200, column 199 gives x / span = 1,
  // the upper end.
  const double span = width > 1 ? double(width - 1) : 1.0;
  for (LONG x = 0; x < width; ++x) {
    const Vec3D<double> c = table.Lookup(300.0 + x / span * 9700.0 * s.rangeScale);
    for (LONG y = 0; y < height; ++y) bmp->SetPixel(x, y, LONG(c.x * 255.0), LONG(c.y * 255.0), LONG(c.z * 255.0));
  }
  return bmp;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
