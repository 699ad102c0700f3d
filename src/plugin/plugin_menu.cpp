#include "plugin/plugin_menu.h"

#include "host/resources.h"
#include "plugin/plugin_main.h"

namespace {

// Depth first through the submenus (keys 1 and 5) for a command entry (key 3).
Bool HoldsCommand(const BaseContainer& menu, const String& command) {
  for (LONG i = 0; i < menu.GetCount(); ++i) {
    const LONG key = menu.GetIndexId(i);
    const GeData* entry = menu.GetIndexData(i);
    if (!entry) continue;
    if (key == MENURESOURCE_COMMAND && entry->GetType() == DA_STRING && entry->GetString() == command) return TRUE;
    if (key == MENURESOURCE_SUBMENU || key == MENURESOURCE_SUBMENU_PLUGIN) {
      const BaseContainer* sub = entry->GetContainer();
      if (sub && HoldsCommand(*sub, command)) return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// The categories and their entries come with the node groups' menu content.
void C4DMenu_Tolum::BuildMenu() {}

String PluginCommandString(LONG id) { return String("PLUGIN_CMD_") + LongToString(id); }

void InsertPluginMenu(C4DMenu* menu) {
  if (!menu) return;
  BaseContainer* editor = GetMenuResource(String("M_EDITOR"));
  if (!editor) return;
  const String command = PluginCommandString(menu->commandId);
  if (HoldsCommand(*editor, command)) return;
  const GeData* plugins = SearchPluginMenuResource(String("IDS_EDITOR_PLUGINS"));

  menu->container.FlushAll();
  menu->container.SetString(MENURESOURCE_SUBTITLE, menu->title);
  menu->container.SetString(MENURESOURCE_COMMAND, command);
  menu->current = &menu->container;
  menu->BuildMenu();
  menu->current = nullptr;
  editor->InsertDataAfter(MENURESOURCE_SUBMENU_PLUGIN, GeData(menu->container), plugins);
}
