// The host's world preferences: one container for the whole process, empty until someone sets a
// value (tests set what they need).
#pragma once

#include "host/base_container.h"

BaseContainer* GetWorldContainerInstance();
