// @brief Settings of particle emitters ("Settings::Particle Emission"): how new particles are
// emitted. What is here so far is the engine object itself (category 10, type 11) and the
// vorticity rule the emission handler applies to vorticity-type particles.
#pragma once

#include "core/engine_object.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleEmissionSettings : public iEmissionSettings {
 public:
  ParticleEmissionSettings(BaseObject* host, TolumScene* scene) : iEmissionSettings(host, scene) {}

  int GetTypeId() const override { return kTypeParticleEmissionSettings; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x80; }
  iBase* Clone() const override { return CloneAs(*this); }
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
