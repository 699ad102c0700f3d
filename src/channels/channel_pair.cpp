/*
 * Turns the host links of the two records into borrowed engine pointers. Both ResolveLinks methods
 * clear the old pointers, run the base, look up the linked host objects and then search the scene
 * for the engine objects built for them. When a link leads to a fluid solver instead of a channel,
 * the solver is asked for one of its own. ReleaseLinks drops the pointers again before the base
 * releases its links.
 */
#include "channels/channel_pair.h"

#include "core/scene_queries.h"
#include "particles/grid_emission_settings.h"
#include "solvers/fluid_step_owner.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// A record without a scene gets null for every link, so both ResolveLinks methods fail before they
// search the scene.
BaseObject* LinkedObject(iBase& node, LONG id) {
  TolumScene* scene = node.GetScene();
  return scene ? node.GetHandle().GetObjectLink(id, scene->GetDocument()) : nullptr;
}

// The fluid solver built for a host object, as far as it offers its channels.
iFluidStepOwner* FindSolver(TolumScene* scene, BaseObject* op) {
  return dynamic_cast<iFluidStepOwner*>(FindSolverObject(scene, op));
}

}  // namespace

// ---- ChannelPair

GridEmissionSettings* ChannelPair::GetSettings() const { return dynamic_cast<GridEmissionSettings*>(settings_); }

bool ChannelPair::ResolveLinks(int flags) {
  // Clearing comes before the base call, so a resolve that fails early can't leave pointers from
  // the previous one.
  scalar_ = vector_ = settings_ = nullptr;
  if (!iBase::ResolveLinks(flags)) return false;
  BaseObject* target = LinkedObject(*this, kParamChannel);
  BaseObject* settings = LinkedObject(*this, kParamSettings);
  // Both links are required before any search, so a missing settings link leaves the channels null
  // too.
  if (!target || !settings) return false;
  scalar_ = FindScalarChannel(scene_, target);
  // The solver is asked only when no scalar channel was found for the link, so a linked channel is
  // used directly.
  if (!scalar_)
    if (iFluidStepOwner* solver = FindSolver(scene_, target)) scalar_ = solver->GetDivergenceSource();
  vector_ = FindVectorChannel(scene_, target);
  if (!scalar_ && !vector_) return false;
  settings_ = FindEmissionSettingsObject(scene_, settings);
  return settings_ != nullptr;
}

void ChannelPair::ReleaseLinks() {
  scalar_ = vector_ = settings_ = nullptr;
  iBase::ReleaseLinks();
}

// ---- ChannelValue

ChannelValue::ChannelValue(const ChannelValue& other) : iBase(other) { *this = other; }

// The channel and property pointers are shared with the source, not duplicated. Fields are listed
// by hand, so a new one is lost in copies and clones unless it is added here. On assignment the
// target keeps its own offsetValue.
ChannelValue& ChannelValue::operator=(const ChannelValue& other) {
  if (this == &other) return *this;
  iBase::operator=(other);
  scalarChannel_ = other.scalarChannel_;
  vectorChannel_ = other.vectorChannel_;
  scalarProperty_ = other.scalarProperty_;
  vectorProperty_ = other.vectorProperty_;
  stateProperty_ = other.stateProperty_;
  scalarValue = other.scalarValue;
  vectorValue = other.vectorValue;
  stateFlag = other.stateFlag;
  return *this;
}

bool ChannelValue::ReadParameters(int flags) {
  if (!iBase::ReadParameters(flags)) return false;
  scalarValue = handle_.GetDouble(kParamScalar, 0.0);
  stateFlag = handle_.GetBool(kParamState, false) ? 1 : 0;
  vectorValue = handle_.GetVector(kParamVector, Vec3D<double>{});
  offsetValue = handle_.GetDouble(kParamOffset, 0.0);
  return true;
}

bool ChannelValue::ResolveLinks(int flags) {
  scalarChannel_ = vectorChannel_ = nullptr;
  scalarProperty_ = vectorProperty_ = stateProperty_ = nullptr;
  if (!iBase::ResolveLinks(flags)) return false;
  BaseObject* source = LinkedObject(*this, kParamChannel);
  if (!source) return false;
  const LONG mode = handle_.GetLong(kParamMode, kModeScalar);
  iFluidStepOwner* solver = FindSolver(scene_, source);
  scalarChannel_ = FindScalarChannel(scene_, source);
  // The mode matters only for a solver; a linked channel resolves in any mode. For a solver, mode
  // 0 fills the scalar pointer, mode 2 the vector pointer, and mode 1 neither, which makes the
  // resolve fail below.
  if (!scalarChannel_ && solver && mode == kModeScalar) scalarChannel_ = solver->GetDivergenceSource();
  vectorChannel_ = FindVectorChannel(scene_, source);
  if (!vectorChannel_ && solver && mode == kModeVelocity) vectorChannel_ = solver->GetVelocityChannel();
  if (!scalarChannel_ && !vectorChannel_) return false;
  BaseObject* property = LinkedObject(*this, kParamProperty);
  // The channel alone is enough for success. A property link that matches none of the three kinds
  // just leaves their pointers null.
  if (!property) return true;
  scalarProperty_ = FindScalarPropertyObject(scene_, property);
  vectorProperty_ = FindVectorPropertyObject(scene_, property);
  stateProperty_ = FindBoolPropertyObject(scene_, property);
  return true;
}

void ChannelValue::ReleaseLinks() {
  scalarChannel_ = vectorChannel_ = nullptr;
  scalarProperty_ = vectorProperty_ = stateProperty_ = nullptr;
  iBase::ReleaseLinks();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
