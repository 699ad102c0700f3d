// @brief Collecting host objects by type, as the scene hook and the scene root object do, or by
// the info bits of their type.
//
//   std::vector<BaseObject*> roots;
//   CollectObjectsOfTypeBelow(doc, roots, 1300000, nullptr);   // the whole document
//   CollectObjectsOfTypeBelow(doc, groups, 1300036, root);     // root and what lies below it
//   CollectObjectsByInfoMask(doc, generators, OBJECT_GENERATOR, nullptr);
//   CollectHostObjectsOfType(doc, splines, OBJECT_ISSPLINE, Ospline, nullptr);  // splines and generators
#pragma once

#include <vector>

#include "host/host.h"

// Appends every object whose type is exactly `type`, depth first with children before following
// siblings: the whole tree from the document's first object, or `start` and the objects below it.
void CollectObjectsOfTypeBelow(const BaseDocument* doc, std::vector<BaseObject*>& out, LONG type, BaseObject* start);
// The same walk, appending every object whose type's info bits share a bit with `mask`.
void CollectObjectsByInfoMask(const BaseDocument* doc, std::vector<BaseObject*>& out, ULONG mask, BaseObject* start);
// The same walk, appending every object whose type's info bits share a bit with `mask` or that is
// an instance of `type` (its own type or one its plug-in answers for).
void CollectHostObjectsOfType(const BaseDocument* doc, std::vector<BaseObject*>& out, ULONG mask, LONG type,
                              BaseObject* start);

// True for the gas, liquid and viscous fluid containers.
bool IsFluidContainer(const BaseObject* op);
// True for the liquid and viscous liquid containers.
Bool IsLiquidContainer(const BaseList2D* op);
// True for the host's own particle-group objects (type 1001381), whose particles the system reads.
Bool IsHostParticleType1001381(const BaseList2D* op);
// True for the objects of the outside particle system (type 1027133) that the system also reads.
Bool IsHostParticleType1027133(const BaseList2D* op);
