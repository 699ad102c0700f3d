// The host's own particle system: a library and a document scene hook of the same id, whose
// particles belong to particle-group objects. Present in a process once the host program (or a
// test) installs it; every document then carries the scene hook.
//
//   C4DLibrary* cache = nullptr;
//   auto* lib = static_cast<HostParticleSystemLibrary*>(CheckLib(ID_HOST_PARTICLE_SYSTEM, 0, &cache));
//   BaseSceneHook* sys = doc->FindSceneHook(ID_HOST_PARTICLE_SYSTEM);
//   for (HostParticleIterator it = lib->group->First(sys, group); it != lib->group->End(sys, group);
//        it = lib->iteration->Next(sys, it)) {
//     const LONG id = lib->iteration->Id(sys, it);
//     if (lib->system->Alive(sys, id)) Use(lib->system->GetPosition(sys, id));
//   }
//
// A particle is made with Alloc, given its values and its group, and counts once Commit ran; it
// ends when its life is set to zero or less (SetLife). Ids are never reused. Every entry answers
// neutrally (zero, -1, the end iterator) for a system that is not the hook, an unknown id or a
// group that is no particle group.
#pragma once

#include "host/base_document.h"
#include "host/base_object.h"
#include "host/base_time.h"
#include "host/resources.h"

constexpr LONG ID_HOST_PARTICLE_SYSTEM = 1001428;  // the library and the scene hook
constexpr LONG Ohostparticlegroup = 1001381;       // a group of the system's particles

// Particles a system holds at most; Alloc answers -1 beyond.
constexpr LONG HOST_PARTICLES_MAX = 4000000;

// A place in one group's walk; equal iterators are the same place of the same group.
struct HostParticleIterator {
  ULLONG group = 0;  // the group object's unique id
  LONG at = 0;       // a particle id, or the system's count at the end
  friend bool operator==(const HostParticleIterator&, const HostParticleIterator&) = default;
};

// Rotation of a particle: unit axis and angle (radians).
struct HostParticleRotation {
  Real x = 0.0, y = 0.0, z = 0.0, w = 0.0;
};

struct HostParticleSystemTable {
  LONG (*Alloc)(BaseSceneHook* sys);  // a new particle's id, or -1
  LONG (*Alive)(BaseSceneHook* sys, LONG id);  // 1 for a committed particle that has not ended
  Vector (*GetPosition)(BaseSceneHook* sys, LONG id);
  Vector (*GetVelocity)(BaseSceneHook* sys, LONG id);
  Real (*GetMass)(BaseSceneHook* sys, LONG id);
  HostParticleRotation (*GetRotation)(BaseSceneHook* sys, LONG id);
  Real (*GetSize)(BaseSceneHook* sys, LONG id);
  Vector (*GetColor)(BaseSceneHook* sys, LONG id);
  BaseTime (*GetBirth)(BaseSceneHook* sys, LONG id);  // when it was born
  BaseTime (*GetTime)(BaseSceneHook* sys, LONG id);   // its clock: birth plus the time it has lived
  Real (*GetUser)(BaseSceneHook* sys, LONG id);       // a value the system keeps for its owner
  void (*SetPosition)(BaseSceneHook* sys, LONG id, const Vector& p);
  void (*SetVelocity)(BaseSceneHook* sys, LONG id, const Vector& v);
  void (*SetMass)(BaseSceneHook* sys, LONG id, Real mass);
  void (*SetBirth)(BaseSceneHook* sys, LONG id, const BaseTime& t);
  // The time it has lived: its clock becomes birth + t; zero or less ends it.
  void (*SetLife)(BaseSceneHook* sys, LONG id, const BaseTime& t);
  void (*SetGroup)(BaseSceneHook* sys, LONG id, BaseObject* group);  // a particle-group object
  void (*SetSize)(BaseSceneHook* sys, LONG id, Real radius);
  void (*SetAlignment)(BaseSceneHook* sys, LONG id, const Matrix& m);  // axes of its rotation
  void (*SetUser)(BaseSceneHook* sys, LONG id, Real value);
  void (*Commit)(BaseSceneHook* sys, LONG id);  // the particle counts from now on
  // Its age, kept apart from its clock: zero when made, changed only by SetAge.
  BaseTime (*GetAge)(BaseSceneHook* sys, LONG id);
  void (*SetAge)(BaseSceneHook* sys, LONG id, const BaseTime& t);
  // Tells the system that a batch of changes is done.
  void (*Update)(BaseSceneHook* sys);
};

struct HostParticleGroupTable {
  HostParticleIterator (*First)(BaseSceneHook* sys, BaseObject* group);
  HostParticleIterator (*End)(BaseSceneHook* sys, BaseObject* group);
};

struct HostParticleIterationTable {
  LONG (*Id)(BaseSceneHook* sys, const HostParticleIterator& it);  // -1 at the end
  HostParticleIterator (*Next)(BaseSceneHook* sys, const HostParticleIterator& it);
};

struct HostParticleSystemLibrary : C4DLibrary {
  const HostParticleSystemTable* system;
  const HostParticleGroupTable* group;
  const HostParticleIterationTable* iteration;
};

namespace hostimpl {

// Registers the group object and the scene hook and publishes the library; once is enough.
void InstallHostParticleSystem();

// The stored particle, for tests that set what the entries cannot (rotation, colour); nullptr for
// an unknown id or a node that is not the system's hook.
struct HostParticleRecord {
  ULLONG group = 0;  // the group object's unique id, 0 for none
  Bool committed = FALSE;
  Bool ended = FALSE;
  Vector position, velocity, color;
  Real mass = 1.0, size = 1.0, user = 0.0;
  HostParticleRotation rotation;
  Matrix alignment;
  BaseTime birth, time, age;
};
HostParticleRecord* HostParticle(BaseSceneHook* sys, LONG id);
// Particles the system holds, ended ones included.
LONG HostParticleCount(BaseSceneHook* sys);
// How often Update was called on the hook.
LONG HostParticleUpdates(BaseSceneHook* sys);

}  // namespace hostimpl
