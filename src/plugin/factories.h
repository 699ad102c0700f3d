// Allocation factories: how the host makes the data object of a registered class.
//
// Every factory allocates zero-filled memory from the host allocator and constructs the class in
// it, so members a constructor leaves alone read as zero. When the memory cannot be had the
// factory answers nullptr and no constructor runs; a constructor that throws gives the memory back.
// The host frees the object through its virtual destructor.
//
//   Node(1300000, "Tolum Scene", "tl_server", "tolum.tif", "C4D_Server_Object", MakeNode<C4D_Server_Object>),
#pragma once

#include <new>

#include "host/memory.h"
#include "host/node_data.h"
#include "host/plugin_registration.h"

namespace ptl {

// T derives from NodeData (node kinds) or BaseData (commands, tools, message plug-ins).
template <class T>
T* AllocZeroed(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  void* mem = GeAllocImpl(sizeof(T), file, line);
  if (!mem) return nullptr;
  try {
    return ::new (mem) T();
  } catch (...) {
    GeFreeImpl(mem);
    return nullptr;
  }
}

// Factories for the registration rows.
template <class T>
NodeData* MakeNode() {
  return AllocZeroed<T>();
}
template <class T>
BaseData* MakeInstance() {
  return AllocZeroed<T>();
}

}  // namespace ptl
