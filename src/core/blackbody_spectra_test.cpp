// The black-body unit's functions that the table's owners do not call: the spectral integrator,
// the three forms of Planck's law, the soot spectrum, the fitted colours and the table's steps on
// their own.
#include "core/blackbody.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING;
using V = Vec3D<double>;
constexpr double kPi = 3.14159265358979323846;

TEST(BlackbodyFunctions, FittedColoursFollowTheFitsFormulas) {
  // Worked by hand from the fit: t = T / 100, capped at 400.
  const struct {
    double kelvin;
    V rgb;
  } cases[] = {
      {1000.0, {1.0, (99.4708025861 * std::log(10.0) - 161.1195681661) / 255.0, 0.0}},
      {6600.0, {1.0, 1.0, 1.0}},  // green 255.63 capped
      {40000.0, {329.698727446 * std::pow(340.0, -0.1332047592) / 255.0, 288.1221695283 * std::pow(340.0, -0.0755148492) / 255.0, 1.0}},
      {90000.0, {0.5948014943, 0.7275657511, 1.0}},  // beyond the cap: the 40000 K colour
      {2500.0, {1.0, 0.6237827198, (138.5177312231 * std::log(15.0) - 305.0447927307) / 255.0}},
      {300.0, {1.0, 0.0, 0.0}},  // the fit's green is negative there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kelvin);
    const V rgb = FittedTemperatureToRgb(c.kelvin);
    EXPECT_NEAR(rgb.x, c.rgb.x, 1e-9);
    EXPECT_NEAR(rgb.y, c.rgb.y, 1e-9);
    EXPECT_NEAR(rgb.z, c.rgb.z, 1e-9);
  }
  EXPECT_NEAR(FittedTemperatureToRgb(1000.0).y, 0.2663545845, 1e-9);
  EXPECT_NEAR(FittedTemperatureToRgb(40000.0).x, 0.5948014943, 1e-9);
}

// The three forms differ only in their constant (pi and 2 pi against the physical one) and in the
// second radiation constant's rounding, so their colours agree.
TEST(BlackbodyFunctions, ThePlanckFormsAgreeAndIntegrateToOneColour) {
  for (double kelvin : {800.0, 1800.0, 6500.0, 20000.0}) {
    SCOPED_TRACE(kelvin);
    for (double nm : {380.0, 555.0, 780.0}) {
      const double exact = PlanckSpectrumExact(nm * 1e-9, kelvin);
      // The rounded second constant (0.014388 against hc/k) counts once per unit of the exponent.
      const double tolerance = 2e-5 * (1.0 + 0.014388 / (nm * 1e-9 * kelvin));
      EXPECT_NEAR(PlanckSpectrum(nm * 1e-9, kelvin) / exact, kPi, kPi * tolerance);
      EXPECT_NEAR(PlanckSpectrumDoubled(nm * 1e-9, kelvin) / exact, 2.0 * kPi, 2.0 * kPi * tolerance);
    }
    const V a = SpectrumToXyz([&](double l) { return PlanckSpectrum(l, kelvin); }, 0);
    const V b = SpectrumToXyz([&](double l) { return PlanckSpectrumDoubled(l, kelvin); }, 0);
    const V c = SpectrumToXyz([&](double l) { return PlanckSpectrumExact(l, kelvin); }, 0);
    EXPECT_NEAR(a.x + a.y + a.z, 1.0, 1e-12);
    EXPECT_NEAR(a.x, b.x, 1e-12);
    EXPECT_NEAR(a.y, b.y, 1e-12);
    EXPECT_NEAR(a.x, c.x, 1e-4);
    EXPECT_NEAR(a.y, c.y, 1e-4);
    const V peak = SpectrumToXyz([&](double l) { return PlanckSpectrum(l, kelvin); }, 1);
    EXPECT_NEAR(std::max({peak.x, peak.y, peak.z}), 1.0, 1e-12);
    EXPECT_NEAR(peak.x / peak.y, a.x / a.y, 1e-12);
  }
  // The Planckian locus at 6500 K lies near (0.3135, 0.3237).
  const V d65 = SpectrumToXyz([](double l) { return PlanckSpectrum(l, 6500.0); }, 0);
  EXPECT_NEAR(d65.x, 0.3135, 2e-3);
  EXPECT_NEAR(d65.y, 0.3237, 2e-3);
  // A flat spectrum gives the sums of the matching functions' columns, about equal energy.
  const V flat = SpectrumToXyz([](double) { return 1.0; }, 0);
  EXPECT_NEAR(flat.x, 1.0 / 3.0, 2e-3);
}

TEST(BlackbodyFunctions, TheTablesStepsOnTheirOwn) {
  const V xyz{0.4, 0.5, 0.3};
  const V back = LmsToXyz(XyzToLms(xyz));
  EXPECT_NEAR(back.x, xyz.x, 2e-4);  // the two matrices are the rounded inverses of each other
  EXPECT_NEAR(back.y, xyz.y, 2e-4);
  EXPECT_EQ(back.z, xyz.z);
  const V lms = XyzToLms({1.0, 0.0, 0.0});
  EXPECT_EQ(lms, (V{0.3897, -0.2298, 0.0}));
  EXPECT_EQ(IntoGamut({0.5, -0.25, 1.0}), (V{0.75, 0.0, 1.25}));
  EXPECT_EQ(IntoGamut({0.5, 0.25, 1.0}), (V{0.5, 0.25, 1.0}));
  const ColorSystem rec709 = GetColorSystem(5);
  const V encoded = GammaEncode(rec709, {0.01, 0.018, 1.0});
  EXPECT_NEAR(encoded.x, 0.0451377, 1e-6);
  EXPECT_NEAR(encoded.y, 1.099 * std::pow(0.018, 0.45) - 0.099, 1e-12);
  EXPECT_NEAR(encoded.z, 1.0, 1e-12);
  ColorSystem twoTwo = rec709;
  twoTwo.gamma = 2.2;
  EXPECT_NEAR(GammaEncode(twoTwo, {0.25, 0.0, 1.0}).x, std::pow(0.25, 1.0 / 2.2), 1e-12);
}

TEST(BlackbodyFunctions, TheSootSpectrumFillsEightyOneWavelengths) {
  BlackbodyColorTable table;
  EXPECT_TRUE(table.GetSpectrum().empty());
  table.BuildSootSpectrum(2, 0.5, 1.57, 0.56, 1.0);
  ASSERT_EQ(table.GetSpectrum().size(), 81u);
  const double nk = 1.57 * 0.56, d = 1.57 * 1.57 - 0.56 * 0.56 + 2.0;
  const double at = 36.0 * kPi / 380.0 * 2 * (4.0 * kPi / 3.0) * 0.5 * nk / (d * d + 4.0 * nk * nk);
  EXPECT_NEAR(table.GetSpectrum()[0], at, 1e-12);
  EXPECT_NEAR(table.GetSpectrum()[80], at * 380.0 / 780.0, 1e-12);
  table.Clear();
  EXPECT_TRUE(table.GetSpectrum().empty());
}

}  // namespace
