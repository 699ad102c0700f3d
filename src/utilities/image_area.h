// @brief A user area that shows one picture file, optionally widened by a white margin on the right.
#pragma once

#include "host/base_bitmap.h"
#include "host/ge_user_area.h"
#include "host/string_types.h"
#include "host/types.h"

class ImageArea : public GeUserArea {
 public:
  // alpha above 0 draws with the picture's alpha (mode 256), else plainly (mode 0).
  ImageArea(const Filename& file, ULONG extraWidth, ULONG alpha);
  ~ImageArea() override;

  Bool Init() override;
  Bool GetMinSize(LONG& w, LONG& h) override;
  void DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer& msg) override;

  const BaseBitmap* Bitmap() const { return bitmap_; }

 private:
  Filename file_;
  ULONG alpha_ = 0;
  ULONG extraWidth_ = 0;
  BaseBitmap* bitmap_ = nullptr;
};
