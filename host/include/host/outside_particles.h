// The record of the outside particle library (1029633), which another plug-in may publish for the
// particle objects it makes (type 1027133). The host has no such library of its own; tests install
// a fake (`hostkit/outside_particles.h`).
//
//   C4DLibrary* cache = nullptr;
//   Bool mismatch = FALSE;
//   const OutsideParticleLibrary* lib = FindOutsideParticleLibrary(&cache, &mismatch);
//   if (lib && lib->First && lib->Next && lib->Count)
//     for (OutsideParticle* p = lib->First(op); p; p = lib->Next(op, p)) ...   // cap the walk
//
// A reader trusts nothing of it beyond its record: it checks the version and the record's size
// before it reads an entry, takes a missing entry as absent, and caps every walk by Count (the
// chain may be longer than it says, loop, or change while it is walked).
#pragma once

#include "host/base_object.h"
#include "host/resources.h"

constexpr LONG LIBRARY_OUTSIDE_PARTICLES = 1029633;
constexpr LONG Ooutsideparticles = 1027133;  // an object whose particles the library serves
constexpr LONG OUTSIDE_PARTICLES_VERSION = 1;

struct OutsideParticle;  // a particle of the library: only ever handed back to it

struct OutsideParticleLibrary : C4DLibrary {
  // The walk: the object's first live particle, the one after `p`; nullptr ends.
  OutsideParticle* (*First)(BaseObject* op);
  OutsideParticle* (*Next)(BaseObject* op, OutsideParticle* p);
  LONG (*Count)(BaseObject* op);  // live particles of the object

  Vector (*GetVelocity)(OutsideParticle* p);
  Vector (*GetPosition)(OutsideParticle* p);
  Real (*GetTime)(OutsideParticle* p);       // its clock, seconds
  Real (*GetStartTime)(OutsideParticle* p);  // its clock when it was made, seconds
  Vector (*GetColor)(OutsideParticle* p);
  Real (*GetMass)(OutsideParticle* p);
  Real (*GetRadius)(OutsideParticle* p);
  Real (*GetBirth)(OutsideParticle* p);
  Real (*GetDensity)(OutsideParticle* p);

  OutsideParticle* (*Add)(BaseObject* op);  // a new live particle at the end of the walk
  void (*End)(OutsideParticle* p, Real time);
  void (*SetPosition)(OutsideParticle* p, const Vector& v);
  void (*SetVelocity)(OutsideParticle* p, const Vector& v);
  void (*SetAge)(OutsideParticle* p, Real seconds);
  void (*SetColor)(OutsideParticle* p, const Vector& v);
  void (*SetRadius)(OutsideParticle* p, Real r);
  void (*SetMass)(OutsideParticle* p, Real m);
  void (*SetSpeed)(OutsideParticle* p, Real s);
  // A value the caller tags the particle with: an id, a text and a number.
  void (*SetData)(OutsideParticle* p, LONG id, const char* text, LONG value);
  // The value of the last tag of that id: TRUE and *value, or FALSE when it carries none.
  Bool (*GetData)(OutsideParticle* p, LONG id, LONG* value);
  void (*ClearData)(OutsideParticle* p, LONG id);  // drops every tag of that id
  // How long it is to live in all, seconds; apart from its clock.
  Real (*GetLife)(OutsideParticle* p);
  void (*SetLife)(OutsideParticle* p, Real seconds);
};

// The library when it is installed with this version and exactly this record; nullptr otherwise.
// `*mismatch` (when given) tells a library that is there but of another version or size.
inline const OutsideParticleLibrary* FindOutsideParticleLibrary(C4DLibrary** cache, Bool* mismatch) {
  if (mismatch) *mismatch = FALSE;
  C4DLibrary* lib = CheckLib(LIBRARY_OUTSIDE_PARTICLES, 0, cache);
  if (!lib) return nullptr;
  if (lib->version != OUTSIDE_PARTICLES_VERSION || lib->size != LONG(sizeof(OutsideParticleLibrary))) {
    if (mismatch) *mismatch = TRUE;
    return nullptr;
  }
  return static_cast<const OutsideParticleLibrary*>(lib);
}
