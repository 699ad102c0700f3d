// @brief The noise preview images: the noise constraint's preview button and the gas material's
// density noise image draw the host noise through the same shaping as the constraint, limited to
// [0, 1] after the contrast, grey or coloured by a gradient:
//
//   NoisePreviewSettings s;                 // the shape, the seed and the reciprocal axis scale
//   BaseBitmap* bmp = DrawNoisePreview(200, 80, s, gradient);   // the caller owns the bitmap
//
// The preview takes the seed itself, so its pattern is not the one the simulation's generators
// (seed + 920111) give.
#pragma once

#include "constraints/constraint_noise.h"

class BaseBitmap;
class BaseContainer;
class Gradient;

namespace QUARN_GLOBAL::QUARN_TOLUM {

struct NoisePreviewSettings {
  NoiseShape shape;
  LONG seed = 0;
  Vec3D<double> reciprocalScale{1.0, 1.0, 1.0};  // noise units per preview unit, per axis
};

// Pixels per preview unit: pixel (x, y) shows the noise at (x, y) / 80 times the reciprocal scale.
constexpr double kNoisePreviewPixelsPerUnit = 80.0;

// The shaped value of pixel (x, y), in [0, 1].
double NoisePreviewValue(const C4DNoise& noise, const NoisePreviewSettings& s, LONG x, LONG y);
// A 24-bit image of width x height; grey, or the gradient's colour at each value. Null when the
// bitmap cannot be made.
BaseBitmap* DrawNoisePreview(LONG width, LONG height, const NoisePreviewSettings& s, const Gradient* colours);
// The preview settings of a noise constraint object's container.
NoisePreviewSettings NoisePreviewFromContainer(const BaseContainer& bc);
// The noise constraint object's 200 x 80 preview.
BaseBitmap* RenderNoisePreview(const BaseContainer& bc);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
