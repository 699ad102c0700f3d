// Registration of a node class as a host generator object.
#pragma once

#include "host/plugin_registration.h"

// Size of the object record the plug-in hands to the host; the part beyond the host's own record
// is zero.
constexpr LONG TOLUM_NODE_RECORD_SIZE = 824;

// Registers `description` (when not empty) under `id`, then the class as an object plug-in whose
// GetVirtualObjects is always called and whose ModifyObject, GetContour and ModifyParticles never
// are, whatever `info` says. FALSE when the description or the host refuses.
Bool RegisterTolumNodePlugin(LONG id, const String& name, LONG info, hostimpl::DataAllocator allocator,
                             const String& description, BaseBitmap* icon, LONG disklevel);
