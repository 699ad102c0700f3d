// @brief The rest of the particles' small dense matrix library, beside the symmetric eigen
// decomposition: the singular value decomposition of a 3x3 matrix, a closed-form symmetric 3x3
// eigen decomposition, the symmetric 2x2 one, 3x3 and 2x2 inverses, in-place products and a row swap.
//
//   Matrix3 u, v;
//   std::array<double, 3> w;
//   SlSVDecomp(a, u, w, v);        // a == u diag(w) v^T, w >= 0 (unsorted)
//   Matrix3 inverse;
//   if (!InverseMatrix3(inverse, a)) ...   // a singular matrix: false, said on the console
#pragma once

#include <array>

#include "particles/symmetric_eigen.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

using Matrix2 = std::array<double, 4>;  // element (r, c) at 2r + c

// a = u diag(w) v^T with orthonormal u and v and w >= 0, by one-sided Jacobi rotations. When the
// rotations do not settle within 30 sweeps it says so on the console and answers false, leaving
// u, w and v as far as they got.
bool SlSVDecomp(const Matrix3& a, Matrix3& u, std::array<double, 3>& w, Matrix3& v);

// The symmetric a's eigenvalues in closed form (largest first) and unit eigenvectors as the columns
// of v: a v = v diag(d) to round-off, v orthonormal also for repeated eigenvalues.
void SlSymetricEigenDecompClosedForm(const Matrix3& a, std::array<double, 3>& d, Matrix3& v);
// The symmetric 2x2 a: d unsorted, the columns of v the matching unit eigenvectors (a rotation).
void SlSymetricEigenDecomp2(const Matrix2& a, std::array<double, 2>& d, Matrix2& v);

// out = a^-1; a zero determinant says "Inverse of singular matrix" on the console and answers false,
// leaving out alone. out may be a.
bool InverseMatrix3(Matrix3& out, const Matrix3& a);
bool InverseMatrix2(Matrix2& out, const Matrix2& a);

// a = a b.
void MultiplyMatrix3InPlace(Matrix3& a, const Matrix3& b);
void MultiplyMatrix2InPlace(Matrix2& a, const Matrix2& b);
// Swaps rows r and s of a (indices 0 to 2).
void SwapRows3(Matrix3& a, int r, int s);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
