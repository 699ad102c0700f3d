/*
 * Drives InstallProcedure from start to finish on a throwaway plug-in tree and checks the files,
 * log records and status texts it leaves behind. SetUp lays out the old install, then a test puts
 * archives in the update folder, signs a manifest over them and runs the procedure. That order
 * matters, since the manifest vouches for the bytes present at signing, and rewriting an archive
 * later is how a hash mismatch is made. Failures inside a run are planted with FailFileCall and
 * dropped again in TearDown. Recovery tests call RestoreBackupArchives first and then run a second
 * procedure in recovery mode.
 */
#include "installer/install_procedure.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "host/base_file.h"
#include "host/file_system.h"
#include "host/zip_archive.h"
#include "hostkit/file_tree.h"
#include "updater/manifest_signing_kit.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

void Write(const fs::path& p, const std::string& bytes) {
  // An output stream does not create missing folders, so the parent path has to exist before the
  // open.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The log as its string records, one line each.
std::vector<std::string> LogLines(const fs::path& file) {
  // A log that cannot be opened gives an empty list, so a missing log shows up as a failed Has and
  // not as a crash. Reading ends at the end of the file or at the first record that cannot be
  // read.
  std::vector<std::string> lines;
  BaseFile* f = BaseFile::Alloc();
  if (f->Open(Filename(file))) {
    String s;
    while (f->GetPosition() < f->GetLength() && f->ReadString(&s)) lines.push_back(s.Std());
  }
  // Reached on both paths, since the object from Alloc has to be freed even when Open failed.
  BaseFile::Free(f);
  return lines;
}

// Compares whole records, so the expected text must carry the exact line ending, "..\r\n" for most
// steps and a bare "\n" for some binary steps.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Holds one install tree per test, with the context and the collected status texts. SetUp and
// TearDown may be called again inside a test to get a fresh tree. SetUp resets the folders, the
// key and the callback, but neither the two switches of the context nor statuses, so a looping
// test clears statuses itself.
class InstallTest : public ::testing::Test {
 public:
  // The process id keeps test processes that run at the same time out of each other's trees.
  fs::path root = fs::path(::testing::TempDir()) / ("install_" + std::to_string(::getpid()));
  fs::path plugin = root / "plugins/ptl";
  fs::path update = plugin / "update";
  fs::path user = root / "user";
  ManifestSigningKey key;
  InstallContext context;
  std::vector<std::string> statuses;

  void SetUp() override {
    fs::remove_all(root);
    // sodium_init returns 0 the first time and 1 when it has already run, so a repeated SetUp
    // passes and only -1 stops the test.
    ASSERT_GE(sodium_init(), 0);
    Write(plugin / "ptl.so", "old binary");
    Write(plugin / "res/a.str", "old a");
    Write(plugin / "res/sub/b.str", "old b");
    Write(plugin / "help/index.html", "old help");
    // The trigger uses the same string layout as the log: a four-byte length of 2, the character
    // 1, and a zero. The literal is split because "\21" would be read as one octal escape, and the
    // length 6 is given because the text starts with zero bytes.
    Write(plugin / kInstallTriggerFile, std::string("\0\0\0\2" "1\0", 6));
    fs::create_directories(user);
    fs::create_directories(update);
    context.pluginFolder = Filename(plugin);
    context.userFolder = Filename(user);
    // Set again on each SetUp, which undoes the case that takes the key away.
    context.manifestKey = key.pub;
    context.status = [this](const String& s) { statuses.push_back(s.Std()); };
  }
  void TearDown() override {
    // The faults are not tied to a procedure object, so one left armed could fail a file call of
    // the next test.
    hostimpl::ClearFileFaults();
    fs::remove_all(root);
  }

  // An archive of `files` (name -> bytes) in the update folder.
  void Archive(const std::string& name, const Files& files) { ASSERT_TRUE(hostkit::WriteZip(update / name, files)); }

  // Signs a manifest of the given archives as they lie in the update folder.
  void SignManifest(const std::vector<std::string>& names, const ManifestSigningKey* by = nullptr) {
    // Without a key of its own, a test signs with the fixture's key, the one whose public half the
    // context trusts.
    WriteSignedManifest(update, names, by ? *by : key);
  }

  std::vector<std::string> Log() { return LogLines(update / kInstallLogFile); }
};

TEST_F(InstallTest, OnlyTheDocumentationArchiveInstallsTheHelpAndEndsTheRun) {
  Archive("tolum_help.zip", {{"help/index.html", "new help"}, {"help/pages/p1.html", "page"}});
  SignManifest({"tolum_help.zip"});
  InstallProcedure install(context);
  ASSERT_TRUE(install.Run(InstallMode::kUpdate));
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "help/index.html"), "new help");
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "help/pages/p1.html"), "page");
  EXPECT_FALSE(fs::exists(plugin / kInstallTriggerFile));
  EXPECT_FALSE(fs::exists(update / "tolum_help.zip"));
  const auto log = Log();
  for (const char* line : {"Backup Documentation..\r\n", "Extract New Documentation..\r\n",
                           "Install New Documentation..\r\n", "Remove Documentation Update Archive..\r\n",
                           "DOCUMENTATION UPDATE COMPLETED SUCCESSFULLY..\r\n", "ALL UPDATES COMPLETED SUCCESSFULLY..\r\n"})
    EXPECT_TRUE(Has(log, line)) << line;
  // No resource archive is present, so that step must be skipped without a trace in the log.
  EXPECT_FALSE(Has(log, "Backup Old Resources..\r\n"));
  // The status line gets the bare text, while the log adds "..\r\n" to it.
  EXPECT_EQ(statuses.back(), "ALL UPDATES COMPLETED SUCCESSFULLY");
  // The first record, byte for byte: length (text + "..\r\n" + zero), text, zero.
  const std::string bytes = hostkit::ReadFileBytes(update / kInstallLogFile);
  // The text is 24 bytes long, and the closing zero makes it 25, which is the 0x19 in the length
  // field. The length is stored high byte first, so the record takes 4 + 24 + 1 = 29 bytes.
  const std::string first = "Backup Documentation..\r\n";
  EXPECT_EQ(bytes.substr(0, 4 + first.size() + 1), std::string("\0\0\0\x19", 4) + first + std::string(1, '\0'));
}

TEST_F(InstallTest, ResourcesInstallWithBackupsAndTheBackupsBringTheOldFilesBack) {
  // Taken before the update, as the state that recovery has to bring back.
  const Files before = hostkit::FileTree(plugin);
  Archive("tolum_resource.zip", {{"res/a.str", "new a"}, {"res/sub/b.str", "new b"}, {"res/new/deep/c.str", "c"}});
  SignManifest({"tolum_resource.zip"});
  InstallProcedure install(context);
  ASSERT_TRUE(install.Run(InstallMode::kUpdate));
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "res/a.str"), "new a");
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "res/sub/b.str"), "new b");
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "res/new/deep/c.str"), "c");
  EXPECT_FALSE(fs::exists(update / "res")) << "the extracted tree is removed";
  const auto log = Log();
  // The archive needs both kinds of folder: res/new and res/new/deep do not exist yet, while
  // res/sub does.
  EXPECT_TRUE(Has(log, "NEW DIRECTORY...CREATING...SUCCESS..\r\n"));
  EXPECT_TRUE(Has(log, "DIRECTORY ALREADY EXISTS...GO ON..\r\n"));
  EXPECT_TRUE(Has(log, "RESOURCES UPDATE COMPLETED SUCCESSFULLY..\r\n"));

  // Recovery: backups off, log off, over the renamed backup.
  ASSERT_TRUE(RestoreBackupArchives(context));
  context.createBackups = false;
  context.createLog = false;
  InstallProcedure recovery(context);
  ASSERT_TRUE(recovery.Run(InstallMode::kRecovery));
  Files after = hostkit::FileTree(plugin);
  EXPECT_EQ(after["res/a.str"], "old a");
  EXPECT_EQ(after["res/sub/b.str"], "old b");
  // Walks the old names only, so res/new/deep/c.str, which the update added, is not judged here. A
  // file missing after recovery reads as an empty string from the map and fails the comparison.
  for (const auto& [name, bytes] : before) {
    if (name.rfind("res", 0) == 0) {
      EXPECT_EQ(after[name], bytes) << name;
    }
  }
}

TEST_F(InstallTest, ABackupChangedSinceItWasWrittenIsNotInstalled) {
  Archive("tolum_resource.zip", {{"res/a.str", "new a"}});
  SignManifest({"tolum_resource.zip"});
  InstallProcedure install(context);
  ASSERT_TRUE(install.Run(InstallMode::kUpdate));
  ASSERT_TRUE(RestoreBackupArchives(context));
  std::string bytes = hostkit::ReadFileBytes(update / "tolum_resource.zip");
  // Flipping one bit in the middle keeps the size the same, so only a check of the content can
  // notice the change.
  bytes[bytes.size() / 2] ^= 1;
  Write(update / "tolum_resource.zip", bytes);
  InstallProcedure recovery(context);
  EXPECT_FALSE(recovery.Run(InstallMode::kRecovery));
  // The refused backup changes nothing, so the updated file stays, and the altered archive is gone
  // from the update folder afterwards.
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "res/a.str"), "new a");
  EXPECT_FALSE(fs::exists(update / "tolum_resource.zip"));
}

// The resource step fails half way while the documentation update still waits; an earlier run's
// documentation backup lies beside it. Recovery restores the resources byte for byte and leaves
// the waiting update, the documentation and the trigger as they were before the failed run.
TEST_F(InstallTest, RecoveryRestoresTheStepsThatRanAndLeavesTheRest) {
  Archive("tolum_help.zip", {{"help/index.html", "new help"}});
  SignManifest({"tolum_help.zip"});
  {
    // This run exists to leave an older documentation backup behind, which the later recovery
    // could mistake for one written by the failed run.
    InstallProcedure earlier(context);
    ASSERT_TRUE(earlier.Run(InstallMode::kUpdate));
  }
  ASSERT_TRUE(fs::exists(update / "tolum_help_bkp.zip"));
  // The earlier run removed the trigger, so it is written again for the run that is to fail.
  Write(plugin / kInstallTriggerFile, std::string("\0\0\0\2" "1\0", 6));
  const Files before = hostkit::FileTree(plugin / "res");
  Archive("tolum_resource.zip", {{"res/a.str", "new a"}, {"res/sub/b.str", "new b"}, {"res/z.str", "new z"}});
  Archive("tolum_help.zip", {{"help/index.html", "newer help"}});
  SignManifest({"tolum_resource.zip", "tolum_help.zip"});
  const std::string waiting = hostkit::ReadFileBytes(update / "tolum_help.zip");
  // The documentation step comes after the resources, so this fault ends the run before
  // tolum_help.zip is touched.
  hostimpl::FailFileCall("GeFMove", update / "res/sub/b.str");
  {
    InstallProcedure failing(context);
    ASSERT_FALSE(failing.Run(InstallMode::kUpdate));
  }
  hostimpl::ClearFileFaults();
  // Makes sure that the failed run did change something; with an untouched tree the recovery check
  // below would prove nothing.
  ASSERT_NE(hostkit::FileTree(plugin / "res"), before);

  // "Install the Backups".
  ASSERT_TRUE(RestoreBackupArchives(context));
  context.createBackups = false;
  context.createLog = false;
  InstallProcedure recovery(context);
  ASSERT_TRUE(recovery.Run(InstallMode::kRecovery));
  EXPECT_EQ(hostkit::FileTree(plugin / "res"), before);
  // "new help" comes from the earlier run. "old help" here would mean its stale backup was
  // installed, and "newer help" that the waiting update was.
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "help/index.html"), "new help");
  EXPECT_EQ(hostkit::ReadFileBytes(update / "tolum_help.zip"), waiting);
  EXPECT_TRUE(fs::exists(plugin / kInstallTriggerFile));
  EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), "Left for a later update: tolum_help.zip") != statuses.end());
}

// Links planted under the names the procedure writes in the update folder are not written
// through: the log says so in one line, the record's link goes with the earlier run's backups,
// and the files they name stay.
TEST_F(InstallTest, PlantedLinksInTheUpdateFolderAreNotWrittenThrough) {
  // Both targets lie outside the plug-in folder, and their known content shows any write that went
  // through a link.
  Write(root / "outside_log.txt", "log");
  Write(root / "outside_record.txt", "record");
  fs::create_symlink(root / "outside_log.txt", update / kInstallLogFile);
  fs::create_symlink(root / "outside_record.txt", update / kBackupRecordFile);
  Archive("tolum_resource.zip", {{"res/a.str", "new a"}});
  SignManifest({"tolum_resource.zip"});
  InstallProcedure install(context);
  install.Run(InstallMode::kUpdate);
  EXPECT_EQ(hostkit::ReadFileBytes(root / "outside_log.txt"), "log");
  EXPECT_EQ(hostkit::ReadFileBytes(root / "outside_record.txt"), "record");
  // Matches by the start of the text only, because the message goes on after the colon.
  const auto said = [&](const std::string& start) {
    return std::count_if(statuses.begin(), statuses.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_EQ(said("Log file not written: "), 1);
  // Holds whether the link is simply gone or a regular record file has taken its place.
  EXPECT_FALSE(fs::is_symlink(update / kBackupRecordFile));
}

TEST_F(InstallTest, TheBinaryIsReplacedAndAFailedMovePutsTheOldOneBack) {
  Archive("tolum.zip", {{"ptl.so", "new binary"}});
  SignManifest({"tolum.zip"});
  // The count of 1 lets the fault strike once, so the second run below succeeds without clearing
  // the faults.
  hostimpl::FailFileCall("GeFMove", update / "ptl.so", 1);
  InstallProcedure failing(context);
  EXPECT_FALSE(failing.Run(InstallMode::kUpdate));
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "ptl.so"), "old binary");
  EXPECT_TRUE(fs::exists(update / "tolum.zip")) << "kept for another try";
  EXPECT_FALSE(fs::exists(plugin / kInstallTriggerFile));
  EXPECT_EQ(statuses.back(), "ERROR\n");
  EXPECT_TRUE(Has(Log(), "Create Binary: ptl.so...BY MOVING...ERROR\n..\r\n"));

  // The archive was kept and the manifest still matches it, so a second run needs no new
  // signature. It does not need the trigger either, which the failed run removed.
  InstallProcedure again(context);
  ASSERT_TRUE(again.Run(InstallMode::kUpdate));
  EXPECT_EQ(hostkit::ReadFileBytes(plugin / "ptl.so"), "new binary");
  // The old binary is set aside under this name during the swap and must not remain after a
  // success.
  EXPECT_FALSE(fs::exists(plugin / "ptl.so.old"));
  EXPECT_FALSE(fs::exists(update / "tolum.zip"));
  const auto log = Log();
  EXPECT_TRUE(Has(log, "Backup Binary: ptl.so..SUCCESS\n"));
  EXPECT_TRUE(Has(log, "Remove Binary: ptl.so..SUCCESS\n"));
  EXPECT_TRUE(Has(log, "BINARY UPDATE INSTALLATION SUCCESS\n..\r\n"));
}

// Breaks one file call per error code and checks that the user sees the text for that code just
// before the final "ERROR".
TEST_F(InstallTest, AFailedStepShowsItsErrorThenFails) {
  struct Case {
    LONG code;
    const char* call;
    fs::path path;
  };
  const Case cases[] = {
      {1, "GeFMove", update / "res/a.str"},
      {2, "GeFKill", plugin / "res/a.str"},
      {3, "GeFCreateDir", plugin / "res/new"},
      {4, "ZipArchive::AddFile", plugin / "res/a.str"},
      {5, "ZipArchive::AddFolder", "res/sub"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh tree, because the failed run before it may have moved files
    // and used up the trigger. The paths in the table stay valid since root does not change.
    TearDown();
    statuses.clear();
    SetUp();
    Archive("tolum_resource.zip", {{"res/a.str", "new a"}, {"res/sub/b.str", "new b"}, {"res/new/c.str", "c"}});
    SignManifest({"tolum_resource.zip"});
    hostimpl::FailFileCall(c.call, c.path);
    InstallProcedure install(context);
    EXPECT_FALSE(install.Run(InstallMode::kUpdate)) << c.code;
    // The size is unsigned, so with fewer than two entries the index below would wrap around to a
    // huge number.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[statuses.size() - 2], InstallErrorText(c.code).Std()) << c.code;
    EXPECT_EQ(statuses.back(), "ERROR\n") << c.code;
    EXPECT_FALSE(fs::exists(plugin / kInstallTriggerFile)) << c.code;
    EXPECT_EQ(Log().back(), "ERROR\n..\r\n") << c.code;
  }
  EXPECT_EQ(InstallErrorText(9).Std(), "Unknown Update Error!");
}

// Each case spoils one condition of the check, and the whole tree is compared to show that a
// refusal comes before the first change.
TEST_F(InstallTest, UnvouchedArchivesAreRefusedBeforeAnythingChanges) {
  const ManifestSigningKey other;
  struct Case {
    const char* what;
    std::function<void(InstallTest&)> make;
  };
  const Files resources = {{"res/a.str", "new a"}};
  const std::vector<Case> cases = {
      {"signed by another key",
       [&](InstallTest& t) {
         t.Archive("tolum_resource.zip", resources);
         t.SignManifest({"tolum_resource.zip"}, &other);
       }},
      {"hash mismatch",
       [&](InstallTest& t) {
         t.Archive("tolum_resource.zip", resources);
         t.SignManifest({"tolum_resource.zip"});
         // Replaces the archive after signing, so its name is listed but its hash no longer fits.
         t.Archive("tolum_resource.zip", {{"res/a.str", "evil"}});
       }},
      {"unlisted archive",
       [&](InstallTest& t) {
         t.Archive("tolum_help.zip", {{"help/index.html", "x"}});
         t.SignManifest({"tolum_help.zip"});
         // Added after signing, so the manifest is valid but does not name it. The run is refused
         // although the help archive is in order.
         t.Archive("tolum.zip", {{"ptl.so", "evil"}});
       }},
      {"no key set",
       [&](InstallTest& t) {
         t.Archive("tolum_resource.zip", resources);
         t.SignManifest({"tolum_resource.zip"});
         t.context.manifestKey.reset();
       }},
      {"listed, but leaves its folder",
       [&](InstallTest& t) {
         // Written under a harmless name of the same length, then renamed in place.
         t.Archive("tolum_cblib.zip", {{"xx/xx/escape.txt", "evil"}});
         std::string bytes = hostkit::ReadFileBytes(t.update / "tolum_cblib.zip");
         // A zip file stores each name in the local header and again in the central directory, so
         // all occurrences are replaced. The new text has the same six bytes, which keeps the
         // stored offsets right.
         for (std::size_t at = bytes.find("xx/xx/"); at != std::string::npos; at = bytes.find("xx/xx/"))
           bytes.replace(at, 6, "../../");
         Write(t.update / "tolum_cblib.zip", bytes);
         // Signed after the change, so signature and hash both fit and only the path check is left
         // to refuse the archive.
         t.SignManifest({"tolum_cblib.zip"});
       }},
  };
  for (const Case& c : cases) {
    TearDown();
    statuses.clear();
    SetUp();
    c.make(*this);
    // Taken after the case has placed its files, so the comparison shows only what the run itself
    // did.
    const Files pluginBefore = hostkit::FileTree(plugin);
    const Files userBefore = hostkit::FileTree(user);
    InstallProcedure install(context);
    EXPECT_FALSE(install.Run(InstallMode::kUpdate)) << c.what;
    Files pluginAfter = hostkit::FileTree(plugin);
    Files expected = pluginBefore;
    // The trigger goes away even when the run is refused, so it is the one difference expected
    // outside the update folder.
    expected.erase(kInstallTriggerFile);
    // The update folder is left out on both sides because the run writes its log there.
    for (auto it = expected.begin(); it != expected.end();)
      it = it->first.rfind("update", 0) == 0 ? expected.erase(it) : std::next(it);
    for (auto it = pluginAfter.begin(); it != pluginAfter.end();)
      it = it->first.rfind("update", 0) == 0 ? pluginAfter.erase(it) : std::next(it);
    EXPECT_EQ(pluginAfter, expected) << c.what;
    // Two levels up from library/browser is the user folder itself, so an escaped file would show
    // up in this comparison.
    EXPECT_EQ(hostkit::FileTree(user), userBefore) << c.what;
    EXPECT_FALSE(fs::exists(root / "escape.txt")) << c.what;
    const auto log = Log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Update refused", 0) == 0; }),
              1)
        << c.what;
  }
}

TEST_F(InstallTest, ALinkInTheInstalledTreeIsNeverFollowed) {
  // plugin/res/sub points outside the plug-in: installing res/sub/b.str must not write through it.
  fs::create_directories(root / "elsewhere");
  // SetUp made res/sub a real folder, which has to go before a link can take its name.
  fs::remove_all(plugin / "res/sub");
  fs::create_directory_symlink(root / "elsewhere", plugin / "res/sub");
  Archive("tolum_resource.zip", {{"res/sub/b.str", "new b"}});
  SignManifest({"tolum_resource.zip"});
  InstallProcedure install(context);
  EXPECT_FALSE(install.Run(InstallMode::kUpdate));
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
  const auto log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("Symbolic link refused: ", 0) == 0; }));
  EXPECT_EQ(statuses.back(), "ERROR\n");
}

TEST_F(InstallTest, LibraryArchivesExtractIntoTheUserFolder) {
  Archive("tolum_cblib.zip", {{"presets/a.lib", "lib"}});
  SignManifest({"tolum_cblib.zip"});
  // With backups off the step still has to extract the library and remove its archive.
  context.createBackups = false;
  InstallProcedure install(context);
  ASSERT_TRUE(install.Run(InstallMode::kUpdate));
  EXPECT_EQ(hostkit::ReadFileBytes(user / "library/browser/presets/a.lib"), "lib");
  const auto log = Log();
  EXPECT_TRUE(Has(log, "Remove Content Browser LibraryArchive..\r\n"));
  EXPECT_TRUE(Has(log, "Content Browser Library UPDATE COMPLETED SUCCESSFULLY..\r\n"));
}

}  // namespace
