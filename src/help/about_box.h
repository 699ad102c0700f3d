// @brief The about box: the about picture, the version, the family name and a link to the maker's web
// site (taken from the updater's web-host setting; nothing is fetched). A left click into the picture
// closes it.
//
//   KelmInfo about;           // registered as command 1022984
//   about.Execute(doc);       // modal: returns once the box is closed
#pragma once

#include "host/base_bitmap.h"
#include "host/ge_dialog.h"
#include "host/ge_user_area.h"
#include "host/plugin_registration.h"

namespace QUARN_GLOBAL {

constexpr LONG ID_ABOUT = 1022984;
constexpr const char* kAboutVersion = "2.60.60";
constexpr const char* kAboutFamily = "Quarn";

// Draws <plug-in folder>/res/about.jpg 1:1; empty and 0 x 0 without it.
class InfoArea : public GeUserArea {
 public:
  InfoArea();
  ~InfoArea() override;
  Bool Init() override;
  Bool GetMinSize(LONG& w, LONG& h) override;
  void DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer& msg) override;
  // A left click closes the about box the area sits in (result true); anything else does nothing.
  Bool InputEvent(const BaseContainer& msg) override;
  const BaseBitmap* Picture() const { return bitmap_; }

 private:
  void LoadPicture();
  BaseBitmap* bitmap_ = nullptr;
};

class InfoDialog : public GeModalDialog {
 public:
  enum : LONG { ID_PICTURE = 1000, ID_LINK = 1001 };
  Bool CreateLayout() override;
  InfoArea& Area() { return area_; }

 private:
  InfoArea area_;
};

class KelmInfo : public CommandData {
 public:
  // Opens the about box modally; true even when it cannot open.
  Bool Execute(BaseDocument* doc) override;
  InfoDialog& Dialog() { return dialog_; }

 private:
  InfoDialog dialog_;
};

}  // namespace QUARN_GLOBAL
