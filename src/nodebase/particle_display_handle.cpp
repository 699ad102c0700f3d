/*
 * Reads and writes the display radius through one draggable handle. The three functions share one
 * visibility test, so a handle that is not counted can be neither read nor moved.
 */
#include "nodebase/particle_display_handle.h"

#include <algorithm>

namespace {

constexpr Real kSizeLimit = 1e20;

bool HandleShown(BaseObject* op) {
  const BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
  return bc && bc->GetBool(PARTICLEDISPLAY_ON) && bc->GetBool(PARTICLEDISPLAY_FIELD);
}

}  // namespace

LONG ParticleDisplayHandleCount(BaseObject* op) { return HandleShown(op) ? 1 : 0; }

void GetParticleDisplayHandle(BaseObject* op, LONG i, HandleInfo& info) {
  if (i != 0 || !HandleShown(op)) return;
  info.position = Vector(op->GetDataInstance()->GetVector(PARTICLEDISPLAY_SIZE).x, 0, 0);
  info.direction = Vector(1, 0, 0);
  info.type = 0;
}

void SetParticleDisplayHandle(BaseObject* op, LONG i, const Vector& p) {
  if (i != 0 || !HandleShown(op)) return;
  BaseContainer* bc = op->GetDataInstance();
  Vector size = bc->GetVector(PARTICLEDISPLAY_SIZE);
  // A comparison with NaN is false, so NaN takes the zero branch with the negatives; -4 gives 0
  // and 1e30 gives 1e20.
  size.x = p.x > 0.0 ? std::min(p.x, kSizeLimit) : 0.0;
  bc->SetVector(PARTICLEDISPLAY_SIZE, size);
}
