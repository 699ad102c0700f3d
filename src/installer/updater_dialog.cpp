/*
 * Shows the install dialog at system start and turns its buttons into runs of InstallProcedure.
 * The checkboxes feed createBackups and createLog, which Install copies into a new context for
 * each run, and the procedure reports back through the status line. The buttons are enabled in
 * stages: an update attempt comes first, recovery opens only after a failed attempt with backups
 * on, and Finish opens once an attempt is over.
 */
#include "installer/updater_dialog.h"

#include "host/dialogs.h"
#include "host/file_system.h"
#include "updater/updater_settings.h"

namespace {

Filename Join(const Filename& folder, const char* name) { return folder + Filename(std::filesystem::path(name)); }

}  // namespace

UpdaterDialog::UpdaterDialog(const Filename& pluginFolder, const Filename& userFolder)
    : pluginFolder_(pluginFolder),
      userFolder_(userFolder),
      imageArea_(Join(Join(pluginFolder, "update"), "installer"), 0, 0) {}

Bool UpdaterDialog::CreateLayout() {
  SetTitle("Quarn Installer");
  GroupBegin(0, BFH_SCALEFIT | BFV_SCALEFIT, 1, 0, String(), 0);
  GroupBegin(0, BFH_SCALEFIT | BFV_SCALEFIT, 1, 0, String(), 0);
  GroupBorderSpace(5, 5, 5, 5);
  GroupBorderNoTitle(BORDER_NONE);
  AddCheckbox(IDC_INSTALL_BACKUPS, BFH_LEFT, 1638404, 245761, "Create Backups");
  AddCheckbox(IDC_INSTALL_LOG, BFH_LEFT, 1638404, 245761, "Create Log File");
  AddStaticText(IDC_INSTALL_STATUS, BFH_SCALEFIT | BFV_SCALEFIT, 3276820, 245761, String(), BORDER_IN);
  AddUserArea(IDC_INSTALL_IMAGES, 0, 0, 0);
  GroupEnd();
  GroupBegin(0, BFH_SCALEFIT | BFV_SCALEFIT, 3, 0, String(), 0);
  GroupBorderSpace(5, 5, 5, 5);
  GroupBorderNoTitle(BORDER_NONE);
  AddButton(IDC_INSTALL_UPDATES, 0, 1638404, 163841, "Install Updates");
  AddButton(IDC_INSTALL_RECOVER, 0, 1638404, 163841, "Install the Backups");
  AddButton(IDC_INSTALL_FINISH, 0, 1638404, 163841, "Finish");
  GroupEnd();
  GroupEnd();
  // Comes after AddUserArea, since the id must already exist in the layout.
  AttachUserArea(imageArea_, IDC_INSTALL_IMAGES, 4);
  return TRUE;
}

Bool UpdaterDialog::InitValues() {
  if (!GeDialog::InitValues()) return FALSE;
  SetBool(IDC_INSTALL_BACKUPS, TRUE);
  SetBool(IDC_INSTALL_LOG, TRUE);
  // There is nothing to recover or finish before the first update attempt.
  Enable(IDC_INSTALL_RECOVER, FALSE);
  Enable(IDC_INSTALL_FINISH, FALSE);
  imageArea_.SetTimer(3000);
  return TRUE;
}

// Gives the last text the procedure reported, or an empty string when the widget is not found.
String UpdaterDialog::StatusText() const {
  const Widget* status = state().Find(IDC_INSTALL_STATUS);
  return status ? String(status->text) : String();
}

// Context and procedure live only for this call. The procedure keeps a reference to the context,
// so the context has to be declared first and outlive it.
Bool UpdaterDialog::Install(InstallMode mode) {
  InstallContext context;
  context.pluginFolder = pluginFolder_;
  context.userFolder = userFolder_;
  context.createBackups = createBackups;
  context.createLog = createLog;
  const UpdaterSettings settings = ReadUpdaterSettings(userFolder_);
  // Without a stored key the optional stays empty, and an update run then refuses every archive. A
  // recovery run checks against the backup record instead.
  if (settings.hasManifestKey) context.manifestKey = settings.manifestKey;
  context.status = [this](const String& text) { SetString(IDC_INSTALL_STATUS, text); };
  InstallProcedure procedure(context);
  return procedure.Run(mode);
}

Bool UpdaterDialog::Command(LONG id, const BaseContainer&) {
  switch (id) {
    case IDC_INSTALL_BACKUPS:
      GetBool(IDC_INSTALL_BACKUPS, createBackups);
      break;
    case IDC_INSTALL_LOG:
      GetBool(IDC_INSTALL_LOG, createLog);
      break;
    case IDC_INSTALL_UPDATES: {
      // Locks the choices, because the failure branch below reads createBackups and createLog
      // again to decide what to offer.
      Enable(IDC_INSTALL_BACKUPS, FALSE);
      Enable(IDC_INSTALL_LOG, FALSE);
      if (Install(InstallMode::kUpdate)) {
        Enable(IDC_INSTALL_UPDATES, FALSE);
        SetString(IDC_INSTALL_STATUS, "Installation successful!");
        Enable(IDC_INSTALL_FINISH, TRUE);
        break;
      }
      // Must be read before the next SetString, which overwrites the procedure's last message.
      const String reason = StatusText();
      // The update button goes off after success and failure alike, so one dialog allows one
      // update attempt.
      Enable(IDC_INSTALL_UPDATES, FALSE);
      Enable(IDC_INSTALL_FINISH, TRUE);
      if (createBackups) {
        SetString(IDC_INSTALL_STATUS, String("Installation failed! ") + reason +
                                          String(" You could try to install your backed up old version."));
        Enable(IDC_INSTALL_RECOVER, TRUE);
      } else {
        SetString(IDC_INSTALL_STATUS, String("Installation failed! ") + reason);
        Enable(IDC_INSTALL_RECOVER, FALSE);
      }
      // The question is asked only when a log was requested, as the right side is skipped
      // otherwise.
      if (createLog && QuestionDialog("Would you like to see the log file?"))
        GeExecuteFile(Join(Join(pluginFolder_, "update"), kInstallLogFile));
      break;
    }
    case IDC_INSTALL_RECOVER: {
      const String failed = "Old version recovery failed! Check write permissions of Tolum plugin folder.";
      InstallContext restore;
      restore.pluginFolder = pluginFolder_;
      if (!RestoreBackupArchives(restore)) {
        Enable(IDC_INSTALL_RECOVER, FALSE);
        SetString(IDC_INSTALL_STATUS, failed);
        Enable(IDC_INSTALL_FINISH, TRUE);
      }
      // With backups on, the recovery run would save the partly updated files it is about to
      // replace. The checkboxes are already disabled, so the user cannot switch these back on.
      createBackups = FALSE;
      createLog = FALSE;
      const Bool ok = Install(InstallMode::kRecovery);
      Enable(IDC_INSTALL_RECOVER, FALSE);
      SetString(IDC_INSTALL_STATUS, ok ? String("Old version recovery successful!") : failed);
      Enable(IDC_INSTALL_FINISH, TRUE);
      break;
    }
    case IDC_INSTALL_FINISH:
      Close();
      break;
    default:
      break;
  }
  return TRUE;
}

// The result tells whether the dialog was shown, not whether the installation succeeded. Being
// modal, Open returns only after the dialog closes, so a local object lives long enough.
Bool OpenInstallerAtSystemStart(const Filename& pluginFolder, const Filename& userFolder) {
  if (!GeFExist(Join(pluginFolder, kInstallTriggerFile))) return FALSE;
  UpdaterDialog dialog(pluginFolder, userFolder);
  dialog.Open(DLG_TYPE_MODAL, 0, -1, -1, 400, 300);
  return TRUE;
}
