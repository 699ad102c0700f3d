/*
 * Turns the cell fractions of a linked solver into a factor for the constraint chain. ResolveLinks
 * or SetSolver stores the solver in port 0, Prepare takes the grid pointer from that port, and
 * evaluation then samples through cells_. The grid stays the solver's, so Prepare has to run again
 * before a changed link takes effect.
 */
#include "constraints/constraint_fractions.h"

#include <cmath>

#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr LONG kPortSolver = 0;
// Keys of the fraction grids: cells are kind 0 on axis 0, faces kind 1 on their own axis.
constexpr std::int32_t kKindCell = 0;
constexpr std::int32_t kKindFace = 1;

// Index and weight of one axis; NaN lands on the first sample.
void ClampedAxis(double x, std::int32_t n, std::int32_t& i, double& f) {
  if (n < 2 || !(x > 0.0)) {
    i = 0;
    f = 0.0;
  } else if (x >= double(n - 1)) {
    // Stopping at n - 2 with full weight keeps the upper neighbour i + 1 inside the grid: with n =
    // 4, x = 3.5 gives i = 2 and f = 1, which is sample 3.
    i = n - 2;
    f = 1.0;
  } else {
    i = std::int32_t(x);
    f = x - double(i);
  }
}

}  // namespace

double SampleLinearClamped(const EGrid<float, double>& g, const Vec3D<double>& c) {
  if (!g.HasCells()) return 0.0;
  std::int32_t i, j, k;
  double tx, ty, tz;
  ClampedAxis(c.x, g.nx, i, tx);
  ClampedAxis(c.y, g.ny, j, ty);
  ClampedAxis(c.z, g.nz, k, tz);
  // An axis with a single sample gets stride 0, so both of its corners read the same cell instead
  // of one past the end.
  const std::int64_t sx = g.nx > 1 ? 1 : 0, sy = g.nx * (g.ny > 1 ? 1 : 0), sz = g.nz > 1 ? g.slice : 0;
  const float* p = g.cells + g.Index(i, j, k);
  const double c00 = double(p[0]) * (1.0 - tx) + double(p[sx]) * tx;
  const double c10 = double(p[sy]) * (1.0 - tx) + double(p[sy + sx]) * tx;
  const double c01 = double(p[sz]) * (1.0 - tx) + double(p[sz + sx]) * tx;
  const double c11 = double(p[sz + sy]) * (1.0 - tx) + double(p[sz + sy + sx]) * tx;
  const double c0 = c00 * (1.0 - ty) + c10 * ty;
  const double c1 = c01 * (1.0 - ty) + c11 * ty;
  return double(float(c0 * (1.0 - tz) + c1 * tz));
}

FractionsConstraint::~FractionsConstraint() { cells_ = nullptr; }

bool FractionsConstraint::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  ports_ = iPortData();
  BaseObject* link = handle_.GetObjectLink(kParamLink, nullptr);
  if (!link) return false;
  if (iBase* solver = FindSolverObject(scene_, link)) ports_.SetPort(kPortSolver, solver);
  return true;
}

void FractionsConstraint::ReleaseLinks() {
  ports_ = iPortData();
  cells_ = nullptr;
  iBase::ReleaseLinks();
}

void FractionsConstraint::SetSolver(iBase* solver) {
  ports_ = iPortData();
  ports_.SetPort(kPortSolver, solver);
}

void FractionsConstraint::Prepare(void*) {
  // Cleared first, so that a missing solver or an incomplete set of grids leaves no pointer from
  // an earlier run.
  cells_ = nullptr;
  auto* solver = dynamic_cast<iGridSolverAccess*>(static_cast<iBase*>(ports_.GetPort(kPortSolver)));
  if (solver) {
    const EGrid<float, double>* cells = solver->GetFractionGrid(0, kKindCell);
    bool all = cells && cells->HasCells();
    // The face grids are only checked for presence; their values are not read here.
    for (std::int32_t axis = 0; axis < 3; ++axis) all = all && solver->GetFractionGrid(axis, kKindFace);
    if (all) cells_ = cells;
  }
  SetState(kStateDataReady, cells_ != nullptr);
  SetKind(Kind::kFractions);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
