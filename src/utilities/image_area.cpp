/*
 * Loads a picture into an owned bitmap, with a white strip on its right if extra width is asked
 * for, and reports its size and draws it for the dialog. Init fills the bitmap; GetMinSize and
 * DrawMsg only read it and cope with an empty one.
 */
#include "utilities/image_area.h"

#include "host/file_system.h"

ImageArea::ImageArea(const Filename& file, ULONG extraWidth, ULONG alpha)
    : file_(file), alpha_(alpha), extraWidth_(extraWidth), bitmap_(BaseBitmap::Alloc()) {}

ImageArea::~ImageArea() { BaseBitmap::Free(bitmap_); }

Bool ImageArea::Init() {
  // Still TRUE: the area then measures 0 by 0 and draws just its white background.
  if (!GeFExist(file_) || bitmap_ == nullptr) return TRUE;
  if (extraWidth_ == 0) {
    bitmap_->Init(file_);
    return TRUE;
  }
  BaseBitmap* picture = BaseBitmap::Alloc();
  if (picture != nullptr && picture->Init(file_) == IMAGERESULT_OK) {
    const LONG w = picture->GetBw(), h = picture->GetBh();
    if (bitmap_->Init(w + LONG(extraWidth_), h, picture->GetBt() == 32 ? 32 : 24) == IMAGERESULT_OK) {
      // Without this the columns right of the copied picture would keep whatever Init left there.
      bitmap_->Clear(255, 255, 255);
      picture->CopyPartTo(bitmap_, 0, 0, w, h);
    }
  }
  BaseBitmap::Free(picture);
  return TRUE;
}

Bool ImageArea::GetMinSize(LONG& w, LONG& h) {
  w = bitmap_ ? bitmap_->GetBw() : 0;
  h = bitmap_ ? bitmap_->GetBh() : 0;
  return TRUE;
}

void ImageArea::DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer&) {
  OffScreenOn(x1, y1, x2 - x1, y2 - y1);
  DrawSetPen(Vector(1, 1, 1));
  DrawRectangle(x1, y1, x2, y2);
  if (bitmap_ == nullptr || bitmap_->GetBw() == 0) return;
  const LONG w = bitmap_->GetBw(), h = bitmap_->GetBh();
  DrawBitmap(bitmap_, 0, 0, w, h, 0, 0, w, h, alpha_ > 0 ? 256 : 0);
}
