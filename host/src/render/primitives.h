// The parametric objects the host offers besides plug-ins: plane, cube and sphere, generators of
// one polygon object each.
#pragma once

#include <vector>

#include "host/node_data.h"

namespace hostimpl {

struct PrimitiveType {
  LONG id;
  const char* name;
  DataAllocator alloc;
};

const std::vector<PrimitiveType>& PrimitiveTypes();

}  // namespace hostimpl
