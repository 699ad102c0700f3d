// @brief Colour blending, one component at a time, for the particle brush and the volume shaders:
// base + (f - base) * amount, f by mode.
//
//   c.x = ApplyBlendMode(c.x, paint.x, BLENDMODE_SCREEN, 0.25);
#pragma once

namespace QUARN_GLOBAL {

enum : int {
  BLENDMODE_NORMAL = 0,       // blend
  BLENDMODE_MULTIPLY = 1,     // base * blend, at most 1
  BLENDMODE_DARKEN = 2,       // min
  BLENDMODE_LIGHTEN = 3,      // max
  BLENDMODE_SCREEN = 4,       // 1 - (1 - base)(1 - blend), at most 1
  BLENDMODE_OVERLAY = 5,
  BLENDMODE_HARDLIGHT = 6,
  BLENDMODE_SOFTLIGHT = 7,    // 2 base blend + base^2 - 2 base^2 blend
  BLENDMODE_DODGE = 8,        // base / (1 - blend), at most 1
  BLENDMODE_INVDODGE = 9,     // blend / (1 - base), at most 1
  BLENDMODE_BURN = 10,        // 1 - (1 - base) / blend, at least 0
  BLENDMODE_SOFTDODGE = 11,
  BLENDMODE_DIFFERENCE = 12,  // |base - blend|
  BLENDMODE_NEGATION = 13,    // 1 - |1 - base - blend|
  BLENDMODE_EXCLUSION = 14,   // base + blend - 2 base blend, in [0, 1]
  BLENDMODE_REFLECT = 15,     // base^2 / (1 - blend), at most 1
  BLENDMODE_ADD = 16,         // at most 1
  BLENDMODE_SUBTRACT = 17,    // base + blend - 1, at least 0
};

// Modes outside 1 to 17 blend as 0. Amount 0 gives base, 1 gives f.
double ApplyBlendMode(double base, double blend, int mode, double amount);

double BlendOverlay(double base, double blend);
double BlendHardLight(double base, double blend);
double BlendSoftDodge(double base, double blend);
double BlendExclusion(double base, double blend);
double BlendReflect(double base, double blend);

}  // namespace QUARN_GLOBAL
