#include "help/help_paths.h"

#include "help/help_system.h"
#include "host/file_system.h"

namespace QUARN_GLOBAL {

String GetHostLanguageCode() { return String("EN"); }

Filename GetHelpIndexPath() { return GetHelpIndexPath(GeGetPluginPath(), GetHostLanguageCode()); }

}  // namespace QUARN_GLOBAL
