#include <gtest/gtest.h>

#include <string>

#include "host/resource_parser.h"
#include "host/resources.h"
#include "ptl_paths.h"

namespace {

const Filename kPlugin = Filename(String(std::string(PTL_TESTDATA_DIR) + "/desc_plugin"));

TEST(PluginStrings, NumberedStringsOfTheCurrentResource) {
  hostimpl::ClearResourceErrors();
  {
    GeResource res;
    EXPECT_EQ(GeLoadString(1424), String()) << "no resource yet";
    ASSERT_TRUE(res.Init(kPlugin)) << (hostimpl::ResourceErrors().empty() ? "" : hostimpl::ResourceErrors().back());
    EXPECT_EQ(hostimpl::CurrentPluginResource(), &res);
    EXPECT_EQ(res.GetResourceFolder(), kPlugin + Filename("res"));
    struct Case {
      LONG id;
      const char* text;
    } cases[] = {{1424, "Help"}, {1492, "Check for Updates"}, {1493, ""}, {0, ""}};
    for (const auto& c : cases) {
      EXPECT_EQ(GeLoadString(c.id), String(c.text)) << c.id;
      EXPECT_EQ(res.LoadString(c.id), String(c.text)) << c.id;
    }
  }
  EXPECT_EQ(hostimpl::CurrentPluginResource(), nullptr) << "a destroyed resource is no longer current";
  EXPECT_EQ(GeLoadString(1424), String());
}

TEST(PluginStrings, AFolderWithoutStringsDoesNotLoad) {
  hostimpl::ClearResourceErrors();
  GeResource res;
  EXPECT_FALSE(res.Init(Filename(String(std::string(PTL_TESTDATA_DIR) + "/empty_plugin"))));
  EXPECT_FALSE(res.IsLoaded());
  EXPECT_EQ(res.LoadString(1424), String());
  ASSERT_EQ(hostimpl::ResourceErrors().size(), 1u);
  EXPECT_NE(hostimpl::ResourceErrors()[0].find("c4d_strings.str: plug-in strings not found"), std::string::npos);
}

TEST(Icons, MissingFilesRegisterWithoutAnImage) {
  hostimpl::ResetIcons();
  const Filename icons = kPlugin + Filename("res") + Filename("icons");
  struct Case {
    LONG id;
    Filename file;
    bool loaded;
  } cases[] = {
      {1024283, icons + Filename("group.tif"), true},
      {1024284, icons + Filename("absent.tif"), false},
      {1024285, icons, false},  // a folder
      {1024286, Filename(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(RegisterIcon(c.id, c.file), c.loaded) << c.id;
  for (const auto& c : cases) {
    hostimpl::IconEntry e;
    ASSERT_TRUE(hostimpl::FindIcon(c.id, &e)) << c.id;
    EXPECT_EQ(e.loaded, c.loaded) << c.id;
    EXPECT_EQ(e.file, c.file);
    EXPECT_EQ(e.w, -1);
  }
  EXPECT_TRUE(RegisterIcon(1024287, icons + Filename("group.tif"), 24, 0, 24, 24, 0));
  hostimpl::IconEntry e;
  ASSERT_TRUE(hostimpl::FindIcon(1024287, &e));
  EXPECT_EQ(e.x, 24);
  EXPECT_EQ(e.h, 24);
  EXPECT_FALSE(hostimpl::FindIcon(1, &e));
  hostimpl::ResetIcons();
}

struct TestLibrary : C4DLibrary {
  void* entries[20];
};

TEST(Libraries, InstallAndCheck) {
  hostimpl::ResetLibraries();
  TestLibrary lib{};
  ASSERT_TRUE(InstallLibrary(1033628, &lib, 25000, 168));
  EXPECT_EQ(lib.version, 25000);
  EXPECT_EQ(lib.size, 168);

  struct Case {
    LONG id, offset;
    bool found;
  } cases[] = {
      {1033628, 8, true}, {1033628, 160, true}, {1033628, 168, false}, {1033628, -1, false}, {1029633, 8, false},
  };
  for (const auto& c : cases) {
    C4DLibrary* cache = reinterpret_cast<C4DLibrary*>(&cases);  // stale on purpose
    C4DLibrary* got = CheckLib(c.id, c.offset, &cache);
    EXPECT_EQ(got, c.found ? &lib : nullptr) << c.id << "@" << c.offset;
    EXPECT_EQ(cache, c.id == 1033628 ? &lib : nullptr) << "the cache holds the library found under the id";
  }
  EXPECT_EQ(CheckLib(1033628, 8, nullptr), &lib);

  TestLibrary newer{};
  EXPECT_FALSE(InstallLibrary(1, nullptr, 1, 168));
  EXPECT_FALSE(InstallLibrary(1, &newer, 1, 4)) << "smaller than the header";
  ASSERT_TRUE(InstallLibrary(1033628, &newer, 26000, 16));
  EXPECT_EQ(CheckLib(1033628, 8, nullptr), &newer);
  EXPECT_EQ(CheckLib(1033628, 16, nullptr), nullptr);
  EXPECT_TRUE(hostimpl::UninstallLibrary(1033628));
  EXPECT_FALSE(hostimpl::UninstallLibrary(1033628));
  EXPECT_EQ(CheckLib(1033628, 8, nullptr), nullptr);
}

// The depth-first search a plug-in runs before adding its menu.
bool HoldsCommand(const BaseContainer& bc, const String& cmd) {
  for (LONG i = 0; i < bc.GetCount(); ++i) {
    LONG id = bc.GetIndexId(i);
    const GeData* d = bc.GetIndexData(i);
    if (id == MENURESOURCE_COMMAND && d->GetString() == cmd) return true;
    if ((id == MENURESOURCE_SUBMENU || id == MENURESOURCE_SUBMENU_PLUGIN) && d->GetContainer() &&
        HoldsCommand(*d->GetContainer(), cmd))
      return true;
  }
  return false;
}

TEST(Menus, MainMenuHoldsThePluginsSubmenu) {
  hostimpl::ResetMenuResources();
  BaseContainer* editor = GetMenuResource(String("M_EDITOR"));
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(GetMenuResource(String("M_OTHER")), nullptr);
  GeData* plugins = SearchPluginMenuResource();
  ASSERT_NE(plugins, nullptr);
  EXPECT_EQ(plugins->GetContainer()->GetString(MENURESOURCE_SUBTITLE), String("IDS_EDITOR_PLUGINS"));
  EXPECT_EQ(SearchPluginMenuResource(String("IDS_EDITOR_FILE")), nullptr);

  // Changes to the menu are kept.
  BaseContainer mine;
  mine.SetString(MENURESOURCE_SUBTITLE, String("Quarn"));
  mine.SetString(MENURESOURCE_COMMAND, String("PLUGIN_CMD_1022984"));
  EXPECT_FALSE(HoldsCommand(*editor, String("PLUGIN_CMD_1022984")));
  editor->SetContainer(MENURESOURCE_SUBMENU_PLUGIN, mine);
  EXPECT_TRUE(HoldsCommand(*GetMenuResource(String("M_EDITOR")), String("PLUGIN_CMD_1022984")));
  hostimpl::ResetMenuResources();
  EXPECT_FALSE(HoldsCommand(*GetMenuResource(String("M_EDITOR")), String("PLUGIN_CMD_1022984")));
}

TEST(Menus, TestsReplaceOrRemoveTheMainMenu) {
  hostimpl::ResetMenuResources();
  BaseContainer file, nested, editor;
  nested.SetString(MENURESOURCE_COMMAND, String("PLUGIN_CMD_1022984"));
  file.SetString(MENURESOURCE_SUBTITLE, String("IDS_EDITOR_FILE"));
  file.SetContainer(MENURESOURCE_SUBMENU, nested);
  editor.SetContainer(MENURESOURCE_SUBMENU, file);
  hostimpl::SetMenuResource(String("M_EDITOR"), &editor);
  EXPECT_EQ(SearchPluginMenuResource(), nullptr) << "no plug-ins submenu";
  ASSERT_NE(SearchPluginMenuResource(String("IDS_EDITOR_FILE")), nullptr);
  EXPECT_TRUE(HoldsCommand(*GetMenuResource(String("M_EDITOR")), String("PLUGIN_CMD_1022984")));
  // Only top-level submenus count.
  EXPECT_EQ(SearchPluginMenuResource(String("")), nullptr);

  hostimpl::SetMenuResource(String("M_EDITOR"), nullptr);
  EXPECT_EQ(GetMenuResource(String("M_EDITOR")), nullptr);
  EXPECT_EQ(SearchPluginMenuResource(), nullptr);
  hostimpl::ResetMenuResources();
  EXPECT_NE(SearchPluginMenuResource(), nullptr);
}

}  // namespace
