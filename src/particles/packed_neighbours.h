// Neighbour lists of a substep and packed copies of what the neighbour loops read, by particle
// index. Storage is kept between substeps: the lists of 10^5 particles allocated afresh each time
// cost more in page faults than the loops that read them.
//
//   NeighbourLists lists;
//   lists.Reset(n, workers);                       // once per substep
//   lists.Begin(i, worker); lists.Add(worker, {j, flags}); lists.End(i, worker, found);
//   for (const NeighbourRef& r : lists.Of(i)) ...
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/vec3d.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

struct NeighbourRef {
  std::int32_t index;
  std::uint32_t flags;
};

// Each writer appends to its own chunk, so the workers of a pass need no lock; a particle's list
// is a run of one chunk.
class NeighbourLists {
 public:
  static constexpr std::uint32_t kCoincident = 1;  // at distance 0 when the list was made
  static constexpr std::uint32_t kSelf = 2;        // the particle itself

  void Reset(std::int32_t particles, std::int32_t chunks) {
    if (chunks_.size() < std::size_t(chunks)) chunks_.resize(std::size_t(chunks));
    for (auto& c : chunks_) c.clear();
    runs_.assign(std::size_t(particles), Run{});
  }
  void Begin(std::int32_t i, std::int32_t chunk) {
    Run& r = runs_[std::size_t(i)];
    r.chunk = std::uint32_t(chunk);
    r.offset = std::uint32_t(chunks_[std::size_t(chunk)].size());
  }
  void Add(std::int32_t chunk, NeighbourRef n) { chunks_[std::size_t(chunk)].push_back(n); }
  // `found` counts every answer of the query, the kept ones and the ones left out.
  void End(std::int32_t i, std::int32_t chunk, std::int32_t found) {
    Run& r = runs_[std::size_t(i)];
    r.count = std::uint32_t(chunks_[std::size_t(chunk)].size()) - r.offset;
    r.found = std::uint32_t(found);
  }
  std::span<const NeighbourRef> Of(std::int32_t i) const {
    const Run& r = runs_[std::size_t(i)];
    if (r.count == 0) return {};
    return {chunks_[r.chunk].data() + r.offset, r.count};
  }
  std::int32_t Found(std::int32_t i) const { return std::int32_t(runs_[std::size_t(i)].found); }

 private:
  struct Run {
    std::uint32_t chunk = 0, offset = 0, count = 0, found = 0;
  };
  std::vector<std::vector<NeighbourRef>> chunks_;
  std::vector<Run> runs_;
};

// Positions, velocities and masses of a particle range by index, for loops that read them of
// every neighbour. `packed` tells which entries hold a copy: 0 none (read the particle), 1 a
// particle, 2 a missing particle.
struct PackedParticles {
  static constexpr std::uint8_t kUnpacked = 0, kPresent = 1, kMissing = 2;
  std::vector<Vec3D<double>> position;
  std::vector<Vec3D<double>> velocity;
  std::vector<double> mass;
  std::vector<std::uint8_t> packed;

  // An index past the copy reads as unpacked.
  std::uint8_t StateOf(std::size_t j) const { return j < packed.size() ? packed[j] : kUnpacked; }
  // Every entry unpacked; storage is kept.
  void Reset(std::size_t n, bool velocities, bool masses) {
    position.resize(n);
    if (velocities) velocity.resize(n);
    if (masses) mass.resize(n);
    packed.assign(n, kUnpacked);
  }
  // Entry k from `p`: its position, and its velocity and mass where the copy holds them; missing
  // for no particle. An index past the copy is left alone.
  void Store(std::size_t k, const TolumParticle* p) {
    if (k >= packed.size()) return;
    if (!p) {
      packed[k] = kMissing;
      return;
    }
    position[k] = p->position;
    if (k < velocity.size()) velocity[k] = p->velocity;
    if (k < mass.size()) mass[k] = p->GetScalar(1.0, ParticlePropertyId::Mass);
    packed[k] = kPresent;
  }
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
