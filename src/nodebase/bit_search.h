// @brief The first set bit of a mask within a range of bit indices.
//
//   FindNextSetBit(object->GetStageMask(), 9, 13);  // the first of stages 9..12 it runs in, or -1
#pragma once

#include <cstdint>

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The least i with first <= i < end and bit i of mask set, or -1 (at once for a zero mask or an
// empty range). Indices outside 0..63 hold no bit.
inline std::int32_t FindNextSetBit(std::uint64_t mask, std::int32_t first, std::int32_t end) {
  if (mask == 0 || first >= end) return -1;
  for (std::int32_t i = first < 0 ? 0 : first; i < end && i < 64; ++i) {
    if ((mask >> i) & 1u) return i;
  }
  return -1;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
