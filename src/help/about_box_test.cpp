/*
 * Runs the command against a temporary plug-in folder and checks the box while it is open.
 * AboutFolder redirects the process-wide plug-in path, HOST_HOME and updater settings, and puts
 * them back when it goes out of scope, so it must be constructed before the command runs.
 * RunCommand hooks into the modal phase, copies what the box shows into a Shown record and
 * optionally plays one input. The tests then compare that record, and the state left in the dialog
 * after closing, with their case tables.
 */
#include "help/about_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "help/help_test_folder.h"
#include "host/file_system.h"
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
  // Holds the earlier HOST_HOME; when empty, the destructor removes the variable instead of
  // setting it.
  std::string home;
  AboutFolder(const std::string& name, bool picture, const std::string& webHost) : PluginFolder(name) {
    if (picture) {
      // 4 x 3 pixels with three bytes each make 36 bytes, all 180, which gives an even grey.
      const std::vector<unsigned char> rgb(4 * 3 * 3, 180);
      fs::create_directories(path / "res");
      EXPECT_TRUE(hostkit::WriteJpeg(path / "res" / "about.jpg", 4, 3, rgb.data(), false));
    }
    // Copied into a string before setenv runs, since the pointer from getenv may not survive a
    // change to the environment.
    if (const char* h = std::getenv("HOST_HOME")) home = h;
    ::setenv("HOST_HOME", (path / "user").c_str(), 1);
    fs::create_directories(path / "user");
    if (!webHost.empty()) Put(path / "user" / kUpdaterSettingsFileName, "web_host = " + webHost + "\n");
    // Loading comes after HOST_HOME and the settings file are in place, so that the box sees this
    // folder's web host.
    LoadUpdaterSettings();
    hostimpl::SetPluginPath(Filename(path));
  }
  ~AboutFolder() {
    hostimpl::SetPluginPath(Filename());
    if (home.empty())
      ::unsetenv("HOST_HOME");
    else
      ::setenv("HOST_HOME", home.c_str(), 1);
    // Reloaded once the variable is back, so that this folder's web host does not carry over into
    // the next test.
    LoadUpdaterSettings();
  }
};

// The widget tree as lines of kind, id and text.
void Flatten(const GeDialog::Widget& w, std::vector<std::string>& out) {
  // A parent is written before its children and siblings keep their order, so two equal lists mean
  // the same tree walk. A version text, for example, gives "static 0 2.60.60".
  out.push_back(w.kind + " " + std::to_string(w.id) + " " + w.text);
  for (const auto& c : w.children) Flatten(c, out);
}

// What the user does while the about box is open, through the command as the host runs it.
struct Shown {
  std::vector<std::string> widgets;
  // No real size is negative, so -1 left in place shows that the callback never ran.
  LONG w = -1, h = -1;
  std::vector<CanvasOp> drawn;
  std::string linkAddress, linkText;
  bool link = false, stillOpenAfterInput = false;
};

// The callback is registered before Execute because Execute returns only after the box has closed.
// It runs inside that call and fills the local record by reference, so everything that exists only
// while the box is open has to be read there.
Shown RunCommand(KelmInfo& command, const std::function<bool(InfoArea&)>& input = nullptr) {
  Shown run;
  hostkit::WhileNextModalOpen([&](GeDialog& dlg) {
    auto& about = static_cast<InfoDialog&>(dlg);
    Flatten(about.state().root, run.widgets);
    run.w = about.Area().GetWidth();
    run.h = about.Area().GetHeight();
    // Drawing is triggered explicitly so that the recorded operations are there to copy on the
    // next line.
    about.Area().Redraw();
    run.drawn = about.Area().Drawn().ops;
    if (HyperLinkCustomGui* link = hostkit::FindHyperLink(about, InfoDialog::ID_LINK)) {
      run.link = true;
      run.linkAddress = link->link;
      run.linkText = link->text;
    }
    if (input) {
      EXPECT_TRUE(input(about.Area()));
      // Asked inside the callback, as after Execute the box is closed whatever the input did.
      run.stillOpenAfterInput = about.IsOpen();
    }
  });
  EXPECT_TRUE(command.Execute(nullptr));
  EXPECT_FALSE(command.Dialog().IsOpen());  // modal: closed by the time the command returns
  return run;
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
    KelmInfo command;
    const Shown run = RunCommand(command);
    EXPECT_EQ(command.Dialog().state().title, "About.. ");
    EXPECT_FALSE(command.Dialog().state().resizable);
    for (const char* text : {"static 0 2.60.60", "static 0 Quarn"})
      EXPECT_NE(std::find(run.widgets.begin(), run.widgets.end(), text), run.widgets.end()) << text;
    // The first character of an empty host is 0, so a link is expected exactly when the case names
    // a host.
    EXPECT_EQ(run.link, *c.webHost != 0);
    if (run.link) {
      EXPECT_EQ(run.linkAddress, std::string("http://") + c.webHost + "/");
      EXPECT_EQ(run.linkText, c.webHost);
    }
    EXPECT_EQ(run.w, c.w);
    EXPECT_EQ(run.h, c.h);
    EXPECT_EQ(hostkit::FindGadget(command.Dialog(), InfoDialog::ID_PICTURE)->attachflags, 4);
    // Holds without a picture too, because DrawMsg switches the off-screen buffer on before it
    // looks at the bitmap.
    ASSERT_FALSE(run.drawn.empty());
    EXPECT_EQ(run.drawn[0].kind, CanvasOp::OffScreen);
    if (c.picture) {
      ASSERT_EQ(run.drawn.size(), 2u);
      EXPECT_EQ(run.drawn[1].kind, CanvasOp::Bitmap);
      EXPECT_EQ(run.drawn[1].bitmap, command.Dialog().Area().Picture());
      // The 4 x 3 picture must land at the origin in its own size, neither scaled nor centred.
      EXPECT_EQ(std::vector<LONG>({run.drawn[1].x1, run.drawn[1].y1, run.drawn[1].x2, run.drawn[1].y2}),
                std::vector<LONG>({0, 0, 4, 3}));
    }
  }
}

TEST(AboutBox, OnlyALeftClickCloses) {
  AboutFolder folder("about_click", true, "");
  struct Case {
    const char* what;
    std::function<bool(InfoArea&)> input;
    bool closes;
  };
  // The last row sends the left button's number from the keyboard, so it fails if InputEvent stops
  // comparing the device.
  const Case cases[] = {
      {"left click", [](InfoArea& a) { return hostkit::ClickUserArea(a, BFM_INPUT_MOUSELEFT); }, true},
      {"right click", [](InfoArea& a) { return hostkit::ClickUserArea(a, BFM_INPUT_MOUSERIGHT); }, false},
      {"middle click", [](InfoArea& a) { return hostkit::ClickUserArea(a, BFM_INPUT_MOUSEMIDDLE); }, false},
      {"a key", [](InfoArea& a) { return hostkit::PressKey(a, 'A'); }, false},
      {"the key numbered as the left button", [](InfoArea& a) { return hostkit::PressKey(a, BFM_INPUT_MOUSELEFT); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new command for each case keeps a true result from an earlier click out of the next one.
    KelmInfo command;
    const Shown run = RunCommand(command, c.input);
    EXPECT_EQ(run.stillOpenAfterInput, !c.closes);
    // Close(TRUE) on a left click is what makes the result true; the other inputs leave the box to
    // be closed with a false one.
    EXPECT_EQ(command.Dialog().GetResult(), c.closes);
  }
  InfoArea loose;  // in no dialog: a click closes nothing
  BaseContainer click;
  click.SetLong(BFM_INPUT_DEVICE, BFM_INPUT_MOUSE);
  click.SetLong(BFM_INPUT_CHANNEL, BFM_INPUT_MOUSELEFT);
  // The dialog cast yields null here, yet the event is still reported as handled.
  EXPECT_TRUE(loose.InputEvent(click));
}

// One command object is run twice, so its dialog member is reused and nothing from the first run
// may show in the second.
TEST(AboutBox, EachRunOpensAFreshModalBox) {
  AboutFolder folder("about_again", true, "www.example.org");
  KelmInfo command;
  const Shown first =
      RunCommand(command, [](InfoArea& a) { return hostkit::ClickUserArea(a, BFM_INPUT_MOUSELEFT); });
  const Shown second = RunCommand(command);
  EXPECT_FALSE(first.stillOpenAfterInput);
  EXPECT_FALSE(second.widgets.empty());
  // Had the second layout been added to the first, its list would be longer.
  EXPECT_EQ(first.widgets, second.widgets);
  EXPECT_EQ(second.w, 4);
  EXPECT_FALSE(command.Dialog().GetResult());  // the second was closed by its close box
}

}  // namespace
