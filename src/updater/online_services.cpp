/*
 * Opens the updater window from the command, and turns the posted update event into a question
 * whose yes runs that same command.
 */
#include "updater/online_services.h"

#include "host/dialogs.h"

Bool OnlineUpdater::Execute(BaseDocument* doc) {
  dialog_.Open(DLG_TYPE_ASYNC, ID_ONLINE_SERVICES, -1, -1, 1024, 768);
  return TRUE;
}

Bool OnlineUpdater::RestoreLayout(void* secret) { return dialog_.RestoreLayout(ID_ONLINE_SERVICES, 0, secret); }

Bool QuarnMessages::CoreMessage(LONG id, const BaseContainer& bc) {
  if (id != ID_ONLINE_SERVICES) return TRUE;
  if (QuestionDialog(kUpdateQuestion)) CallCommand(ID_ONLINE_SERVICES, 0);
  return TRUE;
}
