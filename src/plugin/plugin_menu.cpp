/*
 * Builds the plug-in's menu as nested containers and inserts it into the host's main menu.
 * InsertPluginMenu first looks for the menu's command in the main menu, then writes title and
 * command into the menu's container and calls BuildMenu. BuildMenu walks the tree from MenuTree
 * and adds entries to whatever container `current` points to, moving that pointer down into a
 * submenu and back. The caller must therefore set `current` before BuildMenu and clear it
 * afterwards.
 */
#include "plugin/plugin_menu.h"

#include "host/resources.h"
#include "plugin/plugin_main.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace {

// Depth first through the submenus (keys 1 and 5) for a command entry (key 3).
Bool HoldsCommand(const BaseContainer& menu, const String& command) {
  // Entries are walked by index because a menu repeats the same key for many entries, and a lookup
  // by key could not tell them apart.
  for (LONG i = 0; i < menu.GetCount(); ++i) {
    const LONG key = menu.GetIndexId(i);
    const GeData* entry = menu.GetIndexData(i);
    if (!entry) continue;
    // The type is checked before the string is read, so an entry of another type under the command
    // key is no match.
    if (key == MENURESOURCE_COMMAND && entry->GetType() == DA_STRING && entry->GetString() == command) return TRUE;
    if (key == MENURESOURCE_SUBMENU || key == MENURESOURCE_SUBMENU_PLUGIN) {
      const BaseContainer* sub = entry->GetContainer();
      if (sub && HoldsCommand(*sub, command)) return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

namespace {

// One entry of the menu tree: a command (id), a separator (id 0, no title) or a sub-menu (title).
struct MenuItem {
  // Fill tests the title first, so an entry with a title becomes a submenu whatever its id, and
  // `entries` counts only there.
  LONG id = 0;
  const char* title = nullptr;
  std::vector<MenuItem> entries;
};

MenuItem Cmd(LONG id) { return {id, nullptr, {}}; }
const MenuItem kSeparator{0, nullptr, {}};
MenuItem Sub(const char* title, std::vector<MenuItem> entries) { return {0, title, std::move(entries)}; }

std::vector<MenuItem> Commands(std::initializer_list<LONG> ids) {
  std::vector<MenuItem> out;
  // A 0 in the list becomes a separator: {1300002, 0, 1300003} gives command, separator, command.
  for (LONG id : ids) out.push_back(id ? Cmd(id) : kSeparator);
  return out;
}

// Entries with 0 for separators, then further items after them.
std::vector<MenuItem> Entries(std::initializer_list<LONG> ids, std::vector<MenuItem> more = {}) {
  std::vector<MenuItem> out = Commands(ids);
  for (auto& m : more) out.push_back(std::move(m));
  return out;
}

// The directional forces every body, grid and particle menu offers.
constexpr std::initializer_list<LONG> kDirectionalForces = {1300015, 1300089, 1300115, 1300142, 1300161};

// The menu's own forces come first, then a separator, then the shared five: {1300055, 1300060}
// gives 2 + 1 + 5 = 8 entries.
std::vector<MenuItem> WithDirectionalForces(std::initializer_list<LONG> own) {
  std::vector<MenuItem> out = Commands(own);
  out.push_back(kSeparator);
  for (LONG id : kDirectionalForces) out.push_back(Cmd(id));
  return out;
}

// The order here is the order in the menu. A 0 at the end of an Entries list puts a separator
// between the commands and the submenus that follow them.
std::vector<MenuItem> MenuTree() {
  return {
      Sub("Support", Commands({1022985, 1024897, 1026809})),
      kSeparator,
      Cmd(1300000),
      Cmd(1300129),
      kSeparator,
      Cmd(1300150),
      Sub("General", Commands({1300066, 1028240, 1300010, 1300011})),
      Sub("Bodies", Entries({1300145, 0, 1028106, 1300133, 1300034, 0, 1300143, 1300144, 1300032, 1300033, 0},
                            {Sub("Forces", WithDirectionalForces({1300055, 1300060})),
                             Sub("Operators", Commands({1300123, 1300035, 1300077, 0, 1300100, 1300135, 1300136}))})),
      Sub("Dynamics", Entries({1300002, 1300003, 1300137, 0}, {Sub("Operators", Commands({1300146, 1300125}))})),
      Sub("Grids",
          Entries({1300027, 1300030, 0, 1300112, 1300028, 1300029, 0},
                  {Sub("Forces", WithDirectionalForces({1300014, 1300016, 1300017, 13000141})),
                   Sub("Emitters", Commands({1300005, 1300121, 0, 1300024, 1300012})),
                   Sub("Operators", Commands({1300098, 1300041, 1300116, 1300042, 1300122, 1300001, 1300138, 0,
                                              1300056, 1300059}))})),
      Sub("Particles",
          Entries({1300036, 1300155, 1300163, 1300164, 1300167, 0},
                  {Sub("Properties", Commands({1300037, 1300038, 13000391, 0, 1300043, 1300044, 1300045, 1300046,
                                               1300047, 1300048, 1300049, 1300050, 1300117, 1300118, 1300130, 0,
                                               1300051, 1300132, 1300094, 1300095, 1300096, 1300097, 1300119,
                                               1300120})),
                   Sub("Forces", WithDirectionalForces({1300055, 1300060, 1300157, 1300158, 1300159})),
                   Sub("Emitters", Commands({1300006, 1300007, 0, 1300026, 1300013})),
                   Sub("Operators", Commands({1300099, 1300126, 1300127, 1300040, 1300064, 1300065, 1300079, 1300054,
                                              1300078, 1300008, 1300138, 1300154, 1300160, 1300162, 1300166, 0,
                                              1300109, 1300110}))})),
      Sub("Constraints", Commands({1300057, 1300018, 1300090, 1300148, 1300156, 1300022, 1300023, 1300021, 1300020,
                                   1300149, 1300091, 1300147, 1300019, 0, 1300092, 1300093})),
      Sub("Cinema 4D", Commands({1300165, 0, 1300086, 0, 1300134})),
      kSeparator,
      Sub("Presets: Low-Level",
          Commands({1300067, 1300101, 1300068, 1300102, 1300069, 1300070, 1300071, 0, 1300103, 1300104, 1300105})),
      Sub("Presets: High-Level", Commands({1300153})),
  };
}

}  // namespace

void C4DMenu_Tolum::AddCommand(LONG id) {
  // InsertData appends even when the key is already there. Setting the value by key would
  // overwrite the previous command and leave one command per container.
  if (current) current->InsertData(MENURESOURCE_COMMAND, GeData(PluginCommandString(id)));
}

void C4DMenu_Tolum::AddTitle(const String& text) {
  if (current) current->InsertData(MENURESOURCE_SUBTITLE, GeData(text));
}

// Each sub-menu is filled in a container of its own and inserted into its parent, by value, once
// it is complete.
void C4DMenu_Tolum::BuildMenu() {
  // A local struct, because a lambda could not call itself by name; it shares the menu's `current`
  // with the recursion.
  struct Filler {
    C4DMenu_Tolum& menu;
    void Fill(const std::vector<MenuItem>& items) {
      for (const MenuItem& item : items) {
        if (item.title) {
          // The parent is kept on the call stack, so nesting can go to any depth. `current` must
          // go back to it before `sub` goes out of scope, or it would point to a dead container.
          BaseContainer* parent = menu.current;
          BaseContainer sub;
          menu.current = &sub;
          // The title goes in before the entries, so it is the first element of the submenu.
          menu.AddTitle(String(item.title));
          Fill(item.entries);
          menu.current = parent;
          // Without a parent container the finished submenu is dropped.
          if (parent) parent->InsertData(MENURESOURCE_SUBMENU, GeData(sub));
        } else if (item.id) {
          menu.AddCommand(item.id);
        } else if (menu.current) {
          menu.current->InsertData(MENURESOURCE_SEPARATOR, GeData(LONG(1)));
        }
      }
    }
  };
  Filler{*this}.Fill(MenuTree());
}

String PluginCommandString(LONG id) { return String("PLUGIN_CMD_") + LongToString(id); }

void InsertPluginMenu(C4DMenu* menu) {
  if (!menu) return;
  BaseContainer* editor = GetMenuResource(String("M_EDITOR"));
  if (!editor) return;
  const String command = PluginCommandString(menu->commandId);
  // The search happens before anything is changed, and it also finds the menu inserted by an
  // earlier call, so building the menu again does not add it twice.
  if (HoldsCommand(*editor, command)) return;
  const GeData* plugins = SearchPluginMenuResource(String("IDS_EDITOR_PLUGINS"));

  // Emptying the container first keeps entries of an earlier build out and makes the title element
  // 0 and the command element 1.
  menu->container.FlushAll();
  menu->container.SetString(MENURESOURCE_SUBTITLE, menu->title);
  menu->container.SetString(MENURESOURCE_COMMAND, command);
  menu->current = &menu->container;
  menu->BuildMenu();
  // From here on AddCommand and AddTitle do nothing until `current` is set again.
  menu->current = nullptr;
  editor->InsertDataAfter(MENURESOURCE_SUBMENU_PLUGIN, GeData(menu->container), plugins);
}
