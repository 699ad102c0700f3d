// Phong shading of an object: the settings of its Phong tag (5612).
//
//   SetPhong(clone, TRUE, TRUE, 80.0 * pi / 180.0);   // smooth up to 80 degrees
#pragma once

#include "host/base_object.h"

// Phong shading on: the object's Phong tag, made when it has none, takes the angle limit switch
// (1001) and the angle in radians (1002). Off removes the tag. FALSE for a missing object or when a
// tag cannot be made.
Bool SetPhong(BaseObject* op, Bool on, Bool anglelimit, Real angle);
