// A generator's working copy of its children, made again only when something it depends on
// changed; while nothing did, the generator answers the cache it built from the last copy.
//
//   Bool dirty = mustRebuild;
//   BaseObject* clone = GetAndCheckHierarchyClone(hh, op, HIERARCHYCLONEFLAGS_ASIS, &dirty, nullptr, TRUE);
//   if (!clone || !dirty) return clone;   // the cache (or nothing) when clean
//   ... build from clone's children, then free the clone ...
#pragma once

#include "host/base_object.h"

class AliasTrans;
class HierarchyHelp;

enum : LONG {
  HIERARCHYCLONEFLAGS_ASIS = 1,  // the children as they are; the host converts nothing
};

// Set on a generator (GetBit) while its last build took its children through
// GetAndCheckHierarchyClone: they are its input, shown only through its output, so a render leaves
// them out. Cleared before each build.
constexpr LONG BIT_CHILDREN_ARE_INPUT = LONG(1) << 20;

// The copy is due when *dirty is TRUE on entry, when `op` has no cache or its data or matrix
// changed since the cache was built (`CheckCache`), or when its children changed since the last
// call for `op`: one added, removed or moved among its siblings, or the data, matrix or tags of any
// object below `op`. Then the answer is a new null, not inserted anywhere, holding a copy of every
// child of `op` in order (only the first without `allchildren`), their links recorded in `trans`
// when given, and *dirty is TRUE. Otherwise the answer is `op`'s cache and *dirty FALSE. nullptr
// when `op` has no children or a copy fails. `flags` other than HIERARCHYCLONEFLAGS_ASIS convert
// nothing either.
BaseObject* GetAndCheckHierarchyClone(HierarchyHelp* hh, BaseObject* op, LONG flags, Bool* dirty, AliasTrans* trans,
                                      Bool allchildren);
