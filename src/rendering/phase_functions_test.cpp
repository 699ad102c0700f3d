/*
 * Checks the phase functions through the factory, so that choosing a kind by its type number,
 * allocating it and evaluating it are tested together. A table holds hand-derived values; the
 * other tests cover normalisation, eccentricities of plus and minus one, and the types and
 * arguments the factory refuses.
 */
#include "rendering/phase_functions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/memory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

struct PhaseCase {
  const char* what;
  std::uint32_t type;
  float weight;
  double c, g, g2;
  double expected;
};

// When creation fails the result is NaN, which fails both the tolerance check and the finite check
// of the callers, so a missing function cannot pass as a value.
double Eval(std::uint32_t type, float weight, double c, double g, double g2) {
  PhaseFunction* f = nullptr;
  EXPECT_TRUE(CreatePhaseFunction(&f, type, weight));
  if (!f) return NAN;
  const double v = f->Evaluate(c, false, g, g2);
  gDelete(f);
  return v;
}

TEST(PhaseFunctions, ValuesOfEveryKind) {
  // A lobe is (1 - g^2) / (1 + g^2 - 2gc)^1.5, here 0.75 / 0.95^1.5, about 0.81. The next line
  // adds in the denominator because its g is negative.
  const double hg = (1 - 0.25) / std::pow(1 + 0.25 - 2 * 0.5 * 0.3, 1.5);  // g 0.5 at c 0.3
  const double hg2 = (1 - 0.04) / std::pow(1 + 0.04 + 2 * 0.2 * 0.3, 1.5);  // g -0.2 at c 0.3
  const PhaseCase cases[] = {
      {"isotropic", 0, 0, 0.7, 0.9, 0.1, 1.0},
      {"HG g 0, c -1", 1, 0, -1.0, 0.0, 0.0, 1.0},
      {"HG g 0, c 0.4", 1, 0, 0.4, 0.0, 0.0, 1.0},
      {"HG g 0.5", 1, 0, 0.3, 0.5, 0.0, hg},
      {"Rayleigh g 0", 2, 0, 0.5, 0.0, 0.0, 0.0},
      {"Rayleigh g 1, c 1", 2, 0, 1.0, 1.0, 0.0, 2.0},
      {"Rayleigh g 1, c -1", 2, 0, -1.0, 1.0, 0.0, 2.0},
      {"Rayleigh g 1, c 0", 2, 0, 0.0, 1.0, 0.0, 1.0},
      {"Mie 1, c 1", 4, 0, 1.0, 0.0, 0.0, 5.0},
      {"Mie 1, c -1", 4, 0, -1.0, 0.0, 0.0, 0.5},
      {"Mie 2, c 1", 5, 0, 1.0, 0.0, 0.0, 17.0},
      {"Schlick g 0", 6, 0, 0.8, 0.0, 0.0, 1.0},
      {"double HG w 1", 7, 1.0f, 0.3, 0.5, -0.2, hg},
      {"double HG w 0", 7, 0.0f, 0.3, 0.5, -0.2, hg2},
      {"GPU Gems g 0, c 0", 8, 0, 0.0, 0.0, 0.0, 1.5},
  };
  for (const PhaseCase& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_NEAR(Eval(k.type, k.weight, k.c, k.g, k.g2), k.expected, 1e-12);
  }
}

TEST(PhaseFunctions, NormalisationScalesByOneOverFourPi) {
  PhaseFunction* f = nullptr;
  ASSERT_TRUE(CreatePhaseFunction(&f, 0, 0.0f));
  EXPECT_DOUBLE_EQ(f->Evaluate(0.0, true, 0.0, 0.0), 0.07957747154594767);
  gDelete(f);
}

TEST(PhaseFunctions, EccentricityOfOneStaysFinite) {
  // At g = c = 1 an unclamped lobe would be 0 / 0, so the corners of c matter here.
  for (std::uint32_t type : {1u, 3u, 6u, 7u, 8u}) {
    for (double g : {-1.0, 1.0}) {
      for (double c : {-1.0, 0.0, 1.0}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " g " << g << " c " << c);
        EXPECT_TRUE(std::isfinite(Eval(type, 0.7f, c, g, g)));
      }
    }
  }
  // Rayleigh's g is a scale, not clamped.
  EXPECT_DOUBLE_EQ(Eval(2, 0, 0.0, 1.0, 0.0), 1.0);
}

TEST(PhaseFunctions, UnknownTypeGivesNoFunction) {
  // Starting from a non-null pointer proves that a refusal overwrites it.
  PhaseFunction* f = reinterpret_cast<PhaseFunction*>(0x1);
  EXPECT_FALSE(CreatePhaseFunction(&f, 9, 0.0f));
  EXPECT_EQ(f, nullptr);
  EXPECT_FALSE(CreatePhaseFunction(nullptr, 0, 0.0f));
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
