// Umbrella header of the host API.
#pragma once

#include "host/types.h"
#include "host/vector_math.h"
#include "host/base_time.h"
#include "host/string_types.h"
#include "host/memory.h"
#include "host/console.h"
#include "host/threads.h"
#include "host/input.h"
