// @brief How the updater is reached: the "Online Services" command that opens the updater window,
// and the message plug-in that, when the start-up check posted that an update exists, asks the user
// whether to download it.
#pragma once

#include "host/plugin_registration.h"
#include "updater/online_updater_dialog.h"

class OnlineUpdater : public CommandData {
 public:
  Bool Execute(BaseDocument* doc) override;
  Bool RestoreLayout(void* secret) override;
  OnlineUpdaterDialog& Dialog() { return dialog_; }

 private:
  OnlineUpdaterDialog dialog_;
};

class QuarnMessages : public MessageData {
 public:
  Bool CoreMessage(LONG id, const BaseContainer& bc) override;
};

constexpr const char* kUpdateQuestion = "An update for Tolum has been detected. Would you like to download it?";
