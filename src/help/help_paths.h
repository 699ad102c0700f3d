// @brief Where the help of this plug-in lies for the host's language: the help dialog, the help
// command and the help designer all read the same index.
//
//   HelpSystem help(GeGetPluginPath(), GetHelpIndexPath());
#pragma once

#include "host/string_types.h"

namespace QUARN_GLOBAL {

// The host's active language as its language list names it ("EN", "DE", ...); "EN" when the host
// marks none current.
String GetHostLanguageCode();

// <plug-in folder>/help/DE/manual_index.txt when the host speaks "DE" and that file exists, else the
// English index (whether or not it exists).
Filename GetHelpIndexPath();

}  // namespace QUARN_GLOBAL
