// @brief The variant generator and its choice ("ZodAvoziziz", `MultiVariance`, 1300164):
// which of its children (the variants) running number i gets. The particle geometry node asks it
// once per placed particle, with the generator itself as the position object.
//
//   std::mt19937 random(std::uint32_t(bc->GetLong(MULTIVARIANCE_SEED)));
//   const LONG k = ChooseVariantIndex(op->GetNodeData(), bc, op, i, &variants, random);
//   if (k >= 0 && k < variants.GetCount()) ...   // the index is not clamped: check it
#pragma once

#include <random>

#include "host/host.h"
#include "host/modeling.h"
#include "nodebase/tolum_node.h"

class AtomArray;

enum : LONG { ID_MULTIVARIANCE = 1300164 };

#include "description/tl_multivariance.h"

// The variant index of running number `i` among `children` by the mode in `bc` (n = the children's
// count, Wrap = floor modulo n):
//   0 floor(n * r), r the next 32-bit draw of `random` times 2^-32;
//   1 Wrap(offset + i);
//   2 floor(n * noise(seed + p)), p the global position of `position`, noise the host's 3D noise;
//   3 child number - 1;
//   4 Wrap(offset + i * step);
//   5 Wrap(offset + trunc(i / step)), the quotient in single precision, a step of 0 or less as 1;
//   6 t = the fraction (toward zero) of (p.y - lower) / (upper - lower), 0 for equal heights, then
//     the curve's value at t when there is a curve; trunc(n * t), n itself lowered to n - 1;
//   any other mode 0.
// The index may lie outside [0, n): the caller checks it. Without children, or where the index
// would not fit a LONG, -1. `data` has no effect.
LONG ChooseVariantIndex(NodeData* data, const BaseContainer* bc, const BaseObject* position, LONG i,
                        const AtomArray* children, std::mt19937& random);

// The generator: outputs one copy of the child its mode picks for its instance number (mode 0
// hashes the seed and number with `IntegerNoise` instead of drawing; modes 2 and 6 read its own
// position), mode 3 the child numbered 1002 counted from 1. Nothing without children or for an
// index outside them. An output that is itself a variant generator takes this one's instance value.
class MultiVariance : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The instance value, then the instance number, ahead of the node base's data.
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  Bool Message(GeListNode* node, LONG type, void* data) override { return TRUE; }
  // The height group (1005) shows in mode 6 only.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // Each mode's parameters are editable in that mode only.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;

  // The children of the current hierarchy copy, during one evaluation only.
  AtomArray children;
  // The running number the number-based modes use.
  LONG instanceNumber = 1;
  // Handed on to a variant generator this one outputs.
  Real instanceValue = 1.0;
};
