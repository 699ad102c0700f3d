// Colour-space transforms between the sRGB transfer curve and linear light.
//
//   Vector lin = TransformColor(Vector(0.5), COLORSPACETRANSFORMATION_SRGB_TO_LINEAR);  // 0.214...
#pragma once

#include "host/vector_math.h"

constexpr LONG COLORSPACETRANSFORMATION_NONE = 0;
constexpr LONG COLORSPACETRANSFORMATION_LINEAR_TO_SRGB = 1;
constexpr LONG COLORSPACETRANSFORMATION_SRGB_TO_LINEAR = 2;

// Per component with the standard sRGB curve (linear segment below 0.0031308 / 0.04045); negative
// components keep their sign. Any other transformation answers the colour unchanged.
Vector TransformColor(const Vector& v, LONG transformation);
