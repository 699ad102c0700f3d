/*
 * Two constraints that take their factor from simulation channels. The first measures a scalar or
 * vector channel at each point, and its measure can be shaped by a comparison and a curve. The
 * second averages the positive cells of a scalar channel once in Prepare and applies that number
 * everywhere. Both look their channel up in ResolveLinks, take over its dirty state in
 * SyncDirtyState, and depend on Prepare to set the ready state before evaluation.
 */
#include "constraints/constraint_grid_value.h"

#include <cmath>

#include "core/scene.h"
#include "core/scene_queries.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// A zero denominator gives 1, then a zero numerator 0.
double Ratio(double numerator, double denominator) {
  if (denominator == 0.0) return 1.0;
  if (numerator == 0.0) return 0.0;
  return numerator / denominator;
}

}  // namespace

// ---- GridValueConstraint

GridValueConstraint::~GridValueConstraint() {
  scalar_ = nullptr;
  vector_ = nullptr;
  curve_ = nullptr;
}

bool GridValueConstraint::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  mode_ = handle_.GetLong(kParamMode, 0);
  lower_ = handle_.GetDouble(kParamLower, 0.0);
  upper_ = handle_.GetDouble(kParamUpper, 0.0);
  speedScale_ = handle_.GetDouble(kParamSpeedScale, 10.0);
  curveOn_ = handle_.GetBool(kParamUseCurve, false);
  curve_ = handle_.GetSpline(kParamCurve);
  return true;
}

bool GridValueConstraint::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  scalar_ = nullptr;
  // The grid belongs to the previous channel, so it is dropped together with it and fetched again
  // by Prepare.
  scalarGrid_ = nullptr;
  vector_ = nullptr;
  BaseObject* link = handle_.GetObjectLink(kParamLink, nullptr);
  if (!link || !scene_) return true;
  // The lookups go from scalar channel to vector channel to the velocity of a solver, and the
  // first hit wins. At most one of scalar_ and vector_ is therefore set.
  scalar_ = dynamic_cast<ScalarChannelD*>(FindScalarChannel(scene_, link));
  if (!scalar_) vector_ = dynamic_cast<VectorChannelD*>(FindVectorChannel(scene_, link));
  if (!scalar_ && !vector_) vector_ = FindSolverVelocityChannel(scene_, link);
  return true;
}

void GridValueConstraint::ReleaseLinks() {
  scalar_ = nullptr;
  scalarGrid_ = nullptr;
  vector_ = nullptr;
  iBase::ReleaseLinks();
}

void GridValueConstraint::SyncDirtyState() {
  iBase::SyncDirtyState();
  if (IsDirty()) return;
  // A changed channel makes the constraint dirty too, so that its own dirty flag also covers the
  // data it reads.
  if ((scalar_ && scalar_->IsDirty()) || (vector_ && vector_->IsDirty())) MarkDirty(false);
}

void GridValueConstraint::Prepare(void*) {
  scalarGrid_ = nullptr;
  if (scalar_ && ChannelHasSourceGrid(scalar_)) {
    scalarGrid_ = scalar_->GetSourceGrid(0);
    scalarOffset_ = GetSampleOffsetByCode(scalar_->GetKind());
  }
  SetState(kStateDataReady, scalar_ ? scalarGrid_ != nullptr : ChannelHasSourceGrid(vector_));
  SetKind(Kind::kGridValue);
}

void GridValueConstraint::SetSource(ScalarChannelD* channel, double lower, double upper, bool curveOn,
                                    std::int32_t mode) {
  scalar_ = channel;
  vector_ = nullptr;
  // Prepare has to run before the new channel can be sampled through its grid.
  scalarGrid_ = nullptr;
  lower_ = lower;
  upper_ = upper;
  curveOn_ = curveOn;
  mode_ = mode;
}

double GridValueConstraint::SampleVector(const Vec3D<double>& p) const {
  const EGrid<double, double>* g = vector_->GetSourceGrid(0);
  if (!g) return 0.0;
  const Vec3D<double> c = GridCellCoordinates(g->placement, p);
  Vec3D<double> v;
  if (vector_->GetTypeId() == kTypeVelocityGridChannel) {
    // Components live on the faces of their own axis.
    const EGrid<double, double>* gy = vector_->GetSourceGrid(1);
    const EGrid<double, double>* gz = vector_->GetSourceGrid(2);
    // Each component keeps its own axis unshifted and moves half a cell on the other two, to match
    // where its faces are centred. A missing y or z grid counts as 0.
    v.x = g->SampleSmooth(c.x, c.y - 0.5, c.z - 0.5);
    v.y = gy ? gy->SampleSmooth(c.x - 0.5, c.y, c.z - 0.5) : 0.0;
    v.z = gz ? gz->SampleSmooth(c.x - 0.5, c.y - 0.5, c.z) : 0.0;
  } else {
    v = vector_->SampleAtVector(c, 0, nullptr);
  }
  // The speed is divided by the scale: a velocity of (3, 4, 0) has length 5, and with the default
  // scale of 10 the measure is 0.5.
  return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z) / speedScale_;
}

double GridValueConstraint::Shape(double m) const {
  const double a = lower_, b = upper_;
  // The comparisons turn the measure into 0 or 1; other modes pass it on unchanged. Both band
  // modes include their bounds, so a measure equal to a bound gives 1 in either.
  switch (mode_) {
    case kModeEqual: m = m == a ? 1.0 : 0.0; break;
    case kModeNotEqual: m = m != a ? 1.0 : 0.0; break;
    case kModeOutsideBand: m = (m <= a || m >= b) ? 1.0 : 0.0; break;
    case kModeInsideBand: m = (a <= m && m <= b) ? 1.0 : 0.0; break;
    default: break;
  }
  if (!curveOn_ || !curve_) return m;
  double t = m;
  if (mode_ == kModeOutsideBand) t = m > a ? Ratio(m - b, 1.0 - b) : Ratio(m, a);
  else if (mode_ == kModeInsideBand) t = Ratio(m - a, b - a);
  return curve_->GetPoint(t).y;
}

// ---- ChannelAverageConstraint

ChannelAverageConstraint::~ChannelAverageConstraint() { channel_ = nullptr; }

bool ChannelAverageConstraint::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  threshold_ = handle_.GetDouble(kParamThreshold, 0.0);
  return true;
}

bool ChannelAverageConstraint::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  channel_ = nullptr;
  if (BaseObject* link = handle_.GetObjectLink(kParamLink, nullptr); link && scene_)
    channel_ = dynamic_cast<ScalarChannelD*>(FindScalarChannel(scene_, link));
  // Unlike the grid value constraint, this one reports failure when no scalar channel is found.
  return channel_ != nullptr;
}

void ChannelAverageConstraint::ReleaseLinks() {
  channel_ = nullptr;
  iBase::ReleaseLinks();
}

void ChannelAverageConstraint::SyncDirtyState() {
  iBase::SyncDirtyState();
  if (!IsDirty() && channel_ && channel_->IsDirty()) MarkDirty(false);
}

void SumPositiveCells(const double* cells, std::int64_t count, double& sum, std::int64_t& positive) {
  // Eight lanes break the chain of dependent additions and let the compiler use vector adds; the
  // lanes always meet in the same order. Counts are kept as doubles (exact far beyond any grid) so
  // that both run in the same vector registers.
  constexpr int kLanes = 8;
  double s[kLanes] = {}, n[kLanes] = {};
  std::int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const double v = cells[i + l];
      // A NaN cell fails this comparison and is left out of both the sum and the count.
      const bool on = v > 0.0;
      s[l] += on ? v : 0.0;
      n[l] += on ? 1.0 : 0.0;
    }
  }
  // Fewer than eight cells remain, so l stays within the lanes. With 19 cells, two full blocks
  // cover 16 and the last three go to lanes 0 to 2.
  for (int l = 0; i < count; ++i, ++l) {
    const double v = cells[i];
    if (v > 0.0) {
      s[l] += v;
      n[l] += 1.0;
    }
  }
  // Folds the upper half onto the lower one in steps of 4, 2 and 1, until lane 0 holds the total.
  for (int w = kLanes / 2; w > 0; w /= 2)
    for (int l = 0; l < w; ++l) {
      s[l] += s[l + w];
      n[l] += n[l + w];
    }
  sum = s[0];
  positive = std::int64_t(n[0]);
}

void ChannelAverageConstraint::Prepare(void*) {
  // While nothing has changed, the last average and ready state stay in force and the grid is not
  // scanned again.
  if (!IsDirty()) return;
  const EGrid<double, double>* grid = channel_ ? channel_->GetGrid(0) : nullptr;
  if (!ChannelHasSourceGrid(channel_) || !grid || !grid->HasCells()) {
    SetState(kStateDataReady, false);
    return;
  }
  double sum = 0.0;
  std::int64_t positive = 0;
  SumPositiveCells(grid->cells, grid->count, sum, positive);
  if (positive > 0) {
    double mean = sum / double(positive);
    // The threshold is compared in the channel's own values, before normalising. Cells of 0, 2 and
    // 4 have a mean of 3, since the zero is not counted; a threshold of 5 turns that into 0.
    if (mean < threshold_ || std::isnan(mean)) mean = 0.0;
    average_ = NormaliseToChannel(mean, channel_->GetMinimum(), channel_->GetMaximum());
  }
  SetState(kStateDataReady, true);
}

// The position plays no part: each point gets the same factor, and without ready data the value
// passes unchanged.
bool ChannelAverageConstraint::Evaluate(const Vec3D<double>&, double& value, void*, LONG) {
  if (!HasState(kStateDataReady) || !channel_) return true;
  return MultiplyInto(average_, value);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
