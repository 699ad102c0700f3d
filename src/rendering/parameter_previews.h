// Shared helpers of the materials and shaders that show gradients and preview images among their
// parameters: gradient parameters built from a preset, and the black-body colour bar.
//
//   InitGradientParameter(*bc, 3001, Gradient::MODE_COLOR, 0, Gradient::INTERPOLATION_LINEAR);
//   BaseBitmap* bar = DrawBlackbodyPreview(200, 15, settings);   // the caller hands it to the host
#pragma once

#include "core/vec3d.h"
#include "host/base_container.h"
#include "host/gradient.h"

class BaseBitmap;

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

// A gradient of knots (colour at position), each of brightness 1.0 and bias 0.5.
Gradient MakeGradient(LONG mode, LONG interpolation, std::initializer_list<std::pair<Vector, Real>> knots);

// Stores a new gradient of the preset's knots under `id`: 0 black to white, 1 white to black,
// 2 white, 3 black, 4 grey 0.5, 5 the fire ramp; other presets have no knot.
void InitGradientParameter(BaseContainer& bc, LONG id, LONG mode, LONG preset, LONG interpolation);

struct BlackbodyPreviewSettings {
  double temperatureScale = 1.0;  // of the table
  Vec3D<double> white{1.0, 1.0, 1.0};
  std::int32_t colorSystem = 4;
  bool adapt = false;
  bool gamma = true;
  double rangeScale = 1.0;  // of the shown temperatures
};

// A 24-bit bar of the black-body colours from 300 K to 300 + 9700 x range scale K, one colour per
// column; null when the bitmap cannot be had.
BaseBitmap* DrawBlackbodyPreview(LONG width, LONG height, const BlackbodyPreviewSettings& s);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
