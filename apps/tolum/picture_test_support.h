// The pictures a tolum run writes, read back pixel by pixel.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "host/base_bitmap.h"

namespace tolum_process {

// Red, green and blue of each pixel, row by row; empty when the file cannot be read.
struct Picture {
  LONG w = 0, h = 0;
  std::vector<UWORD> rgb;
  const UWORD* At(LONG x, LONG y) const { return &rgb[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3]; }
};

inline Picture LoadPicture(const std::filesystem::path& file) {
  Picture p;
  BaseBitmap* b = BaseBitmap::Alloc();
  if (b->Init(Filename(file.string().c_str())) == IMAGERESULT_OK) {
    p.w = b->GetBw();
    p.h = b->GetBh();
    p.rgb.reserve(std::size_t(p.w) * std::size_t(p.h) * 3);
    for (LONG y = 0; y < p.h; ++y)
      for (LONG x = 0; x < p.w; ++x) {
        UWORD c[3];
        b->GetPixel(x, y, &c[0], &c[1], &c[2]);
        p.rgb.insert(p.rgb.end(), c, c + 3);
      }
  }
  BaseBitmap::Free(b);
  return p;
}

}  // namespace tolum_process
