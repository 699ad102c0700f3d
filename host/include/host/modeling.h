// Modelling commands: operations that make new objects from objects.
//
//   ModelingCommandData mcd;
//   mcd.doc = doc;
//   mcd.op = op;
//   if (SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd)) {
//     auto* state = static_cast<BaseObject*>(mcd.result->GetIndex(0));   // the caller's to free
//     ...
//   }
//   AtomArray::Free(mcd.result);
#pragma once

#include <vector>

#include "host/base_object.h"

class BaseDocument;

enum : LONG {
  // The object as it shows now, as one new object: its deformed copy, its generator cache (a whole
  // cache tree collapsed into one polygon object, each part's points and UVW and normal records
  // brought into the object's own frame) or a copy of itself. The new object stands at the
  // object's global matrix. Objects that give no polygons give their first spline, or a null.
  MCOMMAND_CURRENTSTATETOOBJECT = 245,
};

// A list of nodes; it does not own them.
class AtomArray {
 public:
  static AtomArray* Alloc() { return new AtomArray(); }
  static void Free(AtomArray*& array) {
    delete array;
    array = nullptr;
  }
  LONG GetCount() const { return LONG(nodes_.size()); }
  // nullptr outside the list.
  GeListNode* GetIndex(LONG i) const { return i >= 0 && i < GetCount() ? nodes_[size_t(i)] : nullptr; }
  void Append(GeListNode* node) { nodes_.push_back(node); }
  void Flush() { nodes_.clear(); }

 private:
  std::vector<GeListNode*> nodes_;
};

struct ModelingCommandData {
  BaseDocument* doc = nullptr;
  BaseObject* op = nullptr;
  BaseContainer* bc = nullptr;
  LONG mode = 0;
  LONG flags = 0;
  // Allocated by the command when none is given; the new objects in it belong to the caller.
  AtomArray* result = nullptr;
};

// FALSE for an unknown command, a missing object or when memory is short.
Bool SendModelingCommand(LONG command, ModelingCommandData& data);
