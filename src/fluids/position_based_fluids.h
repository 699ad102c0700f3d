// @brief The position-based fluid ("Liquid Dynamics PBF", plug-in id 1300137): makes the
// particles of the groups a PBF container lists behave as an incompressible liquid. Starting from
// where the advection stage moved them, a few Jacobi passes pull each particle's density towards
// the rest density, every pass pushes particles out of the scene's collision volumes, and the
// step's displacement becomes the velocity, smoothed by XSPH viscosity; vorticity confinement is
// added to the ballistic force (vector 39) of particles that carry one.
//
// One substep is a run of pool passes (the base iteration index is the phase):
//
//   0 density and lambda (11), 1 position correction (28), 2 apply and collide   x 1007 (at least once)
//   3 vorticity (28), 4 base velocity, 5 XSPH and confinement
//
// Phase 4 takes every particle's velocity from its displacement before phase 5 reads any, so a
// pass never reads a velocity another worker is writing. Every pass writes only the calling
// worker's own particles, over index ranges that depend only on the particle count, so the result
// is the same for any worker count.
//
// The pressure term and the confinement direction point the way the densities fall: an over-dense
// pair moves apart.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "particles/instant_operator.h"
#include "particles/packed_neighbours.h"
#include "particles/particle_kdtree.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;
class VolumeBase;

class PositionBasedFluidDynamics : public iObject {
 public:
  enum : LONG {
    kParamGroups = 1000,
    kParamKernelRadius = 1001,
    kParamRestDensity = 1002,
    kParamViscosity = 1003,
    kParamCollide = 1004,
    kParamCollisionOffset = 1005,
    kParamRelaxation = 1006,
    kParamIterations = 1007,
    kParamCorrectionDistance = 1008,
    kParamCorrectionStrength = 1009,
    kParamCorrectionExponent = 1010,
    kParamInstantOperators = 1011,
    kParamForceTreeRebuild = 1012,
    kParamVorticity = 1013,
    kParamConstraints = 2502,
  };
  // Phases: the base iteration index of a pass.
  enum : LONG {
    kPhaseDensity = 0,
    kPhaseCorrection = 1,
    kPhaseApply = 2,
    kPhaseVorticity = 3,
    kPhaseVelocity = 4,
    kPhaseSmoothing = 5,
  };
  static constexpr LONG kPhaseCount = 6;
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kMaxWorkers = 64;
  // Particle properties.
  static constexpr std::int32_t kLambda = 11;
  static constexpr std::int32_t kCorrection = 28;  // the position correction, then the vorticity
  static constexpr std::int32_t kStepStart = 27;

  class PositionBasedFluidDynamicsPortData : public iPortData {
   public:
    std::vector<iBase*> constraints;
    std::vector<ParticleGroup*> groups;
    std::vector<LONG> types;  // parallel to groups
    std::vector<VolumeBase*> volumes;
    std::vector<iInstantOperator*> instantOperators;
  };

  PositionBasedFluidDynamics(BaseObject* host, TolumScene* scene);
  PositionBasedFluidDynamics(const PositionBasedFluidDynamics& other) = default;
  ~PositionBasedFluidDynamics() override;

  bool NextIteration() override;
  int GetTypeId() const override { return kTypePositionBasedFluidDynamics; }
  int GetCategory() const override { return kCategorySolver; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  bool IsIterative() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // False when list 1000 is missing or empty.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // The particle type of a list entry's flags: 2, 3, 6, 7 liquid (2); 1, 5 passive (0); 4
  // vorticity (1); any other positive value diffuse (3); -1 leaves the entry out.
  static LONG TypeOfEntryFlags(LONG flags);

  const PositionBasedFluidDynamicsPortData& GetPorts() const { return ports_; }
  std::int32_t GetDensityPassCount() const { return densityPassCount_; }
  std::int32_t GetDensityPass() const { return densityPass_; }
  double GetRestDensity() const { return restDensity_; }
  double GetRelaxation() const { return relaxation_; }
  double GetKernelRadiusCells() const { return kernelRadiusCells_; }
  // Poly6 in world units: zero at h and beyond.
  double DensityKernel(double r) const;
  // The spiky gradient in cell units for d = (p_i - p_j) / cell size: it points from p_j to p_i.
  Vec3D<double> Gradient(const Vec3D<double>& d) const;

 private:
  // One (group, type) pair of the lists and its step's work.
  struct Entry {
    ParticleGroup* group = nullptr;
    LONG type = 0;
    ParticleCell* cell = nullptr;
    std::int32_t count = 0;  // particles worked on, from the start of the first cell
    // Made in the first density pass and read by every pass after it; `packed` holds every
    // particle's position and velocity as the passes leave them, for the neighbour loops.
    NeighbourLists lists;
    PackedParticles packed;
    // Phase 4 for phase 5: every particle's base velocity, its own density with itself counted
    // (the confinement weight of its neighbours) and whether the gate let it through.
    std::vector<Vec3D<double>> baseVelocity;
    std::vector<double> selfDensity;
    std::vector<std::uint8_t> passed;
    // Every particle's lambda (and whether it has one) and vorticity length as its properties hold
    // them after phases 0 and 3, for its neighbours to read without a property lookup.
    std::vector<double> lambda;
    std::vector<std::uint8_t> hasLambda;
    std::vector<double> vorticity;
  };

  bool Gate(TolumParticle* particle, LONG thread) const;
  // The list of particle i from the tree, leaving out answers outside the first cell or without a
  // particle; false when the tree found nothing.
  bool MakeList(Entry& e, std::int32_t i, const TolumParticle* p, LONG thread);
  // Density kernel and gradient of a pair, false at h and beyond.
  bool Pair(const Vec3D<double>& pi, const Vec3D<double>& pj, Vec3D<double>& g, double& w) const;
  void KeepLambda(Entry& e, std::int32_t i, const TolumParticle* p);
  void KeepVorticity(Entry& e, std::int32_t i, const TolumParticle* p);
  void Density(Entry& e, std::int32_t i, TolumParticle* p, LONG thread);
  void Correction(Entry& e, std::int32_t i, TolumParticle* p);
  void Apply(Entry& e, std::int32_t i, TolumParticle* p, LONG thread);
  void Vorticity(Entry& e, std::int32_t i, TolumParticle* p);
  void Velocity(Entry& e, std::int32_t i, TolumParticle* p, LONG thread);
  void Smoothing(Entry& e, std::int32_t i, TolumParticle* p);

  PositionBasedFluidDynamicsPortData ports_;
  std::vector<std::int32_t> workerRanges_;  // per entry 64 starts, then 64 ends
  std::vector<Entry> entries_;
  std::int32_t densityPassCount_ = 6;
  std::int32_t densityPass_ = 0;
  double windowFactor_ = 1.0;
  double restDensity_ = 100000.0;
  double viscosity_ = 0.0;
  bool collide_ = true;
  double collisionOffsetCells_ = 0.001;
  LONG forceTreeRebuild_ = 20;
  double kernelRadiusCells_ = 1.5;
  double relaxation_ = 0.01;
  double vorticityStrength_ = 0.0;
  double correctionFraction_ = 0.01;
  double correctionStrength_ = 0.0;
  std::int32_t correctionExponent_ = 6;
  // Derived each substep from the scene's cell size.
  double cellSize_ = 1.0;
  double inverseCell_ = 1.0;  // 1 / cellSize_ where that is exact, else 0
  double kernelRadius_ = 1.5;
  double collisionOffset_ = 0.001;
  double poly6_ = 0.0;
  double spiky_ = 0.0;
  double correctionKernel_ = 0.0;  // W(dq); the correction term is off unless it is above 0
  double timeStep_ = 0.0;
  bool prepared_ = false;
  bool toldCorrection_ = false;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
