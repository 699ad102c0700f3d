// @brief The scene's particle iso-density step (category 4, type 105). Each scene builds one for
// its scene root object and owns it; the scene runs it on its own thread when the domain changes
// or its parameters do.
//
// What is here is the part the scene relies on so far: construction for the root object and the
// two root settings it reads, 1402 (radius) and 1401 (n, giving the weight 1 / (n + 1)).
//
//   ParticleIsoDensity* iso = scene.GetIsoDensity();
//   if (iso && iso->ReadParameters(0)) use(iso->GetRadiusSetting(), iso->GetWeight());
#pragma once

#include "core/engine_object.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleIsoDensity : public iObject {
 public:
  // Scene root parameters.
  static constexpr LONG kParamNeighbourCount = 1401;
  static constexpr LONG kParamRadius = 1402;

  ParticleIsoDensity(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}

  int GetTypeId() const override { return kTypeParticleIsoDensity; }
  int GetCategory() const override { return kCategoryOperator; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;

  double GetRadiusSetting() const { return radiusSetting_; }
  double GetWeight() const { return weight_; }

 private:
  double radiusSetting_ = 2.5;
  double weight_ = 0.5;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
