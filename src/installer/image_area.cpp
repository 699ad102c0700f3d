/*
 * Shows numbered pictures from one folder, one per timer call. Load replaces the bitmap's content
 * only when the numbered file exists, and DrawMsg draws whatever the bitmap then holds. Timer
 * shows index_ first and moves it on afterwards, unless Restart has set hold_.
 */
#include "installer/image_area.h"

#include <string>

#include "host/file_system.h"

ImageAreaDyn::ImageAreaDyn(const Filename& folder, ULONG extraWidth, ULONG tif)
    : folder_(folder), tif_(tif), extraWidth_(extraWidth), bitmap_(BaseBitmap::Alloc()) {}

ImageAreaDyn::~ImageAreaDyn() { BaseBitmap::Free(bitmap_); }

Filename ImageAreaDyn::PictureFile(ULONG number) const {
  return folder_ + Filename(std::filesystem::path("image_" + std::to_string(number) + (tif_ != 0 ? ".tif" : ".jpg")));
}

void ImageAreaDyn::Load(ULONG number) {
  if (!GeFExist(folder_, TRUE) || bitmap_ == nullptr) return;
  const Filename file = PictureFile(number);
  if (!GeFExist(file)) return;
  if (extraWidth_ == 0) {
    bitmap_->Init(file);
    return;
  }
  // A picture 200 wide with an extra width of 50 gives a bitmap 250 wide, white from column 200
  // on.
  BaseBitmap* picture = BaseBitmap::Alloc();
  if (picture != nullptr && picture->Init(file) == IMAGERESULT_OK) {
    const LONG w = picture->GetBw(), h = picture->GetBh();
    if (bitmap_->Init(w + LONG(extraWidth_), h, picture->GetBt() == 32 ? 32 : 24) == IMAGERESULT_OK) {
      bitmap_->Clear(255, 255, 255);
      picture->CopyPartTo(bitmap_, 0, 0, w, h);
    }
  }
  BaseBitmap::Free(picture);
}

Bool ImageAreaDyn::Init() {
  if (GeFExist(folder_, TRUE)) {
    // Only here is the hold that Restart sets released.
    hold_ = FALSE;
    Load(index_);
  }
  return TRUE;
}

Bool ImageAreaDyn::GetMinSize(LONG& w, LONG& h) {
  w = bitmap_ ? bitmap_->GetBw() : 0;
  h = bitmap_ ? bitmap_->GetBh() : 0;
  return TRUE;
}

void ImageAreaDyn::DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer&) {
  OffScreenOn(x1, y1, x2 - x1, y2 - y1);
  if (tif_ == 0) {
    DrawSetPen(Vector(1, 1, 1));
    DrawRectangle(x1, y1, x2, y2);
  }
  if (bitmap_ == nullptr || bitmap_->GetBw() == 0) return;
  const LONG w = bitmap_->GetBw(), h = bitmap_->GetBh();
  DrawBitmap(bitmap_, 0, 0, w, h, 0, 0, w, h, tif_ != 0 ? 256 : 0);
}

void ImageAreaDyn::Timer(const BaseContainer&) {
  if (!GeFExist(folder_, TRUE)) return;
  // This tick draws nothing: with pictures 0 to 2, index 3 only sets index_ back, and picture 0
  // shows at the next call.
  if (!GeFExist(PictureFile(index_))) {
    index_ = 0;
    return;
  }
  Load(index_);
  Redraw();
  if (!hold_) ++index_;
}

void ImageAreaDyn::Restart() {
  index_ = 0;
  hold_ = TRUE;
  Load(index_);
  Redraw();
}
