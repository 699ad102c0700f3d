/*
 * Derives program-wide constants, with kPi defined first because initialisers in one file run top
 * to bottom.
 */
#include "core/constants.h"

#include <cmath>

namespace QUARN_GLOBAL {

namespace {
const double kPi = std::acos(-1.0);
}

const double GaussianKernelNorm = std::pow(2.0 * kPi, 1.5);
const double InverseFourPi = 1.0 / (4.0 * kPi);
const double Rec709LinearSlope = (1.099 * std::pow(0.018, 0.45) - 0.099) / 0.018;

}  // namespace QUARN_GLOBAL
