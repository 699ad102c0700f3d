#include "plugin/plugin_main.h"

#include "core/engine_factory.h"
#include "core/trig_tables.h"
#include "geometry/bullet_world.h"
#include "host/file_system.h"
#include "host/memory.h"
#include "plugin/engine_factory_table.h"
#include "plugin/plugin_menu.h"
#include "plugin/registrations.h"
#include "plugin/startup.h"
#include "updater/online_updater_dialog.h"
#include "updater/updater_settings.h"

namespace {

Registrations* g_registrations = nullptr;
C4DMenu* g_menu = nullptr;
OnlineUpdaterDialog* g_updater = nullptr;

// The start-up updater: never opened as a window, it only runs the background check.
OnlineUpdaterDialog* NewStartupUpdater() { return gNew(OnlineUpdaterDialog); }
// Waits for a running check, which ends within one of its deadlines.
void FreeStartupUpdater(OnlineUpdaterDialog*& dlg) {
  if (dlg) gDelete(dlg);
  dlg = nullptr;
}
void StartUpdateCheck(OnlineUpdaterDialog* dlg) { dlg->StartBackgroundCheck(); }

}  // namespace

GeResource& PluginResource() {
  static GeResource res;
  return res;
}

void ReleasePluginResource() { PluginResource().Free(); }

Registrations* PluginRegistrations() { return g_registrations; }
C4DMenu* PluginMenu() { return g_menu; }

Bool PluginStart() {
  Registrations_Tolum* reg = gNew(Registrations_Tolum, ptl::HasLateFactories());
  if (!reg) return FALSE;
  g_registrations = reg;
  // Scenes build their engine objects from the plug-in's table of classes.
  QUARN_GLOBAL::QUARN_TOLUM::InstallPluginEngineFactory();
  // Every scene steps rigid bodies in a world of its own.
  QUARN_GLOBAL::InstallPhysicsWorldMaker(&QUARN_GLOBAL::BulletWorld::Make);
  RunRegistrations(reg);
  return TRUE;
}

void PluginEnd() {
  // A host that ends the plug-in without ending its activity first must not leave the check running.
  FreeStartupUpdater(g_updater);
  if (!g_registrations) return;
  QUARN_GLOBAL::FreeTrigTables();
  QUARN_GLOBAL::QUARN_TOLUM::InstallEngineFactory(nullptr);
  QUARN_GLOBAL::InstallPhysicsWorldMaker(nullptr);
  gDelete(g_registrations);
}

void BuildPluginMenu() {
  C4DMenu_Tolum* menu = gNew(C4DMenu_Tolum, String("Quarn"), ID_ABOUT_COMMAND);
  // A menu built earlier in this activity is replaced.
  if (g_menu) gDelete(g_menu);
  g_menu = menu;
  if (menu) InsertPluginMenu(menu);
}

Bool PluginMessage(LONG id, void* data) {
  switch (id) {
    case PLUGINMSG_VERSION_QUERY:
      if (data) *static_cast<LONG*>(data) = 250;
      return TRUE;
    case PLUGINMSG_SYSTEM_START:
      if (!PluginResource().Init(GeGetPluginPath())) return FALSE;
      SetUpAtSystemStart();
      LoadUpdaterSettings();
      g_updater = NewStartupUpdater();
      return TRUE;
    case PLUGINMSG_START_ACTIVITY:
      HostParticleSystemPresent = CheckLib(ID_HOST_PARTICLE_SYSTEM, 0, &HostParticleLibrary) ? 1 : 0;
      return TRUE;
    case PLUGINMSG_END_ACTIVITY:
      FreeStartupUpdater(g_updater);
      if (g_menu) gDelete(g_menu);
      return TRUE;
    case PLUGINMSG_BUILD_MENU:
      BuildPluginMenu();
      return TRUE;
    case PLUGINMSG_UPDATE_CHECK:
      if (g_updater) StartUpdateCheck(g_updater);
      return TRUE;
    default:
      return FALSE;
  }
}
