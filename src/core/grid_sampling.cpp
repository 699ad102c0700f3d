#include "core/grid_sampling.h"

namespace QUARN_GLOBAL {

float LevelSetEdgeFraction(float a, float b) {
  // Tiny magnitudes keep their side (zero counts as inside) but never divide by zero.
  auto lift = [](float v) { return std::fabs(v) < 1e-10f ? (v > 0.0f ? 1e-10f : -1e-10f) : v; };
  a = lift(a);
  b = lift(b);
  const bool ain = a < 0.0f, bin = b < 0.0f;
  if (ain && bin) return 1.0f;
  if (!ain && !bin) return 0.0f;
  return ain ? a / (a - b) : b / (b - a);
}

// The samplers' instances for code that includes only grid.h are made with the grid classes
// (grid.cpp).

}  // namespace QUARN_GLOBAL
