#include "constraints/constraint.h"

#include <algorithm>
#include <cmath>

#include "constraints/constraint_falloff.h"
#include "constraints/constraint_fractions.h"
#include "constraints/constraint_grid_value.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

Constraint::Constraint(const Constraint& other) : iBase(other) { CopySettings(other); }

Constraint& Constraint::operator=(const Constraint& other) {
  if (this != &other) {
    iBase::operator=(other);
    CopySettings(other);
  }
  return *this;
}

Constraint::~Constraint() { curve_.Reset(); }

void Constraint::CopySettings(const Constraint& other) {
  intensity_ = other.intensity_;
  remap_ = other.remap_;
  curve_.SetSpline(other.curve_.GetSpline());
  remap_.curve = other.remap_.curve ? &curve_ : nullptr;
}

bool Constraint::ReadParameters(int flags) {
  if (!iBase::ReadParameters(flags)) return false;
  const bool invert = handle_.GetBool(kParamInvert, false);
  SetState(kStateClassFlag, invert);
  intensity_ = handle_.GetDouble(kParamIntensity, 1.0);
  curve_.SetSpline(handle_.GetSpline(kParamCurve));
  remap_.curve = curve_.GetSpline() ? &curve_ : nullptr;
  remap_.inputMinimum = handle_.GetDouble(kParamInputMinimum, 0.0);
  remap_.inputMaximum = handle_.GetDouble(kParamInputMaximum, 1.0);
  remap_.outputLow = handle_.GetDouble(kParamOutputLow, 0.0);
  remap_.outputHigh = handle_.GetDouble(kParamOutputHigh, 1.0);
  std::uint8_t f = 0;
  if (invert) f |= RemapSettings::kInvert;
  if (handle_.GetBool(kParamClampBelow, true)) f |= RemapSettings::kClampBelow;
  if (handle_.GetBool(kParamClampAbove, true)) f |= RemapSettings::kClampAbove;
  if (handle_.GetBool(kParamUseCurve, false)) f |= RemapSettings::kCurve;
  remap_.flags = f;
  return true;
}

void Constraint::SetRemap(std::uint8_t flags, double inputMinimum, double inputMaximum, double outputLow,
                          double outputHigh) {
  remap_.flags = flags;
  remap_.inputMinimum = inputMinimum;
  remap_.inputMaximum = inputMaximum;
  remap_.outputLow = outputLow;
  remap_.outputHigh = outputHigh;
}

bool Constraint::Evaluate(const Vec3D<double>&, double& value, void*, LONG) {
  value = Weigh(value);
  return true;
}

void RefreshObjectLinks(iBase* object) {
  if (!object) return;
  object->ReadParameters(0);
  object->ResolveLinks(0);
}

void ReleaseObjectLinks(iBase* object) {
  if (object) object->ReleaseLinks();
}

void PrepareConstraints(const std::vector<iBase*>& constraints, void* owner) {
  for (iBase* obj : constraints)
    if (auto* c = dynamic_cast<Constraint*>(obj)) c->Prepare(owner);
}

void FinishConstraints(const std::vector<iBase*>& constraints) {
  for (iBase* obj : constraints)
    if (auto* c = dynamic_cast<Constraint*>(obj)) c->Finish();
}

void RefreshAndPrepareConstraints(const std::vector<iBase*>& constraints, void* owner) {
  for (iBase* obj : constraints) {
    if (auto* c = dynamic_cast<Constraint*>(obj)) {
      RefreshObjectLinks(c);
      c->Prepare(owner);
    }
  }
}

void FinishAndReleaseConstraints(const std::vector<iBase*>& constraints) {
  for (iBase* obj : constraints) {
    if (auto* c = dynamic_cast<Constraint*>(obj)) {
      c->Finish();
      ReleaseObjectLinks(c);
    }
  }
}

namespace {

// Whether the chain goes on after a member answered `goOn` and left `v`; `value` takes what the
// chain leaves.
inline bool GoesOn(bool goOn, double v, double& value) {
  if (std::isnan(v)) {
    value = 0.0;  // no owner may spread a NaN weight into its grid
    return false;
  }
  value = v;
  return goOn && v != 0.0;
}

// The enabled entries of [first, last) in order, until one answers false or leaves the value at 0
// or not a number. Lists come from CollectConstraints, which keeps only objects of the constraint
// data kind: no cast test per point.
template <class Skip, class Ask>
bool RunChain(std::vector<iBase*>::const_iterator first, std::vector<iBase*>::const_iterator last, double& value,
              Skip skip, Ask ask) {
  // A local the compiler may keep in a register across the members it calls out of line.
  double v = value;
  for (; first != last; ++first) {
    auto* c = static_cast<Constraint*>(*first);
    if (!c->IsEnabledState() || skip(*c)) continue;
    const bool goOn = ask(*c, v);
    if (!GoesOn(goOn, v, v)) {
      value = v;
      return false;
    }
  }
  value = v;
  return true;
}

template <class Skip, class Ask>
bool RunChain(const std::vector<iBase*>& constraints, double& value, Skip skip, Ask ask) {
  return RunChain(constraints.begin(), constraints.end(), value, skip, ask);
}

// The common kinds in place, the others through their virtual member. The kinds are final classes
// that keep the per-particle member of the base, so both chains may take this path. `other` gets
// its own copy of the value: an address handed out of line would pin the chain's value to memory.
template <class Other>
bool Ask(Constraint& c, const Vec3D<double>& position, double& value, Other other) {
  switch (c.GetKind()) {
    case Constraint::Kind::kFalloff: return static_cast<const QuadricsConstraint&>(c).EvaluateAt(position, value);
    case Constraint::Kind::kFractions: return static_cast<const FractionsConstraint&>(c).EvaluateAt(position, value);
    case Constraint::Kind::kGridValue: return static_cast<const GridValueConstraint&>(c).EvaluateAt(position, value);
    default: {
      double v = value;
      const bool goOn = other(v);
      value = v;
      return goOn;
    }
  }
}

}  // namespace

bool EvaluateConstraints(void* owner, const std::vector<iBase*>& constraints, const Vec3D<double>& position,
                         double& value, LONG thread) {
  return RunChain(
      constraints, value, [](const Constraint&) { return false; },
      [&](Constraint& c, double& v) {
        return Ask(c, position, v, [&](double& w) { return c.Evaluate(position, w, owner, thread); });
      });
}

namespace {

// A run is taken in blocks whose points still going are listed by index.
constexpr std::size_t kRunBlock = 256;

struct RunBlock {
  const Vec3D<double>* positions;
  double* values;
  std::uint8_t* passed;
  std::int32_t live[kRunBlock];
  std::int32_t count = 0;

  // Keeps point `i` listed while the chain goes on with it.
  void Settle(std::int32_t i, bool goOn, double v, std::int32_t& kept) {
    if (GoesOn(goOn, v, values[i])) live[kept++] = i;
    else passed[i] = 0;
  }
};

// One in-place member over the points still going: its settings and remap copied once, so the
// stores of the run reload nothing.
template <int Flags, class Probe>
void WeighRun(const RemapSettings& remap, double intensity, const Probe& probe, RunBlock& b) {
  std::int32_t kept = 0;
  for (std::int32_t n = 0; n < b.count; ++n) {
    const std::int32_t i = b.live[n];
    double raw = probe(b.positions[i]);
    remap.Apply<Flags>(raw);
    const double v = b.values[i] * (raw * intensity);
    b.Settle(i, true, v, kept);
  }
  b.count = kept;
}

template <class Probe>
void WeighRun(const Constraint& c, const Probe& probe, RunBlock& b) {
  constexpr int kClamps = RemapSettings::kClampBelow | RemapSettings::kClampAbove;
  const RemapSettings remap = c.GetRemap();
  if (remap.flags == kClamps) WeighRun<kClamps>(remap, c.GetIntensity(), probe, b);
  else WeighRun<-1>(remap, c.GetIntensity(), probe, b);
}

// False for a member not ready, which leaves every value as it was.
template <class Kind>
bool WeighRunOf(const Constraint& c, RunBlock& b) {
  typename Kind::Probe probe;
  if (!static_cast<const Kind&>(c).MakeProbe(probe)) return false;
  WeighRun(c, probe, b);
  return true;
}

}  // namespace

void EvaluateConstraintRun(void* owner, const std::vector<iBase*>& constraints,
                           std::span<const Vec3D<double>> positions, std::span<double> values,
                           std::span<std::uint8_t> passed, LONG thread) {
  // Members asked out of line may keep state between calls: with two or more, the run goes
  // point by point from the first of them, so each sees the calls of the single-point chain.
  auto split = constraints.end(), firstOther = constraints.end();
  int others = 0;
  for (auto it = constraints.begin(); it != constraints.end(); ++it) {
    const auto* c = static_cast<const Constraint*>(*it);
    if (c->IsEnabledState() && c->GetKind() == Constraint::Kind::kOther && others++ == 0) firstOther = it;
  }
  if (others > 1) split = firstOther;

  const std::size_t n = positions.size();
  for (std::size_t start = 0; start < n; start += kRunBlock) {
    RunBlock b;
    b.positions = positions.data() + start;
    b.values = values.data() + start;
    b.passed = passed.data() + start;
    const auto size = std::int32_t(std::min(kRunBlock, n - start));
    for (std::int32_t i = 0; i < size; ++i) {
      b.passed[i] = 1;
      b.live[b.count++] = i;
    }
    // Until a member answered, a value may still be 0 or not a number.
    bool fresh = true;
    for (auto it = constraints.begin(); it != split && b.count > 0; ++it) {
      auto& c = *static_cast<Constraint*>(*it);
      if (!c.IsEnabledState()) continue;
      bool asked = true;
      switch (c.GetKind()) {
        case Constraint::Kind::kFalloff: asked = WeighRunOf<QuadricsConstraint>(c, b); break;
        case Constraint::Kind::kFractions: asked = WeighRunOf<FractionsConstraint>(c, b); break;
        case Constraint::Kind::kGridValue: asked = WeighRunOf<GridValueConstraint>(c, b); break;
        default: {
          std::int32_t kept = 0;
          for (std::int32_t k = 0; k < b.count; ++k) {
            const std::int32_t i = b.live[k];
            double v = b.values[i];
            const bool goOn = c.Evaluate(b.positions[i], v, owner, thread);
            b.Settle(i, goOn, v, kept);
          }
          b.count = kept;
        }
      }
      if (!asked && fresh) {
        std::int32_t kept = 0;
        for (std::int32_t k = 0; k < b.count; ++k) b.Settle(b.live[k], true, b.values[b.live[k]], kept);
        b.count = kept;
      }
      fresh = false;
    }
    if (split == constraints.end()) continue;
    for (std::int32_t k = 0; k < b.count; ++k) {
      const std::int32_t i = b.live[k];
      const Vec3D<double>& p = b.positions[i];
      b.passed[i] = RunChain(
          split, constraints.end(), b.values[i], [](const Constraint&) { return false; },
          [&](Constraint& c, double& v) {
            return Ask(c, p, v, [&](double& w) { return c.Evaluate(p, w, owner, thread); });
          });
    }
  }
}

bool EvaluateConstraintList(void* owner, const std::vector<iBase*>& constraints, const Vec3D<double>& position,
                            double& value, LONG thread, TolumParticle* particle, std::int32_t mode) {
  return RunChain(
      constraints, value,
      [mode](const Constraint& c) {
        if (mode == kConstraintsParticleOnly) return !c.UsesParticles();
        if (mode == kConstraintsNonParticle) return c.UsesParticles();
        return false;
      },
      [&](Constraint& c, double& v) {
        return Ask(c, position, v, [&](double& w) { return c.EvaluateParticle(position, w, owner, thread, particle); });
      });
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
