#include "geometry/volume_fractions.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

Grid_VolumeFractions::Grid_VolumeFractions() = default;

Grid_VolumeFractions::Grid_VolumeFractions(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}

Grid_VolumeFractions::Grid_VolumeFractions(const Grid_VolumeFractions& other) : iObject(other) { CopyFields(other); }

Grid_VolumeFractions& Grid_VolumeFractions::operator=(const Grid_VolumeFractions& other) {
  if (this == &other) return *this;
  iObject::operator=(other);
  CopyFields(other);
  return *this;
}

Grid_VolumeFractions::~Grid_VolumeFractions() { FreeData(false); }

void Grid_VolumeFractions::CopyFields(const Grid_VolumeFractions& other) {
  owner_ = other.owner_;
  mode_ = other.mode_;
  sideMask_ = other.sideMask_;
  complement_ = other.complement_;
  settings_ = other.settings_;
  // Each member owns its channels, so a copy gets channels of its own rather than sharing them.
  fractions_.clear();
  for (const auto& [key, channel] : other.fractions_) {
    if (!channel) continue;
    if (iBase* copy = channel->Clone()) fractions_.emplace(key, FractionChannel(copy));
  }
}

void Grid_VolumeFractions::Reset() {
  for (auto& entry : fractions_)
    if (entry.second) entry.second->Reset();
}

void Grid_VolumeFractions::FreeData(bool all) {
  if (all) iBase::FreeData(all);
  for (auto& entry : fractions_)
    if (entry.second) entry.second->FreeData(all);
  fractions_.clear();
}

bool Grid_VolumeFractions::ReadParameters(int flags) {
  settings_ = 2;
  complement_ = false;
  return true;
}

bool Grid_VolumeFractions::ResolveLinks(int flags) { return iBase::ResolveLinks(flags); }

void Grid_VolumeFractions::ReleaseLinks() {
  owner_ = nullptr;
  iBase::ReleaseLinks();
}

iBase* Grid_VolumeFractions::GetFractionChannel(std::int32_t axis, std::int32_t kind) const {
  auto it = fractions_.find(FractionKey(axis, kind));
  return it == fractions_.end() ? nullptr : it->second.get();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
