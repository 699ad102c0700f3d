/*
 * Picks the entry marked current from the host's language list and passes its code, with the
 * plug-in folder, to the two-argument GetHelpIndexPath.
 */
#include "help/help_paths.h"

#include "help/help_system.h"
#include "host/file_system.h"
#include "host/language.h"

namespace QUARN_GLOBAL {

String GetHostLanguageCode() {
  String code;
  Bool current = FALSE;
  for (LONG i = 0; GeGetLanguage(i, &code, nullptr, &current); ++i)
    if (current) return code;
  return String("EN");
}

Filename GetHelpIndexPath() { return GetHelpIndexPath(GeGetPluginPath(), GetHostLanguageCode()); }

}  // namespace QUARN_GLOBAL
