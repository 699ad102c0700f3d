// @brief The install dialog the installer opens at host start when the updater left a trigger: keep
// backups and a log or not, install the downloaded archives, fall back to the backups after a
// failure, finish. A slide show of the update's pictures runs beside it.
#pragma once

#include "host/ge_dialog.h"
#include "installer/image_area.h"
#include "installer/install_procedure.h"

enum : LONG {
  IDC_INSTALL_BACKUPS = 1000,
  IDC_INSTALL_IMAGES = 1001,
  IDC_INSTALL_UPDATES = 1002,
  IDC_INSTALL_FINISH = 1003,
  IDC_INSTALL_RECOVER = 1004,
  IDC_INSTALL_LOG = 1005,
  IDC_INSTALL_STATUS = 1006,
};

class UpdaterDialog : public GeDialog {
 public:
  // The plug-in folder holds "update/"; the user folder the settings with the manifest key.
  UpdaterDialog(const Filename& pluginFolder, const Filename& userFolder);

  Bool CreateLayout() override;
  Bool InitValues() override;
  Bool Command(LONG id, const BaseContainer& msg) override;

  // The five steps over the update folder; the status line shows every step.
  Bool Install(InstallMode mode);

  Bool createBackups = TRUE;
  Bool createLog = TRUE;

 private:
  String StatusText() const;

  Filename pluginFolder_;
  Filename userFolder_;
  ImageAreaDyn imageArea_;
};

// At the host's system start: when the updater's trigger lies in the plug-in folder, the install
// dialog opens modally (400 x 300) and this returns once it closed. Answers whether it opened.
Bool OpenInstallerAtSystemStart(const Filename& pluginFolder, const Filename& userFolder);
