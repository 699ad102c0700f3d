/*
 * Installs the archives found in the plug-in's update folder and can bring back what they
 * replaced. Run opens the log, lets VerifyArchives pass or refuse the archives, then installs
 * binary, resources, help and two libraries in that order, stopping at the first failure. With
 * backups on, the first three steps save the old files in archives whose hashes RecordBackup notes
 * in a record file. For a recovery, RestoreBackupArchives renames those backups to update
 * archives, and Run checks them against that record instead of the manifest. The list waiting_
 * tells the later steps which archives a recovery must leave alone.
 */
#include "installer/install_procedure.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/base_file.h"
#include "host/file_system.h"
#include "host/safe_open.h"
#include "host/zip_archive.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBinaryArchive = "tolum.zip";
constexpr const char* kBinaryBackup = "tolum_bkp.zip";
constexpr const char* kResourceArchive = "tolum_resource.zip";
constexpr const char* kResourceBackup = "tolum_resource_bkp.zip";
constexpr const char* kHelpArchive = "tolum_help.zip";
constexpr const char* kHelpBackup = "tolum_help_bkp.zip";
constexpr const char* kBrowserLibrary = "tolum_cblib";
constexpr const char* kNodeLibrary = "tolum_hlnlib";
constexpr const char* kSuccess = "SUCCESS\n";
constexpr const char* kError = "ERROR\n";

Filename Join(const Filename& folder, const String& name) { return folder + Filename(fs::path(name.Std())); }

String Word(Bool ok) { return String(ok ? kSuccess : kError); }

String PathText(const Filename& f) { return f.GetString(); }

// symlink_status looks at the link itself, so a link whose target is gone still counts. A path
// that is missing or cannot be read gives false.
bool IsLink(const Filename& f) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(f.Path(), ec));
}

// The backup archive whose record vouches for an update archive in a recovery run.
String BackupNameOf(const String& archive) {
  const std::string a = archive.Std();
  return String(a.substr(0, a.size() - 4) + "_bkp.zip");
}

// Neither a link nor a FIFO planted under the record's name is read through.
std::string ReadRecord(const Filename& file) {
  std::string text, why;
  ReadRegularFile(file.Path(), kManifestMaxBytes + 1, text, why);
  return text;
}

// The backup archives a recovery turns back into update archives.
constexpr const char* kRestoredBackups[] = {kBinaryBackup, kResourceBackup, kHelpBackup};

}  // namespace

// InstallTree sets these codes in error; 1 also stands for a refused link, and
// InstallFolderArchive passes 3 itself when the target folder cannot be made.
String InstallErrorText(LONG code) {
  switch (code) {
    case 1: return "New file could not be written.";
    case 2: return "Old file could not be removed.";
    case 3: return "New folder could not be created.";
    case 4: return "Old file could not be backed up.";
    case 5: return "Old folder could not be backed up.";
    default: return "Unknown Update Error!";
  }
}

InstallProcedure::InstallProcedure(InstallContext& context) : context_(context) {}

InstallProcedure::~InstallProcedure() { BaseFile::Free(log_); }

Filename InstallProcedure::UpdateFolder() const { return Join(context_.pluginFolder, "update"); }

void InstallProcedure::Status(const String& text) {
  if (context_.status) context_.status(text);
}

// The status is sent whether or not there is a log; the log gets the line only while log_ is set.
// It is null when no log was asked for, its path was refused, opening failed or the run has ended.
void InstallProcedure::LogStep(const String& text) {
  Status(text);
  if (log_) log_->WriteString(text + String("..\r\n"));
}

void InstallProcedure::LogBackupStep(const ZipArchive* backup, const String& text) {
  Status(text);
  if (log_ && backup && backup->IsOpen()) log_->WriteString(text + String("..\r\n"));
}

void InstallProcedure::LogRaw(const String& line) {
  if (log_) log_->WriteString(line);
}

// The common end of a failed step: it logs the text, closes the log, removes the trigger file and
// gives FALSE, so a caller can return it directly. Later tests of log_ depend on Free leaving the
// pointer null.
Bool InstallProcedure::Fail(const String& text) {
  LogStep(text);
  if (log_) log_->Close();
  BaseFile::Free(log_);
  GeFKill(Join(context_.pluginFolder, kInstallTriggerFile), GE_FKILL_FORCE);
  return FALSE;
}

void InstallProcedure::ShowInstallError(LONG code) { Status(InstallErrorText(code)); }

Bool InstallProcedure::Run(InstallMode mode) {
  const Filename update = UpdateFolder();
  BaseFile::Free(log_);
  if (context_.createLog) {
    // A link planted under the log's name would carry the log to wherever it points.
    const std::string refusal = WriteTargetRefusal(Join(update, kInstallLogFile).Path());
    if (!refusal.empty()) {
      Status(String("Log file not written: ") + String(refusal));
    } else {
      log_ = BaseFile::Alloc();
      if (!log_->Open(Join(update, kInstallLogFile), FILEOPEN_WRITE, FILEDIALOG_IGNOREOPEN, BYTEORDER_MOTOROLA,
                      'C4DC', 'C4D1'))
        BaseFile::Free(log_);
    }
  }
  if (!VerifyArchives(mode)) return FALSE;
  // The backups of an earlier run must not come back in a recovery from this one.
  if (mode == InstallMode::kUpdate) {
    // This comes after VerifyArchives, so a refused update leaves the earlier backups and their
    // record in place.
    std::error_code ec;
    for (const char* old : kRestoredBackups) fs::remove(Join(update, old).Path(), ec);
    fs::remove(Join(update, kBackupRecordFile).Path(), ec);
  }
  // InstallBinary has no check of its own for a missing or waiting archive, so it is made here;
  // the steps below make it themselves and count a skipped archive as success.
  if (GeFExist(Join(update, kBinaryArchive)) && !Waits(kBinaryArchive) && !InstallBinary()) return FALSE;
  if (!InstallFolderArchive(kResourceArchive, kResourceBackup, "res", FALSE)) return FALSE;
  if (!InstallFolderArchive(kHelpArchive, kHelpBackup, "help", TRUE)) return FALSE;
  if (!InstallLibraryArchive(update, Join(Join(context_.userFolder, "library"), "browser"), kBrowserLibrary,
                             "Content Browser Library"))
    return FALSE;
  if (!InstallLibraryArchive(update, Join(Join(context_.userFolder, "KELM"), "Tolum"), kNodeLibrary,
                             "High-Level Node Library"))
    return FALSE;
  // Deleted first and written again only if something waits; the other way round the new trigger
  // would be lost.
  GeFKill(Join(context_.pluginFolder, kInstallTriggerFile), 0);
  // A recovery leaves the updates that never ran as they were: waiting, with the trigger that
  // offers them at the next start.
  if (!waiting_.empty()) WriteTrigger();
  LogStep("ALL UPDATES COMPLETED SUCCESSFULLY");
  if (log_) log_->Close();
  BaseFile::Free(log_);
  return TRUE;
}

// Every present archive must be vouched for before anything changes; rejected ones are deleted.
Bool InstallProcedure::VerifyArchives(InstallMode mode) {
  const Filename update = UpdateFolder();
  const String names[] = {kBinaryArchive, kResourceArchive, kHelpArchive, String(kBrowserLibrary) + ".zip",
                          String(kNodeLibrary) + ".zip"};
  std::vector<String> present;
  for (const String& n : names)
    if (GeFExist(Join(update, n)) || IsLink(Join(update, n))) present.push_back(n);
  if (present.empty()) return TRUE;

  UpdateManifest list;
  std::string problem;
  waiting_.clear();
  if (mode == InstallMode::kUpdate) {
    problem = context_.manifestKey ? VerifyManifestFiles(update.Path().string(), *context_.manifestKey, list)
                                   : "no manifest key is set";
  } else {
    // No record: no step of the failed run wrote a backup.
    const Filename record = Join(update, kBackupRecordFile);
    // Only a record that is definitely not there may be skipped; any other answer sends the file
    // through the parser. With no record the list stays empty, so each archive that is not a link
    // is left waiting.
    std::error_code ec;
    if (fs::symlink_status(record.Path(), ec).type() != fs::file_type::not_found)
      problem = ParseManifestText(ReadRecord(record), list);
  }
  if (!problem.empty()) LogStep(String("Update refused: ") + String(problem));
  bool rejected = !problem.empty();
  for (const String& n : present) {
    const Filename file = Join(update, n);
    std::string why = problem;
    // If the record holds only "tolum_bkp.zip", "tolum.zip" goes on to the check while
    // "tolum_resource.zip" is put on the waiting list. A link is not let through here, so it meets
    // the refusal below.
    if (why.empty() && mode == InstallMode::kRecovery && !IsLink(file) && !list.Find(BackupNameOf(n).Std())) {
      // No backup of it was written: an update whose step never ran. It stays for a later run.
      LogStep(String("Left for a later update: ") + n);
      waiting_.push_back(n.Std());
      continue;
    }
    if (why.empty()) {
      why = IsLink(file) ? n.Std() + " is a symbolic link"
                         : VerifyArchiveFile(list, mode == InstallMode::kUpdate ? n.Std() : BackupNameOf(n).Std(),
                                             file.Path().string());
      if (!why.empty()) LogStep(String("Update refused: ") + String(why));
    }
    if (!why.empty()) {
      GeFKill(file, GE_FKILL_FORCE);
      rejected = true;
    }
  }
  // One refused archive fails the whole run before any step, but the loop has gone through all of
  // them, so each bad one is logged and deleted and the accepted ones stay.
  return rejected ? Fail(kError) : TRUE;
}

// Rewrites the whole record: the old entries are read back, one with the same name is dropped and
// the new one goes last, so repeated backups leave a single entry. The archive has to be closed by
// now, since the hash covers the file as it is on disk.
void InstallProcedure::RecordBackup(const Filename& archive) {
  const Filename recordFile = Join(UpdateFolder(), kBackupRecordFile);
  UpdateManifest record;
  ParseManifestText(ReadRecord(recordFile), record);
  ManifestEntry entry;
  entry.name = archive.GetFile().GetString().Std();
  if (!Sha256OfFile(archive.Path().string(), ~std::uint64_t(0), entry.sha256, entry.size).empty()) return;
  std::string text;
  for (const ManifestEntry& e : record.entries)
    if (e.name != entry.name) text += ManifestLine(e);
  text += ManifestLine(entry);
  std::string why;
  if (!WriteRegularFile(recordFile.Path(), text, why)) LogStep(String("Backup record not written: ") + String(why));
}

bool InstallProcedure::Waits(const String& archive) const {
  return std::find(waiting_.begin(), waiting_.end(), archive.Std()) != waiting_.end();
}

void InstallProcedure::WriteTrigger() {
  const Filename trigger = Join(context_.pluginFolder, kInstallTriggerFile);
  const std::string refusal = WriteTargetRefusal(trigger.Path());
  if (!refusal.empty()) {
    LogStep(String("Trigger not written: ") + String(refusal));
    return;
  }
  BaseFile f;
  if (f.Open(trigger, FILEOPEN_WRITE, FILEDIALOG_IGNOREOPEN, BYTEORDER_MOTOROLA)) {
    f.WriteString(String("1"));
    f.Close();
  }
}

// Works in four stages: back up the old binary, extract into the update folder, move the old one
// aside, move the new one in. Up to the third stage the installed binary is untouched, so a
// refused archive or a failed backup changes nothing there.
Bool InstallProcedure::InstallBinary() {
  const Filename update = UpdateFolder();
  Filename binary = Join(context_.pluginFolder, "ptl.so");
  if (!GeFExist(binary)) {
    binary = Join(context_.pluginFolder, "ptl_krakatoa.so");
    if (!GeFExist(binary)) LogStep("Couldn't find old binary");
  }
  // The installed file's name also picks the file out of the archive: with ptl.so in place, the
  // ptl.so extracted into the update folder is the one moved in.
  const String fileName = binary.GetFile().GetString();
  LogStep("Binary Update Found");

  if (context_.createBackups) {
    const Filename backupFile = Join(update, kBinaryBackup);
    GeFKill(backupFile, GE_FKILL_FORCE);
    LogStep("Backup Binaries");
    ZipArchive* zip = ZipArchive::Alloc();
    Bool ok = zip->OpenForWriting(backupFile);
    if (ok && GeFExist(binary)) {
      ok = zip->AddFile(binary, fileName);
      LogRaw(String("Backup Binary: ") + fileName + String(ok ? "..SUCCESS\n" : "..ERROR\n"));
    }
    // Closing finishes the archive and can fail after every file was added, so its result counts
    // separately, and RecordBackup comes after it.
    const Bool closed = zip->Close();
    ZipArchive::Free(zip);
    if (!ok || !closed) return Fail(kError);
    RecordBackup(backupFile);
    LogStep(kSuccess);
  }

  LogStep("Extracting New Binaries");
  String why;
  if (!ZipArchive::Extract(Join(update, kBinaryArchive), update, ZIP_EXTRACT_CREATE_FOLDERS, &why)) {
    LogStep(String("Update refused: ") + String(kBinaryArchive) + String(": ") + why);
    return Fail(kError);
  }
  LogStep(kSuccess);

  // The old binary goes aside, not away, so a failed move can put it back.
  LogStep("Removing Old Binaries");
  const Filename aside(fs::path(binary.Path().string() + ".old"));
  Bool ok = TRUE;
  if (GeFExist(binary)) {
    GeFKill(aside, GE_FKILL_FORCE);
    ok = GeFMove(binary, aside);
    LogRaw(String("Remove Binary: ") + fileName + String(ok ? "..SUCCESS\n" : "..ERROR\n"));
  }
  if (!ok) return Fail(kError);
  LogStep(kSuccess);

  LogStep("Installing New Binaries");
  const Bool moved = GeFMove(Join(update, fileName), binary);
  LogStep(String("Create Binary: ") + fileName + String("...BY MOVING...") + Word(moved));
  if (!moved && GeFExist(aside)) GeFMove(aside, binary);
  // The archive may hold binaries for other systems or the other variant; the unused ones go, also
  // after a failed move, so that none is left for a later run to pick up.
  for (const char* leftover : {"ptl.dylib", "ptl.cdl64", "ptl_krakatoa.dylib", "ptl_krakatoa.cdl64", "ptl.so",
                               "ptl_krakatoa.so"})
    GeFKill(Join(update, leftover), GE_FKILL_FORCE);
  // A failed install keeps the archive for another try.
  if (!moved) return Fail(kError);
  LogStep("Remove Binary Update Archive");
  LogStep(Word(GeFKill(Join(update, kBinaryArchive), GE_FKILL_FORCE)));
  GeFKill(aside, GE_FKILL_FORCE);
  LogStep(String("BINARY UPDATE INSTALLATION ") + String(kSuccess));
  return TRUE;
}

// Replaces the files of one folder, res or help. The archive is first extracted into the update
// folder, then InstallTree moves the files across one by one and, with backups on, saves each old
// one before it goes. The documentation flag changes the log texts and skips the final removal of
// the extracted folder.
Bool InstallProcedure::InstallFolderArchive(const char* archiveName, const char* backupName, const char* folder,
                                            Bool documentation) {
  const Filename update = UpdateFolder();
  const Filename archive = Join(update, archiveName);
  if (!GeFExist(archive) || Waits(archiveName)) return TRUE;
  const Filename backupFile = Join(update, backupName);
  LogStep(documentation ? "Backup Documentation" : "Backup Old Resources");
  GeFKill(backupFile, GE_FKILL_FORCE);
  ZipArchive* zip = ZipArchive::Alloc();
  if (context_.createBackups) zip->OpenForWriting(backupFile);
  if (!documentation) LogStep(kSuccess);

  LogStep(documentation ? "Extract New Documentation" : "Extract New Resources");
  // Files a failed run extracted but never moved would be installed along with this archive's.
  std::error_code leftover;
  fs::remove_all(Join(update, folder).Path(), leftover);
  String why;
  if (!ZipArchive::Extract(archive, update, ZIP_EXTRACT_CREATE_FOLDERS, &why)) {
    ZipArchive::Free(zip);
    LogStep(String("Update refused: ") + String(archiveName) + String(": ") + why);
    return Fail(kError);
  }
  LogStep(kSuccess);

  LogStep(documentation ? "Install New Documentation" : "Install New Resources");
  // Entries are named under the folder, as the update archives name theirs, so a backup turned
  // back into an update archive installs into the same place.
  const String prefix = String(folder) + String("/");
  ZipArchive* backup = context_.createBackups ? zip : nullptr;
  // A first install has no folder to move the files into yet.
  const Filename target = Join(context_.pluginFolder, folder);
  if (!GeFExist(target, TRUE) && !GeFCreateDir(target)) {
    zip->Close();
    ZipArchive::Free(zip);
    ShowInstallError(3);
    return Fail(kError);
  }
  // Passes are repeated until one moves no file, so anything a pass left behind is taken by the
  // next. With files to install there are at least two passes.
  Bool moved = FALSE;
  do {
    moved = FALSE;
    LONG error = 0;
    if (!InstallTree(Join(update, folder), backup, target, prefix, error, moved)) {
      // What was replaced before the failure is in the backup: recovery needs it vouched for.
      if (zip->Close() && context_.createBackups && GeFExist(backupFile)) RecordBackup(backupFile);
      ZipArchive::Free(zip);
      ShowInstallError(error);
      return Fail(kError);
    }
  } while (moved);

  LogStep(documentation ? "Remove Documentation Update Archive" : "Remove Resources Update Files");
  const Bool closed = zip->Close();
  const Bool wroteBackup = context_.createBackups && closed && GeFExist(backupFile);
  ZipArchive::Free(zip);
  GeFKill(archive, documentation ? 0 : GE_FKILL_FORCE);
  if (!closed) return Fail(kError);
  if (wroteBackup) RecordBackup(backupFile);
  if (documentation) {
    LogStep("DOCUMENTATION UPDATE COMPLETED SUCCESSFULLY");
    return TRUE;
  }
  const Filename extracted = Join(update, folder);
  if (GeFExist(extracted, TRUE)) {
    const Bool killed = GeFKill(extracted, GE_FKILL_DIRECTORY | GE_FKILL_RECURSIVE | GE_FKILL_FORCE);
    LogStep(!killed && log_ ? kError : kSuccess);
  }
  LogStep("RESOURCES UPDATE COMPLETED SUCCESSFULLY");
  return TRUE;
}

// Works through one folder and calls itself for subfolders, with prefix growing along with target:
// under "res/", a file a.tif in icons is saved as "res/icons/a.tif". All levels share error and
// moved; moved is only set here, so the caller clears it before each pass.
Bool InstallProcedure::InstallTree(const Filename& source, ZipArchive* backup, const Filename& target,
                                   const String& prefix, LONG& error, Bool& moved) {
  const ZipDateTime now = ZipDateTime::Now();
  BrowseFiles* entries = BrowseFiles::Alloc();
  entries->Init(source, FALSE);
  Bool ok = TRUE;
  while (ok && entries->GetNext()) {
    const String name = entries->GetFilename().GetString();
    const Filename from = Join(source, name);
    const Filename to = Join(target, name);
    // A link would carry the install, or its backup, somewhere else.
    if (IsLink(from) || IsLink(to)) {
      LogStep(String("Symbolic link refused: ") + PathText(IsLink(from) ? from : to));
      error = 1;
      ok = FALSE;
    } else if (!entries->IsDir()) {
      LogBackupStep(backup, String("Backup File: ") + PathText(to));
      const Bool exists = GeFExist(to);
      if (exists && backup) {
        // Saved before it is deleted: after the delete the backup holds the only copy, so a
        // failure here has to stop while the old file is still in place.
        if (!backup->AddFile(to, prefix + name)) {
          error = 4;
          ok = FALSE;
          break;
        }
        if (log_) LogBackupStep(backup, "Backup File: SUCCESS");
      }
      LogStep(String("Install File: ") + PathText(to));
      if (exists) {
        if (!GeFKill(to, GE_FKILL_FORCE)) {
          error = 2;
          ok = FALSE;
          break;
        }
        LogStep("DELETE OLD FILE...SUCCESS");
      }
      if (!GeFMove(from, to)) {
        error = 1;
        ok = FALSE;
        break;
      }
      LogStep("CREATE NEW FILE...BY MOVING...SUCCESS");
      // Set for files only. Emptied folders stay in the source, so counting them would keep the
      // caller's loop running for ever.
      moved = TRUE;
    } else {
      LogBackupStep(backup, String("Backup Directory: ") + PathText(to));
      const Bool exists = GeFExist(to, TRUE);
      if (exists && backup && !backup->AddFolder(prefix + name, now)) {
        error = 5;
        ok = FALSE;
        break;
      }
      if (exists) LogBackupStep(backup, "Backup Directory: SUCCESS");
      LogStep(String("Install Directory: ") + PathText(to));
      if (!exists) {
        if (!GeFCreateDir(to)) {
          error = 3;
          ok = FALSE;
          break;
        }
        LogStep("NEW DIRECTORY...CREATING...SUCCESS");
      } else {
        LogStep("DIRECTORY ALREADY EXISTS...GO ON");
      }
      ok = InstallTree(from, backup, to, prefix + name + String("/"), error, moved);
    }
  }
  // Errors leave the loop by break and not by return, so that the listing is freed on every path.
  BrowseFiles::Free(entries);
  return ok;
}

// Extracts straight into the target, with no stage in the update folder. The archive's name comes
// from base, "tolum_cblib" becoming "tolum_cblib.zip", in the same form that VerifyArchives puts
// in waiting_.
Bool InstallProcedure::InstallLibraryArchive(const Filename& folder, const Filename& target, const String& base,
                                             const String& display) {
  const Filename archive = Join(folder, base + String(".zip"));
  if (!GeFExist(archive) || Waits(base + String(".zip"))) return TRUE;
  LogStep(String("Backup ") + display);
  const Filename backupFile = Join(folder, base + String("_bkp.zip"));
  GeFKill(backupFile, GE_FKILL_FORCE);
  ZipArchive* zip = ZipArchive::Alloc();
  if (context_.createBackups) zip->OpenForWriting(backupFile);
  LogStep(String("Extract New ") + display);
  String why;
  if (!ZipArchive::Extract(archive, target, ZIP_EXTRACT_CREATE_FOLDERS, &why)) {
    ZipArchive::Free(zip);
    LogStep(String("Update refused: ") + archive.GetFile().GetString() + String(": ") + why);
    return Fail(kError);
  }
  LogStep(kSuccess);
  LogStep(String("Remove ") + display + String("Archive"));
  const Bool closed = zip->Close();
  GeFKill(archive, 0);
  ZipArchive::Free(zip);
  if (!closed) return Fail(kError);
  LogStep(display + String(" UPDATE COMPLETED SUCCESSFULLY"));
  return TRUE;
}

// Prepares a recovery and installs nothing itself. Renaming leaves the bytes unchanged, so the
// entry recorded for "tolum_bkp.zip" still fits the file now named "tolum.zip". A missing backup
// is passed over; a failed rename stops at once and leaves the pairs before it renamed.
Bool RestoreBackupArchives(const InstallContext& context) {
  const Filename update = Join(context.pluginFolder, "update");
  const std::pair<const char*, const char*> pairs[] = {
      {kBinaryBackup, kBinaryArchive}, {kResourceBackup, kResourceArchive}, {kHelpBackup, kHelpArchive}};
  for (const auto& [backup, archive] : pairs) {
    const Filename from = Join(update, backup);
    if (!GeFExist(from)) continue;
    // An update archive kept from a failed run gives way to the backup.
    GeFKill(Join(update, archive), GE_FKILL_FORCE);
    if (!GeFRename(from, Filename(fs::path(archive)))) return FALSE;
  }
  return TRUE;
}
