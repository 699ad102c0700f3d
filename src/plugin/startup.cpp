/*
 * Fills the library record first and installs it last, with the description bases and icons
 * registered in between. The host receives the address of the static record, so the record must be
 * complete before it is installed.
 */
#include "plugin/startup.h"

#include "host/description.h"
#include "host/file_system.h"
#include "plugin/plugin_main.h"

namespace {
TolumLibrary g_library;
}  // namespace

TolumLibrary& GetTolumLibrary() { return g_library; }

void SetUpAtSystemStart() {
  BuildTolumLibrary(g_library);

  for (const DescriptionBase& base : kDescriptionBases)
    RegisterDescription(base.id, String(base.resource), &PluginResource());

  const Filename icons = GeGetPluginPath() + Filename("res") + Filename("icons");
  for (const StartupIcon& icon : kParticleGroupIcons)
    RegisterIcon(icon.id, icons + Filename(icon.file), 0, 0, -1, -1, 0);

  InstallLibrary(ID_TOLUM_LIBRARY, &g_library, TOLUM_LIBRARY_VERSION, TOLUM_LIBRARY_SIZE);
}
