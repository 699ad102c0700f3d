// Host particles: the emitter object (Oparticle) and the particle tag (Tparticle) on it that holds
// its particles (made on the emitter's first step). Each pass with animation that reaches a later document time steps every enabled emitter once:
// particles past their lifetime go, new ones are born on the emitter's x-y rectangle moving along
// its z axis, every enabled particle modifier of the document (info OBJECT_PARTICLEMODIFIER, in
// tree order) gets `ModifyParticles` once for the emitter's particles, and the particles move by
// their velocity over the step. An earlier time, or the first pass, starts the emitter empty.
//
//   void ModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, LONG pcnt, Real diff) {
//     for (LONG i = 0; i < pcnt; ++i) {
//       if (!(pp[i].bits & PARTICLEFLAGS_VISIBLE)) continue;
//       ss[i].v += pp[i].v + Vector(0, -9.81, 0) * diff;   // the velocity this modifier wants
//       ss[i].count++;
//     }
//   }
//
// After each modifier a particle whose entry has a count takes the mean of the velocities given
// (ss.v / ss.count) as its new velocity, which the next modifier sees; the others keep theirs.
// Particles are not stored with the document: a loaded or copied document's emitters start empty.
#pragma once

#include <vector>

#include "host/base_object.h"

class NodeData;
namespace hostimpl {
struct ParticleAccess;
}

enum : LONG {
  Oparticle = 5109,  // the emitter
  Tparticle = 5630,  // its particles
  // Emitter parameters.
  PARTICLEOBJECT_RATE = 1000,      // real: particles born per second, 30
  PARTICLEOBJECT_SPEED = 1001,     // real: start speed along the emitter's z axis, 100
  PARTICLEOBJECT_LIFETIME = 1002,  // real: seconds a particle lives, 10; 0 or less: for ever
  PARTICLEOBJECT_SIZEX = 1003,     // real: width of the emitting rectangle, 100
  PARTICLEOBJECT_SIZEY = 1004,     // real: height of the emitting rectangle, 100
  PARTICLEOBJECT_SEED = 1005,      // integer: where on the rectangle particles are born, 0
};

enum : LONG {
  PARTICLEFLAGS_VISIBLE = 1,
  PARTICLEFLAGS_ALIVE = 2,
};

// Births a step may add, and particles an emitter may hold: more is not made.
constexpr LONG PARTICLES_MAX_BIRTHS_PER_STEP = 100000;
constexpr LONG PARTICLES_MAX_COUNT = 1000000;

struct Particle {
  Vector off;   // position (world)
  Vector v;     // velocity (units per second)
  Real t = 0.0; // birth time, seconds after the document's minimum time
  LONG bits = 0;
  LONG id = 0;  // birth number, from 0, on its emitter
  Vector orientation;  // a direction across the flight for modifiers that turn particles; emitters leave it 0
};

// A particle modifier's say on one particle.
struct BaseParticle {
  Vector v;
  LONG count = 0;
};

// What an emitter knows of each of its particles beyond the tag, one record per particle in the
// tag's order: the particle's time (the emitter's last step, seconds after the document's minimum
// time) and the lifetime it was born with (0: for ever).
struct ParticleDetail {
  Real lifetime = 0.0;
  Real time = 0.0;
};

class ParticleTag : public BaseTag {
 public:
  LONG GetParticleCount() const { return LONG(particles_.size()); }
  const Particle* GetParticleR() const { return particles_.data(); }
  Particle* GetParticleW() { return particles_.data(); }

 protected:
  friend struct hostimpl::NodeAccess;
  friend struct hostimpl::ParticleAccess;
  ParticleTag() = default;
  void CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const override;

 private:
  std::vector<Particle> particles_;
  std::vector<ParticleDetail> details_;  // parallel to particles_
  Bool started_ = FALSE;
  Real time_ = 0.0;   // of the last step, seconds
  LLONG births_ = 0;  // particles born so far
};


// The detail records of an emitter for the document it steps in, and their count (the tag's
// particle count); nullptr (count 0) for an object that is no emitter, one of another document, or
// an emitter that has not stepped yet.
const ParticleDetail* GetParticleDetails(BaseObject* emitter, BaseDocument* doc, LONG* count);

// Hands particles to one object's particle-modification slot, as the emitters' step does; FALSE
// (nothing called) for a null object or one whose data is no object data.
Bool CallModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, LONG pcnt, Real diff);

namespace hostimpl {
// The emitter's data: its parameters' defaults.
NodeData* AllocEmitterData();
// Steps every enabled emitter of the document to its time (part of `ExecutePasses`).
void StepParticleEmitters(BaseDocument* doc, BaseThread* bt);
}  // namespace hostimpl
