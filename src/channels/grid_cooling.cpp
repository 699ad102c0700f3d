/*
 * Lowers the values of grid channels step by step toward the grid's minimum. The shared base
 * collects the constraints, splits the grid into slabs and turns the constraints into a weight per
 * cell; GridCooling applies this to a temperature channel, optionally steered by fire, and
 * GridDissipate to a scalar or vector channel. ResolveLinks finds the channels, Prepare checks
 * them, derives the amounts and raises the ready flag last, and Execute then changes one slab per
 * thread in place. Execute relies on those checks and does not repeat them.
 */
#include "channels/grid_cooling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "channels/channel_links.h"
#include "constraints/constraint.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using Grid = GridChannelOperator::Grid;
using FireChannel = FireGridChannel<double, Grid>;

bool HasSourceCells(Channel_Dynamic<double, Grid>* channel) {
  const Grid* g = channel ? channel->GetSourceGrid(0) : nullptr;
  return g && g->HasCells();
}

// Gives null both for an empty link and for a found object of another type. The scene must not be
// null when a link is set.
ScalarChannelD* FindScalar(TolumScene* scene, BaseObject* op) {
  if (!op) return nullptr;
  return dynamic_cast<ScalarChannelD*>(scene->FindObject(op, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny));
}

// The share burnt per substep for a share of the range and a time constant. A time constant of 0
// (or any quotient that is not a number) burns the share at once: infinite, never NaN, so the
// clamps below still land on a bound.
double BurnStep(double share, double time, double dt) {
  const double v = share / time * dt;
  return std::isnan(v) ? std::numeric_limits<double>::infinity() : v;
}

}  // namespace

// ---- GridChannelOperator

void GridChannelOperator::ReleaseLinks() {
  iObject::ReleaseLinks();
  constraints_.clear();
}

void GridChannelOperator::SyncDirtyState() {
  iObject::SyncDirtyState();
  // A change of scene time makes the operator dirty; otherwise, or without a scene, both dirty
  // bits are cleared, even if the base call has just set them.
  if (scene_ && scene_->HasSceneState(kSceneTimeChanged)) {
    if (!IsDirty()) MarkDirty(false);
    return;
  }
  state_ &= ~(kStateDirty | kStateMarked);
}

void GridChannelOperator::Finish() {
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
}

void GridChannelOperator::CollectConstraintList() {
  // Cleared first so that resolving the links again does not list a constraint twice.
  constraints_.clear();
  if (scene_) CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), constraints_);
}

bool GridChannelOperator::SplitSlabs(const Grid& grid) {
  const LONG threads = scene_ ? scene_->GetThreadCount() : 1;
  slabCount_ = 0;
  return SplitGridSlabs(slabBegin_, slabEnd_, grid.Resolution(), false, threads, &slabCount_);
}

bool GridChannelOperator::SlabOf(const EvaluationThreadData& data, VecInt3D& begin, VecInt3D& end) const {
  // With fewer slabs than threads, the surplus threads get false and must return, as begin and end
  // are then left unset.
  if (!HasState(kStateDataReady) || data.threadIndex < 0 || data.threadIndex >= slabCount_) return false;
  begin = slabBegin_[data.threadIndex];
  end = slabEnd_[data.threadIndex];
  return true;
}

double GridChannelOperator::Weight(const Grid& grid, std::int32_t i, std::int32_t j, std::int32_t k, LONG thread) {
  double w = 1.0;
  if (constraints_.empty()) return w;
  const GridSpace& p = grid.placement;
  const double cs = static_cast<double>(p.cellSize);
  // Constraints are evaluated at the cell's centre: with cells of 0.1 and an origin of 0, index 4
  // lies at 0.45.
  const Vec3D<double> centre{(i + 0.5) * cs + p.scaledOrigin.x, (j + 0.5) * cs + p.scaledOrigin.y,
                             (k + 0.5) * cs + p.scaledOrigin.z};
  EvaluateConstraints(this, constraints_, centre, w, thread);
  return w;
}

// ---- GridCooling

GridCooling::GridCooling(BaseObject* host, TolumScene* scene) : GridChannelOperator(host, scene) {
  SetClassDefaults(1u << kStage, kPriority);
}

bool GridCooling::ReadParameters(int flags) {
  SetClassDefaults(1u << kStage, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  rate_ = handle_.GetDouble(kParamRate, 1.0);
  // The fraction is cut off, so 2.7 selects mode 2. A value that matches no mode is kept and leads
  // to the default branches in Execute and CoolRows.
  mode_ = static_cast<std::int32_t>(std::trunc(handle_.GetDouble(kParamMode, 1.0)));
  return true;
}

bool GridCooling::ResolveLinks(int flags) {
  // Cleared before the early returns so that a failed resolve leaves no stale channel. Temperature
  // is required, while fire may stay null.
  temperature_ = fire_ = nullptr;
  if (!scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  temperature_ = FindScalar(scene_, handle_.GetObjectLink(kParamTemperature, doc));
  if (!temperature_) return false;
  fire_ = FindScalar(scene_, handle_.GetObjectLink(kParamFire, doc));
  CollectConstraintList();
  return iObject::ResolveLinks(flags);
}

void GridCooling::ReleaseLinks() {
  GridChannelOperator::ReleaseLinks();
  temperature_ = fire_ = nullptr;
}

void GridCooling::Prepare(int flags) {
  SetState(kStateDataReady, false);
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  if (!HasSourceCells(temperature_) || !temperature_->IsEnabledState() || dt == 0.0) return;
  const Grid* t = temperature_->GetGrid(0);
  if (!t || !t->HasCells()) return;
  const double range = t->maxValue - t->minValue;
  // Holds no time step; the linear mode multiplies it in during Execute.
  amount_ = range * rate_;
  // An empty range gives 0 instead of a division by zero.
  inverseRange_ = range > 0.0 ? 1.0 / range : 0.0;
  PrepareConstraints(constraints_, this);
  if (!SplitSlabs(*t)) return;
  SetState(kStateDataReady, true);
}

void GridCooling::Execute(EvaluationThreadData& data) {
  VecInt3D b, e;
  if (!SlabOf(data, b, e)) return;
  Grid& T = *temperature_->GetGrid(0);
  const double L = T.minValue, U = T.maxValue;
  const double dt = frameTime_->step;
  Grid* F = HasSourceCells(fire_) ? fire_->GetGrid(0) : nullptr;
  // One linear index addresses both grids below, so a fire grid with another cell count is
  // ignored.
  if (F && (!F->HasCells() || F->count != T.count)) F = nullptr;
  double r = 0.9, a = 0.0, burn = 0.0;
  if (F) {
    const auto* fire = dynamic_cast<const FireChannel*>(fire_);
    // A scalar channel that is not a FireChannel gives three zeros. The threshold r is then 0 and
    // both burn steps are infinite for a positive dt, so any fire above 0 drops to 0 in one pass.
    const double p2000 = fire ? fire->GetCombustionValue(0) : 0.0;
    const double p2001 = fire ? fire->GetCombustionValue(1) : 0.0;
    const double p2002 = fire ? fire->GetCombustionValue(2) : 0.0;
    // The threshold is a share of the temperature range's top; not a number or below 0 gives 0.
    const double share = p2000 / U;
    // With p2000 = 600 and U = 2000 the threshold is 0.3. The cap of 0.99 keeps 1 - r above 0, so
    // the burn step does not vanish.
    r = share >= 0.0 ? std::min(0.99, share) : 0.0;
    a = BurnStep(r, p2002, dt);
    burn = BurnStep(1.0 - r, p2001, dt);
  }
  if (!F && constraints_.empty()) {
    CoolRows(T, b, e, L, dt);
    return;
  }
  for (std::int32_t z = b.z; z < e.z; ++z)
    for (std::int32_t y = b.y; y < e.y; ++y) {
      std::int64_t c = T.Index(b.x, y, z);
      for (std::int32_t x = b.x; x < e.x; ++x, ++c) {
        double& t = T.cells[c];
        if (F) {
          double& f = F->cells[c];
          f = std::min(f, 1.0);
          // With r = 0.3 and burn = 0.056, a fire of 0.32 stops at 0.3 instead of falling to
          // 0.264. In the next pass it is no longer above r, so it shrinks by a toward 0 and the
          // cell starts to cool.
          if (f > r) {
            // Burning cells do not cool.
            f = std::max(f - burn, r);
            t = std::max(t, L);
            continue;
          }
          if (f > 0.0) {
            f -= a;
            if (f < 0.0) f = 0.0;
          }
        }
        if (t > L) {
          const double w = Weight(T, x, y, z, data.threadIndex);
          // Skipping the final clamp is harmless here, since t is already above L.
          if (w == 0.0) continue;
          switch (mode_) {
            case kModeFourthPower: {
              // For a range of 0 to 1000 and an amount of 500, a cell at 500 has s = 0.5 and loses
              // 0.0625 * 500 = 31.25 at full weight, while one at 1000 loses 500.
              const double s = (t - L) * inverseRange_;
              t -= s * s * s * s * amount_ * w;
              break;
            }
            // Scales the temperature itself, not its distance to L; the clamp after the switch
            // catches what falls below.
            case kModeExponential: t *= 1.0 - w * rate_ * dt; break;
            case kModeLinear: t -= w * amount_ * dt; break;
            default: break;
          }
        }
        t = std::max(t, L);
      }
    }
}

// The formulas are those of the switch in Execute with w = 1. Change both together, or adding a
// constraint of full weight would alter the result.
void GridCooling::CoolRows(Grid& T, const VecInt3D& b, const VecInt3D& e, double L, double dt) const {
  // Without fire and constraints every weight is 1: one branch-free loop per row and mode.
  const double inverseRange = inverseRange_, amount = amount_, keep = 1.0 - rate_ * dt, step = amount_ * dt;
  for (std::int32_t z = b.z; z < e.z; ++z)
    for (std::int32_t y = b.y; y < e.y; ++y) {
      double* __restrict row = T.cells + T.Index(b.x, y, z);
      const std::int32_t n = e.x - b.x;
      switch (mode_) {
        case kModeFourthPower:
          for (std::int32_t x = 0; x < n; ++x) {
            const double t = row[x], s = (t - L) * inverseRange;
            row[x] = std::max(t > L ? t - s * s * s * s * amount : t, L);
          }
          break;
        case kModeExponential:
          for (std::int32_t x = 0; x < n; ++x) {
            const double t = row[x];
            row[x] = std::max(t > L ? t * keep : t, L);
          }
          break;
        case kModeLinear:
          for (std::int32_t x = 0; x < n; ++x) {
            const double t = row[x];
            // With L = 10 and a step of 2, a cell at 10.5 would reach 8.5 and is held at 10; cells
            // that start below L are raised to it.
            row[x] = std::max(t > L ? t - step : t, L);
          }
          break;
        default:
          for (std::int32_t x = 0; x < n; ++x) row[x] = std::max(row[x], L);
          break;
      }
    }
}

// ---- GridDissipate

GridDissipate::GridDissipate(BaseObject* host, TolumScene* scene) : GridChannelOperator(host, scene) {
  SetClassDefaults(1u << kStage, kPriority);
}

bool GridDissipate::ReadParameters(int flags) {
  SetClassDefaults(1u << kStage, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  rate_ = handle_.GetDouble(kParamRate, 1.0);
  return true;
}

bool GridDissipate::ResolveLinks(int flags) {
  if (!FindLinkedChannel(*this, kParamChannel, scalar_, vector_)) return false;
  CollectConstraintList();
  return true;
}

void GridDissipate::ReleaseLinks() {
  GridChannelOperator::ReleaseLinks();
  scalar_ = nullptr;
  vector_ = nullptr;
}

void GridDissipate::Prepare(int flags) {
  SetState(kStateDataReady, false);
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  iBase* channel = scalar_ ? static_cast<iBase*>(scalar_) : vector_;
  const Grid* source = scalar_ ? scalar_->GetSourceGrid(0) : vector_ ? vector_->GetSourceGrid(0) : nullptr;
  if (!channel || !source || !source->HasCells() || !channel->IsEnabledState() || dt == 0.0) return;
  const Grid* g = scalar_ ? scalar_->GetGrid(0) : vector_->GetGrid(0);
  if (!g || !g->HasCells()) return;
  // The time step is already included, so Execute only applies the weight: a range of 1, a rate of
  // 0.5 and a dt of 0.04 give 0.02 per pass. For a vector channel the range of component 0 serves
  // all three.
  amount_ = (g->maxValue - g->minValue) * rate_ * dt;
  vectorAmount_ = Vec3D<double>{amount_, amount_, amount_};
  if (vector_)
    for (int c = 0; c < 3; ++c) {
      const Grid* gc = vector_->GetGrid(c);
      // Execute walks the three component grids with one index, so their cell counts must match.
      if (!gc || gc->count != g->count) return;
    }
  PrepareConstraints(constraints_, this);
  if (!SplitSlabs(*g)) return;
  SetState(kStateDataReady, true);
}

void GridDissipate::Execute(EvaluationThreadData& data) {
  VecInt3D b, e;
  if (!SlabOf(data, b, e)) return;
  if (scalar_) {
    Grid& g = *scalar_->GetGrid(0);
    const double L = g.minValue;
    if (constraints_.empty()) {
      // Every weight is 1: a branch-free row loop.
      const double amount = amount_;
      for (std::int32_t z = b.z; z < e.z; ++z)
        for (std::int32_t y = b.y; y < e.y; ++y) {
          double* __restrict row = g.cells + g.Index(b.x, y, z);
          for (std::int32_t x = 0, n = e.x - b.x; x < n; ++x) {
            const double v = row[x];
            // Values at or below the minimum stay as they are, unlike in GridCooling, which raises
            // them to it.
            row[x] = v > L ? std::max(v - amount, L) : v;
          }
        }
      return;
    }
    for (std::int32_t z = b.z; z < e.z; ++z)
      for (std::int32_t y = b.y; y < e.y; ++y) {
        std::int64_t c = g.Index(b.x, y, z);
        for (std::int32_t x = b.x; x < e.x; ++x, ++c) {
          double& v = g.cells[c];
          if (!(v > L)) continue;
          const double w = Weight(g, x, y, z, data.threadIndex);
          if (w == 0.0) continue;
          v = std::max(v - w * amount_, L);
        }
      }
    return;
  }
  Grid* g[3] = {vector_->GetGrid(0), vector_->GetGrid(1), vector_->GetGrid(2)};
  const double L[3] = {g[0]->minValue, g[1]->minValue, g[2]->minValue};
  for (std::int32_t z = b.z; z < e.z; ++z)
    for (std::int32_t y = b.y; y < e.y; ++y) {
      std::int64_t c = g[0]->Index(b.x, y, z);
      for (std::int32_t x = b.x; x < e.x; ++x, ++c) {
        double* v[3] = {&g[0]->cells[c], &g[1]->cells[c], &g[2]->cells[c]};
        // One component at or below its minimum is enough to leave the whole vector unchanged.
        if (!(*v[0] > L[0] && *v[1] > L[1] && *v[2] > L[2])) continue;
        // A single weight, placed by component 0's grid, scales all three components.
        const double w = Weight(*g[0], x, y, z, data.threadIndex);
        if (w == 0.0) continue;
        double n[3];
        for (int a = 0; a < 3; ++a) n[a] = *v[a] - w * vectorAmount_[a];
        // Only when every component fell below its bound are they all raised to it.
        if (n[0] < L[0] && n[1] < L[1] && n[2] < L[2])
          for (int a = 0; a < 3; ++a) n[a] = L[a];
        for (int a = 0; a < 3; ++a) *v[a] = n[a];
      }
    }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
