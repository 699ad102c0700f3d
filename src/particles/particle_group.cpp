#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

ParticleFactory::ParticleFactory() : cells(1), freeSlots(1, 0) {}

ParticleFactory::ParticleFactory(const ParticleFactory& other) { *this = other; }

ParticleFactory& ParticleFactory::operator=(const ParticleFactory& other) {
  if (this == &other) return *this;
  DeleteParticles();
  // Copy into a fresh set first, so a failed allocation leaves this factory empty, not shared.
  std::vector<std::vector<TolumParticle*>> copy(other.cells.size());
  try {
    for (std::size_t c = 0; c < other.cells.size(); ++c) {
      copy[c].reserve(other.cells[c].size());
      for (const TolumParticle* p : other.cells[c]) copy[c].push_back(p ? new TolumParticle(*p) : nullptr);
    }
  } catch (...) {
    for (auto& cell : copy)
      for (TolumParticle* p : cell) delete p;
    throw;
  }
  cells = std::move(copy);
  freeSlots = other.freeSlots;
  nextId = other.nextId;
  return *this;
}

ParticleFactory::~ParticleFactory() { DeleteParticles(); }

LONG ParticleFactory::LiveCount() const {
  if (cells.empty()) return 0;
  LONG slots = LONG(cells.front().size());
  return slots - (freeSlots.empty() ? 0 : freeSlots.front());
}

void ParticleFactory::DeleteParticles() {
  for (auto& cell : cells)
    for (TolumParticle*& p : cell) {
      delete p;
      p = nullptr;
    }
}

ParticleGroup::ParticleGroup(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}

ParticleFactory* ParticleGroup::GetFactory(LONG type) {
  return type >= 0 && type < kParticleTypes ? &factories_[type] : nullptr;
}

const ParticleFactory* ParticleGroup::GetFactoryConst(LONG type) const {
  return type >= 0 && type < kParticleTypes ? &factories_[type] : nullptr;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
