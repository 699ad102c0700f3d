/*
 * Shows a node's parameters as fields and lets changes flow back to the node. The constructor
 * walks the node's description, makes a field for each visible parameter and gives it a custom GUI
 * where one is named, takes the data type and opens; other fields hold plain text. Messages from a
 * GUI reach FromGui, which edits the node and rereads the value through Show. Separate helpers at
 * the end imitate a user typing into a dialog's number field or clicking its arrows.
 */
#include "hostkit/parameter_view.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "host/base_bitmap.h"
#include "host/bitmap_button.h"
#include "host/console.h"
#include "host/description.h"
#include "host/list_node.h"
#include "host/messages.h"
#include "host/plugin_registration.h"

namespace hostkit {

namespace {

bool ShownAsField(LONG dtype) {
  return dtype != DTYPE_GROUP && dtype != DTYPE_SEPARATOR && dtype != DTYPE_STATICTEXT && dtype != DTYPE_BUTTON;
}

std::string DefaultText(const GeData& d) {
  switch (d.GetType()) {
    case DA_LONG: return LongToString(d.GetLong()).Std();
    case DA_REAL: return RealToString(d.GetReal()).Std();
    case DA_STRING: return d.GetString().Std();
    default: return std::string();
  }
}

}  // namespace

ParameterView::ParameterView(BaseList2D* node, BaseDocument* doc) : node_(node), doc_(doc) {
  Description desc;
  // Without a node or description, fields_ stays empty, which is why Show can use node_ unchecked.
  if (!node_ || !node_->GetDescription(&desc, DESCFLAGS_DESC_NONE)) return;
  // The lambda receives itself as `self`, since it cannot name itself to recurse. Children are
  // walked even under an entry that is not shown, so the fields inside a group are found.
  auto walk = [&](auto&& self, DescEntry* e) -> void {
    for (; e; e = desc.GetNext(e)) {
      const BaseContainer* bc = nullptr;
      DescID did;
      desc.GetDescEntry(e, &bc, &did);
      const LONG dtype = did[0].dtype;
      if (bc && ShownAsField(dtype) && !bc->GetBool(DESC_HIDE)) {
        Field f;
        f.id = did[0].id;
        f.dtype = dtype;
        const LONG guiId = bc->GetLong(DESC_CUSTOMGUI);
        if (CustomGuiData* data = hostimpl::FindCustomGuiById(guiId)) {
          if (!hostimpl::CustomGuiAccepts(data, dtype)) {
            const CHAR* sym = data->GetResourceSym();
            GePrint("Custom GUI " + String(sym ? sym : std::to_string(guiId).c_str()) +
                    " does not take the data type of parameter \"" + bc->GetString(DESC_NAME) + "\" (" +
                    LongToString(f.id) + "); it is shown in the default field");
          } else if (CDialog* handle = data->Alloc(*bc)) {
            f.data = data;
            f.handle = handle;
            f.gui = hostimpl::CustomGuiOf(handle);
            f.guiId = guiId;
          }
        }
        fields_.push_back(f);
      }
      self(self, desc.GetDown(e));
    }
  };
  walk(walk, desc.GetFirst());
  // Callbacks are attached only once fields_ is complete, and they go by index, because push_back
  // may move the elements. They hold `this`, so the view must stay in place while its GUIs are
  // open.
  for (size_t i = 0; i < fields_.size(); ++i) {
    Field& f = fields_[i];
    if (!f.gui) continue;
    hostimpl::SetCustomGuiParent(*f.gui, f.id, [this, i](const BaseContainer& msg) { return FromGui(fields_[i], msg); });
    if (!hostimpl::OpenEmbedded(*f.gui)) {
      // Clearing `gui` turns the field into a text one and keeps the destructor from freeing the
      // GUI again.
      f.data->Free(f.handle, f.gui);
      f.data = nullptr, f.handle = nullptr, f.gui = nullptr, f.guiId = 0;
    }
  }
  Refresh();
}

ParameterView::~ParameterView() {
  for (Field& f : fields_) {
    BaseBitmap::Free(f.picture);
    if (!f.gui) continue;
    f.gui->Close();
    hostimpl::SetCustomGuiParent(*f.gui, f.id, nullptr);
    f.data->Free(f.handle, f.gui);
  }
}

const ParameterView::Field* ParameterView::Find(LONG id) const {
  for (const Field& f : fields_)
    if (f.id == id) return &f;
  return nullptr;
}

iCustomGui* ParameterView::Gui(LONG id) const {
  const Field* f = Find(id);
  return f ? f->gui : nullptr;
}

std::string ParameterView::Text(LONG id) const {
  const Field* f = Find(id);
  return f && !f->gui ? f->text : std::string();
}

const BaseBitmap* ParameterView::Picture(LONG id) const {
  const Field* f = Find(id);
  return f ? f->picture : nullptr;
}

void ParameterView::Show(Field& f) {
  GeData value;
  node_->GetParameter(DescID(f.id), value);
  if (const auto* button = static_cast<const BitmapButtonStruct*>(value.GetCustomDataType(CUSTOMDATATYPE_BITMAPBUTTON))) {
    // As the host draws a bitmap button: a new picture only when the button's counter moved.
    if (f.pictureRequests > 0 && button->dirty == f.pictureDirty) return;
    DescriptionGetBitmap request;
    request.id = DescID(f.id);
    node_->Message(MSG_DESCRIPTION_GETBITMAP, &request);
    BaseBitmap::Free(f.picture);
    // The view now owns this bitmap, hence the Free before it. A null answer also counts as a
    // request, so the node is not asked again until the button's counter moves.
    f.picture = request.bmp;
    f.pictureDirty = button->dirty;
    ++f.pictureRequests;
    return;
  }
  if (f.gui) {
    f.gui->SetData(TriState<GeData>(value));
    f.gui->InitValues();
  } else {
    f.text = DefaultText(value);
  }
}

void ParameterView::Refresh() {
  for (Field& f : fields_) Show(f);
}

void ParameterView::ChangeEvent() {
  const BaseContainer msg(EVMSG_CHANGE);
  for (Field& f : fields_)
    if (f.gui) f.gui->CoreMessage(EVMSG_CHANGE, msg);
}

Bool ParameterView::FromGui(Field& f, const BaseContainer& msg) {
  sent_.push_back(msg);
  if (msg.GetId() != BFM_ACTION || msg.GetLong(BFM_ACTION_ID) != f.id) return FALSE;
  const GeData* value = msg.GetDataPointer(BFM_ACTION_VALUE);
  if (!value) return FALSE;
  EditParameter(node_, DescID(f.id), *value, doc_);
  // Reading back from the node shows what it kept, which may differ from the value sent.
  Show(f);
  return TRUE;
}

namespace {

// Edit calls this again after a message before it touches the widget, since a handler may change
// the layout and leave the old pointer dangling.
GeDialog::Widget* NumberField(GeDialog& dlg, LONG id) {
  GeDialog::Widget* w = dlg.state().Find(id);
  return w && w->kind == "editnumber" ? w : nullptr;
}

// The field's text up to its first blank, as a number; false when it is none.
bool ReadNumber(const std::string& text, Real& v) {
  // "12.5 cm" reads as 12.5, while "12cm", a leading blank, "inf" and an overflowing "1e999" are
  // refused.
  const std::string head = text.substr(0, text.find(' '));
  if (head.empty()) return false;
  errno = 0;
  char* end = nullptr;
  v = std::strtod(head.c_str(), &end);
  return errno == 0 && end == head.c_str() + head.size() && std::isfinite(v);
}

void SendAction(GeDialog& dlg, LONG id, Real value) {
  BaseContainer action(BFM_ACTION), result;
  action.SetLong(BFM_ACTION_ID, id);
  action.SetReal(BFM_ACTION_VALUE, value);
  action.SetBool(BFM_ACTION_VALCHG, TRUE);
  action.SetBool(BFM_ACTION_INDRAG, FALSE);
  dlg.Message(action, result);
}

bool Edit(GeDialog& dlg, LONG id, const std::string* typed, Real delta) {
  GeDialog::Widget* w = NumberField(dlg, id);
  if (!w) return false;
  BaseContainer start(BFM_INTERACTSTART), end(BFM_INTERACTEND), result;
  start.SetLong(BFM_ACTION_ID, id);
  end.SetLong(BFM_ACTION_ID, id);
  dlg.Message(start, result);
  if (typed) {
    if (!(w = NumberField(dlg, id))) return false;
    w->text = *typed;
  }
  dlg.Message(end, result);
  if (!(w = NumberField(dlg, id))) return false;
  // For an arrow, number 3 and step 0.5 give 3.5 or 2.5. For typed text, ReadNumber overwrites
  // `v`; text it refuses puts the old number back and sends no action.
  Real v = w->number + delta;
  if (typed && !ReadNumber(w->text, v)) {
    dlg.SetReal(id, w->number, w->minValue, w->maxValue, w->step, w->format);
    return false;
  }
  // A minimum above the maximum means no limits, and std::clamp must not be given such a pair.
  if (w->minValue <= w->maxValue) v = std::clamp(v, w->minValue, w->maxValue);
  // Stored before the action is sent, so a handler that reads the field sees the new value.
  dlg.SetReal(id, v, w->minValue, w->maxValue, w->step, w->format);
  SendAction(dlg, id, v);
  return true;
}

}  // namespace

bool TypeIntoField(GeDialog& dlg, LONG id, const std::string& text) { return Edit(dlg, id, &text, 0.0); }

bool ClickFieldArrow(GeDialog& dlg, LONG id, bool up) {
  GeDialog::Widget* w = NumberField(dlg, id);
  return w && Edit(dlg, id, nullptr, up ? w->step : -w->step);
}

}  // namespace hostkit
