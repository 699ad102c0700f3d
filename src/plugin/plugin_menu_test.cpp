/*
 * Checks where the plug-in's menu lands in the main menu and what it contains. The placement tests
 * send the build message and flatten the main menu's top level into text lines. The content tests
 * fill a C4DMenu_Tolum directly, flatten its whole tree and compare that with the expected
 * listing, once in full and once after the host has filtered out commands that are not registered.
 * A change to the menu tree has to be repeated in that listing.
 */
#include "plugin/plugin_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/plugin_registration.h"
#include "host/resources.h"
#include "plugin/plugin_main.h"

namespace {

// The title is set once under its key, while commands are appended, so several of them can share
// one key.
BaseContainer Submenu(const char* title, std::vector<const char*> commands = {}) {
  BaseContainer bc;
  bc.SetString(MENURESOURCE_SUBTITLE, String(title));
  for (const char* c : commands) bc.InsertData(MENURESOURCE_COMMAND, GeData(String(c)));
  return bc;
}

// One line per top-level entry: "<key> <title or command>".
std::vector<std::string> Outline(const BaseContainer& menu) {
  std::vector<std::string> out;
  for (LONG i = 0; i < menu.GetCount(); ++i) {
    const GeData* d = menu.GetIndexData(i);
    // A submenu entry yields a container and is shown by its title; for a command the container is
    // null and its string is shown instead.
    const BaseContainer* sub = d->GetContainer();
    out.push_back(std::to_string(menu.GetIndexId(i)) + " " +
                  (sub ? sub->GetString(MENURESOURCE_SUBTITLE) : d->GetString()).Std());
  }
  return out;
}

class PluginMenuBuild : public ::testing::Test {
 protected:
  void TearDown() override {
    // Frees the menu the plug-in still holds; the main menu is global host state and would
    // otherwise carry over into the next test.
    PluginMessage(PLUGINMSG_END_ACTIVITY, nullptr);
    hostimpl::ResetMenuResources();
  }
};

TEST_F(PluginMenuBuild, GoesAfterThePluginsMenuOrLastOrNowhere) {
  // The about command sits two levels down, in Layout > Deep, so finding it takes a search that
  // goes through submenus of submenus.
  BaseContainer nested = Submenu("Deep", {"PLUGIN_CMD_1022984"});
  BaseContainer holder = Submenu("Layout");
  holder.InsertData(MENURESOURCE_SUBMENU, GeData(nested));

  struct Case {
    const char* name;
    std::vector<BaseContainer> submenus;
    std::vector<std::string> expected;
  } cases[] = {
      {"after the plug-ins menu",
       {Submenu("File", {"PLUGIN_CMD_1022985"}), Submenu("IDS_EDITOR_PLUGINS"), Submenu("Window")},
       {"1 File", "1 IDS_EDITOR_PLUGINS", "5 Quarn", "1 Window"}},
      {"last without a plug-ins menu", {Submenu("File"), Submenu("Window")}, {"1 File", "1 Window", "5 Quarn"}},
      {"not again when a nested submenu holds its command",
       {Submenu("File"), holder, Submenu("IDS_EDITOR_PLUGINS")},
       {"1 File", "1 Layout", "1 IDS_EDITOR_PLUGINS"}},
  };
  // The first case has PLUGIN_CMD_1022985 under File, one off the about command 1022984, so it
  // also shows that a different command does not stop the insertion.
  for (const auto& c : cases) {
    BaseContainer editor;
    for (const auto& s : c.submenus) editor.InsertData(MENURESOURCE_SUBMENU, GeData(s));
    // A new main menu is set for each case, otherwise the menu inserted in the previous case would
    // stop this insertion.
    hostimpl::SetMenuResource(String("M_EDITOR"), &editor);
    ASSERT_TRUE(PluginMessage(PLUGINMSG_BUILD_MENU, nullptr));
    EXPECT_EQ(Outline(*GetMenuResource(String("M_EDITOR"))), c.expected) << c.name;
  }
}

TEST_F(PluginMenuBuild, TheMenuStartsWithItsTitleAndTheAboutCommand) {
  ASSERT_TRUE(PluginMessage(PLUGINMSG_BUILD_MENU, nullptr));
  const BaseContainer* editor = GetMenuResource(String("M_EDITOR"));
  const BaseContainer* menu = editor->GetContainerInstance(MENURESOURCE_SUBMENU_PLUGIN);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->GetIndexId(0), MENURESOURCE_SUBTITLE);
  EXPECT_EQ(menu->GetString(MENURESOURCE_SUBTITLE), String("Quarn"));
  EXPECT_EQ(menu->GetIndexId(1), MENURESOURCE_COMMAND);
  // The command key occurs again further down, for example for 1300000, and the lookup by key
  // returns the first one.
  EXPECT_EQ(menu->GetString(MENURESOURCE_COMMAND), String("PLUGIN_CMD_1022984"));
  EXPECT_NE(PluginMenu(), nullptr);
}

TEST_F(PluginMenuBuild, NoMainMenuNoInsertion) {
  hostimpl::SetMenuResource(String("M_EDITOR"), nullptr);
  // The message counts as handled although InsertPluginMenu returned early; the menu object is
  // made all the same.
  EXPECT_TRUE(PluginMessage(PLUGINMSG_BUILD_MENU, nullptr));
  EXPECT_EQ(GetMenuResource(String("M_EDITOR")), nullptr);
}

// Every container of the menu as "path: entries", sub-menus by title, separators "-", commands by id;
// a container's title must come first.
void Containers(const BaseContainer& menu, const std::string& path, std::vector<std::string>& out) {
  std::string line = path + ":";
  // Submenus are collected first and visited after the line is stored, so a parent's line comes
  // before those of its children, and siblings keep their menu order.
  std::vector<std::pair<std::string, const BaseContainer*>> subs;
  for (LONG i = 0; i < menu.GetCount(); ++i) {
    const LONG key = menu.GetIndexId(i);
    const GeData* d = menu.GetIndexData(i);
    if (key == MENURESOURCE_SUBTITLE) {
      // The title adds nothing to the line when it is in place; a misplaced one leaves a mark that
      // makes the comparison fail.
      if (i != 0) line += " (title not first)";
      continue;
    }
    line += " ";
    if (key == MENURESOURCE_SEPARATOR) {
      line += "-";
    } else if (key == MENURESOURCE_COMMAND) {
      const std::string cmd = d->GetString().Std();
      // The prefix has 11 characters, so PLUGIN_CMD_1300000 becomes 1300000. A command without the
      // prefix is kept whole behind a question mark.
      line += cmd.rfind("PLUGIN_CMD_", 0) == 0 ? cmd.substr(11) : "?" + cmd;
    } else if (key == MENURESOURCE_SUBMENU && d->GetContainer()) {
      const std::string title = d->GetContainer()->GetString(MENURESOURCE_SUBTITLE).Std();
      line += "[" + title + "]";
      // The root's path is empty, so its children start with their bare title: "Bodies", then
      // "Bodies > Forces".
      subs.emplace_back(path.empty() ? title : path + " > " + title, d->GetContainer());
    } else {
      line += "?" + std::to_string(key);
    }
  }
  out.push_back(line);
  for (const auto& [p, sub] : subs) Containers(*sub, p, out);
}

// The first line starts with a colon because the root's path is empty. The filter test below picks
// lines by index, so a submenu added or removed here shifts the numbers it uses.
const std::vector<std::string> kMenu = {
    ": [Support] - 1300000 1300129 - 1300150 [General] [Bodies] [Dynamics] [Grids] [Particles] [Constraints] "
    "[Cinema 4D] - [Presets: Low-Level] [Presets: High-Level]",
    "Support: 1022985 1024897 1026809",
    "General: 1300066 1028240 1300010 1300011",
    "Bodies: 1300145 - 1028106 1300133 1300034 - 1300143 1300144 1300032 1300033 - [Forces] [Operators]",
    "Bodies > Forces: 1300055 1300060 - 1300015 1300089 1300115 1300142 1300161",
    "Bodies > Operators: 1300123 1300035 1300077 - 1300100 1300135 1300136",
    "Dynamics: 1300002 1300003 1300137 - [Operators]",
    "Dynamics > Operators: 1300146 1300125",
    "Grids: 1300027 1300030 - 1300112 1300028 1300029 - [Forces] [Emitters] [Operators]",
    "Grids > Forces: 1300014 1300016 1300017 13000141 - 1300015 1300089 1300115 1300142 1300161",
    "Grids > Emitters: 1300005 1300121 - 1300024 1300012",
    "Grids > Operators: 1300098 1300041 1300116 1300042 1300122 1300001 1300138 - 1300056 1300059",
    "Particles: 1300036 1300155 1300163 1300164 1300167 - [Properties] [Forces] [Emitters] [Operators]",
    "Particles > Properties: 1300037 1300038 13000391 - 1300043 1300044 1300045 1300046 1300047 1300048 1300049 "
    "1300050 1300117 1300118 1300130 - 1300051 1300132 1300094 1300095 1300096 1300097 1300119 1300120",
    "Particles > Forces: 1300055 1300060 1300157 1300158 1300159 - 1300015 1300089 1300115 1300142 1300161",
    "Particles > Emitters: 1300006 1300007 - 1300026 1300013",
    "Particles > Operators: 1300099 1300126 1300127 1300040 1300064 1300065 1300079 1300054 1300078 1300008 "
    "1300138 1300154 1300160 1300162 1300166 - 1300109 1300110",
    "Constraints: 1300057 1300018 1300090 1300148 1300156 1300022 1300023 1300021 1300020 1300149 1300091 1300147 "
    "1300019 - 1300092 1300093",
    "Cinema 4D: 1300165 - 1300086 - 1300134",
    "Presets: Low-Level: 1300067 1300101 1300068 1300102 1300069 1300070 1300071 - 1300103 1300104 1300105",
    "Presets: High-Level: 1300153",
};

TEST(PluginMenuContent, EveryContainerHoldsItsEntriesInOrder) {
  C4DMenu_Tolum menu(String("Quarn"), ID_ABOUT_COMMAND);
  // BuildMenu adds to `current` and does not set it; left null, the container would stay empty.
  // The title and about command are missing from the listing because InsertPluginMenu, which
  // writes them, is not called.
  menu.current = &menu.container;
  menu.BuildMenu();
  std::vector<std::string> got;
  Containers(menu.container, "", got);
  EXPECT_EQ(got, kMenu);
}

// A command the menu names, registered for the test.
class Named : public CommandData {};

TEST(PluginMenuContent, TheHostShowsOnlyRegisteredEntries) {
  // Registered commands are global, so earlier ones are released before the test and its own after
  // it.
  hostimpl::ReleasePlugins();
  for (LONG id : {1300150, 1300145, 1300067})
    ASSERT_TRUE(RegisterCommandPlugin(id, String("cmd"), 0, nullptr, String(), new Named));
  C4DMenu_Tolum menu(String("Quarn"), ID_ABOUT_COMMAND);
  menu.current = &menu.container;
  menu.BuildMenu();
  std::vector<std::string> got;
  Containers(hostimpl::ShownMenu(menu.container), "", got);
  hostimpl::ReleasePlugins();
  ASSERT_EQ(got.size(), kMenu.size()) << "every sub-menu stays, the same-titled ones apart";
  // 1300000 and 1300129 are not registered and disappear, but the separators on both sides of them
  // stay, so the line begins ": [Support] - - 1300150 [General]".
  EXPECT_EQ(got[0], kMenu[0].substr(0, kMenu[0].find("1300000")) + "- 1300150" +
                        kMenu[0].substr(kMenu[0].find(" [General]")));
  // Of the seven commands in Bodies one is registered; the three separators and both submenus
  // remain.
  EXPECT_EQ(got[3], "Bodies: 1300145 - - - [Forces] [Operators]");
  // No command in this submenu is registered, yet its container stays, with the separator before
  // the shared forces.
  EXPECT_EQ(got[4], "Bodies > Forces: -");
  EXPECT_EQ(got[19], "Presets: Low-Level: 1300067 -");
}

}  // namespace
