// Shared helpers of the materials and shaders that show gradients and preview images among their
// parameters: gradient parameters built from a preset (channels/gradient_presets.h), and the
// black-body colour bar.
//
//   InitGradientParameter(*bc, 3001, Gradient::MODE_COLOR, 0, Gradient::INTERPOLATION_LINEAR);
//   BaseBitmap* bar = DrawBlackbodyPreview(200, 15, settings);   // the caller hands it to the host
#pragma once

#include "channels/gradient_presets.h"
#include "core/vec3d.h"

class BaseBitmap;

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

using QUARN_GLOBAL::QUARN_TOLUM::InitGradientParameter;
using QUARN_GLOBAL::QUARN_TOLUM::MakeGradient;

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
