#include "help/about_box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "help/help_test_folder.h"
#include "host/editor_window.h"
#include "host/file_system.h"
#include "host/input.h"
#include "hostkit/gui_kit.h"
#include "hostkit/picture_files.h"
#include "updater/updater_settings.h"

namespace {

using namespace QUARN_GLOBAL;
using helptest::PluginFolder;
namespace fs = std::filesystem;

// A plug-in folder, with a 4 x 3 about picture when asked, and a user folder whose updater settings
// name `webHost` (none when empty).
struct AboutFolder : PluginFolder {
  std::string home;
  AboutFolder(const std::string& name, bool picture, const std::string& webHost) : PluginFolder(name) {
    if (picture) {
      const std::vector<unsigned char> rgb(4 * 3 * 3, 180);
      fs::create_directories(path / "res");
      EXPECT_TRUE(hostkit::WriteJpeg(path / "res" / "about.jpg", 4, 3, rgb.data(), false));
    }
    if (const char* h = std::getenv("HOST_HOME")) home = h;
    ::setenv("HOST_HOME", (path / "user").c_str(), 1);
    fs::create_directories(path / "user");
    if (!webHost.empty()) Put(path / "user" / kUpdaterSettingsFileName, "web_host = " + webHost + "\n");
    LoadUpdaterSettings();
    hostimpl::SetPluginPath(Filename(path));
  }
  ~AboutFolder() {
    hostimpl::SetPluginPath(Filename());
    if (home.empty())
      ::unsetenv("HOST_HOME");
    else
      ::setenv("HOST_HOME", home.c_str(), 1);
    LoadUpdaterSettings();
  }
};

// The widget tree as lines of kind, id and text.
void Flatten(const GeDialog::Widget& w, std::vector<std::string>& out) {
  out.push_back(w.kind + " " + std::to_string(w.id) + " " + w.text);
  for (const auto& c : w.children) Flatten(c, out);
}

BaseContainer Input(LONG channel) {
  BaseContainer msg;
  msg.SetLong(BFM_INPUT_CHANNEL, channel);
  return msg;
}

TEST(AboutBox, ShowsPictureVersionFamilyAndTheSite) {
  struct Case {
    const char* what;
    bool picture;
    const char* webHost;
    LONG w, h;
  };
  const Case cases[] = {
      {"picture and site", true, "www.example.org", 4, 3},
      {"no picture: 0 x 0, still opens", false, "www.example.org", 0, 0},
      {"no web host: no link", true, "", 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AboutFolder folder("about", c.picture, c.webHost);
    InfoDialog dlg;
    ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_ABOUT));
    EXPECT_EQ(dlg.state().title, "About.. ");
    std::vector<std::string> widgets;
    Flatten(dlg.state().root, widgets);
    for (const char* text : {"static 0 2.60.60", "static 0 Quarn"})
      EXPECT_NE(std::find(widgets.begin(), widgets.end(), text), widgets.end()) << text;
    EXPECT_EQ(hostkit::GadgetText(dlg, InfoDialog::ID_LINK), c.webHost);
    EXPECT_EQ(hostkit::FindGadget(dlg, InfoDialog::ID_LINK) != nullptr, *c.webHost != 0);
    const InfoArea& area = dlg.Area();
    EXPECT_EQ(area.GetWidth(), c.w);
    EXPECT_EQ(area.GetHeight(), c.h);
    EXPECT_EQ(hostkit::FindGadget(dlg, InfoDialog::ID_PICTURE)->attachflags, 4);
    dlg.Area().Redraw();
    const auto& ops = area.Drawn().ops;
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].kind, CanvasOp::OffScreen);
    if (c.picture) {
      ASSERT_EQ(ops.size(), 2u);
      EXPECT_EQ(ops[1].kind, CanvasOp::Bitmap);
      EXPECT_EQ(ops[1].bitmap, area.Picture());
      EXPECT_EQ(std::vector<LONG>({ops[1].x1, ops[1].y1, ops[1].x2, ops[1].y2}), std::vector<LONG>({0, 0, 4, 3}));
    }
    dlg.Close();
  }
}

TEST(AboutBox, OnlyALeftClickCloses) {
  AboutFolder folder("about_click", true, "");
  struct Case {
    const char* what;
    LONG channel;
    bool closes;
  };
  const Case cases[] = {
      {"left click", INPUT_MOUSE_LEFT, true},
      {"right click", INPUT_MOUSE_RIGHT, false},
      {"a key", 'A', false},
      {"escape", INPUT_KEY_ESCAPE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InfoDialog dlg;
    ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_ABOUT));
    EXPECT_TRUE(dlg.Area().InputEvent(Input(c.channel)));
    EXPECT_EQ(dlg.IsOpen(), !c.closes);
    EXPECT_EQ(dlg.Result(), c.closes);
    dlg.Close();
  }
  InfoArea loose;  // in no dialog: a click closes nothing
  EXPECT_TRUE(loose.InputEvent(Input(INPUT_MOUSE_LEFT)));
}

TEST(AboutBox, EachRunOpensAFreshModalBox) {
  AboutFolder folder("about_command", true, "www.example.org");
  KelmInfo command;
  std::vector<std::vector<std::string>> runs;
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(command.Execute(nullptr));
    EXPECT_FALSE(command.Dialog().IsOpen());  // modal: closed by the time it returns
    EXPECT_EQ(command.Dialog().state().type, DLG_TYPE_MODAL);
    EXPECT_EQ(command.Dialog().state().pluginid, ID_ABOUT);
    runs.emplace_back();
    Flatten(command.Dialog().state().root, runs.back());
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(command.Dialog().Area().Picture()->GetBw(), 4);
}

}  // namespace
