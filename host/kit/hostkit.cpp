#include "hostkit/hostkit.h"
