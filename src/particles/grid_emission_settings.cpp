/*
 * Keeps a grid emitter's settings in step with its host object. ReadParameters fills the plain
 * values from handle_ and ResolveLinks fills three borrowed pointers, both only once the base has
 * succeeded; ReleaseLinks empties the pointers again. SyncDirtyState passes on changes in the
 * linked objects, and GetAmount lets a linked object override the settings' own value.
 */
#include "particles/grid_emission_settings.h"

#include "core/duration.h"
#include "core/scene.h"
#include "particles/emission_rate.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The engine object of a linked host object in a category, or none.
iBase* FindLinked(TolumScene* scene, C4D_InterfaceHandler& handle, LONG id, LONG category) {
  if (!scene) return nullptr;
  BaseList2D* node = handle.GetLink(id, scene->GetDocument());
  // A link to a node that is not an Obase counts as no link, so callers have a single null case.
  if (!node || !node->IsInstanceOf(Obase)) return nullptr;
  return scene->FindObject(node, category, kDataBitAny, kDataBitAny, kTypeAny);
}

}  // namespace

// The assignment fills the fields, so one left out of operator= would keep its default in the
// copy.
GridEmissionSettings::GridEmissionSettings(const GridEmissionSettings& other) : iEmissionSettings(other) {
  *this = other;
}

GridEmissionSettings& GridEmissionSettings::operator=(const GridEmissionSettings& other) {
  if (this == &other) return *this;
  iEmissionSettings::operator=(other);
  // Links are copied as pointers: both settings then refer to the same targets.
  linked_ = other.linked_;
  timeWindow = other.timeWindow;
  capValue = other.capValue;
  value = other.value;
  vectorValue = other.vectorValue;
  writeMode = other.writeMode;
  perSubstep = other.perSubstep;
  weightMode = other.weightMode;
  weightCurve = other.weightCurve;
  interpolate = other.interpolate;
  valueObject_ = other.valueObject_;
  return *this;
}

GridEmissionSettings::~GridEmissionSettings() {
  weightCurve = nullptr;
}

bool GridEmissionSettings::ReadParameters(int flags) {
  if (!iEmissionSettings::ReadParameters(flags)) return false;
  writeMode = handle_.GetLong(kParamWriteMode, kEmissionModeAdd);
  perSubstep = handle_.GetBool(kParamPerSubstep, false);
  weightMode = handle_.GetLong(kParamWeightMode, 0);
  weightCurve = handle_.GetSpline(kParamWeightCurve);
  interpolate = handle_.GetBool(kParamInterpolate, true);
  value = handle_.GetDouble(kParamValue, 1.0);
  vectorValue = handle_.GetVector(kParamVectorValue, Vec3D<double>{1.0, 1.0, 1.0});
  return true;
}

bool GridEmissionSettings::ResolveLinks(int flags) {
  if (!iEmissionSettings::ResolveLinks(flags)) return false;
  // The value object may be a "Value" node, which the base (settings only) does not keep.
  valueObject_ = FindLinked(scene_, handle_, kParamLinkedSettings, kCategoryEmission);
  // A linked object of another class becomes null in the cast, the same as no link.
  timeWindow = dynamic_cast<Duration*>(FindLinked(scene_, handle_, kParamTimeWindow, kCategorySettings));
  capValue = dynamic_cast<EmissionRate*>(FindLinked(scene_, handle_, kParamCapValue, kCategoryEmission));
  return true;
}

void GridEmissionSettings::ReleaseLinks() {
  iEmissionSettings::ReleaseLinks();
  valueObject_ = nullptr;
  timeWindow = nullptr;
  capValue = nullptr;
}

void GridEmissionSettings::SyncDirtyState() {
  iEmissionSettings::SyncDirtyState();
  if (IsDirty()) return;
  if ((timeWindow && timeWindow->IsDirty()) || (capValue && capValue->IsDirty()) ||
      (valueObject_ && valueObject_->IsDirty()))
    MarkDirty(false);
}

double GridEmissionSettings::GetAmount() const {
  if (const auto* rate = dynamic_cast<const EmissionRate*>(valueObject_)) return rate->scalar;
  // Reads the linked settings' value, not their GetAmount, so links are followed one step only:
  // linked settings with value 2 that themselves link a rate of scalar 5 still give 2.
  if (const auto* settings = dynamic_cast<const GridEmissionSettings*>(valueObject_)) return settings->value;
  return value;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
