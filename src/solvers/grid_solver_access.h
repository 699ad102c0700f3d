// @brief The solver seam (core/solver_access.h) together with the boundary class it hands out, for
// the operators that use both.
#pragma once

#include "core/solver_access.h"
#include "solvers/grid_boundary.h"
