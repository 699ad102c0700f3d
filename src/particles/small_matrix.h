// @brief The rest of the particles' small dense matrix library, beside the symmetric eigen
// decomposition: the singular value decomposition of a 3x3 matrix, a closed-form symmetric 3x3
// eigen decomposition, the symmetric 2x2 one, 3x3 and 2x2 inverses, in-place products and a row
// swap; triangle normals per face and per vertex, the scalar helpers the routines share, and a
// (float, int32) pair written to and read from a host file.
//
//   Matrix3 u, v;
//   std::array<double, 3> w;
//   SlSVDecomp(a, u, w, v);        // a == u diag(w) v^T, w >= 0 (unsorted)
//   Matrix3 inverse;
//   if (!InverseMatrix3(inverse, a)) ...   // a singular matrix: false, said on the console
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/vec3d.h"
#include "particles/symmetric_eigen.h"

class BaseFile;

namespace QUARN_GLOBAL::QUARN_TOLUM {

inline double SlAbs(double x) { return std::fabs(x); }
// The larger of a and b; b when they compare unordered (a NaN).
inline double SlMax(double a, double b) { return a > b ? a : b; }
// |a| with the sign of b (b = 0 counts as positive).
inline double SlSign(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }
inline double SlSquare(double x) { return x * x; }
// sqrt(a^2 + b^2) without overflow or underflow on the way.
inline double SlHypot(double a, double b) { return std::hypot(a, b); }
// |x| below the tolerance (the library's 1e-10 unless given); false for NaN.
inline bool SlNearZero(double x, double tolerance = 1e-10) { return std::fabs(x) < tolerance; }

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

using Triangle = std::array<std::int32_t, 3>;  // vertex indices, counter-clockwise seen from the front

// The unit normal of every triangle, (b - a) x (c - a) normalised; zero for a triangle of no area.
// False (normals untouched) when a triangle names a vertex that does not exist.
bool ComputeFaceNormals(const std::vector<Vec3D<double>>& vertices, const std::vector<Triangle>& triangles,
                        std::vector<Vec3D<double>>& normals);
// The unit normal at every vertex: the sum of its triangles' (b - a) x (c - a), so larger
// triangles weigh more, normalised; zero at a vertex of no triangle or where they cancel. False
// (normals untouched) as above.
bool ComputeVertexNormals(const std::vector<Vec3D<double>>& vertices, const std::vector<Triangle>& triangles,
                          std::vector<Vec3D<double>>& normals);

// The pair as four bytes of float, then four of int32, in the file's byte order; false when the
// file does not take them.
bool WriteFloatLongPair(BaseFile& file, float value, std::int32_t count);
// The pair written above; false (value and count untouched) when the file holds fewer than eight
// bytes from its position.
bool ReadFloatLongPair(BaseFile& file, float& value, std::int32_t& count);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
