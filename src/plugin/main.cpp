// The library's one export: the host drives the plug-in's whole life through c4d_main.
#include <cstdint>
#include <new>

#include "host/memory.h"
#include "host/string_types.h"
#include "plugin/plugin_main.h"

namespace {

// The oldest host interface the plug-in runs on.
constexpr LONG kMinHostVersion = 13000;

LONG g_initCount = 0;
void* g_hostTable = nullptr;  // its first 32-bit word is the host's interface version
Filename* g_pluginPath = nullptr;

LONG Initialise(void* table, void* libraryName) {
  if (++g_initCount != 1) return 1;
  g_hostTable = table;
  const LONG version = table ? *static_cast<const LONG*>(table) : 0;
  if (version < kMinHostVersion || !libraryName) return -3;
  // A plug-in that cannot keep its own path is not initialised either.
  g_pluginPath = gNew(Filename, *static_cast<const Filename*>(libraryName));
  return g_pluginPath ? 1 : -3;
}

void End() {
  if (--g_initCount != 0) return;
  PluginEnd();
  ReleasePluginResource();
  gDelete(g_pluginPath);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) LONG c4d_main(LONG action, void* p1, void* p2, void* p3) {
  try {
    switch (action) {
      case 1:
        return Initialise(p1, p3);
      case 2:
        return PluginStart() ? 1 : 0;
      case 3:
        End();
        return 1;
      case 4:
        return 5;
      case 6:
        return PluginMessage(LONG(reinterpret_cast<std::intptr_t>(p1)), p2) ? 1 : -1;
      default:
        return -1;
    }
  } catch (...) {
    // Out of memory inside a step: the step failed; the host goes on.
    return action == 1 ? -3 : action == 2 ? 0 : -1;
  }
}
