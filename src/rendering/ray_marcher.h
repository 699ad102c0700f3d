// The gas material's volume ray marcher. This file holds what the render-grid preprocessors
// already use of it: the density-noise settings, the host noise it owns, the noise factor and the
// curve lookup.
//
//   RayMarcher m(nullptr, nullptr);
//   m.densityNoise.enabled = true;
//   m.SetNoiseSeed(1234);
//   double k = RayMarcher::NoiseFactor(*m.GetHostNoise(), m.densityNoise, p);
#pragma once

#include <cstdint>

#include "core/engine_object.h"
#include "core/vec3d.h"
#include "host/c4d_noise.h"
#include "host/gradient.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

// The density record's noise (material parameters 2301 to 2317).
struct NoiseSettings {
  bool enabled = false;           // 2301
  double frequency = 1.0;         // 1 / 2306
  double timeFactor = 0.0;        // 2309
  std::int32_t octaves = 1;       // 2308, truncated
  std::int32_t type = NOISE_DEFAULT;  // 2305
  std::int32_t space = 0;         // 2302: 0 world, otherwise grid-local
  Vec3D<double> axisScale{1.0, 1.0, 1.0};  // 1 / 2307 per component
  bool absolute = false;          // 2313
  Gradient* curve = nullptr;      // 2303, not owned
  std::int32_t seed = 0;          // 2304
  double contrast = 1.0;          // 2317
  double brightness = 0.0;        // 2316
  double lowClip = 0.0;           // 2314
  double highClip = 1.0;          // 2315
  std::int32_t repeat = 0;        // 2310
  double sampleRadius = 0.25;     // 2312
  double detailAttenuation = 0.25;  // 2311
  double time = 0.0;              // never written: the noise is the same in every frame
};

// The curve's colour at x; without a curve, (x, x, x). Curves that map a number to a number use
// the first component.
Vec3D<double> CurveColor(const Gradient* curve, double x);

class RayMarcher : public iObject {
 public:
  RayMarcher(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  RayMarcher(const RayMarcher&) = delete;
  RayMarcher& operator=(const RayMarcher&) = delete;
  ~RayMarcher() override;

  // The density-noise factor at a position: the host noise of the settings' type, clipped,
  // brightened, contrasted and mapped through the settings' curve.
  static double NoiseFactor(const C4DNoise& noise, const NoiseSettings& settings, const Vec3D<double>& position);

  // Replaces the host noise by one of the seed; false when it cannot be had.
  bool SetNoiseSeed(std::int32_t seed);
  const C4DNoise* GetHostNoise() const { return hostNoise_; }

  NoiseSettings densityNoise;

 private:
  C4DNoise* hostNoise_ = nullptr;  // owned
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
