/*
 * Holds the host's menus as named containers and hands out pointers into them. The table gets its
 * default editor menu on first use or through ResetMenuResources, and one mutex guards each access
 * to it. ShownMenu works apart from the table: it builds a filtered copy of a menu, without the
 * commands of plug-ins that are not registered.
 */
#include <map>
#include <mutex>

#include "host/plugin_registration.h"
#include "host/resources.h"

namespace {

std::mutex g_mutex;
bool g_initialised = false;
std::map<std::string, BaseContainer> g_menus;  // std::map keeps the addresses handed out

// The host's main menu holds only what plug-ins look for: the plug-ins submenu.
void InstallDefaults() {
  g_menus.clear();
  BaseContainer plugins;
  plugins.SetString(MENURESOURCE_SUBTITLE, String("IDS_EDITOR_PLUGINS"));
  BaseContainer editor;
  editor.SetContainer(MENURESOURCE_SUBMENU, plugins);
  g_menus["M_EDITOR"] = editor;
  g_initialised = true;
}

// Does not lock; the caller must hold g_mutex. The pointer stays valid until that menu is erased
// or the table is reset.
BaseContainer* Find(const std::string& name) {
  if (!g_initialised) InstallDefaults();
  auto it = g_menus.find(name);
  return it == g_menus.end() ? nullptr : &it->second;
}

}  // namespace

BaseContainer* GetMenuResource(const String& name) {
  std::lock_guard lock(g_mutex);
  return Find(name.Std());
}

GeData* SearchPluginMenuResource(const String& identifier) {
  std::lock_guard lock(g_mutex);
  BaseContainer* editor = Find("M_EDITOR");
  if (!editor) return nullptr;
  // Only direct submenus of the editor menu are compared, and the first match wins. The walk goes
  // by index because several entries may share the submenu key.
  for (LONG i = 0; i < editor->GetCount(); ++i) {
    if (editor->GetIndexId(i) != MENURESOURCE_SUBMENU) continue;
    const GeData* entry = editor->GetIndexData(i);
    const BaseContainer* sub = entry ? entry->GetContainer() : nullptr;
    if (sub && sub->GetString(MENURESOURCE_SUBTITLE) == identifier) return const_cast<GeData*>(entry);
  }
  return nullptr;
}

namespace hostimpl {

void SetMenuResource(const String& name, const BaseContainer* menu) {
  std::lock_guard lock(g_mutex);
  if (!g_initialised) InstallDefaults();
  // Assigning to an existing name replaces the content in place, so a container address handed out
  // earlier stays valid; a null menu removes the name.
  if (menu)
    g_menus[name.Std()] = *menu;
  else
    g_menus.erase(name.Std());
}

void ResetMenuResources() {
  std::lock_guard lock(g_mutex);
  InstallDefaults();
}

}  // namespace hostimpl

namespace {

// "PLUGIN_CMD_<id>" of a registered plug-in; other texts are not commands of plug-ins.
bool Resolves(const String& command) {
  const std::string& s = command.Std();
  const std::string prefix = "PLUGIN_CMD_";
  // Text that is not a plug-in command answers true and so stays in the menu. The length limit
  // leaves at most 11 digits, which keeps the sum below within a long long.
  if (s.rfind(prefix, 0) != 0 || s.size() == prefix.size() || s.size() > prefix.size() + 11) return true;
  long long id = 0;
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return true;
    id = id * 10 + (s[i] - '0');
  }
  // The id alone decides, whatever the plug-in's type: "PLUGIN_CMD_1000" resolves if a plug-in of
  // any kind has id 1000.
  for (BasePlugin* p = GetFirstPlugin(); p; p = p->GetNext())
    if (p->GetID() == id) return true;
  return false;
}

}  // namespace

namespace hostimpl {

// Copies the entries in their order and recurses into submenus, so commands are filtered at each
// level. A submenu left without entries is still kept.
BaseContainer ShownMenu(const BaseContainer& menu) {
  BaseContainer out(menu.GetId());
  for (LONG i = 0; i < menu.GetCount(); ++i) {
    const LONG key = menu.GetIndexId(i);
    const GeData* entry = menu.GetIndexData(i);
    if (!entry) continue;
    if (key == MENURESOURCE_COMMAND && entry->GetType() == DA_STRING && !Resolves(entry->GetString())) continue;
    const BaseContainer* sub = entry->GetContainer();
    if (sub && (key == MENURESOURCE_SUBMENU || key == MENURESOURCE_SUBMENU_PLUGIN)) {
      out.InsertData(key, GeData(ShownMenu(*sub)));
      continue;
    }
    out.InsertData(key, *entry);
  }
  return out;
}

}  // namespace hostimpl
