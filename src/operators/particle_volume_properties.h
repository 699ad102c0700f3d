// @brief `ParticleVolumeProperties` ("POP::Volume Properties", type 105): for every particle of one
// type of a group, the kernel density of its neighbourhood, written as the density relative to the
// scene's reference density (scalar 3), the density clamped to that reference (scalar 10) and a
// slightly smoothed position (vector 29), each only while its switch is on. Two passes on the
// scene's pool, initialise then measure, only when the node, its group, kernel or constraints
// changed or time advanced.
//
//   1000 group (required), 1003 / 1008 / 1009 keep vector 29 / scalar 3 / scalar 10,
//   1004 kernel radius in half voxels, 1005 built-in kernel type, 1011 particle type,
//   1012 kernel settings object, 2502 constraints.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "core/kernels.h"
#include "particles/packed_neighbours.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;
class TolumParticle;

// A particle with a placement and a stored vector besides its common data, as the position-Verlet
// step of the volume properties' unit moves it.
struct PlacedParticle {
  TolumParticle* particle = nullptr;
  Matrix placement;
  Vec3D<double> stored;
};

// One position-Verlet step: the stored vector is turned by the axes of the placement's inverse
// and kept so; then position += (1 - d) (position - o) + s turned, o being the particle's vector
// 36 (its position without one), and vector 36, where the particle has it, takes the position
// from before the step.
void PositionVerletStep(PlacedParticle& record, float s, float d);

class ParticleVolumeProperties : public iObject {
 public:
  enum : LONG {
    kParamGroup = 1000,
    kParamKeepPosition = 1003,
    kParamRadius = 1004,
    kParamKernelType = 1005,
    kParamKeepRelativeDensity = 1008,
    kParamKeepDensity = 1009,
    kParamKept = 1010,
    kParamParticleType = 1011,
    kParamKernel = 1012,
    kParamConstraints = 2502,
  };
  static constexpr LONG kPriority = 1;
  static constexpr std::int32_t kMaxWorkers = 64;
  // Scalar 10: the density clamped to the reference; vector 29: the smoothed position.
  static constexpr std::int32_t kClampedDensity = 10;
  static constexpr std::int32_t kSmoothedPosition = 29;
  // Set in pass 0 on particles the constraints leave out; pass 1 skips them.
  static constexpr std::uint16_t kSkipFlag = 0x10;

  ParticleVolumeProperties(BaseObject* host, TolumScene* scene);
  ParticleVolumeProperties(const ParticleVolumeProperties& other);

  int GetTypeId() const override { return kTypeParticleIsoDensity; }  // shared with the sampler
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x80; }
  bool IsIterative() const override { return true; }
  bool RunsOnCachedFrame() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // The settings as a new node has them: type 2, the built-in kernel's defaults, h = 2 (h^2 = 4,
  // h^3 = 8), every switch off.
  void ResetSettings();
  bool KeepsPosition() const { return keepPosition_; }
  bool KeepsRelativeDensity() const { return keepRelativeDensity_; }
  bool KeepsDensity() const { return keepDensity_; }

  double GetRadius() const { return h_; }
  double GetReferenceDensity() const { return referenceDensity_; }
  std::int32_t GetParticleType() const { return particleType_; }
  const KernelBase<double>& GetBuiltInKernel() const { return kernel_; }
  ParticleGroup* GetGroup() const { return group_; }
  iBase* GetKernelObject() const { return kernelObject_; }
  const std::vector<iBase*>& GetConstraints() const { return constraints_; }

 private:
  void Initialise(std::int32_t begin, std::int32_t end, LONG thread);
  void Measure(std::int32_t begin, std::int32_t end, LONG thread);

  std::vector<iBase*> constraints_;
  ParticleGroup* group_ = nullptr;
  iBase* kernelObject_ = nullptr;
  std::int32_t particleType_ = 2;
  KernelBase<double> kernel_;
  double h_ = 2.0, h2_ = 4.0, h3_ = 8.0;
  double referenceDensity_ = 1.0;
  bool keepPosition_ = false;
  bool kept1010_ = false;
  bool keepRelativeDensity_ = false;
  bool keepDensity_ = false;
  bool toldRadius_ = false;
  std::int32_t rangeStarts_[kMaxWorkers] = {};
  std::int32_t rangeEnds_[kMaxWorkers] = {};
  // Position and mass of every particle as pass 0 found them, for the neighbour sums of pass 1.
  PackedParticles packed_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
