// @brief "[Particle Force] Fluid Velocity" (`C4D_GridParticleForce_Object`, 1300086): a host particle
// modifier, not a simulation node. Each time the host moves its particles it carries them with the
// velocity of the fluid container linked in 2000, weighted by its falloff; another particle system
// asks for the same through message 1018952, which hands out the callback record whose third field
// is `GridParticleForceExternal`.
//
//   ExternalForceRequest request;
//   force->Message(MSG_PARTICLE_EXTERNALFORCE, &request);
//   auto* callbacks = static_cast<GridParticleForceCallbacks*>(request.callbacks);
//   callbacks->external(doc, force, nullptr, nullptr, nullptr, velocities, nullptr, positions, n,
//                       nullptr, nullptr, t0, t1);
#pragma once

#include "forces/fluid_velocity_particles.h"
#include "host/falloff.h"
#include "host/host.h"
#include "nodebase/api/tl_plugin_records.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class C4D_GridParticleForce_Object : public ObjectData {
 public:
  enum : LONG {
    kParamContainer = 2000,
    kParamStrength = 2001,
    kParamSurface = 2002,
    kParamKeep = 2003,
    kParamGravity = 2004,
    kParamTimeStep = 2005,
    kParamCustomStep = 2006,
    kParamUnapplied = 2007,
    kParamContainerLink = 2008,
    kParamContainerSize = 1010,  // the container's own
  };

  ~C4D_GridParticleForce_Object() override;
  Bool Init(GeListNode* node) override;
  void Free(GeListNode* node) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
  void GetDimension(BaseObject* op, Vector* mp, Vector* rad) override;
  void ModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, LONG pcnt, Real diff) override;

  const QUARN_API::GridParticleForceCallbacks& GetCallbacks() const { return callbacks_; }

 private:
  FalloffService* falloff_ = nullptr;
  QUARN_API::GridParticleForceCallbacks callbacks_{nullptr, nullptr, nullptr};
};

// The object's settings: strength 2001, the liquid's 2002 to 2004 and 2007, and the time step by
// 2005 (0 the scene's, 1 the host's particle step, 2 parameter 2006).
FluidVelocitySettings ReadFluidVelocitySettings(const BaseContainer& bc, Real particleStep, double sceneStep);

// The external entry: the gas trace of each of `count` document positions over [start, end] added,
// in document units times 2001, to the matching velocity. FALSE without a linked container with a
// ready solver in a scene of the document.
Bool GridParticleForceExternal(BaseDocument* doc, BaseObject* force, void*, void*, void*, Vector* velocities, void*,
                               const Vector* positions, LONG count, void*, void*, Real start, Real end);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
