#include "channels/channel_pair.h"

#include "core/scene.h"
#include "particles/grid_emission_settings.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

bool ChannelPair::ResolveLinks(int flags) {
  channel_ = nullptr;
  settings_ = nullptr;
  if (!iBase::ResolveLinks(flags)) return false;
  if (!scene_) return true;
  BaseDocument* doc = scene_->GetDocument();
  BaseList2D* target = handle_.GetLink(kParamChannel, doc);
  if (target && target->IsInstanceOf(Obase)) {
    // A solver stands for the channel it holds.
    channel_ = scene_->FindObject(target, kCategoryChannel, kDataBitAny, kDataBitAny, kTypeAny);
    if (!channel_) channel_ = scene_->FindObject(target, kCategorySolver, kDataBitAny, kDataBitAny, kTypeAny);
  }
  BaseList2D* settings = handle_.GetLink(kParamSettings, doc);
  if (settings && settings->IsInstanceOf(Obase))
    settings_ = dynamic_cast<GridEmissionSettings*>(
        scene_->FindObject(settings, kCategoryEmission, kDataBitAny, kDataBitAny, kTypeGridEmissionSettings));
  return true;
}

void ChannelPair::ReleaseLinks() {
  channel_ = nullptr;
  settings_ = nullptr;
  iBase::ReleaseLinks();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
