// Interpolation on Grid<double> and Grid<float>: trilinear, cosine, tricubic Lagrange, monotone
// tricubic and quadratic B-spline samplers, two gradients, the trilinear splat, and the level-set
// edge fraction.
//
// Samplers take sample coordinates (sample (i,j,k) sits at (i,j,k) whatever the layout), never
// fail and never read outside the cells: a grid without cells reads 0, positions outside clamp to
// the border samples, and an axis with fewer samples than a stencil needs falls back to what it
// has (two samples: linear, one sample: constant). Float grids compute in double and answer the
// result rounded to float; their cubic and monotone passes round every one-dimensional pass.
//
//   MonotoneStencil st;
//   grid.BuildMonotoneStencil(x, y, z, st);
//   double a = grid.SampleMonotoneCubic(x, y, z, &st);
//   double b = SampleGridAt(grid, x, y, z, 4, nullptr, false);   // quadratic, +0.5 applied
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/grid.h"

namespace QUARN_GLOBAL {

namespace gridimpl {

template <class T>
inline double RoundTo(double v) {
  if constexpr (std::is_same_v<T, float>) return static_cast<double>(static_cast<float>(v));
  else return v;
}

// Border rule 0 (trilinear, cosine, splat, trilinear gradient): i in [0, n-2], f in [0, 1];
// a coordinate in (-1, 0) keeps i = 0 with f = x + 1. A single sample gives i = 0, f = 0.
inline void AxisRule0(double x, std::int32_t n, std::int32_t& i, double& f) {
  if (n < 2) { i = 0; f = 0.0; return; }
  if (x >= static_cast<double>(n - 1)) { i = n - 2; f = 1.0; return; }
  if (!(x > -1.0)) { i = 0; f = 0.0; return; }  // NaN lands here too
  i = static_cast<std::int32_t>(x);
  // Above 0 the truncation is the floor, and the baseline target has no floor instruction.
  f = x - (x > 0.0 ? static_cast<double>(i) : std::floor(x));
}

// Border rule 1 (cubic, quadratic, quadratic gradient); needs n >= 3: i in [1, n-2].
inline void AxisRule1(double x, std::int32_t n, std::int32_t& i, double& f) {
  if (x >= static_cast<double>(n - 1)) { i = n - 2; f = 1.0; return; }
  if (!(x >= 1.0)) { i = 1; f = 0.0; return; }
  i = static_cast<std::int32_t>(x);
  f = x - std::floor(x);
}

inline void CubicLagrangeWeights(double t, double w[4]) {
  const double t2 = t * t, t3 = t2 * t;
  w[0] = (-t3 + 3.0 * t2 - 2.0 * t) / 6.0;
  w[1] = (t3 - 2.0 * t2 - t + 2.0) / 2.0;
  w[2] = (-t3 + t2 + 2.0 * t) / 2.0;
  w[3] = (t3 - t) / 6.0;
}

inline double Pass4(const double p[4], const double w[4]) { return p[0] * w[0] + p[1] * w[1] + p[2] * w[2] + p[3] * w[3]; }
inline double Pass3(const double p[3], const double w[3]) { return p[0] * w[0] + p[1] * w[1] + p[2] * w[2]; }

// Four sample indices and weights along one axis of the tricubic.
struct CubicAxis {
  std::int32_t idx[4];
  double w[4];
};
inline CubicAxis MakeCubicAxis(double x, std::int32_t n) {
  CubicAxis a;
  if (n >= 3) {
    std::int32_t i;
    double f;
    AxisRule1(x, n, i, f);
    // Below the second sample the stencil stays at 0..3 and the fraction runs back to -1, so that
    // the first sample is met (as the last one is at the top) instead of a flat copy of the second.
    if (!(x >= 1.0)) f = x > 0.0 ? x - 1.0 : -1.0;
    a.idx[0] = i - 1;
    a.idx[1] = i;
    a.idx[2] = i + 1;
    a.idx[3] = i == n - 2 ? n - 1 : i + 2;
    CubicLagrangeWeights(f, a.w);
  } else if (n == 2) {
    std::int32_t i;
    double f;
    AxisRule0(x, n, i, f);
    a = CubicAxis{{0, 0, 1, 1}, {0.0, 1.0 - f, f, 0.0}};
  } else {
    a = CubicAxis{{0, 0, 0, 0}, {0.0, 1.0, 0.0, 0.0}};
  }
  return a;
}

// Three sample indices and weights along one axis of the quadratic B-spline; x is the sample
// coordinate + 0.5. With derivative, the weights give the blended backward/forward difference.
struct QuadAxis {
  std::int32_t idx[3];
  double w[3];
};
inline QuadAxis MakeQuadAxis(double x, std::int32_t n, bool derivative) {
  QuadAxis a;
  if (n >= 3) {
    std::int32_t i;
    double f;
    AxisRule1(x, n, i, f);
    a.idx[0] = i - 1;
    a.idx[1] = i;
    a.idx[2] = i + 1;
    if (derivative) {
      a.w[0] = -(1.0 - f);
      a.w[1] = (1.0 - f) - f;
      a.w[2] = f;
    } else {
      a.w[0] = 0.5 * (f - 1.0) * (f - 1.0);
      a.w[1] = 0.75 - (f - 0.5) * (f - 0.5);
      a.w[2] = 0.5 * f * f;
    }
  } else if (n == 2) {
    std::int32_t i;
    double f;
    AxisRule0(x - 0.5, n, i, f);
    a = derivative ? QuadAxis{{0, 0, 1}, {0.0, -1.0, 1.0}} : QuadAxis{{0, 0, 1}, {0.0, 1.0 - f, f}};
  } else {
    a = derivative ? QuadAxis{{0, 0, 0}, {0.0, 0.0, 0.0}} : QuadAxis{{0, 0, 0}, {0.0, 1.0, 0.0}};
  }
  return a;
}

inline std::int32_t ClampIndex(std::int32_t i, std::int32_t n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

}  // namespace gridimpl

// One-dimensional Lagrange pass through samples at -1, 0, 1, 2.
inline double CubicLagrangeInterpolate(double p0, double p1, double p2, double p3, double t) {
  double w[4], p[4] = {p0, p1, p2, p3};
  gridimpl::CubicLagrangeWeights(t, w);
  return gridimpl::Pass4(p, w);
}

template <class T>
double Grid<T>::CubicCombine(const double samples[16], double tx, double ty) {
  double wx[4], wy[4], rows[4];
  gridimpl::CubicLagrangeWeights(tx, wx);
  gridimpl::CubicLagrangeWeights(ty, wy);
  for (int r = 0; r < 4; ++r) rows[r] = gridimpl::RoundTo<T>(gridimpl::Pass4(samples + 4 * r, wx));
  return gridimpl::RoundTo<T>(gridimpl::Pass4(rows, wy));
}

template <class T>
double Grid<T>::MonotoneCubic(double p0, double p1, double p2, double p3, double t) {
  const double delta = p2 - p1;
  double d1 = 0.0, d2 = 0.0;
  if (delta != 0.0) {
    d1 = (p2 - p0) * 0.5;
    d2 = (p3 - p1) * 0.5;
    if (!(d1 * delta > 0.0)) d1 = 0.0;
    if (!(d2 * delta > 0.0)) d2 = 0.0;
  }
  const double t2 = t * t, t3 = t2 * t;
  double r = (d1 + d2 - 2.0 * delta) * t3 + (3.0 * delta - 2.0 * d1 - d2) * t2 + d1 * t + p1;
  const double lo = std::min(p1, p2), hi = std::max(p1, p2);
  return r < lo ? lo : (r > hi ? hi : r);
}

namespace gridimpl {

// Trilinear blend of the 2 x 2 x 2 block at c with the fractions tx, ty, tz.
template <class T>
inline double BlendCorners(const T* c, std::int64_t sx, std::int64_t sy, std::int64_t sz, double tx, double ty,
                           double tz) {
  const double c00 = static_cast<double>(c[0]) * (1.0 - tx) + static_cast<double>(c[sx]) * tx;
  const double c10 = static_cast<double>(c[sy]) * (1.0 - tx) + static_cast<double>(c[sy + sx]) * tx;
  const double c01 = static_cast<double>(c[sz]) * (1.0 - tx) + static_cast<double>(c[sz + sx]) * tx;
  const double c11 = static_cast<double>(c[sz + sy]) * (1.0 - tx) + static_cast<double>(c[sz + sy + sx]) * tx;
  const double c0 = c00 * (1.0 - ty) + c10 * ty;
  const double c1 = c01 * (1.0 - ty) + c11 * ty;
  return c0 * (1.0 - tz) + c1 * tz;
}

// One axis of a trilinear sample under border rule 0, worked out once for callers that read
// several samples sharing a coordinate.
struct AxisSample {
  std::int32_t i = 0;
  double f = 0.0;
  static AxisSample At(double x, std::int32_t n) {
    AxisSample a;
    AxisRule0(x, n, a.i, a.f);
    return a;
  }
};

// What SampleSmooth answers at the coordinates the three axis samples were worked out for.
template <class T>
inline double SampleAxes(const Grid<T>& g, const AxisSample axes[3]) {
  if (!g.cells) return 0.0;
  const std::int64_t sx = g.nx > 1 ? 1 : 0, sy = g.ny > 1 ? g.nx : 0, sz = g.nz > 1 ? g.slice : 0;
  return RoundTo<T>(BlendCorners(g.cells + g.Index(axes[0].i, axes[1].i, axes[2].i), sx, sy, sz, axes[0].f, axes[1].f,
                                 axes[2].f));
}

}  // namespace gridimpl

template <class T>
double Grid<T>::SampleSmooth(double x, double y, double z) const {
  if (!cells) return 0.0;
  std::int32_t i, j, k;
  double tx, ty, tz;
  gridimpl::AxisRule0(x, nx, i, tx);
  gridimpl::AxisRule0(y, ny, j, ty);
  gridimpl::AxisRule0(z, nz, k, tz);
  // An axis with one sample has stride 0, so the block repeats that sample.
  const std::int64_t sx = nx > 1 ? 1 : 0, sy = ny > 1 ? nx : 0, sz = nz > 1 ? slice : 0;
  return gridimpl::RoundTo<T>(gridimpl::BlendCorners(cells + Index(i, j, k), sx, sy, sz, tx, ty, tz));
}

template <class T>
double Grid<T>::SampleCosine(double x, double y, double z) const {
  if (!cells) return 0.0;
  std::int32_t i, j, k;
  double tx, ty, tz;
  gridimpl::AxisRule0(x, nx, i, tx);
  gridimpl::AxisRule0(y, ny, j, ty);
  gridimpl::AxisRule0(z, nz, k, tz);
  constexpr double kPi = 3.14159265358979323846;
  tx = (1.0 - std::cos(kPi * tx)) * 0.5;
  ty = (1.0 - std::cos(kPi * ty)) * 0.5;
  tz = (1.0 - std::cos(kPi * tz)) * 0.5;
  // An axis with one sample has stride 0, so the block repeats that sample.
  const std::int64_t sx = nx > 1 ? 1 : 0, sy = ny > 1 ? nx : 0, sz = nz > 1 ? slice : 0;
  return gridimpl::RoundTo<T>(gridimpl::BlendCorners(cells + Index(i, j, k), sx, sy, sz, tx, ty, tz));
}

template <class T>
double Grid<T>::SampleCubic(double x, double y, double z) const {
  if (!cells) return 0.0;
  using namespace gridimpl;
  const CubicAxis ax = MakeCubicAxis(x, nx), ay = MakeCubicAxis(y, ny), az = MakeCubicAxis(z, nz);
  double zr[4];
  for (int c = 0; c < 4; ++c) {
    double yr[4];
    for (int b = 0; b < 4; ++b) {
      const T* row = cells + Index(0, ay.idx[b], az.idx[c]);
      const double p[4] = {static_cast<double>(row[ax.idx[0]]), static_cast<double>(row[ax.idx[1]]),
                           static_cast<double>(row[ax.idx[2]]), static_cast<double>(row[ax.idx[3]])};
      yr[b] = RoundTo<T>(Pass4(p, ax.w));
    }
    zr[c] = RoundTo<T>(Pass4(yr, ay.w));
  }
  return RoundTo<T>(Pass4(zr, az.w));
}

template <class T>
void Grid<T>::BuildMonotoneStencil(double x, double y, double z, MonotoneStencil& st) const {
  auto axis = [](double v, std::int32_t n, std::int32_t out[4]) {
    const double g = std::floor(v);
    if (n < 1) {
      out[0] = out[1] = out[2] = out[3] = 0;
    } else if (g > static_cast<double>(n - 1)) {
      out[0] = std::max(n - 2, 0);
      out[1] = out[2] = out[3] = n - 1;
    } else {
      const std::int32_t gi = g > 0.0 ? static_cast<std::int32_t>(g) : 0;  // NaN and negatives: 0
      out[1] = gi;
      out[2] = std::min(out[1] + 1, n - 1);
      out[0] = std::max(out[1] - 1, 0);
      out[3] = std::min(out[2] + 1, n - 1);
    }
  };
  axis(x, nx, st.x);
  axis(y, ny, st.y);
  axis(z, nz, st.z);
}

template <class T>
double Grid<T>::SampleMonotoneCubic(double x, double y, double z, const MonotoneStencil* stencil) const {
  if (!stencil) return SampleSmooth(x, y, z);
  if (!cells) return 0.0;
  using gridimpl::ClampIndex;
  using gridimpl::RoundTo;
  // A stencil built for another resolution must still stay inside this grid.
  std::int32_t ix[4], iy[4], iz[4];
  for (int a = 0; a < 4; ++a) {
    ix[a] = ClampIndex(stencil->x[a], nx);
    iy[a] = ClampIndex(stencil->y[a], ny);
    iz[a] = ClampIndex(stencil->z[a], nz);
  }
  // Outside the samples the pass holds the border value, as every sampler does.
  auto frac = [](double t) { return t > 0.0 ? (t < 1.0 ? t : 1.0) : 0.0; };
  const double tx = frac(x - ix[1]), ty = frac(y - iy[1]), tz = frac(z - iz[1]);
  double zr[4];
  for (int c = 0; c < 4; ++c) {
    double yr[4];
    for (int b = 0; b < 4; ++b) {
      const T* row = cells + Index(0, iy[b], iz[c]);
      yr[b] = RoundTo<T>(MonotoneCubic(row[ix[0]], row[ix[1]], row[ix[2]], row[ix[3]], tx));
    }
    zr[c] = RoundTo<T>(MonotoneCubic(yr[0], yr[1], yr[2], yr[3], ty));
  }
  return RoundTo<T>(MonotoneCubic(zr[0], zr[1], zr[2], zr[3], tz));
}

template <class T>
double Grid<T>::SampleQuadratic(double x, double y, double z) const {
  if (!cells) return 0.0;
  using namespace gridimpl;
  const QuadAxis ax = MakeQuadAxis(x, nx, false), ay = MakeQuadAxis(y, ny, false), az = MakeQuadAxis(z, nz, false);
  double sum = 0.0;
  for (int c = 0; c < 3; ++c) {
    double plane = 0.0;
    for (int b = 0; b < 3; ++b) {
      const T* row = cells + Index(0, ay.idx[b], az.idx[c]);
      const double p[3] = {static_cast<double>(row[ax.idx[0]]), static_cast<double>(row[ax.idx[1]]),
                           static_cast<double>(row[ax.idx[2]])};
      plane += ay.w[b] * Pass3(p, ax.w);
    }
    sum += az.w[c] * plane;
  }
  return RoundTo<T>(sum);
}

template <class T>
Vec3D<double> Grid<T>::InterpolateGradient(double x, double y, double z) const {
  if (!cells) return Vec3D<double>{};
  std::int32_t i, j, k;
  double tx, ty, tz;
  gridimpl::AxisRule0(x, nx, i, tx);
  gridimpl::AxisRule0(y, ny, j, ty);
  gridimpl::AxisRule0(z, nz, k, tz);
  const std::int64_t sx = nx > 1 ? 1 : 0, sy = ny > 1 ? nx : 0, sz = nz > 1 ? slice : 0;
  const T* c = cells + Index(i, j, k);
  auto v = [c](std::int64_t o) { return static_cast<double>(c[o]); };
  auto blend = [](double a00, double a10, double a01, double a11, double u, double w) {
    return (a00 * (1.0 - u) + a10 * u) * (1.0 - w) + (a01 * (1.0 - u) + a11 * u) * w;
  };
  Vec3D<double> g;
  g.x = blend(v(sx) - v(0), v(sy + sx) - v(sy), v(sz + sx) - v(sz), v(sz + sy + sx) - v(sz + sy), ty, tz);
  g.y = blend(v(sy) - v(0), v(sy + sx) - v(sx), v(sz + sy) - v(sz), v(sz + sy + sx) - v(sz + sx), tx, tz);
  g.z = blend(v(sz) - v(0), v(sz + sx) - v(sx), v(sz + sy) - v(sy), v(sz + sy + sx) - v(sy + sx), tx, ty);
  return g;
}

template <class T>
Vec3D<double> Grid<T>::InterpolateQuadraticGradient(double x, double y, double z) const {
  if (!cells) return Vec3D<double>{};
  using namespace gridimpl;
  const QuadAxis q[3] = {MakeQuadAxis(x, nx, false), MakeQuadAxis(y, ny, false), MakeQuadAxis(z, nz, false)};
  const QuadAxis d[3] = {MakeQuadAxis(x, nx, true), MakeQuadAxis(y, ny, true), MakeQuadAxis(z, nz, true)};
  Vec3D<double> g;
  for (int axis = 0; axis < 3; ++axis) {
    const QuadAxis& ax = axis == 0 ? d[0] : q[0];
    const QuadAxis& ay = axis == 1 ? d[1] : q[1];
    const QuadAxis& az = axis == 2 ? d[2] : q[2];
    double sum = 0.0;
    for (int c = 0; c < 3; ++c)
      for (int b = 0; b < 3; ++b) {
        const T* row = cells + Index(0, ay.idx[b], az.idx[c]);
        const double p[3] = {static_cast<double>(row[ax.idx[0]]), static_cast<double>(row[ax.idx[1]]),
                             static_cast<double>(row[ax.idx[2]])};
        sum += az.w[c] * ay.w[b] * Pass3(p, ax.w);
      }
    g[axis] = sum;
  }
  return g;
}

template <class T>
void Grid<T>::SplatLinear(T value, double x, double y, double z, std::int32_t operation) {
  if (!cells) return;
  std::int32_t i, j, k;
  double f[3];
  gridimpl::AxisRule0(x, nx, i, f[0]);
  gridimpl::AxisRule0(y, ny, j, f[1]);
  gridimpl::AxisRule0(z, nz, k, f[2]);
  // An axis with a single sample has no upper neighbour; it must not be written twice.
  const bool has[3] = {nx > 1, ny > 1, nz > 1};
  const std::int64_t step[3] = {1, nx, slice};
  T* base = cells + Index(i, j, k);
  const double v = static_cast<double>(value);
  for (int corner = 0; corner < 8; ++corner) {
    double w = 1.0;
    std::int64_t off = 0;
    bool skip = false;
    for (int a = 0; a < 3; ++a) {
      const bool upper = (corner >> a) & 1;
      if (upper && !has[a]) { skip = true; break; }
      w *= upper ? f[a] : 1.0 - f[a];
      off += upper ? step[a] : 0;
    }
    if (skip) continue;
    T& cell = base[off];
    const double wv = w * v;
    switch (operation) {
      case SPLAT_SET: cell = static_cast<T>(wv); break;
      case SPLAT_ADD: cell = static_cast<T>(static_cast<double>(cell) + wv); break;
      case SPLAT_SUBTRACT: cell = static_cast<T>(static_cast<double>(cell) - wv); break;
      case SPLAT_MULTIPLY: cell = static_cast<T>(static_cast<double>(cell) * wv); break;
      case SPLAT_DIVIDE:
        // A zero weight or value has nothing to divide by: the cell keeps its value.
        if (wv != 0.0) cell = static_cast<T>(static_cast<double>(cell) / wv);
        break;
      default: break;
    }
  }
}

template <class T>
std::int64_t Grid<T>::CornerBlock(double x, double y, double z) const {
  if (!cells) return 0;
  // Truncation toward zero, then clamped so that the block lies inside (NaN lands on 0).
  auto base = [](double v, std::int32_t n) -> std::int32_t {
    if (n < 2 || !(v >= 1.0)) return 0;
    return v >= static_cast<double>(n - 2) ? n - 2 : static_cast<std::int32_t>(v);
  };
  return Index(base(x, nx), base(y, ny), base(z, nz));
}

template <class T>
void Grid<T>::CornerBlockMinMax(std::int64_t first, double& min, double& max) const {
  min = max = 0.0;
  if (!cells) return;
  const std::int64_t sx = nx > 1 ? 1 : 0, sy = ny > 1 ? nx : 0, sz = nz > 1 ? slice : 0;
  const T* c = cells + first;
  const std::int64_t offsets[8] = {0, sx, sy, sx + sy, sz, sz + sx, sz + sy, sz + sy + sx};
  min = max = static_cast<double>(c[0]);
  for (int n = 1; n < 8; ++n) {
    const double v = static_cast<double>(c[offsets[n]]);
    min = v < min ? v : min;
    max = v > max ? v : max;
  }
}

template <class T>
void Grid<T>::CornerMinMax(double x, double y, double z, double& min, double& max) const {
  CornerBlockMinMax(CornerBlock(x, y, z), min, max);
}

// The interpolator of an interpolation mode: 1 cosine, 2 tricubic, 3 monotone (with the given
// stencil, or one built here when buildStencil; trilinear without either), 4 quadratic (0.5 added
// to the coordinates), any other trilinear.
template <class T>
inline double SampleGridAt(const Grid<T>& g, double x, double y, double z, std::int32_t mode,
                           const MonotoneStencil* stencil, bool buildStencil) {
  switch (mode) {
    case 1: return g.SampleCosine(x, y, z);
    case 2: return g.SampleCubic(x, y, z);
    case 3: {
      MonotoneStencil local;
      if (!stencil && buildStencil) {
        g.BuildMonotoneStencil(x, y, z, local);
        stencil = &local;
      }
      return g.SampleMonotoneCubic(x, y, z, stencil);
    }
    case 4: return g.SampleQuadratic(x + 0.5, y + 0.5, z + 0.5);
    default: return g.SampleSmooth(x, y, z);
  }
}

// Fraction of the edge between level-set samples a and b that lies inside (negative).
float LevelSetEdgeFraction(float a, float b);

}  // namespace QUARN_GLOBAL
