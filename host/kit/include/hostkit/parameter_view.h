// A node's parameters as the host's attribute manager shows them, without a screen: one field per
// parameter of the node's description. A parameter whose element names a registered custom GUI
// (DESC_CUSTOMGUI) that accepts its data type is shown by that GUI's dialog; any other by the
// host's default field, whose text is the value (reals as the shortest text that reads back).
//
//   hostkit::ParameterView view(node, doc);
//   iCustomGui* gui = view.Gui(ID_LENGTH);            // Alloc, CreateLayout, SetData, InitValues
//   hostkit::TypeIntoField(*gui, 1000, "2.5");        // inta, text, inte, bACT -> Command
//   // the GUI's SendParentMessage reached the view: EditParameter on the node, then SetData
//   // with the stored value and InitValues
//   view.Text(ID_MODE);                               // a default field's text
//
// A bitmap button (data type 1001053) shows the picture its node hands over for
// MSG_DESCRIPTION_GETBITMAP, asked again whenever the button's dirty counter differs from the one
// the picture was asked with:
//   const BaseBitmap* picture = view.Picture(ID_PREVIEW);
//
// The view frees every GUI (CustomGuiData::Free) and every picture when it goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/base_container.h"
#include "host/custom_gui.h"
#include "host/desc_id.h"
#include "host/ge_dialog.h"
#include "hostkit/gui_kit.h"

class BaseBitmap;
class BaseDocument;
class BaseList2D;
class CustomGuiData;

namespace hostkit {

class ParameterView {
 public:
  ParameterView(BaseList2D* node, BaseDocument* doc);
  ~ParameterView();
  ParameterView(const ParameterView&) = delete;
  ParameterView& operator=(const ParameterView&) = delete;

  struct Field {
    LONG id = 0;
    LONG dtype = 0;
    LONG guiId = 0;  // the custom GUI shown, 0: the host's default field
    CustomGuiData* data = nullptr;
    CDialog* handle = nullptr;
    iCustomGui* gui = nullptr;
    std::string text;  // a default field's text
    // A bitmap button's picture (owned) and the dirty counter it was asked with.
    BaseBitmap* picture = nullptr;
    ULONG pictureDirty = 0;
    int pictureRequests = 0;
  };
  const std::vector<Field>& Fields() const { return fields_; }
  // The field of the parameter whose first level is `id`, or nullptr.
  const Field* Find(LONG id) const;
  // The GUI dialog showing parameter `id`; nullptr for a default field or no such parameter.
  iCustomGui* Gui(LONG id) const;
  // A default field's text; empty for a GUI or no such parameter.
  std::string Text(LONG id) const;
  // A bitmap button's picture; nullptr when the node answered none or there is no such button.
  const BaseBitmap* Picture(LONG id) const;

  // Reads every value from the node again: SetData and InitValues, default texts.
  void Refresh();
  // Hands every GUI the host's change event (CoreMessage EVMSG_CHANGE).
  void ChangeEvent();
  // Messages the GUIs sent up, oldest first.
  const std::vector<BaseContainer>& ParentMessages() const { return sent_; }

 private:
  Bool FromGui(Field& f, const BaseContainer& msg);
  void Show(Field& f);

  BaseList2D* node_;
  BaseDocument* doc_;
  std::vector<Field> fields_;
  std::vector<BaseContainer> sent_;
};

// What the user does to a number field `id` of `dlg` by typing `text` and pressing Enter: Message
// BFM_INTERACTSTART, the field's text set, BFM_INTERACTEND, then the field's text (as it stands
// then) is read as a number up to its first blank, kept inside the field's range and set as its
// value, and an action goes out (BFM_ACTION: id, the value, 'vchg' TRUE, 'medr' FALSE). A text
// that reads as no number sends no action and shows the field's value again. FALSE for no such
// field or an unreadable text.
bool TypeIntoField(GeDialog& dlg, LONG id, const std::string& text);
// A click on the field's up (or down) arrow: the value moves by the step inside the range, then
// the same messages as typing.
bool ClickFieldArrow(GeDialog& dlg, LONG id, bool up);

}  // namespace hostkit
