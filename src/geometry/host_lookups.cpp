/*
 * Walks from each render object's source up its cache parents to find what stems from a host
 * object, and fetches the particle system's scene hook by id, checking its type.
 */
#include "geometry/host_lookups.h"

LONG HostParticleSystemPresent = 0;
C4DLibrary* HostParticleLibrary = nullptr;

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {
// Cache parents nest as deep as generators do; a longer chain is taken as broken.
constexpr int kMaxCacheDepth = 4096;
}  // namespace

const RayObject* FindRenderObject(const VolumeData* render, const BaseObject* object) {
  if (!render || !object) return nullptr;
  for (LONG i = 0; i < render->GetObjCount(); ++i) {
    const RayObject* ro = render->GetObj(i);
    if (!ro || !ro->link) continue;
    int depth = 0;
    // The walk begins at the link itself, so a direct source matches at depth 0.
    for (const BaseObject* s = ro->link; s && depth <= kMaxCacheDepth; s = s->GetCacheParent(), ++depth)
      if (s == object) return ro;
  }
  return nullptr;
}

BaseSceneHook* FindHostParticleSystemHook(BaseDocument* document) {
  if (!document) return nullptr;
  BaseSceneHook* hook = document->FindSceneHook(ID_HOST_PARTICLE_SYSTEM);
  return hook && hook->GetType() == ID_HOST_PARTICLE_SYSTEM ? hook : nullptr;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
