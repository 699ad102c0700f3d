#include "core/blackbody.h"

#include <algorithm>
#include <cmath>

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

namespace {

// CIE 1931 2-degree observer, 380 to 780 nm in 5 nm steps.
constexpr double kCmf[81][3] = {
    {0.0014, 0.0000, 0.0065}, {0.0022, 0.0001, 0.0105}, {0.0042, 0.0001, 0.0201}, {0.0076, 0.0002, 0.0362},
    {0.0143, 0.0004, 0.0679}, {0.0232, 0.0006, 0.1102}, {0.0435, 0.0012, 0.2074}, {0.0776, 0.0022, 0.3713},
    {0.1344, 0.0040, 0.6456}, {0.2148, 0.0073, 1.0391}, {0.2839, 0.0116, 1.3856}, {0.3285, 0.0168, 1.6230},
    {0.3483, 0.0230, 1.7471}, {0.3481, 0.0298, 1.7826}, {0.3362, 0.0380, 1.7721}, {0.3187, 0.0480, 1.7441},
    {0.2908, 0.0600, 1.6692}, {0.2511, 0.0739, 1.5281}, {0.1954, 0.0910, 1.2876}, {0.1421, 0.1126, 1.0419},
    {0.0956, 0.1390, 0.8130}, {0.0580, 0.1693, 0.6162}, {0.0320, 0.2080, 0.4652}, {0.0147, 0.2586, 0.3533},
    {0.0049, 0.3230, 0.2720}, {0.0024, 0.4073, 0.2123}, {0.0093, 0.5030, 0.1582}, {0.0291, 0.6082, 0.1117},
    {0.0633, 0.7100, 0.0782}, {0.1096, 0.7932, 0.0573}, {0.1655, 0.8620, 0.0422}, {0.2257, 0.9149, 0.0298},
    {0.2904, 0.9540, 0.0203}, {0.3597, 0.9803, 0.0134}, {0.4334, 0.9950, 0.0087}, {0.5121, 1.0000, 0.0057},
    {0.5945, 0.9950, 0.0039}, {0.6784, 0.9786, 0.0027}, {0.7621, 0.9520, 0.0021}, {0.8425, 0.9154, 0.0018},
    {0.9163, 0.8700, 0.0017}, {0.9786, 0.8163, 0.0014}, {1.0263, 0.7570, 0.0011}, {1.0567, 0.6949, 0.0010},
    {1.0622, 0.6310, 0.0008}, {1.0456, 0.5668, 0.0006}, {1.0026, 0.5030, 0.0003}, {0.9384, 0.4412, 0.0002},
    {0.8544, 0.3810, 0.0002}, {0.7514, 0.3210, 0.0001}, {0.6424, 0.2650, 0.0000}, {0.5419, 0.2170, 0.0000},
    {0.4479, 0.1750, 0.0000}, {0.3608, 0.1382, 0.0000}, {0.2835, 0.1070, 0.0000}, {0.2187, 0.0816, 0.0000},
    {0.1649, 0.0610, 0.0000}, {0.1212, 0.0446, 0.0000}, {0.0874, 0.0320, 0.0000}, {0.0636, 0.0232, 0.0000},
    {0.0468, 0.0170, 0.0000}, {0.0329, 0.0119, 0.0000}, {0.0227, 0.0082, 0.0000}, {0.0158, 0.0057, 0.0000},
    {0.0114, 0.0041, 0.0000}, {0.0081, 0.0029, 0.0000}, {0.0058, 0.0021, 0.0000}, {0.0041, 0.0015, 0.0000},
    {0.0029, 0.0010, 0.0000}, {0.0020, 0.0007, 0.0000}, {0.0014, 0.0005, 0.0000}, {0.0010, 0.0004, 0.0000},
    {0.0007, 0.0002, 0.0000}, {0.0005, 0.0002, 0.0000}, {0.0003, 0.0001, 0.0000}, {0.0002, 0.0001, 0.0000},
    {0.0002, 0.0001, 0.0000}, {0.0001, 0.0000, 0.0000}, {0.0001, 0.0000, 0.0000}, {0.0001, 0.0000, 0.0000},
    {0.0000, 0.0000, 0.0000},
};

constexpr double kC1 = 3.74183e-16;
constexpr double kC2 = 0.014388;

const ColorSystem kSystems[] = {
    {"NTSC", 0.67, 0.33, 0.21, 0.71, 0.14, 0.08, 0.3101, 0.3162, 0.0},
    {"EBU (PAL/SECAM)", 0.64, 0.33, 0.29, 0.60, 0.15, 0.06, 0.3127, 0.3291, 0.0},
    {"SMPTE", 0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3291, 0.0},
    {"HDTV", 0.670, 0.330, 0.210, 0.710, 0.150, 0.060, 0.3127, 0.3291, 0.0},
    {"CIE", 0.7355, 0.2645, 0.2658, 0.7243, 0.1669, 0.0085, 0.33333333, 0.33333333, 0.0},
    {"CIE REC 709", 0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3291, 0.0},
};

const double kRec709Slope = (1.099 * std::pow(0.018, 0.45) - 0.099) / 0.018;

double Encode(double c, double gamma) {
  if (gamma != 0.0) return std::pow(c, 1.0 / gamma);
  return c < 0.018 ? c * kRec709Slope : 1.099 * std::pow(c, 0.45) - 0.099;
}

}  // namespace

ColorSystem GetColorSystem(std::int32_t index) {
  switch (index) {
    case 0: case 1: case 2: case 3: case 5: return kSystems[index];
    default: return kSystems[4];
  }
}

Vec3D<double> XyzToRgb(const ColorSystem& cs, double x, double y, double z) {
  const double xr = cs.xRed, yr = cs.yRed, zr = 1.0 - xr - yr;
  const double xg = cs.xGreen, yg = cs.yGreen, zg = 1.0 - xg - yg;
  const double xb = cs.xBlue, yb = cs.yBlue, zb = 1.0 - xb - yb;
  const double xw = cs.xWhite, yw = cs.yWhite, zw = 1.0 - xw - yw;
  double rx = yg * zb - yb * zg, ry = xb * zg - xg * zb, rz = xg * yb - xb * yg;
  double gx = yb * zr - yr * zb, gy = xr * zb - xb * zr, gz = xb * yr - xr * yb;
  double bx = yr * zg - yg * zr, by = xg * zr - xr * zg, bz = xr * yg - xg * yr;
  const double rw = (rx * xw + ry * yw + rz * zw) / yw;
  const double gw = (gx * xw + gy * yw + gz * zw) / yw;
  const double bw = (bx * xw + by * yw + bz * zw) / yw;
  rx /= rw, ry /= rw, rz /= rw;
  gx /= gw, gy /= gw, gz /= gw;
  bx /= bw, by /= bw, bz /= bw;
  return Vec3D<double>{rx * x + ry * y + rz * z, gx * x + gy * y + gz * z, bx * x + by * y + bz * z};
}

Vec3D<double> XyzToRgbClamped(const ColorSystem& cs, double x, double y, double z) {
  // Columns are the primaries (x, y, 1 - x - y); solved by Cramer's rule.
  const double m[3][3] = {{cs.xRed, cs.xGreen, cs.xBlue},
                          {cs.yRed, cs.yGreen, cs.yBlue},
                          {1.0 - cs.xRed - cs.yRed, 1.0 - cs.xGreen - cs.yGreen, 1.0 - cs.xBlue - cs.yBlue}};
  auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  const double rhs[3] = {x, y, z};
  double out[3] = {0, 0, 0};
  for (int c = 0; c < 3; ++c) {
    double a[3][3];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) a[r][k] = k == c ? rhs[r] : m[r][k];
    out[c] = d != 0.0 ? std::clamp(det(a) / d, 0.0, 1.0) : 0.0;
  }
  return Vec3D<double>{out[0], out[1], out[2]};
}

void BlackbodyColorTable::Build(double temperatureScale, double whiteX, double whiteY, double whiteZ,
                                std::int32_t colorSystem, bool adapt, bool gammaCorrect) {
  const double count = std::floor((maximum - minimum) / step + 1.0);
  const std::size_t n = count >= 1.0 && count < 1e8 ? static_cast<std::size_t>(count) : 0;
  colors_.assign(n, Vec3D<double>{});
  const ColorSystem cs = GetColorSystem(colorSystem);
  double adaptL = 1.0, adaptM = 1.0, adaptS = 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = (maximum - double(k) * step) * temperatureScale;
    double X = 0.0, Y = 0.0, Z = 0.0;
    int row = 0;
    for (double lambda = 380.0; lambda < 780.1; lambda += 5.0, ++row) {
      const double lm = lambda * 1e-9;
      const double m = kC1 * std::pow(lm, -5.0) / (std::exp(kC2 / (lm * t)) - 1.0);
      X += m * kCmf[row][0];
      Y += m * kCmf[row][1];
      Z += m * kCmf[row][2];
    }
    const double norm = normalisation == 1 ? std::max({X, Y, Z}) : X + Y + Z;
    X = X / norm * whiteX;
    Y = Y / norm * whiteY;
    Z = Z / norm * whiteZ;
    if (adapt) {
      Vec3D<double> lms = XyzToLms({X, Y, Z});
      if (k == 0) {
        adaptL = 1.0 / lms.x;
        adaptM = 1.0 / lms.y;
        adaptS = 1.0 / lms.z;
      }
      const Vec3D<double> xyz = LmsToXyz({lms.x * adaptL, lms.y * adaptM, lms.z * adaptS});
      X = xyz.x;
      Y = xyz.y;
      Z = xyz.z;
    }
    Vec3D<double> c = IntoGamut(normalisation == 1 ? XyzToRgbClamped(cs, X, Y, Z) : XyzToRgb(cs, X, Y, Z));
    const double g = std::max({c.x, c.y, c.z});
    if (1.0 / g > 0.0) c = c * (1.0 / g);
    if (gammaCorrect) c = GammaEncode(cs, c);
    colors_[n - 1 - k] = c;
  }
  built_ = true;
}

Vec3D<double> BlackbodyColorTable::Lookup(double temperature) const {
  if (!built_ || colors_.empty()) return Vec3D<double>{};
  if (!(temperature > minimum)) return colors_.front();
  if (temperature >= maximum) return colors_.back();
  const std::size_t n = colors_.size();
  const double t = (temperature - minimum) / (maximum - minimum) * double(n - 1);
  const double fi = std::floor(t);
  if (fi >= double(n - 1)) return colors_.back();
  const std::size_t i = static_cast<std::size_t>(fi);
  return colors_[i] + (colors_[i + 1] - colors_[i]) * (t - fi);
}

void BlackbodyColorTable::Clear() {
  std::vector<Vec3D<double>>().swap(colors_);
  std::vector<double>().swap(spectrum_);
  built_ = false;
}

void BlackbodyColorTable::BuildSootSpectrum(std::int32_t count, double size, double n, double k, double exponent) {
  constexpr double kPi = 3.14159265358979323846;
  const double absorption = n * k / ((n * n - k * k + 2.0) * (n * n - k * k + 2.0) + 4.0 * n * n * k * k);
  spectrum_.assign(81, 0.0);
  for (int row = 0; row < 81; ++row) {
    const double lambda = 380.0 + 5.0 * row;
    spectrum_[row] = 36.0 * kPi / std::pow(lambda, exponent) * double(count) * (4.0 * kPi / 3.0) * size * absorption;
  }
}

Vec3D<double> XyzToLms(const Vec3D<double>& xyz) {
  return {0.3897 * xyz.x + 0.689 * xyz.y - 0.0787 * xyz.z, -0.2298 * xyz.x + 1.1834 * xyz.y + 0.0464 * xyz.z, xyz.z};
}

Vec3D<double> LmsToXyz(const Vec3D<double>& lms) {
  return {1.9102 * lms.x - 1.1121 * lms.y + 0.2019 * lms.z, 0.3709 * lms.x + 0.629 * lms.y + 0.0 * lms.z, lms.z};
}

Vec3D<double> IntoGamut(const Vec3D<double>& rgb) {
  const double w = -std::min({0.0, rgb.x, rgb.y, rgb.z});
  return w > 0.0 ? rgb + Vec3D<double>{w, w, w} : rgb;
}

Vec3D<double> GammaEncode(const ColorSystem& cs, const Vec3D<double>& rgb) {
  return {Encode(rgb.x, cs.gamma), Encode(rgb.y, cs.gamma), Encode(rgb.z, cs.gamma)};
}

double PlanckSpectrum(double wavelength, double temperature) {
  return kC1 * std::pow(wavelength, -5.0) / (std::exp(kC2 / (wavelength * temperature)) - 1.0);
}

double PlanckSpectrumDoubled(double wavelength, double temperature) {
  return 7.48366e-16 * std::pow(wavelength, -5.0) / (std::exp(kC2 / (wavelength * temperature)) - 1.0);
}

double PlanckSpectrumExact(double wavelength, double temperature) {
  constexpr double kHc = 1.9864454419963327e-25;  // Planck's constant times the speed of light
  constexpr double kBoltzmann = 1.380650324e-23;
  constexpr double kLight = 299792458.0;
  return 2.0 * kHc * kLight / std::pow(wavelength, 5.0) / (std::exp(kHc / (wavelength * kBoltzmann * temperature)) - 1.0);
}

Vec3D<double> SpectrumToXyz(const std::function<double(double)>& spectrum, std::int32_t mode) {
  double X = 0.0, Y = 0.0, Z = 0.0;
  int row = 0;
  for (double lambda = 380.0; lambda < 780.1; lambda += 5.0, ++row) {
    const double m = spectrum(lambda * 1e-9);
    X += m * kCmf[row][0];
    Y += m * kCmf[row][1];
    Z += m * kCmf[row][2];
  }
  const double norm = mode == 1 ? std::max({X, Y, Z}) : X + Y + Z;
  return {X / norm, Y / norm, Z / norm};
}

Vec3D<double> FittedTemperatureToRgb(double temperature) {
  const double t = std::min(temperature, 40000.0) / 100.0;
  const double red = t <= 66.0 ? 255.0 : 329.698727446 * std::pow(t - 60.0, -0.1332047592);
  const double green = t <= 66.0 ? 99.4708025861 * std::log(t) - 161.1195681661
                                 : 288.1221695283 * std::pow(t - 60.0, -0.0755148492);
  const double blue = t >= 66.0 ? 255.0 : t <= 19.0 ? 0.0 : 138.5177312231 * std::log(t - 10.0) - 305.0447927307;
  // The fit's green goes negative below about 520 K: a colour has no negative component.
  auto unit = [](double c) { return std::clamp(c, 0.0, 255.0) / 255.0; };
  return {unit(red), unit(green), unit(blue)};
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
