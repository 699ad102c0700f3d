/*
 * Sine and arcsine by table lookup, with the nearest entry and no interpolation. BuildTrigTables
 * has to run first; until then the Fast functions return NaN, as they do for arguments that are
 * not finite. Cosine and arccosine are derived from the same two tables.
 */
#include "core/trig_tables.h"

#include <cmath>
#include <limits>

#include "host/memory.h"

namespace QUARN_GLOBAL {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kHalfPi = 0.5 * kPi;
constexpr double kSineScale = 651.8986469044033;  // 4096 / (2 pi)
constexpr double kArcsineScale = 2048.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double* g_sine = nullptr;
double* g_arcsine = nullptr;

// Nearest entry; rounding at the period's ends (and huge arguments that lost their fraction)
// cannot leave the table.
inline double SineAt(double turns) {
  // The argument is an angle in radians: pi / 2 gives 1024.5, cut to entry 1024, whose sine is 1.
  double i = turns * kSineScale + 0.5;
  if (!(i >= 0.0)) i = 0.0;
  if (i > kTrigTableSize - 1) i = kTrigTableSize - 1;
  return g_sine[static_cast<int>(i)];
}

inline double ArcsineAt(double x) {
  // Maps -1..1 onto the table: 0 gives 2048.5, so entry 2048, which holds asin(0).
  double i = (x + 1.0) * kArcsineScale + 0.5;
  if (i > kTrigTableSize - 1) i = kTrigTableSize - 1;
  return g_arcsine[static_cast<int>(i)];
}

}  // namespace

bool BuildTrigTables() {
  if (g_sine && g_arcsine) return true;
  // Drops a table left without its partner before both are allocated.
  FreeTrigTables();
  g_sine = static_cast<double*>(GeAlloc(sizeof(double) * kTrigTableSize));
  g_arcsine = static_cast<double*>(GeAlloc(sizeof(double) * kTrigTableSize));
  if (!g_sine || !g_arcsine) {
    FreeTrigTables();
    return false;
  }
  for (int i = 0; i < kTrigTableSize; ++i) {
    g_sine[i] = std::sin(i * kTwoPi / 4096.0);
    g_arcsine[i] = std::asin(i * 2.0 / 4096.0 - 1.0);
  }
  return true;
}

void FreeTrigTables() {
  GeFree(g_sine);
  GeFree(g_arcsine);
}

const double* SineTable() { return g_sine; }
const double* ArcsineTable() { return g_arcsine; }

double FastSin(double x) {
  if (!g_sine || !std::isfinite(x)) return kNaN;
  // floor, not truncation, so negative angles land in the period too: -pi / 2 gives k = -1 and
  // becomes 3 pi / 2.
  const double k = std::floor(x / kTwoPi);
  return SineAt(x - kTwoPi * k);
}

double FastCos(double x) {
  if (!g_sine || !std::isfinite(x)) return kNaN;
  // Uses cos(x) = sin(x + pi / 2), with the period taken from the shifted angle.
  const double k = std::floor((x + kHalfPi) / kTwoPi);
  return SineAt(kHalfPi - kTwoPi * k + x);
}

double FastAsin(double x) {
  if (!g_arcsine || !std::isfinite(x)) return kNaN;
  // Arguments beyond -1 and 1 get the end values, not NaN as from std::asin.
  if (!(x > -1.0)) return -kHalfPi;
  if (x >= 1.0) return kHalfPi;
  return ArcsineAt(x);
}

double FastAcos(double x) {
  if (!g_arcsine || !std::isfinite(x)) return kNaN;
  if (!(x > -1.0)) return kPi;
  if (x >= 1.0) return 0.0;
  return kHalfPi - ArcsineAt(x);
}

}  // namespace QUARN_GLOBAL
