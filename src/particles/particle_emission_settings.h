// @brief Settings of particle emitters ("Settings::Particle Emission", category 10, type 11): how
// many particles an emitter creates per substep, in which time window, with which jitter, and the
// direction source that gives new vorticity-type particles their vorticity.
//
//   settings->ReadParameters(0);
//   settings->ResolveLinks(0);        // value object 1001, direction source 1005, window 1002
//   double factor = 1.0;
//   if (settings->WindowFactor(now, factor)) {
//     std::int32_t n = settings->ParticlesPerSubstep(step);
//     ...
//   }
//   settings->ReleaseLinks();
#pragma once

#include <cstdint>

#include "core/engine_object.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;

class ParticleEmissionSettings : public iEmissionSettings {
 public:
  enum : LONG {
    kParamPerSubstep = 1000,
    kParamValueObject = 1001,
    kParamTimeWindow = 1002,
    kParamCurve = 1003,
    kParamCount = 1004,
    kParamDirectionSource = 1005,
    kParamJitter = 1006,
  };

  ParticleEmissionSettings() = default;
  ParticleEmissionSettings(BaseObject* host, TolumScene* scene) : iEmissionSettings(host, scene) {}
  // Every field, the links included.
  ParticleEmissionSettings(const ParticleEmissionSettings& other);
  ParticleEmissionSettings& operator=(const ParticleEmissionSettings& other);
  ~ParticleEmissionSettings() override;

  int GetTypeId() const override { return kTypeParticleEmissionSettings; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  // 1006, 1000, 1004, 1003. False without a host object.
  bool ReadParameters(int flags) override;
  // The value object of 1001 (not 1002), the direction source of 1005 and the window of 1002.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // With a value object: dirty also when it, the direction source or the window is.
  void SyncDirtyState() override;
  iBase* Clone() const override { return CloneAs(*this); }

  // False when an enabled window reports `now` outside; otherwise `factor` is the window's (left
  // as it was without a window).
  bool WindowFactor(double now, double& factor) const;
  // The value object's count when one is linked, else `count`; per second unless per substep,
  // then times the step and truncated toward zero (no fraction is carried over).
  std::int32_t ParticlesPerSubstep(double step) const;
  // The value object of link 1001: an `EmissionRate`, or other settings.
  iBase* GetValueObject() const { return valueObject_; }

  Duration* timeWindow = nullptr;      // not owned
  iBase* directionSource = nullptr;    // not owned; category 11, an alignment vector
  std::int32_t count = 1;
  bool perSubstep = false;
  const SplineData* curve = nullptr;   // the host's; kept, read by no emitter
  double jitter = 1.0;                 // in cell sizes; the read default is 0

 private:
  iBase* valueObject_ = nullptr;  // not owned
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
