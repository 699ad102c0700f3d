// @brief The scene's particle iso-density step (category 4, type 105): the reference density of the
// liquid particles, the largest kernel density a particle reaches inside a 10 x 10 x 10 voxel block
// filled evenly with (n + 1)^3 particles per voxel. Each scene builds one for its scene root object
// and owns it; when the domain or the root's settings change the scene marks its answer stale, and
// the block is built the first time the answer is asked for after that: a scene without liquid
// particles never builds it. Measured densities elsewhere are divided by its answer.
//
//   root settings: 1400 kernel settings link, 1401 n, 1402 kernel radius in half voxels
//   if (iso->ReadParameters(0) || domainChanged) iso->MarkStale();
//   double rhoRef = scene.GetIsoDensity()->GetReferenceDensity();   // 1.0 until first computed
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/engine_object.h"
#include "core/kernels.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleIsoDensity : public iObject {
 public:
  // Scene root parameters.
  static constexpr LONG kParamKernel = 1400;
  static constexpr LONG kParamNeighbourCount = 1401;
  static constexpr LONG kParamRadius = 1402;
  static constexpr LONG kPortKernel = 0;
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kBlockVoxels = 10;
  // n above this would fill the block with millions of particles while the 72-neighbour cap of
  // the search already saturates the density; larger settings count as this.
  static constexpr LONG kMaxLatticeDivisions = 7;

  ParticleIsoDensity(BaseObject* host, TolumScene* scene);
  ParticleIsoDensity(const ParticleIsoDensity& other);
  ~ParticleIsoDensity() override;

  int GetTypeId() const override { return kTypeParticleIsoDensity; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x80; }
  iBase* Clone() const override { return CloneAs(*this); }
  // True when the radius or the lattice spacing changed: the scene's cue to recompute.
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Fills the sample block and builds its neighbour tree; data-ready when the tree exists.
  void Prepare(int flags) override;
  // Serial: one neighbour search and kernel sum per sample particle, on the scene's thread.
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // The inputs changed: the next GetReferenceDensity computes again.
  void MarkStale();
  // Links, Prepare, Execute, Finish and ReleaseLinks first when the answer is stale. Safe from any
  // thread.
  double GetReferenceDensity() const;
  // Sample blocks built by every iso-density of the process so far.
  static std::size_t BlocksBuilt();
  double GetRadius() const { return h_; }
  // The lattice step in voxels, 1 / (n + 1).
  double GetLatticeFactor() const { return latticeFactor_; }
  std::int32_t GetParticleType() const { return particleType_; }
  const KernelBase<double>& GetBuiltInKernel() const { return kernel_; }
  // Null outside Prepare .. Finish.
  const ParticleGroup* GetSampleGroup() const { return sample_.get(); }
  const iPortData& GetPorts() const { return ports_; }

 private:
  iPortData ports_;
  std::int32_t particleType_ = 2;
  KernelBase<double> kernel_;
  double h_ = 0.0, h2_ = 0.0, h3_ = 0.0;
  double latticeFactor_ = 0.5;
  double referenceDensity_ = 1.0;
  std::unique_ptr<ParticleGroup> sample_;
  mutable std::mutex computing_;
  std::atomic<bool> stale_{false};
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
