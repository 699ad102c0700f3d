// @brief The hybrid FLIP transfer (`HybridFlip`): moves velocity between the liquid particles and
// the liquid solver's staggered velocity grid. Before forces and pressure the particle velocities
// are splatted onto the faces (trilinear scatter, or a kernel gather per face); afterwards every
// particle gets a blend of its own velocity plus the grid's change (FLIP) and the grid velocity
// itself (PIC).
//
// Six phases in two halves, each phase one pass on the owner's pool (`RunStepsOnPool`):
// 0 sort and reset, 1 particles to faces, 2 division by the weights (scatter), 3 the grid
// velocity kept as previous; then, after forces and pressure, 4 previous becomes the change,
// 5 faces to particles.
//
//   flip.SetOwner(liquid);                    // an iObject that is an iGridSolverAccess and an
//   flip.ReadParameters(0);                   // iFlipTransferOwner
//   flip.ResolveLinks(0);
//   pool.RunStepsOnPool(flip);                // phases 0-3
//   ...                                       // forces, pressure
//   pool.RunStepsOnPool(flip);                // phases 4-5
//
// Every pass runs on fixed chunks that the pool's workers take as they finish. The scatter's
// chunks are runs of cell layers with about equal particle counts, cut from the sort; a chunk adds
// straight into the faces only it reaches and into a buffer of its own for the two face layers it
// shares with the chunk below, which the division adds in. Every face thus gets its sums in one
// order whatever the worker count and whichever chunk finishes first. The scatter walks the
// occupied cells in key order from a list the sort pass orders by rows; the weights and the shared
// buffers stay from step to step while the grids keep their placement, and the division clears
// what it read, so no step clears them whole.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "core/solver_access.h"
#include "core/worker_threads.h"
#include "particles/particle_sort.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

struct MPdata;

// What the transfer needs of its owner besides the velocity channel: the particle sort whose
// grid geometry is the velocity channel's x-component grid.
class iFlipTransferOwner {
 public:
  virtual ParticleSort* GetParticleSort() = 0;

 protected:
  ~iFlipTransferOwner() = default;
};

class HybridFlip : public iObject {
 public:
  enum : LONG {
    kParamGroups = 1201,
    kParamFlipRatio = 1204,
    kParamGather = 1209,
    kParamKernelRadius = 1211,
    kParamKernel = 1217,
  };
  static constexpr LONG kPortKernel = 1217;
  static constexpr LONG kIterations = 6;
  static constexpr std::int32_t kLiquidType = 2;
  static constexpr std::int32_t kSortCapacity = 16;
  static constexpr std::int32_t kMaxRanges = 64;
  // Scatter chunks at most, each at least two cell layers deep so that only neighbours share faces.
  static constexpr std::int32_t kScatterChunks = 32;

  class HybridFlipPortData : public iBase::iPortData {
   public:
    std::vector<iBase*> linked;          // kept empty by the liquid solver
    iObject* owner = nullptr;            // not owned
    std::vector<ParticleGroup*> groups;  // the scene's, from list 1201
  };

  HybridFlip();
  HybridFlip(BaseObject* host, TolumScene* scene);
  // Settings, ports and ranges; the weight grids are per step and stay with the source.
  HybridFlip(const HybridFlip& other);
  HybridFlip& operator=(const HybridFlip&) = delete;
  ~HybridFlip() override;

  bool IsIterative() const override { return true; }
  // Arriving at 4 for the first time ends the first half (index back to 3); arriving at 6 ends
  // the second.
  bool NextIteration() override;
  void Reset() override {}
  void FreeData(bool all) override;
  // Kernel radius 1211 (1.0, also for a radius beyond float), gather switch 1209 (false), FLIP
  // ratio 1204 (0.0); the halves start over.
  bool ReadParameters(int flags) override;
  // The groups of list 1201 and the settings object linked in 1217; false without a group.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void Prepare(int flags) override;
  // The current phase: by the worker's slab of faces (1, 2, 3, 4) or its particle range (5).
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;
  iBase* Clone() const override { return CloneAs(*this); }

  void SetOwner(iObject* owner) { port_.owner = owner; }
  iObject* GetOwner() const { return port_.owner; }
  const HybridFlipPortData& GetPortData() const { return port_; }
  bool IsGather() const { return gather_; }
  float GetFlipRatio() const { return flipRatio_; }
  // A frame from a cache runs phase 5 alone with ratio 0, until the next parameter read.
  void SetFlipRatio(float ratio) { flipRatio_ = ratio; }
  void SetIterationIndex(SWORD index) { iterationIndex_ = index; }
  // Readies phase 5 alone for such a frame: the sort's particles split over the workers as phase
  // 0 splits them, without sorting again or touching the grid. False (not ready) without one.
  bool PrepareParticleUpdate();
  float GetKernelRadius() const { return kernelRadius_; }
  bool InSecondHalf() const { return secondHalf_; }
  // First and end index into the sort's particles of worker i.
  std::int32_t RangeBegin(LONG i) const { return rangeBegin_[std::size_t(i)]; }
  std::int32_t RangeEnd(LONG i) const { return rangeEnd_[std::size_t(i)]; }
  // The scatter's weight sums of component c; kept between steps (zero outside phases 1 and 2).
  const EGrid<double, double>* GetWeightGrid(int c) const { return weights_[std::size_t(c)]; }
  // The scatter's chunks: cell layers [ScatterChunkStart(i), ScatterChunkStart(i + 1)).
  std::int32_t ScatterChunkCount() const { return std::int32_t(cellChunks_.size()) - 1; }
  std::int32_t ScatterChunkStart(std::int32_t i) const { return cellChunks_[std::size_t(i)]; }

 private:
  VelocityChannel* Velocity() const;
  ParticleSort* Sort() const;
  // The previous grids hold the change of the grid velocity only when the channel keeps them.
  bool UsesPrevious() const;
  void FreeWeights();
  // The sort's particles over the scene's workers; ready when there is any.
  void SplitParticles(const ParticleSort& sort);
  // The scatter's chunks from the particles per cell layer, and the occupied cells by rows.
  void SplitCellLayers(const ParticleSort& sort);
  // The occupied cells of the cell layers [begin, end) in key order within their rows.
  void SortRows(std::int32_t begin, std::int32_t end);
  // Weight grids of the velocity's placement, kept or made anew; false when they cannot be had.
  bool ReadyWeights(VelocityChannel& velocity);
  // The chunks of the current phase, handed out afresh.
  void ResetChunks();
  // Face layers [begin, end) of a chunk of the passes that go by face layers.
  void FaceLayers(std::int32_t chunk, std::int32_t nz, std::int32_t& begin, std::int32_t& end) const;
  void Scatter(const EvaluationThreadData& data);
  void ScatterChunk(std::int32_t chunk, const EvaluationThreadData& data);
  void Gather(std::int32_t begin, std::int32_t end);
  void Normalise(std::int32_t begin, std::int32_t end);
  void KeepPrevious(std::int32_t begin, std::int32_t end, bool difference);
  void UpdateParticles(std::int32_t begin, std::int32_t end, const EvaluationThreadData& data);

  HybridFlipPortData port_;
  bool gather_ = false;
  float flipRatio_ = 0.0f;
  float kernelRadius_ = 1.0f;
  std::array<std::int32_t, kMaxRanges> rangeBegin_{};
  std::array<std::int32_t, kMaxRanges> rangeEnd_{};
  std::array<EGrid<double, double>*, 3> weights_{};  // owned
  std::vector<std::int32_t> layerParticles_;  // per cell layer, from the sort
  std::vector<std::int32_t> cellChunks_;      // the scatter's chunk starts, then the layer count
  // The sort's occupied cells (entries of its cell hash) by rows of cells, rows z-major; a row's
  // cells in key order once the sort pass ran.
  std::vector<std::int32_t> cellOrder_;
  std::vector<std::int64_t> rowStart_;  // rows + 1 entries
  FixedChunks layerChunks_;             // cell layers of the sort pass
  // Per scatter chunk but the first: per component the sums, then the weights, of its two lowest
  // face layers. Kept between steps, cleared by the division.
  std::vector<double> shared_;
  // Whether the weights and the shared buffers are all zero: false from the scatter until a
  // division that ran every chunk.
  bool scratchClean_ = true;
  std::atomic<std::int32_t> normalised_{0};  // division chunks done
  std::array<std::int64_t, 3> sharedOffset_{};
  std::int64_t sharedStride_ = 0;
  FixedChunks faceChunks_;      // face layers of the passes that go by face layers
  FixedChunks particleChunks_;  // flat sort indices of the update
  ChunkQueue queue_;
  bool secondHalf_ = false;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
