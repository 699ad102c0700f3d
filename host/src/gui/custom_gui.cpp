/*
 * Connects custom GUI gadgets to the plugins that supply them and to the owner that receives their
 * messages. Lookups go through the registered plugins of the custom GUI type and narrow the plugin
 * data to CustomGuiData, giving null on a mismatch. The parent callback is installed after
 * construction; until then a message to the parent returns FALSE.
 */
#include "host/custom_gui.h"

#include <cstring>

#include "host/plugin_registration.h"

struct CustomGuiAccess {
  static void SetParent(iCustomGui& gui, LONG id, std::function<Bool(const BaseContainer&)> parent) {
    gui.guiId_ = id;
    gui.parent_ = std::move(parent);
  }
};

iCustomGui::iCustomGui(const BaseContainer&, BasePlugin* plugin) : plugin_(plugin) {}

iCustomGui::~iCustomGui() = default;

Bool iCustomGui::SendParentMessage(const BaseContainer& msg) { return parent_ ? parent_(msg) : FALSE; }

namespace {
Bool DefaultSetData(iCustomGui* gui, const TriState<GeData>& t) { return gui ? gui->SetData(t) : FALSE; }
TriState<GeData> DefaultGetData(iCustomGui* gui) { return gui ? gui->GetData() : TriState<GeData>(); }
Bool DefaultSupportLayoutSwitch(iCustomGui* gui) { return gui ? gui->SupportLayoutSwitch() : FALSE; }
}  // namespace

// Fills the table with forwarders that tolerate a null gadget, answering FALSE or a default
// TriState.
void FillBaseCustomGui(CustomGuiLib& lib) {
  lib.SetData = DefaultSetData;
  lib.GetData = DefaultGetData;
  lib.SupportLayoutSwitch = DefaultSupportLayoutSwitch;
}

namespace hostimpl {

CustomGuiData* FindCustomGuiBySymbol(const std::string& symbol) {
  for (BasePlugin* p = GetFirstPlugin(); p; p = p->GetNext()) {
    if (p->GetPluginType() != PLUGINTYPE_CUSTOMGUI) continue;
    auto* gui = dynamic_cast<CustomGuiData*>(p->GetData());
    // A failed cast and a null symbol both skip the plugin, since comparing a std::string with a
    // null pointer is undefined.
    const CHAR* sym = gui ? gui->GetResourceSym() : nullptr;
    if (sym && symbol == sym) return gui;
  }
  return nullptr;
}

CustomGuiData* FindCustomGuiById(LONG id) {
  BasePlugin* p = FindPlugin(id, PLUGINTYPE_CUSTOMGUI);
  return p ? dynamic_cast<CustomGuiData*>(p->GetData()) : nullptr;
}

Bool CustomGuiAccepts(CustomGuiData* gui, LONG dtype) {
  if (!gui) return FALSE;
  LONG* table = nullptr;
  const LONG n = gui->GetResourceDataType(table);
  // The table comes back through a reference and may stay null, in which case the count is
  // ignored.
  for (LONG i = 0; table && i < n; ++i)
    if (table[i] == dtype) return TRUE;
  return FALSE;
}

iCustomGui* CustomGuiOf(CDialog* handle) { return handle ? dynamic_cast<iCustomGui*>(handle->Dialog()) : nullptr; }

void SetCustomGuiParent(iCustomGui& gui, LONG guiId, std::function<Bool(const BaseContainer&)> parent) {
  CustomGuiAccess::SetParent(gui, guiId, std::move(parent));
}

}  // namespace hostimpl
