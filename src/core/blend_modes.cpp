#include "core/blend_modes.h"

#include <algorithm>
#include <cmath>

namespace QUARN_GLOBAL {

double BlendOverlay(double base, double blend) {
  return base >= 0.5 ? 1.0 - 2.0 * (1.0 - base) * (1.0 - blend) : 2.0 * base * blend;
}

double BlendHardLight(double base, double blend) {
  return blend >= 0.5 ? 1.0 - 2.0 * (1.0 - base) * (1.0 - blend) : 2.0 * base * blend;
}

double BlendSoftDodge(double base, double blend) {
  if (base + blend > 1.0) return std::max(1.0 - (1.0 - base) / (2.0 * blend), 0.0);
  return base == 1.0 ? 1.0 : std::min(blend / (2.0 * (1.0 - base)), 1.0);
}

double BlendExclusion(double base, double blend) {
  return std::clamp(base + blend - 2.0 * base * blend, 0.0, 1.0);
}

double BlendReflect(double base, double blend) {
  return blend == 1.0 ? 1.0 : std::min(base * base / (1.0 - blend), 1.0);
}

double ApplyBlendMode(double base, double blend, int mode, double amount) {
  double f = blend;
  switch (mode) {
    case BLENDMODE_MULTIPLY: f = std::min(base * blend, 1.0); break;
    case BLENDMODE_DARKEN: f = std::min(base, blend); break;
    case BLENDMODE_LIGHTEN: f = std::max(base, blend); break;
    case BLENDMODE_SCREEN: f = std::min(1.0 - (1.0 - base) * (1.0 - blend), 1.0); break;
    case BLENDMODE_OVERLAY: f = BlendOverlay(base, blend); break;
    case BLENDMODE_HARDLIGHT: f = BlendHardLight(base, blend); break;
    case BLENDMODE_SOFTLIGHT: f = 2.0 * base * blend + base * base - 2.0 * base * base * blend; break;
    case BLENDMODE_DODGE: f = blend == 1.0 ? 1.0 : std::min(base / (1.0 - blend), 1.0); break;
    case BLENDMODE_INVDODGE: f = base == 1.0 ? 1.0 : std::min(blend / (1.0 - base), 1.0); break;
    case BLENDMODE_BURN: f = blend == 0.0 ? 0.0 : std::max(1.0 - (1.0 - base) / blend, 0.0); break;
    case BLENDMODE_SOFTDODGE: f = BlendSoftDodge(base, blend); break;
    case BLENDMODE_DIFFERENCE: f = std::abs(base - blend); break;
    case BLENDMODE_NEGATION: f = 1.0 - std::abs(1.0 - base - blend); break;
    case BLENDMODE_EXCLUSION: f = BlendExclusion(base, blend); break;
    case BLENDMODE_REFLECT: f = BlendReflect(base, blend); break;
    case BLENDMODE_ADD: f = std::min(base + blend, 1.0); break;
    case BLENDMODE_SUBTRACT: f = std::max(base + blend - 1.0, 0.0); break;
    default: break;
  }
  return base + (f - base) * amount;
}

}  // namespace QUARN_GLOBAL
