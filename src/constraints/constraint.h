// @brief The base of every constraint: a settings object (category 11, data kind 0x100) that
// turns a raw measure at a position into a factor through its remap and intensity. Owners prepare
// their constraints before a step, run the chain at every point they change and finish them after:
//
//   std::vector<iBase*> constraints;
//   CollectConstraints(scene, list, constraints);
//   PrepareConstraints(constraints, this);
//   double k = 1.0;
//   if (EvaluateConstraints(this, constraints, p, k, thread)) Apply(p, k);
//   FinishConstraints(constraints);
//
// Members compute their raw measure and hand it to `Weigh` (remap, then intensity). The owner is
// an engine node, a rigid body or, for the viewport display, a host object: an untyped pointer.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine_base.h"
#include "core/graph.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class TolumParticle;

// How a raw measure becomes a factor: clamp, normalise to the input range, curve, invert, output
// range.
struct RemapSettings {
  enum : std::uint8_t { kClampBelow = 1, kClampAbove = 2, kCurve = 4, kInvert = 8 };

  std::uint8_t flags = 0;
  double inputMinimum = 0.0;
  double inputMaximum = 1.0;
  double outputLow = 0.0;
  double outputHigh = 1.0;
  // Null until parameters were read, and while the curve parameter holds no curve.
  iGraph* curve = nullptr;

  // In place: clamp, normalise, curve (single precision), invert, output range. A run that
  // checked the flags once names them as `Flags` so none is tested per point.
  template <int Flags = -1>
  void Apply(double& v) const {
    const std::uint8_t flags = Flags < 0 ? this->flags : std::uint8_t(Flags);
    if ((flags & kClampBelow) && inputMinimum > v) v = inputMinimum;
    else if ((flags & kClampAbove) && v > inputMaximum) v = inputMaximum;

    const double d = inputMaximum - inputMinimum;
    if (d == 0.0 || std::isnan(d)) v = 1.0;
    else if (v - inputMinimum == 0.0) v = 0.0;
    else v = (v - inputMinimum) / d;

    if (curve && (flags & kCurve)) v = double(curve->Evaluate(float(v)));
    if (flags & kInvert) v = 1.0 - v;
    v = outputLow + (outputHigh - outputLow) * v;
  }
};

class Constraint : public iBase {
 public:
  // The classes the chain evaluates in place, without a virtual call per point (constraint.cpp).
  // Their constructors and Prepare set it; a copy made through this class starts without, so a
  // slice of one of them never claims its kind.
  enum class Kind : std::uint8_t { kOther, kFalloff, kFractions, kGridValue };

  // Host parameters every constraint reads.
  static constexpr LONG kParamInvert = 1100;
  // The invert parameter is mirrored into the class flag of the state word.
  static constexpr LONG kParamClassFlag = kParamInvert;
  static constexpr LONG kParamIntensity = 1103;
  static constexpr LONG kParamClampBelow = 1106;
  static constexpr LONG kParamClampAbove = 1107;
  static constexpr LONG kParamInputMinimum = 1108;
  static constexpr LONG kParamInputMaximum = 1109;
  static constexpr LONG kParamOutputLow = 1110;
  static constexpr LONG kParamOutputHigh = 1111;
  static constexpr LONG kParamUseCurve = 1112;
  static constexpr LONG kParamCurve = 1113;
  // The link most members measure (channel, solver, volume).
  static constexpr LONG kParamLink = 1000;

  Constraint() = default;
  Constraint(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}
  Constraint(const Constraint& other);
  Constraint& operator=(const Constraint& other);
  ~Constraint() override;

  int GetTypeId() const override { return kTypeConstraint; }
  int GetCategory() const override { return kCategorySettings; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  // False without a host object, keeping the settings read last.
  bool ReadParameters(int flags) override;

  // True for constraints that mean nothing without the particle record.
  virtual bool UsesParticles() const { return false; }
  // Per-step set-up before the evaluations, on the scene thread.
  virtual void Prepare(void* owner) {}
  // Frees the per-step data after the evaluations.
  virtual void Finish() {}
  // Multiplies `value` by the constraint's factor at the world position (simulation units);
  // false ends the caller's chain. The base weighs the value itself: remap, then intensity.
  virtual bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread);
  // The same for one particle (null for a rigid body); constraints that read particle data take it
  // from here.
  virtual bool EvaluateParticle(const Vec3D<double>& position, double& value, void* owner, LONG thread,
                                TolumParticle* particle) {
    return Evaluate(position, value, owner, thread);
  }

  void Remap(double& v) const { remap_.Apply(v); }
  // The factor of a raw measure: remapped, times the intensity.
  double Weigh(double raw) const {
    Remap(raw);
    return raw * intensity_;
  }

  Kind GetKind() const { return kind_; }
  double GetIntensity() const { return intensity_; }
  const RemapSettings& GetRemap() const { return remap_; }
  void SetIntensity(double intensity) { intensity_ = intensity; }
  // For owners that configure a constraint without a host object; the curve is not touched.
  void SetRemap(std::uint8_t flags, double inputMinimum, double inputMaximum, double outputLow, double outputHigh);

 protected:
  // The member contract: the raw measure weighed into the value; whether the value is non-zero.
  bool MultiplyInto(double raw, double& value) const {
    value *= Weigh(raw);
    return value != 0.0;
  }
  // Intensity, remap record and curve binding; the curve pointer refers to this object's own curve.
  void CopySettings(const Constraint& other);
  void SetKind(Kind kind) { kind_ = kind; }

 private:
  Kind kind_ = Kind::kOther;
  double intensity_ = 1.0;
  RemapSettings remap_;
  iGraphC4D curve_;
};

// Reads the parameters of any engine object, then resolves its links (as the scene's broadcast
// does), and the reverse.
void RefreshObjectLinks(iBase* object);
void ReleaseObjectLinks(iBase* object);

// Prepare (with the owner) or Finish on every constraint of a list; other objects are skipped.
void PrepareConstraints(const std::vector<iBase*>& constraints, void* owner);
void FinishConstraints(const std::vector<iBase*>& constraints);
// For owners outside the scene's broadcast: each entry refreshed, then prepared; finished, then
// released.
void RefreshAndPrepareConstraints(const std::vector<iBase*>& constraints, void* owner);
void FinishAndReleaseConstraints(const std::vector<iBase*>& constraints);

// The chain over a list that `CollectConstraints` built (constraints only). The enabled entries
// in order multiply their factors into `value`: false at the first false answer, once the value is
// exactly 0, or once it is not a number (the value then becomes 0); true for an empty list or when
// every one passed.
bool EvaluateConstraints(void* owner, const std::vector<iBase*>& constraints, const Vec3D<double>& position,
                         double& value, LONG thread);
// Which entries the per-particle chain asks.
enum : std::int32_t {
  kConstraintsAll = 0,
  kConstraintsParticleOnly = 1,  // those that use particles
  kConstraintsNonParticle = 2,   // those that do not
};
// The chain at a run of points: each value and answer (1 passed, 0 stopped) as EvaluateConstraints
// gives them at that point alone. Members go one at a time over the points still going, each
// taking its settings once; a list with more than one member asked out of line keeps those calls
// point by point from the first of them on, in the order the single-point chain makes them.
void EvaluateConstraintRun(void* owner, const std::vector<iBase*>& constraints,
                           std::span<const Vec3D<double>> positions, std::span<double> values,
                           std::span<std::uint8_t> passed, LONG thread);
// The same chain through `Constraint::EvaluateParticle`, limited by `mode`.
bool EvaluateConstraintList(void* owner, const std::vector<iBase*>& constraints, const Vec3D<double>& position,
                            double& value, LONG thread, TolumParticle* particle, std::int32_t mode);
// The per-particle chain over every entry.
inline bool EvaluateParticleConstraints(void* owner, const std::vector<iBase*>& constraints,
                                        const Vec3D<double>& position, double& value, LONG thread,
                                        TolumParticle* particle) {
  return EvaluateConstraintList(owner, constraints, position, value, thread, particle, kConstraintsAll);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
