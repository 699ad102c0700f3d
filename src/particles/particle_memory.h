// Small blocks for particle records, their property lists and link lists: slabs taken from the host
// allocator and cut into size classes of 8 bytes up to 256, so that ten million particles cost ten
// million slots instead of ten million tracked host blocks. Freed blocks go to a per-thread cache
// and back to their class; slabs stay with the pool for reuse. Larger blocks are host blocks of
// their own. Blocks handed out count in the run's memory account (GeReserveMemoryBudget) with the
// grids: past a budget the host set, blocks are refused (null) and counted for the scene to say.
// A particle's record is charged more than its block: the passes keep arrays per particle too.
//
//   void* b = AllocateParticleBlock(72);  // null when memory runs out
//   FreeParticleBlock(b, 72);             // the size it was taken with
#pragma once

#include <cstddef>

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Blocks up to this size come from the pool's classes.
constexpr std::size_t kLargestPooledBlock = 256;

// A block of at least `bytes` bytes, aligned to 8; null when memory runs out. Safe from any thread.
void* AllocateParticleBlock(std::size_t bytes) noexcept;
// Gives back a block taken with the same size; null is ignored.
void FreeParticleBlock(void* block, std::size_t bytes) noexcept;

// What the passes keep per particle beside its blocks (group and factory pointer lists, sort keys,
// scatter and tree scratch), as measured on a volume fill: counted with each particle record so
// that a run full of particles stays near its budget.
constexpr std::size_t kParticlePassBytes = 80;
// A particle record's block, counted with kParticlePassBytes more; null when memory runs out.
void* AllocateParticleRecord(std::size_t bytes) noexcept;
// Up to n record blocks into `out`, each counted and freed as one of AllocateParticleRecord, their
// room reserved in the account with one call; the count taken, fewer only when memory runs out.
std::size_t AllocateParticleRecords(std::size_t bytes, std::size_t n, void** out) noexcept;
// Gives back a record taken with the same size; null is ignored.
void FreeParticleRecord(void* block, std::size_t bytes) noexcept;
// What the account is charged for one record of `bytes` bytes: its block and its pass bytes.
std::size_t ParticleRecordCharge(std::size_t bytes) noexcept;
// Room in the account held for particles not made yet (a maker that gathers their places first and
// makes them at once later); false when the budget cannot hold it, counted as a refusal.
bool ReserveParticleRoom(std::size_t bytes) noexcept;
void ReleaseParticleRoom(std::size_t bytes) noexcept;
// What a block of `bytes` bytes holds of the host's memory: its class size, or the block itself.
std::size_t ParticleBlockFootprint(std::size_t bytes) noexcept;
// Bytes of slabs the pool holds from the host allocator, in use or waiting for reuse.
std::size_t ParticlePoolSlabBytes() noexcept;
// While one is open on a thread, the pooled blocks freed there gather in it and go back to the
// pool when it closes, one lock per size class: tens of millions of particles freed on many workers
// at once would otherwise queue on the classes' locks, a few dozen blocks at a time. An inner one
// on the same thread leaves the gathering to the outer; the thread keeps the lists' room.
class ParticleFreeBatch {
 public:
  ParticleFreeBatch() noexcept;
  ~ParticleFreeBatch();
  ParticleFreeBatch(const ParticleFreeBatch&) = delete;
  ParticleFreeBatch& operator=(const ParticleFreeBatch&) = delete;

 private:
  bool opened_ = false;
};

// Blocks the memory account refused since the last call (0 when none); counting starts again.
std::size_t TakeParticleBudgetRefusals() noexcept;
// The same without taking: whether the account refused a block since the last take.
bool ParticleBudgetRefused() noexcept;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
