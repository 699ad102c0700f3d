#include "krakatoa/krakatoa_copy_back.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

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

namespace {

// Row y's pixels from column x on, in the host's own memory when its buffer lays them out there;
// null where only its line calls reach them.
SReal* HostRow(VPBuffer& buffer, LONG x, LONG y, LONG count) {
  const LONG ch = buffer.GetCpp();
  if (x < 0 || y < 0 || y >= buffer.GetBh() || LLONG(x) + count > buffer.GetBw()) return nullptr;
  const std::size_t at = (std::size_t(y) * std::size_t(buffer.GetBw()) + std::size_t(x)) * std::size_t(ch);
  std::vector<SReal>& pixels = buffer.Pixels();
  return at + std::size_t(count) * std::size_t(ch) <= pixels.size() ? pixels.data() + at : nullptr;
}

// Stored pixels [c0, c1) of the row starting at `index` into the host pixels from `px` on.
void CopyRow(const KrakatoaImageStore& store, LLONG index, LLONG c0, LLONG c1, SReal* px, LONG ch, bool over,
             const RayCamera* depthCamera) {
  if (over) {
    for (LLONG c = c0; c < c1; ++c, px += ch) {
      const KrakatoaPixel* k = store.Find(std::uint32_t(index + c));
      if (!k) continue;  // alpha 0: the host's pixel stays
      const float a = (k->ra + k->ga + k->ba) * 0.33333334f;
      if (!(a > 0.0f)) continue;
      px[0] = (1.0f - k->ra) * px[0] + k->r;
      px[1] = (1.0f - k->ga) * px[1] + k->g;
      px[2] = (1.0f - k->ba) * px[2] + k->b;
      px[3] = (1.0f - a) * px[3] + a;
    }
    return;
  }
  const KrakatoaPixel none;
  for (LLONG c = c0; c < c1; ++c, px += ch) {
    const KrakatoaPixel* k = store.Find(std::uint32_t(index + c));
    const KrakatoaPixel& p = k ? *k : none;
    const float comp[7] = {p.r, p.g, p.b, (p.ra + p.ga + p.ba) * 0.33333334f, p.ra, p.ga, p.ba};
    const bool remap = depthCamera && comp[3] > 0.0f;
    for (LONG j = 0; j < ch; ++j) {
      const float v = j < 7 ? comp[j] : 0.0f;
      px[j] = remap ? RemapDepth(v, *depthCamera) : v;
    }
  }
}

}  // namespace

bool CopyImageToBuffer(const RayCamera* camera, VPBuffer* buffer, const Krakatoa_Renderer& renderer, LONG left,
                       LONG top, LONG right, LONG bottom, LONG lineWidth, LONG borderX, LONG borderY, LONG kind,
                       bool replace) {
  if (!buffer) return true;
  const LONG ch = buffer->GetCpp();
  if (lineWidth < 1) return true;
  std::unique_ptr<SReal[]> line;
  const LLONG w = LLONG(right) - 2 * LLONG(borderX) + 1, h = LLONG(bottom) - 2 * LLONG(borderY) + 1;
  if (w < 1 || h < 1) return true;
  const bool over = ch == 4 && !replace;
  const KrakatoaImageStore& store = renderer.GetStore(kind);
  const RayCamera* depthCamera = kind == kKrakatoaZDepth ? camera : nullptr;
  // Stored columns c of a row land on host column left + borderX + c, inside the line and the
  // rectangle; indices past 32 bits have no pixel.
  const LLONG c0 = std::max<LLONG>(0, -LLONG(borderX));
  const LLONG cEnd = std::min({w, LLONG(lineWidth) - borderX, LLONG(right) - left + 1 - borderX});
  for (LONG y = top; y <= bottom; ++y) {
    const LLONG r = LLONG(y) - top - borderY;
    if (r < 0 || r >= h) continue;
    const LLONG index = r * w;
    const LLONG c1 = std::min(cEnd, LLONG(0xffffffffu) - index + 1);
    if (SReal* row = HostRow(*buffer, left, y, lineWidth)) {
      if (c0 < c1) CopyRow(store, index, c0, c1, row + std::size_t(c0 + borderX) * std::size_t(ch), ch, over, depthCamera);
      continue;
    }
    if (!line) {
      line.reset(new (std::nothrow) SReal[std::size_t(ch) * std::size_t(lineWidth)]);
      if (!line) return false;
    }
    if (!buffer->GetLine(left, y, lineWidth, line.get())) continue;
    if (c0 < c1)
      CopyRow(store, index, c0, c1, line.get() + std::size_t(c0 + borderX) * std::size_t(ch), ch, over, depthCamera);
    buffer->SetLine(left, y, lineWidth, line.get());
  }
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
