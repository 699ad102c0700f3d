// The plug-in's submenu in the host's main menu "M_EDITOR".
#pragma once

#include "host/base_container.h"
#include "host/string_types.h"

// Command id of the about command, whose entry opens the menu.
constexpr LONG ID_ABOUT_COMMAND = 1022984;

class C4DMenu {
 public:
  C4DMenu(const String& title, LONG commandId) : commandId(commandId), title(title) {}
  C4DMenu(const C4DMenu&) = delete;
  C4DMenu& operator=(const C4DMenu&) = delete;

  // Adds the entries below the title and the first command; the base adds none.
  virtual void BuildMenu() {}
  virtual ~C4DMenu() = default;

  LONG commandId;
  String title;
  BaseContainer container;           // the menu being built
  BaseContainer* current = nullptr;  // where BuildMenu is adding entries
};

// The plug-in's menu: the categories of its classes.
class C4DMenu_Tolum : public C4DMenu {
 public:
  C4DMenu_Tolum(const String& title, LONG commandId) : C4DMenu(title, commandId) {}
  void BuildMenu() override;

  // Append to the container being filled: a command entry "PLUGIN_CMD_<id>", a title.
  void AddCommand(LONG id);
  void AddTitle(const String& text);
};

// "PLUGIN_CMD_<id>".
String PluginCommandString(LONG id);

// Inserts `menu` into "M_EDITOR" after the host's plug-ins menu, or last when there is none.
// Nothing happens when there is no "M_EDITOR" or when it already holds the menu's command
// anywhere (the user's layout has the menu).
void InsertPluginMenu(C4DMenu* menu);

// Makes the plug-in menu (kept until the end of activity) and inserts it.
void BuildPluginMenu();
