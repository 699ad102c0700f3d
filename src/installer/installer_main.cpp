// The installer's one export: at the host's system start it opens the install dialog when the
// updater left a trigger beside it.
#include <cstdint>

#include "host/file_system.h"
#include "installer/updater_dialog.h"

namespace {

constexpr LONG kMsgSystemStart = 1;

Bool PluginMessage(LONG id) {
  if (id != kMsgSystemStart) return FALSE;
  OpenInstallerAtSystemStart(GeGetPluginPath(), GeGetStartupWritePath());
  return TRUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) LONG c4d_main(LONG action, void* p1, void*, void*) {
  try {
    switch (action) {
      case 1:  // the host's table: nothing of it is kept
      case 2:  // start: nothing to register
      case 3:  // end
        return 1;
      case 6:
        return PluginMessage(LONG(reinterpret_cast<std::intptr_t>(p1))) ? 1 : -1;
      default:
        return -1;
    }
  } catch (...) {
    return -1;
  }
}
