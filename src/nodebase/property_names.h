// Translation from a particle property command to the property node that stands for it.
#pragma once

#include "host/string_types.h"

// For a property command id: replaces id by the node class id (scalar 1300037, vector 1300038),
// sets name to the display name and answers the particle property id. Any other id answers -1
// and leaves id and name unchanged.
LONG GetChannelName(LONG& id, String& name);
// The display name of a particle property id ("Old Position" for 36); null for an id no property
// command names.
const char* PropertyNameOf(LONG property);
