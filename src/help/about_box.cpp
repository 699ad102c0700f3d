/*
 * Opens a modal box from a command and lays out a picture area, two static texts and an optional
 * link. The layout first creates the gadget ID_PICTURE and then binds the dialog's own area object
 * to it. That area holds one bitmap for its whole life, fills it in Init or on an earlier size
 * query, and passes a left click up to its dialog as a close with a true result.
 */
#include "help/about_box.h"

#include <string>

#include "host/file_system.h"
#include "updater/updater_settings.h"

namespace QUARN_GLOBAL {

InfoArea::InfoArea() : bitmap_(BaseBitmap::Alloc()) {}

// Picture() only lends this pointer out, so it must not be used once the area is gone.
InfoArea::~InfoArea() { BaseBitmap::Free(bitmap_); }

void InfoArea::LoadPicture() {
  const Filename picture = GeGetPluginPath() + Filename("res") + Filename("about.jpg");
  if (bitmap_ && GeFExist(picture)) bitmap_->Init(picture);
}

Bool InfoArea::Init() {
  LoadPicture();
  return TRUE;
}

// Width 0 counts as not loaded yet, so while the file is absent each query looks for it again.
Bool InfoArea::GetMinSize(LONG& w, LONG& h) {
  // The host may ask for the size before Init.
  if (bitmap_ && bitmap_->GetBw() == 0) LoadPicture();
  w = bitmap_ ? bitmap_->GetBw() : 0;
  h = bitmap_ ? bitmap_->GetBh() : 0;
  return TRUE;
}

void InfoArea::DrawMsg(LONG, LONG, LONG, LONG, const BaseContainer&) {
  OffScreenOn(0, 0, GetWidth(), GetHeight());
  if (!bitmap_) return;
  const LONG w = bitmap_->GetBw(), h = bitmap_->GetBh();
  DrawBitmap(bitmap_, 0, 0, w, h, 0, 0, w, h, BMP_NORMAL);
}

Bool InfoArea::InputEvent(const BaseContainer& msg) {
  // The device is compared as well as the channel, because a key event may carry the same channel
  // number as the left button.
  if (msg.GetLong(BFM_INPUT_DEVICE) == BFM_INPUT_MOUSE && msg.GetLong(BFM_INPUT_CHANNEL) == BFM_INPUT_MOUSELEFT)
    if (auto* about = dynamic_cast<InfoDialog*>(GetDialog())) about->Close(TRUE);
  return TRUE;
}

Bool InfoDialog::CreateLayout() {
  SetTitle("About.. ");
  GroupBegin(0, BFH_SCALE, 2, 0, String(), 0);
  GroupBegin(0, BFH_SCALE, 1, 0, String(), 0);
  GroupBorder(BORDER_OUT);
  AddUserArea(ID_PICTURE, BFH_SCALE | BFV_FIT);
  GroupEnd();
  GroupBegin(0, 0, 1, 0, String(), 0);
  AddStaticText(0, 0, 0, 0, kAboutVersion, 0);
  AddStaticText(0, 0, 0, 0, kAboutFamily, 0);
  // The maker's site is whatever the updater's settings name; without one there is no link.
  const std::string& host = CurrentUpdaterSettings().webHost;
  if (!host.empty()) {
    BaseContainer settings;
    settings.SetBool(HYPERLINK_IS_LINK, TRUE);
    auto* link = static_cast<HyperLinkCustomGui*>(AddCustomGui(ID_LINK, CUSTOMGUI_HYPER_LINK_STATIC, String(),
                                                               BFH_SCALEFIT | BFV_SCALEFIT, 80, 20, settings));
    const String address("http://" + host + "/"), text(host);
    if (link) link->SetLinkString(&address, &text);
  }
  GroupEnd();
  GroupEnd();
  // Binding goes by id, so it has to follow the AddUserArea call that creates the gadget.
  AttachUserArea(area_, ID_PICTURE, 4);
  return TRUE;
}

Bool KelmInfo::Execute(BaseDocument*) {
  dialog_.Open(-1, -1, 0, 0, FALSE);
  return TRUE;
}

}  // namespace QUARN_GLOBAL
