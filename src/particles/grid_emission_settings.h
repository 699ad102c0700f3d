// @brief Settings of grid emitters ("Settings::Grid Emission", category 10): how much a grid
// emitter writes into a channel's cells and how. The emission handler reads the mode, the
// interpolate switch and the cap object; the emitter reads the rest (amount, time window,
// weighting).
//
//   settings.ReadParameters(0);
//   settings.ResolveLinks(0);          // time window 1004, cap 1003, value object 1002
//   double amount = settings.GetAmount();
//   ...
//   settings.ReleaseLinks();
//
// An emitter may embed one without a host object: it then adds and interpolates.
#pragma once

#include <cstdint>

#include "core/engine_object.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;
class EmissionRate;

// Write modes of grid emission.
enum : std::int32_t {
  kEmissionModeAdd = 0,
  kEmissionModeReplace = 1,
  kEmissionModeAddUpToLimit = 2,
};

class GridEmissionSettings : public iEmissionSettings {
 public:
  enum : LONG {
    kParamWriteMode = 1000,
    kParamPerSubstep = 1001,
    kParamCapValue = 1003,
    kParamTimeWindow = 1004,
    kParamWeightCurve = 1005,
    kParamWeightMode = 1006,
    kParamInterpolate = 1012,
    kParamValue = 1013,
    kParamVectorValue = 1014,
  };

  GridEmissionSettings() = default;
  GridEmissionSettings(BaseObject* host, TolumScene* scene) : iEmissionSettings(host, scene) {}
  // Every field, the links included.
  GridEmissionSettings(const GridEmissionSettings& other);
  GridEmissionSettings& operator=(const GridEmissionSettings& other);
  ~GridEmissionSettings() override;

  int GetTypeId() const override { return kTypeGridEmissionSettings; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x40; }
  // 1000, 1001, 1006, 1005, 1012, 1013, 1014. False without a host object.
  bool ReadParameters(int flags) override;
  // The linked value object (1002), then the time window (1004, category 11) and the cap (1003,
  // category 10). False without a host object.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty also when the time window or the cap is.
  void SyncDirtyState() override;
  iBase* Clone() const override { return CloneAs(*this); }

  // The scalar amount: the linked value object's value when one is linked, else `value`.
  double GetAmount() const;
  // The linked value object (link 1002) as resolved: an `EmissionRate`, or linked settings.
  iBase* GetValueObject() const { return valueObject_; }

  Duration* timeWindow = nullptr;  // not owned
  EmissionRate* capValue = nullptr;  // not owned
  double value = 1.0;
  Vec3D<double> vectorValue{1.0, 1.0, 1.0};
  std::int32_t writeMode = kEmissionModeAdd;
  bool perSubstep = false;
  std::int32_t weightMode = 0;
  const SplineData* weightCurve = nullptr;  // the host's
  bool interpolate = true;

 private:
  iBase* valueObject_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
