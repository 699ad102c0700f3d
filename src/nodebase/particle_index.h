// @brief Signed particle ids of painted particles: polygon index + 1, negated for the second
// triangle of a split quadrangle.
//
//   std::int32_t polygon; bool first;
//   if (DecodeParticleIndex(-5, polygon, first)) ...   // polygon 4, its second triangle
#pragma once

#include <cstdint>
#include <limits>

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Positive ids give (id - 1, true), negative ids (-id - 1, false). Id 0 and the most negative id,
// whose negation does not exist, give index -1 and false.
inline bool DecodeParticleIndex(std::int32_t id, std::int32_t& index, bool& first) {
  first = id > 0;
  if (id == 0 || id == std::numeric_limits<std::int32_t>::min()) {
    index = -1;
    first = false;
    return false;
  }
  index = (id > 0 ? id : -id) - 1;
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
