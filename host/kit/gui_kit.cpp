/*
 * Operates dialogs the way a user would: it finds a gadget in the dialog's state, checks that it
 * can be used, changes its value and sends the command or message that the dialog's own code
 * handles. The calls run that handler before they return, so a test can check its effects at once.
 * Functions that look up state also work as plain checks without sending anything.
 */
#include "hostkit/gui_kit.h"

#include "host/description.h"
#include "host/list_node.h"
#include "host/messages.h"
#include "host/modeling.h"

namespace hostkit {

namespace {

// A gadget counts as usable when the dialog is open and the gadget exists, is enabled and is of
// one of the given kinds; otherwise null.
GeDialog::Widget* Usable(GeDialog& dlg, LONG id, std::initializer_list<const char*> kinds) {
  if (!dlg.IsOpen()) return nullptr;
  GeDialog::Widget* w = dlg.state().Find(id);
  if (!w || !w->enabled) return nullptr;
  for (const char* k : kinds)
    if (w->kind == k) return w;
  return nullptr;
}

// Searches the widget tree depth first and returns the first HTML viewer, testing a widget before
// its children.
const GeDialog::Widget* FindHtmlIn(const GeDialog::Widget& w) {
  if (w.kind == "custom" && w.pluginid == CUSTOMGUI_HTMLVIEWER) return &w;
  for (const auto& c : w.children)
    if (const GeDialog::Widget* f = FindHtmlIn(c)) return f;
  return nullptr;
}

}  // namespace

const GeDialog::Widget* FindGadget(const GeDialog& dlg, LONG id) {
  return static_cast<const GeDialog::State&>(dlg.state()).Find(id);
}

bool IsEnabled(const GeDialog& dlg, LONG id) {
  const GeDialog::Widget* w = FindGadget(dlg, id);
  return w && w->enabled;
}

std::string GadgetText(const GeDialog& dlg, LONG id) {
  const GeDialog::Widget* w = FindGadget(dlg, id);
  return w ? w->text : std::string();
}

// False also for a missing gadget or one that is not a checkbox.
bool IsChecked(const GeDialog& dlg, LONG id) {
  const GeDialog::Widget* w = FindGadget(dlg, id);
  return w && w->kind == "checkbox" && w->value;
}

// Sends the command alone and leaves a checkbox's value as it is; SetCheck is the call that
// changes it.
bool Click(GeDialog& dlg, LONG id) {
  if (!Usable(dlg, id, {"button", "entry", "checkbox"})) return false;
  dlg.Command(id, BaseContainer(id));
  return true;
}

bool SetCheck(GeDialog& dlg, LONG id, bool value) {
  GeDialog::Widget* w = Usable(dlg, id, {"checkbox"});
  if (!w) return false;
  // The value is stored before the command is sent, because the handler may read the gadget.
  w->value = value;
  dlg.Command(id, BaseContainer(id));
  return true;
}

HtmlViewerCustomGui* FindHtmlViewer(GeDialog& dlg) {
  const GeDialog::Widget* w = FindHtmlIn(dlg.state().root);
  return w ? static_cast<HtmlViewerCustomGui*>(dlg.FindCustomGui(w->id, CUSTOMGUI_HTMLVIEWER)) : nullptr;
}

// False when the dialog has no HTML viewer or the viewer does not take the link.
bool FollowLink(GeDialog& dlg, const String& url) {
  HtmlViewerCustomGui* viewer = FindHtmlViewer(dlg);
  return viewer && viewer->FollowLink(url);
}

HyperLinkCustomGui* FindHyperLink(GeDialog& dlg, LONG id) {
  return static_cast<HyperLinkCustomGui*>(dlg.FindCustomGui(id, CUSTOMGUI_HYPER_LINK_STATIC));
}

bool TypeText(GeDialog& dlg, LONG id, const String& text) {
  GeDialog::Widget* w = Usable(dlg, id, {"edit", "multiedit"});
  if (!w) return false;
  w->text = text.Std();
  dlg.Command(id, BaseContainer(id));
  return true;
}

// Sends one drag message; `finished` marks the drop, and without it the message is a hover. The
// return value is the dialog's answer.
LONG SendDrag(GeDialog& dlg, LONG type, void* object, const DragPoint& at, bool finished) {
  BaseContainer msg(BFM_DRAGRECEIVE);
  msg.SetLong(BFM_DRAG_GADGET, at.gadget);
  msg.SetBool(BFM_DRAG_INSIDE_X, at.insideX);
  msg.SetBool(BFM_DRAG_INSIDE_Y, at.insideY);
  if (finished) msg.SetBool(BFM_DRAG_FINISHED, TRUE);
  // The dragged object is published just for the length of the message and withdrawn afterwards,
  // so `object` need only live until this function returns.
  hostimpl::SetDragObject(type, object);
  BaseContainer result;
  const LONG answer = dlg.Message(msg, result);
  hostimpl::ClearDragObject();
  return answer;
}

namespace {
LONG SendParameter(GeDialog& dlg, BaseList2D* node, const DescID& param, LONG gadget, bool finished) {
  // The array and drag data are locals that the message points to; this works because SendDrag
  // withdraws them before returning.
  AtomArray nodes;
  nodes.Append(node);
  DescPropertyDragData drag;
  drag.arr = &nodes;
  drag.did = param;
  return SendDrag(dlg, DRAGTYPE_DESCID, &drag, DragPoint{gadget}, finished);
}
}  // namespace

LONG DragParameterOver(GeDialog& dlg, BaseList2D* node, const DescID& param, LONG gadget) {
  return SendParameter(dlg, node, param, gadget, false);
}

LONG DropParameterOn(GeDialog& dlg, BaseList2D* node, const DescID& param, LONG gadget) {
  return SendParameter(dlg, node, param, gadget, true);
}

// Tells the dialog that the drag was lost. No gadget, position or object goes with this message.
LONG DragLeave(GeDialog& dlg) {
  BaseContainer msg(BFM_DRAGRECEIVE);
  msg.SetBool(BFM_DRAG_LOST, TRUE);
  BaseContainer result;
  return dlg.Message(msg, result);
}

// An unknown symbol gives an empty DescID.
DescID ParameterId(BaseList2D* node, const std::string& symbol) {
  DescID id;
  return hostimpl::FindParameterBySymbol(node, symbol, &id) ? id : DescID();
}

// Input reaches an area only while it is attached to an open dialog; otherwise the result is false
// and no event is sent.
bool ClickUserArea(GeUserArea& area, LONG channel) {
  if (!area.GetDialog() || !area.GetDialog()->IsOpen()) return false;
  BaseContainer msg(BFM_INPUT_MOUSE);
  msg.SetLong(BFM_INPUT_DEVICE, BFM_INPUT_MOUSE);
  msg.SetLong(BFM_INPUT_CHANNEL, channel);
  return area.InputEvent(msg);
}

bool PressKey(GeUserArea& area, LONG key) {
  if (!area.GetDialog() || !area.GetDialog()->IsOpen()) return false;
  BaseContainer msg(BFM_INPUT_KEYBOARD);
  msg.SetLong(BFM_INPUT_DEVICE, BFM_INPUT_KEYBOARD);
  msg.SetLong(BFM_INPUT_CHANNEL, key);
  return area.InputEvent(msg);
}

// Must be called before the code that opens the modal dialog, since that code waits until the
// dialog ends.
void WhileNextModalOpen(std::function<void(GeDialog&)> act) { hostimpl::SetModalHook(std::move(act)); }

LONG AdvanceTimers(LONG ms) { return hostimpl::AdvanceGuiClock(ms); }

std::size_t PumpEvents() { return hostimpl::PumpCoreEvents(); }

}  // namespace hostkit
