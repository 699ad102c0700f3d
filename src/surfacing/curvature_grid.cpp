/*
 * Measures how sharply a scalar grid's level surfaces bend and writes one clamped value per output
 * cell. RunCurvatureGrid checks the two grids, trims the requested box and starts a pool whose
 * workers run CurvatureGrid::Execute on their part of it. Execute picks one of three formulas by
 * method: two share the finite differences of Differentiate, the third compares gradients sampled
 * half a cell apart. Input and output must be separate grids, because neighbouring cells are still
 * being read while results are written. ParticleListBounds stands apart and boxes a list of
 * particles.
 */
#include "surfacing/curvature_grid.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

struct CurvatureThread : ScalarGridThread<CurvatureGrid> {
  const CHAR* GetThreadName() override { return "Curvature Grid"; }
};

class CurvatureControlThread : public ScalarGridControlThread<CurvatureThread, MPdata> {
 public:
  const CHAR* GetThreadName() override { return "Curvature Grid Thread"; }
};

struct Differences {
  double ux, uy, uz, uxx, uyy, uzz, uxy, uxz, uyz;
};

// Neighbours are reached by adding strides to the flat index, so i must lie at least one cell
// inside the grid on each axis. At the border the reads would wrap into another row or leave the
// array.
Differences Differentiate(const EGrid<double, double>& g, std::int64_t i, double h) {
  const double* u = g.cells;
  const std::int64_t X = 1, Y = g.nx, Z = g.slice;
  const double c = u[i], h2 = h * h;
  Differences d;
  d.ux = (u[i + X] - c) / h;
  d.uy = (u[i + Y] - c) / h;
  d.uz = (u[i + Z] - c) / h;
  d.uxx = (u[i - X] - 2.0 * c + u[i + X]) / h2;
  d.uyy = (u[i - Y] - 2.0 * c + u[i + Y]) / h2;
  d.uzz = (u[i - Z] - 2.0 * c + u[i + Z]) / h2;
  d.uxy = (u[i + X + Y] - u[i + Y] - (u[i + X] - c)) / h2;
  d.uxz = (u[i + X + Z] - u[i + Z] - (u[i + X] - c)) / h2;
  d.uyz = (u[i + Y + Z] - u[i + Z] - (u[i + Y] - c)) / h2;
  return d;
}

}  // namespace

double CurvatureGrid::MeanCurvature(std::int64_t i) const {
  const Differences d = Differentiate(*input, i, h);
  const double g = d.ux * d.ux + d.uy * d.uy + d.uz * d.uz;
  if (g == 0.0) return 0.0;
  const double n = (d.uyy + d.uzz) * d.ux * d.ux + (d.uxx + d.uzz) * d.uy * d.uy + (d.uxx + d.uyy) * d.uz * d.uz -
                   2.0 * d.ux * d.uy * d.uxy - 2.0 * d.ux * d.uz * d.uxz - 2.0 * d.uy * d.uz * d.uyz;
  // The division by the cubed gradient length cancels the field's scale: doubling u multiplies
  // both n and this power by 8, so the curvature stays the same.
  return n / std::pow(g, 1.5);
}

double CurvatureGrid::GaussianCurvature(std::int64_t i) const {
  const Differences d = Differentiate(*input, i, h);
  const double g = d.ux * d.ux + d.uy * d.uy + d.uz * d.uz;
  if (g == 0.0) return 0.0;
  const double n = d.ux * d.ux * (d.uyy * d.uzz - d.uyz * d.uyz) + d.uy * d.uy * (d.uxx * d.uzz - d.uxz * d.uxz) +
                   d.uz * d.uz * (d.uxx * d.uyy - d.uxy * d.uxy) +
                   2.0 * (d.ux * d.uy * (d.uxz * d.uyz - d.uxy * d.uzz) + d.uy * d.uz * (d.uxy * d.uxz - d.uyz * d.uxx) +
                          d.ux * d.uz * (d.uxy * d.uyz - d.uxz * d.uyy));
  // This numerator is of fourth degree in u, so the squared g cancels the scale here: doubling u
  // gives 16 over 16.
  return n / (g * g);
}

double CurvatureGrid::UnitGradientDivergence(std::int32_t x, std::int32_t y, std::int32_t z) const {
  auto unit = [&](double a, double b, double c) {
    const Vec3D<double> g = input->InterpolateGradient(a, b, c);
    const double l = Length(g);
    return l > 0.0 ? g * (1.0 / l) : Vec3D<double>();
  };
  const double X = x, Y = y, Z = z;
  return ((unit(X + 0.5, Y, Z).x - unit(X - 0.5, Y, Z).x) + (unit(X, Y + 0.5, Z).y - unit(X, Y - 0.5, Z).y) +
          (unit(X, Y, Z + 0.5).z - unit(X, Y, Z - 0.5).z)) /
         h;
}

void CurvatureGrid::Execute(MPdata& slab) {
  if (!input || !output || !input->HasCells() || !output->HasCells()) return;
  const EGrid<double, double>& out = *output;
  for (LONG z = slab.slabStart.z; z < slab.slabEnd.z; ++z) {
    for (LONG y = slab.slabStart.y; y < slab.slabEnd.y; ++y)
      for (LONG x = slab.slabStart.x; x < slab.slabEnd.x; ++x) {
        const std::int64_t i = out.Index(x, y, z);
        double v = method == 1   ? GaussianCurvature(i)
                   : method == 2 ? UnitGradientDivergence(x, y, z)
                                 : MeanCurvature(i);
        if (v < low) v = low;
        if (v > high) v = high;
        output->cells[i] = v;
      }
  }
}

bool RunCurvatureGrid(CurvatureGrid& k, const VecInt3D& start, const VecInt3D& end, LONG threads) {
  if (!k.input || !k.output || !k.input->HasCells() || !k.output->HasCells()) return false;
  if (k.input->Resolution() != k.output->Resolution()) return false;
  const VecInt3D res = k.output->Resolution();
  // The stencil reaches one cell either way: the outer layer is never computed.
  VecInt3D lo, hi;
  // With 10 cells on an axis, a request of 0 to 10 becomes 1 to 9. An axis of 2 cells leaves
  // nothing between the borders, and the run is refused.
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::max<LONG>(start[a], 1);
    hi[a] = std::min<LONG>(end[a], res[a] - 1);
    if (hi[a] <= lo[a]) return false;
  }
  CurvatureControlThread pool;
  if (!pool.Configure(&k, res, TRUE, lo, hi, std::max<LONG>(threads, 1), FALSE)) return false;
  return pool.StartAndWait();
}

void ParticleListBounds(const std::vector<TolumParticle*>& particles, Vec3D<double>& min, Vec3D<double>& max) {
  // The inverted start lets the first position set both ends of the box. Callers recognise an
  // empty list by min being greater than max.
  min = Vec3D<double>(DBL_MAX, DBL_MAX, DBL_MAX);
  max = -min;
  for (const TolumParticle* p : particles) {
    if (!p) continue;
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], p->position[a]);
      max[a] = std::max(max[a], p->position[a]);
    }
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
