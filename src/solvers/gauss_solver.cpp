#include "solvers/gauss_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "solvers/cg_solver.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

template <class T>
std::unique_ptr<Grid<T>> CopyOf(const std::unique_ptr<Grid<T>>& g) {
  return g ? std::make_unique<Grid<T>>(*g) : nullptr;
}

}  // namespace

Grid_GaussSolver::Grid_GaussSolver() : largestChanges_(MAX_WORKER_THREADS, 0.0) {}

Grid_GaussSolver::Grid_GaussSolver(BaseObject* host, TolumScene* scene)
    : iObject(host, scene), largestChanges_(MAX_WORKER_THREADS, 0.0) {}

Grid_GaussSolver::Grid_GaussSolver(const Grid_GaussSolver& other) : iObject(other) { CopyFields(other); }

Grid_GaussSolver& Grid_GaussSolver::operator=(const Grid_GaussSolver& other) {
  if (this == &other) return *this;
  iObject::operator=(other);
  CopyFields(other);
  return *this;
}

Grid_GaussSolver::~Grid_GaussSolver() = default;

void Grid_GaussSolver::CopyFields(const Grid_GaussSolver& other) {
  owner_ = other.owner_;
  rhs_ = CopyOf(other.rhs_);
  pressure_ = CopyOf(other.pressure_);
  coefficients_ = CopyOf(other.coefficients_);
  largestChanges_ = other.largestChanges_;
  sweepLimit_ = other.sweepLimit_;
  tolerance_ = other.tolerance_;
  clear_ = other.clear_;
  requested_ = other.requested_;
  colour_ = other.colour_;
}

double Grid_GaussSolver::GetLargestChange() const {
  double largest = 0.0;
  for (double c : largestChanges_) largest = std::max(largest, c);
  return largest;
}

bool Grid_GaussSolver::NextIteration() {
  if (!iObject::NextIteration()) return false;
  if (GetLargestChange() >= tolerance_) return true;
  iterationIndex_ = -1;
  repeatCounter_ = 0;
  return false;
}

void Grid_GaussSolver::Reset() {
  iObject::Reset();
  if (rhs_) {
    rhs_->EmptyBox();
    rhs_->FillCells(0.0);
  }
  if (clear_ && pressure_) pressure_->FillCells(0.0);
  if (coefficients_) coefficients_->FillCells(GaussVoxel{});
  colour_ = 0;
}

void Grid_GaussSolver::FreeData(bool all) {
  if (all) iBase::FreeData(all);
  rhs_.reset();
  coefficients_.reset();
  std::fill(largestChanges_.begin(), largestChanges_.end(), 0.0);
}

bool Grid_GaussSolver::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  SetLimits(handle_.GetLong(kParamSolverIterations, 0),
            AccuracyToTolerance(handle_.GetDouble(kParamSolverAccuracy, 0.0)));
  clear_ = true;
  return true;
}

void Grid_GaussSolver::SetLimits(LONG sweepLimit, double tolerance) {
  sweepLimit_ = sweepLimit;
  tolerance_ = tolerance;
  SetRepeat(1, LONG(std::min<std::int64_t>(std::int64_t(sweepLimit) + 1, std::numeric_limits<LONG>::max())));
}

void Grid_GaussSolver::ReleaseLinks() {
  owner_ = nullptr;
  iObject::ReleaseLinks();
}

void Grid_GaussSolver::Prepare(int flags) {
  if (!owner_) {
    SetState(kStateDataReady, false);
    return;
  }
  if (!rhs_ || rhs_->Resolution() != requested_ || !pressure_ || !coefficients_) {
    rhs_ = std::make_unique<Grid<double>>(requested_, 60);
    pressure_ = std::make_unique<Grid<double>>(requested_, 60);
    coefficients_ = std::make_unique<Grid<GaussVoxel>>(requested_, 60);
  }
  if (!pressure_->HasCells() || !rhs_->HasCells() || !coefficients_->HasCells()) {
    SetState(kStateDataReady, false);
    return;
  }
  for (Grid<double>* g : {rhs_.get(), pressure_.get()}) {
    g->minValue = -1.7976931348623157e308;
    g->maxValue = 1.7976931348623157e308;
  }
  Reset();
  largestChanges_.assign(MAX_WORKER_THREADS, 0.0);
  SetState(kStateDataReady, true);
}

void Grid_GaussSolver::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady)) return;
  const MPdata& slab = static_cast<const MPdata&>(data);
  Sweep(slab.slabStart, slab.slabEnd, slab.threadIndex);
}

bool Grid_GaussSolver::AdvanceColour() {
  colour_ = 1 - colour_;
  return colour_ == 1;
}

void Grid_GaussSolver::Sweep(const VecInt3D& lo, const VecInt3D& hi, LONG threadIndex) {
  if (IsSceneStopping() || !pressure_ || !rhs_ || !coefficients_) return;
  if (threadIndex < 0 || threadIndex >= LONG(largestChanges_.size())) return;
  Grid<double>& p = *pressure_;
  const Grid<double>& b = *rhs_;
  const Grid<GaussVoxel>& a = *coefficients_;
  const std::int64_t sx = 1, sy = p.nx, sz = p.slice;
  VecInt3D from, to;
  for (int ax = 0; ax < 3; ++ax) {
    from[ax] = std::max(lo[ax], LONG(1));
    to[ax] = std::min(hi[ax], p.Resolution()[ax] - 1);
  }
  // A worker's entry spans both colours of a sweep.
  double largest = colour_ == 0 ? 0.0 : largestChanges_[threadIndex];
  for (LONG z = from.z; z < to.z; ++z)
    for (LONG y = from.y; y < to.y; ++y) {
      LONG x = from.x + ((from.x + y + z + colour_) & 1);
      for (std::int64_t c = p.Index(x, y, z); x < to.x; x += 2, c += 2) {
        const double* k = a.cells[c].a;
        const double sumA = k[0] + k[1] + k[2] + k[3] + k[4] + k[5];
        const double* q = p.cells;
        const double sumS = k[0] * q[c - sx] + k[1] * q[c + sx] + k[2] * q[c - sy] + k[3] * q[c + sy] +
                            k[4] * q[c - sz] + k[5] * q[c + sz];
        const double next = sumA == 0.0 ? 0.0 : (sumS + b.cells[c]) / sumA;
        largest = std::max(largest, std::fabs(p.cells[c] - next));
        p.cells[c] = next;
      }
    }
  largestChanges_[threadIndex] = largest;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
