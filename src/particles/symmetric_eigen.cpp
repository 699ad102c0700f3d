#include "particles/symmetric_eigen.h"

#include <cmath>

#include "host/console.h"
#include "particles/small_matrix.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr int kMaxIterations = 30;

// Reduces the symmetric q to tridiagonal form: diagonal d, e[0] couples 0-1, e[1] couples 1-2. One
// reflection on rows and columns 0 and 1 clears element (2, 0); afterwards q holds that reflection
// (symmetric and orthogonal, so it is its own transpose).
void Tridiagonalize3(Matrix3& q, std::array<double, 3>& d, std::array<double, 3>& e) {
  const double x0 = q[6], x1 = q[7];
  if (x0 == 0.0 && x1 == 0.0) {
    d = {q[0], q[4], q[8]};
    e = {q[1], q[5], 0.0};
    q = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return;
  }
  const double norm = std::hypot(x0, x1);
  const double alpha = x1 >= 0.0 ? -norm : norm;  // P x = alpha e1, no cancellation in u
  const double u0 = x0, u1 = x1 - alpha;
  const double beta = 2.0 / (u0 * u0 + u1 * u1);
  const double p00 = 1.0 - beta * u0 * u0, p01 = -beta * u0 * u1, p11 = 1.0 - beta * u1 * u1;
  const double a00 = q[0], a01 = q[1], a11 = q[4];
  // The leading 2x2 block becomes P B P.
  const double b00 = p00 * a00 + p01 * a01, b01 = p00 * a01 + p01 * a11;
  const double b10 = p01 * a00 + p11 * a01, b11 = p01 * a01 + p11 * a11;
  d = {b00 * p00 + b01 * p01, b10 * p01 + b11 * p11, q[8]};
  e = {b00 * p01 + b01 * p11, alpha, 0.0};
  q = {p00, p01, 0, p01, p11, 0, 0, 0, 1};
}

// QL with implicit Wilkinson shifts on the tridiagonal (d, e); every rotation turns the columns of z.
void EigenTqli(std::array<double, 3>& d, std::array<double, 3>& e, Matrix3& z) {
  constexpr int n = 3;
  for (int l = 0; l < n; ++l) {
    int iterations = 0;
    int m;
    do {
      for (m = l; m < n - 1; ++m) {
        // Negligible to the precision of the neighbouring diagonal, whatever the matrix's scale:
        // a fixed tolerance would leave covariances of particle neighbourhoods (entries near h^2)
        // far from diagonal.
        const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        if (std::fabs(e[m]) + dd == dd) break;
      }
      if (m == l) break;
      if (iterations++ == kMaxIterations) {
        GePrint("SlSymetricEigenDecomp:: Too many iterations in eigenTqli.");
        return;
      }
      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = SlHypot(g, 1.0);
      g = d[m] - d[l] + e[l] / (g + SlSign(r, g));
      double s = 1.0, c = 1.0, p = 0.0;
      int i;
      bool stoppedEarly = false;
      for (i = m - 1; i >= l; --i) {
        const double f = s * e[i], b = c * e[i];
        r = SlHypot(f, g);
        e[i + 1] = r;
        if (r == 0.0) {
          d[i + 1] -= p;
          e[m] = 0.0;
          stoppedEarly = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2.0 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        for (int k = 0; k < n; ++k) {
          const double zf = z[3 * k + i + 1];
          z[3 * k + i + 1] = s * z[3 * k + i] + c * zf;
          z[3 * k + i] = c * z[3 * k + i] - s * zf;
        }
      }
      if (stoppedEarly) continue;
      d[l] -= p;
      e[l] = g;
      e[m] = 0.0;
    } while (m != l);
  }
}

}  // namespace

void SlSymetricEigenDecomp(const Matrix3& a, std::array<double, 3>& d, Matrix3& v) {
  Matrix3 q = a;
  std::array<double, 3> e{};
  Tridiagonalize3(q, d, e);
  Matrix3 w = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EigenTqli(d, e, w);
  // v = q^T w
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) v[3 * r + c] = q[r] * w[c] + q[3 + r] * w[3 + c] + q[6 + r] * w[6 + c];
}

void MultiplyMatrix3(Matrix3& out, const Matrix3& a, const Matrix3& b) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
