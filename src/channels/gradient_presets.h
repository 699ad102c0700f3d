// @brief Gradient parameters built from one table of presets, shared by the remap channel
// operator's host object and the gas material:
//
//   InitGradientParameter(*bc, 1000, Gradient::MODE_COLOR, 0, Gradient::INTERPOLATION_LINEAR);  // black to white
#pragma once

#include <initializer_list>
#include <utility>

#include "host/base_container.h"
#include "host/gradient.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// A gradient of knots (colour at position), each of brightness 1.0 and bias 0.5.
Gradient MakeGradient(LONG mode, LONG interpolation, std::initializer_list<std::pair<Vector, Real>> knots);

// Stores a new gradient of the preset's knots under `id`: 0 black to white, 1 white to black,
// 2 white, 3 black, 4 grey 0.5, 5 the fire ramp; other presets have no knot.
void InitGradientParameter(BaseContainer& bc, LONG id, LONG mode, LONG preset, LONG interpolation);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
