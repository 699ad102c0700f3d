/*
 * Runs the install dialog through queued script steps against a temporary folder tree and checks
 * the status line, the buttons and the files on disk. The fixture lays out a plug-in folder with
 * one old file and the trigger, plus a user folder whose settings hold the public key for signed
 * manifests. Archives, signature and steps have to be in place before a modal dialog opens,
 * because that call returns only after the script has run. A recording subclass copies the gadget
 * states out of the dialog so that they can be read after it is gone. The last two tests exercise
 * the slide show area without the installer.
 */
#include "installer/updater_dialog.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "host/dialog_script.h"
#include "host/dialogs.h"
#include "host/file_system.h"
#include "host/zip_archive.h"
#include "hostkit/dialog_queue.h"
#include "hostkit/file_tree.h"
#include "hostkit/picture_files.h"
#include "updater/manifest_signing_kit.h"

namespace {

namespace fs = std::filesystem;
using Step = hostimpl::DialogStep;
using Kind = hostimpl::DialogStep::Kind;
constexpr const char* kTitle = "Quarn Installer";

// Creates the missing parent folders first, since an ofstream makes none. The temporary stream
// closes at the end of its statement, so the bytes are written out when the function returns.
void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Records the install dialog as the script leaves it: the status line and which buttons are enabled.
struct Seen {
  std::string status;
  bool recoverEnabled = false, finishEnabled = false, updatesEnabled = false;
};

// The process id in the root folder's name keeps test processes that run side by side apart. The
// paths build on each other, so their declaration order is also their initialisation order and
// must stay.
class InstallerDialogTest : public ::testing::Test {
 public:
  fs::path root = fs::path(::testing::TempDir()) / ("installer_dialog_" + std::to_string(::getpid()));
  fs::path plugin = root / "plugins/ptl";
  fs::path update = plugin / "update";
  fs::path user = root / "user";
  ManifestSigningKey key;
  hostkit::DialogScope dialogs;

  void SetUp() override {
    fs::remove_all(root);
    Write(plugin / "res/a.str", "old a");
    // The explicit length 6 is needed because the bytes start with zeros, where a plain C string
    // would end. The literal is split so that the 1 does not join the octal escape before it:
    // "\21" would be one character.
    Write(plugin / kInstallTriggerFile, std::string("\0\0\0\2" "1\0", 6));
    fs::create_directories(update);
    // Manifests written by Sign use the same key pair, so the installer can check them against
    // this setting.
    Write(user / "updater_settings.txt", "manifest_key = " + key.PublicHex() + "\n");
    hostimpl::ClearDialogSteps();
    hostimpl::ClearExecutedFiles();
  }
  // The step queue is global, so steps a test left over must go before the next test opens a
  // dialog.
  void TearDown() override {
    hostimpl::ClearDialogSteps();
    fs::remove_all(root);
  }

  // A failed fatal assertion leaves only this helper; the calling test is marked as failed but
  // continues.
  void Archive(const std::string& name, const std::map<std::string, std::string>& files) {
    ASSERT_TRUE(hostkit::WriteZip(update / name, files));
  }

  // An archive that is not named in a signed manifest is refused, which the failure test uses by
  // not calling this.
  void Sign(const std::vector<std::string>& names) { WriteSignedManifest(update, names, key); }
};

TEST_F(InstallerDialogTest, WithoutATriggerNothingOpens) {
  fs::remove(plugin / kInstallTriggerFile);
  // The queued press serves as a probe: a window with this title would have consumed it, so one
  // pending step shows that none opened.
  hostimpl::QueueDialogSteps({{Kind::Press, kTitle, IDC_INSTALL_UPDATES}});
  EXPECT_FALSE(OpenInstallerAtSystemStart(Filename(plugin), Filename(user)));
  EXPECT_EQ(hostimpl::PendingDialogSteps(), 1u) << "no window ran the step";
}

// The dialog as the script leaves it, read from inside: an UpdaterDialog that records its gadgets
// whenever the script's last step (a tick) fires its timer.
class RecordingDialog : public UpdaterDialog {
 public:
  RecordingDialog(const Filename& p, const Filename& u, Seen& seen) : UpdaterDialog(p, u), seen_(seen) {}
  void Timer(const BaseContainer&) override {}
  // The snapshot is taken after the base class handled the command, so it shows the state that
  // command led to. Each command overwrites the one before; the last one stays.
  Bool Command(LONG id, const BaseContainer& msg) override {
    const Bool r = UpdaterDialog::Command(id, msg);
    const Widget* status = state().Find(IDC_INSTALL_STATUS);
    seen_.status = status ? status->text : std::string();
    seen_.recoverEnabled = state().Find(IDC_INSTALL_RECOVER)->enabled;
    seen_.finishEnabled = state().Find(IDC_INSTALL_FINISH)->enabled;
    seen_.updatesEnabled = state().Find(IDC_INSTALL_UPDATES)->enabled;
    return r;
  }

 private:
  // Refers to the caller's record, which must outlive the dialog.
  Seen& seen_;
};

// Queues first, as the modal Open returns only once the dialog closed. If no command reaches the
// dialog, the result keeps its defaults: an empty status and three disabled buttons.
Seen RunDialog(const fs::path& plugin, const fs::path& user, const std::vector<Step>& steps) {
  Seen seen;
  hostimpl::QueueDialogSteps(steps);
  RecordingDialog dialog{Filename(plugin), Filename(user), seen};
  dialog.Open(DLG_TYPE_MODAL, 0, -1, -1, 400, 300);
  return seen;
}

TEST_F(InstallerDialogTest, AFreshDialogOffersOnlyTheInstall) {
  Seen seen;
  RecordingDialog dialog{Filename(plugin), Filename(user), seen};
  hostimpl::ClearDialogSteps();
  // Opened without blocking so that the gadgets can be read while the dialog is still up; with no
  // steps queued they show just what the layout and the initial values set.
  dialog.Open(DLG_TYPE_ASYNC, 0, -1, -1, 400, 300);
  Bool backups = FALSE, log = FALSE;
  dialog.GetBool(IDC_INSTALL_BACKUPS, backups);
  dialog.GetBool(IDC_INSTALL_LOG, log);
  EXPECT_TRUE(backups && log);
  EXPECT_FALSE(dialog.state().Find(IDC_INSTALL_RECOVER)->enabled);
  EXPECT_FALSE(dialog.state().Find(IDC_INSTALL_FINISH)->enabled);
  EXPECT_TRUE(dialog.state().Find(IDC_INSTALL_UPDATES)->enabled);
  EXPECT_EQ(dialog.state().title, kTitle);
  dialog.Close();
}

TEST_F(InstallerDialogTest, ASuccessfulInstallEnablesFinish) {
  Archive("tolum_help.zip", {{"help/index.html", "new help"}});
  Sign({"tolum_help.zip"});
  const Seen seen = RunDialog(plugin, user,
                              {{Kind::Press, kTitle, IDC_INSTALL_UPDATES}});
  EXPECT_EQ(seen.status, "Installation successful!") << hostkit::ReadFileBytes(update / kInstallLogFile);
  EXPECT_TRUE(seen.finishEnabled);
  EXPECT_FALSE(seen.updatesEnabled);
  EXPECT_FALSE(seen.recoverEnabled);
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "help/index.html"), "new help");
  EXPECT_TRUE(fs::exists(update / kInstallLogFile));
  // With the trigger gone the next host start does not open the dialog again.
  EXPECT_FALSE(fs::exists(plugin / kInstallTriggerFile));
}

TEST_F(InstallerDialogTest, AFailureWithoutBackupsOrLogAsksNothingAndOffersNoRecovery) {
  Archive("tolum_help.zip", {{"help/index.html", "new help"}});  // not signed: refused
  // The last press aims at the recovery button, which must stay disabled without backups. The
  // status therefore still comes from the install.
  const Seen seen = RunDialog(plugin, user,
                              {{Kind::Check, kTitle, IDC_INSTALL_BACKUPS, false},
                               {Kind::Check, kTitle, IDC_INSTALL_LOG, false},
                               {Kind::Press, kTitle, IDC_INSTALL_UPDATES},
                               {Kind::Press, kTitle, IDC_INSTALL_RECOVER}});
  EXPECT_EQ(seen.status, "Installation failed! ERROR\n");
  EXPECT_FALSE(seen.recoverEnabled);
  EXPECT_TRUE(seen.finishEnabled);
  EXPECT_TRUE(hostkit::QuestionsAsked().empty());
  EXPECT_FALSE(fs::exists(update / kInstallLogFile));
  // 1004 is IDC_INSTALL_RECOVER; the script logs a refused press instead of carrying it out.
  EXPECT_EQ(hostimpl::DialogStepLog().back(), std::string(kTitle) + ": press 1004 refused: no such gadget or disabled");
}

TEST_F(InstallerDialogTest, AFailureWithBackupsOffersTheLogAndTheRecoveryBringsTheOldFilesBack) {
  Write(plugin / "help/index.html", "old help");
  Archive("tolum_resource.zip", {{"res/a.str", "new a"}});
  Archive("tolum_help.zip", {{"help/index.html", "new help"}});
  Sign({"tolum_resource.zip", "tolum_help.zip"});
  // The help fails after its old page went: only the backup still has it.
  hostimpl::FailFileCall("GeFMove", update / "help/index.html", 1);
  // Agreeing to the question about the log is what makes the dialog launch the log file, checked
  // below as the single executed file.
  hostkit::AnswerYes();
  Seen afterInstall;
  // Two snapshots are needed because the recovery press overwrites the one from the install. The
  // base class has refreshed the shared record by the time it is copied, so the copy holds the
  // state right after the install.
  struct Probe : RecordingDialog {
    Probe(const fs::path& p, const fs::path& u, Seen& seen, Seen& first)
        : RecordingDialog(Filename(p), Filename(u), seen), first_(first), seen_(seen) {}
    Bool Command(LONG id, const BaseContainer& msg) override {
      const Bool r = RecordingDialog::Command(id, msg);
      if (id == IDC_INSTALL_UPDATES) first_ = seen_;
      return r;
    }
    Seen& first_;
    Seen& seen_;
  };
  Seen seen;
  hostimpl::QueueDialogSteps({{Kind::Press, kTitle, IDC_INSTALL_UPDATES}, {Kind::Press, kTitle, IDC_INSTALL_RECOVER}});
  {
    Probe dialog(plugin, user, seen, afterInstall);
    dialog.Open(DLG_TYPE_MODAL, 0, -1, -1, 400, 300);
  }
  // Lifts the injected failure so that it cannot reach later tests.
  hostimpl::ClearFileFaults();
  EXPECT_EQ(afterInstall.status, "Installation failed! ERROR\n You could try to install your backed up old version.");
  EXPECT_TRUE(afterInstall.recoverEnabled);
  EXPECT_EQ(hostkit::QuestionsAsked(), std::vector<std::string>{"Would you like to see the log file?"});
  ASSERT_EQ(hostimpl::ExecutedFiles().size(), 1u);
  EXPECT_EQ(fs::path(hostimpl::ExecutedFiles()[0]).filename(), kInstallLogFile);

  EXPECT_EQ(seen.status, "Old version recovery successful!");
  EXPECT_FALSE(seen.recoverEnabled);
  EXPECT_TRUE(seen.finishEnabled);
  // Both files must be back: the one from the archive that failed and the one from the other
  // archive.
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "res/a.str"), "old a");
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "help/index.html"), "old help");
}

TEST(ImageArea, TheSlideShowWrapsAfterTheLastPicture) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("slides_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // 54 bytes, enough for the larger picture of 6 x 3 pixels with 3 bytes each; the 4 x 2 picture
  // reads only the first 24.
  const std::vector<unsigned char> grey(6 * 3 * 3, 128);
  // The pictures differ in width, so the reported width tells which one is showing: 4 for the
  // first, 6 for the second.
  ASSERT_TRUE(hostkit::WriteJpeg(dir / "image_0.jpg", 4, 2, grey.data(), false));
  ASSERT_TRUE(hostkit::WriteJpeg(dir / "image_1.jpg", 6, 3, grey.data(), false));
  ImageAreaDyn area(Filename(dir), 0, 0);
  area.Init();
  LONG w = 0, h = 0;
  std::vector<LONG> widths;
  for (int tick = 0; tick < 4; ++tick) {
    area.Timer(BaseContainer());
    area.GetMinSize(w, h);
    widths.push_back(w);
  }
  EXPECT_EQ(widths, (std::vector<LONG>{4, 6, 6, 4})) << "0, 1, a tick without change, 0";

  // A margin of 40 beside the picture of width 4 gives 44, while the height stays 2. Pixel (43, 1)
  // is the last column of the bottom row and lies in the margin; the grey picture would sum to
  // about 384 there, not 765.
  ImageAreaDyn wide(Filename(dir), 40, 0);
  wide.Init();
  wide.GetMinSize(w, h);
  EXPECT_EQ(w, 44);
  EXPECT_EQ(h, 2);
  UWORD r = 0, g = 0, b = 0;
  wide.Bitmap()->GetPixel(43, 1, &r, &g, &b);
  EXPECT_EQ(r + g + b, 3 * 255) << "the margin is white";

  // An existing but empty folder leaves the area without a picture: width 0 and the index still at
  // the start.
  ImageAreaDyn noFirst(Filename(dir / "nothing"), 0, 0);
  fs::create_directories(dir / "nothing");
  noFirst.Init();
  noFirst.Timer(BaseContainer());
  noFirst.GetMinSize(w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(noFirst.Index(), 0u);

  ImageAreaDyn missing(Filename(dir / "missing"), 0, 0);
  missing.Restart();
  missing.Timer(BaseContainer());
  EXPECT_EQ(missing.Index(), 0u) << "a missing folder changes nothing";
  fs::remove_all(dir);
}

TEST(ImageArea, TiffPicturesDrawWithTheirAlpha) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("tif_slides_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<unsigned char> rgba(2 * 2 * 4, 200);
  ASSERT_TRUE(hostkit::WriteTiff(dir / "image_0.tif", 2, 2, rgba.data(), true, 1));
  struct Host : GeDialog {
    ImageAreaDyn* area;
    Bool CreateLayout() override {
      AddUserArea(1, 0, 0, 0);
      return AttachUserArea(*area, 1);
    }
  } dialog;
  ImageAreaDyn area(Filename(dir), 0, 1);
  // Must be set before Open, because building the layout dereferences the pointer.
  dialog.area = &area;
  dialog.Open(DLG_TYPE_ASYNC, 0);
  area.Redraw();
  const auto& ops = area.Drawn().ops;
  const auto bitmap = std::find_if(ops.begin(), ops.end(), [](const CanvasOp& op) { return op.kind == CanvasOp::Bitmap; });
  // Has to be a fatal assertion, as the next check dereferences the iterator.
  ASSERT_NE(bitmap, ops.end());
  EXPECT_EQ(bitmap->mode, 256);
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const CanvasOp& op) { return op.kind == CanvasOp::Rect; }), 0)
      << "no white fill under a picture with alpha";
  // The area is declared after the dialog and is destroyed before it, so the dialog is closed
  // while its area still exists.
  dialog.Close();
  fs::remove_all(dir);
}

}  // namespace
