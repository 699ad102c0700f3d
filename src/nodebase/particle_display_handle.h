// @brief The one handle of the host objects that display over particles (the particle forces and
// the per-particle constraints): the display radius, the x of parameter 8101, dragged along the
// object's own x axis while the display (8001) and its field (8102) are both on.
//
//   LONG C4D_ForceParticle_Base_Object::GetHandleCount(BaseObject* op) { return ParticleDisplayHandleCount(op); }
#pragma once

#include "host/node_data.h"

// Parameters of the display shared by force and constraint descriptions.
enum : LONG {
  PARTICLEDISPLAY_ON = 8001,
  PARTICLEDISPLAY_SIZE = 8101,
  PARTICLEDISPLAY_FIELD = 8102,
};

// 1 while 8001 and 8102 are both set, else 0.
LONG ParticleDisplayHandleCount(BaseObject* op);
// Handle 0, while it exists: at (8101.x, 0, 0) in the object's frame, moving along +x. Any other
// index leaves `info` untouched.
void GetParticleDisplayHandle(BaseObject* op, LONG i, HandleInfo& info);
// Handle 0, while it exists: the dragged position's x, limited to [0, 1e20] (a position that is
// no number gives 0), becomes 8101.x; y and z stay.
void SetParticleDisplayHandle(BaseObject* op, LONG i, const Vector& p);
