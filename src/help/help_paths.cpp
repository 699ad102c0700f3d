#include "help/help_paths.h"

#include "help/help_system.h"
#include "host/file_system.h"
#include "host/language.h"

namespace QUARN_GLOBAL {

String GetHostLanguageCode() {
  String code("US"), read;
  Bool current = FALSE;
  for (LONG i = 0; GeGetLanguage(i, &read, nullptr, &current); ++i) {
    code = read;
    if (current) break;
  }
  return code;
}

Filename GetHelpIndexPath() { return GetHelpIndexPath(GeGetPluginPath(), GetHostLanguageCode()); }

}  // namespace QUARN_GLOBAL
