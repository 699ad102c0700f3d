#include "rendering/ray_marcher.h"

#include <algorithm>
#include <cmath>

#include "host/memory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

Vec3D<double> CurveColor(const Gradient* curve, double x) {
  if (!curve) return Vec3D<double>{x, x, x};
  const Vector c = curve->CalcGradientPixel(x);
  return Vec3D<double>{c.x, c.y, c.z};
}

RayMarcher::~RayMarcher() { gDelete(hostNoise_); }

bool RayMarcher::SetNoiseSeed(std::int32_t seed) {
  gDelete(hostNoise_);
  hostNoise_ = gNew(C4DNoise, seed);
  densityNoise.seed = seed;
  return hostNoise_ != nullptr;
}

double RayMarcher::NoiseFactor(const C4DNoise& noise, const NoiseSettings& s, const Vec3D<double>& position) {
  const Vec3D<double> x = Mul(position, s.axisScale) * s.frequency;
  double v = noise.Noise(s.type, FALSE, Vector(x.x, x.y, x.z), s.time * s.timeFactor, double(s.octaves), s.absolute,
                         s.sampleRadius, s.detailAttenuation, s.repeat);
  if (v > 0.0) {
    const double span = s.highClip - s.lowClip;
    if (v <= s.lowClip) v = 0.0;
    else if (v >= s.highClip || span == 0.0) v = 1.0;
    else v = (v - s.lowClip) / span;
  }
  v = std::clamp(v + s.brightness, 0.0, 1.0);
  v = (std::abs(v) - 0.5) * s.contrast + 0.5;
  return CurveColor(s.curve, v).x;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
