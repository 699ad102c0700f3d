// The test plug-in's force and operator nodes.
#pragma once

#include "host/types.h"

// Registers "Test Lift Force", "Test Count Operator" and "Test Bare Force".
Bool RegisterForceAndOperator();
