// Program-wide constants, computed once when the library loads.
#pragma once

namespace QUARN_GLOBAL {

// (2 pi)^1.5: the normalisation of the Gaussian smoothing kernel.
extern const double GaussianKernelNorm;
// 1 / (4 pi): normalisation of the phase functions.
extern const double InverseFourPi;
// (1.099 * 0.018^0.45 - 0.099) / 0.018: the linear segment's slope that makes the Rec.709 curve
// continuous at 0.018 (rather than the rounded 4.5 of the published formula).
extern const double Rec709LinearSlope;

}  // namespace QUARN_GLOBAL
