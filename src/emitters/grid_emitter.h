// @brief Emitters that fill grid channels from the inside of a volume: the base of the emitters
// from volumes (`ObjectVolume`, holding the source volume) and the grid emitter
// (`ObjectGridEmitter`, the engine side of "Emitter::Grid").
//
// Every cell of the source volume's distance grid whose eight corners average 0 or less emits,
// into each linked channel pair, the amount of the pair's grid emission settings, weighted by the
// settings' time window, by the distance to the surface (or a curve of it) and by the emitter's
// constraints. The emitter runs in stage 5 "Emitters" on the evaluation pool:
//
//   emitter.Prepare(0);          // pair factors, constraints
//   emitter.PrepareExecute(0);   // one z slab per worker and volume
//   emitter.Execute(data);       // on every worker: the emissions of its slab, kept aside
//   emitter.Finish();            // the kept emissions reach the channels
//
// Neighbouring slabs may reach the same channel cells (a splat writes the next layer, a coarse
// channel takes many volume cells per cell), so workers only compute their emissions and sort them
// by the destination layers they touch; Finish then delivers them on one worker per destination
// slab, each in slab order. Every cell takes its emissions in one fixed order, whatever the number
// of workers, and no two workers write the same cell.
#pragma once

#include <cstdint>
#include <vector>

#include "core/emission_handler.h"
#include "core/engine_object.h"
#include "core/grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridEmissionSettings;
class ChannelPair;
class VolumeBase;

// The base of the emitters from volumes: a category 3 node that emits from a source volume.
class ObjectVolume : public iObject {
 public:
  ObjectVolume() = default;
  ObjectVolume(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  ObjectVolume(const ObjectVolume& other) = default;
  ObjectVolume& operator=(const ObjectVolume& other) = default;
  ~ObjectVolume() override { volume_ = nullptr; }

  int GetTypeId() const override { return kTypeObjectVolume; }
  int GetCategory() const override { return kCategoryEmitter; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The base's; then the source volume is forgotten.
  void ReleaseLinks() override;

  // An engine volume (data kind 0x4000) or a multi-volume; valid between ResolveLinks and
  // ReleaseLinks.
  iBase* GetSourceVolume() const { return volume_; }

  // The z slabs of one volume that is emitted from (the source, or one member of a
  // multi-volume): slab w is worker w's.
  struct SlabTable {
    VecInt3D starts[kMaxGridSlabs];
    VecInt3D ends[kMaxGridSlabs];
    std::int32_t count = 0;
    const EGrid<double, double>* grid = nullptr;  // the volume's distance grid
    const VolumeBase* volume = nullptr;           // the volume being emitted
  };

  // A volume's distance grid, or null.
  static const EGrid<double, double>* DistanceGrid(const iBase* volume);

 protected:
  // The distance grid emitted from: the source's, or a multi-volume's first member's.
  const EGrid<double, double>* SourceGrid() const;
  // The volumes emitted from, in order: the source, or every member of a multi-volume.
  void EmittingVolumes(std::vector<iBase*>& out) const;
  // The table of a volume with a grid: its interior cells (the one-cell border and the last layer
  // of samples left out) in at most `threads` z slabs. False when there is nothing to split.
  static bool SplitVolume(const iBase* volume, const EGrid<double, double>& grid, LONG threads, SlabTable& table);

  iBase* volume_ = nullptr;  // not owned
};

template <class T>
class ObjectGridEmitter : public ObjectVolume {
 public:
  // Host node parameters.
  enum : LONG { kParamChannelPairs = 1000, kParamSource = 1002, kParamConstraints = 2502 };
  static constexpr LONG kPriority = 10;

  ObjectGridEmitter();
  ObjectGridEmitter(BaseObject* host, TolumScene* scene);
  // Settings only: links, slabs and kept emissions are the source's own.
  ObjectGridEmitter(const ObjectGridEmitter& other);
  ObjectGridEmitter& operator=(const ObjectGridEmitter& other);
  ~ObjectGridEmitter() override;

  int GetTypeId() const override { return kTypeObjectGridEmitter; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitGrid; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The source volume's own, when it (or a multi-volume's first member) has cells.
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override;
  // Priority 10, then the base reading.
  bool ReadParameters(int flags) override;
  // The source volume of link 1002, the channel pairs of list 1000 and the constraints of list
  // 2502; false without a source volume or without a pair.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty with its source, a time change or its own host; then every pair's channel is marked
  // dirty too. Dirty settings, their time window or a dirty channel only mark the emitter.
  void SyncDirtyState() override;
  // After particles and caches, else by priority.
  bool RunsBefore(const iBase& other) const override;
  // Pair factors from the time windows, constraints prepared.
  void Prepare(int flags) override;
  // The slab tables for the scene's thread count; the emissions of the step start empty.
  void PrepareExecute(int flags) override;
  // Worker w computes the emissions of slab w of every table.
  void Execute(EvaluationThreadData& data) override;
  // The emissions reach the channels; then data ready is cleared and the constraints finished.
  void Finish() override;

  // Delivering worker d's share of Finish: the kept emissions into slab d of every pair's channel.
  void Deliver(std::int32_t slab);

  const std::vector<double>& GetPairFactors() const { return pairFactors_; }
  const std::vector<SlabTable>& GetSlabTables() const { return slabTables_; }
  const std::vector<iBase*>& GetChannelPairs() const { return pairs_; }
  const std::vector<iBase*>& GetConstraints() const { return constraints_; }

 private:
  using GridD = EGrid<double, double>;
  using GridF = EGrid<float, double>;

  // A pair's channel by its value type (at most one handler is set), the amount of its settings
  // for this step, and the channel's z layers that delivering worker d owns.
  struct PairTarget {
    iBase* channel = nullptr;
    GridEmissionSettings* settings = nullptr;
    ChannelEmissionHandler<double, GridD>* scalar = nullptr;
    ChannelEmissionHandler<float, GridF>* single = nullptr;
    ChannelEmissionHandler<Vec3D<double>, GridD>* vector = nullptr;
    double amount = 0.0;
    std::int32_t layers = 0;
    std::vector<std::int32_t> slabOfLayer;  // the delivering worker of each layer

    bool Writable() const { return scalar || single || vector; }
    EmissionLayers Slab(std::int32_t d, std::int32_t count) const;
    std::int32_t SlabOf(std::int32_t layer) const {
      if (slabOfLayer.empty() || layer < 0) return 0;
      return layer < layers ? slabOfLayer[std::size_t(layer)] : slabOfLayer.back();
    }
  };
  // One emission: its value and the volume cell it came from (the index of the cell's first
  // corner), which gives back its position. Small, since the step is bound by memory.
  struct Emission {
    double value;
    std::int64_t cell;
  };
  // What one worker computed: per pair, volume and destination slab, in slab order. Aligned so
  // that workers never share a cache line while they append.
  struct alignas(64) WorkerEmissions {
    std::vector<std::vector<Emission>> lists;
  };

  bool ChannelContains(const PairTarget& target, const Vec3D<double>& p) const;
  EmissionLayers TouchedLayers(const PairTarget& target, const Vec3D<double>& p) const;
  // Amount a of one pair at p, or 0 when the pair emits nothing there.
  double PairAmount(std::size_t pair, const Vec3D<double>& p, const VolumeBase* volume, LONG thread);
  void EmitSlab(const SlabTable& table, std::int32_t slab, std::size_t tableIndex, LONG thread);
  // The position that emits for cell (i, j, k) of a volume's distance grid.
  static Vec3D<double> CellPosition(const EGrid<double, double>& g, std::int32_t i, std::int32_t j, std::int32_t k) {
    const double h = double(g.placement.cellSize);
    const Vec3D<double>& o = g.placement.scaledOrigin;
    return Vec3D<double>{(i + 0.5) * h + o.x, (j + 0.5) * h + o.y, (k + 0.5) * h + o.z};
  }
  // Sorts one emission into the lists of the destination slabs it reaches.
  void Keep(WorkerEmissions& kept, std::size_t pair, std::size_t table, const Vec3D<double>& p, const Emission& e);
  std::size_t ListIndex(std::size_t pair, std::size_t table, std::int32_t slab) const {
    return (pair * slabTables_.size() + table) * std::size_t(workers_) + std::size_t(slab);
  }
  // Every pair's emissions reach its channel, on one worker per destination slab.
  void DeliverAll();
  void ClearKept();

  std::vector<double> pairFactors_;
  std::vector<SlabTable> slabTables_;
  std::vector<iBase*> pairs_;        // not owned
  std::vector<iBase*> constraints_;  // not owned
  std::vector<PairTarget> targets_;
  std::vector<WorkerEmissions> kept_;  // one per worker
  LONG workers_ = 0;
};

extern template class ObjectGridEmitter<double>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
