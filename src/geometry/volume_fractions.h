// @brief Solid volume fractions derived from a volume (`Grid_VolumeFractions`): the member every
// volume embeds so that the fluid solvers can ask how much of each cell face the solid covers.
//
// The owning volume drives it through its own pipeline calls:
//
//   fractions.ReadParameters(0);        // second settings word 2, complement flag cleared
//   fractions.SetComplement(true);      // the volume stores one minus each fraction
//   fractions.AddSideMask(3);           // both x sides
//   fractions.SetOwner(&volume);        // between the volume's ResolveLinks and ReleaseLinks
//
// The fraction channels themselves are engine objects owned by the member, one per (axis, kind);
// Reset and FreeData reach every one of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "core/engine_object.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iVolume;

class Grid_VolumeFractions : public iObject {
 public:
  // Side mask bits.
  enum : ULONG {
    kSideMinusX = 1,
    kSidePlusX = 2,
    kSidePlusY = 4,
    kSideMinusY = 8,
    kSideMinusZ = 16,
    kSidePlusZ = 32,
  };

  // (axis, kind) of a fraction channel.
  using FractionKey = std::pair<std::int32_t, std::int32_t>;
  // Fraction channels are engine objects the member owns outright.
  struct ChannelDeleter {
    void operator()(iBase* channel) const { delete channel; }
  };
  using FractionChannel = std::unique_ptr<iBase, ChannelDeleter>;
  using FractionMap = std::map<FractionKey, FractionChannel>;

  Grid_VolumeFractions();
  Grid_VolumeFractions(BaseObject* host, TolumScene* scene);
  // Owner, settings words and a copy of every fraction channel (a channel that cannot be copied
  // is left out).
  Grid_VolumeFractions(const Grid_VolumeFractions& other);
  Grid_VolumeFractions& operator=(const Grid_VolumeFractions& other);
  ~Grid_VolumeFractions() override;

  void Reset() override;
  // With `all` the base's FreeData first; then every channel's FreeData(all); the map ends empty.
  void FreeData(bool all) override;
  // Second settings word 2, complement flag cleared; the host object is not read.
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  // Forgets the owner.
  void ReleaseLinks() override;
  iBase* Clone() const override { return CloneAs(*this); }

  iVolume* GetOwner() const { return owner_; }
  void SetOwner(iVolume* owner) { owner_ = owner; }
  ULONG GetMode() const { return mode_; }
  void SetMode(ULONG mode) { mode_ = mode; }
  ULONG GetSideMask() const { return sideMask_; }
  void AddSideMask(ULONG bits) { sideMask_ |= bits; }
  bool IsComplement() const { return complement_; }
  void SetComplement(bool on) { complement_ = on; }
  ULONG GetSettings() const { return settings_; }

  FractionMap& GetFractionMap() { return fractions_; }
  const FractionMap& GetFractionMap() const { return fractions_; }
  // The channel under (axis, kind), or null.
  iBase* GetFractionChannel(std::int32_t axis, std::int32_t kind) const;

 private:
  void CopyFields(const Grid_VolumeFractions& other);

  iVolume* owner_ = nullptr;
  ULONG mode_ = 0;
  ULONG sideMask_ = 0;
  bool complement_ = false;
  ULONG settings_ = 0;
  FractionMap fractions_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
