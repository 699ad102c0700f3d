#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

iProperty::iProperty(BaseObject* host, TolumScene* scene) : handler_(host), scene_(scene) {
  if (host) name_ = host->GetName();
}

iProperty::iProperty(const iProperty& other) = default;

iProperty& iProperty::operator=(const iProperty& other) {
  if (this == &other) return *this;
  handler_ = other.handler_;
  name_ = other.name_;
  scene_ = other.scene_;
  propertyId = other.propertyId;
  return *this;
}

iProperty::~iProperty() = default;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
