// @brief The particle group: one particle factory per particle type (0 "Passive", 1 "Vorticity",
// 2 "Liquid", 3 "Diffuse"), a neighbour tree per type built on demand, and the marks of which
// trees must be rebuilt and which types came from a cache this frame. Every `iObject` owns one;
// as a scene object of its own (category 6, type 72) it holds a simulation's particles.
//
//   TolumParticle* p = group.NewParticle(2);            // a liquid particle in cell 0
//   group.MarkNeighbourTreeDirty(2);
//   group.BuildNeighbourTree(2, threads, false, 0);     // 72 neighbours at most
//   auto near = group.FindNeighbours(2, p->position, radius, threadIndex);
#pragma once

#include <cstdint>
#include <vector>

#include "core/carried_state.h"
#include "core/engine_base.h"
#include "core/particle_exposure.h"
#include "particles/particle_factory.h"
#include "particles/particle_kdtree.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup : public iBase, public iParticleExposer, public iCarriedState {
 public:
  static constexpr LONG kParticleTypes = 4;
  // Host plug-in id of the "Particle Group" node.
  static constexpr LONG kHostType = 1300036;

  // One empty cell per type, placed on the scene's domain (a unit grid without scene).
  ParticleGroup(BaseObject* host, TolumScene* scene);
  // Fresh factories holding copies of the source's live particles; no trees; every tree dirty.
  ParticleGroup(const ParticleGroup& other);
  // Appends copies of the source's live particles to the cells of the same index; the particles
  // held already stay, trees and the live-count list are kept.
  ParticleGroup& operator=(const ParticleGroup& other);
  ~ParticleGroup() override;

  void Reset() override;
  void FreeData(bool all) override;
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override;
  void UpdateValueRange() override;
  // UpdateValueRange where the particles of `type` from `madeFrom` on in cell 0 are given by the
  // bounds gathered while they were made (ParticleFactory::UpdateBounds).
  void UpdateValueRange(LONG type, std::int32_t madeFrom, const ParticleBounds& gathered);
  // Called on every group in stage "Finish" of each substep, before its value range; no flags of
  // the factories need refreshing there yet.
  void UpdateFactoryFlags() {}
  int GetTypeId() const override { return kTypeParticleGroup; }
  int GetCategory() const override { return kCategoryParticle; }
  bool ResetOnChange() const override;
  bool ReadParameters(int flags) override;
  void SyncDirtyState() override;
  iBase* Clone() const override { return CloneAs(*this); }
  bool CarriesState() const override { return true; }
  // Held when a cache held some type of it and every type that has live particles.
  bool IsHeld(const std::vector<HeldState>& held) const override;
  // Every live particle of the four types in cell order: id, flags, position, velocity, links and
  // every property a later step reads before writing it.
  void DigestKept(StateDigest& digest) const override;
  // Keeps the cells present; empties the group once its host object is gone.
  virtual void UpdateStorage();

  // Null for a type outside 0 to 3.
  ParticleFactory* GetFactory(LONG type);
  const ParticleFactory* GetFactoryConst(LONG type) const;
  // The first cell of the type's factory, or null.
  ParticleCell* GetFactoryCells(LONG type);
  // A new default particle in cell 0 of the type; null when it cannot be added.
  TolumParticle* NewParticle(LONG type);

  ParticleKdTree* GetNeighbourTree(LONG type) const;
  void MarkNeighbourTreeDirty(LONG type);
  void ClearNeighbourTreeDirty(LONG type);
  bool IsNeighbourTreeDirty(LONG type) const;
  void SetTypeFromCache(LONG type);
  void ClearTypeFromCache(LONG type);
  bool IsTypeFromCache(LONG type) const;
  std::uint8_t GetDirtyTreeMask() const { return dirtyTrees_; }
  std::uint8_t GetFromCacheMask() const { return fromCache_; }

  // Rebuilds the type's tree when it is dirty, missing or forced; a type without live particles in
  // its first cell keeps no tree. True when a tree is stored afterwards.
  bool BuildNeighbourTree(LONG type, std::int32_t threadCount, bool force, std::int32_t maxNeighbours);
  void FindNeighboursInto(LONG type, const Vec3D<double>& p, double radius, std::vector<KdNeighbour>& out,
                          std::int32_t slot);
  std::vector<KdNeighbour> FindNeighbours(LONG type, const Vec3D<double>& p, double radius, std::int32_t slot);
  // How many points lie within the radius (at most the tree's limit); 0 without a tree.
  std::int32_t CountNeighbours(LONG type, const Vec3D<double>& p, double radius, std::int32_t slot);

  // Every factory gets n cells at least; with n = 0 every particle goes and the cells stay.
  void ResizeCells(std::int32_t n);
  // Places every type not loaded from a cache on the scene's domain, destroying its particles.
  bool RebuildCellGrids();
  void RemoveDeadParticles();

  // Bytes the particles of all four types hold, from the pool's blocks of the host allocator.
  std::size_t HeldBytes() const;
  // Live particles of all four types.
  std::int64_t LiveParticleCount() const;
  // The four types in turn: the particles with the alive bit, cell after cell.
  void ExposeParticles(ParticleVisitor& visitor) const override;

  // Meant for the live count of each cell of type 0; copied with the group.
  std::vector<std::int32_t>& GetCellCounts() { return cellCounts_; }

 private:
  void DeleteTrees();

  ParticleFactory factories_[kParticleTypes];
  std::vector<ParticleKdTree*> trees_;
  std::uint8_t dirtyTrees_ = 255;
  std::uint8_t fromCache_ = 0;
  std::vector<std::int32_t> cellCounts_;
};

// The engine object of a "Particle Group" node: appends it and the particle type its in/exclude
// flags select (bit 2 liquid, else 1 passive, else 4 vorticity, else diffuse). False without a
// host object or for another host type.
bool AddLinkedParticleGroup(TolumScene* scene, BaseObject* host, LONG flags, std::vector<iBase*>& objects,
                            std::vector<LONG>& types);
// The enabled objects of a category (every category but 9 above 11) of a type (2000: any) whose
// data kinds equal `dataValue` or carry bit number `dataBit`; both 31: every object of the type.
LONG CountSceneObjects(TolumScene* scene, LONG category, LONG dataValue, LONG typeId, LONG dataBit);

// A copy of the scene's domain placement; false without a scene or while its domain has no cells.
bool GetSceneDomain(const iBase& object, GridSpace& out);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
