/*
 * Copies pipeline nodes with their particles and lets emission settings follow a linked settings
 * object. The link is held only between ResolveLinks and ReleaseLinks; a sync outside that span
 * sees the object's own changes alone.
 */
#include "core/engine_object.h"

#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

iObject::iObject() : particles_(nullptr, nullptr) {}

iObject::iObject(BaseObject* host, TolumScene* scene) : iBase(host, scene), particles_(host, scene) {}

void iObject::CopyFrom(const iBase& other) {
  iBase::operator=(other);
  if (const auto* node = dynamic_cast<const iObject*>(&other); node && node != this) particles_ = node->particles_;
}

iEmissionSettings& iEmissionSettings::operator=(const iEmissionSettings& other) {
  iBase::operator=(other);
  linked_ = nullptr;
  return *this;
}

bool iEmissionSettings::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  // Cleared first, so a missing scene or a failed lookup leaves no old pointer.
  linked_ = nullptr;
  if (!scene_) return true;
  BaseList2D* node = handle_.GetLink(kParamLinkedSettings, scene_->GetDocument());
  if (node && node->IsInstanceOf(Obase)) {
    iBase* found = scene_->FindObject(node, kCategoryEmission, kDataBitAny, kDataBitAny, kTypeAny);
    linked_ = dynamic_cast<iEmissionSettings*>(found);
  }
  return true;
}

void iEmissionSettings::ReleaseLinks() {
  linked_ = nullptr;
  iBase::ReleaseLinks();
}

void iEmissionSettings::SyncDirtyState() {
  iBase::SyncDirtyState();
  // The linked object must sync first, or its change is missed this frame.
  if (!IsDirty() && linked_ && linked_->IsDirty()) MarkDirty(false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
