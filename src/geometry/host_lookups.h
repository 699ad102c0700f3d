// @brief Lookups of host things that several subsystems read: the render object the renderer made
// of a host object, and the document's hook of the host's particle system.
//
//   if (const RayObject* ro = FindRenderObject(vd, generator)) ...   // during a render
//   if (HostParticleSystemPresent && FindHostParticleSystemHook(doc)) ...
#pragma once

#include "host/host.h"
#include "host/host_particle_system.h"
#include "host/render.h"

// 1 when the host's particle system library was found at the last start of activity (plug-in
// message 1000), else 0; readers and converters test it before they call that library.
extern LONG HostParticleSystemPresent;
// The lookup cache of that library.
extern C4DLibrary* HostParticleLibrary;

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The first render object, in the render's order, made from `object` itself or from the cache of
// a generator `object` (found along the source's cache parents); null when none, or for a missing
// argument.
const RayObject* FindRenderObject(const VolumeData* render, const BaseObject* object);

// The document's scene hook of the host particle system, when it is there and of that type.
BaseSceneHook* FindHostParticleSystemHook(BaseDocument* document);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
