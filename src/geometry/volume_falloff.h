// The "[Falloff] Volume": weighs effectors and other falloff users by a simulation volume. A point's
// weight is its distance to the volume's surface over the volume's deepest interior distance: 0 on
// the surface, 1 at the deepest point, growing outside in the same unit (points outside are left
// alone while "inside only" is on).
//
//   FalloffDataData data;                      // the host's record
//   C4D_VolumeFalloff_Object f;
//   f.Init(bc);
//   if (f.InitFalloff(bc, data)) f.Sample(p, data, &weight);
#pragma once

#include "core/grid_space.h"
#include "host/falloff.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class TolumScene;
class VolumeBase;

class C4D_VolumeFalloff_Object : public FalloffData {
 public:
  enum : LONG {
    kParamVolume = 5200,
    kParamMatrixSource = 5201,  // 1: the linked object's matrix, 2: the volume's source mesh
    kParamInsideOnly = 5202,
  };

  Bool Init(BaseContainer* bc) override;
  // Binds the volume of the object linked in the active document; true when one was bound.
  Bool InitFalloff(BaseContainer* bc, FalloffDataData& data) override;
  void Sample(const Vector& p, const FalloffDataData& data, Real* result) override;
  void FreeFalloff(FalloffDataData& data) override { volume_ = nullptr; }
  // The host's shape, size, scale and function entries are hidden.
  Bool GetDVisible(LONG id) override;

  // InitFalloff once the link's scene is known.
  bool Bind(TolumScene* scene, BaseObject* link, const BaseContainer& bc, FalloffDataData& data);
  const VolumeBase* GetVolume() const { return volume_; }

 private:
  const VolumeBase* volume_ = nullptr;
  GridSpace placement_;
  double positionScale_ = 1.0;
  bool insideOnly_ = true;
};

FalloffData* AllocVolumeFalloff();

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
