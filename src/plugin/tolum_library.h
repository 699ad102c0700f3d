// @brief The plug-in's side of its function library: the record other plug-ins find through the
// host (layout in nodebase/tolum_library.h), filled once at system start.
#pragma once

#include "nodebase/tolum_library.h"

// Clears `lib` and fills it: the tables of the classes that exist (allocated once from the host
// allocator and kept for the process, since other plug-ins may hold them) and the functions.
void BuildTolumLibrary(TolumLibrary& lib);
