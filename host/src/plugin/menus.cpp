#include <map>
#include <mutex>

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
