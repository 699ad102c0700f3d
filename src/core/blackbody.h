// Black-body colours by temperature: Planck's law integrated against the CIE 1931 2-degree
// colour-matching functions, converted to RGB in one of six colour systems, brought into gamut,
// normalised to a largest component of 1 and optionally gamma-encoded. Lookups interpolate.
//
//   BlackbodyColorTable table;
//   table.minimum = 300.0; table.maximum = 10000.0; table.step = 5.0;
//   table.Build(1.0, 1.0, 1.0, 1.0, 4, true, true);
//   Vec3D<double> fire = table.Lookup(1800.0);
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

struct ColorSystem {
  const char* name;
  double xRed, yRed, xGreen, yGreen, xBlue, yBlue;
  double xWhite, yWhite;
  double gamma;  // 0: the Rec. 709 transfer function
};

// Index 0 NTSC, 1 EBU, 2 SMPTE, 3 HDTV, 5 Rec. 709; every other index the CIE system.
ColorSystem GetColorSystem(std::int32_t index);
Vec3D<double> XyzToRgb(const ColorSystem& cs, double x, double y, double z);
Vec3D<double> XyzToRgbClamped(const ColorSystem& cs, double x, double y, double z);

// The steps of BlackbodyColorTable::Build on their own. The cone response of an XYZ colour and
// back (the table's white adaptation works between them).
Vec3D<double> XyzToLms(const Vec3D<double>& xyz);
Vec3D<double> LmsToXyz(const Vec3D<double>& lms);
// Lifts a colour with a negative component by that much on every component.
Vec3D<double> IntoGamut(const Vec3D<double>& rgb);
// The colour system's gamma, or the Rec. 709 transfer function when its gamma is 0.
Vec3D<double> GammaEncode(const ColorSystem& cs, const Vec3D<double>& rgb);

// Spectral radiance functions of a wavelength in metres at a temperature in kelvin: Planck's law
// with the first radiation constant c1 = 2 pi h c^2 (the form the table integrates), with twice
// that constant, and with the physical constants themselves (2 h c^2).
double PlanckSpectrum(double wavelength, double temperature);
double PlanckSpectrumDoubled(double wavelength, double temperature);
double PlanckSpectrumExact(double wavelength, double temperature);

// Integrates a spectral function of the wavelength in metres over 380 to 780 nm in 5 nm steps
// against the colour-matching functions; x, y, z normalised by their sum (mode 0) or by their
// largest (mode 1).
Vec3D<double> SpectrumToXyz(const std::function<double(double)>& spectrum, std::int32_t mode);

// A fitted approximation of a black body's colour in RGB in [0, 1] (temperatures above 40000 K
// give the 40000 K colour).
Vec3D<double> FittedTemperatureToRgb(double temperature);

class BlackbodyColorTable {
 public:
  // Fills one entry per step from the maximum down; entry i holds maximum - (n - 1 - i) step.
  void Build(double temperatureScale, double whiteX, double whiteY, double whiteZ, std::int32_t colorSystem,
             bool adapt, bool gammaCorrect);
  void Build(double temperatureScale, const Vec3D<double>& white, std::int32_t colorSystem, bool adapt,
             bool gammaCorrect) {
    Build(temperatureScale, white.x, white.y, white.z, colorSystem, adapt, gammaCorrect);
  }
  // Black before Build (and for a built table without entries); the end entries beyond the range.
  Vec3D<double> Lookup(double temperature) const;
  void Clear();

  // Fills the spectrum (81 values, 380 to 780 nm) with the absorption of `count` soot particles of
  // that size and complex refractive index n + ik, falling with the wavelength to that exponent.
  void BuildSootSpectrum(std::int32_t count, double size, double n, double k, double exponent);
  const std::vector<double>& GetSpectrum() const { return spectrum_; }

  const std::vector<Vec3D<double>>& GetColors() const { return colors_; }
  bool IsBuilt() const { return built_; }

  double minimum = 300.0;
  double maximum = 10000.0;
  double step = 1.0;
  std::int32_t normalisation = 0;  // 0: by X + Y + Z; 1: by the largest of X, Y, Z

 private:
  std::vector<Vec3D<double>> colors_;
  std::vector<double> spectrum_;
  bool built_ = false;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
