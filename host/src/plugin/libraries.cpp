/*
 * Keeps a table of library pointers by id, so that callers holding only an id can reach a library.
 * InstallLibrary adds entries, CheckLib looks them up, and the hostimpl functions remove entries
 * or block ids from being installed. One mutex guards both containers, and the library objects
 * themselves are never deleted here.
 */
#include <map>
#include <mutex>
#include <set>

#include "host/resources.h"

namespace {
std::mutex g_mutex;
std::map<LONG, C4DLibrary*> g_libraries;
std::set<LONG> g_refused;
}  // namespace

Bool InstallLibrary(LONG id, C4DLibrary* lib, LONG version, LONG size) {
  if (!lib || size < LONG(sizeof(C4DLibrary))) return FALSE;
  {
    std::lock_guard lock(g_mutex);
    if (g_refused.count(id)) return FALSE;
  }
  // The header fields are written before the pointer enters the table, so CheckLib finds them
  // filled in.
  lib->version = version;
  lib->size = size;
  std::lock_guard lock(g_mutex);
  g_libraries[id] = lib;
  return TRUE;
}

C4DLibrary* CheckLib(LONG id, LONG offset, C4DLibrary** cache) {
  C4DLibrary* lib = nullptr;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_libraries.find(id);
    if (it != g_libraries.end()) lib = it->second;
  }
  // The cache is refreshed on every call, so a library removed later is not handed out from it.
  if (cache) *cache = lib;
  // The offset must lie within the size given at installation: with a size of 40, offset 32 passes
  // and 40 gives null. The cache has been set by then, whatever the outcome.
  if (!lib || offset < 0 || offset >= lib->size) return nullptr;
  return lib;
}

namespace hostimpl {

Bool UninstallLibrary(LONG id) {
  std::lock_guard lock(g_mutex);
  return g_libraries.erase(id) > 0;
}

// Blocks or unblocks later installs only; a library already in the table stays there.
void RefuseLibraryInstall(LONG id, Bool refuse) {
  std::lock_guard lock(g_mutex);
  if (refuse)
    g_refused.insert(id);
  else
    g_refused.erase(id);
}

void ResetLibraries() {
  std::lock_guard lock(g_mutex);
  g_libraries.clear();
  g_refused.clear();
}

}  // namespace hostimpl
