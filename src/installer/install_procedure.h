// @brief The install procedure of the installer: applies the archives the online updater left in
// <plug-in folder>/update (binary, resources, documentation, two libraries), backs up what it
// replaces, logs every step, and turns backups back into update archives for a recovery run.
//
//   InstallContext context;                  // folders, switches, the manifest key, the status line
//   InstallProcedure install(context);
//   Bool ok = install.Run(InstallMode::kUpdate);
//   if (!ok && RestoreBackupArchives(context)) install.Run(InstallMode::kRecovery);
//
// Nothing is touched before every present archive has been verified: in an update run against the
// signed manifest of the update folder, in a recovery run against the record of the backups this
// procedure wrote (its hashes, in "backups.txt"). Archives are extracted only when they stay inside
// their folder, and the installed binary is set aside, not deleted, until the new one is in place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/string_types.h"
#include "host/types.h"
#include "updater/update_manifest.h"

class BaseFile;
class ZipArchive;

struct InstallContext {
  Filename pluginFolder;  // the installer's plug-in folder, which holds the main plug-in
  Filename userFolder;    // the host's user folder
  Bool createBackups = true;
  Bool createLog = true;
  std::optional<ManifestKey> manifestKey;  // none: every update archive is refused
  std::function<void(const String&)> status;  // the dialog's status line
};

enum class InstallMode { kUpdate, kRecovery };

constexpr const char* kInstallTriggerFile = "trigger.txt";
constexpr const char* kInstallLogFile = "updatelog.txt";
constexpr const char* kBackupRecordFile = "backups.txt";

// Texts of the install-tree error codes 1 to 5, "Unknown Update Error!" for others.
String InstallErrorText(LONG code);

class InstallProcedure {
 public:
  explicit InstallProcedure(InstallContext& context);
  ~InstallProcedure();

  // TRUE when every step succeeded or was skipped; the trigger file is gone and the log closed
  // either way.
  Bool Run(InstallMode mode);

 private:
  Filename UpdateFolder() const;
  void Status(const String& text);
  void LogStep(const String& text);
  void LogBackupStep(const ZipArchive* backup, const String& text);
  void LogRaw(const String& line);
  Bool Fail(const String& text);
  void ShowInstallError(LONG code);

  Bool VerifyArchives(InstallMode mode);
  Bool InstallBinary();
  Bool InstallFolderArchive(const char* archive, const char* backup, const char* folder, Bool documentation);
  Bool InstallTree(const Filename& source, ZipArchive* backup, const Filename& target, const String& prefix,
                   LONG& error, Bool& moved);
  Bool InstallLibraryArchive(const Filename& folder, const Filename& target, const String& base,
                             const String& display);
  void RecordBackup(const Filename& archive);
  // An archive a recovery run leaves alone: no backup of it was written.
  bool Waits(const String& archive) const;
  void WriteTrigger();

  InstallContext& context_;
  BaseFile* log_ = nullptr;
  std::vector<std::string> waiting_;
};

// Turns "tolum_bkp.zip", "tolum_resource_bkp.zip" and "tolum_help_bkp.zip" back into the update
// archives, in this order, replacing an update archive left from a failed run; FALSE at the first
// rename that fails. The library backups are not restored.
Bool RestoreBackupArchives(const InstallContext& context);
