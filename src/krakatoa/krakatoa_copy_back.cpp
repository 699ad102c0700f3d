#include "krakatoa/krakatoa_copy_back.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

float RemapDepth(float v, const RayCamera& camera) {
  // A zero-width range is a step: everything past the sharp zone is fully out of focus.
  if (v > camera.rearStart) {
    const double width = camera.rearEnd - camera.rearStart;
    return width != 0.0 ? float(std::min((v - camera.rearStart) / width, 1.0)) : 1.0f;
  }
  if (v < camera.frontEnd) {
    const double width = camera.frontEnd - camera.frontStart;
    return width != 0.0 ? float(std::min(1.0 - (v - camera.frontStart) / width, 1.0)) : 1.0f;
  }
  return 0.0f;
}

bool CopyImageToBuffer(const RayCamera* camera, VPBuffer* buffer, const Krakatoa_Renderer& renderer, LONG left,
                       LONG top, LONG right, LONG bottom, LONG lineWidth, LONG borderX, LONG borderY, LONG kind,
                       bool replace) {
  if (!buffer) return true;
  const LONG ch = buffer->GetCpp();
  if (lineWidth < 1) return true;
  std::unique_ptr<SReal[]> line(new (std::nothrow) SReal[std::size_t(ch) * std::size_t(lineWidth)]);
  if (!line) return false;
  const LLONG w = LLONG(right) - 2 * LLONG(borderX) + 1, h = LLONG(bottom) - 2 * LLONG(borderY) + 1;
  if (w < 1 || h < 1) return true;
  const bool over = ch == 4 && !replace;
  const KrakatoaImageStore& store = renderer.GetStore(kind);
  const bool depth = kind == kKrakatoaZDepth && camera;
  for (LONG y = top; y <= bottom; ++y) {
    const LLONG r = LLONG(y) - top - borderY;
    if (r < 0 || r >= h) continue;
    if (!buffer->GetLine(left, y, lineWidth, line.get())) continue;
    for (LONG x = left; x <= right && x - left < lineWidth; ++x) {
      const LLONG c = LLONG(x) - left - borderX;
      if (c < 0 || c >= w) continue;
      const LLONG index = r * w + c;
      if (index > LLONG(0xffffffffu)) continue;
      // The components as the renderer gives them (0 for an absent pixel), read in one lookup.
      const KrakatoaPixel* k = store.Find(std::uint32_t(index));
      const KrakatoaPixel none;
      const KrakatoaPixel& p = k ? *k : none;
      const float comp[7] = {p.r, p.g, p.b, (p.ra + p.ga + p.ba) * 0.33333334f, p.ra, p.ga, p.ba};
      SReal* px = line.get() + std::size_t(x - left) * std::size_t(ch);
      if (over) {
        const float a = comp[3];
        if (!(a > 0.0f)) continue;
        for (int j = 0; j < 3; ++j) px[j] = (1.0f - comp[4 + j]) * px[j] + comp[j];
        px[3] = (1.0f - a) * px[3] + a;
      } else {
        const bool remap = depth && comp[3] > 0.0f;
        for (LONG j = 0; j < ch; ++j) {
          const float v = j < 7 ? comp[j] : 0.0f;
          px[j] = remap ? RemapDepth(v, *camera) : v;
        }
      }
    }
    buffer->SetLine(left, y, lineWidth, line.get());
  }
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
