// @brief Constraints that read a grid channel: the grid value constraint (the normalised value of
// a scalar channel, or the speed in a vector channel or a solver's velocity, optionally as a band
// test and through a curve) and the channel average constraint (one factor per step: the mean of a
// scalar channel's positive cells).
//
//   GridValueConstraint c(op, scene);    // link 1000: a scalar or vector channel, or a solver
//   c.ReadParameters(0);
//   c.ResolveLinks(0);
//   c.Prepare(owner);                     // ready once the channel's grid has cells
//   double k = 1.0;
//   c.Evaluate(p, k, owner, thread);
#pragma once

#include "constraints/constraint.h"
#include "core/carried_state.h"
#include "core/channel.h"
#include "host/spline_data.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

inline Vec3D<double> GridCellCoordinates(const GridSpace& s, const Vec3D<double>& p) {
  return Mul(p - s.scaledOrigin, s.invCellSize);
}

// (v - minimum) / maximum; a channel whose maximum is 0 gives 0 rather than a division by it.
inline double NormaliseToChannel(double v, double minimum, double maximum) {
  return maximum == 0.0 ? 0.0 : (v - minimum) / maximum;
}

class GridValueConstraint final : public Constraint {
 public:
  enum : LONG {
    kParamMode = 1001,
    kParamLower = 1002,
    kParamUpper = 1003,
    kParamUseCurve = 1004,
    kParamCurve = 1005,
    kParamSpeedScale = 1007,
  };
  // Band modes; any other value takes the measure itself.
  enum : std::int32_t { kModeEqual = 0, kModeNotEqual = 1, kModeOutsideBand = 2, kModeInsideBand = 3 };

  GridValueConstraint() { SetKind(Kind::kGridValue); }
  GridValueConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) { SetKind(Kind::kGridValue); }
  GridValueConstraint(const GridValueConstraint& other) = default;
  GridValueConstraint& operator=(const GridValueConstraint& other) = default;
  ~GridValueConstraint() override;

  int GetTypeId() const override { return kTypeGridValueConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // A scalar channel first, then a vector channel, then a solver's velocity; true whenever the
  // base step succeeded, also when nothing was found.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty also when the linked channel is.
  void SyncDirtyState() override;
  // Ready while the channel's source grid has cells.
  void Prepare(void* owner) override;
  bool Evaluate(const Vec3D<double>& position, double& value, void*, LONG) override {
    return EvaluateAt(position, value);
  }
  // What the chain calls in place. Not ready: true, value unchanged.
  bool EvaluateAt(const Vec3D<double>& position, double& value) const {
    if (!HasState(kStateDataReady) || (scalar_ ? !scalarGrid_ : !vector_)) return true;
    return MultiplyInto(Measure(position), value);
  }

  // The measure before the remap: sample, band test and curve.
  double Measure(const Vec3D<double>& p) const {
    if (!scalar_) return Shape(vector_ ? SampleVector(p) : 0.0);
    const EGrid<double, double>* g = scalarGrid_;
    if (!g) return 0.0;
    const double m = SampleScalar(*g, g->placement.scaledOrigin, g->placement.invCellSize, scalarOffset_, p,
                                  scalar_->GetMinimum(), scalar_->GetMaximum());
    return IsShaped() ? Shape(m) : m;
  }
  // What the measure reads, copied once for a run of points; a vector source is asked as above.
  struct Probe {
    const GridValueConstraint* owner = nullptr;
    const EGrid<double, double>* grid = nullptr;  // the scalar source
    Vec3D<double> origin, invCellSize, offset;
    double minimum = 0.0, maximum = 0.0;
    bool shaped = false;
    double operator()(const Vec3D<double>& p) const {
      if (!grid) return owner->Measure(p);
      const double m = SampleScalar(*grid, origin, invCellSize, offset, p, minimum, maximum);
      return shaped ? owner->Shape(m) : m;
    }
  };
  // False while not ready: the chain goes on with the value unchanged.
  bool MakeProbe(Probe& probe) const {
    if (!HasState(kStateDataReady) || (scalar_ ? !scalarGrid_ : !vector_)) return false;
    probe.owner = this;
    probe.grid = scalar_ ? scalarGrid_ : nullptr;
    if (probe.grid) {
      probe.origin = scalarGrid_->placement.scaledOrigin;
      probe.invCellSize = scalarGrid_->placement.invCellSize;
      probe.offset = scalarOffset_;
      probe.minimum = scalar_->GetMinimum();
      probe.maximum = scalar_->GetMaximum();
      probe.shaped = IsShaped();
    }
    return true;
  }
  void SetSource(ScalarChannelD* channel, double lower, double upper, bool curveOn, std::int32_t mode);
  void SetVectorSource(VectorChannelD* channel, double speedScale) {
    scalar_ = nullptr;
    vector_ = channel;
    speedScale_ = speedScale;
  }
  void SetCurve(SplineData* curve) { curve_ = curve; }
  ScalarChannelD* GetScalarChannel() const { return scalar_; }
  VectorChannelD* GetVectorChannel() const { return vector_; }

 private:
  // As the channel samples in mode 0: smooth, after its own sample offset; normalised.
  static double SampleScalar(const EGrid<double, double>& g, const Vec3D<double>& origin,
                             const Vec3D<double>& invCellSize, const Vec3D<double>& offset, const Vec3D<double>& p,
                             double minimum, double maximum) {
    const Vec3D<double> c = Mul(p - origin, invCellSize) - offset;
    return NormaliseToChannel(g.SampleSmooth(c.x, c.y, c.z), minimum, maximum);
  }
  bool IsShaped() const { return mode_ <= kModeInsideBand || curveOn_; }
  double SampleVector(const Vec3D<double>& position) const;
  // The band test, then the curve.
  double Shape(double m) const;

  std::int32_t mode_ = 0;
  double lower_ = 0.1;
  double upper_ = 0.9;
  double speedScale_ = 10.0;
  bool curveOn_ = false;
  SplineData* curve_ = nullptr;  // the host's
  ScalarChannelD* scalar_ = nullptr;
  // The scalar channel's grid and its sample offset, taken by Prepare: one sample per evaluation
  // without the channel's virtual hops.
  const EGrid<double, double>* scalarGrid_ = nullptr;
  Vec3D<double> scalarOffset_;
  VectorChannelD* vector_ = nullptr;
};

class ChannelAverageConstraint : public Constraint, public iCarriedState {
 public:
  static constexpr LONG kParamThreshold = 1001;
  static constexpr double kStartAverage = 1.0;

  ChannelAverageConstraint() = default;
  ChannelAverageConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  ChannelAverageConstraint(const ChannelAverageConstraint& other) = default;
  ChannelAverageConstraint& operator=(const ChannelAverageConstraint& other) = default;
  ~ChannelAverageConstraint() override;

  int GetTypeId() const override { return kTypeChannelAverageConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // True only when a scalar channel was found.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  // While dirty: the normalised mean of the positive cells; a step without positive cells keeps
  // the last average.
  void Prepare(void* owner) override;
  // The average weighed into the value wherever it is asked.
  bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) override;

  // A step without positive cells goes on with the last average, a reset's included; no cache
  // holds it.
  bool CarriesState() const override { return average_ != kStartAverage; }
  void DigestKept(StateDigest& digest) const override { digest.Add(average_); }

  double GetAverage() const { return average_; }
  void SetChannel(ScalarChannelD* channel) { channel_ = channel; }
  void SetThreshold(double threshold) { threshold_ = threshold; }

 private:
  double average_ = kStartAverage;
  double threshold_ = 0.1;
  ScalarChannelD* channel_ = nullptr;
};

// Sum and count of the cells above 0, in a fixed order whatever the machine.
void SumPositiveCells(const double* cells, std::int64_t count, double& sum, std::int64_t& positive);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
