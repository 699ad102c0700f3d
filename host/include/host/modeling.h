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
//
//   BaseContainer bc;                       // weld the points of a polygon object in place
//   bc.SetReal(MDATA_OPTIMIZE_TOLERANCE, 0.01);
//   bc.SetBool(MDATA_OPTIMIZE_POINTS, TRUE);
//   bc.SetBool(MDATA_OPTIMIZE_POLYGONS, FALSE);
//   bc.SetBool(MDATA_OPTIMIZE_UNUSEDPOINTS, TRUE);
//   mcd.bc = &bc;
//   SendModelingCommand(MCOMMAND_OPTIMIZE, mcd);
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
  // Welds the points of a polygon object in place (no result objects). Points are visited in index
  // order; each merges into the lowest-index point kept so far that lies within the tolerance
  // (distance <= tolerance), else it is kept itself: a kept point never moves, and a chain of points
  // each within the tolerance of the next stops merging where it leaves the tolerance of the point
  // kept. Polygons are remapped (a polygon whose corners merge keeps its four corners); with the
  // unused-points option every point no polygon uses is dropped, the rest keep their order. UVW and
  // normal records belong to polygons and stay as they are. Finding the partners takes a spatial
  // hash of tolerance-sized cells: linear in the point count for any spread of points. FALSE for a
  // missing or non-polygon object or a negative or non-finite tolerance; points that are not finite
  // never merge. At zero tolerance, and for the remapping, the work is shared by the host's CPU
  // count of threads; the result is the same for any count.
  MCOMMAND_OPTIMIZE = 227,
};

// Options of MCOMMAND_OPTIMIZE in `ModelingCommandData::bc`; without a container the defaults.
enum : LONG {
  MDATA_OPTIMIZE_TOLERANCE = 2070,     // real, 0.01
  MDATA_OPTIMIZE_POINTS = 2071,        // bool, TRUE: weld points
  MDATA_OPTIMIZE_POLYGONS = 2072,      // bool, FALSE; kept only: degenerate polygons stay
  MDATA_OPTIMIZE_UNUSEDPOINTS = 2073,  // bool, TRUE: drop points no polygon uses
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
