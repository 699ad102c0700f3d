// @brief The particle group: one particle factory per particle type 0 to 3. Every `iObject` owns
// one; as a scene object of its own (category 6, type 72) it holds a simulation's particles.
//
// What is here is what the object model and the scene need of it so far: construction with a
// host object and scene, deep copies, the factories and the live count the scene reports.
//
//   const ParticleFactory* f = group.GetFactoryConst(2);   // liquid particles
//   LONG live = f ? f->LiveCount() : 0;
#pragma once

#include <vector>

#include "core/engine_base.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class TolumParticle {
 public:
  TolumParticle() = default;

  LONG id = -1;  // unset
};

// The particles of one type: cells of slots (a slot holds a particle or nothing), one free-slot
// count per cell, and the id the next new particle gets. Owns its particles.
struct ParticleFactory {
  ParticleFactory();
  ParticleFactory(const ParticleFactory& other);
  ParticleFactory& operator=(const ParticleFactory& other);
  ~ParticleFactory();

  // The first cell's slots less its free count; 0 without cells.
  LONG LiveCount() const;
  // Deletes every particle and empties the slots.
  void DeleteParticles();

  std::vector<std::vector<TolumParticle*>> cells;
  std::vector<LONG> freeSlots;
  LONG nextId = 0;
};

class ParticleGroup : public iBase {
 public:
  static constexpr LONG kParticleTypes = 4;

  ParticleGroup(BaseObject* host, TolumScene* scene);
  // Copies every factory with new particle objects.
  ParticleGroup(const ParticleGroup& other) = default;
  // The destination's particles are released first.
  ParticleGroup& operator=(const ParticleGroup& other) = default;
  ~ParticleGroup() override = default;

  int GetTypeId() const override { return kTypeParticleGroup; }
  int GetCategory() const override { return kCategoryParticle; }
  iBase* Clone() const override { return CloneAs(*this); }

  // Null for a type outside 0 to 3.
  ParticleFactory* GetFactory(LONG type);
  const ParticleFactory* GetFactoryConst(LONG type) const;

 private:
  ParticleFactory factories_[kParticleTypes];
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
