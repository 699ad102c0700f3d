/*
 * Samples, differentiates and follows a velocity field whose three components sit on different
 * cell faces. Sampling and tracing go through FaceCoords, which turns one cell position into the
 * sample position of each component's grid; Curl applies the same half-cell shifts itself so that
 * it can share work between samples. Trace does the stepping for both public trace functions, with
 * the placement passed separately from the grids that supply the velocity.
 */
#include "core/velocity_grid.h"

namespace QUARN_GLOBAL {

namespace {

template <class T>
using FaceGrid = EGrid<T, double>;

// Sample coordinates of component k at cell coordinates c: half a cell back on the other axes.
inline Vec3D<double> FaceCoords(int k, const Vec3D<double>& c) {
  Vec3D<double> s{c.x - 0.5, c.y - 0.5, c.z - 0.5};
  // The component's own axis keeps its coordinate: for k = 0, (2.3, 3.7, 4.1) becomes (2.3, 3.2,
  // 3.6).
  s[k] = c[k];
  return s;
}

template <class T>
double FaceSmooth(const FaceGrid<T>* g, int k, const Vec3D<double>& c) {
  if (!g) return 0.0;
  const Vec3D<double> s = FaceCoords(k, c);
  return g->SampleSmooth(s.x, s.y, s.z);
}

template <class T>
Vec3D<double> StaggeredSmooth(const FaceGrid<T>* const grids[3], const Vec3D<double>& c) {
  return Vec3D<double>{FaceSmooth(grids[0], 0, c), FaceSmooth(grids[1], 1, c), FaceSmooth(grids[2], 2, c)};
}

template <class T>
void Trace(const FaceGrid<T>* placed, const FaceGrid<T>* const grids[3], Vec3D<double>& position, float step,
           std::int32_t order, bool worldPosition) {
  // Returning here, before the origin is subtracted and added back, keeps an untraced position bit
  // for bit; the round trip could change its last digits.
  if (!placed || order < 0 || order > 3) return;
  const GridSpace& space = placed->placement;
  const Vec3D<double> inv = space.invCellSize;
  // Positions stay in world units and only the lookup is scaled: with cell size 0.5, position 1.0
  // reads cell coordinate 2.0.
  auto velocity = [&](const Vec3D<double>& q) { return StaggeredSmooth(grids, Mul(q, inv)); };
  const double h = static_cast<double>(step);
  Vec3D<double> p = worldPosition ? position - space.scaledOrigin : position;
  // The weighted sums are divided before the step is applied, so that a uniform field moves the
  // position by h times its velocity whatever the order.
  switch (order) {
    case 0: p += velocity(p) * h; break;
    case 1: {
      const Vec3D<double> k1 = velocity(p);
      // A full Euler step predicts the end point and the two slopes are averaged. For velocity 0.5
      // x, h = 1 and x = 2, the slopes are 1 and 1.5, and x ends at 3.25.
      const Vec3D<double> k2 = velocity(p + k1 * h);
      p += (k1 + k2) * 0.5 * h;
      break;
    }
    case 2: {
      const Vec3D<double> k1 = velocity(p);
      const Vec3D<double> k2 = velocity(p + k1 * (0.5 * h));
      const Vec3D<double> k3 = velocity(p + k2 * (0.75 * h));
      // The slopes at 0, 1/2 and 3/4 of the step weigh 2/9, 3/9 and 4/9, which add up to 1.
      p += (k1 * 2.0 + k2 * 3.0 + k3 * 4.0) / 9.0 * h;
      break;
    }
    // Only order 3 arrives here, because the guard at the top turned away the other values.
    default: {
      const Vec3D<double> k1 = velocity(p);
      const Vec3D<double> k2 = velocity(p + k1 * (0.5 * h));
      const Vec3D<double> k3 = velocity(p + k2 * (0.5 * h));
      const Vec3D<double> k4 = velocity(p + k3 * h);
      p += (k1 + k2 * 2.0 + k3 * 2.0 + k4) / 6.0 * h;
      break;
    }
  }
  position = worldPosition ? p + space.scaledOrigin : p;
}

}  // namespace

namespace VelocityGrid {

template <class T>
Vec3D<double> SampleByMode(const StaggeredVelocityOf<T>& field, const Vec3D<double>& c, std::int32_t mode,
                           const MonotoneStencil* stencil, bool buildStencil) {
  Vec3D<double> v;
  for (int k = 0; k < 3; ++k) {
    const FaceGrid<T>* g = field.grids[k];
    if (!g) continue;
    const Vec3D<double> s = FaceCoords(k, c);
    v[k] = SampleGridAt(*g, s.x, s.y, s.z, mode, stencil, buildStencil);
  }
  return v;
}

template <class T>
Vec3D<double> Curl(const StaggeredVelocityOf<T>& field, const Vec3D<double>& c) {
  const FaceGrid<T>* first = field.grids[0];
  if (!first) return Vec3D<double>{};
  // The range follows the cell counts, not the samples a face grid stores: 8 cells along x accept
  // c.x from 1 to 6.
  const VecInt3D n = first->placement.resolution;
  for (int a = 0; a < 3; ++a)
    if (!(c[a] >= 1.0 && c[a] <= static_cast<double>(n[a]) - 2.0)) return Vec3D<double>{};  // NaN too
  // Change of component k over one cell along axis a: its samples half a cell to either side. The
  // axis rules of each coordinate are worked out once and shared by the four samples of a
  // component, which read as SampleSmooth would at the same coordinates.
  double d[3][3] = {};  // d[k][a]
  for (int k = 0; k < 3; ++k) {
    const FaceGrid<T>* g = field.grids[k];
    // A skipped component leaves its row of d at zero, so the remaining components still
    // contribute to the curl.
    if (!g || !g->cells) continue;
    const std::int32_t size[3] = {g->nx, g->ny, g->nz};
    gridimpl::AxisSample own, mid[3], hi[3], lo[3];
    // Component k lies on the faces across axis k, so this coordinate takes no half-cell shift and
    // serves all four samples.
    own = gridimpl::AxisSample::At(c[k], size[k]);
    for (int a = 0; a < 3; ++a) {
      if (a == k) continue;
      mid[a] = gridimpl::AxisSample::At(c[a] - 0.5, size[a]);
      // Keep both steps: c + 0.5 can lose its last bit when it crosses a power of two, and
      // shortening this to c would then differ from a sample taken at the shifted position.
      hi[a] = gridimpl::AxisSample::At((c[a] + 0.5) - 0.5, size[a]);
      lo[a] = gridimpl::AxisSample::At((c[a] - 0.5) - 0.5, size[a]);
    }
    for (int a = 0; a < 3; ++a) {
      if (a == k) continue;
      // The axis that is neither a nor k, since the three indices add up to 3: k = 0 and a = 2
      // leave 1.
      const int b = 3 - a - k;
      gridimpl::AxisSample up[3], down[3];
      up[k] = down[k] = own;
      up[b] = down[b] = mid[b];
      up[a] = hi[a];
      down[a] = lo[a];
      // The two samples are exactly one cell apart, so the difference is already a change per cell
      // and needs no halving.
      d[k][a] = gridimpl::SampleAxes(*g, up) - gridimpl::SampleAxes(*g, down);
    }
  }
  const double inv = static_cast<double>(first->placement.invCellSizeF);
  using gridimpl::RoundTo;
  // Each component is the difference of two cross derivatives, x being dw/dy - dv/dz. A rigid
  // rotation therefore gives twice its angular velocity. RoundTo brings the result to the
  // precision of T, so a float field answers float values.
  return Vec3D<double>{RoundTo<T>((d[2][1] - d[1][2]) * inv), RoundTo<T>((d[0][2] - d[2][0]) * inv),
                       RoundTo<T>((d[1][0] - d[0][1]) * inv)};
}

template <class T>
void TraceBack(const StaggeredVelocityOf<T>& field, Vec3D<double>& position, float step, std::int32_t order,
               bool worldPosition) {
  Trace(field.grids[0], field.grids, position, step, order, worldPosition);
}

template <class T>
void TraceBackPrevious(const StaggeredVelocityOf<T>& field, Vec3D<double>& position, float step,
                       std::int32_t order, bool worldPosition) {
  // Cell size and origin come from the first current grid even if the previous grids were placed
  // differently, and without that grid nothing moves.
  Trace(field.grids[0], field.previous, position, step, order, worldPosition);
}

#define PTL_VELOCITY_GRID_INSTANCES(T)                                                                           \
  template Vec3D<double> SampleByMode<T>(const StaggeredVelocityOf<T>&, const Vec3D<double>&, std::int32_t,     \
                                         const MonotoneStencil*, bool);                                         \
  template Vec3D<double> Curl<T>(const StaggeredVelocityOf<T>&, const Vec3D<double>&);                           \
  template void TraceBack<T>(const StaggeredVelocityOf<T>&, Vec3D<double>&, float, std::int32_t, bool);         \
  template void TraceBackPrevious<T>(const StaggeredVelocityOf<T>&, Vec3D<double>&, float, std::int32_t, bool);
// The template bodies are visible only in this source file, so another cell type needs its own
// line here or its callers will not link.
PTL_VELOCITY_GRID_INSTANCES(double)
PTL_VELOCITY_GRID_INSTANCES(float)
#undef PTL_VELOCITY_GRID_INSTANCES

}  // namespace VelocityGrid

}  // namespace QUARN_GLOBAL
