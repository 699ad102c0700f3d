// @brief The variant choice of the variant generator ("ZodAvoziziz", `MultiVariance`, 1300164):
// which of its children (the variants) running number i gets. The particle geometry node asks it
// once per placed particle, with the generator itself as the position object.
//
//   std::mt19937 random(std::uint32_t(bc->GetLong(MULTIVARIANCE_SEED)));
//   const LONG k = ChooseVariantIndex(op->GetNodeData(), bc, op, i, &variants, random);
//   if (k >= 0 && k < variants.GetCount()) ...   // the index is not clamped: check it
#pragma once

#include <random>

#include "host/host.h"

class AtomArray;

enum : LONG { ID_MULTIVARIANCE = 1300164 };

// Parameters of the variant generator.
enum : LONG {
  MULTIVARIANCE_MODE = 1000,    // 0 random, 1 by number, 2 by position noise, 3 fixed child, 4 step, 5 runs, 6 height
  MULTIVARIANCE_SEED = 1001,    // modes 0 and 2
  MULTIVARIANCE_CHILD = 1002,   // mode 3, counted from 1
  MULTIVARIANCE_STEP = 1003,    // modes 4 and 5
  MULTIVARIANCE_OFFSET = 1004,  // modes 1, 4 and 5
  MULTIVARIANCE_CURVE = 1006,   // mode 6: the height remapping curve (custom data 1009060)
  MULTIVARIANCE_LOWER = 1007,   // mode 6
  MULTIVARIANCE_UPPER = 1008,   // mode 6
};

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
