#include "constraints/constraint.h"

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

// The enabled entries in order, until one answers false or leaves the value at 0 or not a number.
// Lists come from CollectConstraints, which keeps only objects of the constraint data kind: no
// cast test per point.
template <class Skip, class Ask>
bool RunChain(const std::vector<iBase*>& constraints, double& value, Skip skip, Ask ask) {
  // A local the compiler may keep in a register across the members it calls out of line.
  double v = value;
  for (iBase* obj : constraints) {
    auto* c = static_cast<Constraint*>(obj);
    if (!c->IsEnabledState() || skip(*c)) continue;
    const bool goOn = ask(*c, v);
    if (std::isnan(v)) {
      value = 0.0;  // no owner may spread a NaN weight into its grid
      return false;
    }
    if (!goOn || v == 0.0) {
      value = v;
      return false;
    }
  }
  value = v;
  return true;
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
