// Test support: a stand-in for the gas solver that owns what the projection and the velocity
// constraint read (velocity channel, boundary, first fraction set, divergence source) and a
// worker pool, configured the way the solver configures them.
//
//   fluid_test::StandIn s(16, 3);                    // 16^3 cells, 3 workers
//   s.MarkSolids();                                 // walls and solids, fractions, closed walls
//   s.RandomVelocities(7);
//   s.pool.RunStepsOnPool(projection);
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <random>

#include "core/channel.h"
#include "core/scene_test_fixture.h"
#include "core/worker_threads.h"
#include "geometry/volume_fractions.h"
#include "solvers/fluid_step_owner.h"
#include "solvers/grid_boundary.h"
#include "solvers/pressure_projection.h"
#include "solvers/velocity_constraint.h"

namespace fluid_test {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

using Pool = ScalarGridControlThread<ScalarGridThread<iObject>, MPdata>;
constexpr double kCell = 0.1;

class StandInSolver : public iObject, public iFluidStepOwner {
 public:
  StandInSolver(BaseObject* host, TolumScene* scene)
      : iObject(host, scene), velocity(host, scene), boundary(host, scene), fractions(host, scene), divergence(host, scene) {}
  VelocityChannel* GetVelocityChannel() override { return &velocity; }
  GridBoundary* GetGridBoundary() override { return &boundary; }
  Grid_VolumeFractions* GetSolidFractions() override { return &fractions; }
  ScalarChannelD* GetDivergenceSource() override { return &divergence; }
  // Filed as the scene files a gas container, so that operators linking one find it.
  int GetTypeId() const override { return kTypeFluidSolver; }
  int GetCategory() const override { return kCategorySolver; }
  iBase* Clone() const override { return nullptr; }

  VelocityChannel velocity;
  GridBoundary boundary;
  Grid_VolumeFractions fractions;
  ScalarChannelD divergence;
};

// A container of n^3 cells (0.1 each) with the solver's parts fitted to it.
struct StandIn {
  StandIn(int n, LONG workers, std::initializer_list<std::pair<LONG, GeData>> params = {}) : n(n) {
    f.scene->UpdateDomain(1.0, 1.0, kCell);
    host = f.AddProbe("container");
    hostkit::SetParam(host, 1001, GeData(1.23));
    for (const auto& [id, value] : params) hostkit::SetParam(host, id, value);
    Build(f.scene.get(), workers, Vec3D<double>());
  }
  // Over another scene (whose cell size is 0.1), the box's low corner at origin.
  StandIn(int n, LONG workers, TolumScene* scene, BaseObject* container, const Vec3D<double>& origin) : n(n) {
    host = container;
    hostkit::SetParam(host, 1001, GeData(1.23));
    Build(scene, workers, origin);
  }
  void Build(TolumScene* scene, LONG workers, const Vec3D<double>& origin) {
    solver = std::make_unique<StandInSolver>(host, scene);
    const Vec3D<double> lo = origin, hi = origin + Vec3D<double>(n * kCell, n * kCell, n * kCell);
    solver->velocity.ReadParameters(0);
    ok = solver->velocity.FitToBounds(lo, hi) && ok;
    solver->boundary.ReadParameters(0);
    ok = solver->boundary.FitToBounds(lo, hi) && ok;
    solver->boundary.ResolveLinks(0);
    ok = solver->divergence.FitToBounds(lo, hi) && ok;
    solver->divergence.Reset();
    Grid_VolumeFractions& fr = solver->fractions;
    fr.ReadParameters(0);
    fr.SetComplement(true);
    fr.AddKindsMask(Grid_VolumeFractions::kKindCells | Grid_VolumeFractions::kKindFaces);
    fr.SetMode(Grid_VolumeFractions::kMethodFaceCorners);
    fr.SetOwner(&solver->boundary);
    ok = pool.Configure(nullptr, U().Resolution(), FALSE, {}, {}, workers, TRUE) && ok;
  }
  EGrid<double, double>& U() { return *solver->velocity.GetGrid(0); }
  EGrid<double, double>& Face(int c) { return *solver->velocity.GetGrid(c); }
  const EGrid<float, double>& Open(int c) { return *solver->fractions.GetFractionGrid(c, Grid_VolumeFractions::kKindFace); }

  // Walls (and an extra solid level set in solver space, when given), then the fractions.
  void MarkSolids(const std::function<double(const Vec3D<double>&)>& solid = {}) {
    solver->boundary.Reset();
    pool.RunOnce(&solver->boundary);
    if (solid) {
      EGrid<double, double>& g = *solver->boundary.GetSolidGrid();
      const GridSpace& s = g.placement;
      for (int k = 0; k < g.nz; ++k)
        for (int j = 0; j < g.ny; ++j)
          for (int i = 0; i < g.nx; ++i)
            g.At(i, j, k) = std::min(g.At(i, j, k), solid(s.scaledOrigin + Vec3D<double>(i, j, k) * kCell));
    }
    Grid_VolumeFractions& fr = solver->fractions;
    fr.Prepare(0);
    ok = fr.HasState(kStateDataReady) && ok;
    pool.RunOnce(&fr);
    const ULONG sides = solver->boundary.GetSideMask();
    fr.CloseDomainWallsX(Grid_VolumeFractions::kWallsBoth, sides);
    fr.CloseDomainWallsY(Grid_VolumeFractions::kWallsBoth, sides);
    fr.CloseDomainWallsZ(Grid_VolumeFractions::kWallsBoth, sides);
  }
  // Seeded face velocities in [-1, 1] everywhere.
  void RandomVelocities(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int c = 0; c < 3; ++c) {
      EGrid<double, double>& g = Face(c);
      for (std::int64_t i = 0; i < g.count; ++i) g.cells[i] = u(rng);
    }
  }
  // Fraction-weighted divergence of cell (i, j, k), and whether any of its faces is open.
  double Divergence(int i, int j, int k, bool* takesPart = nullptr) {
    const double fu0 = Open(0).At(i, j, k), fu1 = Open(0).At(i + 1, j, k), fv0 = Open(1).At(i, j, k),
                 fv1 = Open(1).At(i, j + 1, k), fw0 = Open(2).At(i, j, k), fw1 = Open(2).At(i, j, k + 1);
    if (takesPart) *takesPart = fu0 > 0 || fu1 > 0 || fv0 > 0 || fv1 > 0 || fw0 > 0 || fw1 > 0;
    return (fu1 * Face(0).At(i + 1, j, k) - fu0 * Face(0).At(i, j, k) + fv1 * Face(1).At(i, j + 1, k) -
            fv0 * Face(1).At(i, j, k) + fw1 * Face(2).At(i, j, k + 1) - fw0 * Face(2).At(i, j, k)) /
           kCell;
  }
  // The largest |divergence| over the cells that take part.
  double LargestDivergence() {
    double worst = 0.0;
    for (int k = 1; k < n - 1; ++k)
      for (int j = 1; j < n - 1; ++j)
        for (int i = 1; i < n - 1; ++i) {
          bool part = false;
          const double d = Divergence(i, j, k, &part);
          if (part) worst = std::max(worst, std::fabs(d));
        }
    return worst;
  }

  // A projection as the gas solver holds it: the container's solver settings, the mean removed
  // when every side is closed.
  std::unique_ptr<Grid_Incompressibility> MakeProjection(LONG linearSolver, LONG limit, double accuracy) {
    hostkit::SetParam(host, Grid_Incompressibility::kParamLinearSolver, GeData(linearSolver));
    hostkit::SetParam(host, kParamSolverIterations, GeData(limit));
    hostkit::SetParam(host, kParamSolverAccuracy, GeData(accuracy));
    hostkit::SetParam(host, kParamPreconditionerMinDiagonal, GeData(0.25));
    hostkit::SetParam(host, kParamPreconditionerModification, GeData(0.97));
    auto p = std::make_unique<Grid_Incompressibility>(host, solver->GetScene());
    ok = p->ReadParameters(0) && ok;
    p->SetRemoveMean(solver->boundary.GetSideMask() == GridBoundary::kAllSides);
    p->SetOwner(solver.get());
    p->ResolveLinks(0);
    return p;
  }
  // The velocity constraint at its defaults (closed faces to 0).
  void ConstrainWalls() {
    VelocityConstrain vc(host, solver->GetScene());
    vc.SetOwner(solver.get());
    pool.RunPreparedJobs(vc);
  }
  // Random velocities, constraint, projection, constraint; the largest divergence before and
  // after, and every face velocity at the end.
  std::vector<double> Project(LONG linearSolver, LONG limit, std::uint32_t seed, double* before = nullptr,
                              double* after = nullptr) {
    RandomVelocities(seed);
    ConstrainWalls();
    if (before) *before = LargestDivergence();
    auto p = MakeProjection(linearSolver, limit, 1.0);
    pool.RunStepsOnPool(*p);
    ConstrainWalls();
    if (after) *after = LargestDivergence();
    return Velocities();
  }
  std::vector<double> Velocities() {
    std::vector<double> all;
    for (int a = 0; a < 3; ++a) all.insert(all.end(), Face(a).cells, Face(a).cells + Face(a).count);
    return all;
  }
  // Faces inside the border layer (the solver's wall step owns that layer) that are closed but
  // still move.
  int MovingClosedFaces() {
    int moving = 0;
    for (int a = 0; a < 3; ++a) {
      const VecInt3D r = Face(a).Resolution();
      for (int k = 1; k < r.z - 1; ++k)
        for (int j = 1; j < r.y - 1; ++j)
          for (int i = 1; i < r.x - 1; ++i) moving += Open(a).At(i, j, k) == 0.0f && Face(a).At(i, j, k) != 0.0;
    }
    return moving;
  }

  int n;
  bool ok = true;  // every part fitted and the pool ready
  scene_fixture::SceneFixture f;
  BaseObject* host = nullptr;
  std::unique_ptr<StandInSolver> solver;
  Pool pool;
};

}  // namespace fluid_test
