/*
 * Builds gradients from a small table of presets and stores them in a parameter container.
 * InitGradientParameter picks the knots, MakeGradient turns them into a gradient, and the result
 * is written as gradient custom data under the given id.
 */
#include "channels/gradient_presets.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

Gradient MakeGradient(LONG mode, LONG interpolation, std::initializer_list<std::pair<Vector, Real>> knots) {
  Gradient g;
  g.SetMode(mode);
  g.SetInterpolation(interpolation);
  for (const auto& [colour, position] : knots) g.InsertKnot(GradientKnot{colour, 1.0, position, 0.5});
  return g;
}

void InitGradientParameter(BaseContainer& bc, LONG id, LONG mode, LONG preset, LONG interpolation) {
  Gradient g;
  switch (preset) {
    case 0: g = MakeGradient(mode, interpolation, {{Vector(0.0), 0.0}, {Vector(1.0), 1.0}}); break;
    case 1: g = MakeGradient(mode, interpolation, {{Vector(1.0), 0.0}, {Vector(0.0), 1.0}}); break;
    case 2: g = MakeGradient(mode, interpolation, {{Vector(1.0), 0.0}}); break;
    case 3: g = MakeGradient(mode, interpolation, {{Vector(0.0), 0.0}}); break;
    case 4: g = MakeGradient(mode, interpolation, {{Vector(0.5), 0.0}}); break;
    case 5:
      g = MakeGradient(mode, interpolation,
                       {{Vector(0.17, 0.07, 0.04), 0.0},
                        {Vector(0.85, 0.48, 0.14), 0.6},
                        {Vector(0.98, 0.95, 0.86), 1.0}});
      break;
    // An unknown preset still stores a gradient with the requested mode and interpolation, so the
    // parameter is set even though it holds no knots.
    default: g = MakeGradient(mode, interpolation, {}); break;
  }
  bc.SetData(id, GeData(CUSTOMDATATYPE_GRADIENT, g));
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
