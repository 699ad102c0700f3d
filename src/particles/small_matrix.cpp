/*
 * Works out decompositions, inverses and products of 2x2 and 3x3 matrices held row by row in flat
 * arrays, along with triangle normals and a small file record. The 3x3 eigen solver finds its
 * eigenvalues from a formula, takes one eigenvector from the matrix rows and hands the remaining
 * plane to the 2x2 solver. The singular value routine instead rotates pairs of columns until they
 * are at right angles. Both fall back on AnyPerpendicular when they need a direction that the
 * matrix does not fix. The normals share one index check, which runs before any output is touched.
 */
#include "particles/small_matrix.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "host/base_file.h"
#include "host/console.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Each sweep visits the column pairs (0,1), (0,2) and (1,2) once, so this allows at most 90
// rotations.
constexpr int kMaxSweeps = 30;
constexpr double kPi = 3.14159265358979323846;

using Vec = std::array<double, 3>;

Vec Cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double Dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec Scaled(const Vec& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
// Element (r, c) sits at 3r + c, so a column is read with a stride of 3.
Vec Column(const Matrix3& m, int c) { return {m[c], m[3 + c], m[6 + c]}; }
void SetColumn(Matrix3& m, int c, const Vec& v) {
  m[c] = v[0];
  m[3 + c] = v[1];
  m[6 + c] = v[2];
}

// A unit vector at right angles to the unit u.
Vec AnyPerpendicular(const Vec& u) {
  // Crossing with the axis of u's smallest component keeps the product long: that component is at
  // most 1/sqrt(3), so the length is at least about 0.816 and the division is harmless. For u =
  // (0, 0, 1) the x axis is taken and the result is (0, 1, 0).
  const Vec axis = std::abs(u[0]) <= std::abs(u[1]) && std::abs(u[0]) <= std::abs(u[2]) ? Vec{1, 0, 0}
                   : std::abs(u[1]) <= std::abs(u[2])                                     ? Vec{0, 1, 0}
                                                                                          : Vec{0, 0, 1};
  const Vec p = Cross(u, axis);
  return Scaled(p, 1.0 / std::sqrt(Dot(p, p)));
}

// The eigenvector of a simple eigenvalue: the longest cross product of two rows of a - lambda I.
Vec SimpleEigenvector(const Matrix3& a, double lambda) {
  const Vec r0{a[0] - lambda, a[1], a[2]}, r1{a[3], a[4] - lambda, a[5]}, r2{a[6], a[7], a[8] - lambda};
  // The rows all lie at right angles to the eigenvector, so the cross product of two of them
  // points along it. Nearly parallel rows give a short, noisy product, hence the choice of the
  // longest. If all three vanish, the x axis is returned.
  const Vec c[3] = {Cross(r0, r1), Cross(r0, r2), Cross(r1, r2)};
  int best = 0;
  for (int i = 1; i < 3; ++i)
    if (Dot(c[i], c[i]) > Dot(c[best], c[best])) best = i;
  const double n = std::sqrt(Dot(c[best], c[best]));
  return n > 0.0 ? Scaled(c[best], 1.0 / n) : Vec{1, 0, 0};
}

}  // namespace

// The columns of u start as those of a and are rotated until they are mutually orthogonal, with
// the same rotations applied to v, so u = a v holds up to round-off until the columns are
// normalised. The matrix a is read again after v is set, so v must not be the same object as a.
bool SlSVDecomp(const Matrix3& a, Matrix3& u, std::array<double, 3>& w, Matrix3& v) {
  u = a;
  v = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Columns that are round-off of the matrix's size are done: rotating their noise never settles.
  double norm2 = 0.0;
  for (double x : a) norm2 += x * x;
  bool settled = false;
  for (int sweep = 0; sweep < kMaxSweeps && !settled; ++sweep) {
    settled = true;
    for (int i = 0; i < 2; ++i)
      for (int j = i + 1; j < 3; ++j) {
        const Vec ci = Column(u, i), cj = Column(u, j);
        const double alpha = Dot(ci, ci), beta = Dot(cj, cj), gamma = Dot(ci, cj);
        // The first bound is relative to the two columns, the second to the whole matrix. Both
        // comparisons are strict, so gamma = 0 is skipped and never reaches the division below.
        if (!(std::abs(gamma) > 1e-14 * std::sqrt(alpha * beta) && std::abs(gamma) > 1e-28 * norm2)) continue;
        settled = false;
        const double zeta = (beta - alpha) / (2.0 * gamma);
        // This is the smaller root of t^2 + 2 zeta t - 1 = 0, the tangent that makes the two
        // columns orthogonal with a turn of at most 45 degrees. Columns of equal length give zeta
        // = 0, which SlSign counts as positive, so t = 1 and c = s = 0.707.
        const double t = SlSign(1.0, zeta) / (std::abs(zeta) + std::sqrt(1.0 + zeta * zeta));
        const double c = 1.0 / std::sqrt(1.0 + t * t), s = c * t;
        // Rotating u without v would break the product u diag(w) v^T.
        for (Matrix3* m : {&u, &v})
          for (int r = 0; r < 3; ++r) {
            const double x = (*m)[3 * r + i], y = (*m)[3 * r + j];
            (*m)[3 * r + i] = c * x - s * y;
            (*m)[3 * r + j] = s * x + c * y;
          }
      }
  }
  // The column lengths are the singular values; a zero column takes the direction the others
  // leave, so that u stays orthonormal.
  int zero = -1;
  for (int j = 0; j < 3; ++j) {
    const Vec col = Column(u, j);
    w[std::size_t(j)] = std::sqrt(Dot(col, col));
    // The limit scales with the matrix, so a tiny but regular matrix is not mistaken for a
    // singular one.
    if (w[std::size_t(j)] > 1e-14 * std::sqrt(norm2))
      SetColumn(u, j, Scaled(col, 1.0 / w[std::size_t(j)]));
    else
      zero = zero < 0 ? j : 3;  // 3: more than one
  }
  if (zero >= 0 && zero < 3) {
    // Taking the other two columns in cyclic order makes u right-handed; for column 1 this is
    // column 2 x column 0.
    const Vec c = Cross(Column(u, (zero + 1) % 3), Column(u, (zero + 2) % 3));
    SetColumn(u, zero, c);
    w[std::size_t(zero)] = 0.0;
  } else if (zero == 3) {
    // Rank one or zero: complete from the column that is left (or the x axis).
    int kept = -1;
    // At most one column can pass here, since zero is 3 only after two or more failed. For a zero
    // matrix none does, and kept stays -1.
    for (int j = 0; j < 3; ++j)
      if (w[std::size_t(j)] > 1e-14 * std::sqrt(norm2)) kept = j;
    const Vec first = kept >= 0 ? Column(u, kept) : Vec{1, 0, 0};
    const Vec second = AnyPerpendicular(first);
    const int k = kept >= 0 ? kept : 0;
    SetColumn(u, k, first);
    SetColumn(u, (k + 1) % 3, second);
    SetColumn(u, (k + 2) % 3, Cross(first, second));
    // Lengths below the limit are round-off and become exactly 0; with kept = -1 this clears all
    // three.
    for (int j = 0; j < 3; ++j)
      if (j != kept) w[std::size_t(j)] = 0.0;
  }
  if (!settled) GePrint("SlSVDecomp:: Too many iterations in SlSVDecompInternal.");
  return settled;
}

// Reads only a[0], a[1] and a[3], taking a[2] to equal a[1]. For {2, 1, 1, 2} the angle is 45
// degrees, d is {3, 1} and the first column of v is (0.707, 0.707).
void SlSymetricEigenDecomp2(const Matrix2& a, std::array<double, 2>& d, Matrix2& v) {
  const double p = a[0], q = a[1], r = a[3];
  if (q == 0.0) {
    d = {p, r};
    v = {1, 0, 0, 1};
    return;
  }
  const double theta = 0.5 * std::atan2(2.0 * q, p - r);
  const double c = std::cos(theta), s = std::sin(theta);
  d = {p * c * c + 2.0 * q * c * s + r * s * s, p * s * s - 2.0 * q * c * s + r * c * c};
  v = {c, -s, s, c};
}

void SlSymetricEigenDecompClosedForm(const Matrix3& a, std::array<double, 3>& d, Matrix3& v) {
  const double off = a[1] * a[1] + a[2] * a[2] + a[5] * a[5];
  // A multiple of the identity ends here; further on it would give p = 0 and a division by zero.
  if (off == 0.0) {
    d = {a[0], a[4], a[8]};
    v = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return;
  }
  const double q = (a[0] + a[4] + a[8]) / 3.0;
  const double b0 = a[0] - q, b1 = a[4] - q, b2 = a[8] - q;
  // Subtracting the mean q leaves a matrix of zero trace, and p scales it so that its eigenvalues
  // are 2p times a cosine.
  const double p = std::sqrt((b0 * b0 + b1 * b1 + b2 * b2 + 2.0 * off) / 6.0);
  const double det = b0 * (b1 * b2 - a[5] * a[5]) - a[1] * (a[1] * b2 - a[5] * a[2]) + a[2] * (a[1] * a[5] - b1 * a[2]);
  // In exact arithmetic r lies within [-1, 1]; the clamp stops round-off from making acos return
  // NaN.
  const double r = std::clamp(det / (2.0 * p * p * p), -1.0, 1.0);
  const double phi = std::acos(r) / 3.0;
  // phi lies between 0 and 60 degrees, so e1 is the largest and e3 the smallest, and the trace
  // gives e2. For rows (2,1,0), (1,2,0), (0,0,2): q = 2, p = 0.577, r = 0, phi = 30 degrees, and
  // the eigenvalues are 3, 2 and 1.
  const double e1 = q + 2.0 * p * std::cos(phi);
  const double e3 = q + 2.0 * p * std::cos(phi + 2.0 * kPi / 3.0);
  const double e2 = 3.0 * q - e1 - e3;
  d = {e1, e2, e3};
  // The eigenvalue farther from the middle one is simple: its vector from the rows, the other two
  // from the 2x2 problem in the plane at right angles to it.
  const bool topSimple = e1 - e2 >= e2 - e3;
  const double simple = topSimple ? e1 : e3;
  const Vec first = SimpleEigenvector(a, simple);
  const Vec s = AnyPerpendicular(first), t = Cross(first, s);
  // Computes x^T a y; with s and t it yields the entries of a restricted to their plane.
  auto form = [&](const Vec& x, const Vec& y) {
    const Vec ay{a[0] * y[0] + a[1] * y[1] + a[2] * y[2], a[3] * y[0] + a[4] * y[1] + a[5] * y[2],
                 a[6] * y[0] + a[7] * y[1] + a[8] * y[2]};
    return Dot(x, ay);
  };
  std::array<double, 2> plane;
  Matrix2 pv;
  SlSymetricEigenDecomp2({form(s, s), form(s, t), form(s, t), form(t, t)}, plane, pv);
  // The plane's eigenvector nearer the middle eigenvalue takes the second column.
  const int m = std::abs(plane[1] - e2) < std::abs(plane[0] - e2) ? 1 : 0;
  const Vec second = {s[0] * pv[std::size_t(m)] + t[0] * pv[std::size_t(2 + m)],
                      s[1] * pv[std::size_t(m)] + t[1] * pv[std::size_t(2 + m)],
                      s[2] * pv[std::size_t(m)] + t[2] * pv[std::size_t(2 + m)]};
  const Vec third = Cross(first, second);
  // The simple vector goes to the column of its own eigenvalue. When that is the last column, the
  // negated third vector keeps v a rotation and not a mirror image.
  SetColumn(v, topSimple ? 0 : 2, first);
  SetColumn(v, 1, second);
  SetColumn(v, topSimple ? 2 : 0, topSimple ? third : Scaled(third, -1.0));
}

bool InverseMatrix3(Matrix3& out, const Matrix3& a) {
  // These are the cofactors of the first row; they give the determinant and are used again as the
  // first column of the inverse.
  const double c00 = a[4] * a[8] - a[5] * a[7], c01 = a[5] * a[6] - a[3] * a[8], c02 = a[3] * a[7] - a[4] * a[6];
  const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
  // Only an exact zero counts as singular, so a nearly singular matrix still succeeds, with very
  // large entries.
  if (det == 0.0) {
    GePrint("Inverse of singular matrix");
    return false;
  }
  const double f = 1.0 / det;
  // The result is built apart from out because out may be a, whose elements are still being read.
  const Matrix3 inv = {c00 * f,
                       (a[2] * a[7] - a[1] * a[8]) * f,
                       (a[1] * a[5] - a[2] * a[4]) * f,
                       c01 * f,
                       (a[0] * a[8] - a[2] * a[6]) * f,
                       (a[2] * a[3] - a[0] * a[5]) * f,
                       c02 * f,
                       (a[1] * a[6] - a[0] * a[7]) * f,
                       (a[0] * a[4] - a[1] * a[3]) * f};
  out = inv;
  return true;
}

bool InverseMatrix2(Matrix2& out, const Matrix2& a) {
  const double det = a[0] * a[3] - a[1] * a[2];
  if (det == 0.0) {
    GePrint("Inverse of singular matrix");
    return false;
  }
  const double f = 1.0 / det;
  // The braced list is evaluated in full before the assignment, so out may be a here too. {1, 2,
  // 3, 4} has determinant -2 and gives {-2, 1, 1.5, -0.5}.
  out = {a[3] * f, -a[1] * f, -a[2] * f, a[0] * f};
  return true;
}

void MultiplyMatrix3InPlace(Matrix3& a, const Matrix3& b) {
  // The product is written into a, so its old elements are kept as the left factor.
  const Matrix3 left = a;
  MultiplyMatrix3(a, left, b);
}

void MultiplyMatrix2InPlace(Matrix2& a, const Matrix2& b) {
  const Matrix2 l = a;
  a = {l[0] * b[0] + l[1] * b[2], l[0] * b[1] + l[1] * b[3], l[2] * b[0] + l[3] * b[2], l[2] * b[1] + l[3] * b[3]};
}

void SwapRows3(Matrix3& a, int r, int s) {
  // An index outside 0 to 2 leaves the matrix unchanged, without a report.
  if (r == s || r < 0 || s < 0 || r > 2 || s > 2) return;
  for (int c = 0; c < 3; ++c) std::swap(a[std::size_t(3 * r + c)], a[std::size_t(3 * s + c)]);
}

namespace {

// Every index is checked before the callers size or fill their output, which is how they can
// refuse bad input and leave normals untouched.
bool NamesOnlyVertices(std::size_t vertexCount, const std::vector<Triangle>& triangles) {
  for (const Triangle& t : triangles)
    for (std::int32_t i : t)
      if (i < 0 || std::size_t(i) >= vertexCount) return false;
  return true;
}

// (b - a) x (c - a): twice the triangle's area along its normal.
Vec3D<double> AreaNormal(const std::vector<Vec3D<double>>& v, const Triangle& t) {
  const Vec3D<double> &a = v[std::size_t(t[0])], &b = v[std::size_t(t[1])], &c = v[std::size_t(t[2])];
  // For (0,0,0), (1,0,0), (0,1,0) this gives (0, 0, 1), twice the area of 0.5; swapping two
  // vertices flips the sign.
  const Vec c1 = Cross({b.x - a.x, b.y - a.y, b.z - a.z}, {c.x - a.x, c.y - a.y, c.z - a.z});
  return {c1[0], c1[1], c1[2]};
}

Vec3D<double> Unit(const Vec3D<double>& n) {
  const double length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  return length > 0.0 ? n * (1.0 / length) : Vec3D<double>{};
}

}  // namespace

bool ComputeFaceNormals(const std::vector<Vec3D<double>>& vertices, const std::vector<Triangle>& triangles,
                        std::vector<Vec3D<double>>& normals) {
  if (!NamesOnlyVertices(vertices.size(), triangles)) return false;
  normals.resize(triangles.size());
  for (std::size_t i = 0; i < triangles.size(); ++i) normals[i] = Unit(AreaNormal(vertices, triangles[i]));
  return true;
}

bool ComputeVertexNormals(const std::vector<Vec3D<double>>& vertices, const std::vector<Triangle>& triangles,
                          std::vector<Vec3D<double>>& normals) {
  if (!NamesOnlyVertices(vertices.size(), triangles)) return false;
  // Old contents must be cleared because the loop below adds to them. It also means that normals
  // must not be the same vector as vertices.
  normals.assign(vertices.size(), Vec3D<double>{});
  for (const Triangle& t : triangles) {
    // The normal is added unnormalised on purpose: its length carries the area weight, which Unit
    // would remove.
    const Vec3D<double> n = AreaNormal(vertices, t);
    for (std::int32_t i : t) normals[std::size_t(i)] += n;
  }
  for (Vec3D<double>& n : normals) n = Unit(n);
  return true;
}

bool WriteFloatLongPair(BaseFile& file, float value, std::int32_t count) {
  const bool first = file.WriteSReal(value);
  // The count is written even if the float failed, since the call stands before the &&.
  return file.WriteLong(count) && first;
}

bool ReadFloatLongPair(BaseFile& file, float& value, std::int32_t& count) {
  // The start is kept so that a failed read, even one that got the float, puts the file position
  // back. The locals keep the caller's variables unchanged until both parts have arrived.
  const LLONG start = file.GetPosition();
  SReal v = 0.0f;
  LONG c = 0;
  if (!file.ReadSReal(&v) || !file.ReadLong(&c)) {
    file.Seek(start, FILESEEK_START);
    return false;
  }
  value = v;
  count = c;
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
