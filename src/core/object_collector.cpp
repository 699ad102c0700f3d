/*
 * Gathers objects from a document tree and classifies single objects by type number. The three
 * collectors share one walk and differ only in the test they pass to it; matches are appended, so
 * what the output already holds stays. The walk keeps no stack and climbs back through parent
 * links instead.
 */
#include "core/object_collector.h"

namespace {

// Depth first with children before following siblings; a start object bounds the walk to itself
// and what lies below it (its own siblings are not visited).
template <class Match>
void CollectBelow(const BaseDocument* doc, std::vector<BaseObject*>& out, BaseObject* start, Match match) {
  // A given start wins and the document is not read; with neither, the walk ends at once.
  BaseObject* op = start ? start : (doc ? doc->GetFirstObject() : nullptr);
  while (op) {
    if (match(*op)) out.push_back(op);
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && op != start && !op->GetNext()) op = op->GetUp();
    // The climb stops at an object with a next sibling, at start or at null; the last two end the
    // walk.
    op = op && op != start ? op->GetNext() : nullptr;
  }
}

}  // namespace

void CollectObjectsOfTypeBelow(const BaseDocument* doc, std::vector<BaseObject*>& out, LONG type, BaseObject* start) {
  CollectBelow(doc, out, start, [type](const BaseObject& op) { return op.GetType() == type; });
}

void CollectObjectsByInfoMask(const BaseDocument* doc, std::vector<BaseObject*>& out, ULONG mask, BaseObject* start) {
  CollectBelow(doc, out, start, [mask](const BaseObject& op) { return (ULONG(op.GetInfo()) & mask) != 0; });
}

void CollectHostObjectsOfType(const BaseDocument* doc, std::vector<BaseObject*>& out, ULONG mask, LONG type,
                              BaseObject* start) {
  // Both conditions sit in one test, so an object meeting both is appended once.
  CollectBelow(doc, out, start, [mask, type](const BaseObject& op) {
    return (ULONG(op.GetInfo()) & mask) != 0 || op.IsInstanceOf(type);
  });
}

Bool IsLiquidContainer(const BaseList2D* op) {
  if (!op) return FALSE;
  const LONG t = op->GetType();
  return t == 1300003 || t == 1300004;
}

Bool IsHostParticleType1001381(const BaseList2D* op) { return op && op->GetType() == 1001381; }

Bool IsHostParticleType1027133(const BaseList2D* op) { return op && op->GetType() == 1027133; }

bool IsFluidContainer(const BaseObject* op) {
  if (!op) return false;
  const LONG t = op->GetType();
  return t == 1300002 || t == 1300003 || t == 1300004;
}
