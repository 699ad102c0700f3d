// Umbrella header of the host API.
#pragma once

#include "host/types.h"
#include "host/vector_math.h"
#include "host/base_time.h"
#include "host/string_types.h"
#include "host/memory.h"
#include "host/console.h"
#include "host/file_system.h"
#include "host/base_file.h"
#include "host/hyperfile.h"
#include "host/base_container.h"
#include "host/host_core.h"
#include "host/base_bitmap.h"
#include "host/base_draw.h"
#include "host/dialogs.h"
#include "host/description.h"
#include "host/resources.h"
