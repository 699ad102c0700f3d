/*
 * Draws a flat slice of the host noise, at z = 0, into a bitmap. RenderNoisePreview turns a
 * constraint's container into settings, and DrawNoisePreview seeds one noise generator and asks
 * NoisePreviewValue for every pixel. The value then becomes a grey or goes through the gradient.
 */
#include "constraints/noise_preview.h"

#include <algorithm>

#include "host/base_bitmap.h"
#include "host/base_container.h"
#include "host/gradient.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// A NaN fails the comparison and comes out as 0.
double Clamp01(double v) { return v > 0.0 ? std::min(v, 1.0) : 0.0; }

// The cast cuts the fraction off: 0.5 gives 127, and only a full 1.0 reaches 255.
LONG Channel(double v) { return LONG(Clamp01(v) * 255.0); }

}  // namespace

double NoisePreviewValue(const C4DNoise& noise, const NoisePreviewSettings& s, LONG x, LONG y) {
  // With a reciprocal scale of 2, pixel x = 40 samples the noise at 40 / 80 * 2 = 1.0.
  const Vec3D<double> p(double(x) / kNoisePreviewPixelsPerUnit * s.reciprocalScale.x,
                        double(y) / kNoisePreviewPixelsPerUnit * s.reciprocalScale.y, 0.0);
  return Clamp01(ShapeNoise(s.shape, SampleNoise(noise, s.shape, true, p)));
}

BaseBitmap* DrawNoisePreview(LONG width, LONG height, const NoisePreviewSettings& s, const Gradient* colours) {
  if (width < 1 || height < 1) return nullptr;
  BaseBitmap* bmp = BaseBitmap::Alloc();
  if (!bmp || bmp->Init(width, height, 24) != IMAGERESULT_OK) {
    BaseBitmap::Free(bmp);
    return nullptr;
  }
  C4DNoise noise(s.seed);
  SetUpNoise(noise, s.shape.type);
  for (LONG y = 0; y < height; ++y)
    for (LONG x = 0; x < width; ++x) {
      const double v = NoisePreviewValue(noise, s, x, y);
      const Vector c = colours ? colours->CalcGradientPixel(v) : Vector(v, v, v);
      bmp->SetPixel(x, y, Channel(c.x), Channel(c.y), Channel(c.z));
    }
  return bmp;
}

NoisePreviewSettings NoisePreviewFromContainer(const BaseContainer& bc) {
  NoisePreviewSettings s;
  // The overall scale counts in hundredths: scale 50 with an axis scale of 2 hands 1.0 to
  // ReciprocalScale.
  const Vector axis = bc.GetVector(NoiseConstraint::kParamAxisScale, Vector(1.0, 1.0, 1.0)) *
                      (bc.GetReal(NoiseConstraint::kParamScale, 1.0) * 0.01);
  s.reciprocalScale = ReciprocalScale(Vec3D<double>(axis.x, axis.y, axis.z));
  s.seed = bc.GetLong(NoiseConstraint::kParamSeed);
  NoiseShape& n = s.shape;
  n.type = bc.GetLong(NoiseConstraint::kParamType, NOISE_DEFAULT);
  // The speed value itself is used as the noise time, so the image follows an edit of the speed
  // but not the scene's current frame.
  n.time = bc.GetReal(NoiseConstraint::kParamSpeed);
  n.octaves = bc.GetReal(NoiseConstraint::kParamOctaves, 3.0);
  n.absolute = bc.GetBool(NoiseConstraint::kParamAbsolute);
  n.sampleRadius = bc.GetReal(NoiseConstraint::kParamSampleRadius, 1.0);
  n.detailAttenuation = bc.GetReal(NoiseConstraint::kParamDetailAttenuation, 1.0);
  n.repeat = bc.GetLong(NoiseConstraint::kParamRepeat);
  n.lowClip = bc.GetReal(NoiseConstraint::kParamLowClip);
  n.highClip = bc.GetReal(NoiseConstraint::kParamHighClip, 1.0);
  n.brightness = bc.GetReal(NoiseConstraint::kParamBrightness);
  n.contrast = bc.GetReal(NoiseConstraint::kParamContrast, 1.0);
  return s;
}

BaseBitmap* RenderNoisePreview(const BaseContainer& bc) {
  // At 80 pixels per unit this covers 2.5 by 1 preview units before the reciprocal scale.
  return DrawNoisePreview(200, 80, NoisePreviewFromContainer(bc), nullptr);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
