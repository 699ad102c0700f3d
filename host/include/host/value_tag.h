// Tag 5636, built in: one real (1000; nothing is stored until it is set) that the makers of
// objects read and copy; the tag does nothing itself. Copies of its object carry a copy of it.
#pragma once

#include "host/types.h"

enum : LONG {
  Tvalue = 5636,
  VALUETAG_VALUE = 1000,  // real
};
