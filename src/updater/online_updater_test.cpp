/*
 * Drives the updater dialog against a loopback HTTP server and real files in a temporary user
 * folder, and judges it by requested paths, console lines, files on disk and gadget states. The
 * fixture redirects HOST_HOME, writes settings with the server's port and the public key, and
 * clears the host's logs. A test then sets the server's content with Offer and runs a check or a
 * download, joining the worker with WaitForThread. What the window's timer writes, such as
 * trigger.txt and version.txt, is there only after AdvanceTimers.
 */
#include "updater/online_updater_dialog.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "host/base_document.h"
#include "host/console.h"
#include "host/dialogs.h"
#include "host/file_system.h"
#include "host/messages.h"
#include "host/plugin_registration.h"
#include "host/resources.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/gui_kit.h"
#include "hostkit/file_tree.h"
#include "hostkit/http_test_server.h"
#include "updater/http_client.h"
#include "updater/manifest_signing_kit.h"
#include "updater/online_services.h"
#include "updater/updater_settings.h"

namespace {

namespace fs = std::filesystem;

// Has to match kUpdateServerPath, from which the dialog builds its requests; otherwise the served
// files would not be found.
const std::string kPrefix = "/quarn/updateserver/25/";

// The stream is a temporary, so the file is closed and complete when the call returns. An existing
// file is replaced.
void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Six lines ending in CRLF, the form in which the updater writes the list back, so tests can
// compare the file byte for byte.
constexpr const char* kLocal = "1.00.00\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n";
constexpr const char* kResourceNewer = "1.00.00 1.00.01 1.00.00 1.00.00 1.00.00 1.00.00";

// A plug-in folder under the user folder with an installed update folder and local list, settings
// pointing at a loopback server, and a signing key whose public half the settings hold.
class Updater : public ::testing::Test {
 public:
  // A user folder of this process's own: the settings file lives there.
  fs::path user = fs::path(::testing::TempDir()) / ("updater_home_" + std::to_string(::getpid()));
  // Lies below `user`, which CheckForUpdates demands. The three paths build on one another, so
  // their order of declaration matters.
  fs::path plugin = user / "plugins" / "ptl";
  fs::path update = plugin / "update";
  hostkit::HttpTestServer server;
  ManifestSigningKey keys;
  // The length of 10 takes in the literal's closing zero byte after its 9 characters, so with the
  // 300 letters the archive has 310 bytes.
  std::string resources = std::string("PK\x03\x04 res/", 10) + std::string(300, 'r');
  GeResource strings;
  // The HOST_HOME found at the start; empty means there was none, and TearDown then unsets the
  // variable.
  std::string home;

  void SetUp() override {
    // Saved before the next line overwrites the variable.
    if (const char* h = std::getenv("HOST_HOME")) home = h;
    ::setenv("HOST_HOME", user.c_str(), 1);
    fs::create_directories(update);
    fs::create_directories(plugin / "res" / "strings_en");
    // Written before strings.Init loads it. The window test expects text 1498, "No update", beside
    // package 0.
    Write(plugin / "res" / "strings_en" / "c4d_strings.str",
          "STRINGTABLE\n{\n  1498 \"No update\";\n  1495 \"Plug-in\";\n}\n");
    ASSERT_TRUE(strings.Init(Filename(plugin)));
    Write(update / "version.txt", kLocal);
    hostimpl::SetPluginPath(Filename(plugin));
    // Comes after HOST_HOME is redirected and the folders exist, since the settings file is
    // written to and loaded from there.
    Settings("");
    // Cleared last, so that nothing logged during the set-up counts in a test.
    hostimpl::ClearLogs();
    hostimpl::ClearDialogs();
    hostimpl::ClearCoreEvents();
    hostimpl::ClearExecutedFiles();
  }
  void TearDown() override {
    // HOST_HOME still points at the removed folder during the reload, so the defaults are loaded
    // and not the settings of the real home. Only then is the variable restored.
    fs::remove_all(user);
    LoadUpdaterSettings();  // no file: the defaults
    if (home.empty())
      ::unsetenv("HOST_HOME");
    else
      ::setenv("HOST_HOME", home.c_str(), 1);
    strings.Free();
  }
  // Settings naming the loopback server and the test's key, then `extra` lines.
  void Settings(const std::string& extra) {
    // `extra` stands last so that a test can repeat a key, as with idle_timeout_ms = 60000 after
    // the 300 here. The short default lets a stalled answer end quickly.
    Write(user / "updater_settings.txt", "server_host = 127.0.0.1\nserver_port = " + std::to_string(server.Port()) +
                                             "\nweb_host = web.invalid\nmanifest_key = " + DigestToHex(keys.pub) +
                                             "\nidle_timeout_ms = 300\n" + extra);
    LoadUpdaterSettings();
  }

  // The server offers `versions`, the resource archive and a manifest of `manifestText` signed
  // with `signer` (the test's key unless given).
  void Offer(const std::string& versions, const std::string& archive, std::string manifestText = {},
             const ManifestSigningKey* signer = nullptr) {
    // An empty text stands for the good manifest, which lists the resource archive with its true
    // size of 310 and its hash, whatever `archive` holds.
    if (manifestText.empty()) manifestText = ManifestLineOf("tolum_resource.zip", resources);
    server.Serve(kPrefix + "version.txt", hostkit::HttpOk(versions));
    server.Serve(kPrefix + "tolum_resource.zip", hostkit::HttpOk(archive));
    server.Serve(kPrefix + "manifest.txt", hostkit::HttpOk(manifestText));
    // Signs the very text served above, so another signer gives a well-formed signature that fails
    // only because of its key.
    server.Serve(kPrefix + "manifest.sig", hostkit::HttpOk((signer ? signer : &keys)->Sign(manifestText)));
  }
  // Compares whole paths, so the name must be the exact file name below kPrefix.
  static int Count(const std::vector<std::string>& paths, const std::string& name) {
    return int(std::count(paths.begin(), paths.end(), kPrefix + name));
  }
};

// Compares the full list of requests, so an extra size query fails the test just as a missing one
// does.
TEST_F(Updater, ForegroundCheckComparesAllSixAndSizesOnlyNewerPackagesZeroToFour) {
  struct Case {
    const char* what;
    std::string versions;
    bool result;
    std::vector<std::string> sized;  // archives whose size was asked
  };
  // Package 5 alone makes the check succeed but asks for no size, because the size loop ends
  // before it.
  const std::vector<Case> cases = {
      {"equal lists", "1.00.00 1.00.00 1.00.00 1.00.00 1.00.00 1.00.00", false, {}},
      {"only package 5 newer", "1.00.00 1.00.00 1.00.00 1.00.00 1.00.00 1.00.01", true, {}},
      {"resources newer", kResourceNewer, true, {"tolum_resource.zip"}},
  };
  for (const Case& c : cases) {
    Offer(c.versions, resources);
    server.ClearRequests();
    hostimpl::ClearLogs();
    OnlineUpdaterDialog dlg;
    EXPECT_EQ(dlg.CheckForUpdates(), c.result) << c.what;
    const auto lines = hostimpl::ConsoleLines();
    // One line for each of the six packages, also when the lists are equal: the comparison does
    // not stop early.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Bigger Check"), 6) << c.what;
    std::vector<std::string> expected = {kPrefix + "version.txt"};
    for (const std::string& a : c.sized) expected.push_back(kPrefix + a);
    EXPECT_EQ(server.RequestedPaths(), expected) << c.what;
    // The resource archive is package 1, so its 310 bytes must appear in entry 1 of the server
    // list.
    if (!c.sized.empty()) {
      EXPECT_EQ(dlg.ServerList()[1].size, resources.size()) << c.what;
    }
  }
}

// The same list that makes the foreground check succeed must post no event here, because the
// background check looks only at packages 0 to 4.
TEST_F(Updater, OnlyPackageFiveNewerIsNoUpdateInTheBackground) {
  Settings("startup_check = on\n");
  struct Case {
    std::string versions;
    bool found;
  };
  for (const Case& c : {Case{"1.00.00 1.00.00 1.00.00 1.00.00 1.00.00 1.00.01", false}, Case{kResourceNewer, true}}) {
    Offer(c.versions, resources);
    hostimpl::ClearCoreEvents();
    // A new dialog for each case, so no versions or flags carry over.
    OnlineUpdaterDialog startup;
    startup.StartBackgroundCheck();
    startup.WaitForThread();
    const auto posted = hostimpl::CoreEvents();
    ASSERT_EQ(posted.size(), c.found ? 1u : 0u) << c.versions;
    if (c.found) {
      EXPECT_EQ(posted[0].id, ID_ONLINE_SERVICES);
    }
    hostkit::PumpEvents();  // no message plug-in is registered: nobody asks
  }
}

TEST_F(Updater, APlugInOutsideTheUserFolderNeverReachesTheNetwork) {
  // A sibling of the user folder, so its path does not contain the user path. TearDown does not
  // remove it; the test does so at its end.
  const fs::path elsewhere = fs::path(::testing::TempDir()) / ("updater_elsewhere_" + std::to_string(::getpid()));
  fs::create_directories(elsewhere / "update");
  Write(elsewhere / "update" / "version.txt", kLocal);
  hostimpl::SetPluginPath(Filename(elsewhere));
  // An update is on offer, so an empty request log shows that the folder test stopped the check
  // and not a lack of news.
  Offer(kResourceNewer, resources);
  OnlineUpdaterDialog dlg;
  EXPECT_FALSE(dlg.CheckForUpdates());
  EXPECT_TRUE(server.Requests().empty());
  const auto asked = hostimpl::DialogLog();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, hostimpl::DialogKind::Message);
  // rfind with position 0 tests whether the text begins with this sentence; the rest of the
  // message is left open.
  EXPECT_EQ(asked[0].text.rfind("Tolum is not installed in the Cinema 4D preferences folder!", 0), 0u);
  EXPECT_EQ(hostimpl::ExecutedFiles(), std::vector<std::string>{(user / "plugins").string()});
  fs::remove_all(elsewhere);
}

TEST_F(Updater, NoServerSetFailsWithOneLineAndConnectsNowhere) {
  // Without the file the defaults apply, and these name no server. The plug-in folder is still in
  // the right place, so the check gets as far as ServerSet.
  fs::remove(user / "updater_settings.txt");
  LoadUpdaterSettings();
  Offer(kResourceNewer, resources);
  OnlineUpdaterDialog dlg;
  EXPECT_FALSE(dlg.CheckForUpdates());
  // Called directly on the test's thread; it returns before it makes a client.
  EXPECT_FALSE(dlg.CheckInBackground());
  EXPECT_TRUE(server.Requests().empty());
  const auto lines = hostimpl::ConsoleLines();
  // Two lines, one from each of the two checks above.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("no update server is set") != std::string::npos; }),
            2);
}

// One download run of the resource archive against what the server offers; the window's timer
// then writes what it writes.
TEST_F(Updater, AnArchiveCountsOnlyWhenTheSignedManifestVouchesForIt) {
  // A valid second key pair whose public half is not in the settings.
  const ManifestSigningKey other;
  std::string flipped = resources;
  // Changes one letter and leaves the length at 310, so the size test passes and only the hash can
  // tell.
  flipped[20] ^= 1;
  struct Case {
    const char* what;
    std::function<void(Updater&)> offer;
    bool accepted;
    std::string why;  // in the console line that names the archive
  };
  // `why` is searched for in the console lines. It names the stage that must refuse the archive,
  // so a case cannot pass by failing for another reason.
  const std::vector<Case> cases = {
      {"good manifest", [](Updater& t) { t.Offer(kResourceNewer, t.resources); }, true, ""},
      {"flipped archive byte", [&](Updater& t) { t.Offer(kResourceNewer, flipped); }, false, "SHA-256"},
      {"another key's signature", [&](Updater& t) { t.Offer(kResourceNewer, t.resources, {}, &other); }, false,
       "manifest"},
      {"missing signature",
       [](Updater& t) {
         // Offer serves a good signature, which the next line then replaces, so the order matters.
         // The name expected in the console comes from RunDownloads, which puts the file before
         // the reason.
         t.Offer(kResourceNewer, t.resources);
         t.server.Serve(kPrefix + "manifest.sig", hostkit::HttpNotFound());
       },
       false, "manifest.sig"},
      {"wrong size",
       [](Updater& t) {
         // Lists 309 bytes with the hash of all 310. The listed size is also the download cap, so
         // the case asks only for the archive's name and not for a certain reason.
         t.Offer(kResourceNewer, t.resources,
                 "tolum_resource.zip " + std::to_string(t.resources.size() - 1) + " " + Sha256Hex(t.resources) + "\n");
       },
       false, "tolum_resource.zip"},
      {"unlisted archive",
       [](Updater& t) { t.Offer(kResourceNewer, t.resources, ManifestLineOf("tolum.zip", "other")); }, false,
       "not listed"},
  };
  for (const Case& c : cases) {
    // The good case writes the trigger file and advances the list, so both are put back for the
    // next one. The archive it kept stays, so the second case starts with an old copy that must go
    // too.
    fs::remove(plugin / "trigger.txt");
    Write(update / "version.txt", kLocal);
    c.offer(*this);
    hostimpl::ClearLogs();
    OnlineUpdaterDialog dlg;
    ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_ONLINE_SERVICES)) << c.what;
    // 2002 starts the check and 2022 the downloads; the second stays disabled until a check has
    // found something.
    ASSERT_TRUE(hostkit::Click(dlg, 2002)) << c.what;
    ASSERT_TRUE(hostkit::Click(dlg, 2022)) << c.what;
    // The thread must have ended before the timer runs, since it is the timer that finishes the
    // run and writes the trigger file and version list.
    dlg.WaitForThread();
    hostkit::AdvanceTimers(50);
    EXPECT_FALSE(dlg.Downloading()) << c.what;
    EXPECT_EQ(dlg.Slot(1).accepted.load(), c.accepted) << c.what;
    EXPECT_EQ(fs::exists(update / "tolum_resource.zip"), c.accepted) << c.what;
    EXPECT_EQ(fs::exists(plugin / "trigger.txt"), c.accepted) << c.what;
    // Only the second line may advance, and only for a kept archive; a refused one leaves the list
    // as it was, so it is offered again.
    EXPECT_EQ(hostkit::ReadFileBytes(update / "version.txt"),
              c.accepted ? "1.00.00\r\n1.00.01\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n" : kLocal)
        << c.what;
    const auto lines = hostimpl::ConsoleLines();
    if (c.accepted) {
      EXPECT_TRUE(fs::exists(update / "manifest.txt"));
      EXPECT_TRUE(fs::exists(update / "manifest.sig"));
      EXPECT_FALSE(Contains(lines, "rejected")) << c.what;
    } else {
      EXPECT_TRUE(Contains(lines, "Update archive tolum_resource.zip rejected: ")) << c.what;
      EXPECT_TRUE(Contains(lines, c.why)) << c.what;
      // Held by reference, so it shows what the Redraw on the next line draws.
      const TreeViewCanvas& drawn = dlg.Bar(1).Drawn();
      dlg.Bar(1).Redraw();
      EXPECT_TRUE(std::any_of(drawn.ops.begin(), drawn.ops.end(),
                              [](const CanvasOp& op) { return op.kind == CanvasOp::Text && op.text == "0 % | Downloaded: failed"; }))
          << c.what;
    }
    dlg.Close();
  }
}

TEST_F(Updater, TheWindowMovesThroughItsStates) {
  // Packages 1 and 5 are newer. The manifest lists both archives, or package 5 would be refused as
  // unlisted.
  Offer("1.00.00 1.00.01 1.00.00 1.00.00 1.00.00 1.00.01", resources,
        ManifestLineOf("tolum_resource.zip", resources) + ManifestLineOf("bramos_help.zip", "help"));
  // Offer serves only the resource archive, so the one for package 5 is added here.
  server.Serve(kPrefix + "bramos_help.zip", hostkit::HttpOk("help"));
  OnlineUpdaterDialog dlg;
  ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_ONLINE_SERVICES));

  struct Gadgets {
    bool check, download, restart, box0, box1;
  };
  // Checks five gadgets together, so a state that enables one too many is noticed; `state` names
  // the step in a failure.
  const auto expect = [&](const char* state, Gadgets g) {
    EXPECT_EQ(hostkit::IsEnabled(dlg, 2002), g.check) << state;
    EXPECT_EQ(hostkit::IsEnabled(dlg, 2022), g.download) << state;
    EXPECT_EQ(hostkit::IsEnabled(dlg, 2003), g.restart) << state;
    EXPECT_EQ(hostkit::IsEnabled(dlg, 2005), g.box0) << state;
    EXPECT_EQ(hostkit::IsEnabled(dlg, 2006), g.box1) << state;
  };
  expect("opened", {true, false, false, false, false});
  for (LONG box = 2005; box <= 2009; ++box) EXPECT_TRUE(hostkit::IsChecked(dlg, box));
  EXPECT_EQ(hostkit::GadgetText(dlg, 2011), "");
  ASSERT_NE(hostkit::FindHtmlViewer(dlg), nullptr);
  EXPECT_EQ(hostkit::FindHtmlViewer(dlg)->Url(), "http://web.invalid/quarn/index.php?content=tutorials");

  ASSERT_TRUE(hostkit::Click(dlg, 2002));
  // Only the box of package 1 becomes usable; package 0 has no update, so its box stays disabled.
  expect("checked", {true, true, false, false, true});
  // Version and size together: "1.00.01 (310)".
  EXPECT_EQ(hostkit::GadgetText(dlg, 2011), "1.00.01 (" + std::to_string(resources.size()) + ")");
  EXPECT_EQ(hostkit::GadgetText(dlg, 2010), "No update");
  EXPECT_EQ(hostkit::FindHtmlViewer(dlg)->Url(), "http://web.invalid/community/viewtopic.php?f=1&t=4346#p24726");

  ASSERT_TRUE(hostkit::Click(dlg, 2022));
  dlg.WaitForThread();
  hostkit::AdvanceTimers(50);
  expect("downloaded", {false, true, true, false, true});
  EXPECT_TRUE(fs::exists(update / "bramos_help.zip")) << "package 5 downloads";
  EXPECT_EQ(dlg.Bar(5).GetDialog(), nullptr) << "with no bar shown";
  EXPECT_EQ(hostkit::ReadFileBytes(update / "version.txt"), "1.00.00\r\n1.00.01\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n1.00.01\r\n");
  // The length 6 is needed because the bytes begin with a zero, at which a string built from the
  // bare literal would end.
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "trigger.txt"), std::string("\x00\x00\x00\x02\x31\x00", 6));

  ASSERT_TRUE(hostkit::Click(dlg, 2003));
  EXPECT_EQ(hostimpl::RestartRequests().size(), 1u);
  // Cleared so that the recorded request does not reach a later test.
  hostimpl::ClearRestartRequests();
  dlg.Close();
}

TEST_F(Updater, ADeselectedPackageIsNotDownloadedAndTheWindowStaysOpenWhileTheThreadRuns) {
  Offer(kResourceNewer, resources);
  // Replaces the manifest just offered with an answer that never comes; the idle limit of 300 ms
  // ends the wait.
  server.Serve(kPrefix + "manifest.txt", hostkit::HttpStall(""));
  OnlineUpdaterDialog dlg;
  ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_ONLINE_SERVICES));
  ASSERT_TRUE(hostkit::Click(dlg, 2002));
  ASSERT_TRUE(hostkit::Click(dlg, 2022));
  // The manifest stalls until the idle deadline: the thread is at work meanwhile.
  EXPECT_TRUE(dlg.AskClose());
  dlg.WaitForThread();
  // TRUE from AskClose keeps the window open, so FALSE here means that it may close again once the
  // thread has ended.
  EXPECT_FALSE(dlg.AskClose());
  // Lets the window's timer finish the failed run before the next one is started.
  hostkit::AdvanceTimers(50);

  // Puts a good manifest back, so that only the cleared box can keep the archive from being
  // fetched.
  Offer(kResourceNewer, resources);
  // The size query of the check asked for the same archive path, which would otherwise be counted
  // below.
  server.ClearRequests();
  ASSERT_TRUE(hostkit::SetCheck(dlg, 2006, false));
  ASSERT_TRUE(hostkit::Click(dlg, 2022));
  dlg.WaitForThread();
  EXPECT_EQ(Count(server.RequestedPaths(), "tolum_resource.zip"), 0);
  EXPECT_FALSE(fs::exists(update / "tolum_resource.zip"));
  dlg.Close();
}

TEST_F(Updater, DestroyingTheDialogEndsARunningDownload) {
  Offer(kResourceNewer, resources);
  server.Serve(kPrefix + "tolum_resource.zip", hostkit::HttpStall("HTTP/1.0 200 OK\r\n"));
  Settings("idle_timeout_ms = 60000\n");  // only the end request can stop it
  auto dlg = std::make_unique<OnlineUpdaterDialog>();
  ASSERT_TRUE(dlg->CheckForUpdates());
  // Started without a window, so no timer takes part and the destructor alone has to end the
  // thread.
  ASSERT_TRUE(dlg->StartDownloads());
  while (Count(server.RequestedPaths(), "tolum_resource.zip") == 0 && dlg->ThreadRunning()) std::this_thread::yield();
  dlg.reset();  // returns once the thread saw the end request
  // A stopped transfer is refused like a failed one, so no partial archive may remain.
  EXPECT_FALSE(fs::exists(update / "tolum_resource.zip"));
}

// The start-up path as the host drives it: the background check posts the event from its thread,
// the message plug-in asks, and yes opens the window through the command.
TEST_F(Updater, AFoundUpdateIsAskedAboutAndYesOpensTheWindow) {
  hostkit::DocFixture doc;
  // Kept as a plain pointer to reach the command's dialog. The host holds the command once it is
  // registered, so the pointer is good only until ReleasePlugins.
  auto* command = new OnlineUpdater;
  ASSERT_TRUE(RegisterCommandPlugin(ID_ONLINE_SERVICES, "Online Services", 0, nullptr, "Online Services", command));
  ASSERT_TRUE(RegisterMessagePlugin(1300151, "", 0, new QuarnMessages));
  Settings("startup_check = on\n");
  Offer(kResourceNewer, resources);

  // No comes first, while the window has not been opened yet; after a yes it would be open
  // already.
  for (bool yes : {false, true}) {
    hostimpl::ClearDialogs();
    // The answer must be queued before PumpEvents, which delivers the event and so asks the
    // question.
    hostimpl::PushQuestionAnswer(yes);
    // A dialog apart from the command's own, so what it found is not known to the window that
    // opens.
    OnlineUpdaterDialog startup;
    startup.StartBackgroundCheck();
    startup.WaitForThread();
    ASSERT_EQ(hostkit::PumpEvents(), 1u);
    const auto asked = hostimpl::DialogLog();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, kUpdateQuestion);
    EXPECT_EQ(command->Dialog().IsOpen(), yes);
  }
  // The window starts unchecked; check, download and the timer install the resource archive only.
  OnlineUpdaterDialog& dlg = command->Dialog();
  EXPECT_FALSE(hostkit::IsEnabled(dlg, 2022));
  ASSERT_TRUE(hostkit::Click(dlg, 2002));
  ASSERT_TRUE(hostkit::Click(dlg, 2022));
  dlg.WaitForThread();
  // Runs the window's timer, which writes the trigger file and the version list checked below.
  hostkit::AdvanceTimers(100);
  EXPECT_TRUE(fs::exists(plugin / "trigger.txt"));
  EXPECT_EQ(hostkit::ReadFileBytes(update / "tolum_resource.zip"), resources);
  EXPECT_TRUE(fs::exists(update / "manifest.txt"));
  EXPECT_TRUE(fs::exists(update / "manifest.sig"));
  EXPECT_EQ(hostkit::ReadFileBytes(update / "version.txt"), "1.00.00\r\n1.00.01\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n");
  dlg.Close();
  hostimpl::ReleasePlugins();
}

TEST_F(Updater, TheStartUpCheckIsOffByDefault) {
  Offer(kResourceNewer, resources);
  OnlineUpdaterDialog startup;
  // Returns before it starts the thread, so the wait after it has nothing to wait for. The offered
  // update shows that the setting alone keeps the network quiet.
  startup.StartBackgroundCheck();
  startup.WaitForThread();
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(hostkit::PumpEvents(), 0u);
}

}  // namespace
