#include "plugin/plugin_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/resources.h"
#include "plugin/plugin_main.h"

namespace {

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
    const BaseContainer* sub = d->GetContainer();
    out.push_back(std::to_string(menu.GetIndexId(i)) + " " +
                  (sub ? sub->GetString(MENURESOURCE_SUBTITLE) : d->GetString()).Std());
  }
  return out;
}

class PluginMenuBuild : public ::testing::Test {
 protected:
  void TearDown() override {
    PluginMessage(PLUGINMSG_END_ACTIVITY, nullptr);
    hostimpl::ResetMenuResources();
  }
};

TEST_F(PluginMenuBuild, GoesAfterThePluginsMenuOrLastOrNowhere) {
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
  for (const auto& c : cases) {
    BaseContainer editor;
    for (const auto& s : c.submenus) editor.InsertData(MENURESOURCE_SUBMENU, GeData(s));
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
  EXPECT_EQ(menu->GetString(MENURESOURCE_COMMAND), String("PLUGIN_CMD_1022984"));
  EXPECT_NE(PluginMenu(), nullptr);
}

TEST_F(PluginMenuBuild, NoMainMenuNoInsertion) {
  hostimpl::SetMenuResource(String("M_EDITOR"), nullptr);
  EXPECT_TRUE(PluginMessage(PLUGINMSG_BUILD_MENU, nullptr));
  EXPECT_EQ(GetMenuResource(String("M_EDITOR")), nullptr);
}

}  // namespace
