// The gas solver's substep built from OpenVDB 10 tools, the peer of the gas benchmarks: buoyancy
// through tools::foreach, tools::divergence, the Poisson solve with an incomplete-Cholesky
// preconditioner to max|r| <= 1e-8 max|b|, the pressure gradient subtracted. Its grids mirror ours
// at the same integer coordinates (the wall layers at 0 and n - 1, every side closed): a staggered
// voxel holds the three low faces of its cell as ours does.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>

#include <openvdb/openvdb.h>
#include <openvdb/tools/GridOperators.h>
#include <openvdb/tools/PoissonSolver.h>
#include <openvdb/tools/ValueTransformer.h>

#include "core/vec3d.h"

namespace gas_peer {

using QUARN_GLOBAL::VecInt3D;

constexpr double kTarget = 1e-8;

// Largest |div| over the interior cells, per unit time: `n` cells a side with the wall layers at 0
// and n - 1, a cell's low faces at its own index.
template <class Face>
double MaxDivergence(const VecInt3D& n, double cell, Face&& face) {
  double worst = 0.0;
  for (std::int32_t k = 1; k < n.z - 1; ++k)
    for (std::int32_t j = 1; j < n.y - 1; ++j)
      for (std::int32_t i = 1; i < n.x - 1; ++i) {
        const double d = face(0, i + 1, j, k) - face(0, i, j, k) + face(1, i, j + 1, k) - face(1, i, j, k) +
                         face(2, i, j, k + 1) - face(2, i, j, k);
        worst = std::max(worst, std::fabs(d) / cell);
      }
  return worst;
}

struct GasPeer {
  // `res` counts the cells with the wall layers; `face(c, i, j, k)`, `density(i, j, k)` and
  // `temperature(i, j, k)` read our state. Buoyancy is a * (temperature sum + density sum) of the
  // two cells beside a v face times the step's half, with the two coefficients.
  template <class Face, class Density, class Temperature>
  GasPeer(const VecInt3D& cells, double cellSize, double dt, double temperatureCoefficient, double densityCoefficient,
          Face&& face, Density&& densityAt, Temperature&& temperatureAt)
      : res(cells), cell(cellSize), step(dt), kt(temperatureCoefficient), kd(densityCoefficient) {
    openvdb::initialize();
    auto transform = openvdb::math::Transform::createLinearTransform(cell);
    velocity = openvdb::Vec3dGrid::create(openvdb::Vec3d(0.0));
    velocity->setTransform(transform);
    velocity->setGridClass(openvdb::GRID_STAGGERED);
    density = openvdb::DoubleGrid::create(0.0);
    density->setTransform(transform->copy());
    temperature = openvdb::DoubleGrid::create(0.0);
    temperature->setTransform(transform->copy());
    auto va = velocity->getAccessor();
    auto da = density->getAccessor();
    auto ta = temperature->getAccessor();
    // The faces of the interior cells and the high wall faces; wall-layer cells stay inactive.
    for (std::int32_t k = 1; k < res.z; ++k)
      for (std::int32_t j = 1; j < res.y; ++j)
        for (std::int32_t i = 1; i < res.x; ++i) {
          const bool inside = i < res.x - 1 && j < res.y - 1 && k < res.z - 1;
          const openvdb::Coord c(i, j, k);
          va.setValue(c, openvdb::Vec3d(face(0, i, j, k), face(1, i, j, k), face(2, i, j, k)));
          if (!inside) continue;
          da.setValue(c, densityAt(i, j, k));
          ta.setValue(c, temperatureAt(i, j, k));
        }
    before = MaxDivergence(res, cell, face);
  }

  // Buoyancy on every v face between two interior cells; the closed walls' normal faces to 0.
  void Forces(openvdb::Vec3dGrid& v, const openvdb::DoubleGrid& d, const openvdb::DoubleGrid& t) const {
    const double a = step * 0.5, ct = kt, cd = kd;
    const VecInt3D n = res;
    openvdb::tools::foreach(
        v.beginValueOn(),
        [a, ct, cd, n, &dt = d.constTree(), &tt = t.constTree()](const openvdb::Vec3dGrid::ValueOnIter& it) {
          const openvdb::Coord c = it.getCoord();
          openvdb::Vec3d w = *it;
          if (c.x() == 1 || c.x() == n.x - 1) w.x() = 0.0;
          if (c.y() == 1 || c.y() == n.y - 1) w.y() = 0.0;
          else {
            const openvdb::Coord below = c.offsetBy(0, -1, 0);
            w.y() += a * (ct * (tt.getValue(c) + tt.getValue(below)) + cd * (dt.getValue(c) + dt.getValue(below)));
          }
          if (c.z() == 1 || c.z() == n.z - 1) w.z() = 0.0;
          it.setValue(w);
        },
        /*threaded=*/true, /*shared=*/true);
  }
  void Forces(openvdb::Vec3dGrid& v) const { Forces(v, *density, *temperature); }

  // The projection; answers the iterations and the relative residual.
  std::pair<int, double> Project(openvdb::Vec3dGrid& v) const {
    openvdb::DoubleGrid::Ptr div = openvdb::tools::divergence(v);
    // Only the interior cells take part; the rest of the divergence grid is outside the domain.
    openvdb::DoubleTree rhs(0.0);
    auto in = div->getConstAccessor();
    auto out = openvdb::DoubleGrid::Accessor(rhs);
    double mean = 0.0;
    for (std::int32_t k = 1; k < res.z - 1; ++k)
      for (std::int32_t j = 1; j < res.y - 1; ++j)
        for (std::int32_t i = 1; i < res.x - 1; ++i) mean += in.getValue(openvdb::Coord(i, j, k));
    mean /= double(res.x - 2) * double(res.y - 2) * double(res.z - 2);
    // Closed on every side: only a divergence of zero mean has a solution.
    for (std::int32_t k = 1; k < res.z - 1; ++k)
      for (std::int32_t j = 1; j < res.y - 1; ++j)
        for (std::int32_t i = 1; i < res.x - 1; ++i) {
          const openvdb::Coord c(i, j, k);
          out.setValue(c, in.getValue(c) - mean);
        }
    openvdb::math::pcg::State state = openvdb::math::pcg::terminationDefaults<double>();
    state.iterations = 100000;
    state.relativeError = kTarget;
    state.absoluteError = 0.0;
    openvdb::util::NullInterrupter interrupter;
    auto neumann = [](const openvdb::Coord&, const openvdb::Coord&, double&, double&) {};
    using Precond = openvdb::math::pcg::IncompleteCholeskyPreconditioner<openvdb::tools::poisson::LaplacianMatrix>;
    openvdb::DoubleTree::Ptr pressure = openvdb::tools::poisson::solveWithBoundaryConditionsAndPreconditioner<Precond>(
        rhs, neumann, state, interrupter, /*staggered=*/true);
    // Tree reads without accessors: copies of one accessor per task gave wrong faces on 8 threads.
    // The solve is in index space with the divergence per unit length: the face update is the
    // pressure difference times the cell size.
    openvdb::DoubleGrid::Ptr p = openvdb::DoubleGrid::create(pressure);
    p->setTransform(v.transform().copy());
    const double h = cell;
    const VecInt3D n = res;
    openvdb::tools::foreach(
        v.beginValueOn(),
        [h, n, &q = p->constTree()](const openvdb::Vec3dGrid::ValueOnIter& it) {
          const openvdb::Coord c = it.getCoord();
          const double here = q.getValue(c);
          openvdb::Vec3d w = *it;
          if (c.x() > 1 && c.x() < n.x - 1) w.x() -= h * (here - q.getValue(c.offsetBy(-1, 0, 0)));
          if (c.y() > 1 && c.y() < n.y - 1) w.y() -= h * (here - q.getValue(c.offsetBy(0, -1, 0)));
          if (c.z() > 1 && c.z() < n.z - 1) w.z() -= h * (here - q.getValue(c.offsetBy(0, 0, -1)));
          it.setValue(w);
        },
        /*threaded=*/true, /*shared=*/true);
    return {state.iterations, state.relativeError};
  }

  double MaxDivergenceOf(const openvdb::Vec3dGrid& v) const {
    auto a = v.getConstAccessor();
    return MaxDivergence(res, cell,
                         [&](int c, std::int32_t i, std::int32_t j, std::int32_t k) { return a.getValue(openvdb::Coord(i, j, k))[c]; });
  }

  VecInt3D res;
  double cell = 0.0, step = 0.0, kt = 0.0, kd = 0.0, before = 0.0;
  openvdb::Vec3dGrid::Ptr velocity;
  openvdb::DoubleGrid::Ptr density, temperature;
};

}  // namespace gas_peer
