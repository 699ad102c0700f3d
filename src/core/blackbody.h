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

  const std::vector<Vec3D<double>>& GetColors() const { return colors_; }
  bool IsBuilt() const { return built_; }

  double minimum = 300.0;
  double maximum = 10000.0;
  double step = 1.0;
  std::int32_t normalisation = 0;  // 0: by X + Y + Z; 1: by the largest of X, Y, Z

 private:
  std::vector<Vec3D<double>> colors_;
  bool built_ = false;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
