#include "krakatoa/krakatoa_copy_back.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// `n` stored pixels over four host channels each. A pixel's new value is made whole before it is
// written, so the stores do not make the stored pixel be read again.
void OverRun(const KrakatoaPixel* k, std::size_t n, SReal* px) {
  // Both images are read as streams, yet the memory is asked for them a stretch ahead: left to
  // itself it answers one line after another and the copy waits on each.
  constexpr std::size_t kAhead = 64;
  for (const KrakatoaPixel* end = k + n; k != end; ++k, px += 4) {
    __builtin_prefetch(k + kAhead);
    __builtin_prefetch(px + 4 * kAhead, 1);
    const KrakatoaPixel p = *k;
    const float a = (p.ra + p.ga + p.ba) * 0.33333334f;
    if (!(a > 0.0f)) continue;  // alpha 0: the host's pixel stays
    const float alpha[4] = {p.ra, p.ga, p.ba, a}, colour[4] = {p.r, p.g, p.b, a};
    float out[4];
    for (int j = 0; j < 4; ++j) out[j] = (1.0f - alpha[j]) * px[j] + colour[j];
    std::memcpy(px, out, sizeof out);
  }
}

// `n` stored pixels (absent ones where `k` is null) replacing the host's `ch` channels each.
void ReplaceRun(const KrakatoaPixel* k, std::size_t n, SReal* px, LONG ch, const RayCamera* depthCamera) {
  const std::size_t width = std::size_t(ch);
  if (!k) {
    // An absent pixel is 0 in every channel, remapped or not.
    std::fill(px, px + n * width, 0.0f);
    return;
  }
  for (const KrakatoaPixel* end = k + n; k != end; ++k, px += width) {
    const KrakatoaPixel& p = *k;
    const float comp[7] = {p.r, p.g, p.b, (p.ra + p.ga + p.ba) * 0.33333334f, p.ra, p.ga, p.ba};
    const bool remap = depthCamera && comp[3] > 0.0f;
    for (std::size_t j = 0; j < width; ++j) {
      const float v = j < 7 ? comp[j] : 0.0f;
      px[j] = remap ? RemapDepth(v, *depthCamera) : v;
    }
  }
}

// Stored pixels [c0, c1) of the row starting at `index` into the host pixels from `px` on, a run
// of pixels alike in presence at a time.
void CopyRow(const KrakatoaImageStore& store, LLONG index, LLONG c0, LLONG c1, SReal* px, LONG ch, bool over,
             const RayCamera* depthCamera) {
  if (ch < 1) return;  // nothing to write
  for (LLONG c = c0; c < c1;) {
    std::size_t run = 0;
    const KrakatoaPixel* k = store.FindRun(std::uint32_t(index + c), std::size_t(c1 - c), run);
    if (over) {
      if (k) OverRun(k, run, px);  // absent: alpha 0, the host's pixels stay
    } else {
      ReplaceRun(k, run, px, ch, depthCamera);
    }
    c += LLONG(run);
    px += run * std::size_t(ch);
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
