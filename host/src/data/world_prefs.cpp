/*
 * Hands out one process-wide settings container, created on the first call.
 */
#include "host/world_prefs.h"

BaseContainer* GetWorldContainerInstance() {
  static BaseContainer prefs;
  return &prefs;
}
