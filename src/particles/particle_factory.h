// Storage of one particle type of one group: cells of particle pointers over a grid placement, a
// running id counter and a lock for appends from worker threads; plus the emission record emitters
// fill and the handler that turns records into particles.
//
//   ParticleFactory f;
//   f.ResizeCells(1, false);
//   BaseParticleData record;
//   record.position = p;
//   TolumParticle* made = f.Emit(record, 0);  // safe from several workers at once
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <random>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/grid_space.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleEmissionSettings;

// The record from which emitters make particles.
struct BaseParticleData : iBaseParticleData {
  BaseParticleData() = default;
  BaseParticleData(const BaseParticleData&) = default;
  BaseParticleData& operator=(const BaseParticleData&) = default;
  ~BaseParticleData() override = default;

  Vec3D<double> position;
  Vec3D<double> velocity;
  std::uint16_t flags = ParticleFlag::New;
  std::vector<ParticleLink> links;
  std::vector<TolumParticle*> references;
  std::uint8_t extra[2] = {0, 0};
};

// Bounds of a factory's live particles, in cells (measured from the world origin) and in world units.
struct ParticleBounds {
  static constexpr std::int32_t kCellMinStart = 2147483647;
  static constexpr std::int32_t kCellMaxStart = -2147483647;

  void Reset();
  void CopyTo(ParticleBounds& other) const { other = *this; }
  // True while no particle has widened the bounds.
  bool IsEmpty() const { return worldMin[0] > worldMax[0]; }

  std::int32_t cellMin[3] = {kCellMinStart, kCellMinStart, kCellMinStart};
  std::int32_t cellMax[3] = {kCellMaxStart, kCellMaxStart, kCellMaxStart};
  double worldMin[3];
  double worldMax[3];
  double maxRadiusVoxels = 0.0;  // largest particle radius in voxels
  double maxRadius = 0.0;        // radius of that particle
  double factor = 1.0;

  ParticleBounds();
};

using ParticleCell = std::vector<TolumParticle*>;

class ParticleFactory {
 public:
  // The factory owns the particles of its cells. Host nodes and caches read and write these lists
  // directly; a free-slot list shorter than the cell list counts the missing entries as 0.
  std::vector<ParticleCell> cells;
  std::vector<std::int32_t> freeSlots;  // per cell: trailing objects kept for reuse
  std::uint32_t nextId = 0;

  ParticleFactory();
  ParticleFactory(const ParticleFactory&) = delete;
  ParticleFactory& operator=(const ParticleFactory&) = delete;
  virtual ~ParticleFactory();

  // Appends the particle (the factory owns it then) with the next id, or lets a free object of the
  // cell take its data (the caller keeps it). False, without taking it, for null or a missing cell.
  bool AddParticle(TolumParticle*& particle, std::int32_t cell);
  // A new particle made from the record, with the next id; null for a missing cell or when memory
  // runs out. Safe from several threads at once.
  TolumParticle* Emit(const BaseParticleData& record, std::int32_t cell);
  // Appends particles made elsewhere (`ParticleEmissionHandler::MakeParticle`), in their order and
  // with ids in that order, under one lock; free objects of the cell take the first ones' data (and
  // those made ones are destroyed). The list is emptied; false, destroying them, for a missing cell
  // or when memory runs out.
  bool AppendMade(std::vector<TolumParticle*>& made, std::int32_t cell);
  // Per-worker lists of made particles, appended in list order after one growth of the cell for all
  // of them (not one per list); every list ends empty, what no cell took destroyed.
  template <class Lists, class ListOf>
  void AppendStaged(Lists& lists, ListOf listOf, std::int32_t cell) {
    if (ParticleCell* target = GetCell(cell)) {
      std::size_t total = 0;
      for (auto& l : lists) total += listOf(l).size();
      ReserveFor(*target, total);
      for (auto& l : lists)
        if (!listOf(l).empty()) AppendMade(listOf(l), cell);
    }
    DestroyStaged(lists, listOf);
  }
  // AppendStaged for lists that hold no null entry, the pointer copies and id writes shared among
  // up to `workers` threads: the same particles, order and ids as AppendStaged for any count.
  // `firstIdsFrom`, where not kNoIds: the first list's particles were given that id plus their
  // index as they were made, and keep it when it is the next id here.
  static constexpr std::int64_t kNoIds = -1;
  template <class Lists, class ListOf>
  void AppendStagedShared(Lists& lists, ListOf listOf, std::int32_t cell, std::int32_t workers,
                          std::int64_t firstIdsFrom = kNoIds) {
    std::vector<std::vector<TolumParticle*>*> parts;
    parts.reserve(std::size(lists));
    for (auto& l : lists) parts.push_back(&listOf(l));
    if (!AppendShared(parts, cell, workers, firstIdsFrom)) AppendStaged(lists, listOf, cell);
    DestroyStaged(lists, listOf);
  }
  // Particles of a bare record (ParticleEmissionHandler::IsBare) at the places of per-worker
  // lists, appended as AppendStagedShared appends made ones, in list order with ids in that order.
  // Each is made by the thread that appends it and takes its id then, instead of being made apart
  // and visited again for it. A place no memory is left for is skipped, as a maker refused there
  // skips it. Every list ends empty.
  template <class Lists, class ListOf>
  void AppendPlaces(const BaseParticleData& record, Lists& lists, ListOf listOf, std::int32_t cell,
                    std::int32_t workers) {
    std::vector<std::vector<Vec3D<double>>*> parts;
    parts.reserve(std::size(lists));
    for (auto& l : lists) parts.push_back(&listOf(l));
    AppendPlaceLists(record, parts, cell, workers);
  }
  // Destroys made particles that never joined a cell and empties the list.
  static void DestroyStaged(std::vector<TolumParticle*>& made);
  // The same for per-worker lists at once, long ones on the host's workers.
  template <class Lists, class ListOf>
  static void DestroyStaged(Lists& lists, ListOf listOf) {
    std::vector<std::vector<TolumParticle*>*> parts;
    parts.reserve(std::size(lists));
    for (auto& l : lists) parts.push_back(&listOf(l));
    DestroyLists(parts);
  }

  // Exactly n + 1 cells; particles of dropped cells are destroyed.
  void SetCellCount(std::int32_t n);
  // With purge, destroys the particles of cells n and up and restarts ids; then grows to n cells.
  void ResizeCells(std::int32_t n, bool purge);
  // Keeps the first `keep` particles counted over the cells from `firstCell` on; restarts ids.
  void TruncateCells(std::int32_t firstCell, std::int32_t keep);
  // Destroys every particle (cells stay), restarts ids, places the grid and resets the bounds.
  bool Regrid(const VecInt3D& resolution, const Vec3D<double>& size, float voxelSize, const Vec3D<double>& origin);
  // Appends to target cell i a copy of every live particle of source cell i; target particles stay.
  static bool CopyInto(const ParticleFactory& source, ParticleFactory& target);
  void UpdateBounds();
  // UpdateBounds where the live particles of cell 0 from `madeFrom` on are given by `gathered`:
  // what WidenBounds collected over them, in cell order, while they were being made.
  void UpdateBounds(std::int32_t madeFrom, const ParticleBounds& gathered);
  // One particle into `b` as UpdateBounds takes it, in this factory's grid.
  void WidenBounds(ParticleBounds& b, const TolumParticle& p) const;
  // The same for a particle at `position` whose radius BoundsRadius gave: makers of many particles
  // alike read the radius once.
  void WidenBounds(ParticleBounds& b, const Vec3D<double>& position, double radius) const;
  // The radius WidenBounds takes for the particle: its own, else a cell's width.
  double BoundsRadius(const TolumParticle& p) const;
  // Bounds gathered over particles that follow those of `b`, taken into `b`.
  static void MergeBounds(ParticleBounds& b, const ParticleBounds& next);
  // Removes the particles whose alive bit is clear.
  void RemoveDeadParticles(bool keepOrder);
  // Destroys every particle; cells stay and ids restart.
  void DestroyAllParticles();
  // Bytes the particles of every cell hold (particle_memory.h), with the cells' pointer lists.
  std::size_t HeldBytes() const;

  std::int32_t GetFirstCellCount() const { return GetLiveCount(0); }
  std::int32_t LiveCount() const { return GetLiveCount(0); }
  // Cell length minus its free count; 0 for a missing cell.
  std::int32_t GetLiveCount(std::int32_t cell) const;
  std::int32_t GetCellCount() const { return std::int32_t(cells.size()); }
  ParticleCell* GetCell(std::int32_t cell) { return HasCell(cell) ? &cells[std::size_t(cell)] : nullptr; }
  const ParticleCell* GetCell(std::int32_t cell) const { return HasCell(cell) ? &cells[std::size_t(cell)] : nullptr; }
  // The particle at `index` of the first cell, or null.
  TolumParticle* GetParticle(std::int32_t index) const;

  ParticleBounds& GetBounds() { return bounds_; }
  const ParticleBounds& GetBounds() const { return bounds_; }
  GridSpace& GetGrid() { return grid_; }
  const GridSpace& GetGrid() const { return grid_; }
  const TolumParticle* GetPrototype() const { return prototype_; }

 private:
  static void ReserveFor(ParticleCell& cell, std::size_t more);
  // Destroys every particle of the lists and empties them.
  static void DestroyLists(std::span<std::vector<TolumParticle*>* const> lists);
  // The shared append where the cell has no free objects and room for all: false, every list
  // untouched, otherwise.
  bool AppendShared(const std::vector<std::vector<TolumParticle*>*>& parts, std::int32_t cell, std::int32_t workers,
                    std::int64_t firstIdsFrom);
  void AppendPlaceLists(const BaseParticleData& record, const std::vector<std::vector<Vec3D<double>>*>& parts,
                        std::int32_t cell, std::int32_t workers);
  bool HasCell(std::int32_t cell) const { return cell >= 0 && std::size_t(cell) < cells.size(); }
  void RecomputeBounds(std::int32_t madeFrom, const ParticleBounds* gathered);
  // The free count of a cell, clamped to the cell's length.
  std::int32_t FreeCount(std::int32_t cell) const;
  // One free count per cell, none above its cell's length.
  void NormaliseFreeSlots();

  // Re-entrant for the thread that holds it (by host thread id): an add from within an add does
  // not lock again.
  class AppendLock {
   public:
    explicit AppendLock(ParticleFactory& f);
    ~AppendLock();

   private:
    ParticleFactory& factory_;
    bool taken_ = false;
  };

  // Destroys `doomed` without handing link weights on (their partners may be among them, and
  // already gone) and clears the links other particles of the factory hold to them.
  void DestroyParticles(const std::vector<TolumParticle*>& doomed);
  // Links of the factory's particles whose partner is in `before` are pointed at the object that
  // now holds that particle (`now`), or at nothing when it is gone.
  void RelinkParticles(const std::unordered_set<const TolumParticle*>& before,
                       const std::unordered_map<const TolumParticle*, TolumParticle*>& now);
  bool AnyLinks() const;

  ParticleBounds bounds_;
  GridSpace grid_;
  TolumParticle* prototype_ = nullptr;
  std::mutex lock_;
  std::atomic<std::int32_t> lockHolder_{-1};
};

// Blocks for particle records, taken from the particle memory a run at a time by one maker thread:
// one reservation in the memory account per run instead of a lookup and a charge per particle.
// Blocks no record took go back when the batch goes, on the thread that took them.
class ParticleRecordBatch {
 public:
  ParticleRecordBatch() = default;
  ParticleRecordBatch(const ParticleRecordBatch&) = delete;
  ParticleRecordBatch& operator=(const ParticleRecordBatch&) = delete;
  ~ParticleRecordBatch();

  // A block for one particle record; null when memory runs out.
  void* Take() {
    if (next_ == count_ && !Refill()) return nullptr;
    // Blocks come back in any order and are long out of the cache: a few ahead are asked for.
    if (next_ + kAhead < count_) {
      __builtin_prefetch(blocks_[next_ + kAhead], 1);
      __builtin_prefetch(static_cast<char*>(blocks_[next_ + kAhead]) + sizeof(TolumParticle) - 1, 1);
    }
    return blocks_[next_++];
  }
  // A block Take gave that no record took.
  void Return(void* block);

 private:
  static constexpr std::size_t kRun = 128, kAhead = 16;
  bool Refill();

  void* blocks_[kRun];
  std::size_t next_ = 0, count_ = 0;
};

class ParticleEmissionHandler {
 public:
  explicit ParticleEmissionHandler(ParticleFactory* factory) : factory_(factory) {}

  // Particles take no grid values.
  virtual void EmitToCell() {}
  // As EmitParticle; the old position comes from `source` (its property 36, else its position).
  virtual void EmitParticleWithData(const BaseParticleData& record, const Vec3D<double>& position,
                                    const TolumParticle* source, const ParticleEmissionSettings* settings,
                                    std::int32_t index);
  // Emits into cell 0, marks the particle alive, sets its old position and, for vorticity-type
  // records with settings, its vorticity.
  virtual void EmitParticle(const BaseParticleData& record, const Vec3D<double>& position,
                            const ParticleEmissionSettings* settings, std::int32_t index);
  virtual void Unused() {}
  // The particle EmitParticle would append, made but not appended: workers make theirs at once and
  // one thread hands them to `ParticleFactory::AppendMade` in a fixed order, so ids and order do
  // not depend on how the work was split. Null when memory runs out. With `source`, the old
  // position comes from it as in EmitParticleWithData.
  TolumParticle* MakeParticle(const BaseParticleData& record, const Vec3D<double>& position,
                              const ParticleEmissionSettings* settings, std::int32_t index,
                              const TolumParticle* source = nullptr) const;
  // As above, the record built in a block of the maker's batch.
  TolumParticle* MakeParticle(ParticleRecordBatch& batch, const BaseParticleData& record,
                              const Vec3D<double>& position, const ParticleEmissionSettings* settings,
                              std::int32_t index, const TolumParticle* source = nullptr) const;
  // True where MakeParticle makes of the record a particle of its place, velocity and flag word
  // alone: no properties, links or references, and no defaults its flags add.
  static bool IsBare(const BaseParticleData& record);
  // MakeParticle for a record IsBare holds for, inline: the same particle, at `at` in place of the
  // record's position.
  static TolumParticle* MakeBareParticle(ParticleRecordBatch& batch, const BaseParticleData& record,
                                         const Vec3D<double>& at) {
    void* block = batch.Take();
    if (!block) return nullptr;
    return ::new (block)
        TolumParticle(TolumParticle::Bare{}, at, record.velocity, std::uint16_t(record.flags | ParticleFlag::Alive));
  }
  virtual ~ParticleEmissionHandler() { factory_ = nullptr; }

  ParticleFactory* GetFactory() const { return factory_; }

 private:
  // Alive, its old position and, for vorticity-type records with settings, its vorticity.
  static void Dress(TolumParticle& p, const BaseParticleData& record, const Vec3D<double>& position,
                    const TolumParticle* source, const ParticleEmissionSettings* settings, std::int32_t index);

  ParticleFactory* factory_;
};

// The vorticity a vorticity-type particle gets at emission: the normalised direction of the
// settings' direction source at the position for the index, (0, 1, 0) without a source.
Vec3D<double> EmissionVorticity(const ParticleEmissionSettings& settings, const Vec3D<double>& position,
                                std::int32_t index);

// 1 - u v with u drawn from the generator in [0, 1]; 1 without drawing when v is 0.
double RandomVariationFactor(double v, std::mt19937& generator);
// value x (1 - v u), u the generator's next number x 2^-32 (in [0, 1)); the value without drawing
// when v is 0.
double ApplyRandomVariation(double value, double v, std::mt19937& generator);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
