// @brief The install dialog's slide show: the pictures "image_0.jpg", "image_1.jpg" ... (or ".tif") of
// one folder, one per timer tick, starting again at 0 after the last one that exists.
#pragma once

#include "host/base_bitmap.h"
#include "host/ge_user_area.h"
#include "host/string_types.h"
#include "host/types.h"

class ImageAreaDyn : public GeUserArea {
 public:
  // tif 0 shows ".jpg" pictures on white, any other value ".tif" ones with their alpha; extra width
  // above 0 sets each picture at the left of a white bitmap that much wider.
  ImageAreaDyn(const Filename& folder, ULONG extraWidth, ULONG tif);
  ~ImageAreaDyn() override;

  Bool Init() override;
  Bool GetMinSize(LONG& w, LONG& h) override;
  void DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer& msg) override;
  void Timer(const BaseContainer& msg) override;

  // Back to picture 0, held there.
  void Restart();
  ULONG Index() const { return index_; }
  const BaseBitmap* Bitmap() const { return bitmap_; }

 private:
  Filename PictureFile(ULONG number) const;
  void Load(ULONG number);

  Filename folder_;
  ULONG tif_ = 0;
  ULONG extraWidth_ = 0;
  ULONG index_ = 0;
  Bool hold_ = FALSE;
  BaseBitmap* bitmap_ = nullptr;
};
