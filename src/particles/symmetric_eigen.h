// @brief Eigen decomposition of a symmetric 3x3 matrix (one Householder step to tridiagonal form,
// then QL with implicit shifts), the building block of the particles' anisotropy frames.
//
//   Matrix3 a = ..., v;                 // row by row, a symmetric
//   std::array<double, 3> d;
//   SlSymetricEigenDecomp(a, d, v);     // a * column j of v == d[j] * column j of v
#pragma once

#include <array>

namespace QUARN_GLOBAL::QUARN_TOLUM {

using Matrix3 = std::array<double, 9>;  // element (r, c) at 3r + c

// d comes unsorted; the columns of v are the matching unit eigenvectors, A v = v diag(d) to the
// round-off of A's entries at any scale. When the QL sweep does not settle within 30 iterations on
// one value (non-finite input) it says so on the console and leaves d and v as far as
// they got. Safe to call from several threads.
void SlSymetricEigenDecomp(const Matrix3& a, std::array<double, 3>& d, Matrix3& v);

// out = a b. out must be neither a nor b.
void MultiplyMatrix3(Matrix3& out, const Matrix3& a, const Matrix3& b);

// The frame routines' name for the same decomposition: eigenvalues and eigenvectors as columns.
inline void ComputeAnisotropyMatrix(const Matrix3& s, std::array<double, 3>& eigenvalues,
                                    Matrix3& eigenvectors) {
  SlSymetricEigenDecomp(s, eigenvalues, eigenvectors);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
