#include "hostkit/gui_kit.h"

#include "host/messages.h"

namespace hostkit {

namespace {

GeDialog::Widget* Usable(GeDialog& dlg, LONG id, std::initializer_list<const char*> kinds) {
  if (!dlg.IsOpen()) return nullptr;
  GeDialog::Widget* w = dlg.state().Find(id);
  if (!w || !w->enabled) return nullptr;
  for (const char* k : kinds)
    if (w->kind == k) return w;
  return nullptr;
}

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

bool IsChecked(const GeDialog& dlg, LONG id) {
  const GeDialog::Widget* w = FindGadget(dlg, id);
  return w && w->kind == "checkbox" && w->value;
}

bool Click(GeDialog& dlg, LONG id) {
  if (!Usable(dlg, id, {"button", "entry", "checkbox"})) return false;
  dlg.Command(id, BaseContainer(id));
  return true;
}

bool SetCheck(GeDialog& dlg, LONG id, bool value) {
  GeDialog::Widget* w = Usable(dlg, id, {"checkbox"});
  if (!w) return false;
  w->value = value;
  dlg.Command(id, BaseContainer(id));
  return true;
}

namespace {

bool SendInput(GeUserArea& area, LONG channel, const std::vector<hostimpl::PointerStep>& steps) {
  GeDialog* dlg = area.GetDialog();
  if (!dlg || !dlg->IsOpen() || steps.empty()) return false;
  BaseContainer msg(BFM_INPUT);
  msg.SetLong(BFM_INPUT_DEVICE, INPUT_DEVICE_MOUSE);
  msg.SetLong(BFM_INPUT_CHANNEL, channel);
  msg.SetReal(BFM_INPUT_X, Real(steps.front().x));
  msg.SetReal(BFM_INPUT_Y, Real(steps.front().y));
  hostimpl::ScriptPointer(steps);
  const bool handled = area.InputEvent(msg);
  hostimpl::ScriptPointer({});
  return handled;
}

hostimpl::PointerStep ScreenStep(const GeUserArea& area, LONG x, LONG y, bool held) {
  area.Local2Global(&x, &y);
  return {x, y, held ? TRUE : FALSE};
}

}  // namespace

bool ClickArea(GeUserArea& area, LONG x, LONG y, LONG channel, bool pressed) {
  return SendInput(area, channel, {ScreenStep(area, x, y, pressed)});
}

bool DragArea(GeUserArea& area, const std::vector<std::pair<LONG, LONG>>& path) {
  std::vector<hostimpl::PointerStep> steps;
  for (const auto& [x, y] : path) steps.push_back(ScreenStep(area, x, y, true));
  return SendInput(area, INPUT_MOUSE_LEFT, steps);
}

HtmlViewerCustomGui* FindHtmlViewer(GeDialog& dlg) {
  const GeDialog::Widget* w = FindHtmlIn(dlg.state().root);
  return w ? static_cast<HtmlViewerCustomGui*>(dlg.FindCustomGui(w->id, CUSTOMGUI_HTMLVIEWER)) : nullptr;
}

LONG AdvanceTimers(LONG ms) { return hostimpl::AdvanceGuiClock(ms); }

std::size_t PumpEvents() { return hostimpl::PumpCoreEvents(); }

}  // namespace hostkit
