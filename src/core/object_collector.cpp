#include "core/object_collector.h"

void CollectObjectsOfTypeBelow(const BaseDocument* doc, std::vector<BaseObject*>& out, LONG type, BaseObject* start) {
  BaseObject* op = start ? start : (doc ? doc->GetFirstObject() : nullptr);
  while (op) {
    if (op->GetType() == type) out.push_back(op);
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    // A start object bounds the walk: its own siblings are not visited.
    while (op && op != start && !op->GetNext()) op = op->GetUp();
    op = op && op != start ? op->GetNext() : nullptr;
  }
}

bool IsFluidContainer(const BaseObject* op) {
  if (!op) return false;
  const LONG t = op->GetType();
  return t == 1300002 || t == 1300003 || t == 1300004;
}
